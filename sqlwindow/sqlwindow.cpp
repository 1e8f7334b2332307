/*
 * Provides a query window over table files: an editor with SQL colouring and name completion, a
 * grid, and Run and Cancel buttons. RunUnderCursor cuts out the statement around the cursor,
 * prepares it through the window's vksql::Connection and hands it to TSqlResultModel. The model
 * owns the statement from then on and steps it in batches: one batch at once, more whenever the
 * grid asks. While SQLite works, a progress handler keeps the event loop turning so Cancel can
 * interrupt it, and running_ keeps Run and export from starting inside a running statement.
 * ResultForExport reads the rest of the rows and lends the model's rows to an export source.
 */
#include "sqlwindow/sqlwindow.h"

#include <sqlite3.h>

#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QShortcut>
#include <QSplitter>
#include <QStringListModel>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QVBoxLayout>

#include "engine/table/driver.h"
#include "export/export.h"
#include "sql/module.h"

namespace {

// Rows read per batch: once as soon as a statement is set, then once for each fetchMore the grid
// makes as it scrolls.
constexpr int kFetchRows = 256;

// Keywords, quoted names, strings, numbers and comments in colours of their own.
class SqlHighlighter : public QSyntaxHighlighter {
public:
    // Text inside quotes, brackets and after -- keeps a single colour even when it holds keywords
    // or digits, because those spans are painted last. Each line is coloured on its own, and no
    // state is carried from one line to the next.
    explicit SqlHighlighter(QTextDocument* doc) : QSyntaxHighlighter(doc) {
        keyword_.setForeground(QColor(0x00, 0x33, 0x99));
        keyword_.setFontWeight(QFont::Bold);
        text_.setForeground(QColor(0x99, 0x33, 0x00));
        name_.setForeground(QColor(0x00, 0x66, 0x66));
        number_.setForeground(QColor(0x66, 0x00, 0x99));
        comment_.setForeground(QColor(0x66, 0x66, 0x66));
        keywords_ = QRegularExpression(
            "\\b(SELECT|FROM|WHERE|GROUP|BY|ORDER|HAVING|LIMIT|OFFSET|JOIN|LEFT|INNER|OUTER|CROSS|ON|AS|AND|OR|"
            "NOT|NULL|IS|IN|LIKE|GLOB|BETWEEN|CASE|WHEN|THEN|ELSE|END|DISTINCT|UNION|ALL|EXCEPT|INTERSECT|"
            "INSERT|INTO|VALUES|UPDATE|SET|DELETE|CREATE|VIRTUAL|TABLE|VIEW|DROP|WITH|ASC|DESC|EXISTS|USING)\\b",
            QRegularExpression::CaseInsensitiveOption);
    }

protected:
    void highlightBlock(const QString& line) override {
        for (auto it = keywords_.globalMatch(line); it.hasNext();) {
            auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), keyword_);
        }
        // The \b ends keep digits inside names plain: in "t1" there is no word boundary between t
        // and 1, so nothing is coloured.
        static const QRegularExpression number("\\b\\d+(\\.\\d+)?\\b");
        for (auto it = number.globalMatch(line); it.hasNext();) {
            auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), number_);
        }
        // Quotes and comments last: what lies inside them is theirs.
        for (int i = 0; i < line.size(); ++i) {
            QChar c = line[i];
            if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') {
                setFormat(i, int(line.size()) - i, comment_);
                break;
            }
            // An unclosed quote runs to the end of the line, since j becomes the last index.
            // Single quotes get the string colour; double quotes, brackets and backticks get the
            // name colour. Setting i to j resumes the scan after the closing mark.
            if (c == '\'' || c == '"' || c == '[' || c == '`') {
                QChar close = c == '[' ? QChar(']') : c;
                int j = int(line.indexOf(close, i + 1));
                if (j < 0) j = int(line.size()) - 1;
                setFormat(i, j - i + 1, c == '\'' ? text_ : name_);
                i = j;
            }
        }
    }

private:
    QRegularExpression keywords_;
    QTextCharFormat keyword_, text_, name_, number_, comment_;
};

// The editor completes names after two letters from the window's list.
class SqlEditor : public QPlainTextEdit {
public:
    explicit SqlEditor(QWidget* parent) : QPlainTextEdit(parent) {}
    QCompleter* completer = nullptr;

protected:
    // While the popup shows, Enter, Return, Tab and Escape are ignored here so that the completer
    // handles them: it either picks the current entry or closes the popup.
    void keyPressEvent(QKeyEvent* e) override {
        if (completer && completer->popup()->isVisible()) {
            switch (e->key()) {
            case Qt::Key_Enter:
            case Qt::Key_Return:
            case Qt::Key_Tab:
            case Qt::Key_Escape:
                e->ignore();
                return;
            default: break;
            }
        }
        QPlainTextEdit::keyPressEvent(e);
        if (!completer) return;
        QTextCursor tc = textCursor();
        tc.select(QTextCursor::WordUnderCursor);
        QString prefix = tc.selectedText();
        // The popup appears only for a word of at least two characters, and only when the key
        // typed a letter or digit. Moving the cursor or deleting hides it.
        if (prefix.size() < 2 || e->text().isEmpty() || !e->text()[0].isLetterOrNumber()) {
            completer->popup()->hide();
            return;
        }
        completer->setCompletionPrefix(prefix);
        QRect r = cursorRect();
        // The popup gets the width of its widest entry plus 24 pixels of margin, placed at the
        // cursor's rectangle.
        r.setWidth(completer->popup()->sizeHintForColumn(0) + 24);
        completer->complete(r);
    }
};

// Replaces the whole word under the cursor, not just the typed prefix, with the chosen name.
void InsertCompletion(QPlainTextEdit* editor, QCompleter* completer, const QString& word) {
    QTextCursor tc = editor->textCursor();
    tc.select(QTextCursor::WordUnderCursor);
    // A name that is not a plain word is quoted.
    static const QRegularExpression plain("^[A-Za-z_][A-Za-z0-9_]*$");
    // A name that is not a plain identifier is put in double quotes, with inner double quotes
    // doubled. For example, CITY NAME becomes "CITY NAME", while CITY is inserted as it is.
    QString text = plain.match(word).hasMatch() ? word : "\"" + QString(word).replace("\"", "\"\"") + "\"";
    tc.insertText(text);
    editor->setTextCursor(tc);
    (void)completer;
}

}  // namespace

// ---- results --------------------------------------------------------------

TSqlResultModel::TSqlResultModel(QObject* parent) : QAbstractTableModel(parent) {}

// The model owns its statement, so the statement is finalized here. sqlite3_finalize accepts a
// null pointer.
TSqlResultModel::~TSqlResultModel() { sqlite3_finalize(statement_); }

void TSqlResultModel::Clear() {
    beginResetModel();
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    incomplete_ = false;
    columns_.clear();
    declared_.clear();
    rows_.clear();
    endResetModel();
}

// Takes ownership of a prepared statement and finalizes any earlier one. Column names and declared
// types are read before any step. An expression column has no declared type, so it gets an empty
// string. The first batch is fetched at once, and an error from it propagates to the caller.
void TSqlResultModel::SetStatement(sqlite3_stmt* statement) {
    beginResetModel();
    sqlite3_finalize(statement_);
    statement_ = statement;
    incomplete_ = false;
    columns_.clear();
    declared_.clear();
    rows_.clear();
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        columns_ << QString::fromUtf8(sqlite3_column_name(statement, c));
        const char* declared = sqlite3_column_decltype(statement, c);
        declared_.emplace_back(declared ? declared : "");
    }
    endResetModel();
    Fetch(kFetchRows);
}

// Steps at most n rows and appends them in a single insert. It returns true while the statement
// still has rows to give, and false once it is finalized. If stepping fails, the statement is
// finalized, the rows read so far are still added, incomplete_ is set, and engine::Error is thrown
// last.
bool TSqlResultModel::Fetch(int n) {
    if (!statement_) return false;
    // The progress handler runs the event loop during sqlite3_step, so the grid may ask for more
    // rows while a batch is being read. Re-entering is refused here, and canFetchMore also returns
    // false while fetching_ is set.
    if (fetching_) return true;
    // The guard resets fetching_ on every exit, including the throw at the end.
    struct Busy {
        bool& flag;
        explicit Busy(bool& f) : flag(f) { flag = true; }
        ~Busy() { flag = false; }
    } busy(fetching_);
    std::vector<std::vector<QVariant>> more;
    int rc = SQLITE_ROW;
    // Because of the short-circuit, the step is skipped once n rows are held, so rc stays
    // SQLITE_ROW and the statement stays open. For example, with n = 256 and 600 rows: the first
    // two calls read 256 each and return true; the third reads 88, meets SQLITE_DONE, finalizes
    // and returns false.
    while (int(more.size()) < n && (rc = sqlite3_step(statement_)) == SQLITE_ROW) {
        std::vector<QVariant> row;
        for (int c = 0; c < columns_.size(); ++c) {
            switch (sqlite3_column_type(statement_, c)) {
            case SQLITE_NULL: row.emplace_back(); break;
            case SQLITE_INTEGER: row.emplace_back(qlonglong(sqlite3_column_int64(statement_, c))); break;
            case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement_, c)); break;
            case SQLITE_BLOB:
                row.emplace_back(QByteArray(static_cast<const char*>(sqlite3_column_blob(statement_, c)),
                                            sqlite3_column_bytes(statement_, c)));
                break;
            default:
                row.emplace_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement_, c)),
                                                   sqlite3_column_bytes(statement_, c)));
            }
        }
        more.push_back(std::move(row));
    }
    std::string error;
    // SQLITE_DONE is a normal end. Any other code, such as SQLITE_INTERRUPT after Cancel, marks
    // the result incomplete.
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(sqlite3_db_handle(statement_));
            incomplete_ = true;
        }
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
    if (!more.empty()) {
        beginInsertRows({}, int(rows_.size()), int(rows_.size() + more.size()) - 1);
        for (auto& r : more) rows_.push_back(std::move(r));
        endInsertRows();
    }
    if (!error.empty()) throw engine::Error(error);
    return statement_ != nullptr;
}

int TSqlResultModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int TSqlResultModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

QVariant TSqlResultModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
    const QVariant& v = rows_[size_t(index.row())][size_t(index.column())];
    if (role == Qt::DisplayRole) {
        // A blob is shown only by its size, for example "(12 bytes)". The bytes stay in the row
        // for export.
        if (v.typeId() == QMetaType::QByteArray) return QString("(%1 bytes)").arg(v.toByteArray().size());
        return v;
    }
    if (role == Qt::TextAlignmentRole && (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Double))
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant TSqlResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return section < columns_.size() ? columns_[section] : QVariant();
    // Row headers count from 1.
    return section + 1;
}

bool TSqlResultModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && statement_ && !fetching_;
}

void TSqlResultModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid()) return;
    try {
        // After a failure, Fetch has already finalized the statement, so canFetchMore turns false
        // and the grid stops asking.
        Fetch(kFetchRows);
    } catch (const std::exception&) {
        // The rows so far stay; the status line told of the start already.
    }
}

// ---- the window -----------------------------------------------------------

TSqlWindow::TSqlWindow(QWidget* parent) : QWidget(parent), connection_(std::make_unique<vksql::Connection>()) {
    setWindowTitle(tr("SQL Query"));
    auto* editor = new SqlEditor(this);
    Editor = editor;
    Editor->setObjectName("Editor");
    QFont mono("Monospace");
    mono.setStyleHint(QFont::TypeWriter);
    Editor->setFont(mono);
    // The highlighter and the completer's model get parents, so Qt deletes them with those
    // parents.
    new SqlHighlighter(Editor->document());
    auto* completer = new QCompleter(this);
    completer->setModel(new QStringListModel(completer));
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setWidget(Editor);
    editor->completer = completer;
    connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
            [this, completer](const QString& w) { InsertCompletion(Editor, completer, w); });

    Results = new TSqlResultModel(this);
    Grid = new QTableView(this);
    Grid->setObjectName("Grid");
    Grid->setModel(Results);
    Grid->verticalHeader()->setDefaultSectionSize(Grid->fontMetrics().height() + 6);

    RunButton = new QPushButton(tr("Run"), this);
    CancelButton = new QPushButton(tr("Cancel"), this);
    CancelButton->setEnabled(false);
    StatusLine = new QLabel(this);
    StatusLine->setObjectName("StatusLine");
    StatusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(Editor);
    split->addWidget(Grid);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(StatusLine, 1);
    bottom->addWidget(RunButton);
    bottom->addWidget(CancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(split, 1);
    layout->addLayout(bottom);

    connect(RunButton, &QPushButton::clicked, this, &TSqlWindow::RunUnderCursor);
    connect(CancelButton, &QPushButton::clicked, this, &TSqlWindow::Cancel);
    for (auto key : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* run = new QShortcut(key, Editor);
        // The run shortcuts work only while the editor or one of its children has focus.
        run->setContext(Qt::WidgetWithChildrenShortcut);
        connect(run, &QShortcut::activated, this, &TSqlWindow::RunUnderCursor);
    }
    // Now and then while a statement runs, the window answers the Cancel button.
    sqlite3_progress_handler(
        connection_->Handle(), 20000,
        [](void*) -> int {
            // Called every 20000 SQLite virtual machine steps. Handling pending events lets a
            // click on Cancel reach sqlite3_interrupt. Returning 0 lets the statement go on.
            QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
            return 0;
        },
        nullptr);
}

TSqlWindow::~TSqlWindow() {
    // connection_ is destroyed after this body, but the child model only afterwards with the
    // QWidget base. The statement therefore has to be finalized here, while its connection still
    // exists.
    Results->Clear();  // the statement before the connection
}

// Makes the file known to the connection under the names AddFile gives it. The file name, the name
// without the extension and the field names are added to the completion list, without duplicates
// and sorted regardless of case.
void TSqlWindow::AddTable(const QString& path) {
    connection_->AddFile(path.toStdString());
    QFileInfo info(path);
    QStringList words{info.fileName(), info.completeBaseName()};
    try {
        std::string dir = info.absolutePath().toStdString() + "/";
        auto driver = engine::OpenDriver(dir, info.fileName().toStdString());
        for (const engine::FieldDef& f : driver->Fields()) words << QString::fromStdString(f.Name);
    } catch (const std::exception&) {
        // The names alone: the statement will tell why the table does not open.
    }
    for (const QString& w : words)
        if (!completions_.contains(w)) completions_ << w;
    completions_.sort(Qt::CaseInsensitive);
    auto* completer = static_cast<SqlEditor*>(Editor)->completer;
    static_cast<QStringListModel*>(completer->model())->setStringList(completions_);
}

// Splits the editor text at semicolons that lie outside quotes, backticks and brackets. For
// example, in "SELECT 1;SELECT 2" the semicolon is at index 8. Cursor positions 0 to 8 return
// "SELECT 1"; positions from 9 on reach the end of the text and return "SELECT 2".
QString TSqlWindow::StatementUnderCursor() const {
    const QString text = Editor->toPlainText();
    const int cursor = Editor->textCursor().position();
    int start = 0;
    QChar quote;
    for (int i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            QChar c = text[i];
            if (!quote.isNull()) {
                if (c == quote) quote = QChar();
                continue;
            }
            if (c == '\'' || c == '"' || c == '`') {
                quote = c;
                continue;
            }
            if (c == '[') {
                quote = ']';
                continue;
            }
            if (c != ';') continue;
        }
        // [start, i) is one statement; the cursor right after its semicolon still counts.
        if (cursor <= i || i == text.size()) return text.mid(start, i - start);
        start = i + 1;
    }
    return {};
}

void TSqlWindow::RunUnderCursor() {
    if (running_) return;  // Ctrl+Enter again while a statement runs
    const QString text = Editor->toPlainText();
    QString statement = StatementUnderCursor();
    // The statement's text can occur more than once, so the last occurrence that starts at or
    // before the cursor is taken. The first occurrence is used when none does.
    int start = int(text.indexOf(statement, 0));
    // The statement's place in the text, for error positions.
    for (int from = 0, found; (found = int(text.indexOf(statement, from))) >= 0; from = found + 1) {
        if (found <= Editor->textCursor().position()) start = found;
        else break;
    }
    // An empty or blank piece returns before any buttons or status change.
    if (statement.trimmed().isEmpty()) return;
    QElapsedTimer timer;
    timer.start();
    running_ = true;
    RunButton->setEnabled(false);
    CancelButton->setEnabled(true);
    // The difference in total changes counts the records written by this statement. It is also
    // taken on error, because a write can fail after changing some records.
    const int before = sqlite3_total_changes(connection_->Handle());
    try {
        QByteArray utf8 = statement.toUtf8();
        sqlite3_stmt* st = connection_->Prepare(std::string_view(utf8.constData(), size_t(utf8.size())));
        if (!st) {
            Results->Clear();
            StatusLine->clear();
        } else {
            Results->SetStatement(st);
            // A statement without rows (a write) runs to its end here.
            while (sqlite3_column_count(st) == 0 && Results->Fetch(kFetchRows)) {
            }
            const int changed = sqlite3_total_changes(connection_->Handle()) - before;
            // A "+" marks a result the grid has not read to its end, for example "12 ms, 256+
            // rows".
            QString rows = Results->AtEnd() ? QString::number(Results->rowCount())
                                            : QString::number(Results->rowCount()) + "+";
            QString status = tr("%1 ms, %2 rows").arg(timer.elapsed()).arg(rows);
            if (changed > 0) status += tr(", %1 records changed").arg(changed);
            StatusLine->setText(status);
            if (changed > 0) emit TablesChanged();
        }
        emit ResultChanged();
    } catch (const std::exception& e) {
        const int changed = sqlite3_total_changes(connection_->Handle()) - before;
        QByteArray utf8 = statement.toUtf8();
        int offset = connection_->ErrorOffset();
        // ErrorOffset counts UTF-8 bytes, but the editor counts characters, so the byte prefix is
        // decoded and measured. A prefix of 12 bytes holding one two-byte letter gives 11
        // characters.
        int chars = offset >= 0 ? int(QString::fromUtf8(utf8.left(offset)).size()) : -1;
        ShowError(QString::fromUtf8(e.what()), chars, start);
        if (changed > 0) emit TablesChanged();
        emit ResultChanged();
    }
    running_ = false;
    RunButton->setEnabled(true);
    CancelButton->setEnabled(false);
}

// Moves the editor's cursor to the fault. It reports the line and column there, both counting from
// 1. When the position is unknown, only the message is shown.
void TSqlWindow::ShowError(const QString& message, int offsetInStatement, int statementStart) {
    if (offsetInStatement < 0) {
        StatusLine->setText(tr("Error: %1").arg(message));
        return;
    }
    QTextCursor tc = Editor->textCursor();
    tc.setPosition(statementStart + offsetInStatement);
    Editor->setTextCursor(tc);
    StatusLine->setText(tr("Error at line %1, column %2: %3")
                            .arg(tc.blockNumber() + 1)
                            .arg(tc.positionInBlock() + 1)
                            .arg(message));
}

void TSqlWindow::closeEvent(QCloseEvent* event) {
    // Closing during a run only interrupts it. The user has to close again once the statement has
    // stopped.
    if (running_) {
        Cancel();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TSqlWindow::Cancel() {
    // sqlite3_interrupt makes the running step return SQLITE_INTERRUPT. Fetch turns that into an
    // error, which RunUnderCursor reports.
    if (running_) sqlite3_interrupt(connection_->Handle());
}

void TSqlWindow::RunStatement(const QString& sql) {
    Editor->setPlainText(sql);
    QTextCursor tc = Editor->textCursor();
    // With the cursor at 0, the first statement of the text is the one that runs.
    tc.setPosition(0);
    Editor->setTextCursor(tc);
    RunUnderCursor();
}

// Only a statement that has columns counts as a result, so a statement without rows gives nothing
// to export.
bool TSqlWindow::HasResult() const { return Results->columnCount() > 0; }

std::unique_ptr<exporting::Source> TSqlWindow::ResultForExport() {
    if (running_ || !HasResult()) return nullptr;
    // The rows the grid has not read yet, read now as the grid would.
    if (!Results->AtEnd()) {
        running_ = true;
        RunButton->setEnabled(false);
        CancelButton->setEnabled(true);
        try {
            while (Results->Fetch(4096)) {
            }
        } catch (const std::exception& e) {
            StatusLine->setText(tr("Error: %1").arg(QString::fromUtf8(e.what())));
        }
        running_ = false;
        RunButton->setEnabled(true);
        CancelButton->setEnabled(false);
    }
    // A result cut short, whether by an error or by Cancel, is refused rather than exported in
    // part.
    if (Results->Incomplete()) {
        StatusLine->setText(tr("The result was not read to its end; run the statement again to export it."));
        return nullptr;
    }
    StatusLine->setText(tr("%1 rows").arg(Results->rowCount()));
    std::vector<std::string> names;
    for (const QString& name : Results->columns_) names.push_back(name.toStdString());
    const TSqlResultModel* model = Results;
    // The reader converts each stored cell on demand. Integers, doubles, bytes and text map to the
    // matching engine values, and anything else becomes null. It reads the model's rows when
    // called, so the model must keep these rows, without a reset or a new statement, for as long
    // as the source is read.
    auto read = [model](size_t row, std::vector<engine::Value>& values) {
        const std::vector<QVariant>& from = model->rows_[row];
        for (size_t c = 0; c < from.size(); ++c) {
            const QVariant& v = from[c];
            switch (v.typeId()) {
            case QMetaType::LongLong: values[c] = engine::Value::MakeInt(v.toLongLong()); break;
            case QMetaType::Double: values[c] = engine::Value::MakeFloat(v.toDouble()); break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = v.toByteArray();
                values[c] = engine::Value::MakeBytes(std::string(bytes.constData(), size_t(bytes.size())));
                break;
            }
            case QMetaType::QString: values[c] = engine::Value::MakeText(v.toString().toStdString()); break;
            default: values[c] = engine::Value::MakeNull(); break;
            }
        }
    };
    return std::make_unique<exporting::ResultSource>("result", std::move(names), Results->declared_,
                                                     Results->rows_.size(), read);
}
