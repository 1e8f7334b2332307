// Drives modal dialogs in Qt Test binaries.
//
// exec() does not return until its dialog closes, so whatever a test does
// inside a dialog has to run from the dialog's own event loop. DialogDriver
// polls for the active modal widget: each new showing of a dialog other than
// a message box runs the next queued action; a message box (the central
// error handler's) is recorded and closed. A dialog still open a few seconds
// after its action is closed with -1, so a broken test fails instead of
// hanging.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>

class DialogDriver : public QObject {
public:
    using Action = std::function<void(QDialog*)>;

    DialogDriver() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start();
    }

    // Queues what to do at the next showing of a dialog.
    void Then(Action action) { actions_.push_back(std::move(action)); }

    // Texts of the message boxes seen so far.
    QStringList messages;
    // Showings that found no action queued, or outlived their action.
    int unexpected = 0;
    int showings = 0;

private:
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            messages << box->text();
            box->done(QMessageBox::Ok);
            return;
        }
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || !dialog->isVisible()) {
            current_ = nullptr;
            return;
        }
        if (dialog == current_) {
            if (since_.elapsed() > 3000) {
                ++unexpected;
                dialog->done(-1);
                current_ = nullptr;
            }
            return;
        }
        current_ = dialog;
        since_.start();
        // The next exec() of the same dialog may follow at once, before a
        // poll could see it closed: its end is what starts a new showing.
        QObject::connect(dialog, &QDialog::finished, this, [this] { current_ = nullptr; }, Qt::SingleShotConnection);
        ++showings;
        if (actions_.empty()) return;  // the watchdog closes it
        Action action = std::move(actions_.front());
        actions_.pop_front();
        action(dialog);
    }

    QTimer timer_;
    std::deque<Action> actions_;
    QPointer<QDialog> current_;
    QElapsedTimer since_;
};
