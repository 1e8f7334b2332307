/*
 * Serves an engine table to a Qt item view. Its row and column counts mirror the table's
 * record-count hint and field count. Display text is read a whole row at a time through GetText
 * and kept in a RowTextCache until the next resync. TDataSource's DataChanged signal reaches
 * OnDataChanged. A pure cursor move only repaints two header rows; anything else goes through
 * Resync, which either resets the model or adjusts rows at the end and marks every cell changed.
 * The vertical header draws the state indicator and deleted marks from icons painted once and kept
 * in statics. While the table is busy, only cached display text is served.
 */
#include "tables/tablemodel.h"

#include <QScopedValueRollback>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include "tables/datasource.h"
#include "tables/memoeditor.h"



// The returned pointer stays usable until the next Clear, or until a Store that finds the cache
// full.
const QStringList* RowTextCache::Find(int row) const {
    auto it = rows_.find(row);
    return it == rows_.end() ? nullptr : &it->second;
}

// A full cache is emptied whole rather than losing one entry. With a capacity of 512, storing any
// row once 512 are held starts again from an empty map. The reference returned points at the
// stored list, and CellText reads from it.
const QStringList& RowTextCache::Store(int row, QStringList texts) {
    if (rows_.size() >= capacity_) rows_.clear();
    return rows_[row] = std::move(texts);
}

TableModel::TableModel(TDataSource* source, QObject* parent) : QAbstractTableModel(parent), source_(source) {
    connect(source_, &TDataSource::DataChanged, this, &TableModel::OnDataChanged);
    // The model takes the table's current shape at once, through a full reset.
    Resync(true);
}

engine::Table* TableModel::Table() const { return source_->DataSet(); }

// A valid parent means a child query, and this flat table has no children.
int TableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }
int TableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

namespace {

bool IsTextType(engine::FieldType t) {
    return t == engine::ftString || t == engine::ftMemo || t == engine::ftFmtMemo;
}

bool IsMemoType(engine::FieldType t) { return t == engine::ftMemo || t == engine::ftFmtMemo; }

}  // namespace

// Bounds are checked against the model's own counts, not the table's. The first request for a row
// reads every column and stores them, so the rest of that row comes from the cache.
QString TableModel::CellText(int row, int column) const {
    engine::Table* t = Table();
    if (!t || !t->Active() || row < 0 || row >= rows_ || column < 0 || column >= columns_) return {};
    const QStringList* texts = cache_.Find(row);
    if (!texts && t->Busy()) return {};  // long work owns the table: what was read shows
    if (!texts) {
        QStringList list;
        list.reserve(columns_);
        for (int f = 0; f < columns_; ++f) {
            QString s;
            try {
                s = QString::fromStdString(t->GetText(row, f));
            } catch (const std::exception&) {
                s = QStringLiteral("(error)");  // a damaged record or memo; the rest still shows
            }
            // A memo is cut at its first newline and its first 255 characters. For example, "Dear
            // sir\nThanks" shows as "Dear sir …".
            if (IsMemoType(t->Fields(f).DataType)) {
                int nl = s.indexOf(QLatin1Char('\n'));
                if (nl >= 0) s = s.left(nl).trimmed() + QStringLiteral(" …");
                if (s.size() > 255) s = s.left(255) + QStringLiteral("…");
            }
            list.append(s);
        }
        texts = &cache_.Store(row, std::move(list));
    }
    // A column past the stored list yields an empty string.
    return texts->value(column);
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // While the table is busy, every role except display returns nothing. Display still serves
    // cached text through CellText.
    if (role != Qt::DisplayRole && Table() && Table()->Busy()) return {};
    switch (role) {
    case Qt::DisplayRole:
        return CellText(index.row(), index.column());
    // Edit text is read fresh and in full, not from the cache, so a memo's editor gets every line
    // rather than the shortened display.
    case Qt::EditRole: {
        engine::Table* t = Table();
        if (!t || !t->Active()) return {};
        try {
            return QString::fromStdString(t->GetText(index.row(), index.column()));
        } catch (const std::exception&) {
            return QString();
        }
    }
    case Qt::ToolTipRole: {
        // A memo's first lines, read in full only when asked for.
        engine::Table* t = Table();
        // The column is checked against the table's own field count, since this reads the table
        // directly. An empty memo gives no tooltip.
        if (!t || !t->Active() || index.column() >= t->FieldCount() || !IsMemoType(t->Fields(index.column()).DataType))
            return {};
        try {
            QString text = QString::fromStdString(t->GetText(index.row(), index.column()));
            return text.isEmpty() ? QVariant() : QVariant(MemoPreview(text));
        } catch (const std::exception&) {
            return {};
        }
    }
    case Qt::ForegroundRole: {
        // Deleted records shown among the others are dimmed.
        engine::Table* t = Table();
        // Records are only dimmed while deleted records are shown among the others.
        if (!t || !t->Active() || !t->ShowDeleted()) return {};
        try {
            if (!t->RowDeleted(index.row())) return {};
        } catch (const std::exception&) {
            return {};
        }
        return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
    }
    case Qt::TextAlignmentRole: {
        engine::Table* t = Table();
        if (!t || !t->Active() || index.column() >= t->FieldCount()) return {};
        engine::FieldType type = t->Fields(index.column()).DataType;
        if (engine::IsNumericType(type)) return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    }
    default:
        return {};
    }
}

// Horizontal headers give the field name, with a tooltip of name and type name. Vertical headers
// carry only marks and tooltips for rows.
QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    engine::Table* t = Table();
    if (!t || !t->Active()) return {};
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= t->FieldCount()) return {};
        if (role == Qt::DisplayRole) return QString::fromStdString(t->Fields(section).FieldName);
        if (role == Qt::ToolTipRole) {
            const engine::Field& f = t->Fields(section);
            return QStringLiteral("%1 (%2)").arg(QString::fromStdString(f.FieldName),
                                                 QString::fromLatin1(engine::FieldTypeName(f.DataType)));
        }
        return {};
    }
    // The indicator column: the current row carries the mark of the state,
    // a deleted record shown among the others a cross (the current one both).
    if (role == Qt::DecorationRole && t->ShowDeleted() && !t->Busy()) {
        bool deleted = false;
        try {
            // A failed check counts as not deleted, so the row falls through to the normal
            // indicator.
            deleted = t->RowDeleted(section);
        } catch (const std::exception&) {
        }
        // The deleted mark wins over the state indicator. A deleted current row gets the cross
        // over the browse triangle, even while in edit or insert state.
        if (deleted) return DeletedIcon(section == t->RecNo());
    }
    if (role == Qt::DecorationRole && section == t->RecNo()) return IndicatorIcon(t->State());
    if (role == Qt::ToolTipRole && t->ShowDeleted() && !t->Busy()) {
        try {
            if (t->RowDeleted(section)) return QStringLiteral("Deleted");
        } catch (const std::exception&) {
        }
    }
    // The vertical header gets an empty text, so it carries only the icons.
    if (role == Qt::DisplayRole) return QString();
    return {};
}

Qt::ItemFlags TableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (CellEditable(index.column())) f |= Qt::ItemIsEditable;
    return f;
}

// A column is editable only when the table is open and modifiable, the field is not read-only, and
// its type is one of those edited as text.
bool TableModel::CellEditable(int column) const {
    engine::Table* t = Table();
    if (!t || !t->Active() || !t->CanModify() || column < 0 || column >= t->FieldCount()) return false;
    const engine::Field& f = t->Fields(column);
    if (f.ReadOnly) return false;
    switch (f.DataType) {
    case engine::ftString:
    case engine::ftSmallint:
    case engine::ftInteger:
    case engine::ftWord:
    case engine::ftBoolean:
    case engine::ftFloat:
    case engine::ftCurrency:
    case engine::ftBCD:
    case engine::ftDate:
    case engine::ftTime:
    case engine::ftDateTime:
    case engine::ftMemo:
    case engine::ftFmtMemo:
        return true;
    default:
        return false;  // binary data is not edited as text
    }
}

// A memo has no limit. A string takes its Size, or its Width when Size is 0; for example Size 0
// and Width 30 gives 30. A numeric field takes its Width, and every other type has no limit.
int TableModel::EditLimit(int column) const {
    engine::Table* t = Table();
    if (!t || !t->Active() || column < 0 || column >= t->FieldCount()) return 0;
    const engine::Field& f = t->Fields(column);
    if (IsMemoType(f.DataType)) return 0;
    if (IsTextType(f.DataType)) return f.Size > 0 ? f.Size : f.Width;
    if (engine::IsNumericType(f.DataType) && f.Width > 0) {
        // The file's width is the room for the number; a sign, the separator
        // and an exponent are checked when the value is stored.
        return f.Width;
    }
    return 0;
}

void TableModel::Resync(bool structure) {
    // The guard sets resyncing_ for the whole call, early return included, and then restores the
    // previous value.
    QScopedValueRollback<bool> guard(resyncing_, true);
    engine::Table* t = Table();
    // Large tables are read as far as they are shown: the count is the
    // table's estimate, corrected by RowCountChanged as it reads on.
    int rows = t && t->Active() ? t->RecordCountHint() : 0;
    int columns = t && t->Active() ? t->FieldCount() : 0;
    // Row numbers may now point at other records, so no cached text is kept.
    cache_.Clear();
    // A structure change or a new column count needs a full reset. Otherwise rows are only added
    // or removed at the end.
    if (structure || columns != columns_) {
        beginResetModel();
        rows_ = rows;
        columns_ = columns;
        endResetModel();
        return;
    }
    // Example: going from 100 to 120 rows inserts rows 100 to 119; going from 120 to 90 removes
    // rows 90 to 119.
    if (rows > rows_) {
        beginInsertRows(QModelIndex(), rows_, rows - 1);
        rows_ = rows;
        endInsertRows();
    } else if (rows < rows_) {
        beginRemoveRows(QModelIndex(), rows, rows_ - 1);
        rows_ = rows;
        endRemoveRows();
    }
    // Any record may have changed, so every cell and row header is marked. An empty model is
    // skipped, because index(-1, -1) would be invalid.
    if (rows_ > 0 && columns_ > 0) {
        emit dataChanged(index(0, 0), index(rows_ - 1, columns_ - 1));
        emit headerDataChanged(Qt::Vertical, 0, rows_ - 1);
    }
}

void TableModel::OnDataChanged(int event) {
    engine::Table* t = Table();
    int current = t && t->Active() ? t->RecNo() : -1;
    // The fast path applies only when the record-count hint still equals the model's row count.
    // Any other case falls through to Resync.
    if (event == int(engine::TableEvent::CursorMoved) && t && t->Active() && t->RecordCountHint() == rows_) {
        // Only the indicator moves: repaint the two rows, not the model.
        for (int r : {shownRow_, current})
            if (r >= 0 && r < rows_) emit headerDataChanged(Qt::Vertical, r, r);
        shownRow_ = current;
        return;
    }
    shownRow_ = current;
    bool structure = false;
    if (event == int(engine::TableEvent::DataSetChanged)) {
        // Opened or closed: the fields change.
        structure = !t || !t->Active() || columns_ != t->FieldCount() || (rows_ == 0 && columns_ == 0);
    }
    Resync(structure);
}

namespace {

// The pixmap is 24 by 24 at a device pixel ratio of 2, so all coordinates below are in a 12 by 12
// logical space.
QPixmap IndicatorPixmap(engine::DataSetState state) {
    const int s = 12;
    QPixmap pm(s * 2, s * 2);
    pm.setDevicePixelRatio(2.0);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    switch (state) {
    case engine::dsEdit: {  // an I-beam: the record is being edited
        QPen pen(Qt::black, 1.2);
        p.setPen(pen);
        p.drawLine(QPointF(6, 2), QPointF(6, 10));
        p.drawLine(QPointF(4, 2), QPointF(8, 2));
        p.drawLine(QPointF(4, 10), QPointF(8, 10));
        break;
    }
    case engine::dsInsert: {  // an asterisk: a new record
        QPen pen(Qt::black, 1.4);
        p.setPen(pen);
        p.drawLine(QPointF(6, 2.5), QPointF(6, 9.5));
        p.drawLine(QPointF(3, 4.2), QPointF(9, 7.8));
        p.drawLine(QPointF(3, 7.8), QPointF(9, 4.2));
        break;
    }
    default: {  // a triangle: the current record
        QPainterPath path;
        path.moveTo(3.5, 2);
        path.lineTo(9, 6);
        path.lineTo(3.5, 10);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    }
    return pm;
}

}  // namespace

// Two static icons are built on first use, one with the cursor and one without.
QIcon TableModel::DeletedIcon(bool current) {
    static QIcon plain, withCursor;
    QIcon& icon = current ? withCursor : plain;
    if (icon.isNull()) {
        // The plain icon starts from a transparent 24 by 24 pixmap at ratio 2, the same 12-unit
        // space as the indicator.
        QPixmap pm = current ? IndicatorPixmap(engine::dsBrowse) : QPixmap(24, 24);
        if (!current) {
            pm.setDevicePixelRatio(2.0);
            pm.fill(Qt::transparent);
        }
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(160, 0, 0), 1.4));
        // A cross: on its own, or over the right part of the cursor's triangle.
        const double x = current ? 6.5 : 3.5;
        p.drawLine(QPointF(x, 3.5), QPointF(x + 5, 8.5));
        p.drawLine(QPointF(x, 8.5), QPointF(x + 5, 3.5));
        // Painting ends before the pixmap is copied into the icon.
        p.end();
        icon = QIcon(pm);
    }
    return icon;
}

// Any state other than edit or insert shares the browse triangle. Each icon is painted once, on
// first request.
QIcon TableModel::IndicatorIcon(engine::DataSetState state) {
    static QIcon browse, edit, insert;
    QIcon& icon = state == engine::dsEdit ? edit : state == engine::dsInsert ? insert : browse;
    if (icon.isNull()) icon = QIcon(IndicatorPixmap(state));
    return icon;
}
