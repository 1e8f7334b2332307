// TExportDialog: File > Export... for the active table window (the records
// it shows, its filter honoured) or the SQL window (its query's result), to
// CSV, JSON Lines, SQLite or PostgreSQL, with a progress bar and a Cancel
// button that leaves nothing behind.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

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

    std::unique_ptr<exporting::Source> source_;
    bool running_ = false;
    bool cancelled_ = false;
};
