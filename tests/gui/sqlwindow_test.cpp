// The SQL window with its real widgets: Ctrl+Enter runs the statement under
// the cursor, the grid reads rows as it scrolls, the status line tells time
// and rows or the error with its line and column, names complete, and
// Window > New SQL Query opens it over the open tables' files, and File >
// Export... writes the whole result.
#include <sqlite3.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QMdiSubWindow>
#include <QtTest>

#include "shell/application.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "sql/module.h"
#include "sqlwindow/sqlwindow.h"
#include "tables/exportdialog.h"
#include "tests/gui/guitest.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

// Qt Test runs each private slot below as one test, in the order declared; initTestCase runs once
// before them all and writes the 1000-record people.dbf that every test opens through people_.
class SqlWindowTest : public QObject {
    Q_OBJECT

    testutil::TempDir dir_;
    // Full path of the fixture file, set in initTestCase. Tests that write to a table work on a
    // copy of it, so that the other tests still see the original values.
    QString people_;

    // Replaces the editor's whole text, puts the cursor at the given character offset and gives
    // the editor focus, so that the key clicks which follow act on that text and that position.
    void Type(TSqlWindow& w, const QString& text, int cursor) {
        w.Editor->setPlainText(text);
        QTextCursor tc = w.Editor->textCursor();
        // textCursor returns a copy, so moving it does nothing until it is handed back with
        // setTextCursor.
        tc.setPosition(cursor);
        w.Editor->setTextCursor(tc);
        w.Editor->setFocus();
    }

private slots:
    void initTestCase() {
        testutil::DbfFixture f;
        // Three fields: NAME and CITY of 10 characters, and a numeric AGE of width 4.
        f.columns = {{"NAME", 'C', 10}, {"CITY", 'C', 10}, {"AGE", 'N', 4}};
        // Names run n0 to n999. Odd i gives Kiev and even i gives Riga, so each city has exactly
        // 500 records. AGE is i % 70, which gives values 0 to 69, so the later max(AGE) check
        // expects 69.
        for (int i = 0; i < 1000; ++i)
            f.records.push_back({"n" + std::to_string(i), i % 2 ? "Kiev" : "Riga", std::to_string(i % 70)});
        // The file stays in dir_, which lives as long as the test object, so it lasts through
        // every test.
        f.Write(dir_.File("people.dbf"));
        people_ = QString::fromStdString(dir_.File("people.dbf"));
    }

    void runsTheStatementUnderTheCursor() {
        TSqlWindow w;
        w.AddTable(people_);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The first statement, including its semicolon, covers offsets 0 to 27. The newline is at
        // 28 and the second statement starts at 29.
        const QString text = "SELECT count(*) FROM people;\nSELECT NAME, AGE FROM people WHERE CITY = 'Kiev'";
        struct Case {
            int cursor;
            int rows, columns;
        } cases[] = {{3, 1, 1}, {27, 1, 1}, {int(text.size()), 500, 2}, {40, 500, 2}};
        for (const Case& c : cases) {
            Type(w, text, c.cursor);
            // Ctrl+Enter on the editor runs the statement under the cursor, not the whole text.
            QTest::keyClick(w.Editor, Qt::Key_Return, Qt::ControlModifier);
            QCOMPARE(w.Results->columnCount(), c.columns);
            // The grid holds what it showed so far; it reads on as it scrolls.
            QVERIFY(w.Results->rowCount() <= c.rows);
            while (w.Results->canFetchMore({})) w.Results->fetchMore({});
            // Only after every fetchMore has been drained is the row count exact.
            QCOMPARE(w.Results->rowCount(), c.rows);
        }
        // After a SELECT the status line reports the time in ms, followed by the row count.
        QVERIFY(w.StatusLine->text().contains(" ms, "));
    }

    // Runs without showing the window, calling RunStatement directly instead of using the
    // keyboard.
    void theGridReadsLazily() {
        TSqlWindow w;
        w.AddTable(people_);
        w.RunStatement("SELECT * FROM people");
        // Only a first batch of the 1000 rows is in the model right after the run.
        QVERIFY(w.Results->rowCount() < 1000);
        QVERIFY(w.Results->canFetchMore({}));
        QVERIFY(w.StatusLine->text().contains("+"));  // more rows than read so far
        // Scrolling to the bottom, and letting events run, makes the view ask the model for more
        // rows. The loop repeats until canFetchMore turns false.
        w.Grid->scrollToBottom();
        while (w.Results->canFetchMore({})) w.Grid->scrollToBottom(), QCoreApplication::processEvents();
        QCOMPARE(w.Results->rowCount(), 1000);
        // The last row is n999, so lazy reading kept the file's record order.
        QCOMPARE(w.Results->data(w.Results->index(999, 0)).toString(), QString("n999"));
    }

    void errorsShowTheirPlace() {
        TSqlWindow w;
        w.AddTable(people_);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Cursor 15 lies in "NAME" of the second statement, because "SELECT 1;" plus its newline
        // take offsets 0 to 9. nosuch stands after two spaces on the third line, hence column 3.
        Type(w, "SELECT 1;\nSELECT NAME,\n  nosuch FROM people", 15);
        QTest::keyClick(w.Editor, Qt::Key_Return, Qt::ControlModifier);
        // The line and column count over the whole editor text, not only within the statement that
        // was run.
        QCOMPARE(w.StatusLine->text(), QString("Error at line 3, column 3: no such column: nosuch"));
        // The cursor is moved to the error. Block numbers start at 0, so block 2 is the third
        // line.
        QCOMPARE(w.Editor->textCursor().blockNumber(), 2);
    }

    // No table is added. The recursive CTE has no LIMIT, so only a cancel can end it.
    void cancelStopsARunningStatement() {
        TSqlWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        bool wasEnabled = false;
        // The timer can fire only while RunStatement is running if RunStatement keeps the event
        // loop turning. The lambda records whether Cancel was enabled mid-run and then clicks it.
        QTimer::singleShot(200, &w, [&] {
            wasEnabled = w.CancelButton->isEnabled();
            QTest::mouseClick(w.CancelButton, Qt::LeftButton);
        });
        w.RunStatement("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
        // Cancel was enabled while the statement ran.
        QVERIFY(wasEnabled);
        QCOMPARE(w.StatusLine->text(), QString("Error: interrupted"));
        // Once the run has ended, Cancel is disabled again.
        QVERIFY(!w.CancelButton->isEnabled());
        w.RunStatement("SELECT 7");  // the window works on
        QCOMPARE(w.Results->data(w.Results->index(0, 0)).toInt(), 7);
    }

    // Works on a copy in a temp directory of its own, because an UPDATE here would change people_
    // for the other tests.
    void writesChangeTheFileAndAreCounted() {
        testutil::TempDir dir;
        testutil::CopyFile(people_.toStdString(), dir.File("copy.dbf"));
        TSqlWindow w;
        // The table name comes from the file name, so the statements below refer to "copy".
        w.AddTable(QString::fromStdString(dir.File("copy.dbf")));
        // Counts TablesChanged emissions, so the test can check that a write statement announces
        // itself.
        QSignalSpy changed(&w, &TSqlWindow::TablesChanged);
        w.RunStatement("UPDATE copy SET AGE = 99 WHERE CITY = 'Riga'");
        // The 500 Riga records are the even i; the status line counts the changed records.
        QVERIFY2(w.StatusLine->text().endsWith(", 500 records changed"), qPrintable(w.StatusLine->text()));
        // One signal for one write statement.
        QCOMPARE(changed.count(), 1);
        w.RunStatement("SELECT count(*) FROM copy WHERE AGE = 99");
        // Reading back through the same window shows the change reached the table.
        QCOMPARE(w.Results->data(w.Results->index(0, 0)).toInt(), 500);
    }

    void completesTableAndFieldNames() {
        TSqlWindow w;
        w.AddTable(people_);
        // The completion list holds the file name, the table name and each field name.
        for (const char* name : {"people.dbf", "people", "NAME", "CITY", "AGE"})
            QVERIFY2(w.Completions().contains(name), name);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The cursor sits at the end of "SELECT ", and the typed "ci" becomes the prefix to
        // complete.
        Type(w, "SELECT ", 7);
        QTest::keyClicks(w.Editor, "ci");
        auto* completer = w.findChild<QCompleter*>();
        QVERIFY(completer && completer->popup()->isVisible());
        // Of the names listed above, only CITY starts with "ci" when case is ignored, so it is the
        // current completion.
        QCOMPARE(completer->currentCompletion(), QString("CITY"));
    }

    void theWindowMenuOpensItOverTheOpenTables() {
        // Builds the application's main form in the global MainForm. This test creates and tears
        // down its own, unlike the plain TSqlWindow tests.
        MainForm = new TMainForm(QStringList());
        CreateProgramForms(MainForm);
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(MainForm));
        // An open table window makes its file available to the SQL window opened next.
        MainForm->OpenTableWindow(people_);
        QCOMPARE(MainForm->WindowNewSqlItem->shortcut(), QKeySequence("Ctrl+Shift+Q"));
        MainForm->WindowNewSqlItem->trigger();
        // findChild searches recursively, so it finds the SQL window wherever it sits under the
        // main form.
        auto* sql = MainForm->findChild<TSqlWindow*>();
        QVERIFY(sql);
        // The new SQL window already knows the open table's file.
        QVERIFY(sql->Completions().contains("people.dbf"));
        sql->RunStatement("SELECT max(AGE) FROM people");
        // 69 is the largest value of i % 70 in the fixture.
        QCOMPARE(sql->Results->data(sql->Results->index(0, 0)).toInt(), 69);
        DestroyProgramForms();
        delete MainForm;
        // The global is reset to null because fileExportWritesTheWholeResult assigns a new main
        // form to it.
        MainForm = nullptr;
    }

    // Cancel while the export reads the rest of the result: nothing is
    // exported from the part read, now or later.
    void cancelWhileReadingTheResultExportsNothing() {
        TSqlWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Fifty million rows is far more than the grid reads at first, so reading the rest takes
        // long enough for the 200 ms cancel to land during it.
        w.RunStatement("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 50000000) SELECT x FROM c");
        // A result exists once the first rows are read, even though the rest is still unread.
        QVERIFY(w.HasResult());
        QVERIFY(!w.Results->AtEnd());
        bool wasEnabled = false;
        QTimer::singleShot(200, &w, [&] {
            wasEnabled = w.CancelButton->isEnabled();
            QTest::mouseClick(w.CancelButton, Qt::LeftButton);
        });
        // ResultForExport reads the rest of the result. The timer's click cancels that read, and
        // the call then yields nothing.
        QVERIFY(!w.ResultForExport());
        QVERIFY(wasEnabled);
        // The model marks the result as incomplete once its reading has been cut off.
        QVERIFY(w.Results->Incomplete());
        QVERIFY2(w.StatusLine->text().contains("not read to its end"), qPrintable(w.StatusLine->text()));
        QVERIFY(!w.ResultForExport());  // the part read stays unexportable
        w.RunStatement("SELECT 1 AS one");
        // A new statement replaces the cut-off result, and the new result can be exported again.
        QVERIFY(w.ResultForExport());
    }

    // File > Export... is on only while the active SQL window holds a
    // result, and writes all of its rows (also those the grid has not read
    // yet), with columns typed by the declared types or else by the values.
    void fileExportWritesTheWholeResult() {
        // Target folder for the three export files; it is removed when the test ends.
        testutil::TempDir out;
        MainForm = new TMainForm(QStringList());
        CreateProgramForms(MainForm);
        MainForm->show();
        // Waits for the main form to be active, not merely exposed, before the enabled state of
        // the Export item is checked.
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
        MainForm->OpenTableWindow(people_);
        QTRY_VERIFY(MainForm->FileExportItem->isEnabled());  // the table window's
        MainForm->WindowNewSqlItem->trigger();
        auto* sql = MainForm->findChild<TSqlWindow*>();
        QVERIFY(sql);
        QTRY_VERIFY(!MainForm->FileExportItem->isEnabled());  // no result yet
        // With GROUP BY, an aggregate over no matching records yields no rows at all; without it,
        // count(*) would yield one row of 0. The result has one column and zero rows.
        sql->RunStatement("SELECT count(*) FROM people WHERE 0 = 1 AND NAME = 'x' GROUP BY NAME");
        QTRY_VERIFY(MainForm->FileExportItem->isEnabled());  // a result of no rows is one
        sql->RunStatement("CREATE TEMP TABLE scratch(x)");    // no columns: nothing to export
        QTRY_VERIFY(!MainForm->FileExportItem->isEnabled());

        const QString query =
            "SELECT NAME, AGE, AGE + 0.5 AS HALF, CASE WHEN AGE < 5 THEN AGE ELSE 'many' END AS MIXED, "
            "NULL AS BLANK, CAST(NAME AS BLOB) AS RAW FROM people WHERE CITY = 'Kiev'";
        // Six columns: NAME as text, AGE as the table has it, HALF as a real number, MIXED as a
        // number below 5 and the text 'many' otherwise, BLANK as NULL, and RAW as the bytes of
        // NAME.
        sql->RunStatement(query);
        // The status line is printed if the item never becomes enabled.
        QTRY_VERIFY2(MainForm->FileExportItem->isEnabled(), qPrintable(sql->StatusLine->text()));
        QVERIFY(!sql->Results->AtEnd());  // the grid has read only the first rows

        // The query's rows, from the fixture.
        struct Row {
            std::string name;
            int age;
        };
        std::vector<Row> rows;
        // The Kiev records are the odd i, in file order: 500 rows whose AGE is i % 70.
        for (int i = 1; i < 1000; i += 2) rows.push_back({"n" + std::to_string(i), i % 70});
        // Builds the expected MIXED value as text: the age itself below 5, else "many".
        auto mixed = [](int age) { return age < 5 ? std::to_string(age) : std::string("many"); };

        // Triggers File > Export..., fills the export dialog that the watcher meets with the given
        // format and target, clicks Export and keeps the dialog's status text. If no export dialog
        // appears, it returns an empty string.
        auto exportAs = [&](const QString& format, const std::string& target) {
            QString status;
            ModalWatcher watcher;
            watcher.onDialog = [&](QDialog* d) {
                auto* e = qobject_cast<TExportDialog*>(d);
                if (e) {
                    e->FormatBox->setCurrentIndex(e->FormatBox->findText(format));
                    e->TargetEdit->setText(QString::fromStdString(target));
                    QTest::mouseClick(e->ExportBtn, Qt::LeftButton);
                    status = e->StatusLabel->text();
                }
                // Every dialog is rejected once handled, the export dialog included, so that the
                // modal trigger call returns.
                d->reject();
            };
            MainForm->FileExportItem->trigger();
            return status;
        };

        const std::string csv = out.File("r.csv");
        // All 500 rows are written, including those the grid had not read yet.
        QCOMPARE(exportAs("CSV", csv), QString("500 records exported."));
        // The CSV has a header of the column names and CRLF line ends. Each row is written as
        // name, age, age followed by ".5", the mixed value, an empty field for NULL, and RAW in
        // base64; for example n1 becomes "n1,1,1.5,1,,bjE=".
        std::string want = "NAME,AGE,HALF,MIXED,BLANK,RAW\r\n";
        for (const Row& r : rows)
            want += r.name + "," + std::to_string(r.age) + "," + std::to_string(r.age) + ".5," + mixed(r.age) +
                    ",," + QByteArray::fromStdString(r.name).toBase64().toStdString() + "\r\n";
        // The whole file is compared byte for byte.
        QCOMPARE(QString::fromStdString(testutil::ReadFileBytes(csv)), QString::fromStdString(want));

        const std::string jsonl = out.File("r.jsonl");
        QCOMPARE(exportAs("JSON Lines", jsonl), QString("500 records exported."));
        want.clear();
        for (const Row& r : rows) {
            // In JSON Lines, small MIXED values are numbers and "many" is a quoted string. BLANK
            // becomes null, RAW a base64 string, and each line ends with a bare LF.
            const std::string m = r.age < 5 ? mixed(r.age) : "\"many\"";
            want += "{\"NAME\":\"" + r.name + "\",\"AGE\":" + std::to_string(r.age) + ",\"HALF\":" +
                    std::to_string(r.age) + ".5,\"MIXED\":" + m + ",\"BLANK\":null,\"RAW\":\"" +
                    QByteArray::fromStdString(r.name).toBase64().toStdString() + "\"}\n";
        }
        QCOMPARE(QString::fromStdString(testutil::ReadFileBytes(jsonl)), QString::fromStdString(want));

        const std::string db = out.File("r.sqlite");
        // Writes a SQLite database whose table the checks below read as "result".
        QCOMPARE(exportAs("SQLite", db), QString("500 records exported."));
        // The declared types: the table's where SQLite knows them, else by
        // the values (REAL numbers, mixed values as TEXT, bytes as BLOB).
        std::string ageType;
        {
            // Asks SQLite, through a connection over the same file, for AGE's declared type, so
            // the expectation below does not fix that type by hand.
            vksql::Connection c;
            c.AddFile(people_.toStdString());
            sqlite3_stmt* st = c.Prepare("SELECT AGE FROM people");
            ageType = sqlite3_column_decltype(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3* h = nullptr;
        // The export is opened read-only, so the checks cannot change it.
        QCOMPARE(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        // Runs a statement and returns each row as its column texts joined by '|', with NULL
        // written as "NULL". A failed prepare returns an empty list, which then fails the
        // comparison.
        auto texts = [h](const char* statement) {
            std::vector<std::string> got;
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(h, statement, -1, &st, nullptr) != SQLITE_OK) return got;
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string line;
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const unsigned char* t = sqlite3_column_text(st, c);
                    line += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
                got.push_back(line);
            }
            sqlite3_finalize(st);
            return got;
        };
        // table_info lists the export's columns in order with their declared types: AGE takes the
        // source table's type, HALF is REAL, MIXED is TEXT, the all-NULL BLANK is TEXT and RAW is
        // BLOB.
        QCOMPARE(texts("SELECT name || ' ' || type FROM pragma_table_info('result')"),
                 (std::vector<std::string>{"NAME TEXT", "AGE " + ageType, "HALF REAL", "MIXED TEXT", "BLANK TEXT",
                                           "RAW BLOB"}));
        // One expected line per Kiev row, in file order. RAW must still be a blob and read back as
        // the name.
        std::vector<std::string> wantRows;
        for (const Row& r : rows)
            wantRows.push_back(r.name + "|" + std::to_string(r.age) + "|" + std::to_string(r.age) + ".5|" +
                               mixed(r.age) + "|NULL|blob|" + r.name);
        // The CAST makes AGE read as a whole number whatever its declared type. ORDER BY rowid
        // gives the insertion order, which the comparison needs.
        QCOMPARE(texts("SELECT NAME, CAST(AGE AS INTEGER), HALF, MIXED, BLANK, typeof(RAW), CAST(RAW AS TEXT) "
                       "FROM result ORDER BY rowid"),
                 wantRows);
        sqlite3_close(h);
        // The export read the grid's own result to its end, so the grid now holds all 500 rows.
        QVERIFY(sql->Results->AtEnd());
        QCOMPARE(sql->Results->rowCount(), 500);  // the grid holds what was exported

        DestroyProgramForms();
        delete MainForm;
        MainForm = nullptr;
    }
};

int main(int argc, char** argv) {
    // The application object must exist before qExec runs the widget tests.
    Application app(argc, argv);
    SqlWindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "sqlwindow_test.moc"
