// The status line under a table window's grid: position and count (with "≥"
// while the count is still being established), the filter's count, the
// read-only reason, the code page and its choice, remembered per file.

#include <QSettings>

#include "engine/core/codepage.h"
#include "filter/filterform.h"
#include "guitest.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/codepagemenu.h"
#include "tables/dbnavigator.h"
#include "tables/statusline.h"

class StatusLineTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

    TMDIChild* Open(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        return MainForm->TableWindows().last();
    }
    static QString Shown(QLabel* label) { return label->isVisibleTo(label->parentWidget()) ? label->text() : QString(); }

private slots:
    void init() {
        dir_ = new testutil::TempDir;
        // Remembered code pages go to a settings file of the test's own.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(dir_->Path()));
        path_ = dir_->File("t.dbf");
        WriteNumberedTable(path_, 3);
        new TMainForm({});
        CreateProgramForms(MainForm);
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    void cleanup() {
        DestroyProgramForms();
        delete MainForm;
        delete dir_;
    }

    void texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("settled") << TStatusLine::PositionText(4, 1000000, true) << "Record 5 of 1,000,000";
        QTest::newRow("still counting") << TStatusLine::PositionText(4, 1000, false) << "Record 5 of ≥ 1,000";
        QTest::newRow("no records") << TStatusLine::PositionText(-1, 0, true) << "No records";
        QTest::newRow("filtered") << TStatusLine::FilterText(1003, true, 1000000) << "Filtered: 1,003 of 1,000,000";
        QTest::newRow("filtered, counting") << TStatusLine::FilterText(12, false, 40000) << "Filtered: ≥ 12 of 40,000";
    }
    void texts() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // Position follows the cursor and inserts; the filter's count shows
    // while a filter is on and goes when it is removed.
    void positionAndFilterFollowTheTable() {
        TMDIChild* w = Open(path_);
        TStatusLine* line = w->StatusLine;
        QCOMPARE(Shown(line->Position), QStringLiteral("Record 1 of 3"));
        QCOMPARE(Shown(line->FilterCount), QString());
        QCOMPARE(Shown(line->ReadOnly), QString());
        w->DBNavigator1->BtnClick(nbLast);
        QCOMPARE(Shown(line->Position), QStringLiteral("Record 3 of 3"));
        w->DBNavigator1->BtnClick(nbInsert);
        QCOMPARE(Shown(line->Position), QStringLiteral("Record 4 of 4"));
        w->DBNavigator1->BtnClick(nbCancel);

        w->Data->SetFilter("QTY>'1'");
        w->Data->SetFiltered(true);
        QCOMPARE(Shown(line->FilterCount), QStringLiteral("Filtered: 2 of 3"));
        QCOMPARE(Shown(line->Position), QStringLiteral("Record 1 of 2"));
        w->Data->SetFilter("QTY>'9'");
        QCOMPARE(Shown(line->FilterCount), QStringLiteral("Filtered: 0 of 3"));
        QCOMPARE(Shown(line->Position), QStringLiteral("No records"));
        w->Data->SetFilter("");
        QCOMPARE(Shown(line->FilterCount), QString());
        QCOMPARE(Shown(line->Position), QStringLiteral("Record 1 of 3"));
    }

    // A large table shows its first rows at once; the count is a lower
    // bound marked "≥" until the line has read it through, from the event
    // loop, after which it is exact.
    void countIsEstablishedInTheBackground() {
        std::string big = dir_->File("big.dbf");
        WriteNumberedTable(big, 60000);
        TMDIChild* w = Open(big);
        const QString first = w->StatusLine->Position->text();
        QVERIFY2(first.contains(QStringLiteral("≥")), qPrintable(first));
        QTRY_COMPARE(w->StatusLine->Position->text(), QStringLiteral("Record 1 of 60,000"));
    }

    // A table that opened read-only says why, in the engine's words.
    void readOnlyReason() {
        std::string locked = dir_->File("ro.dbf");
        WriteNumberedTable(locked, 3, 0x01);  // a structural index the engine does not keep
        TMDIChild* w = Open(locked);
        QVERIFY(!w->Data->CanModify());
        const QString shown = Shown(w->StatusLine->ReadOnly);
        QVERIFY2(shown.startsWith(QStringLiteral("Read-only: ")) && shown.size() > 12, qPrintable(shown));
        QVERIFY(!w->Data->ReadOnlyReasons().empty());
        QVERIFY(shown.contains(QString::fromStdString(w->Data->ReadOnlyReasons().front()).left(10)));
    }

    // The grid's code-page menu offers what the engine converts; choosing
    // reopens the table with the override, keeps the position, and the choice
    // is remembered for the file until "As the table says" forgets it.
    void codePageChoiceIsRememberedPerFile() {
        testutil::DbfFixture f;
        f.columns = {{"NAME", 'C', 10}};
        f.records = {{"\xAF\xE0\xA8\xA2\xA5\xE2"}, {"x"}};  // "привет" in code page 866
        f.languageDriver = 0x65;                           // 866
        std::string path = dir_->File("dos.dbf");
        f.Write(path);

        QVERIFY(OfferedCodePages().contains(866));
        QVERIFY(OfferedCodePages().contains(1251));
        TMDIChild* w = Open(path);
        QVERIFY(Shown(w->StatusLine->CodePage).startsWith(QStringLiteral("Code page 866 (")));
        QCOMPARE(w->Data->GetText(0, 0), std::string("привет"));
        w->Data->MoveTo(1);

        QAction* choice = nullptr;
        for (QAction* a : w->CodePageMenu->actions())
            if (a->data().toInt() == 1251) choice = a;
        QVERIFY(choice);
        choice->trigger();
        QVERIFY(w->Data->Active());
        QCOMPARE(w->Data->GetOpenOptions().CodePage, 1251);
        QCOMPARE(w->Data->RecNo(), 1);
        QVERIFY(choice->isChecked());
        const int now = w->Data->Driver()->Codepage().Number();
        QCOMPARE(Shown(w->StatusLine->CodePage), QStringLiteral("Code page %1 (chosen)").arg(now));
        if (now == 1251) QCOMPARE(w->Data->GetText(0, 0), std::string("ЇаЁўҐв"));  // the same bytes read as 1251
        w->ExitButton->click();

        // Opened again: the choice holds; forgetting it brings back the mark.
        w = Open(path);
        QCOMPARE(w->Data->GetOpenOptions().CodePage, 1251);
        QVERIFY(Shown(w->StatusLine->CodePage).endsWith(QStringLiteral("(chosen)")));
        w->CodePageMenu->actions().first()->trigger();
        QCOMPARE(w->Data->GetOpenOptions().CodePage, 0);
        QCOMPARE(w->Data->GetText(0, 0), std::string("привет"));
        w->ExitButton->click();
        w = Open(path);
        QCOMPARE(w->Data->GetOpenOptions().CodePage, 0);
    }

    // Choosing a code page while the record holds changes asks first; Cancel
    // keeps the table open as it was.
    void codePageChoiceAsksAboutAChangedRecord() {
        TMDIChild* w = Open(path_);
        w->Data->SetText(0, "changed");
        ModalWatcher watcher(QMessageBox::Cancel);
        w->ChooseCodePage(866);
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(w->Data->State(), engine::dsEdit);
        QCOMPARE(w->Data->GetOpenOptions().CodePage, 0);
        w->Data->Cancel();
    }
};

int main(int argc, char** argv) {
    // Counts are grouped as in en_US, whatever the machine's locale.
    qputenv("LC_ALL", "en_US.UTF-8");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    StatusLineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "statusline_test.moc"
