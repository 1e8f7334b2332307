// TableModel: the grid's view of an engine::Table. Rows are the rows of the
// table's current view, columns its fields. Cells are read on demand through
// Table::GetText(row, field), so a table of any size costs the same; a small
// cache keeps the text of the rows one paint pass asks for.
//
// The model knows no widget. It follows the table through TDataSource and
// turns the table's events into model signals.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

#include <unordered_map>

#include "engine/table/table.h"

class TDataSource;

// The text of recently read rows. Cleared whenever the table changes; when
// full, it starts over (a screenful of rows fits many times).
class RowTextCache {
public:
    explicit RowTextCache(size_t capacity = 512) : capacity_(capacity) {}
    const QStringList* Find(int row) const;
    const QStringList& Store(int row, QStringList texts);
    void Clear() { rows_.clear(); }
    size_t Size() const { return rows_.size(); }

private:
    size_t capacity_;
    std::unordered_map<int, QStringList> rows_;
};

class TableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TableModel(TDataSource* source, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    engine::Table* Table() const;
    // True when the cell's field can be edited as text in the grid.
    bool CellEditable(int column) const;
    // The most characters the cell editor takes for the column; 0: no limit.
    int EditLimit(int column) const;
    // Text shown in the grid for a cell (the first line of a memo).
    QString CellText(int row, int column) const;

    // The indicator column's marks.
    static QIcon IndicatorIcon(engine::DataSetState state);
    // A deleted record shown among the others; `current`: also the cursor's row.
    static QIcon DeletedIcon(bool current);

    // True while the model follows a change of the table's rows. The view's
    // current index may move then (rows removed under it), but the table's
    // cursor has already been placed by the table itself.
    bool Resyncing() const { return resyncing_; }

private slots:
    void OnDataChanged(int event);

private:
    void Resync(bool structure);

    TDataSource* source_;
    int rows_ = 0;
    int columns_ = 0;
    bool resyncing_ = false;
    int shownRow_ = -1;  // the row the indicator was last shown on
    mutable RowTextCache cache_;
};
