// The SQL window: a query editor over the table files, results in a grid
// read as it scrolls, elapsed time and row count in the status line.
// Ctrl+Enter runs the statement under the cursor; a running statement can
// be cancelled.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTableView>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

struct sqlite3_stmt;
namespace vksql {
class Connection;
}
namespace exporting {
class Source;
}

// Rows of one statement's result, stepped on as the grid asks for more.
class TSqlResultModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TSqlResultModel(QObject* parent = nullptr);
    ~TSqlResultModel() override;
    // Takes the prepared statement (finalizes it when done) and reads the
    // first rows. Throws engine::Error when a step fails.
    void SetStatement(sqlite3_stmt* statement);
    void Clear();
    bool AtEnd() const { return !statement_; }
    // A step failed or was interrupted: the rows held are not the whole result.
    bool Incomplete() const { return incomplete_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    // Reads up to n more rows; false at the end of the result.
    bool Fetch(int n);

private:
    sqlite3_stmt* statement_ = nullptr;
    // True while a step runs: the window answers events meanwhile (Cancel),
    // and the grid must not step the statement from inside a step.
    bool fetching_ = false;
    bool incomplete_ = false;
    QStringList columns_;
    std::vector<std::string> declared_;  // each column's declared type, "" for an expression
    std::vector<std::vector<QVariant>> rows_;

    friend class TSqlWindow;
};

class TSqlWindow : public QWidget {
    Q_OBJECT
public:
    explicit TSqlWindow(QWidget* parent = nullptr);
    ~TSqlWindow() override;

    QPlainTextEdit* Editor = nullptr;
    QTableView* Grid = nullptr;
    QLabel* StatusLine = nullptr;
    QPushButton* RunButton = nullptr;
    QPushButton* CancelButton = nullptr;
    TSqlResultModel* Results = nullptr;

    // Makes a table file known by its file name (and without extension),
    // and its name and fields offered for completion.
    void AddTable(const QString& path);
    const QStringList& Completions() const { return completions_; }
    // The statement the cursor stands in (between semicolons outside quotes).
    QString StatementUnderCursor() const;
    // Runs a statement now; the status line tells the outcome.
    void RunStatement(const QString& sql);
    // Asks a running statement to stop.
    void Cancel();
    // True when the grid holds a statement's result (columns, rows or none).
    bool HasResult() const;
    // The whole result for File > Export...: reads the rows the grid has not
    // read yet first (Cancel stops that). Null, with the reason in the status
    // line, when there is no result or it could not be read to its end.
    std::unique_ptr<exporting::Source> ResultForExport();

signals:
    // A statement changed table files (INSERT, UPDATE, DELETE).
    void TablesChanged();
    // The grid holds another result, or none.
    void ResultChanged();

protected:
    // A running statement is cancelled first: the window closes once it stopped.
    void closeEvent(QCloseEvent* event) override;

private:
    void RunUnderCursor();
    void ShowError(const QString& message, int offsetInStatement, int statementStart);

    std::unique_ptr<vksql::Connection> connection_;
    QStringList completions_;
    bool running_ = false;
};
