// The table window: navigator enabling, editing through the grid and the
// navigator, deleting with both answers, Esc, the question on every close
// path with a changed record, read-only tables, two windows on one file, a
// million rows, the memo editor, the status line.

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>

#include <fstream>

#include "engine/core/codepage.h"
#include "guitest.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/datasource.h"
#include "tables/dbgrid.h"
#include "tables/dbnavigator.h"
#include "cli/localesettings.h"
#include "tables/tablemodel.h"
#include "tests/support/dbfwriter.h"

namespace {

// The enabled state of the ten buttons as a string of 0 and 1, first to refresh.
QString Buttons(TMDIChild* w) {
    QString s;
    for (int i = 0; i < kNavigatorButtons; ++i) s += w->DBNavigator1->Button(NavigateBtn(i))->isEnabled() ? '1' : '0';
    return s;
}

void Type(QWidget* target, const QString& text) {
    for (QChar ch : text) {
        QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : target;
        if (ch.unicode() < 128)
            QTest::keyClick(to, ch.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, to, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, mods);
}

}  // namespace

class TableWindowTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

    TMDIChild* Open(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        return MainForm->TableWindows().last();
    }
    // Puts the focus into the grid on the given cell.
    void FocusCell(TMDIChild* w, int row, int column) {
        w->DBGrid1->setFocus();
        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(row, column));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->DBGrid1));
    }

private slots:
    void init() {
        dir_ = new testutil::TempDir;
        path_ = dir_->File("t.dbf");
        WriteNumberedTable(path_, 3);
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    void cleanup() {
        delete MainForm;
        delete dir_;
    }

    void firstFocusIsCloseAndEnterCloses() {
        TMDIChild* w = Open(path_);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->ExitButton));
        QCOMPARE(w->ExitButton->text(), QStringLiteral("Закрыть"));
        QCOMPARE(w->Button1->text(), QStringLiteral("Фильтр"));
        QCOMPARE(w->DBNavigator1->Button(nbFirst)->focusPolicy(), Qt::NoFocus);
        Key(Qt::Key_Tab);  // on to the grid
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->DBGrid1));
        w->ExitButton->setFocus();
        Key(Qt::Key_Return);
        QVERIFY(MainForm->TableWindows().isEmpty());
        QTRY_VERIFY(MainForm->ClientArea->subWindowList().isEmpty());
    }

    void navigatorEnablesFromTheTableState() {
        TMDIChild* w = Open(path_);
        engine::Table* t = w->Data;
        //                 first prior next last insert delete edit post cancel refresh
        QCOMPARE(Buttons(w), QStringLiteral("0011111001"));
        t->Next();
        QCOMPARE(Buttons(w), QStringLiteral("1111111001"));
        w->DBNavigator1->BtnClick(nbLast);
        QCOMPARE(t->RecNo(), 2);
        QCOMPARE(Buttons(w), QStringLiteral("1100111001"));
        w->DBNavigator1->BtnClick(nbEdit);
        QCOMPARE(t->State(), engine::dsEdit);
        QCOMPARE(Buttons(w), QStringLiteral("1100110111"));
        w->DBNavigator1->BtnClick(nbCancel);
        QCOMPARE(Buttons(w), QStringLiteral("1100111001"));
        w->DBNavigator1->BtnClick(nbInsert);
        QCOMPARE(t->State(), engine::dsInsert);
        QCOMPARE(w->DBGrid1->model()->rowCount(), 4);
        QCOMPARE(Buttons(w), QStringLiteral("1100110111"));
        w->DBNavigator1->BtnClick(nbFirst);  // leaves the untouched new record
        QCOMPARE(t->State(), engine::dsBrowse);
        QCOMPARE(w->DBGrid1->model()->rowCount(), 3);
        QCOMPARE(Buttons(w), QStringLiteral("0011111001"));
        w->DBNavigator1->BtnClick(nbNext);
        QCOMPARE(t->RecNo(), 1);
        QCOMPARE(w->DBGrid1->currentIndex().row(), 1);  // the grid follows the cursor
    }

    void navigatorOnEmptyReadOnlyAndClosedTables() {
        std::string empty = dir_->File("empty.dbf");
        WriteNumberedTable(empty, 0);
        TMDIChild* w = Open(empty);
        QCOMPARE(Buttons(w), QStringLiteral("0000101001"));

        std::string locked = dir_->File("ro.dbf");
        WriteNumberedTable(locked, 3, 0x01);  // a structural index the engine does not keep
        ModalWatcher watcher;
        w = Open(locked);
        QVERIFY(watcher.boxes.isEmpty());  // read-only opens without a message
        QVERIFY(w->Data->Active() && !w->Data->CanModify());
        QCOMPARE(Buttons(w), QStringLiteral("0011000000"));
        // Neither typing nor Insert nor Ctrl+Delete changes anything.
        FocusCell(w, 0, 0);
        Type(w->DBGrid1, QStringLiteral("x"));
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
        Key(Qt::Key_Insert);
        Key(Qt::Key_Delete, Qt::ControlModifier);
        Key(Qt::Key_Down);
        Key(Qt::Key_Down);
        Key(Qt::Key_Down);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(w->Data->RecordCount(), 3);
        QVERIFY(watcher.boxes.isEmpty());

        w = Open(dir_->File("none.dbf"));
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(Buttons(w), QStringLiteral("0000000000"));
    }

    void typingEditsAndPostingWrites() {
        TMDIChild* w = Open(path_);
        FocusCell(w, 1, 0);
        Type(w->DBGrid1, QStringLiteral("Жук"));  // the first key opens the editor and replaces the text
        QLineEdit* ed = w->DBGrid1->Editor();
        QVERIFY(ed);
        QCOMPARE(ed->text(), QStringLiteral("Жук"));
        QCOMPARE(w->Data->State(), engine::dsEdit);
        QCOMPARE(w->DBGrid1->model()->headerData(1, Qt::Vertical, Qt::DecorationRole).value<QIcon>().cacheKey(),
                 TableModel::IndicatorIcon(engine::dsEdit).cacheKey());
        Key(Qt::Key_Return);  // into the record, not yet into the file
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
        QCOMPARE(ReadCell(path_, 1, 0), std::string("name2"));
        w->DBNavigator1->BtnClick(nbPost);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(ReadCell(path_, 1, 0), std::string("Жук"));
        // The text is stored in the table's code page.
        QVERIFY(testutil::ReadFileBytes(path_).find("\xC6\xF3\xEA") != std::string::npos);
    }

    void movingToAnotherRowPostsAndNumbersParse() {
        TMDIChild* w = Open(path_);
        FocusCell(w, 0, 1);
        Type(w->DBGrid1, QStringLiteral("42"));
        Key(Qt::Key_Down);  // writes the text, moves, posts
        QCOMPARE(w->Data->RecNo(), 1);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(ReadCell(path_, 0, 1), std::string("42"));
        // A value the field does not take is reported and the editor stays.
        ModalWatcher watcher;
        Type(w->DBGrid1, QStringLiteral("abc"));
        Key(Qt::Key_Return);
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Varnock"));
        QVERIFY(w->DBGrid1->Editor());
        QCOMPARE(w->DBGrid1->Editor()->text(), QStringLiteral("abc"));
    }

    void navigatorPostTakesTheOpenEditorsText() {
        TMDIChild* w = Open(path_);
        FocusCell(w, 2, 0);
        Type(w->DBGrid1, QStringLiteral("zz"));
        w->DBNavigator1->BtnClick(nbPost);  // the editor is still open
        QCOMPARE(ReadCell(path_, 2, 0), std::string("zz"));
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
    }

    void editorTakesNoMoreThanTheFieldHolds() {
        TMDIChild* w = Open(path_);
        FocusCell(w, 0, 0);
        Key(Qt::Key_F2);
        QLineEdit* ed = w->DBGrid1->Editor();
        QVERIFY(ed);
        QCOMPARE(ed->maxLength(), 10);
        ed->selectAll();
        Type(ed, QStringLiteral("abcdefghijklmno"));
        QCOMPARE(ed->text(), QStringLiteral("abcdefghij"));
        Key(Qt::Key_Escape);
        Key(Qt::Key_Tab);
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
    }

    void escRestoresThenCancelsThenCloses() {
        TMDIChild* w = Open(path_);
        FocusCell(w, 0, 0);
        Type(w->DBGrid1, QStringLiteral("abc"));
        Key(Qt::Key_Escape);  // the text was changed: back to the former text
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
        QCOMPARE(w->DBGrid1->model()->data(w->DBGrid1->model()->index(0, 0)).toString(), QStringLiteral("name1"));
        QVERIFY(!MainForm->TableWindows().isEmpty());
        Key(Qt::Key_Escape);  // the editor is closed: Esc presses "Закрыть"
        QVERIFY(MainForm->TableWindows().isEmpty());
        QCOMPARE(ReadCell(path_, 0, 0), std::string("name1"));

        w = Open(path_);
        FocusCell(w, 0, 0);
        Key(Qt::Key_F2);
        QCOMPARE(w->Data->State(), engine::dsEdit);
        Key(Qt::Key_Escape);  // nothing changed in the editor: the edit is cancelled
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
        QCOMPARE(MainForm->TableWindows().size(), 1);
    }

    void insertDownAndCancelOnExit() {
        TMDIChild* w = Open(path_);
        FocusCell(w, 0, 0);
        Key(Qt::Key_Insert);
        QCOMPARE(w->Data->State(), engine::dsInsert);
        QCOMPARE(w->DBGrid1->currentIndex().row(), 3);
        // Leaving the grid drops a new record that holds nothing.
        w->Button1->setFocus();
        QTRY_COMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(w->DBGrid1->model()->rowCount(), 3);

        // Down on the last row appends; typing fills the new record; moving
        // up posts it.
        FocusCell(w, 2, 0);
        Key(Qt::Key_Down);
        QCOMPARE(w->Data->State(), engine::dsInsert);
        Key(Qt::Key_Down);  // on an untouched new record: nothing more
        QCOMPARE(w->DBGrid1->model()->rowCount(), 4);
        Type(w->DBGrid1, QStringLiteral("new"));
        Key(Qt::Key_Up);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(RecordsIn(path_), 4);
        QCOMPARE(ReadCell(path_, 3, 0), std::string("new"));
    }

    void tabMovesBetweenCellsInsideTheGrid() {
        TMDIChild* w = Open(path_);
        FocusCell(w, 0, 1);
        Key(Qt::Key_Tab);
        QCOMPARE(w->DBGrid1->currentIndex(), w->DBGrid1->model()->index(1, 0));
        QCOMPARE(w->Data->RecNo(), 1);
        Key(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(w->DBGrid1->currentIndex(), w->DBGrid1->model()->index(0, 1));
        Key(Qt::Key_Backtab, Qt::ShiftModifier);
        Key(Qt::Key_Backtab, Qt::ShiftModifier);  // at the first cell it stays
        QCOMPARE(w->DBGrid1->currentIndex(), w->DBGrid1->model()->index(0, 0));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->DBGrid1));
        // Tab from an open editor writes the text and moves on.
        Type(w->DBGrid1, QStringLiteral("t"));
        Key(Qt::Key_Tab);
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
        QCOMPARE(w->DBGrid1->currentIndex(), w->DBGrid1->model()->index(0, 1));
        QCOMPARE(w->Data->GetText(0), std::string("t"));
        // Tab on the last cell of the last row starts a new record; on that
        // untouched record it stays.
        FocusCell(w, 2, 1);
        QCOMPARE(w->Data->State(), engine::dsBrowse);  // the move posted "t"
        Key(Qt::Key_Tab);
        QCOMPARE(w->Data->State(), engine::dsInsert);
        QCOMPARE(w->DBGrid1->currentIndex(), w->DBGrid1->model()->index(3, 0));
        Key(Qt::Key_Tab);
        Key(Qt::Key_Tab);
        QCOMPARE(w->DBGrid1->model()->rowCount(), 4);
        QCOMPARE(w->DBGrid1->currentIndex(), w->DBGrid1->model()->index(3, 1));
    }

    void deleteAsksFirst_data() {
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("records");
        QTest::newRow("navigator, OK") << false << int(QMessageBox::Ok) << 2;
        QTest::newRow("navigator, Cancel") << false << int(QMessageBox::Cancel) << 3;
        QTest::newRow("Ctrl+Delete, OK") << true << int(QMessageBox::Ok) << 2;
        QTest::newRow("Ctrl+Delete, Cancel") << true << int(QMessageBox::Cancel) << 3;
    }
    void deleteAsksFirst() {
        QFETCH(bool, byKey);
        QFETCH(int, answer);
        QFETCH(int, records);
        TMDIChild* w = Open(path_);
        FocusCell(w, 1, 0);
        ModalWatcher watcher{QMessageBox::StandardButton(answer)};
        if (byKey) Key(Qt::Key_Delete, Qt::ControlModifier);
        else w->DBNavigator1->BtnClick(nbDelete);
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Confirm"));
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("Delete record?"));
        QCOMPARE(watcher.boxes[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(RecordsIn(path_), records);
        QCOMPARE(w->DBGrid1->model()->rowCount(), records);
        QCOMPARE(ReadCell(path_, 1, 0), std::string(records == 3 ? "name2" : "name3"));
    }

    // A changed record is never dropped without the question, on every close
    // path: Yes posts (the editor's text too) and closes, No drops the
    // changes and closes, Cancel keeps the window and the edit as they were.
    void everyClosePathAsksAboutAChangedRecord_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("answer");
        for (const char* how : {"Закрыть", "Esc", "title bar", "File > Close", "Exit"})
            for (auto answer : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel})
                QTest::addRow("%s, %s", how,
                              answer == QMessageBox::Yes ? "Yes" : answer == QMessageBox::No ? "No" : "Cancel")
                    << QString::fromUtf8(how) << int(answer);
    }
    void everyClosePathAsksAboutAChangedRecord() {
        QFETCH(QString, how);
        QFETCH(int, answer);
        TMDIChild* w = Open(path_);
        FocusCell(w, 0, 0);
        Type(w->DBGrid1, QStringLiteral("kept"));
        Key(Qt::Key_Return);
        FocusCell(w, 0, 1);
        Type(w->DBGrid1, QStringLiteral("7"));  // and an editor still open
        QCOMPARE(w->Data->State(), engine::dsEdit);
        ModalWatcher watcher{QMessageBox::StandardButton(answer)};
        if (how == "Закрыть") w->ExitButton->click();
        else if (how == "Esc") {
            Key(Qt::Key_Return);  // the editor's text goes into the record
            Key(Qt::Key_Escape);
        } else if (how == "title bar") w->close();
        else if (how == "File > Close") MainForm->FileCloseItem->trigger();
        else MainForm->FileExitItem->trigger();
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("Save changes to the current record?"));
        QCOMPARE(watcher.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);

        const bool exiting = how == "Exit";
        if (answer == QMessageBox::Cancel) {
            QCOMPARE(MainForm->TableWindows().size(), 1);
            QVERIFY(MainForm->isVisible());
            QCOMPARE(w->Data->State(), engine::dsEdit);
            QCOMPARE(w->Data->GetText(0), std::string("kept"));
            QCOMPARE(ReadCell(path_, 0, 0), std::string("name1"));
            return;
        }
        if (exiting) QTRY_VERIFY(!MainForm->isVisible());
        else QTRY_VERIFY(MainForm->TableWindows().isEmpty());
        const bool saved = answer == QMessageBox::Yes;
        QCOMPARE(ReadCell(path_, 0, 0), std::string(saved ? "kept" : "name1"));
        QCOMPARE(ReadCell(path_, 0, 1), std::string(saved ? "7" : "1"));
        if (exiting) return;
        // No lock is left behind: another window edits the record at once.
        engine::Table t;
        t.SetDatabaseName(dir_->Path() + "/");
        t.SetTableName("t.dbf");
        t.Open();
        t.Edit();
        t.Cancel();
    }

    // A record that was not changed, and a new record nobody typed into,
    // close without a question.
    void unchangedRecordsCloseSilently_data() {
        QTest::addColumn<bool>("inserting");
        QTest::newRow("edit, nothing typed") << false;
        QTest::newRow("new record, nothing typed") << true;
    }
    void unchangedRecordsCloseSilently() {
        QFETCH(bool, inserting);
        TMDIChild* w = Open(path_);
        if (inserting) w->Data->Insert();
        else w->Data->Edit();
        ModalWatcher watcher(QMessageBox::Cancel);
        w->ExitButton->click();
        QVERIFY(watcher.boxes.isEmpty());
        QTRY_VERIFY(MainForm->TableWindows().isEmpty());
        QCOMPARE(RecordsIn(path_), 3);
    }

    // Yes with a post the engine refuses: its message, and the window stays
    // open with the record still being edited.
    void yesWithAFailedPostKeepsTheWindow() {
        TMDIChild* w = Open(path_);
        w->Data->SetText(0, "gone");
        {
            // Another program deletes the record behind the lock.
            std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(97);
            f.put('*');
        }
        ModalWatcher watcher(QMessageBox::Yes);
        w->ExitButton->click();
        QCOMPARE(watcher.boxes.size(), 2);
        QCOMPARE(watcher.boxes[1].icon, QMessageBox::Critical);
        QCOMPARE(watcher.boxes[1].text, QStringLiteral("The record has been deleted by another user."));
        QCOMPARE(MainForm->TableWindows().size(), 1);
        QCOMPARE(w->Data->State(), engine::dsEdit);
    }

    // Exit asks in every window that holds a changed record, each brought
    // to the front; Cancel in one stops there and the program goes on.
    void exitAsksForEachChangedWindow() {
        std::string second = dir_->File("u.dbf");
        WriteNumberedTable(second, 2);
        TMDIChild* a = Open(path_);
        Open(second);  // unchanged: no question
        TMDIChild* c = Open(second);
        a->Data->SetText(0, "a");
        c->Data->MoveTo(1);
        c->Data->SetText(0, "c");
        QStringList asked;
        {
            ModalWatcher watcher(QMessageBox::Cancel);
            watcher.onBox = [&] { asked << MainForm->ClientArea->currentSubWindow()->windowTitle(); };
            MainForm->FileExitItem->trigger();
            QCOMPARE(watcher.boxes.size(), 1);
            QVERIFY(MainForm->isVisible());
        }
        {
            ModalWatcher watcher(QMessageBox::No);
            watcher.onBox = [&] { asked << MainForm->ClientArea->currentSubWindow()->windowTitle(); };
            MainForm->FileExitItem->trigger();
            QCOMPARE(watcher.boxes.size(), 2);
            QTRY_VERIFY(!MainForm->isVisible());
        }
        const QString first = QString::fromStdString(path_), third = QString::fromStdString(second);
        QCOMPARE(asked, QStringList({first, first, third}));
        QCOMPARE(ReadCell(path_, 0, 0), std::string("name1"));
        QCOMPARE(ReadCell(second, 1, 0), std::string("name2"));
    }

    void twoWindowsOnOneFile() {
        TMDIChild* a = Open(path_);
        TMDIChild* b = Open(path_);
        QVERIFY(a->Data != b->Data);
        FocusCell(a, 0, 0);
        Type(a->DBGrid1, QStringLiteral("mine"));
        Key(Qt::Key_Return);
        ModalWatcher watcher;
        FocusCell(b, 0, 0);
        Type(b->DBGrid1, QStringLiteral("x"));  // the record is held by the other window
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("Record locked by another user."));
        QCOMPARE(b->Data->State(), engine::dsBrowse);
        QCOMPARE(b->DBGrid1->Editor(), nullptr);
        a->DBNavigator1->BtnClick(nbPost);
        QCOMPARE(b->DBGrid1->model()->data(b->DBGrid1->model()->index(0, 0)).toString(), QStringLiteral("name1"));
        b->DBNavigator1->BtnClick(nbRefresh);
        QCOMPARE(b->DBGrid1->model()->data(b->DBGrid1->model()->index(0, 0)).toString(), QStringLiteral("mine"));
    }

    void aMillionRowsOpenAndScroll() {
        // Written directly: a header for no records, then the records.
        std::string big = dir_->File("big.dbf");
        WriteNumberedTable(big, 0);
        std::string bytes = testutil::ReadFileBytes(big);
        bytes.pop_back();  // the end marker
        const int n = 1000000;
        std::string rec;
        bytes.reserve(bytes.size() + size_t(n) * 16 + 1);
        for (int i = 1; i <= n; ++i) {
            rec = " n" + std::to_string(i);
            rec.resize(11, ' ');
            std::string q = std::to_string(i % 100000);
            rec += std::string(5 - q.size(), ' ') + q;
            bytes += rec;
        }
        bytes += '\x1A';
        bytes[4] = char(n & 0xFF), bytes[5] = char((n >> 8) & 0xFF), bytes[6] = char((n >> 16) & 0xFF);
        bytes[7] = char((n >> 24) & 0xFF);
        testutil::WriteFileBytes(big, bytes);

        TMDIChild* w = Open(big);
        QCOMPARE(w->DBGrid1->model()->rowCount(), n);
        w->DBGrid1->verticalScrollBar()->setValue(w->DBGrid1->verticalScrollBar()->maximum());
        QApplication::processEvents();
        w->DBNavigator1->BtnClick(nbLast);
        QCOMPARE(w->DBGrid1->currentIndex().row(), n - 1);
        QCOMPARE(w->DBGrid1->model()->data(w->DBGrid1->model()->index(n - 1, 0)).toString(),
                 QStringLiteral("n1000000"));
        QVERIFY(w->DBGrid1->rowAt(w->DBGrid1->viewport()->height() / 2) > n - 100);
    }

    void deletedRecordsFoundWhileScrollingShrinkTheGrid() {
        // The grid starts from the table's estimate (every slot one row) and
        // follows when reading on finds deleted records.
        testutil::DbfFixture f;
        f.columns = {{"N", 'C', 8}};
        const int n = 20000, live = 15000;
        for (int i = 0; i < n; ++i) {
            f.records.push_back({"r" + std::to_string(i)});
            f.deleted.push_back(i >= live);
        }
        std::string path = dir_->File("tail.dbf");
        f.Write(path);
        TMDIChild* w = Open(path);
        QCOMPARE(w->DBGrid1->model()->rowCount(), n);
        w->DBGrid1->verticalScrollBar()->setValue(w->DBGrid1->verticalScrollBar()->maximum());
        QApplication::processEvents();
        QTRY_COMPARE(w->DBGrid1->model()->rowCount(), live);
        w->DBNavigator1->BtnClick(nbLast);
        QCOMPARE(w->DBGrid1->currentIndex().row(), live - 1);
        QCOMPARE(w->DBGrid1->model()->data(w->DBGrid1->model()->index(live - 1, 0)).toString(),
                 QStringLiteral("r14999"));
    }

    void multiLineMemosAreNotFlattenedByTheCellEditor() {
        std::string memo = dir_->File("memo.dbf");
        std::string script = "import dbf\n"
                             "t = dbf.Table(r'" + memo + "', 'NOTE M', dbf_type='db3', codepage='cp1251')\n"
                             "t.open(dbf.READ_WRITE)\n"
                             "t.append(('first line\\r\\nsecond line',))\n"
                             "t.append(('one line',))\n"
                             "t.close()\n";
        testutil::WriteFileBytes(dir_->File("make.py"), script);
        QCOMPARE(testutil::RunCommand(testutil::SystemPython() + " " + dir_->File("make.py")), 0);
        TMDIChild* w = Open(memo);
        QVERIFY(w->Data->Active());
        QCOMPARE(w->DBGrid1->model()->data(w->DBGrid1->model()->index(0, 0)).toString(), QStringLiteral("first line …"));
        // Typing opens no one-line cell editor on a memo of several lines
        // (the memo editor is for those); a one-line memo takes typing.
        FocusCell(w, 0, 0);
        Type(w->DBGrid1, QStringLiteral("x"));
        QCOMPARE(w->DBGrid1->Editor(), nullptr);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        FocusCell(w, 1, 0);
        Type(w->DBGrid1, QStringLiteral("x"));
        QVERIFY(w->DBGrid1->Editor());
        QCOMPARE(w->DBGrid1->Editor()->text(), QStringLiteral("x"));
        Key(Qt::Key_Escape);
    }

    void protectedTableAsksForAPassword() {
        ModalWatcher watcher;
        QStringList asked, prompts;
        watcher.onDialog = [&](QDialog* d) {
            asked << d->windowTitle();
            if (auto* prompt = d->findChild<QLabel*>(QStringLiteral("Prompt"))) prompts << prompt->text();
            for (QAbstractButton* b : d->findChildren<QAbstractButton*>())
                if (b->toolTip().isEmpty()) prompts << QStringLiteral("no tooltip: ") + b->text();
            if (asked.size() == 1) {
                // A wrong password first: the dialog comes back.
                d->findChild<QLineEdit*>()->setText(QStringLiteral("not the password"));
                d->accept();
            } else {
                d->reject();  // then give up
            }
        };
        if (!testutil::CorpusAvailable())
            QSKIP(qPrintable("corpus of real tables not found at " + QString::fromStdString(testutil::CorpusDir())));
        TMDIChild* w = Open(testutil::CorpusPath("paradox/leonhad-paradoxdriver/encrypted35.db"));
        if (asked.isEmpty()) QSKIP("the engine opens this table without a password");
        QCOMPARE(asked, QStringList({"Enter password", "Enter password"}));
        // The second time it says why it asks again, naming the table.
        QCOMPARE(prompts, QStringList({"encrypted35.db is a protected table.\nPassword:",
                                       "The password did not open the table encrypted35.db.\nPassword:"}));
        QCOMPARE(watcher.boxes.size(), 1);  // the failed open, reported as any other
        QVERIFY(!w->Data->Active());
        QCOMPARE(Buttons(w), QStringLiteral("0000000000"));
    }

    void regionalSettingsFollowTheLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("decimal");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("separator");
        QTest::newRow("ru_RU") << "ru_RU" << "," << "dd.MM.yyyy" << ".";
        QTest::newRow("de_DE, two-digit years widened") << "de_DE" << "," << "dd.MM.yyyy" << ".";
        QTest::newRow("en_US") << "en_US" << "." << "M/d/yyyy" << "/";
    }
    void regionalSettingsFollowTheLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, decimal);
        QFETCH(QString, date);
        QFETCH(QString, separator);
        engine::RegionalSettings rs = RegionalSettingsOf(QLocale(locale));
        QCOMPARE(QString::fromStdString(rs.DecimalSeparator), decimal);
        QCOMPARE(QString::fromStdString(rs.ShortDateFormat), date);
        QCOMPARE(QString::fromStdString(rs.DateSeparator), separator);
        QVERIFY(!rs.TimeFormat.empty() && rs.TimeFormat.find('t') == std::string::npos);
    }
};

VARNOCK_GUI_TEST_MAIN(TableWindowTest)
#include "tablewindow_test.moc"
