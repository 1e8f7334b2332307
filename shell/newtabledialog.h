// TNewTableDialog: File > New Table…. The user picks a format, a file name
// and folder, the code page (where the format keeps one) and edits the field
// list in a table: name, type from the format's own types, width, decimals,
// NULL allowed (Visual FoxPro) and, for Paradox, the key fields; for
// dBASE IV/7, FoxPro 2 and Visual FoxPro the tags of the structural index
// (name, key, FOR, unique, descending, candidate for Visual FoxPro), built
// with the table. Opened with an empty folder it edits the fields alone.
//
// Every edit checks the definition again with the engine's own rules: a row
// with faults gets a warning mark in its row header, the faults as the tool
// tip of its cells and the cells at fault marked; every fault of the table is
// listed under the field list, and OK stays disabled while there is one.
// OK creates the table (an error is shown in the error box and the dialog
// stays open); the caller opens it.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QTableWidget>

#include "engine/table/create.h"

class TNewTableDialog : public QDialog {
    Q_OBJECT
public:
    // folder: where the new table goes unless the user picks another.
    explicit TNewTableDialog(const QString& folder, QWidget* parent = nullptr);

    // Columns of FieldsTable.
    enum Column { NameColumn, TypeColumn, WidthColumn, DecimalsColumn, NullColumn, KeyColumn, ColumnCount };

    QComboBox* FormatBox = nullptr;
    QLineEdit* NameEdit = nullptr;     // the table's file name
    QLineEdit* FolderEdit = nullptr;
    QPushButton* BrowseBtn = nullptr;  // a save-style chooser for folder and name
    QComboBox* CodePageBox = nullptr;
    QTableWidget* FieldsTable = nullptr;
    QPushButton* AddBtn = nullptr;
    QPushButton* RemoveBtn = nullptr;
    QPushButton* UpBtn = nullptr;
    QPushButton* DownBtn = nullptr;
    QLabel* KeyNote = nullptr;         // Paradox: what a key is
    // The structural index's tags: one row each (text items for name, key
    // and FOR, check items for the rest).
    enum TagColumn { TagNameColumn, TagKeyColumn, TagForColumn, TagUniqueColumn, TagDescendingColumn,
                     TagCandidateColumn, TagColumnCount };
    QLabel* TagsLabel = nullptr;
    QTableWidget* TagsTable = nullptr;
    QPushButton* AddTagBtn = nullptr;
    QPushButton* RemoveTagBtn = nullptr;
    QListWidget* FaultList = nullptr;  // every fault of the definition
    QPushButton* OkBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    engine::NewTableFormat Format() const;
    // The definition the controls describe.
    engine::NewTableDefinition Definition() const;
    // The full name of the new table: folder and file name, with the format's
    // extension added to a name that has none.
    QString Path() const;
    // The faults now listed.
    QStringList Faults() const;

    // The cell widgets of a row: QLineEdit, QComboBox, QSpinBox, QSpinBox,
    // QCheckBox, QCheckBox.
    QLineEdit* NameCell(int row) const;
    QComboBox* TypeCell(int row) const;
    QSpinBox* WidthCell(int row) const;
    QSpinBox* DecimalsCell(int row) const;
    QCheckBox* NullCell(int row) const;
    QCheckBox* KeyCell(int row) const;
    // True when the cell is marked as being at fault.
    bool CellMarked(int row, int column) const;

public slots:
    // Adds a field after the current row (at the end when there is none)
    // and returns its row.
    int AddField();
    // Replaces every row with `fields` (a type the format lacks stays on
    // show, marked) and checks the list once.
    void SetFields(const std::vector<engine::NewField>& fields);
    void RemoveField();
    // Adds a tag row (its text cells set) and returns its row.
    int AddTag(const QString& name = QString(), const QString& key = QString(), const QString& forText = QString());
    void RemoveTag();
    void MoveFieldUp();
    void MoveFieldDown();
    void BrowseBtnClick();
    void OkBtnClick();
    void FormatChanged();
    // Checks every row and the whole definition, and shows what it found.
    void Recheck();
    // A fault of the list activated: the cell at fault in its row takes the
    // focus.
    void ShowFaultyRow(QListWidgetItem* item);

private:
    struct Row {
        QString name;
        char type = 0;
        int width = 0;
        int decimals = 0;
        bool nullable = false;
        bool key = false;
    };
    Row RowValues(int row) const;
    void SetRowValues(int row, const Row& values);
    void InsertRow(int row, const Row& values);
    void FillTypes(QComboBox* box, char letter) const;
    // Width and decimals follow the row's type: enabled where the type takes
    // them, a width given where the type needs one.
    void TypeChanged(int row);
    int RowOf(const QWidget* cell, int column) const;
    void SwapRows(int a, int b);
    void MarkCell(int row, int column, bool fault, const QString& tip);
    void FillCodePages();
    void UpdateRowControls(int row);
    void UpdateButtons();

protected:
    // A cell widget taking the focus makes its row the current one.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    engine::NewTableFormat shownFormat_;  // the format the rows were last shown for
    bool filling_ = false;  // controls being set by the program, not the user
    bool tagsShown_ = true;  // the dialog creates a table (not only its fields)
    bool TagsApply() const;  // tags are shown and taken for the format chosen
    void UpdateTagControls();
};
