// Export of a table's current view (the records it shows, in the order it
// shows them) to CSV, JSON Lines, SQLite and PostgreSQL. Plain C++: the GUI's
// export dialog and varnock-cli both drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/table.h"
#include "engine/core/types.h"

namespace exporting {

enum class Format : uint8_t { Csv, JsonLines, Sqlite, PostgreSql };

// "csv", "jsonl", "sqlite", "postgresql" (also "json", "pg"). False when the
// name is none of them.
bool ParseFormat(std::string_view name, Format& out);
const char* FormatName(Format format);

enum class CsvQuoting : uint8_t {
    Needed,  // only values holding the separator, a quote, CR or LF
    All,     // every value, the title line too
};

// What to do when the target database already has a table of that name.
enum class IfExists : uint8_t { Refuse, Append, Replace };

struct Options {
    Format Kind = Format::Csv;
    // A file name (CSV, JSON Lines, SQLite), "-" for standard output (CSV and
    // JSON Lines), or a PostgreSQL connection string or URI.
    std::string Target;

    // CSV.
    std::string Separator = ",";  // one character (a multi-byte UTF-8 one is fine)
    CsvQuoting Quoting = CsvQuoting::Needed;
    bool TitleLine = true;
    bool CrLf = true;  // line ends as RFC 4180 has them; false: LF only
    // Values in neutral forms (ISO dates and times, "." decimals, true/false)
    // instead of the texts the grid shows under the table's regional settings.
    bool Neutral = false;

    // SQLite and PostgreSQL.
    std::string TableName;  // empty: the table's file name without its extension
    IfExists Existing = IfExists::Refuse;
    // PostgreSQL: asked for a password when the server wants one and libpq
    // found none (PGPASSWORD, ~/.pgpass). Returns false when the user gives
    // none. May be empty: then there is no prompt.
    std::function<bool(const std::string& connection, std::string& password)> AskPassword;
};

// Told of the rows written so far out of the total every few thousand rows
// and at the end. Returning false cancels the export.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Thrown when the progress callback cancelled the export. Nothing of the
// export is left behind: a database transaction is rolled back, a partly
// written file removed (an earlier file of that name stays as it was).
class Cancelled : public engine::Error {
public:
    Cancelled() : engine::Error("The export was cancelled") {}
};

// How a column is stored in a database table.
enum class ColumnClass : uint8_t {
    Integer,   // integers and autoincrement
    Digits,    // decimal digits as the file keeps them: numeric(Precision, Scale)
    Decimal,   // a number whose digits are not fixed by the file (numeric without a scale)
    Double,    // a binary floating-point number
    Boolean,
    Text,      // texts and memos
    Date,
    Time,
    DateTime,
    Binary,
};

struct Column {
    std::string Name;
    ColumnClass Class = ColumnClass::Text;
    int Precision = 0;  // Digits only
    int Scale = 0;
    bool Small = false;  // Integer: fits 16 bits
    bool Wide = false;   // Integer: may need 64 bits
};

// What an export reads: named, typed columns and rows of values in order.
class Source {
public:
    virtual ~Source() = default;
    virtual std::vector<Column> Columns() const = 0;
    // Calls fn(values) for every row in order; values holds one value per
    // column. Tells progress every few thousand rows and throws Cancelled
    // when it says stop. Returns the number of rows.
    virtual uint64_t ForEachRow(const Progress& progress,
                                const std::function<void(std::vector<engine::Value>& values)>& fn) = 0;
    // A value as the user sees it on screen (CSV without neutral forms).
    virtual std::string Shown(int column, const engine::Value& value) const = 0;
    // The table name a database target gets unless one is given.
    virtual std::string DefaultTableName() const = 0;
    // The folder a file target is offered in; empty: the current one.
    virtual std::string Folder() const { return {}; }
};

// The current view of a table: the records it shows, in its order.
std::unique_ptr<Source> TableSource(engine::Table& table);

// The rows of a query's result. A column is typed by its declared type (as
// SQLite's column affinity reads it: INT, CHAR/CLOB/TEXT, BLOB, REAL/FLOA/
// DOUB, else NUMERIC) unless that is empty or a value of the column does not
// fit it; then by its values. Values are Null, Int, Float, Text or Bytes.
class ResultSource : public Source {
public:
    // read(row, values) fills values (one per column) with the row's values.
    using RowReader = std::function<void(size_t row, std::vector<engine::Value>& values)>;
    ResultSource(std::string tableName, std::vector<std::string> names, std::vector<std::string> declaredTypes,
                 size_t rows, RowReader read);

    std::vector<Column> Columns() const override;
    uint64_t ForEachRow(const Progress& progress,
                        const std::function<void(std::vector<engine::Value>& values)>& fn) override;
    std::string Shown(int column, const engine::Value& value) const override;
    std::string DefaultTableName() const override { return tableName_; }

private:
    std::string tableName_;
    std::vector<std::string> names_, declared_;
    size_t rows_;
    RowReader read_;
};

// Writes the rows of the source. Returns the number of rows written. Throws
// engine::Error with a message for the user (Cancelled when cancelled); on
// any failure nothing of the export is left behind.
uint64_t Export(Source& source, const Options& options, const Progress& progress = {});
// The rows of the table's current view.
uint64_t Export(engine::Table& table, const Options& options, const Progress& progress = {});

// The table name used for database targets: the file name without its
// extension, e.g. "clients" for "/data/clients.dbf".
std::string DefaultTableName(const engine::Table& table);

// A connection string or URI fit to show or log: the password left out, also
// from a dbname that is a connection string or URI of its own.
std::string RedactConnection(const std::string& connection);

// True when a connection string or URI carries a password anywhere libpq
// would take one from: a password keyword (also percent-encoded in a URI's
// query), a URI's user:password@, or a dbname that is itself a connection
// string or URI with one. Decided on the text, so that it also holds for a
// string libpq cannot parse (whose error message would quote it).
bool ConnectionHasPassword(const std::string& connection);

// Any text (an error message of libpq, say) with the passwords it may quote
// masked: password=…, and user:…@ of URIs.
std::string MaskPasswords(const std::string& text);

// ---- the JSON forms of varnock-cli dump ------------------------------------
// null, true/false, integers, numbers (the digits as stored where the field
// keeps decimal digits), texts without trailing blanks, ISO dates and times as
// strings, bytes as base64 strings.
void AppendJsonString(std::string_view text, std::string& out);
void AppendJsonValue(const engine::Value& value, std::string& out);
// One record of the view as a JSON object on one line, "\n" included.
void AppendJsonRecord(engine::Table& table, int row, std::string& out);

// ---- neutral value forms shared by the writers -------------------------------
std::string Base64(std::string_view bytes);
// A number in neutral form: Value::s when it holds plain decimal digits,
// else the shortest form that reads back as the same double. Empty for a
// value that is not finite.
std::string NeutralNumber(const engine::Value& value);
// Text without its trailing blanks (stored texts are padded).
std::string_view TrimmedText(const engine::Value& value);

}  // namespace exporting
