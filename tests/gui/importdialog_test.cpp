// File > Import…: the menu item follows the active table window; the dialog
// previews a CSV file as its separator reads it and maps its fields (by name
// to start with, by the user's choice, "(skip)"); the import runs on the
// window's work strip and the grid shows the new records; Cancel during the
// import writes nothing; a refused value names its record and field and
// writes nothing.
#include <QtTest>

#include "shell/importdialog.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/workstrip.h"
#include "tests/gui/guitest.h"

// The names of the files that differ, for the failure message.
QString Differing(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    QStringList names;
    for (const auto& [name, bytes] : a)
        if (!b.count(name) || b.at(name) != bytes) names << QString::fromStdString(name);
    for (const auto& [name, bytes] : b)
        if (!a.count(name)) names << QString::fromStdString(name);
    return names.join(QStringLiteral(", "));
}

class ImportDialogTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

    TMDIChild* OpenTable() {
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        TMDIChild* w = MainForm->TableWindows().last();
        [&] { QTRY_VERIFY(w->Data->Active()); }();
        return w;
    }

private slots:
    void init() {
        dir_ = new testutil::TempDir;
        path_ = dir_->File("t.dbf");
        WriteNumberedTable(path_, 5);
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    void cleanup() {
        delete MainForm;
        delete dir_;
    }

    void importsACsvThroughTheMenuWithAMapping() {
        QVERIFY(!MainForm->FileImportItem->isEnabled());
        TMDIChild* w = OpenTable();
        QTRY_VERIFY(MainForm->FileImportItem->isEnabled());
        const std::string csv = dir_->File("in.csv");
        testutil::WriteFileBytes(csv, "who;qty;extra\r\n\"Anna; A\";7;x\nBoris;;y\n");

        ModalWatcher watcher;
        QStringList header, firstRow, defaults;
        watcher.onDialog = [&](QDialog* d) {
            auto* dialog = qobject_cast<TImportDialog*>(d);
            if (!dialog) return d->reject();
            dialog->SourceEdit->setText(QString::fromStdString(csv));
            emit dialog->SourceEdit->editingFinished();
            // A comma does not split these lines: one field.
            QCOMPARE(dialog->PreviewTable->columnCount(), 1);
            dialog->SeparatorBox->setCurrentText(QStringLiteral(";"));
            for (int c = 0; c < dialog->PreviewTable->columnCount(); ++c) {
                header << dialog->PreviewTable->horizontalHeaderItem(c)->text();
                firstRow << dialog->PreviewTable->item(0, c)->text();
            }
            for (const char* name : {"who", "qty", "extra"}) defaults << dialog->MappingCell(name)->currentText();
            QComboBox* who = dialog->MappingCell(QStringLiteral("who"));
            who->setCurrentIndex(who->findText(QStringLiteral("NAME")));
            QTest::mouseClick(dialog->ImportBtn, Qt::LeftButton);
        };
        MainForm->FileImportItem->trigger();
        QCOMPARE(header, QStringList({"who", "qty", "extra"}));
        QCOMPARE(firstRow, QStringList({"Anna; A", "7", "x"}));
        // qty matches QTY in the table's letter case; the others have no field.
        QCOMPARE(defaults, QStringList({"(skip)", "QTY", "(skip)"}));
        QCOMPARE(watcher.boxes.size(), 0);
        QCOMPARE(w->Data->RecordCount(), 7);  // the grid's table sees them
        QCOMPARE(RecordsIn(path_), 7);
        QCOMPARE(ReadCell(path_, 5, 0), std::string("Anna; A"));
        QCOMPARE(ReadCell(path_, 5, 1), std::string("7"));
        QCOMPARE(ReadCell(path_, 6, 0), std::string("Boris"));
        QCOMPARE(ReadCell(path_, 6, 1), std::string(""));
    }

    void cancelDuringTheImportWritesNothing() {
        TMDIChild* w = OpenTable();
        const std::string csv = dir_->File("big.csv");
        std::string text = "NAME,QTY\n";
        for (int i = 0; i < 400000; ++i) text += "n" + std::to_string(i % 1000) + "," + std::to_string(i % 9999) + "\n";
        testutil::WriteFileBytes(csv, text);
        auto before = testutil::FolderBytes(dir_->Path());
        bool sawStrip = false;
        QTimer poll;
        poll.setInterval(1);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (w->WorkStrip->Running() && w->WorkStrip->isVisible() && w->WorkStrip->CancelButton->isEnabled()) {
                sawStrip = true;
                QTest::mouseClick(w->WorkStrip->CancelButton, Qt::LeftButton);
            }
        });
        poll.start();
        importing::SourceOptions options;
        const bool done = ImportIntoWindow(*w, QString::fromStdString(csv), options, {});
        poll.stop();
        QVERIFY(sawStrip);
        QVERIFY(!done);
        QVERIFY(!w->WorkStrip->isVisible());
        QCOMPARE(w->Data->RecordCount(), 5);
        auto after = testutil::FolderBytes(dir_->Path());
        after.erase("big.csv");
        before.erase("big.csv");
        QVERIFY2(after == before, qPrintable(Differing(before, after)));
    }

    void aRefusedValueNamesItsRecordAndWritesNothing() {
        OpenTable();
        const std::string csv = dir_->File("bad.csv");
        // QTY is N(5): 123456 does not fit; the second record is refused.
        testutil::WriteFileBytes(csv, "NAME,QTY\na,1\n\nb,123456\nc,3\n");
        auto before = testutil::FolderBytes(dir_->Path());
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* d) {
            auto* dialog = qobject_cast<TImportDialog*>(d);
            if (!dialog) return d->reject();
            dialog->SourceEdit->setText(QString::fromStdString(csv));
            emit dialog->SourceEdit->editingFinished();
            QCOMPARE(dialog->PreviewTable->rowCount(), 3);
            QTest::mouseClick(dialog->ImportBtn, Qt::LeftButton);
        };
        MainForm->FileImportItem->trigger();
        QTRY_COMPARE(watcher.boxes.size(), 1);
        const QString text = watcher.LastText();
        QVERIFY2(text.startsWith(QStringLiteral("Record 2 (line 4), field QTY: ")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Nothing was imported")), qPrintable(text));
        auto after = testutil::FolderBytes(dir_->Path());
        after.erase("bad.csv");
        before.erase("bad.csv");
        QVERIFY2(after == before, qPrintable(Differing(before, after)));
        QCOMPARE(MainForm->TableWindows().last()->Data->RecordCount(), 5);
    }
};

VARNOCK_GUI_TEST_MAIN(ImportDialogTest)
#include "importdialog_test.moc"
