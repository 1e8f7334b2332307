#include "tables/exportdialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <thread>

#include "engine/table/progress.h"
#include "tables/childwin.h"
#include "tables/workstrip.h"

namespace {

QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

bool IsDatabase(exporting::Format f) { return f == exporting::Format::Sqlite || f == exporting::Format::PostgreSql; }

// The work strip of the table window showing `table`, or nullptr.
TWorkStrip* StripShowing(const engine::Table& table) {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* child = qobject_cast<TMDIChild*>(w); child && !child->Released() && child->Data == &table)
            return child->WorkStrip;
    return nullptr;
}

}  // namespace

TExportDialog::TExportDialog(engine::Table& table, QWidget* parent)
    : TExportDialog(table, exporting::TableSource(table), parent) {}

TExportDialog::TExportDialog(engine::Table& table, std::unique_ptr<exporting::Source> source, QWidget* parent)
    : TExportDialog(std::move(source), parent) {
    table_ = &table;
}

TExportDialog::TExportDialog(std::unique_ptr<exporting::Source> source, QWidget* parent)
    : QDialog(parent), source_(std::move(source)) {
    setObjectName(QStringLiteral("ExportDialog"));
    setWindowTitle(QStringLiteral("Export"));

    FormatBox = new QComboBox(this);
    FormatBox->setObjectName(QStringLiteral("FormatBox"));
    FormatBox->addItem(QStringLiteral("CSV"), int(exporting::Format::Csv));
    FormatBox->addItem(QStringLiteral("JSON Lines"), int(exporting::Format::JsonLines));
    FormatBox->addItem(QStringLiteral("SQLite"), int(exporting::Format::Sqlite));
    FormatBox->addItem(QStringLiteral("PostgreSQL"), int(exporting::Format::PostgreSql));

    TargetEdit = new QLineEdit(this);
    TargetEdit->setObjectName(QStringLiteral("TargetEdit"));
    BrowseBtn = new QPushButton(QStringLiteral("&Browse..."), this);
    BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
    auto* targetRow = new QHBoxLayout;
    targetRow->addWidget(TargetEdit, 1);
    targetRow->addWidget(BrowseBtn);

    TableNameEdit = new QLineEdit(FromUtf8(source_->DefaultTableName()), this);
    TableNameEdit->setObjectName(QStringLiteral("TableNameEdit"));
    ExistingBox = new QComboBox(this);
    ExistingBox->setObjectName(QStringLiteral("ExistingBox"));
    ExistingBox->addItem(QStringLiteral("Stop"), int(exporting::IfExists::Refuse));
    ExistingBox->addItem(QStringLiteral("Append the records"), int(exporting::IfExists::Append));
    ExistingBox->addItem(QStringLiteral("Replace the table"), int(exporting::IfExists::Replace));

    SeparatorBox = new QComboBox(this);
    SeparatorBox->setObjectName(QStringLiteral("SeparatorBox"));
    SeparatorBox->setEditable(true);
    SeparatorBox->addItem(QStringLiteral("Comma"), QStringLiteral(","));
    SeparatorBox->addItem(QStringLiteral("Semicolon"), QStringLiteral(";"));
    SeparatorBox->addItem(QStringLiteral("Tab"), QStringLiteral("\t"));
    SeparatorBox->addItem(QStringLiteral("Vertical bar"), QStringLiteral("|"));
    QuotingBox = new QComboBox(this);
    QuotingBox->setObjectName(QStringLiteral("QuotingBox"));
    QuotingBox->addItem(QStringLiteral("Where needed"), int(exporting::CsvQuoting::Needed));
    QuotingBox->addItem(QStringLiteral("Every value"), int(exporting::CsvQuoting::All));
    TitleCheck = new QCheckBox(QStringLiteral("&Title line with the field names"), this);
    TitleCheck->setObjectName(QStringLiteral("TitleCheck"));
    TitleCheck->setChecked(true);
    NeutralCheck = new QCheckBox(QStringLiteral("&Neutral forms (ISO dates, \".\" decimals) instead of the grid's"), this);
    NeutralCheck->setObjectName(QStringLiteral("NeutralCheck"));

    Progress = new QProgressBar(this);
    Progress->setObjectName(QStringLiteral("Progress"));
    Progress->setRange(0, 1000);
    Progress->setValue(0);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusLabel->setWordWrap(true);
    StatusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    ExportBtn = new QPushButton(QStringLiteral("&Export"), this);
    ExportBtn->setObjectName(QStringLiteral("ExportBtn"));
    ExportBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Close"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ExportBtn);
    buttons->addWidget(CancelBtn);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Format:"), FormatBox);
    auto* targetLabel = new QLabel(QStringLiteral("&Target:"), this);
    targetLabel->setObjectName(QStringLiteral("TargetLabel"));
    targetLabel->setBuddy(TargetEdit);  // a row holding a layout gets no buddy of its own
    form->addRow(targetLabel, targetRow);
    form->addRow(QStringLiteral("Table &name:"), TableNameEdit);
    form->addRow(QStringLiteral("If the table &exists:"), ExistingBox);
    form->addRow(QStringLiteral("&Separator:"), SeparatorBox);
    form->addRow(QStringLiteral("&Quoting:"), QuotingBox);
    form->addRow(QString(), TitleCheck);
    form->addRow(QString(), NeutralCheck);
    auto* top = new QVBoxLayout(this);
    top->addLayout(form);
    top->addWidget(Progress);
    top->addWidget(StatusLabel);
    top->addLayout(buttons);

    shown_.setInterval(50);
    connect(&shown_, &QTimer::timeout, this, [this] {
        const uint64_t total = total_.load(), done = done_.load();
        Progress->setValue(total ? int(std::min(done, total) * 1000 / total) : 0);
    });

    connect(FormatBox, &QComboBox::currentIndexChanged, this, &TExportDialog::FormatChanged);
    connect(BrowseBtn, &QPushButton::clicked, this, &TExportDialog::BrowseBtnClick);
    connect(ExportBtn, &QPushButton::clicked, this, &TExportDialog::ExportBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TExportDialog::CancelBtnClick);
    FormatChanged();
    resize(520, sizeHint().height());
}

exporting::Options TExportDialog::Options() const {
    exporting::Options o;
    o.Kind = exporting::Format(FormatBox->currentData().toInt());
    o.Target = TargetEdit->text().trimmed().toStdString();
    o.TableName = TableNameEdit->text().trimmed().toStdString();
    o.Existing = exporting::IfExists(ExistingBox->currentData().toInt());
    // A separator typed into the box is taken as typed; a listed one by its character.
    QString sep = SeparatorBox->currentIndex() >= 0 && SeparatorBox->currentText() == SeparatorBox->itemText(SeparatorBox->currentIndex())
                      ? SeparatorBox->currentData().toString()
                      : SeparatorBox->currentText();
    o.Separator = sep.toStdString();
    o.Quoting = exporting::CsvQuoting(QuotingBox->currentData().toInt());
    o.TitleLine = TitleCheck->isChecked();
    o.Neutral = NeutralCheck->isChecked();
    return o;
}

void TExportDialog::FormatChanged() {
    const auto kind = exporting::Format(FormatBox->currentData().toInt());
    const bool csv = kind == exporting::Format::Csv;
    const bool pg = kind == exporting::Format::PostgreSql;
    SeparatorBox->setEnabled(csv);
    QuotingBox->setEnabled(csv);
    TitleCheck->setEnabled(csv);
    NeutralCheck->setEnabled(csv);
    TableNameEdit->setEnabled(IsDatabase(kind));
    ExistingBox->setEnabled(IsDatabase(kind));
    BrowseBtn->setEnabled(!pg);
    TargetEdit->setPlaceholderText(pg ? QStringLiteral("host=server dbname=database user=name  or  postgresql://...")
                                      : QStringLiteral("File name"));
    if (pg && QFileInfo(TargetEdit->text()).isAbsolute()) TargetEdit->clear();
}

void TExportDialog::BrowseBtnClick() {
    const auto kind = exporting::Format(FormatBox->currentData().toInt());
    QString suffix = kind == exporting::Format::Csv         ? QStringLiteral("csv")
                     : kind == exporting::Format::JsonLines ? QStringLiteral("jsonl")
                                                            : QStringLiteral("sqlite");
    QString start = TargetEdit->text();
    if (start.isEmpty())
        start = QDir(FromUtf8(source_->Folder())).filePath(FromUtf8(source_->DefaultTableName()) + "." + suffix);
    QString name = kind == exporting::Format::Sqlite
                       ? QFileDialog::getSaveFileName(this, QStringLiteral("Export to"), start, QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite)
                       : QFileDialog::getSaveFileName(this, QStringLiteral("Export to"), start);
    if (!name.isEmpty()) TargetEdit->setText(name);
}

bool TExportDialog::AskPassword(const std::string& connection, std::string& password) {
    bool ok = false;
    QString text = QInputDialog::getText(this, QStringLiteral("PostgreSQL password"),
                                         QStringLiteral("Password for %1:").arg(FromUtf8(connection)),
                                         QLineEdit::Password, QString(), &ok);
    if (!ok) return false;
    password = text.toStdString();
    return true;
}

void TExportDialog::RunWork(const std::function<void()>& work) {
    if (table_) {
        TWorkStrip* strip = StripShowing(*table_);
        if (strip && !strip->Running() && !table_->Busy()) {
            // The strip's Cancel reaches the work through the table's token,
            // the dialog's through cancelled_; either stops it.
            // A read of the table stopped by the strip's token ends as a cancelled export.
            if (!strip->Run(*table_, QStringLiteral("Exporting…"), work)) throw exporting::Cancelled();
            return;
        }
        if (table_->Busy()) throw engine::Error("Other work on the table is still running");
    }
    // A table without a window, or a query's result: a thread of this dialog's own.
    if (table_) table_->BeginWork();
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::AllEvents);
    worker.join();
    if (table_) table_->EndWork();
    if (failure) std::rethrow_exception(failure);
}

void TExportDialog::ExportBtnClick() {
    if (running_) return;
    exporting::Options o = Options();
    // The work asks on this thread and waits for the answer.
    o.AskPassword = [this](const std::string& connection, std::string& password) {
        bool given = false;
        QPointer<TExportDialog> self(this);
        QMetaObject::invokeMethod(
            this, [&] { given = self && AskPassword(connection, password); }, Qt::BlockingQueuedConnection);
        return given;
    };
    running_ = true;
    cancelled_ = false;
    done_ = 0;
    total_ = 0;
    const std::initializer_list<QWidget*> controls{FormatBox, TargetEdit, BrowseBtn, TableNameEdit, ExistingBox,
                                                   SeparatorBox, QuotingBox, TitleCheck, NeutralCheck, ExportBtn};
    for (QWidget* w : controls) w->setProperty("wasEnabled", w->isEnabled()), w->setEnabled(false);
    CancelBtn->setText(QStringLiteral("Cancel"));
    CancelBtn->setFocus();
    Progress->setValue(0);
    StatusLabel->setText(QStringLiteral("Exporting..."));
    shown_.start();
    uint64_t rows = 0;
    try {
        RunWork([&] {
            engine::Progress* token = table_ ? table_->GetProgress() : nullptr;
            rows = exporting::Export(*source_, o, [&](uint64_t done, uint64_t total) {
                done_ = done;
                total_ = total;
                if (token) {
                    if (token->Total() != total) token->Start(total);
                    token->Set(done);
                }
                return !cancelled_ && !(token && token->IsCancelled());
            });
        });
        Progress->setValue(1000);
        StatusLabel->setText(QStringLiteral("%1 records exported.").arg(rows));
    } catch (const exporting::Cancelled&) {
        Progress->setValue(0);
        StatusLabel->setText(QStringLiteral("The export was cancelled; nothing was written."));
    } catch (const std::exception& e) {
        Progress->setValue(0);
        StatusLabel->setText(QString::fromUtf8(e.what()));
    }
    shown_.stop();
    for (QWidget* w : controls) w->setEnabled(w->property("wasEnabled").toBool());
    CancelBtn->setText(QStringLiteral("Close"));
    running_ = false;
}

void TExportDialog::CancelBtnClick() {
    if (running_) cancelled_ = true;
    else QDialog::reject();
}

void TExportDialog::reject() {
    if (running_) cancelled_ = true;
    else QDialog::reject();
}
