// What the table window shows after a change and in an index order, driven
// through the real widgets: no damage note after an ordinary insert; an
// index that does not match the records is neither shown as an order nor
// attached without a word; tags of the same name in two files are told apart;
// a record whose key is edited moves to its new row and stays current.
#include <QHeaderView>
#include <QLineEdit>
#include <QSettings>

#include "guitest.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/dbnavigator.h"
#include "tables/indexorders.h"
#include "tables/statusline.h"
#include "tables/tablemodel.h"
#include "tests/support/cdxwriter.h"

namespace {

QStringList Entries(QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    return texts;
}

QStringList ColumnTexts(TDBGrid* grid, int column) {
    QStringList texts;
    for (int r = 0; r < grid->Model()->rowCount(); ++r) texts << grid->Model()->CellText(r, column);
    return texts;
}

// Picks an entry of the chooser with the keyboard, as a user does.
void Choose(QComboBox* box, int entry) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Home);
    for (int i = 0; i < entry; ++i) QTest::keyClick(box, Qt::Key_Down);
}

void ClickTitle(TDBGrid* grid, int column) {
    QHeaderView* h = grid->horizontalHeader();
    QPoint at(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2);
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

void Type(const QString& text) {
    for (QChar ch : text) QTest::keyClick(QApplication::focusWidget(), ch.toLatin1());
}

}  // namespace

class OrderShownTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    testutil::TempDir* settingsDir_ = nullptr;

    TMDIChild* Open(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        TMDIChild* w = MainForm->TableWindows().last();
        w->resize(900, 400);
        QTest::qWait(10);
        return w;
    }
    // A FoxPro table of twelve records name1..name12 with a structural .cdx
    // whose two tags hold no keys: an index another program left behind
    // before the records were added.
    std::string WriteStockTable() {
        const std::string path = dir_->File("stock.dbf");
        WriteNumberedTable(path, 12, 0x01);
        testutil::WriteFileBytes(dir_->File("stock.cdx"),
                                 testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10},
                                                     {"QTYDOWN", "STR(QTY,5)", "", 5, 0, true}}));
        return path;
    }
    // The stock table with its index rebuilt, open in a window.
    TMDIChild* OpenKeptStockTable() {
        TMDIChild* w = Open(WriteStockTable());
        w->Data->Reindex();
        [&] { QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{}); }();
        return w;
    }
    void FocusCell(TMDIChild* w, int row, int column) {
        w->DBGrid1->setFocus();
        w->DBGrid1->setCurrentIndex(w->DBGrid1->model()->index(row, column));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->DBGrid1));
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

    // +, typing, ✓ on a plain dBASE table: the status line says nothing of
    // damage, and the file holds what its header announces.
    void anInsertLeavesNoDamageNote() {
        const std::string path = dir_->File("plain.dbf");
        WriteNumberedTable(path, 500);
        TMDIChild* w = Open(path);
        QVERIFY(w->StatusLine->Damage->text().isEmpty());
        w->DBNavigator1->BtnClick(nbInsert);
        FocusCell(w, w->Data->RecNo(), 0);
        Type(QStringLiteral("added"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        w->DBNavigator1->BtnClick(nbPost);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QCOMPARE(RecordsIn(path), 501);
        QCOMPARE(w->StatusLine->Damage->text(), QString());
        QVERIFY(w->StatusLine->Damage->isHidden());
        const engine::TableFacts facts = w->Data->Facts();
        QCOMPARE(facts.RecordsPresent, facts.RecordsAnnounced);
        QVERIFY(facts.Damage.empty());
        QCOMPARE(w->StatusLine->Position->text(), TStatusLine::PositionText(500, 501, true));
    }

    // An order of an index that lacks the records' keys is refused with the
    // reason; the grid keeps every record in table order. Once the index is
    // rebuilt the same order is shown.
    void anOrderOfAStaleIndexIsRefused() {
        TMDIChild* w = Open(WriteStockTable());
        QVERIFY(w->Data->CanModify());
        ModalWatcher watcher(QMessageBox::Yes);
        Choose(w->OrderBox, 1);
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY2(watcher.LastText().contains(QLatin1String("does not match")), qPrintable(watcher.LastText()));
        QVERIFY2(watcher.LastText().contains(QLatin1String("lacks the key")), qPrintable(watcher.LastText()));
        QCOMPARE(w->Data->CurrentOrder(), -1);
        QCOMPARE(w->OrderBox->currentIndex(), 0);
        QCOMPARE(w->DBGrid1->Model()->rowCount(), 12);
        QCOMPARE(ColumnTexts(w->DBGrid1, 0).mid(0, 2), QStringList({"name1", "name2"}));

        w->ReindexAction->trigger();  // answered Yes
        Choose(w->OrderBox, 1);
        QCOMPARE(watcher.boxes.size(), 2);  // the reindex question only
        QCOMPARE(w->Data->CurrentOrder(), 0);
        QCOMPARE(w->DBGrid1->Model()->rowCount(), 12);
        QCOMPARE(ColumnTexts(w->DBGrid1, 0).mid(0, 3), QStringList({"name1", "name10", "name11"}));
    }

    // Attaching an index file that does not match the table asks; No leaves
    // it unattached and forgotten, Yes attaches it and rebuilds it.
    void attachingAStaleIndexAsks_data() {
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("no: not attached") << false;
        QTest::newRow("yes: attached and rebuilt") << true;
    }
    void attachingAStaleIndexAsks() {
        QFETCH(bool, rebuild);
        TMDIChild* w = OpenKeptStockTable();
        testutil::WriteFileBytes(dir_->File("byqty.idx"), testutil::EmptyIdx({"BYQTY", "STR(QTY,5)", "", 5}));
        ModalWatcher watcher(rebuild ? QMessageBox::Yes : QMessageBox::No);
        QVERIFY(Guarded([&] { w->AttachIndexFile(QString::fromStdString(dir_->File("byqty.idx"))); }));
        QCOMPARE(watcher.boxes.size(), 1);
        QVERIFY2(watcher.boxes[0].text.contains(QLatin1String("byqty.idx")), qPrintable(watcher.boxes[0].text));
        QVERIFY2(watcher.boxes[0].text.contains(QLatin1String("does not match")), qPrintable(watcher.boxes[0].text));
        QVERIFY(w->Data->Active());
        QCOMPARE(w->Data->Orders().size(), size_t(rebuild ? 3 : 2));
        QCOMPARE(RememberedIndexes(w->FullName()), rebuild ? QStringList{"byqty.idx"} : QStringList{});
        QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{});
        if (rebuild) {
            Choose(w->OrderBox, 3);
            QCOMPARE(ColumnTexts(w->DBGrid1, 1).mid(0, 3), QStringList({"1", "2", "3"}));
        }
    }

    // A tag NAME in the table's own .cdx and another NAME in an attached
    // .cdx: the chooser names the file of each, and each shows its own order.
    void sameNamedTagsAreToldApart() {
        TMDIChild* w = OpenKeptStockTable();
        testutil::WriteFileBytes(dir_->File("other.cdx"), testutil::EmptyCdx({{"NAME", "STR(QTY,5)", "", 5, 0, true}}));
        ModalWatcher watcher(QMessageBox::Yes);
        QVERIFY(Guarded([&] { w->AttachIndexFile(QString::fromStdString(dir_->File("other.cdx"))); }));
        QCOMPARE(w->Data->Orders().size(), size_t(3));
        const QStringList entries = Entries(w->OrderBox);
        QCOMPARE(entries.size(), 4);
        const QString own = QString::fromStdString(w->Data->Orders()[0].IndexFile);
        const QString other = QString::fromStdString(w->Data->Orders()[2].IndexFile);
        QCOMPARE(entries[1], QStringLiteral("NAME (UPPER(NAME)) — ") + own);
        QCOMPARE(entries[2], QStringLiteral("QTYDOWN (STR(QTY,5))"));  // a name of its own needs no file
        QCOMPARE(entries[3], QStringLiteral("NAME (STR(QTY,5)) — ") + other);
        QVERIFY(own.compare(QLatin1String("stock.cdx"), Qt::CaseInsensitive) == 0);
        QVERIFY(other.compare(QLatin1String("other.cdx"), Qt::CaseInsensitive) == 0);
        Choose(w->OrderBox, 3);
        QCOMPARE(ColumnTexts(w->DBGrid1, 1).mid(0, 2), QStringList({"12", "11"}));
        Choose(w->OrderBox, 1);
        QCOMPARE(ColumnTexts(w->DBGrid1, 0).mid(0, 2), QStringList({"name1", "name10"}));
    }

    // A key typed into the grid and posted with the navigator: the record
    // moves to the row its new key gives it, in an index order and in a sort
    // by the column, and stays the current record.
    void anEditedKeyMovesAndStaysCurrent_data() {
        QTest::addColumn<bool>("sortByColumn");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("row");
        QTest::newRow("index order, to the top") << false << "name5" << "aaa" << 0;
        QTest::newRow("index order, to the bottom") << false << "name10" << "zzz" << 11;
        QTest::newRow("column sort, to the top") << true << "name5" << "aaa" << 0;
        QTest::newRow("column sort, to the bottom") << true << "name10" << "zzz" << 11;
    }
    void anEditedKeyMovesAndStaysCurrent() {
        QFETCH(bool, sortByColumn);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, row);
        TMDIChild* w = OpenKeptStockTable();
        if (sortByColumn) ClickTitle(w->DBGrid1, 0);
        else Choose(w->OrderBox, 1);
        QCOMPARE(ColumnTexts(w->DBGrid1, 0).mid(0, 3), QStringList({"name1", "name10", "name11"}));
        const int at = int(ColumnTexts(w->DBGrid1, 0).indexOf(from));
        QVERIFY(at >= 0);
        w->Data->MoveTo(at);
        FocusCell(w, at, 0);
        Type(to);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        w->DBNavigator1->BtnClick(nbPost);
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        const QStringList names = ColumnTexts(w->DBGrid1, 0);
        QCOMPARE(names.size(), 12);
        QCOMPARE(names[row], to);
        QVERIFY(!names.contains(from));
        QCOMPARE(w->Data->RecNo(), row);
        QCOMPARE(QString::fromStdString(w->Data->GetText(0)), to);
        QCOMPARE(w->DBGrid1->currentIndex().row(), row);
        // The order shown is still the one chosen, and the index is right.
        if (sortByColumn) QCOMPARE(w->Data->SortField(), 0);
        else QCOMPARE(w->Data->CurrentOrder(), 0);
        QCOMPARE(w->Data->CheckIndexes(), std::vector<std::string>{});
    }
};

VARNOCK_GUI_TEST_MAIN(OrderShownTest)
#include "ordershown_test.moc"
