// Helpers for the Qt Test binaries of the GUI: the program's Application, a
// watcher that answers modal boxes and records what they said, and small
// dBASE fixtures.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>

#include "engine/table/table.h"
#include "shell/application.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

// Runs a Qt Test class under the program's own Application (its error
// handler, resources and names).
#define VARNOCK_GUI_TEST_MAIN(TestClass)                         \
    int main(int argc, char** argv) {                            \
        qputenv("QT_QPA_PLATFORM", "offscreen");                 \
        Application app(argc, argv);                             \
        app.setQuitOnLastWindowClosed(false);                    \
        TestClass tc;                                            \
        QTEST_SET_MAIN_SOURCE_PATH                               \
        return QTest::qExec(&tc, argc, argv);                    \
    }

// While alive, answers every modal message box that opens: records its
// caption, text, icon and buttons, then presses `answer` (or the first
// button when the box has no such button). Other modal dialogs are handed to
// onDialog, or rejected.
class ModalWatcher : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
    };

    explicit ModalWatcher(QMessageBox::StandardButton answer = QMessageBox::Ok) : answer_(answer) {
        timer_.setInterval(2);
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start();
    }

    void SetAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }
    QList<Box> boxes;
    std::function<void()> onBox;              // runs while a box is open
    std::function<void(QDialog*)> onDialog;   // drives other modal dialogs

    QString LastText() const { return boxes.isEmpty() ? QString() : boxes.last().text; }

private:
    void Poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) {
            handled_ = nullptr;  // a dialog used again counts anew
            return;
        }
        if (w == handled_) return;
        handled_ = w;
        if (auto* d = qobject_cast<QDialog*>(w))  // a dialog used again counts anew
            connect(d, &QDialog::finished, this, [this] { handled_ = nullptr; }, Qt::SingleShotConnection);
        // Answer from the event loop, not from inside the timer's event: a
        // dialog may open a box of its own, which this timer must still see.
        QPointer<QWidget> target = w;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
            if (onBox) onBox();
            QMetaObject::invokeMethod(this, [this, target] {
                auto* box = qobject_cast<QMessageBox*>(target.data());
                if (!box) return;
                QAbstractButton* b = box->button(answer_);
                if (!b && !box->buttons().isEmpty()) b = box->buttons().first();
                if (b) b->click();
            }, Qt::QueuedConnection);
            return;
        }
        QMetaObject::invokeMethod(this, [this, target] {
            auto* dialog = qobject_cast<QDialog*>(target.data());
            if (!dialog) return;
            if (onDialog) onDialog(dialog);
            else dialog->reject();
        }, Qt::QueuedConnection);
    }

    QTimer timer_;
    QMessageBox::StandardButton answer_;
    QPointer<QWidget> handled_;
};

// A dBASE III table with a text and a number column and `rows` records
// ("name1", 1), ("name2", 2), ...
inline std::string ReadCell(const std::string& path, int row, int field) {
    engine::Table t;
    size_t cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    return t.GetText(row, field);
}

inline int RecordsIn(const std::string& path) {
    engine::Table t;
    size_t cut = path.rfind('/');
    t.SetDatabaseName(path.substr(0, cut + 1));
    t.SetTableName(path.substr(cut + 1));
    t.Open();
    return t.RecordCount();
}

inline void WriteNumberedTable(const std::string& path, int rows, uint8_t flags28 = 0) {
    testutil::DbfFixture f;
    f.columns = {{"NAME", 'C', 10}, {"QTY", 'N', 5}};
    for (int i = 1; i <= rows; ++i) f.records.push_back({"name" + std::to_string(i), std::to_string(i)});
    std::string bytes = f.Bytes();
    bytes[28] = char(flags28);
    testutil::WriteFileBytes(path, bytes);
}
