// Index orders in the table window, driven through the real widgets: the
// order chooser against the sort by a column, Reindex, attaching index files
// (remembered per table, refused from another folder) and the structure
// window's list of orders. The tables get their orders from a test driver
// (fakeorders.h) wrapped around the real dBASE driver, and one FoxPro table
// has a structural .cdx of its own that the real driver keeps.
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QSettings>

#include <fstream>

#include "fakeorders.h"
#include "guitest.h"
#include "shell/browsing.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/findbar.h"
#include "tables/indexorders.h"
#include "tables/structurewindow.h"
#include "tables/tablemodel.h"
#include "tests/support/cdxwriter.h"

namespace {

// Records in an order that neither field's order repeats.
void WriteFruitTable(const std::string& path) {
    testutil::DbfFixture f;
    f.columns = {{"NAME", 'C', 10}, {"QTY", 'N', 5}};
    // Record order is pear, apple, fig, kiwi. By NAME it is apple, fig, kiwi, pear. By QTY rising
    // it is fig (1), pear (2), kiwi (4), apple (30), and falling it is the reverse. Each order the
    // tests check therefore gives a different list of names.
    f.records = {{"pear", "2"}, {"apple", "30"}, {"fig", "1"}, {"kiwi", "4"}};
    f.Write(path);
}

// The files written here carry only a field name as text. The test driver takes that text as the
// field the attached order sorts by, as the contents column of the refusal data says.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Reads through the model row by row, so the list follows whatever order or column sort the window
// shows, not the file's record order.
QStringList ColumnTexts(TDBGrid* grid, int column) {
    QStringList texts;
    for (int r = 0; r < grid->Model()->rowCount(); ++r) texts << grid->Model()->CellText(r, column);
    return texts;
}

// Entry 0 is "Record order". The rest read "TAG (expression)", one per order the table reports.
QStringList Entries(QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    return texts;
}

// Picks an entry of the chooser with the keyboard, as a user does.
void Choose(QComboBox* box, int entry) {
    // Home puts the box on entry 0 even when it shows no entry (index -1, after a column sort).
    // Counting Down presses from there then reaches the wanted entry.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Home);
    for (int i = 0; i < entry; ++i) QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(box->currentIndex(), entry);
}

void ClickTitle(TDBGrid* grid, int column) {
    QHeaderView* h = grid->horizontalHeader();
    // sectionViewportPosition is in viewport coordinates, so the click lands mid-title even if the
    // header is scrolled.
    QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// Names come from the table, not the chooser, so the list has no "Record order" and counts
// attached files directly.
QStringList Orders(TMDIChild* w) {
    QStringList names;
    for (const engine::TableOrder& o : w->Data->Orders()) names << QString::fromStdString(o.Name);
    return names;
}

}  // namespace

class IndexOrdersTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    // Kept for the whole test case. initTestCase points the user-scope settings here, so indexes
    // remembered per table stay out of the real settings.
    testutil::TempDir* settingsDir_ = nullptr;
    std::string path_;  // the fruit table, with orders NAME and QTYDOWN

    // The test driver's entry for the fruit table, keyed by its path. What a test sets here before
    // Open is what the window then shows, as the data-driven tests check.
    fakeorders::Setup& Setup() { return fakeorders::Tables()[path_]; }
    TMDIChild* Open(const std::string& path) {
        // The new window is taken as the last in TableWindows. The resize gives the grid room for
        // both columns, so title clicks fall inside their sections, and the short wait lets layout
        // settle.
        MainForm->OpenTableWindow(QString::fromStdString(path));
        TMDIChild* w = MainForm->TableWindows().last();
        w->resize(900, 400);
        QTest::qWait(10);
        return w;
    }
    // A FoxPro table of twelve records name1..name12 and a structural .cdx
    // with two tags whose trees are empty until Reindex fills them.
    std::string WriteStockTable() {
        const std::string path = dir_->File("stock.dbf");
        // Record i holds namei, so a text sort puts name10..name12 before name2.
        WriteNumberedTable(path, 12, 0x01);
        testutil::WriteFileBytes(dir_->File("stock.cdx"),
                                 testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10},
                                                     {"QTYDOWN", "STR(QTY,5)", "", 5, 0, true}}));
        return path;
    }
    // Attaches through the window's command and its file dialog.
    void AttachThroughDialog(TMDIChild* w, const QString& file, ModalWatcher& watcher) {
        QString shownFolder, filter;
        // Runs once the window's modal file dialog is up. Any other dialog is rejected, so a stray
        // box cannot block the modal loop. The folder and filters are saved for the checks after
        // trigger returns.
        watcher.onDialog = [&](QDialog* d) {
            auto* dialog = qobject_cast<QFileDialog*>(d);
            if (!dialog) return d->reject();
            shownFolder = dialog->directory().absolutePath();
            filter = dialog->nameFilters().join(';');
            // The path typed into the name box, as a user may type it.
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(file);
            d->accept();  // QFileDialog::accept checks the choice as the Open button does
            // A dialog that refused the name stays visible, and the modal call would never return.
            // Rejecting it here, with a warning, lets the test go on and fail on its checks.
            if (dialog->isVisible()) {
                qWarning() << "the file dialog did not take" << file << dialog->selectedFiles();
                dialog->reject();
            }
        };
        w->AttachIndexAction->trigger();
        // Both sides are made canonical, so a temp folder reached through a symbolic link still
        // compares equal. The dialog must open in the table's own folder.
        QCOMPARE(QDir(shownFolder).canonicalPath(), QDir(QString::fromStdString(dir_->Path())).canonicalPath());
        for (const char* ext : {"*.cdx", "*.idx", "*.mdx", "*.ndx", "*.ntx"}) QVERIFY2(filter.contains(QLatin1String(ext)), ext);
    }

private slots:
    void initTestCase() {
        settingsDir_ = new testutil::TempDir;
        // Set before any QSettings is made, so every QSettings() in the program reads and writes
        // under the redirected path for this organization.
        QCoreApplication::setOrganizationName(QStringLiteral("VarnockTest"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settingsDir_->Path()));
    }
    void cleanupTestCase() { delete settingsDir_; }
    void init() {
        dir_ = new testutil::TempDir;
        // Clears what earlier tests attached and remembered, so each test starts with no index
        // files for the fruit table.
        QSettings().clear();
        path_ = dir_->File("fruit.dbf");
        WriteFruitTable(path_);
        // The driver's tables are cleared first, then Setup() makes a fresh entry for the fruit
        // table. Each entry reads tag, field, descending. QTYDOWN falls by QTY: apple, kiwi, pear,
        // fig.
        fakeorders::Tables().clear();
        Setup().orders = {{"NAME", "NAME", false}, {"QTYDOWN", "QTY", true}};
        // The constructed window is not kept here. The tests reach it through MainForm, which
        // cleanup deletes.
        new TMainForm({});
        CreateProgramForms(MainForm);
        MainForm->show();
        // Waits until the window's first activation has been handled, so no later start-up work
        // can run in the middle of a test.
        QTRY_VERIFY(!FirstActivation);
    }
    void cleanup() {
        // The program's forms go before the main window. The temp folder is deleted last, after
        // the windows holding its table files are gone.
        DestroyProgramForms();
        delete MainForm;
        delete dir_;
    }

    void chooserReordersTheGridAndTheColumnSortDropsIt() {
        TMDIChild* w = Open(path_);
        TDBGrid* grid = w->DBGrid1;
        QHeaderView* h = grid->horizontalHeader();
        QVERIFY(!w->OrderBox->isHidden());
        QCOMPARE(Entries(w->OrderBox), QStringList({"Record order", "NAME (NAME)", "QTYDOWN (QTY)"}));
        QCOMPARE(w->OrderBox->currentIndex(), 0);
        const QStringList recordOrder = {"pear", "apple", "fig", "kiwi"};
        QCOMPARE(ColumnTexts(grid, 0), recordOrder);

        // MoveTo takes a position in the current order. In record order, 2 is fig.
        w->Data->MoveTo(2);  // fig
        Choose(w->OrderBox, 1);
        QCOMPARE(ColumnTexts(grid, 0), QStringList({"apple", "fig", "kiwi", "pear"}));
        // CurrentOrder counts index orders from 0, while chooser entry 0 is "Record order", so
        // entry 1 is order 0.
        QCOMPARE(w->Data->CurrentOrder(), 0);
        QCOMPARE(w->Data->GetText(0), std::string("fig"));  // the current record stays current
        // The grid's current row follows RecNo, which counts positions in the current order: fig
        // is second by NAME, row 1.
        QCOMPARE(grid->currentIndex().row(), w->Data->RecNo());
        QVERIFY(!h->isSortIndicatorShown());

        // A title click sorts by the column and the chooser shows no order.
        ClickTitle(grid, 1);
        // Column 1 is QTY, sorted rising: fig 1, pear 2, kiwi 4, apple 30. CurrentOrder -1 and
        // chooser index -1 both mean no index order.
        QCOMPARE(ColumnTexts(grid, 0), QStringList({"fig", "pear", "kiwi", "apple"}));
        QVERIFY(h->isSortIndicatorShown());
        QCOMPARE(w->Data->CurrentOrder(), -1);
        QCOMPARE(w->OrderBox->currentIndex(), -1);
        QCOMPARE(w->Data->GetText(0), std::string("fig"));

        // Choosing an order drops the column's sort and its indicator.
        Choose(w->OrderBox, 2);
        // QTYDOWN falls by QTY: apple 30, kiwi 4, pear 2, fig 1. fig moves to the last row, 3, and
        // stays current.
        QCOMPARE(ColumnTexts(grid, 0), QStringList({"apple", "kiwi", "pear", "fig"}));
        QVERIFY(!h->isSortIndicatorShown());
        QCOMPARE(w->Data->SortField(), -1);
        QCOMPARE(w->Data->GetText(0), std::string("fig"));
        QCOMPARE(grid->currentIndex().row(), 3);

        // "Record order" ends an index order and a column sort alike.
        Choose(w->OrderBox, 0);
        QCOMPARE(ColumnTexts(grid, 0), recordOrder);
        ClickTitle(grid, 0);
        QVERIFY(h->isSortIndicatorShown());
        // Here the box shows no entry after the title click, so choosing entry 0 is a real change
        // that must clear the column sort.
        Choose(w->OrderBox, 0);
        QCOMPARE(ColumnTexts(grid, 0), recordOrder);
        QVERIFY(!h->isSortIndicatorShown());
        QCOMPARE(w->Data->GetText(0), std::string("fig"));
    }

    void chooserPostsAnEditedCellFirst() {
        TMDIChild* w = Open(path_);
        w->Data->MoveTo(0);
        w->DBGrid1->setFocus();
        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(0, 0));
        // F2 opens the cell editor on pear. The typed text stays in the editor until something
        // posts it.
        QTest::keyClick(w->DBGrid1, Qt::Key_F2);
        QLineEdit* editor = w->DBGrid1->Editor();
        QVERIFY(editor);
        editor->selectAll();
        QTest::keyClicks(editor, "banana");
        Choose(w->OrderBox, 1);
        // Back in dsBrowse means the edit was posted before the reorder. ReadCell reads the file
        // itself, proving the write reached disk.
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(ReadCell(path_, 0, 0), std::string("banana"));
        // banana replaced pear in record 0, so by NAME it sits second, after apple.
        QCOMPARE(ColumnTexts(w->DBGrid1, 0), QStringList({"apple", "banana", "fig", "kiwi"}));
        QCOMPARE(w->Data->GetText(0), std::string("banana"));
    }

    void findWorksInAnIndexOrder() {
        TMDIChild* w = Open(path_);
        Choose(w->OrderBox, 1);  // NAME
        w->Data->MoveTo(0);
        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(0, 0));
        w->FindBar1->Open();
        w->FindBar1->FindText->setText(QStringLiteral("i"));
        // By NAME, from apple at row 0, the names with an "i" come fig then kiwi. Searching back
        // from kiwi gives fig again.
        QVERIFY(w->FindBar1->FindNext(true));
        QCOMPARE(w->Data->GetText(0), std::string("fig"));
        QVERIFY(w->FindBar1->FindNext(true));
        QCOMPARE(w->Data->GetText(0), std::string("kiwi"));
        QVERIFY(w->FindBar1->FindNext(false));
        QCOMPARE(w->Data->GetText(0), std::string("fig"));
        // RecNo 1 is fig's place in NAME order; in record order fig is at 2. So the search walked
        // the index order.
        QCOMPARE(w->Data->RecNo(), 1);
    }

    void reindexIsOfferedOnlyForWritableIndexedTables_data() {
        QTest::addColumn<bool>("orders");
        QTest::addColumn<QString>("readOnlyBecause");
        QTest::addColumn<bool>("enabled");
        // Rows read: orders present, driver's read-only reason, Reindex expected enabled. Only the
        // writable table with orders may rebuild them.
        QTest::newRow("no index files") << false << QString() << false;
        QTest::newRow("writable with orders") << true << QString() << true;
        QTest::newRow("read-only because of an index")
            << true << "the index file FAKE.CDX has tag NAME in collation GENERAL" << false;
    }
    void reindexIsOfferedOnlyForWritableIndexedTables() {
        QFETCH(bool, orders);
        QFETCH(QString, readOnlyBecause);
        QFETCH(bool, enabled);
        // With no orders the window hides the chooser, but attaching stays possible. Detach stays
        // off because nothing is attached yet.
        if (!orders) Setup().orders.clear();
        Setup().readOnlyBecause = readOnlyBecause.toStdString();
        TMDIChild* w = Open(path_);
        QCOMPARE(w->OrderBox->isHidden(), !orders);
        QCOMPARE(w->ReindexAction->isEnabled(), enabled);
        QVERIFY(w->AttachIndexAction->isEnabled());
        QVERIFY(!w->DetachIndexAction->isEnabled());
        // Called directly, as showing the menu would, so the File menu's items take the active
        // window's state before they are read.
        MainForm->File1->aboutToShow();
        QCOMPARE(MainForm->BrowseAids->ReindexItem->isEnabled(), enabled);
        QVERIFY(MainForm->BrowseAids->AttachIndexItem->isEnabled());
        // A disabled command does nothing, even when triggered from the File menu.
        ModalWatcher watcher(QMessageBox::Yes);
        MainForm->BrowseAids->ReindexItem->trigger();
        QCOMPARE(Setup().reindexCalls, enabled ? 1 : 0);
        QCOMPARE(watcher.boxes.size(), enabled ? 1 : 0);
    }

    void reindexAsksRunsAndReportsFailure() {
        TMDIChild* w = Open(path_);
        // Entry 2 is QTYDOWN, where position 1 is kiwi. The text is kept to show that Reindex
        // leaves that record current.
        Choose(w->OrderBox, 2);
        w->Data->MoveTo(1);
        const std::string current = w->Data->GetText(0);
        // No at the question must stop before the driver is called. Only the question box is
        // counted.
        ModalWatcher watcher(QMessageBox::No);
        w->ReindexAction->trigger();
        QCOMPARE(Setup().reindexCalls, 0);
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Question);
        QVERIFY(watcher.boxes[0].text.contains(QLatin1String("Rebuild")));

        watcher.SetAnswer(QMessageBox::Yes);
        w->ReindexAction->trigger();
        QCOMPARE(Setup().reindexCalls, 1);
        QCOMPARE(watcher.boxes.size(), 2);  // the question only: no error
        // After a rebuild the chosen order, QTYDOWN (1), is still in force.
        QCOMPARE(w->Data->CurrentOrder(), 1);
        QCOMPARE(w->Data->GetText(0), current);

        // The driver is set to fail with this text. The question and then a critical box follow,
        // so the count goes from 2 to 4.
        Setup().reindexFails = "Cannot write the index file FAKE.CDX: disk full";
        w->ReindexAction->trigger();
        QCOMPARE(Setup().reindexCalls, 2);
        QCOMPARE(watcher.boxes.size(), 4);
        QCOMPARE(watcher.boxes[3].icon, QMessageBox::Critical);
        // The shown text gains a full stop, as the central error handler adds one after a letter.
        QCOMPARE(watcher.boxes[3].text, QStringLiteral("Cannot write the index file FAKE.CDX: disk full."));
        QVERIFY(w->Data->Active());
        QCOMPARE(QApplication::overrideCursor(), nullptr);  // the busy cursor went with the failure
    }

    void attachedIndexIsRememberedAndUsedAtEveryOpen() {
        // The order's name comes from the file's name: byqty.idx gives BYQTY. Its text, QTY, is
        // the field it sorts by.
        const std::string index = dir_->File("byqty.idx");
        WriteText(index, "QTY");
        TMDIChild* w = Open(path_);
        Choose(w->OrderBox, 1);
        // In NAME order, position 2 is kiwi, and it must stay current through the attach.
        w->Data->MoveTo(2);  // kiwi
        ModalWatcher watcher;
        AttachThroughDialog(w, QString::fromStdString(index), watcher);
        QVERIFY2(watcher.boxes.isEmpty(), qPrintable(watcher.LastText()));
        QCOMPARE(Orders(w), QStringList({"NAME", "QTYDOWN", "BYQTY"}));
        // The driver saw exactly this file at the reopen, the attached ones following the table's
        // own orders.
        QCOMPARE(Setup().lastIndexes, std::vector<std::string>{index});
        // Four entries: "Record order" and the three orders.
        QCOMPARE(w->OrderBox->count(), 4);
        QCOMPARE(w->Data->CurrentOrder(), 0);  // the order chosen before stays
        QCOMPARE(w->Data->GetText(0), std::string("kiwi"));
        QVERIFY(w->DetachIndexAction->isEnabled());

        // Attaching the same file again is refused and changes nothing.
        AttachThroughDialog(w, QString::fromStdString(index), watcher);
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY(watcher.LastText().contains(QLatin1String("attached to the table already")));
        // Only the bare file name is remembered per table, which works because attaching is
        // refused from any other folder.
        QCOMPARE(RememberedIndexes(QString::fromStdString(path_)), QStringList({"byqty.idx"}));

        // The structure window lists the orders and names the attached file.
        MainForm->File1->aboutToShow();
        MainForm->BrowseAids->StructureItem->trigger();
        // The structure window is a child of the main window. Row 2 is the attached order, with
        // its file, tag and expression in columns 0 to 2.
        auto* view = MainForm->findChild<TStructureWindow*>();
        QVERIFY(view);
        QVERIFY(!view->OrderList->isHidden());
        QCOMPARE(view->OrderList->rowCount(), 3);
        QCOMPARE(view->OrderList->item(2, 0)->text(), QStringLiteral("byqty.idx"));
        QCOMPARE(view->OrderList->item(2, 1)->text(), QStringLiteral("BYQTY"));
        QCOMPARE(view->OrderList->item(2, 2)->text(), QStringLiteral("QTY"));
        QCOMPARE(view->OrderList->item(1, 5)->text(), QStringLiteral("Yes"));
        QVERIFY(view->FactList->toPlainText().contains(QLatin1String("Attached index files: byqty.idx")));
        delete view;

        // Closed and opened again, from the main window, the table has it.
        w->close();
        // Reopening goes through OpenTableWindow like any open, so the attached file comes back
        // from the settings alone.
        TMDIChild* again = Open(path_);
        QCOMPARE(Orders(again), QStringList({"NAME", "QTYDOWN", "BYQTY"}));
        Choose(again->OrderBox, 3);
        // BYQTY rises by QTY: fig 1, pear 2, kiwi 4, apple 30.
        QCOMPARE(ColumnTexts(again->DBGrid1, 0), QStringList({"fig", "pear", "kiwi", "apple"}));

        // Detached, it is gone now and at the next open.
        MainForm->File1->aboutToShow();
        QVERIFY(MainForm->BrowseAids->DetachIndexItem->isEnabled());
        MainForm->BrowseAids->DetachIndexItem->trigger();
        QCOMPARE(Orders(again), QStringList({"NAME", "QTYDOWN"}));
        // The chooser falls back to "Record order" once the order it showed is gone.
        QCOMPARE(again->OrderBox->currentIndex(), 0);
        again->close();
        TMDIChild* third = Open(path_);
        QCOMPARE(Orders(third), QStringList({"NAME", "QTYDOWN"}));
        // At the third open no index files were passed to the driver, so the settings no longer
        // hold the detached file.
        QVERIFY(Setup().lastIndexes.empty());
        QVERIFY(!third->DetachIndexAction->isEnabled());
    }

    void attachingAnEditedTableAsksAboutTheRecordFirst() {
        const std::string index = dir_->File("byqty.idx");
        WriteText(index, "QTY");
        TMDIChild* w = Open(path_);
        w->Data->MoveTo(1);
        // SetText alone leaves record 1 (apple) in dsEdit, so attaching must first ask what to do
        // with it.
        w->Data->SetText(0, "apricot");
        ModalWatcher watcher(QMessageBox::Cancel);
        // Cancel keeps the edit pending and attaches and remembers nothing.
        w->AttachIndexFile(QString::fromStdString(index));  // Cancel: nothing happens
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(w->Data->State(), engine::dsEdit);
        QVERIFY(RememberedIndexes(QString::fromStdString(path_)).isEmpty());
        watcher.SetAnswer(QMessageBox::Yes);
        // Yes posts apricot to disk and then attaches. The record that was current, 1, stays
        // current.
        w->AttachIndexFile(QString::fromStdString(index));
        QCOMPARE(ReadCell(path_, 1, 0), std::string("apricot"));
        QCOMPARE(Orders(w).size(), 3);
        QCOMPARE(w->Data->RecNo(), 1);
    }

    void attachRefusalsLeaveTheTableAsItWas_data() {
        QTest::addColumn<QString>("file");      // relative to the table's folder
        QTest::addColumn<QString>("contents");  // a field name, for the test driver
        QTest::addColumn<QString>("message");   // a part of the error box's text
        // The two folder rows are refused by their path alone. The last reaches the driver, which
        // cannot order by a field NOSUCH that the table lacks.
        QTest::newRow("another folder") << "other/byqty.idx" << "QTY" << "is not in the table's folder";
        QTest::newRow("the parent folder") << "../outside.ndx" << "QTY" << "is not in the table's folder";
        QTest::newRow("the table does not open with it") << "broken.cdx" << "NOSUCH" << "names no field";
    }
    void attachRefusalsLeaveTheTableAsItWas() {
        QFETCH(QString, file);
        QFETCH(QString, contents);
        QFETCH(QString, message);
        // The "other" folder is made for the first row; the others just leave it empty.
        QDir(QString::fromStdString(dir_->Path())).mkpath(QStringLiteral("other"));
        const QString path = QString::fromStdString(dir_->Path()) + QLatin1Char('/') + file;
        // One row writes into the parent of the temp folder, which outlives it, so the file is
        // removed at the end.
        WriteText(path.toStdString(), contents.toStdString());
        TMDIChild* w = Open(path_);
        Choose(w->OrderBox, 1);
        // Position 3 in NAME order is pear. After a refusal the window must still be on it, with
        // the same orders and nothing remembered.
        w->Data->MoveTo(3);
        ModalWatcher watcher;
        AttachThroughDialog(w, path, watcher);
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
        QVERIFY2(watcher.LastText().contains(message), qPrintable(watcher.LastText()));
        QVERIFY(w->Data->Active());
        QCOMPARE(Orders(w), QStringList({"NAME", "QTYDOWN"}));
        QCOMPARE(w->Data->RecNo(), 3);
        QVERIFY(RememberedIndexes(QString::fromStdString(path_)).isEmpty());
        QFile::remove(path);
    }

    void structureWindowGivesTheIndexReasonForReadOnly() {
        Setup().readOnlyBecause = "the index file FAKE.CDX has tag NAME in collation GENERAL";
        TMDIChild* w = Open(path_);
        // The driver's reason makes the table read-only. The structure window must then name that
        // reason and list the driver's own FAKE.CDX orders.
        QVERIFY(!w->Data->CanModify());
        MainForm->File1->aboutToShow();
        MainForm->BrowseAids->StructureItem->trigger();
        auto* view = MainForm->findChild<TStructureWindow*>();
        QVERIFY(view);
        QCOMPARE(view->OrderList->rowCount(), 2);
        QCOMPARE(view->OrderList->item(0, 0)->text(), QStringLiteral("FAKE.CDX"));
        QVERIFY(view->FactList->toPlainText().contains(
            QLatin1String("Read-only: the index file FAKE.CDX has tag NAME in collation GENERAL")));
    }

    void foxProTableWithAStructuralCdxReindexesAndBrowsesInTagOrder() {
        TMDIChild* w = Open(WriteStockTable());
        QVERIFY(w->Data->Active());
        // On failure, the message is the first reason the table gives for being read-only.
        QVERIFY2(w->Data->CanModify(), w->Data->ReadOnlyReasons().empty() ? "" : w->Data->ReadOnlyReasons()[0].c_str());
        QCOMPARE(Entries(w->OrderBox), QStringList({"Record order", "NAME (UPPER(NAME))", "QTYDOWN (STR(QTY,5))"}));
        QVERIFY(w->ReindexAction->isEnabled());
        ModalWatcher watcher(QMessageBox::Yes);
        w->ReindexAction->trigger();
        QCOMPARE(watcher.boxes.size(), 1);  // the question, no error
        // CheckIndexes lists what it finds wrong with the index files. An empty list after Reindex
        // means the empty tag trees were filled to match the records.
        QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{});

        // Record 4 in record order is name5.
        w->Data->MoveTo(4);  // name5
        Choose(w->OrderBox, 1);
        // UPPER(NAME) sorts as text, so name10..name12 come between name1 and name2.
        QCOMPARE(ColumnTexts(w->DBGrid1, 0).mid(0, 5), QStringList({"name1", "name10", "name11", "name12", "name2"}));
        QCOMPARE(w->Data->GetText(0), std::string("name5"));
        Choose(w->OrderBox, 2);
        QCOMPARE(ColumnTexts(w->DBGrid1, 1).mid(0, 3), QStringList({"12", "11", "10"}));

        // An edit posted in index order keeps the index right; choosing the
        // order again shows the record in its new place.
        Choose(w->OrderBox, 1);
        // name5 is still current in NAME order, so this changes and posts that record.
        w->Data->SetText(0, "aaa");
        w->Data->Post();
        QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{});
        // Re-choosing NAME rereads the order, moving "aaa" to the top. The window stays on it.
        Choose(w->OrderBox, 0);
        Choose(w->OrderBox, 1);
        QCOMPARE(ColumnTexts(w->DBGrid1, 0).mid(0, 2), QStringList({"aaa", "name1"}));
        QCOMPARE(w->Data->GetText(0), std::string("aaa"));
        QCOMPARE(watcher.boxes.size(), 1);
    }

    void anAttachedIdxIsKeptByTheTablesDriver() {
        const std::string path = WriteStockTable();
        // The .idx has a header but no keys for the twelve records.
        testutil::WriteFileBytes(dir_->File("byqty.idx"), testutil::EmptyIdx({"BYQTY", "STR(QTY,5)", "", 5}));
        TMDIChild* w = Open(path);
        ModalWatcher watcher(QMessageBox::Yes);
        AttachThroughDialog(w, QString::fromStdString(dir_->File("byqty.idx")), watcher);
        // The empty index lacks every key: attaching it asks, Yes rebuilds it.
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY2(watcher.LastText().contains(QLatin1String("does not match")), qPrintable(watcher.LastText()));
        // The Yes answer rebuilt the index while attaching it, so the check finds nothing wrong at
        // once.
        QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{});
        QCOMPARE(Orders(w), QStringList({"NAME", "QTYDOWN", "BYQTY"}));
        w->ReindexAction->trigger();
        QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{});
        Choose(w->OrderBox, 3);
        // BYQTY rises by STR(QTY,5): the first three rows read 1, 2, 3.
        QCOMPARE(ColumnTexts(w->DBGrid1, 1).mid(0, 3), QStringList({"1", "2", "3"}));
        // In BYQTY order, position 0 is the record with QTY 1. Setting it to 99 must move it last
        // at the next open.
        w->Data->MoveTo(0);
        w->Data->SetText(1, "99");
        w->Data->Post();
        QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{});
        w->close();
        TMDIChild* again = Open(path);  // attached still, and right
        QCOMPARE(Orders(again), QStringList({"NAME", "QTYDOWN", "BYQTY"}));
        QCOMPARE(again->Data->CheckIndexes(), std::vector<std::string>{});
        Choose(again->OrderBox, 3);
        // Under BYQTY the changed record, now 99, is last.
        QCOMPARE(ColumnTexts(again->DBGrid1, 1).last(), QStringLiteral("99"));
        QCOMPARE(watcher.boxes.size(), 2);  // the attach and reindex questions, no error
    }
};

VARNOCK_GUI_TEST_MAIN(IndexOrdersTest)
#include "indexorders_test.moc"
