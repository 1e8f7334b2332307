#include "shell/structuredialog.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include "engine/io/file.h"
#include "guibase/busycursor.h"
#include "guibase/dialogframe.h"
#include "guibase/errorbox.h"
#include "shell/newtabledialog.h"
#include "tables/childwin.h"
#include "tables/dbgrid.h"
#include "tables/indexorders.h"
#include "tables/workstrip.h"

namespace {

QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The row header item keeps the index of the old field the row was made from.
constexpr int kSourceRole = Qt::UserRole + 1;

}  // namespace

// ---- the field list ------------------------------------------------------------

TStructureDialog::TStructureDialog(const engine::AlterPlan& plan, const QString& caption, QWidget* parent)
    : QDialog(parent), original_(plan) {
    SetDialogFrame(this);
    setObjectName(QStringLiteral("StructureDialog"));
    setWindowTitle(QStringLiteral("Structure of %1").arg(caption));

    // The New Table dialog's field editor, as a part of this dialog: the
    // format is the table's, and the controls for the new file are hidden.
    Editor = new TNewTableDialog(QString(), this);
    Editor->setWindowFlags(Qt::Widget);
    const int format = Editor->FormatBox->findData(int(plan.Format));
    Editor->FormatBox->setCurrentIndex(format);
    // The editor lists a missing or existing file name among its faults: it
    // is given a name below a file that is no folder, which never exists.
    Editor->NameEdit->setText(QStringLiteral("structure"));
    Editor->FolderEdit->setText(QStringLiteral("/dev/null"));
    const QList<QWidget*> hidden = {Editor->FormatBox, Editor->NameEdit,  Editor->FolderEdit, Editor->BrowseBtn,
                                    Editor->CodePageBox, Editor->OkBtn, Editor->CancelBtn};
    for (QWidget* w : hidden) w->hide();
    for (QLabel* label : Editor->findChildren<QLabel*>())
        if (label->buddy() && hidden.contains(label->buddy())) label->hide();
    Editor->installEventFilter(this);

    // The rows: the table's fields, each remembering where it came from.
    Editor->SetFields(plan.OldFields);
    for (int row = 0; row < Editor->FieldsTable->rowCount(); ++row) {
        Editor->FieldsTable->verticalHeaderItem(row)->setData(kSourceRole, row);
        // A keyed Paradox table keeps its key: its fields are shown ticked,
        // and no tick is changed here.
        if (QCheckBox* key = Editor->KeyCell(row)) {
            key->setChecked(row < plan.KeyFields);
            key->setEnabled(false);
        }
    }
    Editor->Recheck();

    // Moving a row moves where its values come from.
    disconnect(Editor->UpBtn, nullptr, Editor, nullptr);
    disconnect(Editor->DownBtn, nullptr, Editor, nullptr);
    connect(Editor->UpBtn, &QPushButton::clicked, this, [this] { Guarded([this] { MoveFieldUp(); }); });
    connect(Editor->DownBtn, &QPushButton::clicked, this, [this] { Guarded([this] { MoveFieldDown(); }); });

    auto* note = new QLabel(QStringLiteral("A renamed or moved field keeps its values; a new field starts blank. "
                                           "The values of a field whose type or width changes are converted."),
                            this);
    note->setWordWrap(true);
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
    auto* top = new QVBoxLayout(this);
    top->addWidget(note);
    top->addWidget(Editor, 1);
    top->addLayout(buttons);
    OkBtn->setEnabled(Editor->OkBtn->isEnabled());
    Editor->OkBtn->installEventFilter(this);
    connect(OkBtn, &QPushButton::clicked, this, [this] { Guarded([this] { OkBtnClick(); }); });
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    resize(720, 520);
}

bool TStructureDialog::eventFilter(QObject* watched, QEvent* event) {
    // OK follows the editor's own: enabled while the list has no fault.
    if (watched == Editor->OkBtn && event->type() == QEvent::EnabledChange) OkBtn->setEnabled(Editor->OkBtn->isEnabled());
    // Esc and Enter in the editor are this dialog's.
    if (watched == Editor && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            if (key->key() == Qt::Key_Escape) {
                reject();
                return true;
            }
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                if (OkBtn->isEnabled()) OkBtn->click();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

int TStructureDialog::SourceOf(int row) const {
    QTableWidgetItem* header = Editor->FieldsTable->verticalHeaderItem(row);
    bool ok = false;
    const int from = header ? header->data(kSourceRole).toInt(&ok) : -1;
    return ok ? from : -1;
}

void TStructureDialog::SwapSources(int a, int b) {
    QTableWidgetItem* ha = Editor->FieldsTable->verticalHeaderItem(a);
    QTableWidgetItem* hb = Editor->FieldsTable->verticalHeaderItem(b);
    const QVariant va = ha->data(kSourceRole), vb = hb->data(kSourceRole);
    ha->setData(kSourceRole, vb);
    hb->setData(kSourceRole, va);
}

void TStructureDialog::MoveFieldUp() {
    const int row = Editor->FieldsTable->currentRow();
    if (row <= 0) return;
    SwapSources(row, row - 1);
    Editor->MoveFieldUp();
}

void TStructureDialog::MoveFieldDown() {
    const int row = Editor->FieldsTable->currentRow();
    if (row < 0 || row + 1 >= Editor->FieldsTable->rowCount()) return;
    SwapSources(row, row + 1);
    Editor->MoveFieldDown();
}

engine::AlterPlan TStructureDialog::Plan() const {
    engine::AlterPlan plan = original_;
    plan.Fields.clear();
    const engine::NewTableDefinition definition = Editor->Definition();
    for (int row = 0; row < int(definition.Fields.size()); ++row)
        plan.Fields.push_back({definition.Fields[size_t(row)], SourceOf(row)});
    return plan;
}

void TStructureDialog::OkBtnClick() {
    Editor->Recheck();
    if (!Editor->OkBtn->isEnabled()) return;
    // The alter's own rules on top of the new table's (a field kept from the
    // table in a type it cannot be converted to, ...).
    const std::vector<std::string> faults = engine::CheckAlterPlan(Plan());
    if (!faults.empty()) {
        QStringList lines;
        for (const std::string& f : faults) lines << FromUtf8(f);
        throw engine::Error(lines.join(QLatin1Char('\n')).toStdString());
    }
    accept();
}

// ---- the loss report -----------------------------------------------------------

TAlterReportDialog::TAlterReportDialog(const engine::AlterReport& report, const QString& table, QWidget* parent)
    : QDialog(parent) {
    SetDialogFrame(this);
    setObjectName(QStringLiteral("AlterReportDialog"));
    setWindowTitle(QStringLiteral("Change the structure"));
    const QString records = report.Records == 1 ? QStringLiteral("1 record")
                                                : QStringLiteral("%1 records").arg(qulonglong(report.Records));
    QString text = QStringLiteral("Changing the structure of %1 converts %2.").arg(table, records);
    if (report.Lossy())
        text += QStringLiteral(" These values would be lost:");
    else if (!report.DroppedTags.empty())
        text += QStringLiteral(" No value would be lost; these index tags would go:");
    else
        text += QStringLiteral(" Nothing would be lost.");
    Summary = new QLabel(text, this);
    Summary->setObjectName(QStringLiteral("Summary"));
    Summary->setWordWrap(true);
    Summary->setTextFormat(Qt::PlainText);
    LossList = new QListWidget(this);
    LossList->setObjectName(QStringLiteral("LossList"));
    for (const std::string& line : engine::DescribeAlterReport(report)) LossList->addItem(FromUtf8(line));
    LossList->setVisible(LossList->count() > 0);
    DropTagsBox = new QCheckBox(QStringLiteral("&Drop the index tags listed"), this);
    DropTagsBox->setObjectName(QStringLiteral("DropTagsBox"));
    DropTagsBox->setVisible(!report.DroppedTags.empty());
    OkBtn = new QPushButton(QStringLiteral("&Change the structure"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // Going ahead is never the default where something would be lost.
    const bool clean = !report.Lossy() && report.DroppedTags.empty();
    OkBtn->setDefault(clean);
    CancelBtn->setDefault(!clean);
    OkBtn->setEnabled(report.DroppedTags.empty());
    connect(DropTagsBox, &QCheckBox::toggled, OkBtn, &QPushButton::setEnabled);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto* top = new QVBoxLayout(this);
    top->addWidget(Summary);
    top->addWidget(LossList, 1);
    top->addWidget(DropTagsBox);
    top->addLayout(buttons);
    resize(560, LossList->isVisible() ? 320 : 120);
}

// ---- the command ---------------------------------------------------------------

namespace {

// Opens the window's table again after the alter. What the old structure
// had and the new one may lack is let go rather than failing the open: an
// attached index file the alter removed (its tags went), a filter naming a
// field that is gone.
void OpenAgain(TMDIChild& child, int row) {
    engine::Table& table = *child.Data;
    try {
        table.Open();
    } catch (const engine::Error&) {
        engine::OpenOptions options = table.GetOpenOptions();
        std::vector<std::string> kept;
        for (const std::string& path : options.Indexes)
            if (engine::PathExists(path)) kept.push_back(path);
        if (kept.size() == options.Indexes.size() && table.Filter().empty()) throw;
        if (kept.size() != options.Indexes.size()) {
            QStringList remembered = RememberedIndexes(child.FullName());
            for (const std::string& path : options.Indexes)
                if (!engine::PathExists(path)) remembered.removeAll(QFileInfo(QFile::decodeName(path.c_str())).fileName());
            RememberIndexes(child.FullName(), remembered);
        }
        options.Indexes = kept;
        table.SetOpenOptions(options);
        table.SetFiltered(false);
        table.SetFilter(std::string());
        table.Open();
    }
    if (row > 0) table.MoveTo(row);
}

}  // namespace

bool ChangeStructureInWindow(TMDIChild& child, QWidget* parent) {
    engine::Table& table = *child.Data;
    if (!table.Active() || child.Released()) return false;
    if (child.WorkStrip && child.WorkStrip->Running()) return false;
    // The engine's own sentence for a format it cannot alter comes first.
    engine::AlterPlan plan = engine::CurrentStructure(*table.Driver());
    if (!table.CanModify()) {
        std::string why;
        for (const std::string& r : table.ReadOnlyReasons()) why += (why.empty() ? "" : "; ") + r;
        throw engine::Error("The structure of a read-only table cannot be changed" + (why.empty() ? "" : ": " + why));
    }
    child.DBGrid1->UpdateRecord();
    table.CheckBrowseMode();

    const QString name = QFileInfo(child.FullName()).fileName();
    TStructureDialog dialog(plan, name, parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    plan = dialog.Plan();

    const std::string path = QFile::encodeName(child.FullName()).toStdString();
    engine::AlterOptions options;
    options.Regional = table.Settings;
    options.Indexes = table.GetOpenOptions().Indexes;
    options.CodePage = table.GetOpenOptions().CodePage;
    engine::AlterReport dry;
    if (!RunOnStrip(child.WorkStrip, *child.Data, QStringLiteral("Checking the new structure…"), [&] {
            engine::AlterOptions o = options;
            o.Work = table.GetProgress();
            dry = engine::DryRunAlter(path, plan, o);
        }))
        return false;

    TAlterReportDialog question(dry, name, parent);
    if (question.exec() != QDialog::Accepted) return false;
    options.AllowLoss = dry.Lossy();
    options.DropTags = question.DropTagsBox->isChecked();

    // The window's own handle on the table would count as another user of
    // it: the table is closed for the alter and opened again afterwards.
    const int row = table.RecNo();
    child.DBGrid1->DiscardEditor();
    table.Close();
    bool done = false;
    try {
        done = RunOnStrip(child.WorkStrip, *child.Data, QStringLiteral("Changing the structure…"), [&] {
            engine::AlterOptions o = options;
            o.Work = table.GetProgress();
            engine::AlterTable(path, plan, o);
        });
    } catch (...) {
        Guarded([&] { OpenAgain(child, row); });
        throw;
    }
    BusyCursor busy;
    OpenAgain(child, row);
    return done;
}
