// Table > Structure… and Table > Indexes… on the table of a table window:
// an alter that loses values and drops a tag, confirmed; the same declined,
// refused while another user has the table open, and cancelled on the work
// strip (nothing written each time); a reorder from the structure window's Change…; a
// keyed Paradox table altered, its key kept; a tag created (its key
// and FOR checked as they are typed) and dropped from the Indexes dialog.
#include <QtTest>

#include "engine/table/create.h"
#include "shell/browsing.h"
#include "shell/indexesdialog.h"
#include "shell/mainform.h"
#include "shell/newtabledialog.h"
#include "shell/structuredialog.h"
#include "tables/childwin.h"
#include "tables/structurewindow.h"
#include "tables/workstrip.h"
#include "tests/gui/guitest.h"

namespace {

// A table NAME C(10), QTY N(5,0) with ("name1", 1) ... ("nameN", N),
// optionally with a tag of its structural index on UPPER(NAME).
void WriteFoxTable(const std::string& path, int rows, bool nameTag,
                   engine::NewTableFormat format = engine::NewTableFormat::FoxPro2) {
    // CreateTable writes the empty table from the parsed field list; the table is then opened to
    // fill it.
    engine::NewTableDefinition def;
    def.Format = format;
    def.Fields = engine::ParseFieldList("NAME C(10); QTY N(5,0)");
    engine::CreateTable(path, def);
    engine::Table t;
    // The path is split at its last '/' into a directory, with its slash, and a file name. Without
    // any '/', rfind gives npos, and npos + 1 wraps to 0, so the directory is empty and the whole
    // path is the name.
    const size_t cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    // Records 1 to rows each get NAME "nameN" and QTY N, both set as text and posted one by one.
    for (int i = 1; i <= rows; ++i) {
        t.Append();
        t.SetText(0, "name" + std::to_string(i));
        t.SetText(1, std::to_string(i));
        t.Post();
    }
    // The BYNAME tag is built once all the records are in the table.
    if (nameTag) {
        engine::IndexDefinition tag;
        tag.Tag = "BYNAME";
        tag.KeyExpression = "UPPER(NAME)";
        t.CreateIndex(tag);
    }
}

// Opens the file with a table object of its own, so the field names are those stored on disk,
// apart from any window.
std::vector<std::string> FieldNames(const std::string& path) {
    engine::Table t;
    const size_t cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    std::vector<std::string> names;
    for (int f = 0; f < t.FieldCount(); ++f) names.push_back(t.Fields(f).FieldName);
    return names;
}

// Returns the orders that the file has when it is opened afresh.
std::vector<engine::TableOrder> OrdersOf(const std::string& path) {
    engine::Table t;
    const size_t cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    return t.Orders();
}

// Returns the list items' texts, in list order.
QStringList Lines(const QListWidget* list) {
    QStringList lines;
    for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
    return lines;
}

// The structure edit both alter tests make: NAME cut to 3 characters (every
// value loses its digit), QTY renamed to AMOUNT, a field NOTE added.
void NarrowRenameAdd(TStructureDialog* d) {
    // Precondition: the editor starts with the table's two fields, NAME of width 10 and QTY, and
    // OK is enabled.
    TNewTableDialog* e = d->Editor;
    QCOMPARE(e->FieldsTable->rowCount(), 2);
    QCOMPARE(e->NameCell(0)->text(), QStringLiteral("NAME"));
    QCOMPARE(e->WidthCell(0)->value(), 10);
    QCOMPARE(e->NameCell(1)->text(), QStringLiteral("QTY"));
    QVERIFY(d->OkBtn->isEnabled());
    // Width 3 cuts every "nameN" down to "nam".
    e->WidthCell(0)->setValue(3);
    e->NameCell(1)->setText(QStringLiteral("AMOUNT"));
    // With row 1 current, AddField places the new field at row 2, the end.
    e->FieldsTable->setCurrentCell(1, TNewTableDialog::NameColumn);
    const int added = e->AddField();
    QCOMPARE(added, 2);
    // Checked as typed: a name the table already has is refused.
    e->NameCell(added)->setText(QStringLiteral("amount"));
    // "amount" clashes with AMOUNT even though the case differs.
    QVERIFY(!d->OkBtn->isEnabled());
    e->NameCell(added)->setText(QStringLiteral("NOTE"));
    QVERIFY(d->OkBtn->isEnabled());
    // SourceOf maps each edited row to the old field it is filled from. The renamed AMOUNT still
    // comes from field 1, and the new NOTE has no source, shown as -1.
    QCOMPARE(d->SourceOf(0), 0);
    QCOMPARE(d->SourceOf(1), 1);
    QCOMPARE(d->SourceOf(2), -1);
}

}  // namespace

// init gives each test a fresh temp directory and main form, and cleanup removes both, so no table
// or window carries over between tests.
class StructureDialogTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    std::string path_;

    // Opens the file as a new table window and waits until its table is active. The QTRY macro
    // sits inside a lambda because on failure it returns from the enclosing function, and that
    // cannot be the pointer-returning OpenTable.
    TMDIChild* OpenTable(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        TMDIChild* w = MainForm->TableWindows().last();
        [&] { QTRY_VERIFY(w->Data->Active()); }();
        return w;
    }

private slots:
    void init() {
        dir_ = new testutil::TempDir;
        path_ = dir_->File("t.dbf");
        // The result is not stored: cleanup deletes the global MainForm, which this constructor is
        // relied on to set.
        new TMainForm({});
        MainForm->show();
        QVERIFY(QTest::qWaitForWindowActive(MainForm));
    }
    void cleanup() {
        // The main form and its table windows go before the temp directory holding their files.
        delete MainForm;
        delete dir_;
    }

    void aConfirmedAlterLosesWhatItListedAndDropsTheTickedTag() {
        // Six records, with the BYNAME tag.
        WriteFoxTable(path_, 6, true);
        TMDIChild* w = OpenTable(path_);
        // A filter on the field the alter renames: the window lets it go.
        w->Data->SetFilter("QTY>'2'");
        w->Data->SetFiltered(true);
        // QTY '3' to '6' pass the filter, which leaves 4 records.
        QCOMPARE(w->Data->RecordCount(), 4);
        // The window is expected on record 3 again after the alter.
        w->Data->MoveTo(3);
        ModalWatcher watcher;
        QStringList losses;
        bool tagBoxShown = false, okBeforeTick = true;
        // Handles each modal dialog as it appears. The structure dialog gets the edit and OK. The
        // report's losses are kept, its drop-tags box is ticked and OK is clicked. Any other
        // dialog is rejected.
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* d = qobject_cast<TStructureDialog*>(dialog)) {
                NarrowRenameAdd(d);
                QTest::mouseClick(d->OkBtn, Qt::LeftButton);
            } else if (auto* r = qobject_cast<TAlterReportDialog*>(dialog)) {
                losses = Lines(r->LossList);
                tagBoxShown = r->DropTagsBox->isVisible();
                // Captures OK's state before the box is ticked; the test expects it off while the
                // tag would be lost unticked.
                okBeforeTick = r->OkBtn->isEnabled();
                r->DropTagsBox->setChecked(true);
                QTest::mouseClick(r->OkBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        MainForm->BrowseAids->TableStructureItem->trigger();
        // No message box appeared; if one did, its text is printed.
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.LastText()));
        // Two loss lines: NAME cut in all 6 values, naming the first five records, and the BYNAME
        // tag.
        QCOMPARE(losses.size(), 2);
        QVERIFY2(losses[0].contains(QStringLiteral("NAME")) && losses[0].contains(QStringLiteral("6 values cut")) &&
                     losses[0].contains(QStringLiteral("first records 1, 2, 3, 4, 5")),
                 qPrintable(losses[0]));
        QVERIFY2(losses[1].contains(QStringLiteral("BYNAME")), qPrintable(losses[1]));
        QVERIFY(tagBoxShown);
        QVERIFY(!okBeforeTick);
        // The file has the new fields, the values converted and kept.
        QCOMPARE(FieldNames(path_), (std::vector<std::string>{"NAME", "AMOUNT", "NOTE"}));
        // Row 4 is the fifth record: "name5" becomes "nam", QTY 5 moves to AMOUNT, and NOTE is
        // empty.
        QCOMPARE(ReadCell(path_, 4, 0), std::string("nam"));
        QCOMPARE(ReadCell(path_, 4, 1), std::string("5"));
        QCOMPARE(ReadCell(path_, 4, 2), std::string(""));
        // The ticked drop removed the file's only tag.
        QVERIFY(OrdersOf(path_).empty());
        // The window shows the new structure, unfiltered, on the row it was on.
        QVERIFY(w->Data->Active());
        QVERIFY(!w->Data->Filtered());
        QCOMPARE(w->Data->FieldCount(), 3);
        QCOMPARE(w->Data->Fields(1).FieldName, std::string("AMOUNT"));
        QCOMPARE(w->Data->RecNo(), 3);
        // With the filter dropped, all 6 records count again.
        QCOMPARE(w->Data->RecordCount(), 6);
        QVERIFY(w->Data->Orders().empty());
        // The order chooser is hidden once the table has no orders.
        QVERIFY(!w->OrderBox->isVisible());
    }

    void aDeclinedAlterWritesNothing() {
        WriteFoxTable(path_, 3, false);
        TMDIChild* w = OpenTable(path_);
        // A snapshot of every file in the folder, compared at the end to prove that nothing was
        // written.
        const auto before = testutil::FolderBytes(dir_->Path());
        ModalWatcher watcher;
        int reports = 0;
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* d = qobject_cast<TStructureDialog*>(dialog)) {
                NarrowRenameAdd(d);
                QTest::mouseClick(d->OkBtn, Qt::LeftButton);
            } else if (auto* r = qobject_cast<TAlterReportDialog*>(dialog)) {
                ++reports;
                QVERIFY(!r->DropTagsBox->isVisible());
                // A report that lists losses makes Cancel the default button, so Enter declines.
                QVERIFY(r->CancelBtn->isDefault());  // a lossy change is never the default
                QTest::mouseClick(r->CancelBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        // From the grid's context menu this time: Table > Structure….
        QAction* entry = nullptr;
        // The entry is found in the table window's own menu by its object name.
        for (QAction* a : w->TableMenu->actions())
            if (a->objectName() == QStringLiteral("StructureAction")) entry = a;
        QVERIFY(entry);
        entry->trigger();
        // The report was shown exactly once before it was declined.
        QCOMPARE(reports, 1);
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.LastText()));
        QVERIFY(testutil::FolderBytes(dir_->Path()) == before);
        QCOMPARE(w->Data->FieldCount(), 2);
        // The window still shows the old structure: two fields, the second still QTY.
        QCOMPARE(w->Data->Fields(1).FieldName, std::string("QTY"));
        // The window's table stayed open all along, and takes edits.
        QVERIFY(w->Data->Active());
        QVERIFY(w->Data->CanModify());
    }

    void anAlterRefusedWhileTheTableIsOpenElsewhereLeavesEverything() {
        WriteFoxTable(path_, 3, false);
        TMDIChild* w = OpenTable(path_);
        w->Data->MoveTo(2);
        engine::Table other;  // another user of the table
        other.SetDatabaseName(dir_->Path() + "/");
        other.SetTableName("t.dbf");
        // This second open stays for the whole test, so the alter meets it and is refused.
        other.Open();
        const auto before = testutil::FolderBytes(dir_->Path());
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* d = qobject_cast<TStructureDialog*>(dialog)) {
                NarrowRenameAdd(d);
                QTest::mouseClick(d->OkBtn, Qt::LeftButton);
            } else if (auto* r = qobject_cast<TAlterReportDialog*>(dialog)) {
                QTest::mouseClick(r->OkBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        MainForm->BrowseAids->TableStructureItem->trigger();
        // Waits for the single message box that gives the refusal.
        QTRY_COMPARE(watcher.boxes.size(), 1);
        QVERIFY2(watcher.LastText().contains(QStringLiteral("open in another window or program")),
                 qPrintable(watcher.LastText()));
        // The refusal left the folder's bytes as they were.
        QVERIFY(testutil::FolderBytes(dir_->Path()) == before);
        // The window has its table again, as it was, on the same row.
        QVERIFY(w->Data->Active());
        QCOMPARE(w->Data->FieldCount(), 2);
        QCOMPARE(w->Data->RecNo(), 2);
        QVERIFY(w->Data->CanModify());
    }

    void cancelDuringTheAlterWritesNothing() {
        // 300000 records make the alter long enough to be cancelled partway through.
        WriteNumberedTable(path_, 300000);
        TMDIChild* w = OpenTable(path_);
        const auto before = testutil::FolderBytes(dir_->Path());
        ModalWatcher watcher;
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* d = qobject_cast<TStructureDialog*>(dialog)) {
                d->Editor->WidthCell(0)->setValue(30);  // nothing lost: the report asks all the same
                QTest::mouseClick(d->OkBtn, Qt::LeftButton);
            } else if (auto* r = qobject_cast<TAlterReportDialog*>(dialog)) {
                QTest::mouseClick(r->OkBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        // Cancel once the alter itself (not the dry run before it) shows on the strip.
        bool cancelled = false;
        // A 1 ms poll runs while the trigger's modal dialogs and the alter turn the event loop. It
        // clicks Cancel once the strip is running, Cancel is enabled and the label reads
        // "Changing...".
        QTimer poll;
        poll.setInterval(1);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (w->WorkStrip->Running() && w->WorkStrip->CancelButton->isEnabled() &&
                w->WorkStrip->WhatLabel->text().startsWith(QStringLiteral("Changing"))) {
                cancelled = true;
                QTest::mouseClick(w->WorkStrip->CancelButton, Qt::LeftButton);
            }
        });
        poll.start();
        MainForm->BrowseAids->TableStructureItem->trigger();
        // The trigger has returned by now, so the poll stops before the checks.
        poll.stop();
        QVERIFY(cancelled);
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.LastText()));
        QVERIFY(testutil::FolderBytes(dir_->Path()) == before);
        QVERIFY(w->Data->Active());
        // NAME is still of width 10 and all 300000 records are there, so the cancelled alter
        // changed nothing.
        QCOMPARE(w->Data->Fields(0).Width, 10);
        QCOMPARE(w->Data->RecordCount(), 300000);
    }

    void aReorderFromTheStructureWindowKeepsEveryValue() {
        WriteNumberedTable(path_, 4);  // dBASE III
        TMDIChild* w = OpenTable(path_);
        ModalWatcher watcher;
        QString summary;
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* d = qobject_cast<TStructureDialog*>(dialog)) {
                TNewTableDialog* e = d->Editor;
                // Row 1 (QTY) is made current, and Up moves it to row 0; the sources swap to 1 and
                // 0.
                e->FieldsTable->setCurrentCell(1, TNewTableDialog::NameColumn);
                QTest::mouseClick(e->UpBtn, Qt::LeftButton);
                QCOMPARE(e->NameCell(0)->text(), QStringLiteral("QTY"));
                QCOMPARE(d->SourceOf(0), 1);
                QCOMPARE(d->SourceOf(1), 0);
                // Down and up again: the sources follow the rows both ways.
                e->FieldsTable->setCurrentCell(0, TNewTableDialog::NameColumn);
                // Down returns QTY to row 1, where its source is 1 again. Up then leaves QTY at
                // row 0 for the OK.
                QTest::mouseClick(e->DownBtn, Qt::LeftButton);
                QCOMPARE(d->SourceOf(1), 1);
                QTest::mouseClick(e->UpBtn, Qt::LeftButton);
                QCOMPARE(d->SourceOf(0), 1);
                QTest::mouseClick(d->OkBtn, Qt::LeftButton);
            } else if (auto* r = qobject_cast<TAlterReportDialog*>(dialog)) {
                summary = r->Summary->text();
                // With nothing lost, OK is the default, which is the opposite of the lossy case.
                QVERIFY(r->OkBtn->isDefault());
                QTest::mouseClick(r->OkBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        // Opens the structure window, whose Change… button, found by its object name, opens the
        // same structure dialog.
        MainForm->BrowseAids->ShowStructure();
        auto* view = MainForm->findChild<TStructureWindow*>();
        QVERIFY(view);
        auto* change = view->findChild<QPushButton*>(QStringLiteral("ChangeStructureBtn"));
        QVERIFY(change);
        QTest::mouseClick(change, Qt::LeftButton);
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.LastText()));
        QVERIFY2(summary.contains(QStringLiteral("Nothing would be lost")), qPrintable(summary));
        // On disk QTY now comes first, and each row keeps its own pair of values.
        QCOMPARE(FieldNames(path_), (std::vector<std::string>{"QTY", "NAME"}));
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(ReadCell(path_, row, 0), std::to_string(row + 1));
            QCOMPARE(ReadCell(path_, row, 1), "name" + std::to_string(row + 1));
        }
        QCOMPARE(w->Data->Fields(0).FieldName, std::string("QTY"));
        // The window reopened on the new order: row 2, field 1 is "name3".
        QCOMPARE(w->Data->GetText(2, 1), std::string("name3"));
    }

    void aParadoxTableIsAlteredAndKeepsItsKey() {
        const std::string px = dir_->File("people.db");
        engine::NewTableDefinition def;
        def.Format = engine::NewTableFormat::Paradox7;
        // ID is an integer key field; NAME and QTY are text fields.
        def.Fields = engine::ParseFieldList("ID I; NAME A(20); QTY A(5)");
        def.KeyFields = {"ID"};
        engine::CreateTable(px, def);
        {
            // This table object lives only inside this block, before the window opens the file.
            engine::Table t;
            t.SetDatabaseName(dir_->Path() + "/");
            t.SetTableName("people.db");
            t.Open();
            // Records are appended with ID 3, 2, 1. ID 2 gets QTY "lots", which no number can
            // hold; the others get 30 and 10.
            for (int i = 3; i >= 1; --i) {
                t.Append();
                t.SetText(0, std::to_string(i));
                t.SetText(1, "name" + std::to_string(i));
                t.SetText(2, i == 2 ? "lots" : std::to_string(i * 10));
                t.Post();
            }
        }
        TMDIChild* w = OpenTable(px);
        ModalWatcher watcher;
        QStringList losses;
        bool keyTicked = false, keyLocked = false, movedKeyRefused = false;
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* d = qobject_cast<TStructureDialog*>(dialog)) {
                TNewTableDialog* e = d->Editor;
                QCOMPARE(e->FieldsTable->rowCount(), 3);
                // ID's key box is ticked and NAME's is not. ID's key box is disabled, so the key
                // cannot be unticked here.
                keyTicked = e->KeyCell(0)->isChecked() && !e->KeyCell(1)->isChecked();
                keyLocked = !e->KeyCell(0)->isEnabled();
                // The key field moved from the first place: refused as typed.
                e->FieldsTable->setCurrentCell(1, TNewTableDialog::NameColumn);
                // Up puts NAME above the key field, which turns OK off; Down puts it back and OK
                // returns.
                QTest::mouseClick(e->UpBtn, Qt::LeftButton);
                movedKeyRefused = !d->OkBtn->isEnabled();
                QTest::mouseClick(e->DownBtn, Qt::LeftButton);
                QVERIFY(d->OkBtn->isEnabled());
                // QTY from text to a short number, NAME renamed.
                e->NameCell(1)->setText(QStringLiteral("FULLNAME"));
                // The type combo's item data is the type letter, and 'S' selects the short number
                // type.
                const int shortType = e->TypeCell(2)->findData(int('S'));
                QVERIFY(shortType >= 0);
                e->TypeCell(2)->setCurrentIndex(shortType);
                QVERIFY(d->OkBtn->isEnabled());
                QTest::mouseClick(d->OkBtn, Qt::LeftButton);
            } else if (auto* r = qobject_cast<TAlterReportDialog*>(dialog)) {
                losses = Lines(r->LossList);
                QTest::mouseClick(r->OkBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        MainForm->BrowseAids->TableStructureItem->trigger();
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.LastText()));
        QVERIFY(keyTicked);
        QVERIFY(keyLocked);
        QVERIFY(movedKeyRefused);
        // One loss: QTY "lots" in record 2 becomes blank.
        QCOMPARE(losses, QStringList{QStringLiteral("Field 'QTY': 1 value not convertible (left blank); record 2")});
        QCOMPARE(FieldNames(px), (std::vector<std::string>{"ID", "FULLNAME", "QTY"}));
        // Row 0 reads "name1" although it was appended last, because the rows read in key order.
        QCOMPARE(ReadCell(px, 0, 1), std::string("name1"));
        // ID 3's "30" converts to 30, and ID 2's QTY is blank.
        QCOMPARE(ReadCell(px, 2, 2), std::string("30"));
        QCOMPARE(ReadCell(px, 1, 2), std::string(""));
        // The keyed table still has one order after the alter.
        QCOMPARE(OrdersOf(px).size(), size_t(1));
        QVERIFY(w->Data->Active());
        QCOMPARE(w->Data->Fields(1).FieldName, std::string("FULLNAME"));
        QVERIFY(w->Data->CanModify());
        // Its Indexes… can add a secondary index to the altered keyed table.
        bool canAdd = false;
        // The watcher is replaced; this one only notes whether New is enabled and then closes the
        // dialog.
        watcher.onDialog = [&](QDialog* d) {
            if (auto* list = qobject_cast<TIndexesDialog*>(d)) canAdd = list->NewBtn->isEnabled();
            d->reject();
        };
        MainForm->BrowseAids->TableIndexesItem->trigger();
        QVERIFY(canAdd);
    }

    void aTagIsCreatedAndDroppedFromTheIndexesDialog() {
        // Visual FoxPro format, 5 records, no tag yet.
        WriteFoxTable(path_, 5, false, engine::NewTableFormat::VisualFoxPro);
        TMDIChild* w = OpenTable(path_);
        QVERIFY(w->Data->Orders().empty());
        // Message boxes are answered Yes, which confirms the drop question below.
        ModalWatcher watcher(QMessageBox::Yes);
        QStringList afterCreate, afterDrop, faults;
        bool okWithBadKey = true, okWithBadFor = true, okAtEnd = false, chooserHadTag = false;
        std::vector<engine::TableOrder> filed;
        bool listDriven = false;  // the list shows again after each dialog it opens: driven once
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* n = qobject_cast<TNewIndexDialog*>(dialog)) {
                QVERIFY(n->CandidateBox->isVisible());  // Visual FoxPro keeps candidate keys
                QVERIFY2(n->TargetBox->itemText(0).contains(QStringLiteral("t.cdx")), qPrintable(n->TargetBox->itemText(0)));
                n->TagEdit->setText(QStringLiteral("BYNAME"));
                // The missing ')' keeps OK off and shows a fault; the unknown field NOSUCH shows a
                // second fault.
                n->KeyEdit->setText(QStringLiteral("UPPER(NAME"));
                okWithBadKey = n->OkBtn->isEnabled();
                faults << n->FaultLabel->text();
                n->KeyEdit->setText(QStringLiteral("UPPER(NOSUCH)"));
                faults << n->FaultLabel->text();
                n->KeyEdit->setText(QStringLiteral("UPPER(NAME)"));
                // A FOR of plain "QTY" keeps OK off, while "QTY > 2" is accepted.
                n->ForEdit->setText(QStringLiteral("QTY"));
                okWithBadFor = n->OkBtn->isEnabled();
                n->ForEdit->setText(QStringLiteral("QTY > 2"));
                // Descending ticked; the list's last column then reads "yes".
                n->DescendingBox->setChecked(true);
                okAtEnd = n->OkBtn->isEnabled();
                QTest::mouseClick(n->OkBtn, Qt::LeftButton);
            } else if (auto* d = qobject_cast<TIndexesDialog*>(dialog)) {
                // Later appearances of the list are left alone; the first one drives the whole
                // create and drop.
                if (listDriven) return;
                listDriven = true;
                QCOMPARE(d->OrderList->rowCount(), 0);
                // New opens the new-index dialog, which the first branch handles before this click
                // returns.
                QTest::mouseClick(d->NewBtn, Qt::LeftButton);
                // Row 0's cells in column order: file, tag, key, FOR, an empty column, descending.
                for (int c = 0; c < TIndexesDialog::ColumnCount; ++c)
                    afterCreate << (d->OrderList->item(0, c) ? d->OrderList->item(0, c)->text() : QString());
                // The table window's order chooser already lists BYNAME.
                for (int i = 0; i < w->OrderBox->count(); ++i)
                    chooserHadTag |= w->OrderBox->itemText(i).contains(QStringLiteral("BYNAME"));
                // The file is read while the tag exists, to check what was stored.
                filed = OrdersOf(path_);
                d->OrderList->setCurrentCell(0, 0);
                // Delete asks first (the watcher answers Yes), then drops the tag, leaving 0 rows.
                QTest::mouseClick(d->DeleteBtn, Qt::LeftButton);
                afterDrop << QString::number(d->OrderList->rowCount());
                QTest::mouseClick(d->CloseBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        MainForm->BrowseAids->TableIndexesItem->trigger();
        QVERIFY(!okWithBadKey);
        QVERIFY(!okWithBadFor);
        QVERIFY(okAtEnd);
        QCOMPARE(faults.size(), 2);
        QVERIFY2(!faults[0].isEmpty() && !faults[1].isEmpty(), qPrintable(faults.join(QLatin1Char('|'))));
        QCOMPARE(afterCreate, QStringList({"t.cdx", "BYNAME", "UPPER(NAME)", "QTY > 2", "", "yes"}));
        QVERIFY(chooserHadTag);
        QCOMPARE(filed.size(), size_t(1));
        // The stored key matches what was typed.
        QCOMPARE(filed[0].KeyExpression, std::string("UPPER(NAME)"));
        // The drop was asked first, then done.
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY2(watcher.boxes[0].text.contains(QStringLiteral("BYNAME")), qPrintable(watcher.boxes[0].text));
        QCOMPARE(afterDrop, QStringList({"0"}));
        // Neither the file nor the open table has an order left.
        QVERIFY(OrdersOf(path_).empty());
        QVERIFY(w->Data->Orders().empty());
    }

    void aSingleKeyFileIsAttachedWhenCreatedAndLetGoWhenDropped() {
        // dBASE III, 4 records.
        WriteNumberedTable(path_, 4);  // dBASE III
        TMDIChild* w = OpenTable(path_);
        const std::string ndx = dir_->File("byqty.ndx");
        ModalWatcher watcher(QMessageBox::Yes);
        bool listDriven = false;
        std::vector<std::string> attached;
        int rowsAfterCreate = -1;
        watcher.onDialog = [&](QDialog* dialog) {
            if (auto* n = qobject_cast<TNewIndexDialog*>(dialog)) {
                // The .ndx target is picked by its item data, not by its shown text.
                n->TargetBox->setCurrentIndex(n->TargetBox->findData(QStringLiteral(".ndx")));
                n->TagEdit->setText(QStringLiteral("byqty"));
                n->KeyEdit->setText(QStringLiteral("QTY"));
                QTest::mouseClick(n->OkBtn, Qt::LeftButton);
            } else if (auto* d = qobject_cast<TIndexesDialog*>(dialog)) {
                if (listDriven) return;
                listDriven = true;
                QTest::mouseClick(d->NewBtn, Qt::LeftButton);
                rowsAfterCreate = d->OrderList->rowCount();
                // After the create, the open options list the new .ndx file as attached.
                attached = w->Data->GetOpenOptions().Indexes;
                d->OrderList->setCurrentCell(0, 0);
                // Dropping the tag deletes the file and detaches it from the table.
                QTest::mouseClick(d->DeleteBtn, Qt::LeftButton);
                QTest::mouseClick(d->CloseBtn, Qt::LeftButton);
            } else {
                dialog->reject();
            }
        };
        MainForm->BrowseAids->TableIndexesItem->trigger();
        QCOMPARE(rowsAfterCreate, 1);
        QCOMPARE(attached.size(), size_t(1));
        QVERIFY2(attached[0].find("byqty.ndx") != std::string::npos, attached[0].c_str());
        QCOMPARE(watcher.boxes.size(), 1);  // the question before the drop, no error
        // The .ndx file is gone from disk.
        QVERIFY(!QFileInfo::exists(QString::fromStdString(ndx)));
        QVERIFY(w->Data->Active());
        // The window's table is still open, with no index file attached.
        QVERIFY(w->Data->GetOpenOptions().Indexes.empty());
        // The window opens its table again without missing the file.
        w->ChooseCodePage(0);
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY(w->Data->Active());
    }
};

VARNOCK_GUI_TEST_MAIN(StructureDialogTest)
#include "structuredialog_test.moc"
