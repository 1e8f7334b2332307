// Table > Indexes…: the index orders of the table in a table window, with
// New… and Delete.
//
// TIndexesDialog lists every order (index file, tag, key, FOR, unique,
// descending). New… asks for a tag with TNewIndexDialog; Delete asks first.
// The work runs on the window's work strip, off the window's thread; while
// it runs the dialog's Close button cancels it. The window's order chooser
// follows the table's orders when the work has ended.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "engine/table/table.h"

class TMDIChild;

// A new index order of a dBASE or FoxPro table (for a Paradox table: the
// fields of a secondary index and its name): tag, key and FOR
// expressions (read against the table's fields as they are typed), UNIQUE,
// DESCENDING, candidate (Visual FoxPro), and where it goes: the structural
// index file or a new single-key file.
class TNewIndexDialog : public QDialog {
    Q_OBJECT
public:
    TNewIndexDialog(engine::Table& table, QWidget* parent = nullptr);

    QComboBox* TargetBox = nullptr;  // data: "" for the structural file, else the extension (".ndx", ...)
    QLineEdit* TagEdit = nullptr;    // the tag, or the new file's name
    QLineEdit* KeyEdit = nullptr;
    QLineEdit* ForEdit = nullptr;
    QCheckBox* UniqueBox = nullptr;
    QCheckBox* DescendingBox = nullptr;
    QCheckBox* CandidateBox = nullptr;  // Visual FoxPro tables only
    QLabel* FaultLabel = nullptr;       // what is wrong with the definition
    QPushButton* OkBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    engine::IndexDefinition Definition() const;
    // The faults of the definition now, one sentence each.
    QStringList Faults() const;

public slots:
    void Recheck();

private:
    QStringList ParadoxFaults() const;
    engine::Table& table_;
    bool paradox_ = false;  // a Paradox secondary index: fields and a name
};

class TIndexesDialog : public QDialog {
    Q_OBJECT
public:
    TIndexesDialog(TMDIChild& child, QWidget* parent = nullptr);

    enum Column { FileColumn, TagColumn, KeyColumn, ForColumn, UniqueColumn, DescendingColumn, ColumnCount };
    QTableWidget* OrderList = nullptr;
    QLabel* Note = nullptr;  // why orders cannot be changed here, when they cannot
    QLabel* WorkLabel = nullptr;  // what runs, while it runs
    QPushButton* NewBtn = nullptr;
    QPushButton* DeleteBtn = nullptr;
    QPushButton* CloseBtn = nullptr;  // "Cancel" while work runs

    // Reads the table's orders again.
    void Refresh();

public slots:
    void NewBtnClick();
    void DeleteBtnClick();
    void reject() override;

private:
    // Runs `work` on the window's work strip; false when it was cancelled.
    bool RunWork(const QString& what, const std::function<void()>& work);
    void UpdateButtons();

    TMDIChild& child_;
    bool running_ = false;
};
