// The SQL window with its real widgets: Ctrl+Enter runs the statement under
// the cursor, the grid reads rows as it scrolls, the status line tells time
// and rows or the error with its line and column, names complete, and
// Window > New SQL Query opens it over the open tables' files.
#include <QAbstractItemView>
#include <QCompleter>
#include <QMdiSubWindow>
#include <QtTest>

#include "shell/application.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "sqlwindow/sqlwindow.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

class SqlWindowTest : public QObject {
    Q_OBJECT

    testutil::TempDir dir_;
    QString people_;

    void Type(TSqlWindow& w, const QString& text, int cursor) {
        w.Editor->setPlainText(text);
        QTextCursor tc = w.Editor->textCursor();
        tc.setPosition(cursor);
        w.Editor->setTextCursor(tc);
        w.Editor->setFocus();
    }

private slots:
    void initTestCase() {
        testutil::DbfFixture f;
        f.columns = {{"NAME", 'C', 10}, {"CITY", 'C', 10}, {"AGE", 'N', 4}};
        for (int i = 0; i < 1000; ++i)
            f.records.push_back({"n" + std::to_string(i), i % 2 ? "Kiev" : "Riga", std::to_string(i % 70)});
        f.Write(dir_.File("people.dbf"));
        people_ = QString::fromStdString(dir_.File("people.dbf"));
    }

    void runsTheStatementUnderTheCursor() {
        TSqlWindow w;
        w.AddTable(people_);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString text = "SELECT count(*) FROM people;\nSELECT NAME, AGE FROM people WHERE CITY = 'Kiev'";
        struct Case {
            int cursor;
            int rows, columns;
        } cases[] = {{3, 1, 1}, {27, 1, 1}, {int(text.size()), 500, 2}, {40, 500, 2}};
        for (const Case& c : cases) {
            Type(w, text, c.cursor);
            QTest::keyClick(w.Editor, Qt::Key_Return, Qt::ControlModifier);
            QCOMPARE(w.Results->columnCount(), c.columns);
            // The grid holds what it showed so far; it reads on as it scrolls.
            QVERIFY(w.Results->rowCount() <= c.rows);
            while (w.Results->canFetchMore({})) w.Results->fetchMore({});
            QCOMPARE(w.Results->rowCount(), c.rows);
        }
        QVERIFY(w.StatusLine->text().contains(" ms, "));
    }

    void theGridReadsLazily() {
        TSqlWindow w;
        w.AddTable(people_);
        w.RunStatement("SELECT * FROM people");
        QVERIFY(w.Results->rowCount() < 1000);
        QVERIFY(w.Results->canFetchMore({}));
        QVERIFY(w.StatusLine->text().contains("+"));  // more rows than read so far
        w.Grid->scrollToBottom();
        while (w.Results->canFetchMore({})) w.Grid->scrollToBottom(), QCoreApplication::processEvents();
        QCOMPARE(w.Results->rowCount(), 1000);
        QCOMPARE(w.Results->data(w.Results->index(999, 0)).toString(), QString("n999"));
    }

    void errorsShowTheirPlace() {
        TSqlWindow w;
        w.AddTable(people_);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Type(w, "SELECT 1;\nSELECT NAME,\n  nosuch FROM people", 15);
        QTest::keyClick(w.Editor, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(w.StatusLine->text(), QString("Error at line 3, column 3: no such column: nosuch"));
        QCOMPARE(w.Editor->textCursor().blockNumber(), 2);
    }

    void cancelStopsARunningStatement() {
        TSqlWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        bool wasEnabled = false;
        QTimer::singleShot(200, &w, [&] {
            wasEnabled = w.CancelButton->isEnabled();
            QTest::mouseClick(w.CancelButton, Qt::LeftButton);
        });
        w.RunStatement("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
        QVERIFY(wasEnabled);
        QCOMPARE(w.StatusLine->text(), QString("Error: interrupted"));
        QVERIFY(!w.CancelButton->isEnabled());
        w.RunStatement("SELECT 7");  // the window works on
        QCOMPARE(w.Results->data(w.Results->index(0, 0)).toInt(), 7);
    }

    void writesChangeTheFileAndAreCounted() {
        testutil::TempDir dir;
        testutil::CopyFile(people_.toStdString(), dir.File("copy.dbf"));
        TSqlWindow w;
        w.AddTable(QString::fromStdString(dir.File("copy.dbf")));
        QSignalSpy changed(&w, &TSqlWindow::TablesChanged);
        w.RunStatement("UPDATE copy SET AGE = 99 WHERE CITY = 'Riga'");
        QVERIFY2(w.StatusLine->text().endsWith(", 500 records changed"), qPrintable(w.StatusLine->text()));
        QCOMPARE(changed.count(), 1);
        w.RunStatement("SELECT count(*) FROM copy WHERE AGE = 99");
        QCOMPARE(w.Results->data(w.Results->index(0, 0)).toInt(), 500);
    }

    void completesTableAndFieldNames() {
        TSqlWindow w;
        w.AddTable(people_);
        for (const char* name : {"people.dbf", "people", "NAME", "CITY", "AGE"})
            QVERIFY2(w.Completions().contains(name), name);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Type(w, "SELECT ", 7);
        QTest::keyClicks(w.Editor, "ci");
        auto* completer = w.findChild<QCompleter*>();
        QVERIFY(completer && completer->popup()->isVisible());
        QCOMPARE(completer->currentCompletion(), QString("CITY"));
    }

    void theWindowMenuOpensItOverTheOpenTables() {
        MainForm = new TMainForm(QStringList());
        CreateProgramForms(MainForm);
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(MainForm));
        MainForm->OpenTableWindow(people_);
        QCOMPARE(MainForm->WindowNewSqlItem->shortcut(), QKeySequence("Ctrl+Shift+Q"));
        MainForm->WindowNewSqlItem->trigger();
        auto* sql = MainForm->findChild<TSqlWindow*>();
        QVERIFY(sql);
        QVERIFY(sql->Completions().contains("people.dbf"));
        sql->RunStatement("SELECT max(AGE) FROM people");
        QCOMPARE(sql->Results->data(sql->Results->index(0, 0)).toInt(), 69);
        DestroyProgramForms();
        delete MainForm;
        MainForm = nullptr;
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    SqlWindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "sqlwindow_test.moc"
