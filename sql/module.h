// SQL over table files: an SQLite virtual-table module ("varnock") whose
// tables are the engine's tables, and a connection that opens the files a
// statement names as it meets them.
//
//   CREATE VIRTUAL TABLE clients USING varnock('/data/clients.dbf');
//   SELECT CITY, COUNT(*) FROM clients GROUP BY CITY;
//
// Columns follow the field types: numbers INTEGER/REAL, logicals 0/1, dates,
// times and date-times as ISO text, text and memos TEXT, binary BLOB, blank
// values NULL; each REAL column X has a hidden TEXT companion X_text with the
// digits as the file stores them. Writes go through the driver's change path.
// Arguments after the path: 'encoding=CP' and 'index=FILE' (a further index
// file to keep right and to seek in; relative to the table's folder).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vksql {

// The module's name in CREATE VIRTUAL TABLE ... USING varnock(...).
inline constexpr const char* kModuleName = "varnock";

// Registers the module with a connection; an SQLite result code.
int RegisterModule(sqlite3* db);

// "name" with inner quotes doubled; 'text' the same for string literals.
std::string QuoteIdentifier(std::string_view name);
std::string QuoteLiteral(std::string_view text);

// True when the name ends in an extension the engine opens as a table
// (.dbf, .db, .txt, any case).
bool LooksLikeTableFile(std::string_view name);

// An in-memory SQLite connection with the module. Tables are found by the
// names the statement uses: a name given to AddFile (the alias, the file
// name, the path as given) or the path of a table file. Each is opened once,
// on first use, as a temporary virtual table of exactly that name.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* Handle() const { return db_; }
    // Makes `path` known under its file name, under the name without the
    // extension and under the path as given (or under `alias` alone).
    void AddFile(const std::string& path, const std::string& alias = {});
    // Opens the table file under `name` now (engine::Error on failure).
    void Attach(const std::string& name, const std::string& path);
    // Prepares the first statement of `sql`, opening the table files it
    // names. Returns nullptr for text holding no statement. `tail` gets the
    // offset of the text after the statement. Throws engine::Error with
    // SQLite's message, and sets ErrorOffset() when SQLite knows where the
    // fault lies (byte offset in `sql`, -1 otherwise).
    sqlite3_stmt* Prepare(std::string_view sql, size_t* tail = nullptr);
    int ErrorOffset() const { return errorOffset_; }
    // Table names attached so far, in the order of attaching.
    const std::vector<std::string>& Attached() const { return attached_; }

private:
    bool Resolve(const std::string& name, std::string& path) const;

    sqlite3* db_ = nullptr;
    std::map<std::string, std::string> names_;  // lower-case name -> path
    std::vector<std::string> attached_;
    int errorOffset_ = -1;
};

}  // namespace vksql
