// Damage in a table's index file found after the window shows: the window
// opens at once with its first screen, the pass over the index pages runs
// off the window's thread, and then the table turns read-only with the
// reason in the status line and refuses an edit. A sound index leaves the
// table writable; closing the window while the pass runs ends it.
#include <QSettings>

#include "guitest.h"
#include "shell/forms.h"
#include "shell/mainform.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/statusline.h"
#include "tables/tablemodel.h"
#include "engine/core/coding.h"
#include "engine/table/driver.h"
#include "engine/xbase/index/cdx.h"
#include "tests/support/cdxwriter.h"

namespace {

// stock.dbf (FoxPro, NAME C10, QTY N5) of `rows` records name1.. and its
// structural stock.cdx with tag NAME, filled.
std::string WriteStock(testutil::TempDir& dir, int rows) {
    const std::string path = dir.File("stock.dbf");
    WriteNumberedTable(path, rows, 0x01);
    testutil::WriteFileBytes(dir.File("stock.cdx"), testutil::EmptyCdx({{"NAME", "NAME", "", 10}}));
    engine::OpenDbf(path, engine::DbfFamily::FoxPro)->Reindex();
    return path;
}

// The first two keys of the tag's root (an interior page) swapped: keys out
// of order in one page.
void SwapRootKeys(const std::string& cdx) {
    std::string b = testutil::ReadFileBytes(cdx);
    const uint32_t header = engine::CdxIndex::FromBytes(b, "stock.cdx").Tags().at(0).HeaderOffset;
    const uint32_t root = engine::Le32(reinterpret_cast<const uint8_t*>(b.data()) + header);
    const std::string first = b.substr(root + 12, 10);
    b.replace(root + 12, 10, b.substr(root + 12 + 18, 10));
    b.replace(root + 12 + 18, 10, first);
    testutil::WriteFileBytes(cdx, b);
}

}  // namespace

class IndexDamageTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    testutil::TempDir* settingsDir_ = nullptr;

    TMDIChild* Open(const std::string& path) {
        MainForm->OpenTableWindow(QString::fromStdString(path));
        TMDIChild* w = MainForm->TableWindows().last();
        w->resize(900, 400);
        return w;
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
    }
    void cleanup() {
        DestroyProgramForms();
        delete MainForm;
        delete dir_;
    }

    void damageFoundAfterTheFirstScreenTurnsTheTableReadOnly() {
        const std::string path = WriteStock(*dir_, 1200);
        SwapRootKeys(dir_->File("stock.cdx"));
        TMDIChild* w = Open(path);
        // The window is up with its records whatever the pass finds.
        QVERIFY(w->isVisible());
        QVERIFY(w->Data->Active());
        QVERIFY(w->DBGrid1->Model()->rowCount() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Data->CanModify(), 20000);
        QVERIFY(!w->CheckingIndexes());
        const QString shown = w->StatusLine->ReadOnly->text();
        QVERIFY2(shown.startsWith(QStringLiteral("Read-only: ")), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("stock.cdx")), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("page")), qPrintable(shown));
        QVERIFY(w->StatusLine->ReadOnly->isVisible());

        // An edit typed into the grid is refused; the files stay as they were.
        const std::string tableBefore = testutil::ReadFileBytes(path);
        const std::string indexBefore = testutil::ReadFileBytes(dir_->File("stock.cdx"));
        TDBGrid* grid = w->DBGrid1;
        grid->setFocus();
        grid->setCurrentIndex(grid->Model()->index(0, 0));
        QTest::keyClicks(grid, QStringLiteral("zz"));
        QTest::keyClick(grid, Qt::Key_Return);
        QTest::keyClick(grid, Qt::Key_Down);
        QCOMPARE(grid->Model()->CellText(0, 0), QStringLiteral("name1"));
        QCOMPARE(w->Data->State(), engine::dsBrowse);
        QVERIFY_THROWS_EXCEPTION(engine::Error, w->Data->Edit());
        QCOMPARE(testutil::ReadFileBytes(path), tableBefore);
        QCOMPARE(testutil::ReadFileBytes(dir_->File("stock.cdx")), indexBefore);
    }

    void aSoundIndexLeavesTheTableWritable() {
        const std::string path = WriteStock(*dir_, 1200);
        TMDIChild* w = Open(path);
        QTRY_VERIFY_WITH_TIMEOUT(!w->CheckingIndexes(), 20000);
        QTest::qWait(50);  // a finding would be delivered by now
        QVERIFY(w->Data->CanModify());
        QVERIFY(w->StatusLine->ReadOnly->text().isEmpty());
    }

    void closingTheWindowEndsThePass() {
        const std::string path = WriteStock(*dir_, 1200);
        SwapRootKeys(dir_->File("stock.cdx"));
        for (int i = 0; i < 5; ++i) {
            TMDIChild* w = Open(path);
            QPointer<TMDIChild> gone(w);
            w->ExitButton->click();
            QTRY_VERIFY(gone.isNull());
        }
        QCOMPARE(MainForm->TableWindows().size(), 0);
    }
};

VARNOCK_GUI_TEST_MAIN(IndexDamageTest)
#include "indexdamage_test.moc"
