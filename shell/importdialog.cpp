/*
 * Builds the import dialog and runs the import into a table window. Any change of source path,
 * format, separator, quote or code page calls Reload. Reload opens the source with the options
 * from Options, previews its first kPreviewRows records, and rebuilds the field mapping through
 * FillMapping while keeping earlier choices. Mapping turns the mapping rows into source/field
 * pairs. ImportIntoWindow opens the source, runs importing::Import on the window's work strip or
 * through RunTableWork, and refreshes the table on every outcome; a refused record becomes an
 * engine::Error that names its position.
 */
#include "shell/importdialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "engine/core/codepage.h"
#include "guibase/busycursor.h"
#include "guibase/dialogframe.h"
#include "tables/childwin.h"
#include "tables/codepagemenu.h"
#include "tables/dbgrid.h"
#include "tables/workstrip.h"

namespace {

QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Entry 0 of every mapping combo box; Mapping turns index 0 into an empty field name.
const QString kSkip = QStringLiteral("(skip)");

}  // namespace

TImportDialog::TImportDialog(engine::Table& target, QWidget* parent) : QDialog(parent), target_(target) {
    SetDialogFrame(this);
    setObjectName(QStringLiteral("ImportDialog"));
    setWindowTitle(QStringLiteral("Import"));

    SourceEdit = new QLineEdit(this);
    SourceEdit->setObjectName(QStringLiteral("SourceEdit"));
    BrowseBtn = new QPushButton(QStringLiteral("&Browse…"), this);
    BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
    auto* sourceRow = new QHBoxLayout;
    sourceRow->addWidget(SourceEdit, 1);
    sourceRow->addWidget(BrowseBtn);

    FormatBox = new QComboBox(this);
    FormatBox->setObjectName(QStringLiteral("FormatBox"));
    FormatBox->addItem(QStringLiteral("CSV (header line names the fields)"), int(importing::SourceFormat::Csv));
    FormatBox->addItem(QStringLiteral("JSON Lines"), int(importing::SourceFormat::Jsonl));
    FormatBox->addItem(QStringLiteral("Table (dBASE, FoxPro, Paradox)"), int(importing::SourceFormat::Table));

    SeparatorBox = new QComboBox(this);
    SeparatorBox->setObjectName(QStringLiteral("SeparatorBox"));
    SeparatorBox->setEditable(true);
    SeparatorBox->addItems({QStringLiteral(","), QStringLiteral(";"), QStringLiteral("Tab"), QStringLiteral("|")});
    QuoteBox = new QComboBox(this);
    QuoteBox->setObjectName(QStringLiteral("QuoteBox"));
    QuoteBox->addItem(QStringLiteral("\""), int('"'));
    QuoteBox->addItem(QStringLiteral("'"), int('\''));
    CodePageBox = new QComboBox(this);
    CodePageBox->setObjectName(QStringLiteral("CodePageBox"));
    // Code page 0 is the UTF-8 choice; only single-byte code pages are offered after it.
    CodePageBox->addItem(QStringLiteral("UTF-8 (a table: its own)"), 0);
    for (int number : OfferedCodePages())
        if (engine::CodePage::Get(number).SingleByte()) CodePageBox->addItem(CodePageTitle(number), number);

    PreviewTable = new QTableWidget(this);
    PreviewTable->setObjectName(QStringLiteral("PreviewTable"));
    PreviewTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PreviewTable->setMinimumHeight(150);
    PreviewNote = new QLabel(this);
    PreviewNote->setObjectName(QStringLiteral("PreviewNote"));
    PreviewNote->setWordWrap(true);

    MappingTable = new QTableWidget(0, 2, this);
    MappingTable->setObjectName(QStringLiteral("MappingTable"));
    MappingTable->setHorizontalHeaderLabels({QStringLiteral("Source field"), QStringLiteral("Table field")});
    MappingTable->horizontalHeader()->setStretchLastSection(true);
    MappingTable->verticalHeader()->hide();
    MappingTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    MappingTable->setMinimumHeight(150);

    auto* buttons = new QDialogButtonBox(this);
    ImportBtn = buttons->addButton(QStringLiteral("&Import"), QDialogButtonBox::AcceptRole);
    ImportBtn->setObjectName(QStringLiteral("ImportBtn"));
    CancelBtn = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    ImportBtn->setEnabled(false);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Source file:"), sourceRow);
    form->addRow(QStringLiteral("&Format:"), FormatBox);
    auto* csvRow = new QHBoxLayout;
    csvRow->addWidget(SeparatorBox);
    csvRow->addWidget(new QLabel(QStringLiteral("Quote:"), this));
    csvRow->addWidget(QuoteBox);
    csvRow->addStretch(1);
    form->addRow(QStringLiteral("Se&parator:"), csvRow);
    form->addRow(QStringLiteral("Code &page:"), CodePageBox);
    auto* all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addWidget(new QLabel(QStringLiteral("First records:"), this));
    all->addWidget(PreviewTable, 1);
    all->addWidget(PreviewNote);
    all->addWidget(new QLabel(QStringLiteral("Fields:"), this));
    all->addWidget(MappingTable, 1);
    all->addWidget(buttons);
    resize(640, 600);

    connect(BrowseBtn, &QPushButton::clicked, this, &TImportDialog::BrowseBtnClick);
    connect(SourceEdit, &QLineEdit::editingFinished, this, [this] {
        // The format is guessed from the path. Switching FormatBox reloads through its
        // currentIndexChanged connection; otherwise Reload is called directly, so each path change
        // reloads exactly once.
        const int at = FormatBox->findData(int(importing::FormatOfPath(SourcePath().toStdString())));
        if (at >= 0 && at != FormatBox->currentIndex())
            FormatBox->setCurrentIndex(at);  // reloads
        else
            Reload();
    });
    connect(FormatBox, &QComboBox::currentIndexChanged, this, &TImportDialog::Reload);
    connect(SeparatorBox, &QComboBox::currentTextChanged, this, &TImportDialog::Reload);
    connect(QuoteBox, &QComboBox::currentIndexChanged, this, &TImportDialog::Reload);
    connect(CodePageBox, &QComboBox::currentIndexChanged, this, &TImportDialog::Reload);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    Reload();
}

importing::SourceOptions TImportDialog::Options() const {
    importing::SourceOptions o;
    o.format = importing::SourceFormat(FormatBox->currentData().toInt());
    const QString sep = SeparatorBox->currentText();
    // "Tab" in any letter case, or the two characters \t, gives a tab; a single ASCII character is
    // used as it is; anything else, such as "ab" or "é", gives '\0', which Reload reports instead
    // of opening the source.
    o.separator = sep.compare(QStringLiteral("Tab"), Qt::CaseInsensitive) == 0 || sep == QStringLiteral("\\t")
                      ? '\t'
                      : sep.size() == 1 && sep[0].unicode() < 0x80 ? char(sep[0].unicode())
                                                                   : '\0';
    // The quote combo stores the character code as its item data.
    o.quote = char(QuoteBox->currentData().toInt());
    o.codePage = CodePageBox->currentData().toInt();
    return o;
}

importing::Mapping TImportDialog::Mapping() const {
    importing::Mapping m;
    // Each row emits a pair; a row left at (skip) pairs the source name with an empty field name.
    m.ignoreUnmatched = true;  // a field without a table field is skipped
    for (int row = 0; row < MappingTable->rowCount(); ++row) {
        // Every row has an item in column 0 and a combo box in column 1, because FillMapping sets
        // both cells of each row it creates.
        const QString source = MappingTable->item(row, 0)->text();
        auto* box = qobject_cast<QComboBox*>(MappingTable->cellWidget(row, 1));
        const QString field = box->currentIndex() <= 0 ? QString() : box->currentText();
        m.map.emplace_back(source.toStdString(), field.toStdString());
    }
    return m;
}

QComboBox* TImportDialog::MappingCell(const QString& source) const {
    for (int row = 0; row < MappingTable->rowCount(); ++row)
        if (MappingTable->item(row, 0)->text() == source)
            return qobject_cast<QComboBox*>(MappingTable->cellWidget(row, 1));
    return nullptr;
}

// The file dialog starts in the folder of the current path. Emitting editingFinished afterwards
// runs the same format detection and reload as typing the path.
void TImportDialog::BrowseBtnClick() {
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Import from"), QFileInfo(SourcePath()).absolutePath(),
        QStringLiteral("CSV files (*.csv *.txt);;JSON Lines (*.jsonl *.ndjson *.json);;Tables (*.dbf *.db);;All files (*)"));
    if (path.isEmpty()) return;
    SourceEdit->setText(path);
    emit SourceEdit->editingFinished();
}

void TImportDialog::Reload() {
    if (filling_) return;
    const bool csv = FormatBox->currentData().toInt() == int(importing::SourceFormat::Csv);
    SeparatorBox->setEnabled(csv);
    QuoteBox->setEnabled(csv);
    // The old preview is cleared first, so a source that fails to open leaves an empty table and
    // only the note.
    PreviewTable->clear();
    PreviewTable->setRowCount(0);
    PreviewTable->setColumnCount(0);
    PreviewNote->clear();
    importing::Preview preview;
    bool opened = false;
    if (!SourcePath().isEmpty()) {
        const importing::SourceOptions o = Options();
        if (csv && o.separator == '\0') {
            preview.error = "The separator is one character or Tab";
        } else {
            try {
                // The busy cursor lasts only while the source is opened and read for the preview.
                BusyCursor busy;
                std::unique_ptr<importing::Source> source = importing::OpenSource(SourcePath().toStdString(), o);
                preview = importing::PreviewSource(*source, kPreviewRows);
                opened = true;
            } catch (const std::exception& e) {
                // The exception's text becomes the note shown under the preview.
                preview.error = e.what();
            }
        }
    }
    // Columns come from the field names, so a failed read gives zero columns and an empty mapping.
    PreviewTable->setColumnCount(int(preview.names.size()));
    QStringList headers;
    for (const auto& n : preview.names) headers << FromUtf8(n);
    PreviewTable->setHorizontalHeaderLabels(headers);
    PreviewTable->setRowCount(int(preview.rows.size()));
    for (size_t r = 0; r < preview.rows.size(); ++r)
        for (size_t c = 0; c < preview.rows[r].size(); ++c)
            PreviewTable->setItem(int(r), int(c), new QTableWidgetItem(FromUtf8(preview.rows[r][c])));
    PreviewNote->setText(FromUtf8(preview.error));
    PreviewNote->setVisible(!preview.error.empty());
    FillMapping(preview.names);
    // Import is enabled only when the source opened and has at least one field.
    ImportBtn->setEnabled(opened && !preview.names.empty());
}

void TImportDialog::FillMapping(const std::vector<std::string>& names) {
    // A choice the user made survives a reload for a field of the same name.
    std::vector<std::pair<QString, QString>> chosen;
    // Earlier choices are collected before the rows are cleared, since clearing destroys the combo
    // boxes.
    for (int row = 0; row < MappingTable->rowCount(); ++row)
        if (auto* box = qobject_cast<QComboBox*>(MappingTable->cellWidget(row, 1)))
            chosen.emplace_back(MappingTable->item(row, 0)->text(), box->currentText());
    MappingTable->setRowCount(0);
    QStringList fields{kSkip};
    for (int f = 0; f < target_.FieldCount(); ++f) fields << FromUtf8(target_.Fields(f).FieldName);
    MappingTable->setRowCount(int(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        const QString name = FromUtf8(names[i]);
        MappingTable->setItem(int(i), 0, new QTableWidgetItem(name));
        auto* box = new QComboBox(MappingTable);
        box->addItems(fields);
        // The +1 skips the (skip) entry at index 0: with table fields NAME and AGE, a source field
        // AGE found at 1 selects combo index 2.
        int at = target_.FindField(names[i]) + 1;  // (skip) when the table has no such field
        for (const auto& [source, field] : chosen)
            if (source == name && fields.contains(field)) at = int(fields.indexOf(field));
        box->setCurrentIndex(at);
        MappingTable->setCellWidget(int(i), 1, box);
    }
}

bool ImportIntoWindow(TMDIChild& child, const QString& path, const importing::SourceOptions& options,
                      const importing::Mapping& mapping) {
    engine::Table& table = *child.Data;
    child.DBGrid1->UpdateRecord();
    table.CheckBrowseMode();
    std::unique_ptr<importing::Source> source;
    {
        BusyCursor busy;
        source = importing::OpenSource(path.toStdString(), options);
    }
    const std::string name = child.FullName().toStdString();
    // The work captures the table and the source by reference; both outlive the call that runs it.
    auto work = [&] { importing::Import(table, *source, mapping, table.GetProgress(), name); };
    bool done = false;
    try {
        // The window's work strip is used when it exists; otherwise RunTableWork runs the same
        // work.
        if (child.WorkStrip)
            done = child.WorkStrip->Run(table, QStringLiteral("Importing…"), work);
        else
            done = RunTableWork(&child, table, QStringLiteral("Importing…"), work);
    } catch (const importing::RecordRefused& e) {
        table.Refresh();
        std::string text = "Record " + std::to_string(e.Record()) + " (" + e.Where() + ")";
        if (!e.Field().empty()) text += ", field " + e.Field();
        throw engine::Error(text + ": " + e.Reason() + ". Nothing was imported");
    } catch (...) {
        // The table is refreshed on every way out (refusal, any other exception, success or
        // cancel), so the grid shows the table as it now is.
        table.Refresh();
        // Exceptions other than a refused record propagate unchanged.
        throw;
    }
    table.Refresh();
    return done;
}
