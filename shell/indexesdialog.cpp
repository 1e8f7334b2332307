/*
 * Shows the index orders of a table window's table and lets the user add or drop them.
 * TNewIndexDialog gathers one definition and reruns Recheck on every edit; Recheck lists Faults
 * (ParadoxFaults for Paradox tables) and enables OK only when that list is empty. Definition turns
 * the fields into an engine::IndexDefinition. TIndexesDialog fills a grid from the table's orders
 * and opens TNewIndexDialog for New… or asks before Delete. It runs CreateIndex or DropIndex
 * through RunWork on the window's work strip, where running_ locks the buttons and turns Close
 * into a cancel. After the work the grid is read again, and single-key files are attached to the
 * window or dropped from its remembered and opened indexes.
 */
#include "shell/indexesdialog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "engine/io/file.h"
#include "engine/xbase/index_keys.h"
#include "engine/xbase/xbase_expr.h"
#include "guibase/dialogframe.h"
#include "guibase/errorbox.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/indexorders.h"
#include "tables/workstrip.h"

namespace {

// Converts using the std::string's explicit byte count, so a zero byte inside the text does not
// cut it short.
QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
std::string ToUtf8(const QString& s) { return s.toUtf8().toStdString(); }

// Matches "FoxPro" anywhere in the format name, so Visual FoxPro formats count as FoxPro too.
// IsVisualFoxPro and IsParadox instead require the name to start with their text, because rfind at
// position 0 is a prefix test.
bool IsFoxPro(const engine::Table& table) { return table.Facts().Format.find("FoxPro") != std::string::npos; }
bool IsVisualFoxPro(const engine::Table& table) { return table.Facts().Format.rfind("Visual FoxPro", 0) == 0; }
bool IsParadox(const engine::Table& table) { return table.Facts().Format.rfind("Paradox", 0) == 0; }
// A Paradox table lists its primary key first when it has one.
bool IsPrimaryKey(const engine::Table& table, const engine::TableOrder& o) {
    // (a keyed table whose .PX is missing lists it without a file)
    return IsParadox(table) && (o.IndexFile.empty() || engine::ToUpperAscii(engine::ExtensionOf(o.IndexFile)) == ".PX");
}
// True when any order passes IsPrimaryKey. A table that is not Paradox therefore never has one.
bool HasPrimaryKey(const engine::Table& table) {
    for (const auto& o : table.Orders())
        if (IsPrimaryKey(table, o)) return true;
    return false;
}

// .NDX, .NTX and .IDX files hold one order each. The extension is upper-cased first, so "cust.ndx"
// matches. Any other extension, or none, is treated as a file that may hold several tags.
bool SingleKeyFile(const std::string& name) {
    const std::string ext = engine::ToUpperAscii(engine::ExtensionOf(name));
    return ext == ".NDX" || ext == ".NTX" || ext == ".IDX";
}

// A tag name as the compound index files keep one: up to 10 Latin letters,
// digits and '_', not starting with a digit.
bool ValidTag(const QString& tag) {
    // For example, "" and "1ST" fail here, an 11-character name fails on its size, and "NAME_IDX"
    // goes on to the character check.
    if (tag.isEmpty() || tag.size() > 10 || tag[0].isDigit()) return false;
    for (QChar c : tag)
        if (!(c == QLatin1Char('_') || (c.unicode() < 128 && c.isLetterOrNumber()))) return false;
    return true;
}

}  // namespace

// ---- a new order ---------------------------------------------------------------

TNewIndexDialog::TNewIndexDialog(engine::Table& table, QWidget* parent) : QDialog(parent), table_(table) {
    SetDialogFrame(this);
    setObjectName(QStringLiteral("NewIndexDialog"));
    setWindowTitle(QStringLiteral("New Index"));
    // The file name's base, e.g. "people.dbf" gives "people". It is shown in the first entry as
    // "people.mdx", or "people.cdx" for FoxPro.
    const QString base = QFileInfo(FromUtf8(table.TableName())).completeBaseName();
    const bool fox = IsFoxPro(table);
    paradox_ = IsParadox(table);

    TargetBox = new QComboBox(this);
    TargetBox->setObjectName(QStringLiteral("TargetBox"));
    // The first entry's data is an empty string. Definition and Faults read that as a tag of the
    // structural index, or as a Paradox secondary index.
    if (paradox_)
        TargetBox->addItem(QStringLiteral("Secondary index of %1").arg(base), QString());
    else
        TargetBox->addItem(QStringLiteral("Tag of the structural index (%1%2)").arg(base, fox ? QStringLiteral(".cdx")
                                                                                         : QStringLiteral(".mdx")),
                       QString());
    // Paradox gets no other entry, FoxPro gets .idx only, and other tables get .ndx and .ntx. Each
    // entry's data is the extension that Definition adds to a bare file name.
    if (paradox_) {
    } else if (fox) {
        TargetBox->addItem(QStringLiteral("New .idx file"), QStringLiteral(".idx"));
    } else {
        TargetBox->addItem(QStringLiteral("New .ndx file"), QStringLiteral(".ndx"));
        TargetBox->addItem(QStringLiteral("New .ntx file"), QStringLiteral(".ntx"));
    }
    TagEdit = new QLineEdit(this);
    TagEdit->setObjectName(QStringLiteral("TagEdit"));
    KeyEdit = new QLineEdit(this);
    KeyEdit->setObjectName(QStringLiteral("KeyEdit"));
    KeyEdit->setPlaceholderText(QStringLiteral("e.g. UPPER(NAME) or STR(AGE,3)+NAME"));
    ForEdit = new QLineEdit(this);
    ForEdit->setObjectName(QStringLiteral("ForEdit"));
    ForEdit->setPlaceholderText(QStringLiteral("every record"));
    UniqueBox = new QCheckBox(QStringLiteral("&Unique: one record for each key"), this);
    UniqueBox->setObjectName(QStringLiteral("UniqueBox"));
    DescendingBox = new QCheckBox(QStringLiteral("&Descending"), this);
    DescendingBox->setObjectName(QStringLiteral("DescendingBox"));
    CandidateBox = new QCheckBox(QStringLiteral("&Candidate: a repeated key is refused"), this);
    CandidateBox->setObjectName(QStringLiteral("CandidateBox"));
    CandidateBox->setVisible(IsVisualFoxPro(table));
    if (paradox_) {
        // A Paradox index is a list of fields; its name is needed for more
        // than one field (one field alone gives the field's own index).
        KeyEdit->setPlaceholderText(QStringLiteral("e.g. City or City, Name"));
        TagEdit->setPlaceholderText(QStringLiteral("the field's name, for one field"));
        // Paradox indexes have no FOR, unique, descending or candidate option, and Definition
        // returns before reading these widgets.
        ForEdit->setVisible(false);
        UniqueBox->setVisible(false);
        DescendingBox->setVisible(false);
        CandidateBox->setVisible(false);
    }
    FaultLabel = new QLabel(this);
    FaultLabel->setObjectName(QStringLiteral("FaultLabel"));
    FaultLabel->setWordWrap(true);
    // Plain text, so field names and parser messages shown here are never read as rich text.
    FaultLabel->setTextFormat(Qt::PlainText);
    FaultLabel->setStyleSheet(QStringLiteral("color: #a00000;"));
    OkBtn = new QPushButton(QStringLiteral("OK"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // Without auto-default, Enter pressed in an edit goes to the default OK button rather than
    // Cancel.
    CancelBtn->setAutoDefault(false);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Index file:"), TargetBox);
    form->addRow(paradox_ ? QStringLiteral("&Name:") : QStringLiteral("&Tag:"), TagEdit);
    form->addRow(paradox_ ? QStringLiteral("&Fields:") : QStringLiteral("&Key:"), KeyEdit);
    form->addRow(QStringLiteral("&FOR:"), ForEdit);
    // setRowVisible hides the "&FOR:" label as well as the edit; hiding the widget alone would
    // leave the label showing.
    if (paradox_) form->setRowVisible(ForEdit, false);
    form->addRow(QString(), UniqueBox);
    form->addRow(QString(), DescendingBox);
    form->addRow(QString(), CandidateBox);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addWidget(FaultLabel, 1);
    top->addLayout(buttons);

    // Every edit and every change of target reruns Recheck, so the fault list and OK follow each
    // keystroke.
    auto recheck = [this] { Guarded([this] { Recheck(); }); };
    connect(TargetBox, &QComboBox::currentIndexChanged, this, recheck);
    connect(TagEdit, &QLineEdit::textChanged, this, recheck);
    connect(KeyEdit, &QLineEdit::textChanged, this, recheck);
    connect(ForEdit, &QLineEdit::textChanged, this, recheck);
    connect(OkBtn, &QPushButton::clicked, this, [this] {
        Guarded([this] {
            // Checks once more before accepting, so a definition that turned bad since the last
            // edit is not accepted, for example a file of that name that has since appeared.
            Recheck();
            if (OkBtn->isEnabled()) accept();
        });
    });
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    // Runs once at the start, so OK begins disabled while the key is still empty.
    Recheck();
    resize(480, 300);
}

engine::IndexDefinition TNewIndexDialog::Definition() const {
    engine::IndexDefinition def;
    // An empty extension means a tag; otherwise the name is a new file's name.
    const QString ext = TargetBox->currentData().toString();
    const QString name = TagEdit->text().trimmed();
    if (ext.isEmpty()) {
        def.Tag = ToUtf8(name);
    } else {
        // "cust" with ".ndx" chosen becomes "cust.ndx". A name that already has a suffix is kept
        // as typed, and Faults then checks that suffix against the chosen one.
        def.File = ToUtf8(QFileInfo(name).suffix().isEmpty() ? name + ext : name);
    }
    def.KeyExpression = ToUtf8(KeyEdit->text().trimmed());
    // For Paradox only the name and the key are filled in; the key keeps the field list exactly as
    // typed.
    if (paradox_) return def;
    def.ForExpression = ToUtf8(ForEdit->text().trimmed());
    def.Unique = UniqueBox->isChecked();
    def.Descending = DescendingBox->isChecked();
    def.Candidate = CandidateBox->isVisible() && CandidateBox->isChecked();
    return def;
}

QStringList TNewIndexDialog::ParadoxFaults() const {
    QStringList faults;
    engine::TableDriver* driver = table_.Driver();
    // With no driver there are no fields to check against, so this is the only fault reported.
    if (!driver) return faults << QStringLiteral("The table is closed");
    if (!HasPrimaryKey(table_)) faults << QStringLiteral("Paradox keeps secondary indexes on tables with a primary key only");
    QStringList names;
    // Fields may be separated by commas, semicolons or plus signs. "City, Name" gives "City" and
    // "Name" after trimming, and empty pieces such as those in "City,," are skipped.
    for (QString part : KeyEdit->text().split(QRegularExpression(QStringLiteral("[,;+]")))) {
        part = part.trimmed();
        if (part.isEmpty()) continue;
        const engine::FieldDef* found = nullptr;
        // Field names are compared without regard to case; if several match, the last one wins.
        for (const auto& f : driver->Fields())
            if (FromUtf8(f.Name).compare(part, Qt::CaseInsensitive) == 0) found = &f;
        if (!found)
            faults << QStringLiteral("The table has no field %1").arg(part);
        else if (found->Type == engine::ftMemo || found->Type == engine::ftBlob || found->Type == engine::ftGraphic)
            faults << QStringLiteral("%1 is a memo or BLOb, which cannot be indexed").arg(part);
        else if (names.contains(part, Qt::CaseInsensitive))
            faults << QStringLiteral("%1 is named twice").arg(part);
        // Every piece is added, even one with a fault, so an unknown field still counts toward the
        // composite test below.
        names << part;
    }
    if (names.isEmpty()) faults << QStringLiteral("Name the fields to index");
    const QString name = TagEdit->text().trimmed();
    // Examples: fields "City" with no name is not composite; "City" named "Town" is composite;
    // "City" named "city" is not; "City, Name" is always composite.
    const bool composite = names.size() > 1 || (!name.isEmpty() && !names.isEmpty() &&
                                                name.compare(names[0], Qt::CaseInsensitive) != 0);
    if (composite && name.isEmpty()) faults << QStringLiteral("An index of several fields needs a name");
    if (name.size() > 25) faults << QStringLiteral("An index name has at most 25 characters");
    // This is the name the new index would be listed under: the given name for a composite index,
    // else the single field's own name. It must not match any existing order, ignoring case.
    const QString shown = composite ? name : names.value(0);
    for (const engine::TableOrder& o : table_.Orders())
        if (!shown.isEmpty() && FromUtf8(o.Name).compare(shown, Qt::CaseInsensitive) == 0)
            faults << QStringLiteral("The table has an index %1 already").arg(shown);
    return faults;
}

QStringList TNewIndexDialog::Faults() const {
    // Paradox definitions are checked only by ParadoxFaults; none of the xBase rules below apply
    // to them.
    if (paradox_) return ParadoxFaults();
    QStringList faults;
    const engine::IndexDefinition def = Definition();
    const QString name = TagEdit->text().trimmed();
    // For a tag, only orders in files that can hold several tags are checked for a clash, and
    // names are compared upper-cased. "name" therefore clashes with an existing tag "NAME".
    if (def.File.empty()) {
        if (name.isEmpty())
            faults << QStringLiteral("The tag needs a name");
        else if (!ValidTag(name))
            faults << QStringLiteral("A tag's name is up to 10 Latin letters, digits and _, not starting with a digit");
        else
            for (const engine::TableOrder& o : table_.Orders())
                if (!SingleKeyFile(o.IndexFile) && engine::ToUpperAscii(o.Name) == engine::ToUpperAscii(def.Tag))
                    faults << QStringLiteral("%1 already has a tag %2").arg(FromUtf8(o.IndexFile), FromUtf8(o.Name));
    } else {
        const QString file = FromUtf8(def.File);
        const QString want = TargetBox->currentData().toString();
        if (name.isEmpty())
            faults << QStringLiteral("The index file needs a name");
        else if (file.contains(QLatin1Char('/')))
            faults << QStringLiteral("The index file goes in the table's folder: give its name alone");
        else if (QLatin1Char('.') + QFileInfo(file).suffix().toLower() != want)
            faults << QStringLiteral("The file's name must end in %1").arg(want);
        else if (QFileInfo::exists(FromUtf8(table_.DatabaseName()) + file))
            faults << QStringLiteral("%1 exists").arg(file);
    }
    engine::TableDriver* driver = table_.Driver();
    // Returns the faults gathered so far plus this one, because the expressions cannot be read
    // without the table's fields.
    if (!driver) return faults << QStringLiteral("The table is closed");
    const std::vector<engine::XbaseField> fields = engine::XbaseFieldsOf(*driver);
    // The table's base name, upper-cased, is passed to the parser as its alias.
    const std::string alias = engine::ToUpperAscii(ToUtf8(QFileInfo(FromUtf8(table_.TableName())).completeBaseName()));
    if (def.KeyExpression.empty()) {
        faults << QStringLiteral("The key needs an expression");
    } else {
        try {
            // Parsed only to find errors, and the result is discarded. The exception's message
            // becomes the fault text.
            engine::XbaseExpression::Parse(def.KeyExpression, fields, alias, driver->Codepage());
        } catch (const std::exception& e) {
            faults << FromUtf8(e.what());
        }
    }
    if (!def.ForExpression.empty()) {
        try {
            const auto expr = engine::XbaseExpression::Parse(def.ForExpression, fields, alias, driver->Codepage());
            // A FOR expression that parses but gives, say, a string or number is refused; only a
            // Logical result is accepted.
            if (expr.ResultType() != engine::XbaseValue::Logical)
                faults << QStringLiteral("The FOR expression must be true or false, as NAME = \"A\" or AGE > 30");
        } catch (const std::exception& e) {
            faults << FromUtf8(e.what());
        }
    }
    return faults;
}

void TNewIndexDialog::Recheck() {
    // True when a new single-key file is the target, in which case the Tag row asks for a file
    // name.
    const bool single = !TargetBox->currentData().toString().isEmpty();
    // The form layout made the label itself, so it is looked up through the layout to be renamed.
    if (auto* form = findChild<QFormLayout*>())
        if (auto* label = qobject_cast<QLabel*>(form->labelForField(TagEdit)))
            label->setText(paradox_ ? QStringLiteral("&Name:") : single ? QStringLiteral("File &name:") : QStringLiteral("&Tag:"));
    const QStringList faults = Faults();
    FaultLabel->setText(faults.join(QLatin1Char('\n')));
    // The key edit's tooltip repeats the faults, so they can be read even when the label is
    // crowded.
    KeyEdit->setToolTip(FaultLabel->text());
    // OK is enabled exactly when no fault remains; the OK handler relies on this before accepting.
    OkBtn->setEnabled(faults.isEmpty());
}

// ---- the list ------------------------------------------------------------------

TIndexesDialog::TIndexesDialog(TMDIChild& child, QWidget* parent) : QDialog(parent), child_(child) {
    SetDialogFrame(this);
    setObjectName(QStringLiteral("IndexesDialog"));
    setWindowTitle(QStringLiteral("Indexes of %1").arg(QFileInfo(child.FullName()).fileName()));
    OrderList = new QTableWidget(0, ColumnCount, this);
    OrderList->setObjectName(QStringLiteral("OrderList"));
    OrderList->setHorizontalHeaderLabels({QStringLiteral("File"), QStringLiteral("Tag"), QStringLiteral("Key"),
                                          QStringLiteral("FOR"), QStringLiteral("Unique"), QStringLiteral("Descending")});
    OrderList->setSelectionBehavior(QAbstractItemView::SelectRows);
    OrderList->setSelectionMode(QAbstractItemView::SingleSelection);
    OrderList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    OrderList->verticalHeader()->hide();
    // Only the Key column stretches; File and Tag are sized to their contents in Refresh.
    OrderList->horizontalHeader()->setSectionResizeMode(KeyColumn, QHeaderView::Stretch);
    Note = new QLabel(this);
    Note->setObjectName(QStringLiteral("Note"));
    Note->setWordWrap(true);
    Note->setTextFormat(Qt::PlainText);
    WorkLabel = new QLabel(this);
    WorkLabel->setObjectName(QStringLiteral("WorkLabel"));
    WorkLabel->hide();
    NewBtn = new QPushButton(QStringLiteral("&New…"), this);
    NewBtn->setObjectName(QStringLiteral("NewBtn"));
    DeleteBtn = new QPushButton(QStringLiteral("&Delete"), this);
    DeleteBtn->setObjectName(QStringLiteral("DeleteBtn"));
    CloseBtn = new QPushButton(QStringLiteral("Close"), this);
    CloseBtn->setObjectName(QStringLiteral("CloseBtn"));
    // None of these buttons is auto-default, so Enter in the dialog does not press Delete or New….
    for (QPushButton* b : {NewBtn, DeleteBtn, CloseBtn}) b->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(NewBtn);
    buttons->addWidget(DeleteBtn);
    buttons->addWidget(WorkLabel, 1);
    buttons->addStretch(1);
    buttons->addWidget(CloseBtn);
    auto* top = new QVBoxLayout(this);
    top->addWidget(OrderList, 1);
    top->addWidget(Note);
    top->addLayout(buttons);
    connect(NewBtn, &QPushButton::clicked, this, [this] { Guarded([this] { NewBtnClick(); }); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { Guarded([this] { DeleteBtnClick(); }); });
    // Goes through the overridden reject, so while work runs Close cancels the work instead of
    // closing.
    connect(CloseBtn, &QPushButton::clicked, this, &TIndexesDialog::reject);
    // Moving between rows re-evaluates Delete, which a Paradox primary-key row disables.
    connect(OrderList, &QTableWidget::currentCellChanged, this, [this] { UpdateButtons(); });
    Refresh();
    resize(640, 320);
}

void TIndexesDialog::Refresh() {
    const engine::Table& table = *child_.Data;
    // A closed table shows an empty list instead of reading its orders.
    const std::vector<engine::TableOrder> orders = table.Active() ? table.Orders() : std::vector<engine::TableOrder>{};
    OrderList->setRowCount(int(orders.size()));
    for (int row = 0; row < int(orders.size()); ++row) {
        const engine::TableOrder& o = orders[size_t(row)];
        const bool single = SingleKeyFile(o.IndexFile);
        // Orders in single-key files show no tag, since the file itself is the order.
        const QStringList cells = {FromUtf8(o.IndexFile), single ? QString() : FromUtf8(o.Name), FromUtf8(o.KeyExpression),
                                   FromUtf8(o.ForExpression), o.Unique ? QStringLiteral("yes") : QString(),
                                   o.Descending ? QStringLiteral("yes") : QString()};
        // The table takes ownership of each new item and drops the item it replaces.
        for (int c = 0; c < ColumnCount; ++c) OrderList->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
    OrderList->resizeColumnToContents(FileColumn);
    OrderList->resizeColumnToContents(TagColumn);
    // Selects the first row when none is current, so Delete has a target straight away.
    if (!orders.empty() && OrderList->currentRow() < 0) OrderList->setCurrentCell(0, TagColumn);
    // Only the first reason that applies is shown, in this order: closed, Paradox without a
    // primary key, format unsupported, read-only.
    if (!table.Active())
        Note->setText(QStringLiteral("The table is closed."));
    else if (IsParadox(table) && !HasPrimaryKey(table))
        Note->setText(QStringLiteral("Paradox keeps secondary indexes on tables with a primary key only."));
    else if (!table.CanChangeIndexes())
        Note->setText(QStringLiteral("Index orders of %1 tables cannot be created or dropped here yet.")
                          .arg(FromUtf8(table.Facts().Format)));
    else if (!table.CanModify())
        Note->setText(QStringLiteral("The table is read-only."));
    else
        Note->clear();
    Note->setVisible(!Note->text().isEmpty());
    UpdateButtons();
}

void TIndexesDialog::UpdateButtons() {
    const engine::Table& table = *child_.Data;
    // New and Delete need no work running and an open, modifiable table whose indexes can be
    // changed. A Paradox table must also have a primary key.
    const bool changeable = !running_ && table.Active() && table.CanChangeIndexes() && table.CanModify() &&
                            (!IsParadox(table) || HasPrimaryKey(table));
    NewBtn->setEnabled(changeable);
    // A Paradox table's primary key goes only with a change of its structure.
    const int row = OrderList->currentRow();
    // The row is checked against the table's current orders before it is used as an index into
    // them.
    const bool primary = table.Active() && row >= 0 && row < int(table.Orders().size()) &&
                         IsPrimaryKey(table, table.Orders()[size_t(row)]);
    DeleteBtn->setEnabled(changeable && row >= 0 && !primary);
    CloseBtn->setText(running_ ? QStringLiteral("Cancel") : QStringLiteral("Close"));
}

bool TIndexesDialog::RunWork(const QString& what, const std::function<void()>& work) {
    // Any pending grid edit is written into the record and the table is brought to browse mode
    // before the indexes change.
    child_.DBGrid1->UpdateRecord();
    child_.Data->CheckBrowseMode();
    running_ = true;
    WorkLabel->setText(what);
    WorkLabel->show();
    OrderList->setEnabled(false);
    UpdateButtons();
    // The destructor restores the dialog and refreshes the list however RunOnStrip ends, including
    // by an exception.
    struct Done {
        TIndexesDialog* d;
        ~Done() {
            d->running_ = false;
            d->WorkLabel->hide();
            d->OrderList->setEnabled(true);
            d->Refresh();
        }
    } done{this};
    // Its result is passed on; callers stop on false and skip their follow-up steps.
    return RunOnStrip(child_.WorkStrip, *child_.Data, what, work);
}

void TIndexesDialog::reject() {
    // While work runs, Close (and Esc) cancel the work; the dialog stays.
    if (running_) {
        // With no work strip nothing is cancelled, and the dialog still stays open.
        if (child_.WorkStrip) child_.WorkStrip->CancelWork();
        return;
    }
    QDialog::reject();
}

void TIndexesDialog::NewBtnClick() {
    if (!child_.Data->Active()) return;
    TNewIndexDialog dialog(*child_.Data, this);
    if (dialog.exec() != QDialog::Accepted) return;
    const engine::IndexDefinition def = dialog.Definition();
    engine::Table& table = *child_.Data;
    // The definition is captured by copy and the table by reference. A failed or cancelled run
    // skips the attaching below.
    if (!RunWork(QStringLiteral("Creating the index…"), [&table, def] { table.CreateIndex(def); })) return;
    // A new single-key file is found by no name of the table's: it is
    // attached to the table, so that later opens keep it right too.
    if (SingleKeyFile(def.File)) {
        // Faults kept the file name free of '/', so the file lies in the table's own folder.
        child_.AttachIndexFile(QFileInfo(child_.FullName()).absolutePath() + QLatin1Char('/') + FromUtf8(def.File));
        // Read again after attaching, since the attached file may change the table's orders.
        Refresh();
    }
}

void TIndexesDialog::DeleteBtnClick() {
    const int row = OrderList->currentRow();
    engine::Table& table = *child_.Data;
    // The row must still match one of the table's orders, because the list may be out of step with
    // the table.
    if (!table.Active() || row < 0 || row >= int(table.Orders().size())) return;
    // A copy, because the table may be closed and reopened below while its fields are still
    // needed.
    const engine::TableOrder order = table.Orders()[size_t(row)];
    engine::IndexDefinition def;
    // Checked again here, though Delete is disabled on such rows, because the click may come while
    // the row is changing.
    if (IsPrimaryKey(table, order)) return;
    def.File = order.IndexFile;
    const bool single = SingleKeyFile(order.IndexFile);
    // A single-key file is dropped by its file name alone; a tag also names the file that holds
    // it.
    if (!single) def.Tag = order.Name;
    const QString what = single            ? QStringLiteral("the index file %1").arg(FromUtf8(order.IndexFile))
                         : IsParadox(table) ? QStringLiteral("the index %1 (%2)").arg(FromUtf8(order.Name), FromUtf8(order.IndexFile))
                                            : QStringLiteral("the tag %1 of %2").arg(FromUtf8(order.Name), FromUtf8(order.IndexFile));
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(kApplicationTitle), QStringLiteral("Delete %1?").arg(what),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("DeleteIndexQuestion"));
    SetDialogFrame(&box);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QStringLiteral("Key: %1").arg(FromUtf8(order.KeyExpression)));
    // No is both the default and the escape button, so Enter or Esc keep the index.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    if (!RunWork(QStringLiteral("Deleting the index…"), [&table, def] { table.DropIndex(def); })) return;
    // A file that went is no longer attached: neither remembered for the
    // table nor handed to its next open.
    if (!single) return;
    const QString name = FromUtf8(order.IndexFile);
    // Removes the file's name, as stored, from the list remembered for this table and saves the
    // list only when something was removed.
    QStringList remembered = RememberedIndexes(child_.FullName());
    if (remembered.removeAll(name) > 0) RememberIndexes(child_.FullName(), remembered);
    engine::OpenOptions options = table.GetOpenOptions();
    std::vector<std::string> kept;
    // Only the open-time index paths that still exist are kept, so the deleted file falls out of
    // the list.
    for (const std::string& path : options.Indexes)
        if (engine::PathExists(path)) kept.push_back(path);
    // When nothing was removed the table is left open as it is.
    if (kept.size() == options.Indexes.size()) return;
    options.Indexes = kept;
    // The record number is kept so the reopened table can return to it; a value of 0 or less is
    // not restored.
    const int current = table.RecNo();
    // The grid's editor is discarded before the table it edits is closed.
    child_.DBGrid1->DiscardEditor();
    table.Close();
    table.SetOpenOptions(options);
    table.Open();
    if (current > 0) table.MoveTo(current);
    Refresh();
}
