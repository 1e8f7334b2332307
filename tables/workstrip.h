// TWorkStrip: the strip at the foot of a table window while long work on its
// table runs (a sort, a find, a filter, an index order, a reindex, an
// export): what is being done, how far it got, and a Cancel button.
//
// The work runs on a thread of its own; the window's thread goes on with its
// events, so the window moves and repaints meanwhile. The table is busy
// (engine::Table::Busy) for as long: its observers hear of the work's changes
// only when it has ended, the grid shows the texts it already has, and the
// window's own controls are disabled. Cancel, or Esc in the window, asks the
// work to stop; a cancelled sort or filter has left the view as it was.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <vector>

#include "engine/table/table.h"

class TWorkStrip : public QFrame {
    Q_OBJECT
public:
    // `controls`: the window's widgets that must not be used while the work
    // runs; they are disabled meanwhile.
    explicit TWorkStrip(QWidget* parent = nullptr);
    void SetControls(std::vector<QWidget*> controls) { controls_ = std::move(controls); }

    QLabel* WhatLabel = nullptr;
    QProgressBar* Bar = nullptr;
    QPushButton* CancelButton = nullptr;

    // Runs `work` on a thread of its own with `table` busy and the strip
    // showing `what`; returns once the work has ended. True when it ran to
    // its end; false when it was cancelled or another piece of work is
    // already running. An error of the work is thrown here, on the window's
    // thread.
    bool Run(engine::Table& table, const QString& what, const std::function<void()>& work);
    bool Running() const { return progress_ != nullptr; }
    // Asks the running work to stop.
    void CancelWork();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ShowProgress();

    std::vector<QWidget*> controls_;
    engine::Progress* progress_ = nullptr;
    QTimer timer_;
};

// The strip of the table window that `from` lies in, or nullptr.
TWorkStrip* WorkStripOf(QWidget* from);

// Runs `work` on `strip` whatever the table's size (work that closes the
// table or does not scale with its records); without a strip, right here.
// False when the work was cancelled.
bool RunOnStrip(TWorkStrip* strip, engine::Table& table, const QString& what, const std::function<void()>& work);

// Runs `work` through the strip of the table window that `from` lies in;
// outside a table window, or on a table of fewer than 50,000 records, right
// here. False when the work was cancelled.
bool RunTableWork(QWidget* from, engine::Table& table, const QString& what, const std::function<void()>& work);
