// Deleted records in the table window, through the real widgets: the
// "Show deleted records" toggle (dimmed rows, the indicator's mark, the
// status line's count), recall from the grid's context menu and from the
// button beside the navigator, pack after its question, zap after two, and
// the commands' absence for a format without deleted records.
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>

#include "engine/table/create.h"
#include "guitest.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/statusline.h"
#include "tables/tablemodel.h"
#include "tests/support/dbfwriter.h"

class DeletedRecordsTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

    TMDIChild* Open(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        TMDIChild* w = MainForm->TableWindows().last();
        w->resize(800, 400);
        QTest::qWait(10);
        return w;
    }
    int Rows(TMDIChild* w) { return w->DBGrid1->model()->rowCount(); }
    bool Dimmed(TMDIChild* w, int row) {
        return w->DBGrid1->model()->data(w->DBGrid1->model()->index(row, 0), Qt::ForegroundRole).isValid();
    }
    bool Marked(TMDIChild* w, int row) {
        return w->DBGrid1->model()->headerData(row, Qt::Vertical, Qt::ToolTipRole).toString() == "Deleted";
    }
    // Opens the grid's context menu on `row` and returns the action named
    // `name` found in it (the menu is closed again).
    QAction* ContextAction(TMDIChild* w, int row, const QString& name) {
        QAction* found = nullptr;
        QTimer::singleShot(50, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction* a : menu->actions())
                if (a->objectName() == name && a->isVisible()) found = a;
            menu->close();
        });
        const QPoint at = w->DBGrid1->visualRect(w->DBGrid1->model()->index(row, 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, w->DBGrid1->viewport()->mapToGlobal(at));
        QApplication::sendEvent(w->DBGrid1->viewport(), &event);
        return found;
    }

private slots:
    void init() {
        dir_ = new testutil::TempDir;
        path_ = dir_->File("t.dbf");
        // Five records; the second and the fourth are deleted.
        testutil::DbfFixture f;
        f.columns = {{"NAME", 'C', 10}, {"QTY", 'N', 5}};
        for (int i = 1; i <= 5; ++i) f.records.push_back({"name" + std::to_string(i), std::to_string(i)});
        f.deleted = {false, true, false, true, false};
        f.Write(path_);
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    void cleanup() {
        delete MainForm;
        delete dir_;
    }

    void theToggleShowsDeletedRowsDimmedAndMarked() {
        TMDIChild* w = Open(path_);
        QVERIFY(w->TableMenu->menuAction()->isVisible());
        QVERIFY(!w->ShowDeletedAction->isChecked());
        QCOMPARE(Rows(w), 3);
        QCOMPARE(w->StatusLine->Deleted->text(), QStringLiteral("Deleted: 2"));
        QVERIFY(w->RecallButton->isHidden());

        w->ShowDeletedAction->trigger();
        QVERIFY(w->ShowDeletedAction->isChecked());
        QCOMPARE(Rows(w), 5);
        QVERIFY(!Dimmed(w, 0) && Dimmed(w, 1) && !Dimmed(w, 2) && Dimmed(w, 3));
        QVERIFY(!Marked(w, 0) && Marked(w, 1) && Marked(w, 3));
        QVERIFY(!w->DBGrid1->model()->headerData(1, Qt::Vertical, Qt::DecorationRole).isNull());
        QVERIFY(w->RecallButton->isVisible());
        QVERIFY(!w->RecallButton->isEnabled());  // the current record is live
        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(1, 0));
        QCOMPARE(w->Data->RecNo(), 1);
        QVERIFY(w->RecallButton->isEnabled());

        // A deleted record is not edited in the grid.
        ModalWatcher watcher;
        w->DBGrid1->setFocus();
        QTest::keyClick(w->DBGrid1, Qt::Key_F2);
        QTRY_VERIFY(!watcher.boxes.isEmpty());
        QVERIFY(watcher.LastText().contains("recall it"));
        QCOMPARE(w->Data->State(), engine::dsBrowse);

        w->ShowDeletedAction->trigger();
        QCOMPARE(Rows(w), 3);
        QVERIFY(w->RecallButton->isHidden());
    }

    void recallFromTheContextMenuAndTheButton() {
        TMDIChild* w = Open(path_);
        w->ShowDeletedAction->trigger();
        QAction* recall = ContextAction(w, 1, "RecallAction");
        QVERIFY(recall);
        QCOMPARE(w->Data->RecNo(), 1);
        QVERIFY(recall->isEnabled());
        recall->trigger();
        QVERIFY(!Marked(w, 1) && !Dimmed(w, 1));
        QCOMPARE(w->StatusLine->Deleted->text(), QStringLiteral("Deleted: 1"));
        recall = ContextAction(w, 1, "RecallAction");
        QVERIFY(recall);
        QVERIFY(!recall->isEnabled());  // a live record has nothing to recall

        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(3, 0));
        QTest::mouseClick(w->RecallButton, Qt::LeftButton);
        QVERIFY(!Marked(w, 3));
        QVERIFY(w->StatusLine->Deleted->isHidden());
        // The file agrees: every record is live again.
        engine::Table t;
        t.SetTableName(path_);
        t.Open();
        QCOMPARE(t.RecordCount(), 5);
    }

    // A table too large to count at once is counted from the event loop: the
    // line says "≥" meanwhile and the grid works; a change of the table
    // starts the count again and closing the table stops it.
    void aLargeTablesDeletedRecordsAreCountedWhileTheGridWorks() {
        const std::string big = dir_->File("big.dbf");
        testutil::DbfFixture f;
        f.columns = {{"NAME", 'C', 8}};
        const int records = 300001;
        for (int i = 1; i <= records; ++i) {
            f.records.push_back({"n" + std::to_string(i)});
            f.deleted.push_back(i % 1000 == 0 || i == records);  // 300 and the last one
        }
        f.Write(big);
        MainForm->OpenTableWindow(QString::fromStdString(big));
        TMDIChild* w = MainForm->TableWindows().last();
        QVERIFY(w->StatusLine->CountingDeleted());
        QVERIFY2(w->StatusLine->Deleted->text().startsWith(QStringLiteral("Deleted: ≥ ")),
                 qPrintable(w->StatusLine->Deleted->text()));
        QVERIFY(w->StatusLine->Deleted->isVisibleTo(w));
        QCOMPARE(w->DBGrid1->model()->data(w->DBGrid1->model()->index(0, 0)).toString(), QStringLiteral("n1"));
        QTRY_COMPARE(w->StatusLine->Deleted->text(), QStringLiteral("Deleted: 301"));
        QVERIFY(!w->StatusLine->CountingDeleted());
        // The table shows the live records only, as before the count.
        QCOMPARE(w->Data->GetText(999, 0), std::string("n1001"));

        // A recall changes the table: counted anew, one fewer.
        w->ShowDeletedAction->trigger();
        w->Data->MoveTo(999);
        QCOMPARE(w->Data->GetText(0), std::string("n1000"));
        QTRY_VERIFY(w->RecallAction->isEnabled());
        w->RecallAction->trigger();
        QVERIFY(w->StatusLine->CountingDeleted());
        QTRY_COMPARE(w->StatusLine->Deleted->text(), QStringLiteral("Deleted: 300"));
        QCOMPARE(w->Data->RecordCount(), records);  // the deleted ones still show

        // Closing the table stops a count under way.
        w->ShowDeletedAction->trigger();
        QVERIFY(w->StatusLine->CountingDeleted());
        w->Data->Close();
        QVERIFY(!w->StatusLine->CountingDeleted());
        QVERIFY(w->StatusLine->Deleted->isHidden());
    }

    void packAsksFirst() {
        TMDIChild* w = Open(path_);
        const std::string before = testutil::ReadFileBytes(path_);
        ModalWatcher watcher(QMessageBox::No);
        w->PackAction->trigger();
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY(watcher.boxes[0].text.contains("2 records"));
        QVERIFY(testutil::ReadFileBytes(path_) == before);
        watcher.SetAnswer(QMessageBox::Yes);
        w->PackAction->trigger();
        QCOMPARE(watcher.boxes.size(), 2);
        QCOMPARE(Rows(w), 3);
        QVERIFY(w->StatusLine->Deleted->isHidden());
        QCOMPARE(testutil::ReadFileBytes(path_).size(), size_t(32 + 2 * 32 + 1 + 3 * 16 + 1));
        QCOMPARE(w->Data->GetText(2, 0), std::string("name5"));
    }

    void zapAsksTwice() {
        TMDIChild* w = Open(path_);
        ModalWatcher watcher(QMessageBox::Yes);
        int seen = 0;
        watcher.onBox = [&] { watcher.SetAnswer(++seen == 2 ? QMessageBox::No : QMessageBox::Yes); };
        w->ZapAction->trigger();
        QCOMPARE(watcher.boxes.size(), 2);
        QVERIFY(watcher.boxes[1].text.contains("5 records"));
        QCOMPARE(Rows(w), 3);  // the second answer was No
        watcher.onBox = nullptr;
        watcher.SetAnswer(QMessageBox::Yes);
        w->ZapAction->trigger();
        QCOMPARE(watcher.boxes.size(), 4);
        QCOMPARE(Rows(w), 0);
        QVERIFY(w->Data->IsEmpty());
    }

    void aParadoxTableKeepsPackAlone() {
        const std::string db = dir_->File("p.db");
        engine::NewTableDefinition def;
        def.Format = engine::NewTableFormat::Paradox7;
        def.Fields = {{"NAME", 'A', 10, 0, false}};
        engine::CreateTable(db, def);
        {
            auto d = engine::OpenParadox(db);
            for (int i = 0; i < 5; ++i) {
                engine::FieldChanges c(1);
                c[0] = engine::Value::MakeText("p" + std::to_string(i));
                d->Append(c);
            }
        }
        TMDIChild* w = Open(db);
        QVERIFY(w->TableMenu->menuAction()->isVisible());
        QVERIFY(!w->ShowDeletedAction->isVisible());
        QVERIFY(w->ZapAction->isVisible());  // Paradox tables are zapped too
        QVERIFY(w->ZapAction->isEnabled());
        QVERIFY(w->PackAction->isEnabled());
        QVERIFY(w->RecallButton->isHidden());
        ModalWatcher watcher(QMessageBox::Yes);
        w->PackAction->trigger();
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY(watcher.boxes[0].text.contains("full blocks"));
        QCOMPARE(Rows(w), 5);
        QCOMPARE(w->Data->GetText(4, 0), std::string("p4"));
        // Zap asks twice, then the table is empty, here and on the disk.
        w->ZapAction->trigger();
        QCOMPARE(watcher.boxes.size(), 3);
        QCOMPARE(Rows(w), 0);
        QCOMPARE(engine::OpenParadox(db)->SlotCount(), 0u);
    }

    void absentForAFormatWithoutDeletedRecords() {
        const std::string csv = dir_->File("t.csv");
        testutil::WriteFileBytes(csv, "NAME,QTY\nx,1\n");
        TMDIChild* w = Open(csv);
        QVERIFY(w->Data->Active());
        QVERIFY(!w->TableMenu->menuAction()->isVisible());
        QVERIFY(w->RecallButton->isHidden());
        QVERIFY(w->StatusLine->Deleted->isHidden());
        QVERIFY(!ContextAction(w, 0, "RecallAction"));
    }
};

VARNOCK_GUI_TEST_MAIN(DeletedRecordsTest)
#include "deletedrecords_test.moc"
