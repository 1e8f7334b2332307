// The main window: start-up with command-line files, menu state, the open
// dialog, OpenTableWindow's split of a name, window commands, the central
// error handler.

#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QToolButton>

#include "guitest.h"
#include "shell/about.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/dbnavigator.h"
#include "tables/tablemodel.h"

namespace {

// The five commands that need a table window, in a fixed order, so each check compares against
// All(true) or All(false).
QList<bool> FiveCommands() {
    return {MainForm->FileCloseItem->isEnabled(), MainForm->WindowCascadeItem->isEnabled(),
            MainForm->WindowTileItem->isEnabled(), MainForm->WindowArrangeItem->isEnabled(),
            MainForm->WindowMinimizeItem->isEnabled()};
}

QList<bool> All(bool on) { return {on, on, on, on, on}; }

// A window's caption is the name exactly as it was passed to OpenTableWindow, even for a file that
// does not exist.
QStringList Captions() {
    QStringList list;
    for (TMDIChild* w : MainForm->TableWindows()) list << w->windowTitle();
    return list;
}

// Throws on any QEvent::User it receives, so a test can make an event handler throw inside the
// event loop.
class Thrower : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw engine::Error("Thrown from an event handler");
        return QObject::event(e);
    }
};

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    // Writes a table of `rows` numbered records (3 by default) into the temp folder and gives back
    // its full path.
    std::string File(const char* name, int rows = 3) {
        std::string path = dir_->File(name);
        WriteNumberedTable(path, rows);
        return path;
    }
    // Each arg is opened as a table. They are all open by the time the first activation has been
    // handled, as the start-up tests check.
    void Start(const QStringList& args) {
        new TMainForm(args);
        CreateProgramForms(MainForm);
        MainForm->show();
        QTRY_VERIFY(!FirstActivation);
    }

private slots:
    void init() { dir_ = new testutil::TempDir; }
    void cleanup() {
        DestroyProgramForms();
        delete MainForm;
        // Deleting the main window sets MainForm back to null, so a later Start never finds the
        // old window.
        QCOMPARE(MainForm, nullptr);
        delete dir_;
    }

    void startsWithoutFiles() {
        Start({});
        QCOMPARE(MainForm->windowTitle(), QStringLiteral("Varnock"));
        QVERIFY(MainForm->TableWindows().isEmpty());
        // With no table window, every command that needs one starts off. Open, Exit and About stay
        // on.
        QCOMPARE(FiveCommands(), All(false));
        QVERIFY(MainForm->FileOpenItem->isEnabled() && MainForm->FileExitItem->isEnabled() &&
                MainForm->HelpAboutItem->isEnabled());
        QVERIFY(MainForm->OpenBtn->isEnabled() && MainForm->ExitBtn->isEnabled());
        QCOMPARE(MainForm->OpenBtn->toolTip(), QStringLiteral("Open"));
        QCOMPARE(MainForm->ExitBtn->toolTip(), QStringLiteral("Exit"));
        QCOMPARE(MainForm->OpenBtn->focusPolicy(), Qt::NoFocus);
        QStringList menus;
        for (QAction* a : MainForm->MainMenu1->actions()) menus << a->text();
        QCOMPARE(menus, QStringList({"&File", "&Table", "&Window", "&Help"}));
        QStringList file;
        for (QAction* a : MainForm->File1->actions()) file << (a->isSeparator() ? "-" : a->text());
        // "Export..." is written with three dots and the others with an ellipsis character, so the
        // list must match each entry exactly.
        QCOMPARE(file, QStringList({"&New Table…", "&Open", "&Close", "&Export...", "&Import…", "&Find…\tCtrl+F", "&Structure…", "&Indexes", "-", "E&xit"}));
        QStringList window;
        for (QAction* a : MainForm->Window1->actions()) window << a->text();
        QCOMPARE(window, QStringList({"&Cascade", "&Tile", "&Arrange Icons", "&Minimize All", "New &SQL Query"}));
        QCOMPARE(MainForm->FileOpenItem->statusTip(), QStringLiteral("Open an existing file"));
        QVERIFY(MainForm->FileOpenItem->shortcut().isEmpty());
        QVERIFY(MainForm->Label1->text().startsWith(QStringLiteral("Varnock. ")));
        QVERIFY(!MainForm->windowIcon().isNull());
        QVERIFY(!MainForm->OpenBtn->icon().isNull());
    }

    void opensCommandLineFilesOnceInOrder() {
        QString a = QString::fromStdString(File("a.dbf")), b = QString::fromStdString(File("b.dbf"));
        ModalWatcher watcher;
        Start({a, b});
        QCOMPARE(Captions(), QStringList({a, b}));
        // The window opened last, b, is the active one.
        QCOMPARE(MainForm->ClientArea->currentSubWindow(), MainForm->TableWindows().last());
        QCOMPARE(FiveCommands(), All(true));
        // Coming back to the program, or closing a dialog, opens nothing again.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(MainForm, &activate);
        MainForm->FormActivate();
        QCOMPARE(MainForm->TableWindows().size(), 2);
        QVERIFY(watcher.boxes.isEmpty());
    }

    void missingFileIsReportedBeforeItsWindowAndTheRestStillOpen() {
        QString a = QString::fromStdString(File("a.dbf")), b = QString::fromStdString(File("b.dbf"));
        QString missing = QString::fromStdString(dir_->File("missing.dbf"));
        ModalWatcher watcher;
        int windowsWhenShown = -1;
        // Counts the table windows when the error box appears.
        watcher.onBox = [&] { windowsWhenShown = int(MainForm->TableWindows().size()); };
        Start({a, missing, b});
        QCOMPARE(Captions(), QStringList({a, missing, b}));
        QCOMPARE(watcher.boxes.size(), 1);
        // Only a's window existed then, so the error came before the missing file's window was
        // added.
        QCOMPARE(windowsWhenShown, 1);  // the box came before the window of the missing file
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Varnock"));
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY2(watcher.boxes[0].text.contains(QStringLiteral("missing.dbf")), qPrintable(watcher.boxes[0].text));
        // The missing file still gets a window, in its place between a and b, but with no data, no
        // columns and every navigator button off.
        TMDIChild* w = MainForm->TableWindows()[1];
        QVERIFY(w->isVisible());
        QVERIFY(!w->Data->Active());
        QCOMPARE(w->DBGrid1->model()->rowCount(), 0);
        QCOMPARE(w->DBGrid1->model()->columnCount(), 0);
        for (int i = 0; i < kNavigatorButtons; ++i) QVERIFY(!w->DBNavigator1->Button(NavigateBtn(i))->isEnabled());
        // "Закрыть" still closes it.
        w->ExitButton->click();
        // Waits, since the window leaves the list only after the close is handled.
        QTRY_COMPARE(Captions(), QStringList({a, b}));
    }

    void openTableWindowSplitsAtTheLastSlash_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("file");
        // A name splits after its last '/'. Backslashes and colons are ordinary characters, and
        // with no '/' the whole name is the file part.
        QTest::newRow("full name") << "/data/Clients.dbf" << "/data/" << "Clients.dbf";
        QTest::newRow("bare name") << "Clients.dbf" << "" << "Clients.dbf";
        QTest::newRow("backslashes are ordinary characters") << "C:\\Data\\Clients.dbf" << "" << "C:\\Data\\Clients.dbf";
        QTest::newRow("backslash after the last slash") << "/a/b\\c.dbf" << "/a/" << "b\\c.dbf";
        QTest::newRow("colon") << "/srv/x:y.db" << "/srv/" << "x:y.db";
        // A name ending in '/' gives that folder and an empty file name.
        QTest::newRow("ends with a slash") << "/data/" << "/data/" << "";
        QTest::newRow("empty") << "" << "" << "";
    }
    void openTableWindowSplitsAtTheLastSlash() {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QFETCH(QString, file);
        Start({});
        // None of these exist, so each open shows exactly one error box, yet still makes a window
        // captioned with the name as given.
        ModalWatcher watcher;  // none of these exist
        MainForm->OpenTableWindow(name);
        QCOMPARE(MainForm->TablePath, path);
        QCOMPARE(MainForm->TableFile, file);
        QCOMPARE(Captions(), QStringList({name}));
        QCOMPARE(watcher.boxes.size(), 1);
    }

    void sameFileTwiceGivesTwoWindows() {
        QString a = QString::fromStdString(File("a.dbf"));
        Start({a, a});
        QCOMPARE(Captions(), QStringList({a, a}));
        // Two windows on one file each get their own table object, and the second open succeeds
        // too.
        QVERIFY(MainForm->TableWindows()[0]->Data != MainForm->TableWindows()[1]->Data);
        QVERIFY(MainForm->TableWindows()[1]->Data->Active());
    }

    void fiveCommandsFollowTheTableWindows() {
        QString a = QString::fromStdString(File("a.dbf")), b = QString::fromStdString(File("b.dbf"));
        Start({a, b});
        QCOMPARE(FiveCommands(), All(true));
        // b was opened last and is active. Only its window closes, and a keeps the commands on.
        MainForm->FileCloseItem->trigger();  // closes only the active one, b
        QTRY_COMPARE(Captions(), QStringList({a}));
        QCOMPARE(FiveCommands(), All(true));
        MainForm->TableWindows()[0]->ExitButton->click();
        // The commands go off as soon as the last table window closes, before its MDI frame leaves
        // the area.
        QCOMPARE(FiveCommands(), All(false));
        QTRY_VERIFY(MainForm->ClientArea->subWindowList().isEmpty());
        QCOMPARE(FiveCommands(), All(false));
        // Close with no window must be harmless. A fresh open then turns the commands back on.
        MainForm->FileCloseItem->trigger();  // nothing to close: nothing happens
        MainForm->OpenTableWindow(a);
        QCOMPARE(FiveCommands(), All(true));
        MainForm->TableWindows()[0]->close();
        QCOMPARE(FiveCommands(), All(false));
    }

    void openDialogSettingsAndMemory() {
        Start({});
        QString a = QString::fromStdString(File("a.dbf")), b = QString::fromStdString(File("b.dbf"));
        QString c = QString::fromStdString(File("c.dbf"));
        ModalWatcher watcher;
        QFileDialog* seen = nullptr;
        QString filterAtStart, fileAtStart;
        watcher.onDialog = [&](QDialog* d) {
            seen = qobject_cast<QFileDialog*>(d);
            QVERIFY(seen);
            filterAtStart = seen->selectedNameFilter();
            fileAtStart = seen->selectedFiles().value(0);
            seen->setDirectory(QString::fromStdString(dir_->Path()));
            seen->selectNameFilter(QStringLiteral("All files (*.*)"));
            // Quoted names separated by blanks pick several files, as the dialog's ExistingFiles
            // mode allows. Windows open in the order given.
            seen->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(R"("a.dbf" "b.dbf" "c.dbf")");
            static_cast<QDialog*>(seen)->accept();
            if (seen->isVisible()) {
                qWarning() << "open dialog stayed open with" << seen->selectedFiles();
                seen->reject();
            }
        };
        MainForm->OpenBtn->click();  // the toolbar button does what File > Open does
        QVERIFY(seen);
        QCOMPARE(seen->windowTitle(), QStringLiteral("Select files to open"));
        QCOMPARE(seen->nameFilters(), QStringList({"DBF files (*.dbf)", "DB files (*.db)", "All files (*.*)"}));
        // The first open starts on the DBF filter.
        QCOMPARE(filterAtStart, QStringLiteral("DBF files (*.dbf)"));
        QCOMPARE(seen->fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(Captions(), QStringList({a, b, c}));

        // The next use starts from the chosen entry and the first file; a
        // cancelled use changes neither.
        for (int use = 0; use < 2; ++use) {
            // Each of two cancelled uses picks DB files before rejecting. The next still starts on
            // "All files" and on a, the first file of the last accepted choice.
            watcher.onDialog = [&](QDialog* d) {
                auto* fd = qobject_cast<QFileDialog*>(d);
                filterAtStart = fd->selectedNameFilter();
                fileAtStart = fd->selectedFiles().value(0);
                fd->selectNameFilter(QStringLiteral("DB files (*.db)"));
                fd->reject();
            };
            MainForm->FileOpenItem->trigger();
            QCOMPARE(filterAtStart, QStringLiteral("All files (*.*)"));
            QCOMPARE(fileAtStart, a);
        }
        QCOMPARE(MainForm->TableWindows().size(), 3);

        // A name that does not exist is refused by the dialog itself.
        watcher.onDialog = [&](QDialog* d) {
            auto* fd = qobject_cast<QFileDialog*>(d);
            // A name that does not exist cannot be accepted in ExistingFiles mode. The dialog
            // stays open and is then rejected, so no window is added.
            fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("nothing.dbf"));
            static_cast<QDialog*>(fd)->accept();
            if (fd->isVisible()) fd->reject();
        };
        MainForm->FileOpenItem->trigger();
        QCOMPARE(MainForm->TableWindows().size(), 3);
    }

    void allFilesShowsNamesWithoutAnExtension() {
        Start({});
        std::string sub = dir_->Path() + "/plain";
        QDir().mkpath(QString::fromStdString(sub));
        testutil::WriteFileBytes(sub + "/CUSTOMER", "x");  // a Paradox table may have no extension
        testutil::WriteFileBytes(sub + "/orders.dbf", "x");
        ModalWatcher watcher;
        int withDbf = -1, withAll = -1;
        QStringList filters;
        watcher.onDialog = [&](QDialog* d) {
            auto* fd = qobject_cast<QFileDialog*>(d);
            // The dialog's file list fills in the background. The loops below wait up to 100 × 20
            // ms for it.
            auto* files = fd ? fd->findChild<QFileSystemModel*>() : nullptr;
            if (files) {
                fd->setDirectory(QString::fromStdString(sub));
                QModelIndex folder = files->index(QString::fromStdString(sub));
                for (int i = 0; i < 100 && files->rowCount(folder) < 1; ++i) QTest::qWait(20);
                withDbf = files->rowCount(folder);
                fd->selectNameFilter(QStringLiteral("All files (*.*)"));
                for (int i = 0; i < 100 && files->rowCount(folder) < 2; ++i) QTest::qWait(20);
                withAll = files->rowCount(folder);
                filters = files->nameFilters();
            }
            fd->reject();
        };
        MainForm->FileOpenItem->trigger();
        // "All files (*.*)" is given to the file list as "*". A pattern with a dot would hide
        // CUSTOMER, which has no extension.
        QCOMPARE(filters, QStringList({"*"}));
        QCOMPARE(withDbf, 1);
        QCOMPARE(withAll, 2);
    }

    void windowCommandsArrangeTheWindows() {
        QStringList names;
        for (const char* n : {"a.dbf", "b.dbf", "c.dbf"}) names << QString::fromStdString(File(n));
        Start(names);
        MainForm->resize(900, 700);
        QApplication::processEvents();
        const QRect area = MainForm->ClientArea->viewport()->rect();
        QList<TMDIChild*> ws = MainForm->TableWindows();

        // Three windows tiled in full-width bands: each at least a third of the area high,
        // allowing 1 pixel for rounding, with no two overlapping.
        MainForm->WindowTileItem->trigger();  // horizontal: full-width bands, one above the other
        QList<int> tops;
        for (TMDIChild* w : ws) {
            QCOMPARE(w->geometry().width(), area.width());
            QVERIFY(w->geometry().height() >= area.height() / 3 - 1);
            tops << w->geometry().top();
        }
        std::sort(tops.begin(), tops.end());
        QCOMPARE(tops.first(), 0);
        for (int i = 0; i + 1 < ws.size(); ++i)
            for (int j = i + 1; j < ws.size(); ++j) QVERIFY(!ws[i]->geometry().intersects(ws[j]->geometry()));

        MainForm->WindowCascadeItem->trigger();
        QList<QPoint> corners;
        // In stacking order, each window's corner lies right of and below the one before.
        for (QMdiSubWindow* w : MainForm->ClientArea->subWindowList(QMdiArea::StackingOrder)) corners << w->pos();
        for (int i = 0; i + 1 < corners.size(); ++i)
            QVERIFY(corners[i + 1].x() > corners[i].x() && corners[i + 1].y() > corners[i].y());

        MainForm->WindowMinimizeItem->trigger();
        for (TMDIChild* w : ws) QVERIFY(w->isMinimized());
        // The icons are moved apart first, so Arrange must really place them again.
        for (TMDIChild* w : ws) w->move(300, 100);  // scattered icons
        MainForm->WindowArrangeItem->trigger();
        int x = 0;
        // Icons line up from x = 0 along the area's bottom edge, each starting where the one
        // before ends.
        for (TMDIChild* w : ws) {  // lined up along the bottom, left to right
            QCOMPARE(w->geometry().bottom(), area.bottom());
            QCOMPARE(w->x(), x);
            x += w->width();
        }

        // The Window menu lists the windows by caption and marks the active one.
        emit MainForm->Window1->aboutToShow();
        QStringList listed;
        QAction* second = nullptr;
        // Only the window entries are checkable. They read "&n" and the caption, and the second
        // one belongs to ws[1].
        for (QAction* a : MainForm->Window1->actions())
            if (a->isCheckable()) {
                listed << a->text();
                if (listed.size() == 2) second = a;
            }
        QCOMPARE(listed, QStringList({"&1 " + names[0], "&2 " + names[1], "&3 " + names[2]}));
        // Choosing an entry makes its window active and restores it from its icon.
        second->trigger();
        QCOMPARE(MainForm->ClientArea->currentSubWindow(), ws[1]);
        QVERIFY(!ws[1]->isMinimized());
        emit MainForm->Window1->aboutToShow();
        int checked = 0;
        for (QAction* a : MainForm->Window1->actions())
            if (a->isCheckable() && a->isChecked()) {
                ++checked;
                QVERIFY(a->text().endsWith(names[1]));
            }
        // After the switch, only ws[1]'s entry is checked.
        QCOMPARE(checked, 1);
    }

    void errorBoxText_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // A full stop is added after a letter, digit, '?' or '/'. Text ending in '.', '!', ')', a
        // blank or a comma, or empty text, is shown as it is.
        QTest::newRow("letter") << "Table does not exist" << "Table does not exist.";
        QTest::newRow("digit") << "Error 5" << "Error 5.";
        QTest::newRow("question mark") << "Why?" << "Why?.";
        QTest::newRow("full stop") << "Done." << "Done.";
        QTest::newRow("exclamation") << "Stop!" << "Stop!";
        QTest::newRow("parenthesis") << "Bad value (x)" << "Bad value (x)";
        QTest::newRow("blank") << "Trailing " << "Trailing ";
        QTest::newRow("comma") << "a," << "a,";
        QTest::newRow("slash") << "dir/" << "dir/.";
        QTest::newRow("cyrillic") << "Ошибка" << "Ошибка.";
        QTest::newRow("empty") << "" << "";
    }
    void errorBoxText() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(Application::ErrorBoxText(message), shown);
        ModalWatcher watcher;
        // ShowException shows the same text, in a single critical box titled "Varnock" with only
        // an OK button.
        Application::ShowException(engine::Error(message.toStdString()));
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].text, shown);
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Varnock"));
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(watcher.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void errorsNeverCrossTheEventLoop() {
        ModalWatcher watcher;
        // From a handler guarded explicitly: the rest of it is skipped.
        bool after = false;
        // Guarded returns false after a throw and shows the error. The rest of the lambda never
        // runs.
        QVERIFY(!Guarded([&] {
            throw engine::Error("Record locked by another user.");
            after = true;
        }));
        QVERIFY(!after);
        // From any event handler: the application object catches it.
        Thrower thrower;
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        // The posted event is delivered now, on this thread, so the throw and its catch happen
        // before the count.
        QCoreApplication::sendPostedEvents(&thrower, QEvent::User);
        QCOMPARE(watcher.boxes.size(), 2);
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("Record locked by another user."));
        QCOMPARE(watcher.boxes[1].text, QStringLiteral("Thrown from an event handler."));
    }

    // The toolbar's Exit asks about a changed record first; No ends the
    // program without writing it.
    void exitAsksAboutAChangedRecordThenEnds() {
        std::string a = File("a.dbf");
        Start({QString::fromStdString(a)});
        ModalWatcher watcher(QMessageBox::No);
        TMDIChild* w = MainForm->TableWindows()[0];
        // SetText leaves the first record with an unposted change.
        w->Data->SetText(0, "changed");  // a pending edit
        MainForm->ExitBtn->click();
        // No at the save question lets the program end: the main window is hidden.
        QVERIFY(!MainForm->isVisible());
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("Save changes to the current record?"));
        DestroyProgramForms();
        delete MainForm;  // the table windows go with it, without posting
        // Record 0 still reads name1 on disk, so deleting the windows did not post the change.
        QCOMPARE(ReadCell(a, 0, 0), std::string("name1"));
    }

    void helpAboutShowsTheAboutBox() {
        Start({});
        ModalWatcher watcher;
        QDialog* shown = nullptr;
        watcher.onDialog = [&](QDialog* d) {
            shown = d;
            d->reject();
        };
        MainForm->HelpAboutItem->trigger();
        // The dialog shown is the program's AboutBox form. Closing it neither restarts first
        // activation nor opens any table.
        QCOMPARE(shown, static_cast<QDialog*>(AboutBox));
        QVERIFY(!FirstActivation);
        QCOMPARE(MainForm->TableWindows().size(), 0);
    }
};

VARNOCK_GUI_TEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
