// TExportDialog: File > Export... for the active table window (the records
// it shows, its filter honoured) or the SQL window (its query's result), to
// CSV, JSON Lines, SQLite or PostgreSQL, with a progress bar and a Cancel
// button that leaves nothing behind.
//
// The export runs on a thread of its own while the windows go on with their
// events. A table's export runs on its window's work strip (the table busy,
// the window's controls off, the strip's bar and Cancel); the dialog's bar,
// its Cancel and Esc follow and stop the same work.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

#include "export/export.h"

namespace engine {
class Table;
}

class TExportDialog : public QDialog {
    Q_OBJECT
public:
    explicit TExportDialog(engine::Table& table, QWidget* parent = nullptr);
    explicit TExportDialog(std::unique_ptr<exporting::Source> source, QWidget* parent = nullptr);
    // The rows of `source`, which reads them from `table` (its window shows
    // the work on its strip, the table busy meanwhile).
    TExportDialog(engine::Table& table, std::unique_ptr<exporting::Source> source, QWidget* parent = nullptr);

    QComboBox* FormatBox = nullptr;      // CSV, JSON Lines, SQLite, PostgreSQL
    QLineEdit* TargetEdit = nullptr;     // file name or connection string
    QPushButton* BrowseBtn = nullptr;
    QLineEdit* TableNameEdit = nullptr;  // database targets
    QComboBox* ExistingBox = nullptr;    // stop, append, replace
    QComboBox* SeparatorBox = nullptr;   // CSV
    QComboBox* QuotingBox = nullptr;     // CSV
    QCheckBox* TitleCheck = nullptr;     // CSV
    QCheckBox* NeutralCheck = nullptr;   // CSV: ISO dates, "." decimals
    QProgressBar* Progress = nullptr;
    QLabel* StatusLabel = nullptr;
    QPushButton* ExportBtn = nullptr;
    QPushButton* CancelBtn = nullptr;    // stops a running export, else closes

    // The options the controls describe.
    exporting::Options Options() const;
    bool Running() const { return running_; }

public slots:
    void ExportBtnClick();
    void CancelBtnClick();
    void BrowseBtnClick();
    void FormatChanged();

protected:
    void reject() override;  // Escape and the title bar's close: cancel a running export first

private:
    bool AskPassword(const std::string& connection, std::string& password);
    // Runs `work` off this thread and returns once it has ended, handing on
    // its error; the events of every window go on meanwhile.
    void RunWork(const std::function<void()>& work);

    std::unique_ptr<exporting::Source> source_;
    engine::Table* table_ = nullptr;  // the table exported, when it is one
    bool running_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<uint64_t> done_{0}, total_{0};  // written by the work
    QTimer shown_;
};
