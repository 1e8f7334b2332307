#include "tables/dbgrid.h"
#include "tables/workstrip.h"

#include <QApplication>
#include <QHeaderView>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

#include <algorithm>

#include "guibase/errorbox.h"
#include "tables/datasource.h"
#include "tables/dbnavigator.h"
#include "tables/memoeditor.h"
#include "tables/tablemodel.h"

namespace {

const char* kOrigText = "vkOrigText";  // the cell's text when the editor opened, or as last written
const char* kField = "vkField";
const char* kLoaded = "vkLoaded";

}  // namespace

// ---- the delegate ------------------------------------------------------------

TDBGridDelegate::TDBGridDelegate(TDBGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

QWidget* TDBGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    TableModel* model = grid_->Model();
    engine::Table* t = grid_->Table();
    if (!t || !t->Active() || !model->CellEditable(index.column())) return nullptr;
    // Auto-edit: opening the editor starts editing the current record. A
    // refusal (the record is locked elsewhere) is shown and no editor opens.
    if (index.row() != t->RecNo()) return nullptr;
    // A memo of several lines is not edited in a one-line cell editor: it
    // would lose its line breaks.
    engine::FieldType type = t->Fields(index.column()).DataType;
    if (type == engine::ftMemo || type == engine::ftFmtMemo) {
        // Binary data in a memo is never edited as text.
        if (t->GetValue(index.row(), index.column()).kind == engine::Value::Bytes) return nullptr;
        QString text = index.model()->data(index, Qt::EditRole).toString();
        if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) return nullptr;
    }
    if (t->State() == engine::dsBrowse) {
        if (!Guarded([&] { t->Edit(); })) return nullptr;
    }
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    editor->setFont(grid_->font());
    int limit = model->EditLimit(index.column());
    if (limit > 0) editor->setMaxLength(limit);
    editor->setProperty(kField, index.column());
    return editor;
}

void TDBGridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* ed = qobject_cast<QLineEdit*>(editor);
    if (!ed || ed->property(kLoaded).toBool()) return;  // never overwrite what the user typed
    QString text = index.model()->data(index, Qt::EditRole).toString();
    ed->setText(text);
    ed->selectAll();  // typing replaces the cell's text
    ed->setProperty(kOrigText, text);
    ed->setProperty(kLoaded, true);
}

void TDBGridDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex&) const {
    if (auto* ed = qobject_cast<QLineEdit*>(editor)) Commit(ed);
}

void TDBGridDelegate::CommitOrThrow(QLineEdit* ed) const {
    if (ed->text() == ed->property(kOrigText).toString()) return;
    engine::Table* t = grid_->Table();
    if (!t || !t->Active()) return;
    t->SetText(ed->property(kField).toInt(), ed->text().toStdString());
    ed->setProperty(kOrigText, ed->text());
}

bool TDBGridDelegate::Commit(QLineEdit* ed) const {
    try {
        CommitOrThrow(ed);
        return true;
    } catch (const std::exception& e) {
        reporting_ = true;
        ErrorBox::Show(e);
        reporting_ = false;
        if (ed->isVisible()) ed->setFocus();
        return false;
    }
}

bool TDBGridDelegate::eventFilter(QObject* object, QEvent* event) {
    auto* ed = qobject_cast<QLineEdit*>(object);
    if (!ed) return QStyledItemDelegate::eventFilter(object, event);
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        Qt::KeyboardModifiers mods = ke->modifiers() & ~Qt::KeypadModifier;
        switch (ke->key()) {
        case Qt::Key_Escape: {
            if (mods != Qt::NoModifier) break;
            // A changed text goes back to what the cell held; an unchanged
            // one cancels the record's edit. The editor closes either way.
            bool changed = ed->text() != ed->property(kOrigText).toString();
            emit closeEditor(ed, QAbstractItemDelegate::NoHint);
            if (!changed) {
                if (engine::Table* t = grid_->Table()) Guarded([&] { t->Cancel(); });
            }
            return true;
        }
        case Qt::Key_Enter:
        case Qt::Key_Return:
            if (Commit(ed)) emit closeEditor(ed, QAbstractItemDelegate::NoHint);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab: {
            if (!Commit(ed)) return true;
            bool forward = ke->key() == Qt::Key_Tab && !(mods & Qt::ShiftModifier);
            emit closeEditor(ed, QAbstractItemDelegate::NoHint);
            grid_->TabMove(forward);
            return true;
        }
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            // The grid moves on; the text must be in the record first.
            if (!Commit(ed)) return true;
            return false;
        default:
            break;
        }
    } else if (event->type() == QEvent::FocusOut) {
        if (reporting_) return true;  // our own error box took the focus
        QWidget* now = QApplication::focusWidget();
        bool insideEditor = now && (now == ed || ed->isAncestorOf(now));
        if (ed->isActiveWindow() && !insideEditor && now && now->window() == ed->window()) {
            // Leaving the editor for another control of this window writes the
            // text into the record; a text the field refuses keeps the editor.
            if (!Commit(ed)) return true;
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

// ---- the grid ----------------------------------------------------------------

TDBGrid::TDBGrid(TDataSource* dataSource, QWidget* parent) : QTableView(parent), dataSource_(dataSource) {
    model_ = new TableModel(dataSource_, this);
    setModel(model_);
    delegate_ = new TDBGridDelegate(this);
    setItemDelegate(delegate_);

    setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::DoubleClicked);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setTabKeyNavigation(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);

    // The grid's text is bold, its titles regular.
    QFont body = font();
    body.setBold(true);
    QFont titles = font();
    titles.setBold(false);
    setFont(body);
    horizontalHeader()->setFont(titles);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    // A title click sorts instead of selecting the column (which would move
    // the table's cursor).
    disconnect(horizontalHeader(), SIGNAL(sectionPressed(int)), this, nullptr);
    disconnect(horizontalHeader(), SIGNAL(sectionEntered(int)), this, nullptr);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &TDBGrid::SortByColumn);

    // The indicator column. Rows are all of one height, so the header needs
    // no per-row sizes and a million rows cost nothing to lay out.
    QHeaderView* indicator = verticalHeader();
    indicator->setSectionResizeMode(QHeaderView::Fixed);
    indicator->setDefaultSectionSize(QFontMetrics(body).height() + 6);
    indicator->setHighlightSections(false);
    indicator->setSectionsClickable(false);
    indicator->setFixedWidth(14);
    indicator->setDefaultAlignment(Qt::AlignCenter);

    connect(dataSource_, &TDataSource::DataChanged, this, &TDBGrid::OnDataChanged);
    connect(qApp, &QApplication::focusChanged, this, &TDBGrid::OnFocusChanged);
    dataSource_->OnUpdateRecord = [this] { UpdateRecord(); };
    dataSource_->OnDiscardEditor = [this] { DiscardEditor(); };

    SizeColumns();
    SyncCurrent();
}

TDBGrid::~TDBGrid() { Detach(); }

engine::Table* TDBGrid::Table() const { return detached_ ? nullptr : dataSource_->DataSet(); }

QLineEdit* TDBGrid::Editor() const {
    if (state() != QAbstractItemView::EditingState) return nullptr;
    return qobject_cast<QLineEdit*>(indexWidget(currentIndex()));
}

void TDBGrid::UpdateRecord() {
    QLineEdit* ed = Editor();
    if (!ed) return;
    delegate_->CommitOrThrow(ed);
    closeEditor(ed, QAbstractItemDelegate::NoHint);
}

bool TDBGrid::EditorChanged() const {
    QLineEdit* ed = Editor();
    return ed && ed->text() != ed->property(kOrigText).toString();
}

void TDBGrid::DiscardEditor() {
    if (QLineEdit* ed = Editor()) closeEditor(ed, QAbstractItemDelegate::NoHint);
}

void TDBGrid::Detach() {
    if (detached_) return;
    DiscardEditor();
    detached_ = true;
    disconnect(qApp, &QApplication::focusChanged, this, &TDBGrid::OnFocusChanged);
    if (dataSource_) {
        dataSource_->OnUpdateRecord = nullptr;
        dataSource_->OnDiscardEditor = nullptr;
    }
}

void TDBGrid::SizeColumns() {
    engine::Table* t = Table();
    if (!t || !t->Active()) return;
    QFontMetrics body(font());
    QFontMetrics titles(horizontalHeader()->font());
    int digit = body.horizontalAdvance(QLatin1Char('0'));
    for (int c = 0; c < t->FieldCount(); ++c) {
        const engine::Field& f = t->Fields(c);
        int chars = f.Width > 0 ? f.Width : 10;
        switch (f.DataType) {
        case engine::ftDate: chars = 10; break;
        case engine::ftTime: chars = 8; break;
        case engine::ftDateTime: chars = 19; break;
        case engine::ftBoolean: chars = 5; break;
        case engine::ftMemo:
        case engine::ftFmtMemo: chars = 30; break;
        default: break;
        }
        chars = std::clamp(chars, 2, 40);
        int width = std::max(digit * chars + 12, titles.horizontalAdvance(QString::fromStdString(f.FieldName)) + 16);
        setColumnWidth(c, width);
    }
}

void TDBGrid::SyncCurrent() {
    engine::Table* t = Table();
    if (!t || !t->Active()) return;
    int row = t->RecNo();
    if (row < 0 || row >= model_->rowCount() || model_->columnCount() == 0) return;
    QModelIndex cur = currentIndex();
    int column = cur.isValid() && cur.column() < model_->columnCount() ? cur.column() : 0;
    QModelIndex target = model_->index(row, column);
    if (target != cur) {
        syncing_ = true;
        selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
        syncing_ = false;
    }
    scrollTo(target);
}

void TDBGrid::OnDataChanged(int event) {
    if (detached_) return;
    if (event == int(engine::TableEvent::DataSetChanged)) ShowSortIndicator();
    if (event == int(engine::TableEvent::DataSetChanged)) {
        engine::Table* t = Table();
        if (t && t->Active() && horizontalHeader()->count() == t->FieldCount() && t->FieldCount() > 0 &&
            columnWidth(0) == horizontalHeader()->defaultSectionSize())
            SizeColumns();
    }
    SyncCurrent();
}

void TDBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    if (syncing_ || detached_ || model_->Resyncing()) return;
    engine::Table* t = Table();
    if (!t || !t->Active() || !current.isValid() || t->Busy()) return;  // long work owns the cursor
    if (current.row() == t->RecNo()) return;
    // Moving to another row moves the table's cursor, which posts a modified
    // record. When the post is refused the grid goes back to the record.
    if (!Guarded([&] { t->MoveTo(current.row()); }))
        QMetaObject::invokeMethod(this, &TDBGrid::SyncCurrent, Qt::QueuedConnection);
}

void TDBGrid::TabMove(bool forward) {
    int rows = model_->rowCount(), columns = model_->columnCount();
    if (rows == 0 || columns == 0) return;
    QModelIndex cur = currentIndex();
    int r = cur.isValid() ? cur.row() : 0, c = cur.isValid() ? cur.column() : 0;
    if (forward) {
        if (c + 1 < columns) ++c;
        else if (r + 1 < rows) ++r, c = 0;
        else {
            // Tab on the last cell of the last row starts a new record, as
            // Down does there; on a new record that holds nothing yet it stays.
            engine::Table* t = Table();
            if (!t || !t->Active() || !t->CanModify() || (t->State() == engine::dsInsert && !t->Modified())) return;
            if (!Guarded([&] {
                    t->CheckBrowseMode();
                    t->Append();
                }))
                return;
            setCurrentIndex(model_->index(model_->rowCount() - 1, 0));
            return;
        }
    } else {
        if (c > 0) --c;
        else if (r > 0) --r, c = columns - 1;
        else return;
    }
    setCurrentIndex(model_->index(r, c));
}

bool TDBGrid::focusNextPrevChild(bool next) {
    // Tab and Shift+Tab stay inside the grid.
    if (!detached_ && model_->columnCount() > 0) {
        TabMove(next);
        return true;
    }
    return QTableView::focusNextPrevChild(next);
}

void TDBGrid::keyPressEvent(QKeyEvent* event) {
    engine::Table* t = Table();
    Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_Escape) {
        event->ignore();  // the window's close button takes Esc
        return;
    }
    if (!t || !t->Active()) {
        QTableView::keyPressEvent(event);
        return;
    }
    const bool opens = event->key() == Qt::Key_F2 || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (opens && mods == Qt::NoModifier && OpenMemoEditor()) return;
    switch (event->key()) {
    case Qt::Key_Insert:
        if (mods == Qt::NoModifier) {
            if (t->CanModify()) Guarded([&] { t->Insert(); });
            return;
        }
        break;
    case Qt::Key_Delete:
        if (mods == Qt::ControlModifier) {
            ConfirmAndDelete();
            return;
        }
        break;
    case Qt::Key_Down:
        if (mods == Qt::NoModifier && t->CanModify() && (model_->rowCount() == 0 || currentIndex().row() == model_->rowCount() - 1)) {
            // Down on the last row appends a record; on a new record that
            // holds nothing yet it does nothing.
            Guarded([&] {
                if (t->State() == engine::dsInsert && !t->Modified()) return;
                t->CheckBrowseMode();
                t->Append();
            });
            return;
        }
        break;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        TabMove(event->key() == Qt::Key_Tab && !(mods & Qt::ShiftModifier));
        return;
    default:
        break;
    }
    QTableView::keyPressEvent(event);
}

void TDBGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    QModelIndex at = indexAt(event->position().toPoint());
    engine::Table* t = Table();
    if (event->button() == Qt::LeftButton && at.isValid() && t && t->Active() && at.column() < t->FieldCount()) {
        engine::FieldType type = t->Fields(at.column()).DataType;
        if (IsMemoField(type) || IsBlobField(type)) {
            if (currentIndex() != at) setCurrentIndex(at);
            if (OpenMemoEditor()) return;
        }
    }
    QTableView::mouseDoubleClickEvent(event);
}

bool TDBGrid::OpenMemoEditor() {
    engine::Table* t = Table();
    QModelIndex cur = currentIndex();
    if (!t || !t->Active() || !cur.isValid() || cur.row() != t->RecNo() || cur.column() >= t->FieldCount()) return false;
    engine::FieldType type = t->Fields(cur.column()).DataType;
    if (!IsMemoField(type) && !IsBlobField(type)) return false;
    Guarded([&] {
        UpdateRecord();  // text typed into the cell goes into the record first
        // Parented to the top-level window, not inside the window area: keys
        // such as Ctrl+Tab then stay with the editor and do not switch the
        // table windows behind it.
        TMemoEditor editor(*t, cur.column(), window());
        editor.exec();
    });
    return true;
}

void TDBGrid::SortByColumn(int column) {
    engine::Table* t = Table();
    if (!t || !t->Active() || !t->CanSort(column)) {
        ShowSortIndicator();
        return;
    }
    engine::SortOrder next = engine::SortOrder::Ascending;
    if (t->SortField() == column)
        next = t->GetSortOrder() == engine::SortOrder::Ascending ? engine::SortOrder::Descending : engine::SortOrder::None;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    Guarded([&] {
        UpdateRecord();
        RunTableWork(this, *t, QStringLiteral("Sorting…"), [&] { t->Sort(column, next); });
    });
    QApplication::restoreOverrideCursor();
    ShowSortIndicator();
    SyncCurrent();  // the grid's current cell follows the record the work left current
}

void TDBGrid::ShowSortIndicator() {
    engine::Table* t = Table();
    bool sorted = t && t->Active() && t->SortField() >= 0;
    horizontalHeader()->setSortIndicatorShown(sorted);
    if (sorted)
        horizontalHeader()->setSortIndicator(
            t->SortField(), t->GetSortOrder() == engine::SortOrder::Descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

QString TDBGrid::ValueText() const {
    QModelIndex cur = currentIndex();
    return cur.isValid() ? model_->CellText(cur.row(), cur.column()) : QString();
}

namespace {

QString RowLine(const TableModel* model, int row) {
    QStringList cells;
    for (int c = 0; c < model->columnCount(); ++c) {
        QString text = model->CellText(row, c);
        text.replace(QLatin1Char('\t'), QLatin1Char(' '));
        cells << text;
    }
    return cells.join(QLatin1Char('\t'));
}

}  // namespace

QString TDBGrid::RecordText() const {
    QModelIndex cur = currentIndex();
    return cur.isValid() ? RowLine(model_, cur.row()) : QString();
}

QString TDBGrid::VisibleRecordsText() const {
    QStringList lines;
    QStringList titles;
    for (int c = 0; c < model_->columnCount(); ++c) titles << model_->headerData(c, Qt::Horizontal).toString();
    lines << titles.join(QLatin1Char('\t'));
    for (int r = 0; r < model_->rowCount(); ++r) lines << RowLine(model_, r);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TDBGrid::contextMenuEvent(QContextMenuEvent* event) {
    engine::Table* t = Table();
    if (!t || !t->Active()) return;
    QModelIndex at = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    if (at.isValid() && at != currentIndex()) setCurrentIndex(at);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("GridMenu"));
    auto copy = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    menu.addAction(QStringLiteral("Copy &value"), this, [this, copy] { copy(ValueText()); });
    menu.addAction(QStringLiteral("Copy &record"), this, [this, copy] { copy(RecordText()); });
    menu.addAction(QStringLiteral("Copy visible re&cords"), this, [this, copy] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        copy(VisibleRecordsText());
        QApplication::restoreOverrideCursor();
    });
    // The grid's own actions (the code-page choice) follow the copy commands.
    if (!actions().isEmpty()) {
        menu.addSeparator();
        menu.addActions(actions());
    }
    menu.exec(event->globalPos());
}

void TDBGrid::ConfirmAndDelete() {
    engine::Table* t = Table();
    if (!t || !t->Active() || !t->CanModify() || t->IsEmpty()) return;
    if (!ConfirmDeleteRecord(this)) return;
    DiscardEditor();
    Guarded([&] { t->Delete(); });
}

void TDBGrid::OnFocusChanged(QWidget* old, QWidget* now) {
    if (detached_ || !old || !now) return;
    bool wasIn = old == this || isAncestorOf(old);
    bool isIn = now == this || isAncestorOf(now);
    // Only a move to another control of the same window counts as leaving
    // the grid: dialogs and message boxes do not.
    if (wasIn && !isIn && now->window() == window())
        QMetaObject::invokeMethod(this, &TDBGrid::CancelOnExit, Qt::QueuedConnection);
}

void TDBGrid::CancelOnExit() {
    engine::Table* t = Table();
    if (!t || !t->Active()) return;
    QWidget* now = QApplication::focusWidget();
    if (!now || now == this || isAncestorOf(now) || now->window() != window()) return;
    if (t->State() == engine::dsInsert && !t->Modified()) Guarded([&] { t->Cancel(); });
}
