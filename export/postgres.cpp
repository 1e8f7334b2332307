// Export into PostgreSQL through libpq: CREATE TABLE with faithful types and
// the data through COPY in text format, all in one transaction.
#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "export/writers.h"

namespace exporting {

namespace {

using engine::Error;
using engine::Value;

// PostgreSQL cuts longer names silently.
constexpr size_t kMaxIdentifierBytes = 63;

std::string FirstLines(const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (char& c : m)
        if (c == '\n') c = ' ';
    return m;
}

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

bool HasPassword(const std::string& connection) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(connection.c_str(), &err);
    if (!opts) {
        std::string why = FirstLines(err);
        PQfreemem(err);
        throw Error("The PostgreSQL connection string is not valid: " + why);
    }
    bool found = false;
    for (PQconninfoOption* o = opts; o->keyword; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) found = true;
    PQconninfoFree(opts);
    return found;
}

Connection Connect(const Options& options) {
    const std::string& target = options.Target;
    // A password in the connection string ends up in shell histories, process
    // lists and settings files.
    if (HasPassword(target))
        throw Error("Give the PostgreSQL password through PGPASSWORD, ~/.pgpass or the prompt, "
                    "not in the connection string");
    Connection conn(PQconnectdb(target.c_str()));
    if (conn && PQstatus(conn.get()) == CONNECTION_BAD && PQconnectionNeedsPassword(conn.get()) &&
        options.AskPassword) {
        std::string password;
        if (options.AskPassword(RedactConnection(target), password)) {
            const char* keys[] = {"dbname", "password", nullptr};
            const char* values[] = {target.c_str(), password.c_str(), nullptr};
            conn.reset(PQconnectdbParams(keys, values, 1));
        }
        std::fill(password.begin(), password.end(), '\0');
    }
    if (!conn) throw Error("Cannot connect to PostgreSQL: out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw Error("Cannot connect to PostgreSQL (" + RedactConnection(target) +
                    "): " + FirstLines(PQerrorMessage(conn.get())));
    if (PQsetClientEncoding(conn.get(), "UTF8") != 0)
        throw Error("PostgreSQL: cannot use UTF-8: " + FirstLines(PQerrorMessage(conn.get())));
    return conn;
}

void Exec(PGconn* conn, const std::string& sql, const char* what) {
    Result r(PQexec(conn, sql.c_str()));
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw Error(std::string(what) + ": " + FirstLines(PQresultErrorMessage(r.get())));
}

std::string PostgresType(const Column& c) {
    switch (c.Class) {
    case ColumnClass::Integer: return c.Small ? "smallint" : c.Wide ? "bigint" : "integer";
    case ColumnClass::Digits: return "numeric(" + std::to_string(c.Precision) + "," + std::to_string(c.Scale) + ")";
    case ColumnClass::Decimal: return "numeric";
    case ColumnClass::Double: return "double precision";
    case ColumnClass::Boolean: return "boolean";
    case ColumnClass::Date: return "date";
    case ColumnClass::Time: return "time";
    case ColumnClass::DateTime: return "timestamp";
    case ColumnClass::Binary: return "bytea";
    case ColumnClass::Text: break;
    }
    return "text";
}

// Text as COPY's text format reads it: backslash, tab and line ends escaped.
void AppendCopyText(std::string_view s, std::string& out) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char e;
        switch (s[i]) {
        case '\\': e = '\\'; break;
        case '\t': e = 't'; break;
        case '\n': e = 'n'; break;
        case '\r': e = 'r'; break;
        default: continue;
        }
        out.append(s.substr(start, i - start));
        out += '\\';
        out += e;
        start = i + 1;
    }
    out.append(s.substr(start));
}

// Dates as PostgreSQL reads them: years before 1 are written "BC" (the
// astronomical year 0 is 1 BC).
void AppendPgDate(int32_t day, std::string& out, const char* time = nullptr) {
    int y, m, d;
    engine::CivilFromDayNumber(day, y, m, d);
    if (y > 0) {
        out += engine::IsoDate(day);
        if (time) (out += ' ') += time;
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%s%s BC", 1 - y, m, d, time ? " " : "", time ? time : "");
    out += buf;
}

void AppendCopyValue(const Value& v, std::string& out) {
    switch (v.kind) {
    case Value::Null: out += "\\N"; break;
    case Value::Bool: out += v.b ? 't' : 'f'; break;
    case Value::Int: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.i);
        out.append(buf, r.ptr);
        break;
    }
    case Value::Float: {
        std::string n = NeutralNumber(v);
        out += n.empty() ? "\\N" : n;
        break;
    }
    case Value::Text: AppendCopyText(TrimmedText(v), out); break;
    case Value::Date: AppendPgDate(int32_t(v.i), out); break;
    case Value::Time: out += engine::IsoTime(v.i); break;
    case Value::DateTime: {
        int64_t day = v.i / engine::kMsPerDay, ms = v.i % engine::kMsPerDay;
        if (ms < 0) {
            ms += engine::kMsPerDay;
            --day;
        }
        AppendPgDate(int32_t(day), out, engine::IsoTime(ms).c_str());
        break;
    }
    case Value::Bytes: {
        static const char* hex = "0123456789abcdef";
        out += "\\\\x";
        for (unsigned char c : v.s) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        break;
    }
    }
}

}  // namespace

void ExportPostgres(engine::Table& table, const Options& options, const std::string& tableName,
                    const Progress& progress, uint64_t& rows) {
    if (tableName.size() > kMaxIdentifierBytes)
        throw Error("The table name " + QuoteIdentifier(tableName) + " is longer than PostgreSQL allows (63 bytes)");
    std::vector<Column> columns = PlanColumns(table);
    for (const Column& c : columns)
        if (c.Name.size() > kMaxIdentifierBytes)
            throw Error("The field name " + QuoteIdentifier(c.Name) + " is longer than PostgreSQL allows (63 bytes)");

    Connection conn = Connect(options);
    PGconn* pg = conn.get();
    const std::string name = QuoteIdentifier(tableName);
    Exec(pg, "BEGIN", "PostgreSQL: cannot start a transaction");
    // Leaving the connection without COMMIT rolls everything back.
    {
        const char* param = name.c_str();
        Result r(PQexecParams(pg, "SELECT to_regclass($1) IS NOT NULL", 1, nullptr, &param, nullptr, nullptr, 0));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
            throw Error("PostgreSQL: cannot look for the table: " + FirstLines(PQresultErrorMessage(r.get())));
        const bool exists = PQgetvalue(r.get(), 0, 0)[0] == 't';
        if (exists && options.Existing == IfExists::Refuse)
            throw Error("The PostgreSQL database already has a table " + name +
                        "; choose to append to it or to replace it");
        if (exists && options.Existing == IfExists::Replace) Exec(pg, "DROP TABLE " + name, "PostgreSQL: cannot drop the old table");
        if (!exists || options.Existing == IfExists::Replace) {
            std::string create = "CREATE TABLE " + name + " (";
            for (size_t i = 0; i < columns.size(); ++i) {
                if (i) create += ", ";
                create += QuoteIdentifier(columns[i].Name) + ' ' + PostgresType(columns[i]);
            }
            create += ')';
            Exec(pg, create, "PostgreSQL: cannot create the table");
        }
    }

    std::string copy = "COPY " + name + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) copy += ", ";
        copy += QuoteIdentifier(columns[i].Name);
    }
    copy += ") FROM STDIN";
    {
        Result r(PQexec(pg, copy.c_str()));
        if (PQresultStatus(r.get()) != PGRES_COPY_IN)
            throw Error("PostgreSQL: cannot copy into the table: " + FirstLines(PQresultErrorMessage(r.get())));
    }

    std::string buf;
    buf.reserve(1 << 20);
    auto send = [&] {
        if (PQputCopyData(pg, buf.data(), int(buf.size())) != 1)
            throw Error("PostgreSQL: the data could not be sent: " + FirstLines(PQerrorMessage(pg)));
        buf.clear();
    };
    try {
        rows = ForEachRecord(table, progress, [&](int, std::vector<Value>& values) {
            for (size_t f = 0; f < values.size(); ++f) {
                if (f) buf += '\t';
                AppendCopyValue(values[f], buf);
            }
            buf += '\n';
            if (buf.size() >= (1u << 18)) send();
        });
        if (!buf.empty()) send();
    } catch (...) {
        // Ends the copy with an error: the server throws away what it got.
        PQputCopyEnd(pg, "export stopped");
        while (PGresult* r = PQgetResult(pg)) PQclear(r);
        throw;
    }
    if (PQputCopyEnd(pg, nullptr) != 1)
        throw Error("PostgreSQL: the data could not be sent: " + FirstLines(PQerrorMessage(pg)));
    std::string failure;
    while (PGresult* r = PQgetResult(pg)) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK && failure.empty()) failure = FirstLines(PQresultErrorMessage(r));
        PQclear(r);
    }
    if (!failure.empty()) throw Error("PostgreSQL refused the data: " + failure);
    Exec(pg, "COMMIT", "PostgreSQL: cannot commit the export");
}

}  // namespace exporting
