/*
 * Builds and runs the dialog that gathers a new table's format, file name, folder, code page,
 * fields and, where they apply, index tags, and creates the table when OK is pressed. Each field
 * is one row of cell widgets; RowValues and SetRowValues read and write a row, and the flag
 * filling_ keeps the controls' own signals from rechecking while code is writing them. Nearly
 * every edit ends in Recheck, which builds a definition from the controls with Definition, runs
 * the engine's checks on it, marks faulty cells and row headers, fills the fault list and enables
 * OK only while that list is empty. FormatChanged refills the type lists and code pages for the
 * chosen format, and OkBtnClick checks once more before creating the file.
 */
#include "shell/newtabledialog.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "engine/core/codepage.h"
#include "guibase/dialogframe.h"
#include "guibase/errorbox.h"
#include "tables/codepagemenu.h"

namespace {

using engine::NewField;
using engine::NewFieldType;
using engine::NewTableFormat;

// The byte count is passed with the data, so all of the string's bytes are read as UTF-8.
QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// A linear search of the format's type list by letter. It returns nullptr when the format lacks
// the letter; callers take that as an unknown type, mark it and leave its numbers open.
const NewFieldType* FindType(NewTableFormat format, char letter) {
    for (const NewFieldType& t : engine::NewFieldTypes(format))
        if (t.Letter == letter) return &t;
    return nullptr;
}

// The width a row takes when its type is picked: none for a type of fixed
// width, the type's own default, else a common width where one is needed.
int StartingWidth(const NewFieldType& type, int width) {
    // A MaxWidth of 0 means the type takes no width; the 0 it gets shows as a blank in the width
    // spin box.
    if (type.MaxWidth == 0) return 0;
    // For a type whose width column carries its decimals, any in-range value is kept, 0 included
    // when MinWidth is 0. For example, with a range of 0 to 4 and a default of 2, a width of 7
    // becomes 2.
    if (type.WidthIsDecimals) return width >= type.MinWidth && width <= type.MaxWidth ? width : type.DefaultWidth;
    // Here 0 means no width was given, so it is never kept. A width of 20 for a type taking 1 to
    // 254 stays 20.
    if (width != 0 && width >= type.MinWidth && width <= type.MaxWidth) return width;
    // A non-zero default wins; when the type also allows 0 and has no default, this returns 0,
    // meaning no width.
    if (type.DefaultWidth || type.MinWidth == 0) return type.DefaultWidth;
    // Otherwise 10, capped by the type's maximum: a type taking at most 8 starts at 8.
    return std::min(10, type.MaxWidth);
}

// Each fault gets a line of its own, because the joined text becomes the tool tip of a row's cells
// and header.
QString JoinFaults(const std::vector<std::string>& faults) {
    QStringList lines;
    for (const std::string& f : faults) lines << FromUtf8(f);
    return lines.join(QLatin1Char('\n'));
}

// MarkCell sets this style sheet on a cell widget that is at fault and clears it again with an
// empty one.
const char* const kMarkedStyle = "background-color: #ffc8c8;";

}  // namespace

// shownFormat_ starts at the first format, which is also the combo's first item and so the current
// one; FormatChanged at the end of the constructor sets it again.
TNewTableDialog::TNewTableDialog(const QString& folder, QWidget* parent)
    : QDialog(parent), shownFormat_(engine::NewTableFormats().front()) {
    SetDialogFrame(this);
    setObjectName(QStringLiteral("NewTableDialog"));
    setWindowTitle(QStringLiteral("New Table"));

    FormatBox = new QComboBox(this);
    FormatBox->setObjectName(QStringLiteral("FormatBox"));
    for (NewTableFormat f : engine::NewTableFormats())
        FormatBox->addItem(QString::fromLatin1(engine::NewTableFormatTitle(f)), int(f));

    NameEdit = new QLineEdit(this);
    NameEdit->setObjectName(QStringLiteral("NameEdit"));
    NameEdit->setPlaceholderText(QStringLiteral("File name"));
    // An empty folder argument shows the process's current directory, but it also keeps the tags
    // hidden (see tagsShown_ below).
    FolderEdit = new QLineEdit(folder.isEmpty() ? QDir::currentPath() : folder, this);
    FolderEdit->setObjectName(QStringLiteral("FolderEdit"));
    BrowseBtn = new QPushButton(QStringLiteral("&Browse..."), this);
    BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(FolderEdit, 1);
    folderRow->addWidget(BrowseBtn);

    CodePageBox = new QComboBox(this);
    CodePageBox->setObjectName(QStringLiteral("CodePageBox"));

    // The header labels follow the column constants from NameColumn to KeyColumn; InsertRow places
    // its cell widgets in the same order, so the two must be kept in step.
    FieldsTable = new QTableWidget(0, ColumnCount, this);
    FieldsTable->setObjectName(QStringLiteral("FieldsTable"));
    FieldsTable->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Width"),
                                            QStringLiteral("Decimals"), QStringLiteral("NULL"), QStringLiteral("Key")});
    FieldsTable->horizontalHeaderItem(WidthColumn)
        ->setToolTip(QStringLiteral("The width of the field; for a BCD field, its decimals"));
    FieldsTable->horizontalHeaderItem(NullColumn)->setToolTip(QStringLiteral("The field may hold NULL"));
    FieldsTable->horizontalHeaderItem(KeyColumn)->setToolTip(QStringLiteral("The field is part of the key"));
    FieldsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    FieldsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // Items are never edited; every field value lives in a cell widget put in place by InsertRow.
    FieldsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FieldsTable->horizontalHeader()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
    FieldsTable->horizontalHeader()->setMinimumSectionSize(40);
    FieldsTable->setColumnWidth(TypeColumn, 170);
    FieldsTable->setColumnWidth(WidthColumn, 72);
    FieldsTable->setColumnWidth(DecimalsColumn, 72);
    FieldsTable->setColumnWidth(NullColumn, 48);
    FieldsTable->setColumnWidth(KeyColumn, 44);

    AddBtn = new QPushButton(QStringLiteral("&Add"), this);
    AddBtn->setObjectName(QStringLiteral("AddBtn"));
    RemoveBtn = new QPushButton(QStringLiteral("&Remove"), this);
    RemoveBtn->setObjectName(QStringLiteral("RemoveBtn"));
    UpBtn = new QPushButton(QStringLiteral("Move &up"), this);
    UpBtn->setObjectName(QStringLiteral("UpBtn"));
    DownBtn = new QPushButton(QStringLiteral("Move &down"), this);
    DownBtn->setObjectName(QStringLiteral("DownBtn"));
    // With autoDefault off, Enter in a cell never presses these buttons, so it reaches OK, which
    // is the default button.
    for (QPushButton* b : {AddBtn, RemoveBtn, UpBtn, DownBtn}) b->setAutoDefault(false);
    auto* rowButtons = new QVBoxLayout;
    for (QPushButton* b : {AddBtn, RemoveBtn, UpBtn, DownBtn}) rowButtons->addWidget(b);
    rowButtons->addStretch(1);
    auto* fieldsRow = new QHBoxLayout;
    fieldsRow->addWidget(FieldsTable, 1);
    fieldsRow->addLayout(rowButtons);

    KeyNote = new QLabel(QStringLiteral("The key is made of the leading fields: tick Key on the first field and on "
                                        "each one that follows it, without a gap."),
                         this);
    KeyNote->setObjectName(QStringLiteral("KeyNote"));
    KeyNote->setWordWrap(true);

    // The tags section exists only when a folder was handed in, and even then TagsApply shows it
    // only for formats with a structural index.
    tagsShown_ = !folder.isEmpty();
    TagsLabel = new QLabel(QStringLiteral("&Tags of the structural index:"), this);
    TagsLabel->setObjectName(QStringLiteral("TagsLabel"));
    TagsTable = new QTableWidget(0, TagColumnCount, this);
    TagsTable->setObjectName(QStringLiteral("TagsTable"));
    TagsTable->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Key"), QStringLiteral("FOR"),
                                          QStringLiteral("Unique"), QStringLiteral("Descending"),
                                          QStringLiteral("Candidate")});
    TagsTable->horizontalHeader()->setSectionResizeMode(TagKeyColumn, QHeaderView::Stretch);
    TagsTable->setMaximumHeight(TagsTable->fontMetrics().height() * 7);
    TagsLabel->setBuddy(TagsTable);
    AddTagBtn = new QPushButton(QStringLiteral("Add ta&g"), this);
    AddTagBtn->setObjectName(QStringLiteral("AddTagBtn"));
    RemoveTagBtn = new QPushButton(QStringLiteral("Remove tag"), this);
    RemoveTagBtn->setObjectName(QStringLiteral("RemoveTagBtn"));
    for (QPushButton* b : {AddTagBtn, RemoveTagBtn}) b->setAutoDefault(false);
    auto* tagButtons = new QVBoxLayout;
    tagButtons->addWidget(AddTagBtn);
    tagButtons->addWidget(RemoveTagBtn);
    tagButtons->addStretch(1);
    auto* tagsRow = new QHBoxLayout;
    tagsRow->addWidget(TagsTable, 1);
    tagsRow->addLayout(tagButtons);

    FaultList = new QListWidget(this);
    FaultList->setObjectName(QStringLiteral("FaultList"));
    FaultList->setMaximumHeight(FaultList->fontMetrics().height() * 6);

    OkBtn = new QPushButton(QStringLiteral("OK"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Format:"), FormatBox);
    form->addRow(QStringLiteral("File &name:"), NameEdit);
    auto* folderLabel = new QLabel(QStringLiteral("F&older:"), this);
    folderLabel->setBuddy(FolderEdit);  // a row holding a layout gets no buddy of its own
    form->addRow(folderLabel, folderRow);
    form->addRow(QStringLiteral("Code &page:"), CodePageBox);
    auto* fieldsLabel = new QLabel(QStringLiteral("F&ields:"), this);
    fieldsLabel->setBuddy(FieldsTable);
    auto* faultsLabel = new QLabel(QStringLiteral("Faults:"), this);
    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addWidget(fieldsLabel);
    top->addLayout(fieldsRow, 1);
    top->addWidget(KeyNote);
    top->addWidget(TagsLabel);
    top->addLayout(tagsRow);
    top->addWidget(faultsLabel);
    top->addWidget(FaultList);
    top->addLayout(buttons);

    // Wraps a void member handler so that it runs inside Guarded; every signal below that edits
    // the table goes through this wrapper or an explicit Guarded call.
    auto guarded = [this](void (TNewTableDialog::*handler)()) {
        return [this, handler] { Guarded([this, handler] { (this->*handler)(); }); };
    };
    connect(FormatBox, &QComboBox::currentIndexChanged, this, guarded(&TNewTableDialog::FormatChanged));
    connect(NameEdit, &QLineEdit::textChanged, this, guarded(&TNewTableDialog::Recheck));
    connect(FolderEdit, &QLineEdit::textChanged, this, guarded(&TNewTableDialog::Recheck));
    // FillCodePages clears and refills this box, which fires currentIndexChanged several times;
    // filling_ drops those signals, and FillCodePages' caller rechecks once.
    connect(CodePageBox, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_) Guarded([this] { Recheck(); });
    });
    // AddField and AddTag return a row number, so they cannot be passed to guarded, which takes
    // only member functions returning void.
    connect(AddBtn, &QPushButton::clicked, this, [this] { Guarded([this] { AddField(); }); });
    connect(RemoveBtn, &QPushButton::clicked, this, guarded(&TNewTableDialog::RemoveField));
    connect(UpBtn, &QPushButton::clicked, this, guarded(&TNewTableDialog::MoveFieldUp));
    connect(DownBtn, &QPushButton::clicked, this, guarded(&TNewTableDialog::MoveFieldDown));
    connect(BrowseBtn, &QPushButton::clicked, this, guarded(&TNewTableDialog::BrowseBtnClick));
    connect(AddTagBtn, &QPushButton::clicked, this, [this] { Guarded([this] { AddTag(); }); });
    connect(RemoveTagBtn, &QPushButton::clicked, this, guarded(&TNewTableDialog::RemoveTag));
    // Each setItem in AddTag fires itemChanged; filling_ keeps a half-built tag row from being
    // checked.
    connect(TagsTable, &QTableWidget::itemChanged, this, [this] {
        if (!filling_) Guarded([this] { Recheck(); });
    });
    connect(OkBtn, &QPushButton::clicked, this, guarded(&TNewTableDialog::OkBtnClick));
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    // Moving the current cell changes what the row buttons can do but not the definition, so it
    // needs no recheck.
    connect(FieldsTable, &QTableWidget::currentCellChanged, this, [this] { UpdateButtons(); });
    // Activating a fault, by double-click or Enter, takes the user to the row it is about, when
    // Recheck tied it to one.
    connect(FaultList, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        Guarded([this, item] { ShowFaultyRow(item); });
    });

    // FormatChanged must come first: it settles the code pages and hidden columns, and AddField
    // then gives the first row the first type of the current format.
    FormatChanged();
    AddField();
    resize(720, 540);
}

// ---- reading and writing the controls ------------------------------------------

NewTableFormat TNewTableDialog::Format() const { return NewTableFormat(FormatBox->currentData().toInt()); }

// These accessors dereference nothing themselves, but every caller uses the result directly, so
// row must be an existing row.
QLineEdit* TNewTableDialog::NameCell(int row) const {
    return qobject_cast<QLineEdit*>(FieldsTable->cellWidget(row, NameColumn));
}
QComboBox* TNewTableDialog::TypeCell(int row) const {
    return qobject_cast<QComboBox*>(FieldsTable->cellWidget(row, TypeColumn));
}
QSpinBox* TNewTableDialog::WidthCell(int row) const {
    return qobject_cast<QSpinBox*>(FieldsTable->cellWidget(row, WidthColumn));
}
QSpinBox* TNewTableDialog::DecimalsCell(int row) const {
    return qobject_cast<QSpinBox*>(FieldsTable->cellWidget(row, DecimalsColumn));
}
QCheckBox* TNewTableDialog::NullCell(int row) const {
    return qobject_cast<QCheckBox*>(FieldsTable->cellWidget(row, NullColumn));
}
QCheckBox* TNewTableDialog::KeyCell(int row) const {
    return qobject_cast<QCheckBox*>(FieldsTable->cellWidget(row, KeyColumn));
}

// The "fault" property is the mark left by MarkCell; a missing widget counts as unmarked.
bool TNewTableDialog::CellMarked(int row, int column) const {
    QWidget* cell = FieldsTable->cellWidget(row, column);
    return cell && cell->property("fault").toBool();
}

// The type combo's item data holds the type letter as an int, put there by FillTypes.
TNewTableDialog::Row TNewTableDialog::RowValues(int row) const {
    Row r;
    r.name = NameCell(row)->text();
    r.type = char(TypeCell(row)->currentData().toInt());
    r.width = WidthCell(row)->value();
    r.decimals = DecimalsCell(row)->value();
    r.nullable = NullCell(row)->isChecked();
    r.key = KeyCell(row)->isChecked();
    return r;
}

// filling_ is saved and restored rather than cleared, so a caller such as SetFields that set it
// keeps its suppression through nested calls.
void TNewTableDialog::SetRowValues(int row, const Row& values) {
    const bool was = filling_;
    filling_ = true;
    NameCell(row)->setText(values.name);
    FillTypes(TypeCell(row), values.type);
    WidthCell(row)->setValue(values.width);
    DecimalsCell(row)->setValue(values.decimals);
    NullCell(row)->setChecked(values.nullable);
    KeyCell(row)->setChecked(values.key);
    filling_ = was;
    // Run after filling_ is restored, so the enabled state of width and decimals follows the new
    // type and numbers.
    UpdateRowControls(row);
}

// Signals stay blocked while the list is rebuilt, so clearing and refilling never runs
// TypeChanged; the earlier blocking state is put back at the end.
void TNewTableDialog::FillTypes(QComboBox* box, char letter) const {
    const bool blocked = box->blockSignals(true);
    box->clear();
    const NewTableFormat format = Format();
    for (const NewFieldType& t : engine::NewFieldTypes(format))
        box->addItem(QStringLiteral("%1  %2").arg(QLatin1Char(t.Letter)).arg(QString::fromLatin1(t.Name)), int(t.Letter));
    // A type the format does not have stays on show, marked, until the user
    // picks another.
    if (letter && !FindType(format, letter))
        box->addItem(QStringLiteral("%1  (not in %2)")
                         .arg(QLatin1Char(letter))
                         .arg(QString::fromLatin1(engine::NewTableFormatTitle(format))),
                     int(letter));
    // A letter of 0 picks the first type. A letter that is not found (-1) also falls back to the
    // first entry through the max below.
    const int at = letter ? box->findData(int(letter)) : 0;
    box->setCurrentIndex(std::max(0, at));
    box->blockSignals(blocked);
}

// Builds the six cell widgets of a new row; setCellWidget gives them to the table, and removeRow
// later destroys them.
void TNewTableDialog::InsertRow(int row, const Row& values) {
    FieldsTable->insertRow(row);
    auto* name = new QLineEdit;
    name->setFrame(false);
    auto* type = new QComboBox;
    auto* width = new QSpinBox;
    // 0 shows as a blank through the special value text, matching StartingWidth's use of 0 for no
    // width.
    width->setRange(0, 65535);
    width->setSpecialValueText(QStringLiteral(" "));  // no width given
    width->setFrame(false);
    auto* decimals = new QSpinBox;
    decimals->setRange(0, 99);
    decimals->setFrame(false);
    auto* nullable = new QCheckBox;
    auto* key = new QCheckBox;
    const QList<QWidget*> cells = {name, type, width, decimals, nullable, key};
    for (int c = 0; c < ColumnCount; ++c) {
        FieldsTable->setCellWidget(row, c, cells[c]);
        // Through eventFilter, focusing any cell widget makes its cell the table's current one, so
        // the row buttons act on the row being edited.
        cells[c]->installEventFilter(this);
    }
    auto recheck = [this] {
        if (!filling_) Guarded([this] { Recheck(); });
    };
    connect(name, &QLineEdit::textChanged, this, recheck);
    // The row is looked up when the signal fires, not captured here, because inserting, removing
    // or moving rows changes row numbers.
    connect(type, &QComboBox::currentIndexChanged, this, [this, type] {
        if (filling_) return;
        Guarded([this, type] {
            TypeChanged(RowOf(type, TypeColumn));
            Recheck();
        });
    });
    connect(width, &QSpinBox::valueChanged, this, recheck);
    connect(decimals, &QSpinBox::valueChanged, this, recheck);
    connect(nullable, &QCheckBox::toggled, this, recheck);
    connect(key, &QCheckBox::toggled, this, recheck);
    // Recheck writes the row number, warning icon and tool tip into this item and dereferences it
    // without a check, so every row needs one.
    FieldsTable->setVerticalHeaderItem(row, new QTableWidgetItem);
    // This does not recheck; each caller of InsertRow rechecks once after all its rows are in.
    SetRowValues(row, values);
}

// A linear scan of one column; -1 when the widget is not found there.
int TNewTableDialog::RowOf(const QWidget* cell, int column) const {
    for (int r = 0; r < FieldsTable->rowCount(); ++r)
        if (FieldsTable->cellWidget(r, column) == cell) return r;
    return -1;
}

void TNewTableDialog::UpdateRowControls(int row) {
    const NewFieldType* type = FindType(Format(), char(TypeCell(row)->currentData().toInt()));
    // A number the type does not take stays open while it is given (after a
    // format switch): it is at fault, and the user clears it there. A type
    // the format lacks keeps both open.
    QSpinBox* width = WidthCell(row);
    QSpinBox* decimals = DecimalsCell(row);
    // A type with MaxWidth 0 and width 0 disables the box; after a format switch that left a width
    // of 5, the box stays enabled so the user can clear the faulty 5.
    width->setEnabled(!type || type->MaxWidth > 0 || width->value() != 0);
    // Decimals are open for a type with MaxDecimals of 0 or more whose width column is not its
    // decimals, or while a value is still given.
    decimals->setEnabled(!type || (type->MaxDecimals >= 0 && !type->WidthIsDecimals) || decimals->value() != 0);
}

void TNewTableDialog::TypeChanged(int row) {
    // -1 comes from RowOf when the type box is no longer in the table.
    if (row < 0) return;
    Row r = RowValues(row);
    const NewFieldType* type = FindType(Format(), r.type);
    // Picking the "not in" entry of a type the format lacks changes nothing; Recheck marks it.
    if (!type) return;
    r.width = StartingWidth(*type, r.width);
    // A type without decimals, or whose width column holds them, starts with none.
    if (type->MaxDecimals < 0 || type->WidthIsDecimals) r.decimals = 0;
    SetRowValues(row, r);  // also drops a type the format lacks from the list
}

// Reads every control into the engine's definition. The code page is set only for formats that
// have one, NULL ticks count only where the format allows them, key ticks only for Paradox, and
// tags only while TagsApply holds.
engine::NewTableDefinition TNewTableDialog::Definition() const {
    engine::NewTableDefinition d;
    d.Format = Format();
    if (engine::FormatHasCodePage(d.Format)) d.CodePage = CodePageBox->currentData().toInt();
    const bool nullable = engine::FormatHasNullableFields(d.Format);
    const bool paradox = engine::IsParadoxFormat(d.Format);
    for (int row = 0; row < FieldsTable->rowCount(); ++row) {
        const Row r = RowValues(row);
        NewField f;
        f.Name = r.name.toStdString();
        f.Type = r.type;
        f.Width = r.width;
        f.Decimals = r.decimals;
        f.Nullable = nullable && r.nullable;
        d.Fields.push_back(std::move(f));
        // Every ticked row is named in row order, gaps included; Recheck reports a gap at the row
        // where it occurs.
        if (paradox && r.key) d.KeyFields.push_back(d.Fields.back().Name);
    }
    if (TagsApply()) {
        auto text = [this](int row, int column) {
            const QTableWidgetItem* item = TagsTable->item(row, column);
            // A tag cell without an item reads as an empty string.
            return item ? item->text().trimmed().toStdString() : std::string();
        };
        auto ticked = [this](int row, int column) {
            const QTableWidgetItem* item = TagsTable->item(row, column);
            return item && item->checkState() == Qt::Checked;
        };
        for (int row = 0; row < TagsTable->rowCount(); ++row) {
            engine::NewTag t;
            t.Name = text(row, TagNameColumn);
            t.KeyExpression = text(row, TagKeyColumn);
            t.ForExpression = text(row, TagForColumn);
            t.Unique = ticked(row, TagUniqueColumn);
            t.Descending = ticked(row, TagDescendingColumn);
            // A Candidate tick is ignored outside Visual FoxPro, where its column is hidden but
            // earlier ticks may remain.
            t.Candidate = d.Format == NewTableFormat::VisualFoxPro && ticked(row, TagCandidateColumn);
            d.Tags.push_back(std::move(t));
        }
    }
    return d;
}

bool TNewTableDialog::TagsApply() const { return tagsShown_ && engine::FormatHasStructuralIndex(Format()); }

void TNewTableDialog::UpdateTagControls() {
    const bool shown = TagsApply();
    for (QWidget* w : {static_cast<QWidget*>(TagsLabel), static_cast<QWidget*>(TagsTable),
                       static_cast<QWidget*>(AddTagBtn), static_cast<QWidget*>(RemoveTagBtn)})
        w->setVisible(shown);
    // Only Visual FoxPro shows the Candidate column, matching what Definition reads.
    TagsTable->setColumnHidden(TagCandidateColumn, Format() != NewTableFormat::VisualFoxPro);
    RemoveTagBtn->setEnabled(TagsTable->currentRow() >= 0);
}

// Appends a tag row with the given texts and three unticked check boxes, makes it current and
// rechecks once.
int TNewTableDialog::AddTag(const QString& name, const QString& key, const QString& forText) {
    filling_ = true;
    const int row = TagsTable->rowCount();
    TagsTable->insertRow(row);
    TagsTable->setItem(row, TagNameColumn, new QTableWidgetItem(name));
    TagsTable->setItem(row, TagKeyColumn, new QTableWidgetItem(key));
    TagsTable->setItem(row, TagForColumn, new QTableWidgetItem(forText));
    for (int c : {int(TagUniqueColumn), int(TagDescendingColumn), int(TagCandidateColumn)}) {
        auto* item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        TagsTable->setItem(row, c, item);
    }
    // filling_ is cleared unconditionally rather than restored, after all the items are in, so the
    // itemChanged signals from setItem are ignored.
    filling_ = false;
    TagsTable->setCurrentCell(row, TagNameColumn);
    Recheck();
    return row;
}

void TNewTableDialog::RemoveTag() {
    const int row = TagsTable->currentRow();
    if (row < 0) return;
    TagsTable->removeRow(row);
    Recheck();
}

// The whole path for the new file, or empty when there is no name. A file-name part without a dot
// gets the format's extension: "stock" in folder "/data" with ".dbf" becomes "/data/stock.dbf". An
// absolute name ignores the folder, and an empty folder means the current directory.
QString TNewTableDialog::Path() const {
    QString name = NameEdit->text().trimmed();
    if (name.isEmpty()) return {};
    if (!QFileInfo(name).fileName().contains(QLatin1Char('.')))
        name += QString::fromLatin1(engine::NewTableExtension(Format()));
    if (QFileInfo(name).isAbsolute()) return QDir::cleanPath(name);
    QString folder = FolderEdit->text().trimmed();
    if (folder.isEmpty()) folder = QDir::currentPath();
    return QDir::cleanPath(QDir(folder).absoluteFilePath(name));
}

// The fault texts as Recheck last listed them.
QStringList TNewTableDialog::Faults() const {
    QStringList list;
    for (int i = 0; i < FaultList->count(); ++i) list << FaultList->item(i)->text();
    return list;
}

// ---- the format and its code pages ---------------------------------------------

void TNewTableDialog::FillCodePages() {
    const NewTableFormat format = Format();
    // The choice is read before the box is cleared, so it can be found again in the new list.
    const int chosen = CodePageBox->currentData().toInt();
    filling_ = true;
    CodePageBox->clear();
    if (engine::IsDbfFormat(format)) CodePageBox->addItem(QStringLiteral("None (no code page mark)"), 0);
    if (format == NewTableFormat::Csv) CodePageBox->addItem(QStringLiteral("UTF-8"), 0);
    if (engine::FormatHasCodePage(format))
        for (int number : OfferedCodePages()) {
            // For DBF formats a page is offered only when it has a language driver; for the others
            // only when it is single-byte.
            const bool named = engine::IsDbfFormat(format) ? engine::LanguageDriverFromCodePage(number) != 0
                                                           : engine::CodePage::Get(number).SingleByte();
            if (named) CodePageBox->addItem(CodePageTitle(number), number);
        }
    // The choice is kept where the new format can name it; Paradox names
    // one always, Windows Latin 1 unless another is chosen.
    int at = CodePageBox->findData(chosen);
    // A chosen 0 under Paradox means none, which Paradox cannot hold, so it takes the page the
    // engine picks for a definition with no code page given; when that is not listed either, the
    // first entry is taken.
    if (at < 0 || (chosen == 0 && engine::IsParadoxFormat(format)))
        at = std::max(0, CodePageBox->findData(engine::NewTableCodePage({format, {}, 0, {}, {}})));
    CodePageBox->setCurrentIndex(at);
    // For a format without a code page the list stays filled but cannot be changed, and Definition
    // ignores it.
    CodePageBox->setEnabled(engine::FormatHasCodePage(format));
    filling_ = false;
}

void TNewTableDialog::FormatChanged() {
    const NewTableFormat format = Format();
    // A name with the extension of a table format takes the new format's, in
    // the same letter case (a text table keeps ".csv" as well as ".txt").
    const QString name = NameEdit->text();
    // A dot in the first place is not taken as the start of an extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot > 0 ? name.mid(dot + 1) : QString();
    const QString wanted = QString::fromLatin1(engine::NewTableExtension(format)).mid(1);
    const QStringList tableExts = {QStringLiteral("dbf"), QStringLiteral("db"), QStringLiteral("txt"), QStringLiteral("csv")};
    const bool kept = ext.compare(wanted, Qt::CaseInsensitive) == 0 ||
                      (format == NewTableFormat::Csv && ext.compare(QStringLiteral("csv"), Qt::CaseInsensitive) == 0);
    // For example, "Stock.DBF" switched to a ".db" format becomes "Stock.DB", and "stock.Dbf"
    // becomes "stock.db", since only an all-capital extension keeps capitals. "stock.xls" is left
    // alone because it is not a table extension.
    if (!kept && tableExts.contains(ext.toLower()))
        NameEdit->setText(name.left(dot + 1) + (ext == ext.toUpper() ? wanted.toUpper() : wanted));
    shownFormat_ = format;
    FillCodePages();
    FieldsTable->setColumnHidden(NullColumn, !engine::FormatHasNullableFields(format));
    FieldsTable->setColumnHidden(KeyColumn, !engine::IsParadoxFormat(format));
    KeyNote->setVisible(engine::IsParadoxFormat(format));
    // Every row keeps what the user gave; a type the format lacks is marked
    // by the check that follows.
    for (int row = 0; row < FieldsTable->rowCount(); ++row) {
        // The current letter is passed back in, so a type the new format lacks stays in its box as
        // a marked "not in" entry instead of being replaced.
        const bool was = filling_;
        filling_ = true;
        FillTypes(TypeCell(row), char(TypeCell(row)->currentData().toInt()));
        filling_ = was;
        UpdateRowControls(row);
    }
    Recheck();
}

// ---- rows ----------------------------------------------------------------------

int TNewTableDialog::AddField() {
    const int current = FieldsTable->currentRow();
    // The new row goes just below the current row, or at the end when there is none: with row 2
    // current, it becomes row 3.
    const int row = current >= 0 ? current + 1 : FieldsTable->rowCount();
    // This takes the format's type list to have at least one type.
    const NewFieldType& first = engine::NewFieldTypes(Format()).front();
    Row r;
    r.type = first.Letter;
    r.width = StartingWidth(first, 0);
    InsertRow(row, r);
    FieldsTable->setCurrentCell(row, NameColumn);
    NameCell(row)->setFocus();
    Recheck();
    return row;
}

// Replaces all rows with the given fields; filling_ stays set across all the inserts, and a single
// Recheck follows. Key ticks are not taken from the fields.
void TNewTableDialog::SetFields(const std::vector<engine::NewField>& fields) {
    const bool was = filling_;
    filling_ = true;
    FieldsTable->setRowCount(0);
    for (const NewField& f : fields) {
        Row r;
        r.name = FromUtf8(f.Name);
        r.type = f.Type;
        r.width = f.Width;
        r.decimals = f.Decimals;
        r.nullable = f.Nullable;
        InsertRow(FieldsTable->rowCount(), r);
    }
    filling_ = was;
    if (FieldsTable->rowCount() > 0) FieldsTable->setCurrentCell(0, NameColumn);
    Recheck();
}

void TNewTableDialog::RemoveField() {
    const int row = FieldsTable->currentRow();
    if (row < 0) return;
    FieldsTable->removeRow(row);
    // The current cell stays at the same index, or moves to the new last row when the last row was
    // removed.
    if (FieldsTable->rowCount() > 0) FieldsTable->setCurrentCell(std::min(row, FieldsTable->rowCount() - 1), NameColumn);
    Recheck();
}

// Values move between rows while the widgets stay put, so each widget's connections, which find
// their row by the widget, stay right.
void TNewTableDialog::SwapRows(int a, int b) {
    const Row ra = RowValues(a), rb = RowValues(b);
    SetRowValues(a, rb);
    SetRowValues(b, ra);
}

void TNewTableDialog::MoveFieldUp() {
    const int row = FieldsTable->currentRow();
    if (row <= 0) return;
    SwapRows(row, row - 1);
    // The cursor follows the moved field and keeps its column.
    FieldsTable->setCurrentCell(row - 1, FieldsTable->currentColumn());
    Recheck();
}

void TNewTableDialog::MoveFieldDown() {
    const int row = FieldsTable->currentRow();
    if (row < 0 || row + 1 >= FieldsTable->rowCount()) return;
    SwapRows(row, row + 1);
    FieldsTable->setCurrentCell(row + 1, FieldsTable->currentColumn());
    Recheck();
}

void TNewTableDialog::UpdateButtons() {
    const int row = FieldsTable->currentRow(), rows = FieldsTable->rowCount();
    RemoveBtn->setEnabled(row >= 0 && row < rows);
    UpBtn->setEnabled(row > 0 && row < rows);
    DownBtn->setEnabled(row >= 0 && row + 1 < rows);
}

// The focus event is never consumed; this only moves the table's current cell to the focused
// widget's row and column.
bool TNewTableDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn)
        if (auto* cell = qobject_cast<QWidget*>(watched))
            for (int c = 0; c < ColumnCount; ++c)
                if (int row = RowOf(cell, c); row >= 0) {
                    if (row != FieldsTable->currentRow() || c != FieldsTable->currentColumn())
                        FieldsTable->setCurrentCell(row, c);
                    break;
                }
    return QDialog::eventFilter(watched, event);
}

// ---- checks --------------------------------------------------------------------

void TNewTableDialog::MarkCell(int row, int column, bool fault, const QString& tip) {
    // The tool tip is always written, since the faults can change while the mark stays; the style
    // sheet changes only when the mark flips.
    QWidget* cell = FieldsTable->cellWidget(row, column);
    cell->setToolTip(tip);
    if (cell->property("fault").toBool() == fault) return;
    cell->setProperty("fault", fault);
    cell->setStyleSheet(fault ? QString::fromLatin1(kMarkedStyle) : QString());
}

void TNewTableDialog::Recheck() {
    UpdateTagControls();
    const engine::NewTableDefinition definition = Definition();
    const NewTableFormat format = definition.Format;
    const int codePage = engine::NewTableCodePage(definition);
    const NewFieldType& plain = engine::NewFieldTypes(format).front();
    const std::vector<std::string> tableFaults = engine::CheckNewTable(definition);
    std::map<std::string, int> faultRows;  // each fault of a row, to find the row from the list
    std::vector<NewField> before;
    bool keyGap = false;  // a field before this one is not in the key
    for (int row = 0; row < FieldsTable->rowCount(); ++row) {
        const NewField& field = definition.Fields[size_t(row)];
        // The fields before this one are passed so the engine can check this field against them,
        // as a duplicate name would need.
        std::vector<std::string> faults = engine::CheckNewField(format, field, codePage, before);
        // Which cells the faults are about: each part checked again beside
        // parts that are sure to pass.
        const NewField plainType{field.Name, plain.Letter, StartingWidth(plain, 0), 0, false};
        const bool nameFault = !engine::CheckNewField(format, plainType, codePage, before).empty();
        const NewFieldType* type = FindType(format, field.Type);
        bool widthFault = false, decimalsFault = false;
        if (type) {
            // The name "A", with no fields before it, isolates type and width. Decimals are at
            // fault only when adding them adds faults: 1 fault with the width alone and 2 with
            // decimals marks both cells.
            const NewField plainName{"A", field.Type, field.Width, 0, false};
            const size_t widthFaults = engine::CheckNewField(format, plainName, codePage, {}).size();
            NewField withDecimals = plainName;
            withDecimals.Decimals = field.Decimals;
            widthFault = widthFaults > 0;
            decimalsFault = engine::CheckNewField(format, withDecimals, codePage, {}).size() > widthFaults;
        }
        const bool key = engine::IsParadoxFormat(format) && RowValues(row).key;
        // Once any row is not a key, a later key tick is a gap. Ticks on rows 1 and 3 but not row
        // 2 mark row 3.
        const bool keyFault = key && (keyGap || (type && !type->CanBeKey));
        keyGap |= !key;
        if (keyFault) {
            // The table's check tells what is wrong with the key, by field.
            const std::string about = "Key field '" + field.Name + "'";
            size_t found = 0;
            for (const std::string& f : tableFaults)
                if (f.rfind(about, 0) == 0) faults.push_back(f), ++found;
            // When the table's check names nothing about this key, the rule shown under the table
            // stands for the fault.
            if (!found) faults.push_back(KeyNote->text().toStdString());
        }
        // emplace keeps the first row for a fault text, so a fault shared by rows leads to the
        // first of them.
        for (const std::string& f : faults) faultRows.emplace(f, row);
        const QString tip = JoinFaults(faults);
        UpdateRowControls(row);
        MarkCell(row, NameColumn, nameFault, tip);
        MarkCell(row, TypeColumn, !type, tip);
        MarkCell(row, WidthColumn, widthFault, tip);
        MarkCell(row, DecimalsColumn, decimalsFault, tip);
        MarkCell(row, NullColumn, false, tip);
        MarkCell(row, KeyColumn, keyFault, tip);
        QTableWidgetItem* header = FieldsTable->verticalHeaderItem(row);
        header->setText(QString::number(row + 1));
        header->setIcon(faults.empty() ? QIcon() : style()->standardIcon(QStyle::SP_MessageBoxWarning));
        header->setToolTip(tip);
        // Only now does this field join the ones the next rows are checked against.
        before.push_back(field);
    }

    FaultList->clear();
    // The file-name faults come from the dialog itself. A dangling symbolic link counts as
    // existing too, since exists() is false for it but creating the file would still follow it.
    if (NameEdit->text().trimmed().isEmpty())
        FaultList->addItem(QStringLiteral("The table needs a file name"));
    else if (const QString path = Path(); QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        FaultList->addItem(QStringLiteral("%1 exists").arg(path));
    for (const std::string& fault : tableFaults) {
        auto* item = new QListWidgetItem(FromUtf8(fault), FaultList);
        // Only a table fault whose exact text some row also gave gets a row; ShowFaultyRow ignores
        // the others.
        if (auto found = faultRows.find(fault); found != faultRows.end()) item->setData(Qt::UserRole, found->second);
    }
    // The name and file faults count too, so OK stays disabled until every fault is gone.
    OkBtn->setEnabled(FaultList->count() == 0);
    UpdateButtons();
}

void TNewTableDialog::ShowFaultyRow(QListWidgetItem* item) {
    bool ok = false;
    const int row = item ? item->data(Qt::UserRole).toInt(&ok) : -1;
    if (!ok || row < 0 || row >= FieldsTable->rowCount()) return;
    int column = NameColumn;
    for (int c = 0; c < ColumnCount; ++c)
        if (CellMarked(row, c) && !FieldsTable->isColumnHidden(c)) {
            column = c;
            break;
        }
    FieldsTable->setCurrentCell(row, column);
    FieldsTable->scrollTo(FieldsTable->model()->index(row, column));
    FieldsTable->cellWidget(row, column)->setFocus();
}

// ---- commands ------------------------------------------------------------------

void TNewTableDialog::BrowseBtnClick() {
    const NewTableFormat format = Format();
    const QString ext = QString::fromLatin1(engine::NewTableExtension(format));
    QString patterns = QLatin1Char('*') + ext;
    // A text table offers both its own extension and "*.csv", matching FormatChanged, which keeps
    // either.
    if (format == NewTableFormat::Csv) patterns += QStringLiteral(" *.csv");
    QFileDialog chooser(this, QStringLiteral("New table"));
    chooser.setObjectName(QStringLiteral("NewTableChooser"));
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    // An existing name is refused in the dialog's list of faults: nothing is
    // ever replaced, so there is nothing to confirm.
    chooser.setOption(QFileDialog::DontConfirmOverwrite);
    chooser.setNameFilters({QStringLiteral("%1 tables (%2)").arg(FormatBox->currentText(), patterns),
                            QStringLiteral("All files (*)")});
    // The default suffix is the extension without its dot, as QFileDialog expects.
    chooser.setDefaultSuffix(ext.mid(1));
    const QString path = Path();
    // With no name yet the dialog starts in the folder edit's directory; otherwise in the
    // directory of the path the dialog would create.
    chooser.setDirectory(path.isEmpty() ? FolderEdit->text() : QFileInfo(path).absolutePath());
    if (!path.isEmpty()) chooser.selectFile(QFileInfo(path).fileName());
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
    const QFileInfo chosen(chooser.selectedFiles().first());
    // Setting both edits runs Recheck once for each.
    FolderEdit->setText(chosen.absolutePath());
    NameEdit->setText(chosen.fileName());
}

void TNewTableDialog::OkBtnClick() {
    // Checked again at the moment of creation, since the file may have come into being after the
    // last check.
    Recheck();
    if (!OkBtn->isEnabled()) return;
    // The path is turned into the file system's encoding for the engine; accept is reached only
    // when CreateTable returns normally.
    engine::CreateTable(QFile::encodeName(Path()).toStdString(), Definition());
    accept();
}
