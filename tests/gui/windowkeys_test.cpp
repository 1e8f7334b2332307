// The table window's keys and smaller behaviours, driven through the real
// widgets: binary data in a memo is shown as such and never written back as
// text; the memo editor's Tab, Ctrl+Tab and Ctrl+Enter; Esc in the order
// chooser; Ctrl+O and Ctrl+F4; a window whose table could not be opened; the
// find bar's scope; the status line cut short with its tooltip; the window's
// fit in a small main window; the program's command line.
#include <QBuffer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>

#include "guitest.h"
#include "shell/browsing.h"
#include "shell/commandline.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "filter/filterform.h"
#include "tables/childwin.h"
#include "tables/codepagemenu.h"
#include "tables/dbgrid.h"
#include "tables/dbnavigator.h"
#include "tables/exportdialog.h"
#include "tables/findbar.h"
#include "tables/memoeditor.h"
#include "tables/statusline.h"
#include "tables/structurewindow.h"
#include "tables/tablemodel.h"
#include "tests/support/cdxwriter.h"

namespace {

void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, mods);
}

// A FoxPro table with a memo, written by python3-dbf: NOTE M, NAME C(10),
// two records with text memos.
void WriteFoxMemoTable(testutil::TempDir& dir, const std::string& path) {
    std::string script = "import dbf\n"
                         "t = dbf.Table(r'" + path + "', 'NOTE M; NAME C(10)', dbf_type='vfp', codepage='cp1252')\n"
                         "t.open(dbf.READ_WRITE)\n"
                         "t.append(('to be replaced', 'picture'))\n"
                         "t.append(('first line\\r\\nsecond line', 'text'))\n"
                         "t.close()\n";
    testutil::WriteFileBytes(dir.File("make.py"), script);
    QCOMPARE(testutil::RunCommand(testutil::SystemPython() + " " + dir.File("make.py")), 0);
}

QByteArray Picture(const char* format) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

}  // namespace

class WindowKeysTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    testutil::TempDir* settingsDir_ = nullptr;

    TMDIChild* Open(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        return MainForm->TableWindows().last();
    }
    void FocusCell(TMDIChild* w, int row, int column) {
        MainForm->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
        w->DBGrid1->setFocus();
        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(row, column));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->DBGrid1));
    }
    // A FoxPro table with a structural .cdx kept right: orders NAME, QTYDOWN.
    std::string WriteStockTable() {
        const std::string path = dir_->File("stock.dbf");
        WriteNumberedTable(path, 12, 0x01);
        testutil::WriteFileBytes(dir_->File("stock.cdx"),
                                 testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10},
                                                     {"QTYDOWN", "STR(QTY,5)", "", 5, 0, true}}));
        engine::Table t;
        t.SetDatabaseName(dir_->Path() + "/");
        t.SetTableName("stock.dbf");
        t.Open();
        t.Reindex();
        return path;
    }

private slots:
    void initTestCase() {
        settingsDir_ = new testutil::TempDir;
        QCoreApplication::setOrganizationName(QStringLiteral("VarnockTest"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settingsDir_->Path()));
    }
    void cleanupTestCase() { delete settingsDir_; }
    void init() {
        dir_ = new testutil::TempDir;
        QSettings().clear();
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

    // A picture kept in a text memo: the editor shows its kind and size, has
    // no OK, saves the bytes exactly; the grid does not edit it as text; the
    // memo file is never rewritten. A text memo beside it is still text.
    void aPictureInAMemoIsShownAsBinary() {
        const std::string path = dir_->File("pics.dbf");
        WriteFoxMemoTable(*dir_, path);
        QByteArray picture = Picture("JPG");
        const bool jpeg = !picture.isEmpty();
        if (!jpeg) picture = Picture("PNG");
        {
            engine::Table t;
            t.SetDatabaseName(dir_->Path() + "/");
            t.SetTableName("pics.dbf");
            t.Open();
            t.Edit();
            t.SetValue(0, engine::Value::MakeBytes(picture.toStdString()));
            t.Post();
        }
        const std::string memoBefore = testutil::ReadFileBytes(dir_->File("pics.fpt"));
        TMDIChild* w = Open(path);
        QVERIFY(w->Data->Active() && w->Data->CanModify());
        QCOMPARE(w->DBGrid1->Model()->CellText(0, 0), QStringLiteral("(MEMO)"));

        const QString saved = QString::fromStdString(dir_->File("saved.bin"));
        QString note;
        bool hasText = true, hasOk = true, pictureShown = false;
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* d) {
            auto* editor = qobject_cast<TMemoEditor*>(d);
            if (!editor) return d->reject();
            hasText = editor->Text != nullptr;
            hasOk = editor->Buttons->button(QDialogButtonBox::Ok) != nullptr;
            pictureShown = !editor->Picture->pixmap().isNull();
            note = editor->BinaryNote ? editor->BinaryNote->text() : QString();
            Guarded([&] { editor->SaveToFile(saved); });
            QVERIFY(!editor->LoadButton->isEnabled());
            editor->Buttons->button(QDialogButtonBox::Close)->click();
        };
        FocusCell(w, 0, 0);
        Key(Qt::Key_F2);
        QVERIFY(!hasText);
        QVERIFY(!hasOk);
        QVERIFY(pictureShown);
        QVERIFY2(note.contains(jpeg ? QLatin1String("JPEG picture") : QLatin1String("PNG picture")), qPrintable(note));
        QVERIFY2(note.contains(QLocale::system().toString(picture.size())), qPrintable(note));
        QCOMPARE(QByteArray::fromStdString(testutil::ReadFileBytes(saved.toStdString())), picture);
        QCOMPARE(w->Data->State(), engine::dsBrowse);

        // Typing into the cell does not open a text editor on it.
        FocusCell(w, 0, 0);
        QTest::keyClick(w->DBGrid1, 'x');
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        // Another field of the record edited and posted: the picture stays whole.
        w->Data->Edit();
        w->Data->SetText(1, "renamed");
        w->Data->Post();
        QCOMPARE(QByteArray::fromStdString(w->Data->GetValue(0).s), picture);
        QCOMPARE(testutil::ReadFileBytes(dir_->File("pics.fpt")), memoBefore);
        QCOMPARE(w->Data->GetValue(1, 0).kind, engine::Value::Text);
        QVERIFY(watcher.boxes.isEmpty());
    }

    // In the memo editor Tab leaves the text, Ctrl+Tab types a tab and does
    // not switch the table windows behind, Ctrl+Enter is OK.
    void memoEditorKeys() {
        const std::string path = dir_->File("notes.dbf");
        WriteFoxMemoTable(*dir_, path);
        Open(path);
        TMDIChild* w = Open(path);  // two windows: Ctrl+Tab would switch between them
        QMdiSubWindow* active = MainForm->ClientArea->currentSubWindow();
        QCOMPARE(active, static_cast<QMdiSubWindow*>(w));
        bool tabLeft = false, accepted = false;
        QMdiSubWindow* during = nullptr;
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* d) {
            auto* editor = qobject_cast<TMemoEditor*>(d);
            if (!editor) return d->reject();
            editor->activateWindow();
            editor->Text->setFocus();
            editor->Text->moveCursor(QTextCursor::Start);
            QTest::keyClick(editor->Text, Qt::Key_Tab);
            tabLeft = QApplication::focusWidget() != editor->Text && !editor->Text->toPlainText().contains('\t');
            editor->Text->setFocus();
            editor->Text->moveCursor(QTextCursor::Start);
            QTest::keyClick(editor->Text, Qt::Key_Tab, Qt::ControlModifier);
            during = MainForm->ClientArea->currentSubWindow();
            QTest::keyClick(editor->Text, Qt::Key_Return, Qt::ControlModifier);
            accepted = editor->result() == QDialog::Accepted && !editor->isVisible();
            if (!accepted) editor->reject();
        };
        FocusCell(w, 1, 0);
        Key(Qt::Key_F2);
        QVERIFY(tabLeft);
        QCOMPARE(during, active);
        QVERIFY(accepted);
        QCOMPARE(MainForm->ClientArea->currentSubWindow(), active);
        QCOMPARE(w->Data->State(), engine::dsEdit);
        QCOMPARE(QString::fromStdString(w->Data->GetText(0)), QStringLiteral("\tfirst line\r\nsecond line"));
    }

    // An order chosen with the keys, then Esc: the window stays and the
    // focus goes to the grid; a further Esc closes the window.
    void escAfterChoosingAnOrderStaysWithTheChooser() {
        TMDIChild* w = Open(WriteStockTable());
        QVERIFY(!w->OrderBox->isHidden());
        w->OrderBox->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->OrderBox));
        Key(Qt::Key_Down);
        QCOMPARE(w->Data->CurrentOrder(), 0);
        Key(Qt::Key_Escape);
        QVERIFY(!w->Released());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->DBGrid1));
        QCOMPARE(w->Data->CurrentOrder(), 0);
        Key(Qt::Key_Escape);
        QVERIFY(w->Released());
    }

    // Ctrl+O shows the open dialog; Ctrl+F4 closes the active table window.
    void ctrlOOpensAndCtrlF4Closes() {
        const std::string a = dir_->File("a.dbf"), b = dir_->File("b.dbf");
        WriteNumberedTable(a, 2);
        WriteNumberedTable(b, 2);
        TMDIChild* first = Open(a);
        TMDIChild* second = Open(b);
        FocusCell(second, 0, 0);
        ModalWatcher watcher;
        QDialog* shown = nullptr;
        watcher.onDialog = [&](QDialog* d) {
            shown = d;
            d->reject();
        };
        Key(Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(shown, static_cast<QDialog*>(MainForm->OpenDialog));
        FocusCell(second, 0, 0);
        Key(Qt::Key_F4, Qt::ControlModifier);
        QVERIFY(second->Released());
        QVERIFY(!first->Released());
        QVERIFY(watcher.boxes.isEmpty());
    }

    // A table that could not be opened: the window stays, its status line
    // says why, and the commands that need the table are off; "Фильтр"
    // still works.
    void aWindowWhoseTableIsClosedSaysWhyAndOffersNoCommands() {
        ModalWatcher watcher;
        TMDIChild* w = Open(dir_->File("missing.dbf"));
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY(!w->Data->Active());
        const QString status = w->StatusLine->ReadOnly->text();
        QVERIFY2(status.startsWith(QLatin1String("Closed: ")), qPrintable(status));
        QVERIFY2(status.contains(QLatin1String("missing.dbf")) || watcher.boxes[0].text.contains(status.mid(8)),
                 qPrintable(status));
        QVERIFY(w->StatusLine->ReadOnly->isVisible());
        QVERIFY(!w->IndexMenu->menuAction()->isEnabled());
        QVERIFY(!w->CodePageMenu->menuAction()->isEnabled());
        QVERIFY(w->OrderBox->isHidden());
        QVERIFY(w->Button1->isEnabled());
        FocusCell(w, 0, 0);
        Key(Qt::Key_F, Qt::ControlModifier);
        QVERIFY(!w->FindBar1->isVisible());
        MainForm->File1->aboutToShow();
        QVERIFY(!MainForm->FileExportItem->isEnabled());
        QVERIFY(!MainForm->BrowseAids->FindItem->isEnabled());
        QVERIFY(!MainForm->BrowseAids->StructureItem->isEnabled());
        QVERIFY(!MainForm->BrowseAids->IndexMenu->isEnabled());
        QVERIFY(MainForm->FileCloseItem->isEnabled());
    }

    // Find looks in all columns at first, so a name is found with a number
    // column current; the scope chosen last is where the next bar starts.
    void findStartsInAllColumnsAndKeepsTheLastChoice() {
        const std::string path = dir_->File("t.dbf");
        WriteNumberedTable(path, 5);
        TMDIChild* w = Open(path);
        FocusCell(w, 0, 1);  // the number column
        Key(Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(w->FindBar1->Scope->currentText(), QStringLiteral("All columns"));
        QTest::keyClicks(w->FindBar1->FindText, "name4");
        QTest::keyClick(w->FindBar1->FindText, Qt::Key_Return);
        QCOMPARE(w->Data->RecNo(), 3);
        w->FindBar1->Scope->setCurrentIndex(0);
        TMDIChild* other = Open(path);
        FocusCell(other, 0, 0);
        Key(Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(other->FindBar1->Scope->currentText(), QStringLiteral("Current column"));
        QCOMPARE(QSettings().value(QStringLiteral("Find/Scope")).toInt(), 0);
    }

    // A long read-only reason and damage note in a narrow window: the line
    // shows what fits, ending in "…", the tooltip and the structure window
    // the whole text.
    void theStatusLineCutsShortWithTheWholeTextInItsTooltip() {
        const std::string path = dir_->File("cut.dbf");
        WriteNumberedTable(path, 40);
        std::string bytes = testutil::ReadFileBytes(path);
        bytes.resize(bytes.size() - 200);  // the last records are gone
        testutil::WriteFileBytes(path, bytes);
        TMDIChild* w = Open(path);
        QVERIFY(w->Data->Active());
        w->showNormal();
        w->resize(260, 300);
        QTest::qWait(20);
        for (QLabel* label : {w->StatusLine->ReadOnly, w->StatusLine->Damage}) {
            const QString whole = label->text();
            QVERIFY(!whole.isEmpty());
            QCOMPARE(label->toolTip(), whole);
            const QString shown = TStatusLine::ShownText(label);
            QVERIFY2(shown.endsWith(QStringLiteral("…")), qPrintable(shown));
            QVERIFY(shown.size() < whole.size());
        }
        const QStringList facts = TStructureWindow::FactLines(*w->Data);
        for (const std::string& reason : w->Data->ReadOnlyReasons())
            QVERIFY(facts.contains(QStringLiteral("Read-only: ") + QString::fromStdString(reason)));
    }

    // In a small main window a maximised table window lies within the window
    // area; tiled narrow, the navigator keeps its size and the order chooser
    // gives way.
    void theWindowFitsASmallMainWindow() {
        MainForm->resize(520, 360);
        QTest::qWait(20);
        TMDIChild* w = Open(WriteStockTable());
        w->showMaximized();
        QTest::qWait(20);
        const QRect area = MainForm->ClientArea->viewport()->rect();
        QVERIFY2(w->width() <= area.width(), qPrintable(QStringLiteral("%1 > %2").arg(w->width()).arg(area.width())));
        QVERIFY(w->height() <= area.height());
        const QPoint gridRight = w->DBGrid1->mapTo(MainForm->ClientArea->viewport(),
                                                   QPoint(w->DBGrid1->width() - 1, 0));
        QVERIFY(area.contains(gridRight));

        w->showNormal();
        Open(WriteStockTable());
        MainForm->WindowTileItem->trigger();
        QTest::qWait(20);
        for (TMDIChild* t : MainForm->TableWindows()) {
            QCOMPARE(t->DBNavigator1->width(), t->DBNavigator1->sizeHint().width());
            QVERIFY(t->OrderBox->width() < t->OrderBox->sizeHint().width());
        }
    }

    // The filter dialog placed partly off the screen (a small or scaled
    // screen) shows whole when "Фильтр" opens it.
    void theFilterDialogShowsWhole() {
        const std::string path = dir_->File("t.dbf");
        WriteNumberedTable(path, 2);
        TMDIChild* w = Open(path);
        const QRect room = w->screen()->availableGeometry();
        FilterForm->move(room.right() - 100, room.bottom() - 50);
        QRect shown;
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* d) {
            shown = d->frameGeometry();
            d->reject();
        };
        w->Button1->click();
        QVERIFY(!shown.isNull());
        // Wider than a very small screen, it starts at the screen's left edge.
        if (shown.width() > room.width()) shown.setWidth(room.width());
        QVERIFY2(room.contains(shown), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(shown.x()).arg(shown.y())
                                                      .arg(shown.width()).arg(shown.height())));
    }

    void theTargetLabelCarriesItsMnemonic() {
        const std::string path = dir_->File("t.dbf");
        WriteNumberedTable(path, 2);
        TMDIChild* w = Open(path);
        TExportDialog dialog(*w->Data, MainForm);
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("TargetLabel"));
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("&Target:"));
        QCOMPARE(label->buddy(), static_cast<QWidget*>(dialog.TargetEdit));
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QStringList>("files");
        const QString usage = ProgramUsage();
        const QString version = QCoreApplication::applicationName() + ' ' + QCoreApplication::applicationVersion() + '\n';
        QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << QString() << QStringList{};
        QTest::newRow("-h before a file") << QStringList{"-h", "a.dbf"} << 0 << usage << QString() << QStringList{};
        QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QString() << QStringList{};
        QTest::newRow("unknown option") << QStringList{"a.dbf", "--bogus"} << 2 << QString()
                                        << "varnock: unknown option --bogus\n\n" + usage << QStringList{};
        QTest::newRow("files") << QStringList{"a.dbf", "/t/b.db"} << -1 << QString() << QString()
                               << QStringList{"a.dbf", "/t/b.db"};
        QTest::newRow("-- ends the options") << QStringList{"--", "--help", "-x.dbf"} << -1 << QString() << QString()
                                             << QStringList{"--help", "-x.dbf"};
        QTest::newRow("a lone dash is a name") << QStringList{"-"} << -1 << QString() << QString() << QStringList{"-"};
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QStringList, files);
        QString outText, errText;
        QTextStream outStream(&outText), errStream(&errText);
        QStringList got;
        QCOMPARE(ReadCommandLine(arguments, got, outStream, errStream), status);
        QCOMPARE(outText, out);
        QCOMPARE(errText, err);
        if (status < 0) QCOMPARE(got, files);
        QVERIFY(out.isEmpty() || out == ProgramUsage() || out.startsWith(QLatin1String("Varnock ")));
    }
};

VARNOCK_GUI_TEST_MAIN(WindowKeysTest)
#include "windowkeys_test.moc"
