// Export into an SQLite database: one transaction, one prepared INSERT.
#include <sqlite3.h>

#include <cmath>
#include <string>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "export/writers.h"

namespace exporting {

namespace {

using engine::Error;
using engine::Value;

// Owns the connection and every statement prepared through it. The destructor finalises the
// statements before closing, because sqlite3_close refuses a connection with live statements.
// Copying is deleted because two copies would close the same handle.
class Database {
public:
    Database(const std::string& path) : path_(path) {
        // sqlite3_open_v2 can return a handle even when it fails, so the message comes from that
        // handle when there is one. The handle is closed here because a destructor does not run
        // when its constructor throws.
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw Error("Cannot open the SQLite database " + path + ": " + msg);
        }
        // The code compares results only with SQLITE_OK, SQLITE_ROW and SQLITE_DONE, which have no
        // extended forms, so those checks still hold.
        sqlite3_extended_result_codes(db_, 1);
    }
    ~Database() {
        for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Takes the connection's latest error message, so it must be called right after the failing
    // call.
    [[noreturn]] void Fail(const std::string& what) const {
        throw Error(what + " in " + path_ + ": " + sqlite3_errmsg(db_));
    }
    void Exec(const std::string& sql, const char* what) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(what);
    }
    // A statement is recorded only once it is prepared, so the destructor finalises it even while
    // an exception unwinds.
    sqlite3_stmt* Prepare(const std::string& sql, const char* what) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &s, nullptr) != SQLITE_OK) Fail(what);
        statements_.push_back(s);
        return s;
    }
    sqlite3* Handle() { return db_; }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// Syncs the file to disk from a separate descriptor, because a new database runs with synchronous
// OFF and SQLite never syncs it. Failure to open or to fsync throws.
void SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw Error("Cannot write " + path + ": " + std::strerror(errno));
}

// The declared type sets SQLite's column affinity. Any class not listed falls to TEXT.
const char* SqliteType(const Column& c) {
    switch (c.Class) {
    case ColumnClass::Integer:
    case ColumnClass::Boolean: return "INTEGER";
    case ColumnClass::Digits:
    case ColumnClass::Decimal: return "NUMERIC";
    case ColumnClass::Double: return "REAL";
    case ColumnClass::Binary: return "BLOB";
    default: return "TEXT";
    }
}

// Every value is bound with SQLITE_STATIC, so its bytes must stay unchanged until the step.
// Converted text therefore goes into the caller's scratch string for this column, for example a
// Date as ISO text.
void Bind(Database& db, sqlite3_stmt* st, int index, const Column& c, const Value& v, std::string& scratch) {
    int rc = SQLITE_OK;
    switch (v.kind) {
    case Value::Null: rc = sqlite3_bind_null(st, index); break;
    case Value::Bool: rc = sqlite3_bind_int(st, index, v.b ? 1 : 0); break;
    case Value::Int: rc = sqlite3_bind_int64(st, index, v.i); break;
    case Value::Float:
        // A Double column, or a float with no digit text, binds as REAL; infinities and NaN become
        // NULL.
        if (c.Class == ColumnClass::Double || v.s.empty()) {
            rc = std::isfinite(v.d) ? sqlite3_bind_double(st, index, v.d) : sqlite3_bind_null(st, index);
        } else {
            // The digits as stored; the column's NUMERIC affinity makes them a number.
            scratch = NeutralNumber(v);
            rc = sqlite3_bind_text(st, index, scratch.data(), int(scratch.size()), SQLITE_STATIC);
        }
        break;
    case Value::Text: {
        std::string_view t = TrimmedText(v);
        rc = sqlite3_bind_text(st, index, t.data(), int(t.size()), SQLITE_STATIC);
        break;
    }
    // Date, Time and DateTime all reach the text bind through the label, each with its own ISO
    // text in scratch.
    case Value::Date: scratch = engine::IsoDate(int32_t(v.i)); goto text;
    case Value::Time: scratch = engine::IsoTime(v.i); goto text;
    case Value::DateTime:
        scratch = engine::IsoDateTime(v.i);
    text:
        rc = sqlite3_bind_text(st, index, scratch.data(), int(scratch.size()), SQLITE_STATIC);
        break;
    case Value::Bytes: rc = sqlite3_bind_blob64(st, index, v.s.data(), v.s.size(), SQLITE_STATIC); break;
    }
    if (rc != SQLITE_OK) db.Fail("Cannot store a value");
}

}  // namespace

// Opens or creates the database, takes a write transaction, and refuses, drops or keeps the table
// as options.Existing says. It then creates the table if needed, inserts every row with one
// prepared statement, and commits. rows receives the count from ForEachRow.
void ExportSqlite(Source& source, const std::vector<Column>& columns, const Options& options, const std::string& tableName,
                  const Progress& progress, uint64_t& rows) {
    const std::string& path = options.Target;
    // This is checked before opening, because opening creates the file; it decides the journal
    // setting and the removal on failure.
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    bool committed = false;
    try {
        Database db(path);
        // A negative cache_size is in KiB: −65536 is 64 MiB.
        db.Exec("PRAGMA cache_size = -65536", "Cannot set up the database");
        // A database the export creates is removed whole when the export
        // fails, so it needs no rollback journal; it is synced once at the end.
        if (!existed) db.Exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", "Cannot set up the database");
        // IMMEDIATE takes the write lock at once, so a competing writer fails here, before any
        // table is dropped.
        db.Exec("BEGIN IMMEDIATE", "Cannot start a transaction");
        try {
            // Views count too, and the lookup ignores case, so a view of the same name also counts
            // as an existing table.
            sqlite3_stmt* find = db.Prepare(
                "SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')",
                "Cannot read the database's tables");
            sqlite3_bind_text(find, 1, tableName.c_str(), int(tableName.size()), SQLITE_TRANSIENT);
            int rc = sqlite3_step(find);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) db.Fail("Cannot read the database's tables");
            const bool exists = rc == SQLITE_ROW;
            sqlite3_reset(find);  // a statement left running would lock the table
            const std::string name = QuoteIdentifier(tableName);
            if (exists && options.Existing == IfExists::Refuse)
                throw Error("The database " + path + " already has a table " + name +
                            "; choose to append to it or to replace it");
            if (exists && options.Existing == IfExists::Replace) db.Exec("DROP TABLE " + name, "Cannot drop the old table");
            // When appending to an existing table, nothing is created, and its columns must carry
            // the planned names.
            if (!exists || options.Existing == IfExists::Replace) {
                std::string create = "CREATE TABLE " + name + " (";
                for (size_t i = 0; i < columns.size(); ++i) {
                    if (i) create += ", ";
                    create += QuoteIdentifier(columns[i].Name);
                    create += ' ';
                    create += SqliteType(columns[i]);
                }
                create += ')';
                db.Exec(create, "Cannot create the table");
            }
            // The INSERT names its columns, so an existing table may hold them in another order.
            // Three columns give ("A", "B", "C") VALUES (?, ?, ?).
            std::string insert = "INSERT INTO " + name + " (";
            std::string params;
            for (size_t i = 0; i < columns.size(); ++i) {
                if (i) {
                    insert += ", ";
                    params += ", ";
                }
                insert += QuoteIdentifier(columns[i].Name);
                params += '?';
            }
            insert += ") VALUES (" + params + ')';
            sqlite3_stmt* st = db.Prepare(insert, "Cannot prepare the insert");
            // One scratch string per column keeps each converted text alive until that row's step.
            std::vector<std::string> scratch(columns.size());
            rows = source.ForEachRow(progress, [&](std::vector<Value>& values) {
                // SQLite parameter indexes start at 1.
                for (size_t f = 0; f < values.size(); ++f) Bind(db, st, int(f) + 1, columns[f], values[f], scratch[f]);
                if (sqlite3_step(st) != SQLITE_DONE) db.Fail("Cannot insert a record");
                // The reset lets the statement run again; every binding is overwritten for the
                // next row.
                sqlite3_reset(st);
            });
            db.Exec("COMMIT", "Cannot commit the export");
            // The sync comes after the commit, and only for a database the export created.
            if (!existed) SyncFile(path);
            committed = true;
        } catch (...) {
            // The rollback's own result is ignored so that the first error is the one that
            // propagates; it runs before db's destructor closes the connection.
            sqlite3_exec(db.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (...) {
        // A database file the export created holds nothing else: remove it.
        if (!existed && !committed) {
            ::unlink(path.c_str());
            ::unlink((path + "-journal").c_str());
        }
        // Any rollback journal left beside the removed file is removed too, before the error is
        // rethrown.
        throw;
    }
}

}  // namespace exporting
