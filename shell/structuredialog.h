// Changing the structure of the table in a table window (Table > Structure…,
// or Change… in the structure window).
//
// TStructureDialog edits the field list of an open dBASE, FoxPro, Paradox or
// CSV table with the New Table dialog's field editor (its format, name and code-page
// controls hidden): add, remove, rename, move, change type, width, decimals
// and NULL, checked as they are typed (a Paradox table's key fields shown
// ticked: they stay the first fields, as they are). Each row remembers the field it was
// made from, so a renamed or moved field keeps its values and a new row
// starts blank.
//
// ChangeStructureInWindow runs the whole command: the dialog, the dry run on
// the window's work strip (progress, Cancel), TAlterReportDialog with what
// would be lost and the question, then the alter itself on the work strip
// with the window's table closed, and the table opened again on its new
// fields.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "engine/table/alter.h"

class TMDIChild;
class TNewTableDialog;

class TStructureDialog : public QDialog {
    Q_OBJECT
public:
    // plan: the table's structure as it is (CurrentStructure).
    TStructureDialog(const engine::AlterPlan& plan, const QString& caption, QWidget* parent = nullptr);

    TNewTableDialog* Editor = nullptr;  // FieldsTable, AddBtn, RemoveBtn, UpBtn, DownBtn, FaultList, cells
    QPushButton* OkBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    // The plan the rows describe: each row a field, taking its values from
    // the old field it was made from.
    engine::AlterPlan Plan() const;
    // The old field a row takes its values from; -1 for a new one.
    int SourceOf(int row) const;

public slots:
    void MoveFieldUp();
    void MoveFieldDown();
    void OkBtnClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SwapSources(int a, int b);

    engine::AlterPlan original_;
};

// What the alter would lose, and the question whether to go ahead.
class TAlterReportDialog : public QDialog {
    Q_OBJECT
public:
    TAlterReportDialog(const engine::AlterReport& report, const QString& table, QWidget* parent = nullptr);

    QLabel* Summary = nullptr;
    QListWidget* LossList = nullptr;  // one line per field that loses values and per tag that goes
    QCheckBox* DropTagsBox = nullptr; // shown when index tags would go; the alter needs it ticked
    QPushButton* OkBtn = nullptr;     // "Change the structure"
    QPushButton* CancelBtn = nullptr;
};

// The whole command for the table of `child`. False when the user stopped
// it at any step (nothing written). Throws engine::Error when the table's
// format cannot be altered, when the table is read-only, and when the alter
// fails (the table is then as it was, and open again in the window).
bool ChangeStructureInWindow(TMDIChild& child, QWidget* parent);
