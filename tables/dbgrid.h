// TDBGrid: the table window's data grid, a QTableView over TableModel with
// the behaviour users expect of a data-aware grid:
//
// - the current cell follows the table's cursor and moving to another row
//   moves the cursor (which posts a modified record);
// - typing into a cell or F2 opens the cell editor and starts editing the
//   record; the editor takes no more characters than the field holds;
// - in the editor, Esc restores a changed text, or cancels the record's edit
//   when the text was not changed; either way the editor closes;
// - Insert adds a record, Ctrl+Delete deletes the current one after asking
//   "Delete record?", Down on the last row appends a record;
// - Tab and Shift+Tab move between cells and never leave the grid;
// - leaving the grid writes the editor's text into the record, and drops a
//   new record that was not changed;
// - the left column marks the current record and its state;
// - Enter, F2 or a double-click on a memo or blob opens the memo editor.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

#include "engine/table/table.h"

class TDataSource;
class TableModel;
class TDBGrid;

// The cell editor's delegate: plain line edits, with the grid's Esc rule and
// a commit that reports a value the field does not take and keeps the editor.
class TDBGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TDBGridDelegate(TDBGrid* grid);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    // Writes the editor's text into the current record when it was changed.
    // Shows the error and returns false when the field does not take it.
    bool Commit(QLineEdit* editor) const;
    // Like Commit, but lets the error propagate to the caller.
    void CommitOrThrow(QLineEdit* editor) const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    TDBGrid* grid_;
    mutable bool reporting_ = false;  // an error box about this editor is open
};

class TDBGrid : public QTableView {
    Q_OBJECT
public:
    explicit TDBGrid(TDataSource* dataSource, QWidget* parent = nullptr);
    ~TDBGrid() override;

    TDataSource* DataSource() const { return dataSource_; }
    TableModel* Model() const { return model_; }
    engine::Table* Table() const;

    // The open cell editor, if any.
    QLineEdit* Editor() const;
    // Writes an open editor's text into the record and closes the editor;
    // throws when the field does not take the text (the editor stays open).
    void UpdateRecord();
    // True when an open editor holds text that is not in the record yet.
    bool EditorChanged() const;
    // Closes an open editor without writing its text.
    void DiscardEditor();
    // Stops reacting to the table and the focus (the window is going away).
    void Detach();

    // Moves to the next or previous cell as Tab and Shift+Tab do.
    void TabMove(bool forward);

    // Opens the memo editor on the current cell when it shows a memo or a
    // blob (Enter, F2, double-click). False when the cell is no such field.
    bool OpenMemoEditor();

    // A click on a column title: ascending, descending, then the table's
    // order again. Fields that cannot be sorted by ignore the click.
    void SortByColumn(int column);
    // The texts the context menu copies: tab-separated, a record a line, the
    // visible records after a line of field names.
    QString ValueText() const;
    QString RecordText() const;
    QString VisibleRecordsText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    bool focusNextPrevChild(bool next) override;

private slots:
    void OnDataChanged(int event);
    void OnFocusChanged(QWidget* old, QWidget* now);

private:
    void SyncCurrent();
    void ShowSortIndicator();
    void SizeColumns();
    void CancelOnExit();
    void ConfirmAndDelete();

    TDataSource* dataSource_;
    TableModel* model_;
    TDBGridDelegate* delegate_;
    bool syncing_ = false;
    bool detached_ = false;
};
