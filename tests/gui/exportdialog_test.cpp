// File > Export...: the menu item follows the table windows, the dialog
// exports the window's filtered view through its controls, Cancel during an
// export leaves no file, and failures show in the dialog without closing it.
// A large table's export runs on its window's work strip while the window
// repaints; Cancel there, or Esc in the dialog, leaves every target as it was.
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/workstrip.h"
#include "tables/exportdialog.h"
#include "tests/gui/guitest.h"

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

int RowsIn(const std::string& db, const char* table) {
    sqlite3* c = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM \"") + table + "\"";
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            rows = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return rows;
}

// The rows of a table's view; while `hold` is set it stops after some rows
// until the export is cancelled, so that the test acts while it runs.
class HeldSource : public exporting::Source {
public:
    HeldSource(engine::Table& table, const std::atomic<bool>& hold) : inner_(exporting::TableSource(table)), hold_(hold) {}
    std::vector<exporting::Column> Columns() const override { return inner_->Columns(); }
    uint64_t ForEachRow(const exporting::Progress& progress,
                        const std::function<void(std::vector<engine::Value>& values)>& fn) override {
        return inner_->ForEachRow([&](uint64_t done, uint64_t total) {
            while (hold_ && done >= 8192)
                if (!progress(done, total)) return false;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return progress(done, total);
        }, fn);
    }
    std::string Shown(int column, const engine::Value& value) const override { return inner_->Shown(column, value); }
    std::string DefaultTableName() const override { return inner_->DefaultTableName(); }

private:
    std::unique_ptr<exporting::Source> inner_;
    const std::atomic<bool>& hold_;
};

}  // namespace

class ExportDialogTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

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

    void menuItemFollowsTheTableWindowsAndOpensTheDialog() {
        QVERIFY(!MainForm->FileExportItem->isEnabled());
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        QTRY_VERIFY(MainForm->FileExportItem->isEnabled());
        ModalWatcher watcher;
        QString seenTable;
        watcher.onDialog = [&](QDialog* d) {
            if (auto* e = qobject_cast<TExportDialog*>(d)) seenTable = e->TableNameEdit->text();
            d->reject();
        };
        MainForm->FileExportItem->trigger();
        QCOMPARE(seenTable, QStringLiteral("t"));
    }

    void exportsTheFilteredViewThroughItsControls() {
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        TMDIChild* w = MainForm->TableWindows().last();
        w->Data->SetFilter("QTY > 3");
        w->Data->SetFiltered(true);
        TExportDialog dialog(*w->Data, MainForm);
        dialog.show();
        // The database-only controls are off for CSV, the CSV ones on.
        QVERIFY(!dialog.ExistingBox->isEnabled());
        QVERIFY(dialog.SeparatorBox->isEnabled());
        dialog.SeparatorBox->setCurrentIndex(dialog.SeparatorBox->findText(QStringLiteral("Semicolon")));
        dialog.NeutralCheck->setChecked(true);
        const std::string out = dir_->File("out.csv");
        dialog.TargetEdit->setText(QString::fromStdString(out));
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QCOMPARE(QString::fromStdString(testutil::ReadFileBytes(out)),
                 QStringLiteral("NAME;QTY\r\nname4;4\r\nname5;5\r\n"));
        QCOMPARE(dialog.StatusLabel->text(), QStringLiteral("2 records exported."));
        QCOMPARE(dialog.Progress->value(), 1000);
        QVERIFY(dialog.isVisible());

        // SQLite: its controls come on; a second export into the same table is
        // refused, and the dialog says so.
        dialog.FormatBox->setCurrentIndex(dialog.FormatBox->findText(QStringLiteral("SQLite")));
        QVERIFY(dialog.ExistingBox->isEnabled());
        QVERIFY(!dialog.SeparatorBox->isEnabled());
        dialog.TargetEdit->setText(QString::fromStdString(dir_->File("out.sqlite")));
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QCOMPARE(dialog.StatusLabel->text(), QStringLiteral("2 records exported."));
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QVERIFY2(dialog.StatusLabel->text().contains(QStringLiteral("already has a table")),
                 qPrintable(dialog.StatusLabel->text()));
        QVERIFY(dialog.ExportBtn->isEnabled());
    }

    void cancelDuringTheExportLeavesNoFile() {
        WriteNumberedTable(path_, 99999);
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        TMDIChild* w = MainForm->TableWindows().last();
        const std::atomic<bool> hold{true};  // the export waits, part written, for the click
        TExportDialog dialog(*w->Data, std::make_unique<HeldSource>(*w->Data, hold), MainForm);
        dialog.show();
        const std::string out = dir_->File("out.jsonl");
        dialog.FormatBox->setCurrentIndex(dialog.FormatBox->findText(QStringLiteral("JSON Lines")));
        dialog.TargetEdit->setText(QString::fromStdString(out));
        // The export lets events through as it goes: the click lands while it runs.
        QTimer::singleShot(0, &dialog, [&] {
            QVERIFY(dialog.Running());
            QCOMPARE(dialog.CancelBtn->text(), QStringLiteral("Cancel"));
            QTest::mouseClick(dialog.CancelBtn, Qt::LeftButton);
        });
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QVERIFY(!dialog.Running());
        QVERIFY(!QFileInfo::exists(QString::fromStdString(out)));
        QVERIFY(dialog.StatusLabel->text().contains(QStringLiteral("cancelled")));
        QVERIFY(dialog.isVisible());  // the click stopped the export, not the dialog
        QCOMPARE(dialog.CancelBtn->text(), QStringLiteral("Close"));
    }

    // While a large table is exported its window repaints and shows the work
    // on its strip; a cancelled export leaves a file target absent and a
    // database target as it was, whichever Cancel stopped it.
    void aLargeExportRunsOnTheWindowsStripAndCancelLeavesTheTargetAsItWas() {
        WriteNumberedTable(path_, 99999);
        MainForm->OpenTableWindow(QString::fromStdString(path_));
        TMDIChild* w = MainForm->TableWindows().last();
        std::atomic<bool> hold{false};
        TExportDialog dialog(*w->Data, std::make_unique<HeldSource>(*w->Data, hold), MainForm);
        dialog.show();
        const std::string db = dir_->File("out.sqlite");
        dialog.FormatBox->setCurrentIndex(dialog.FormatBox->findText(QStringLiteral("SQLite")));
        dialog.TargetEdit->setText(QString::fromStdString(db));
        QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
        QCOMPARE(dialog.StatusLabel->text(), QStringLiteral("99999 records exported."));
        QVERIFY(!w->WorkStrip->isVisible());
        const std::string dbBytes = testutil::ReadFileBytes(db);
        hold = true;  // from here on each export waits, part written, for its Cancel

        struct Case {
            const char* format;
            std::string target;
            const char* existing;
            bool fromStrip;  // the strip's Cancel, else Esc in the dialog
        };
        const Case cases[] = {
            {"JSON Lines", dir_->File("out.jsonl"), "Stop", true},
            {"CSV", dir_->File("out.csv"), "Stop", false},
            {"SQLite", db, "Append the records", true},
            {"SQLite", db, "Replace the table", false},
        };
        for (const Case& c : cases) {
            const QString label = QStringLiteral("%1 %2").arg(c.format, c.existing);
            dialog.FormatBox->setCurrentIndex(dialog.FormatBox->findText(QString::fromUtf8(c.format)));
            dialog.TargetEdit->setText(QString::fromStdString(c.target));
            dialog.ExistingBox->setCurrentIndex(dialog.ExistingBox->findText(QString::fromUtf8(c.existing)));
            PaintCounter counter;
            w->DBGrid1->viewport()->installEventFilter(&counter);
            bool ran = false, stripShown = false, gridDisabled = false;
            int paintsDuring = 0;
            QTimer poll;
            poll.setInterval(1);
            connect(&poll, &QTimer::timeout, this, [&] {
                if (ran || !dialog.Running()) return;
                ran = true;
                stripShown = w->WorkStrip->isVisible();
                gridDisabled = !w->DBGrid1->isEnabled();
                const int before = counter.paints;
                w->DBGrid1->viewport()->repaint();
                paintsDuring = counter.paints - before;
                if (c.fromStrip) QTest::mouseClick(w->WorkStrip->CancelButton, Qt::LeftButton);
                else QTest::keyClick(&dialog, Qt::Key_Escape);
            });
            poll.start();
            QTest::mouseClick(dialog.ExportBtn, Qt::LeftButton);
            poll.stop();
            w->DBGrid1->viewport()->removeEventFilter(&counter);
            QVERIFY2(ran, qPrintable(label));
            QVERIFY2(stripShown && gridDisabled, qPrintable(label));
            QVERIFY2(paintsDuring > 0, qPrintable(label));
            QVERIFY2(dialog.StatusLabel->text().contains(QStringLiteral("cancelled")),
                     qPrintable(label + ": " + dialog.StatusLabel->text()));
            QVERIFY2(dialog.isVisible(), qPrintable(label));  // Esc stopped the export, not the dialog
            QVERIFY2(!w->WorkStrip->isVisible() && w->DBGrid1->isEnabled(), qPrintable(label));
            if (c.target == db) {
                QCOMPARE(RowsIn(db, "t"), 99999);
                QVERIFY2(testutil::ReadFileBytes(db) == dbBytes, qPrintable(label));
            } else {
                QVERIFY2(!QFileInfo::exists(QString::fromStdString(c.target)), qPrintable(label));
            }
        }
        QVERIFY(w->Data->Active());
        QVERIFY(!w->Released());
    }
};

VARNOCK_GUI_TEST_MAIN(ExportDialogTest)
#include "exportdialog_test.moc"
