// Long work in a table window: it runs while the window goes on repainting,
// the strip shows it with a Cancel button, and Cancel or Esc stops it,
// leaving the view as it was and the window open.

#include <QHeaderView>
#include <QMdiArea>

#include <atomic>
#include <chrono>
#include <thread>

#include "guitest.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/workstrip.h"

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    std::atomic<int> paints{0};
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

}  // namespace

class LongWorkTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    QMdiArea* area_ = nullptr;
    TMDIChild* window_ = nullptr;
    std::atomic<bool> inSort_{false};

    // A window whose sort by text waits, at the first record's key, until it
    // is cancelled: a sort as long as the test needs.
    void OpenWindow() {
        WriteNumberedTable(dir_->File("t.dbf"), 60000);  // large enough for the worker
        area_ = new QMdiArea;
        area_->resize(800, 600);
        window_ = new TMDIChild(QString::fromStdString(dir_->Path() + "/"), QStringLiteral("t.dbf"));
        area_->addSubWindow(window_);
        area_->show();
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(area_));
        engine::Table* t = window_->Data;
        inSort_ = false;
        t->SetTextSortKey([this, t](std::string_view, std::string& key) {
            inSort_ = true;
            while (!t->GetProgress()->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            key.clear();
        });
    }

    // Clicks the NAME title; `during` runs on the window's thread while the
    // sort is under way, and must end it.
    void SortWhile(const std::function<void()>& during) {
        QHeaderView* header = window_->DBGrid1->horizontalHeader();
        bool ran = false;
        QTimer poll;
        poll.setInterval(5);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!inSort_ || ran) return;
            ran = true;
            during();
        });
        poll.start();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(0) + 5, 5));
        QVERIFY(ran);
    }

private slots:
    void init() { dir_ = new testutil::TempDir; }
    void cleanup() {
        delete area_;
        area_ = nullptr;
        window_ = nullptr;
        delete dir_;
    }

    void aLongSortCanBeCancelledAndTheWindowRepaintsMeanwhile() {
        OpenWindow();
        TDBGrid* grid = window_->DBGrid1;
        const QString firstBefore = grid->model()->data(grid->model()->index(0, 0)).toString();
        window_->Data->MoveTo(7);
        PaintCounter counter;
        grid->viewport()->installEventFilter(&counter);
        int paintsDuring = 0;
        bool stripShown = false, gridDisabled = false;
        QString shownFirst;
        SortWhile([&] {
            stripShown = window_->WorkStrip->isVisible();
            gridDisabled = !grid->isEnabled();
            const int before = counter.paints;
            grid->viewport()->repaint();  // the worker holds the table meanwhile
            paintsDuring = counter.paints - before;
            shownFirst = grid->model()->data(grid->model()->index(0, 0)).toString();
            QTest::mouseClick(window_->WorkStrip->CancelButton, Qt::LeftButton);
        });
        QVERIFY(stripShown);
        QVERIFY(gridDisabled);
        QVERIFY(paintsDuring > 0);
        QCOMPARE(shownFirst, firstBefore);  // the rows already read still show
        QVERIFY(!window_->WorkStrip->isVisible());
        QVERIFY(grid->isEnabled());
        QCOMPARE(window_->Data->SortField(), -1);
        QCOMPARE(window_->Data->RecNo(), 7);
        QCOMPARE(grid->model()->data(grid->model()->index(0, 0)).toString(), firstBefore);
        QVERIFY(!grid->horizontalHeader()->isSortIndicatorShown());
    }

    void escCancelsTheWorkNotTheWindow() {
        OpenWindow();
        SortWhile([&] { QTest::keyClick(window_->WorkStrip->CancelButton, Qt::Key_Escape); });
        QCOMPARE(window_->Data->SortField(), -1);
        QVERIFY(window_->Data->Active());
        QVERIFY(!window_->Released());
        QVERIFY(window_->isVisible());
        // A sort left to its end shows the new order.
        window_->Data->SetTextSortKey({});
        window_->Data->SetTextCollation({});
        window_->DBGrid1->SortByColumn(1);
        QCOMPARE(window_->Data->SortField(), 1);
        QVERIFY(window_->DBGrid1->horizontalHeader()->isSortIndicatorShown());
    }
};

VARNOCK_GUI_TEST_MAIN(LongWorkTest)
#include "longwork_test.moc"
