// Opening a large text table: the window comes up at once and reads the
// table off its thread with the work strip, repainting meanwhile; Cancel
// stops the reading and the window goes with it.

#include <QMdiArea>
#include <QPointer>

#include <atomic>
#include <cstdio>

#include "guitest.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/workstrip.h"

namespace {

// Counts the paint events that reach the object it filters. Returning false lets each paint go on
// to the widget, so counting never changes what is drawn.
class PaintCounter : public QObject {
public:
    std::atomic<int> paints{0};
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// About 40 MB of CSV: several reads of the open's pass.
void WriteLargeCsv(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    QVERIFY(f);
    std::fputs("ID,NAME,CITY\r\n", f);
    // Each record's CITY field is quoted and holds a CRLF, so the reader must keep a quoted line
    // break inside one field. That gives 800000 records, not 1600000 lines. Record 2 gets CITY
    // "City\r\n2", since 2 % 50 is 2.
    for (unsigned i = 0; i < 800000; ++i)
        std::fprintf(f, "%u,Name of record number %u,\"City\r\n%u\"\r\n", i, i * 7919u, i % 50);
    std::fclose(f);
}

}  // namespace

class TextOpenTest : public QObject {
    Q_OBJECT

    testutil::TempDir* dir_ = nullptr;
    QMdiArea* area_ = nullptr;
    TMDIChild* window_ = nullptr;

    // Builds a new MDI area and table window for each test. Cleanup deletes the area, and the
    // window goes with it as its subwindow.
    void OpenWindow() {
        area_ = new QMdiArea;
        area_->resize(800, 600);
        window_ = new TMDIChild(QString::fromStdString(dir_->Path() + "/"), QStringLiteral("big.csv"));
        QVERIFY(!window_->Data->Active());  // read once the window is up
        area_->addSubWindow(window_);
        area_->show();
        window_->show();
    }

private slots:
    void initTestCase() {
        dir_ = new testutil::TempDir;
        WriteLargeCsv(dir_->File("big.csv"));
    }
    void cleanupTestCase() { delete dir_; }
    void cleanup() {
        delete area_;
        area_ = nullptr;
        window_ = nullptr;
    }

    void theWindowRepaintsWhileTheTableIsRead() {
        OpenWindow();
        PaintCounter counter;
        window_->DBGrid1->viewport()->installEventFilter(&counter);
        bool stripSeen = false;
        int paintsDuring = 0;
        QTimer poll;
        poll.setInterval(5);
        // Every 5 ms while the work strip shows, this forces a synchronous repaint of the grid and
        // counts the paints it produced. A positive total means the window could still paint
        // during the read.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!window_->WorkStrip->isVisible()) return;
            stripSeen = true;
            const int before = counter.paints;
            window_->DBGrid1->viewport()->repaint();  // once the window is exposed
            paintsDuring += counter.paints - before;
        });
        poll.start();
        // QTRY spins the event loop while it waits up to 60 s, and that is what lets the poll
        // timer fire.
        QTRY_VERIFY_WITH_TIMEOUT(window_->Data->Active(), 60000);
        QVERIFY(stripSeen);
        QVERIFY(paintsDuring > 0);
        QVERIFY(!window_->WorkStrip->isVisible());
        QVERIFY(window_->DBGrid1->isEnabled());
        QCOMPARE(window_->Data->RecordCount(), 800000);
        QCOMPARE(window_->DBGrid1->model()->data(window_->DBGrid1->model()->index(2, 2)).toString(),
                 QStringLiteral("City\r\n2"));
    }

    void cancelStopsTheReadingAndTheWindowGoes() {
        OpenWindow();
        bool clicked = false;
        QTimer poll;
        poll.setInterval(2);
        connect(&poll, &QTimer::timeout, this, [&] {
            // The flag makes sure Cancel is clicked only once, on the first tick that finds the
            // strip visible.
            if (clicked || !window_->WorkStrip->isVisible()) return;
            clicked = true;
            QTest::mouseClick(window_->WorkStrip->CancelButton, Qt::LeftButton);
        });
        poll.start();
        // QPointer goes null when the window is destroyed, so the checks below never touch a
        // deleted object.
        QPointer<TMDIChild> window = window_;
        QTRY_VERIFY_WITH_TIMEOUT(!window || window->Released(), 60000);
        QVERIFY(clicked);
        QTRY_VERIFY(!window);  // closed and gone
        window_ = nullptr;
    }
};

VARNOCK_GUI_TEST_MAIN(TextOpenTest)
#include "textopen_test.moc"
