/*
 * Runs a long table operation on a worker thread while the GUI thread spins a local event loop. A
 * strip shows a label, a progress bar and a Cancel button. Run disables the registered controls
 * and marks the table busy with BeginWork, and a 100 ms timer copies progress to the bar. Cancel
 * or Escape asks the Progress object to stop. RunTableWork uses the strip only for tables of at
 * least 50000 slots, found through WorkStripOf; otherwise RunOnStrip runs the work on the calling
 * thread. Both return false when the work ends in engine::Cancelled, and any other exception
 * reaches the caller.
 */
#include "tables/workstrip.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QPointer>

#include <exception>
#include <thread>

TWorkStrip::TWorkStrip(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("WorkStrip"));
    setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 3, 8, 3);
    WhatLabel = new QLabel(this);
    WhatLabel->setObjectName(QStringLiteral("WorkWhat"));
    Bar = new QProgressBar(this);
    Bar->setObjectName(QStringLiteral("WorkBar"));
    // The range 0 to 1000 matches ShowProgress: a fraction of 0.25 shows as 250.
    Bar->setRange(0, 1000);
    Bar->setTextVisible(false);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setObjectName(QStringLiteral("WorkCancel"));
    row->addWidget(WhatLabel);
    row->addWidget(Bar, 1);
    row->addWidget(CancelButton);
    connect(CancelButton, &QPushButton::clicked, this, &TWorkStrip::CancelWork);
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, &TWorkStrip::ShowProgress);
    hide();
}

void TWorkStrip::CancelWork() {
    if (progress_) progress_->Cancel();
    // Disabling the button keeps a second press from repeating the request.
    CancelButton->setEnabled(false);
}

void TWorkStrip::ShowProgress() {
    if (progress_) Bar->setValue(int(progress_->Fraction() * 1000));
}

void TWorkStrip::keyPressEvent(QKeyEvent* event) {
    if (Running() && event->key() == Qt::Key_Escape) {
        event->accept();
        CancelWork();
        return;
    }
    QFrame::keyPressEvent(event);
}

bool TWorkStrip::Run(engine::Table& table, const QString& what, const std::function<void()>& work) {
    // Returns false without running when a run is already in progress or the table is busy with
    // other work.
    if (Running() || table.Busy()) return false;
    engine::Progress progress;
    progress_ = &progress;
    WhatLabel->setText(what);
    Bar->setValue(0);
    CancelButton->setEnabled(true);
    // Only controls that were enabled are switched off and later restored, so controls already
    // disabled stay disabled. QPointer skips any that are deleted meanwhile.
    std::vector<QPointer<QWidget>> disabled;
    for (QWidget* w : controls_)
        if (w && w->isEnabled()) {
            w->setEnabled(false);
            disabled.emplace_back(w);
        }
    show();
    CancelButton->setFocus();
    timer_.start();

    table.BeginWork();
    QEventLoop loop;
    std::exception_ptr failure;
    // The worker captures locals by reference, which holds only because join comes before they go
    // out of scope. The queued quit runs on the loop's thread.
    std::thread worker([&] {
        engine::ProgressScope scope(table, &progress);
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // The loop keeps the window painting and passes the timer and Cancel events through until the
    // worker's quit arrives.
    loop.exec(QEventLoop::AllEvents);
    worker.join();

    timer_.stop();
    progress_ = nullptr;
    hide();
    for (const QPointer<QWidget>& w : disabled)
        if (w) w->setEnabled(true);
    table.EndWork();  // the observers hear of the changes now, on this thread
    // Only cancellation turns into false. Any other failure is rethrown to the caller after the
    // strip and controls are restored.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const engine::Cancelled&) {
            return false;
        }
    }
    return true;
}

TWorkStrip* WorkStripOf(QWidget* from) {
    for (QWidget* w = from; w; w = w->parentWidget()) {
        if (auto* strip = w->findChild<TWorkStrip*>(QStringLiteral("WorkStrip"))) return strip;
        // findChild searches all descendants of each ancestor. The climb stops at the enclosing
        // window or MDI subwindow, so another subwindow's strip is not used.
        if (w->isWindow() || qobject_cast<QMdiSubWindow*>(w)) break;
    }
    return nullptr;
}

bool RunTableWork(QWidget* from, engine::Table& table, const QString& what, const std::function<void()>& work) {
    // Work on a small table ends before a strip could be seen: it runs here.
    constexpr uint32_t kWorkerFrom = 50000;
    // The driver is queried only for an open table; a closed one always runs directly.
    const bool large = table.Active() && table.Driver()->SlotCount() >= kWorkerFrom;
    return RunOnStrip(large ? WorkStripOf(from) : nullptr, table, what, work);
}

bool RunOnStrip(TWorkStrip* strip, engine::Table& table, const QString& what, const std::function<void()>& work) {
    if (strip) return strip->Run(table, what, work);
    try {
        work();
    } catch (const engine::Cancelled&) {
        return false;
    }
    return true;
}
