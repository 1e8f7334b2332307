// Export into PostgreSQL through libpq: CREATE TABLE with faithful types and
// the data through COPY in text format, all in one transaction.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdint>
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

// Turns a libpq message into one line for an Error: trailing newlines and blanks are dropped and
// inner newlines become spaces. A null message gives an empty text.
std::string FirstLines(const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (char& c : m)
        if (c == '\n') c = ' ';
    return m;
}

// Lets Connection close the link with PQfinish when it goes out of scope, on every throw below
// too; closing without COMMIT is what discards an unfinished export.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnDeleter>;

// Result frees each PGresult with PQclear, so the early throws after a failed query leak nothing.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Refuses a connection string libpq cannot read, without quoting a password
// that libpq's message may hold.
void CheckParses(const std::string& connection) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(connection.c_str(), &err);
    // PQconninfoParse returns null on failure and sets err to a message that must be freed with
    // PQfreemem; the message is made one line and masked before it is freed and thrown.
    if (!opts) {
        std::string why = MaskPasswords(FirstLines(err));
        PQfreemem(err);
        throw Error("The PostgreSQL connection string is not valid: " + why);
    }
    PQconninfoFree(opts);
}

Connection Connect(const Options& options) {
    const std::string& target = options.Target;
    // A password in the connection string ends up in shell histories, process
    // lists and settings files.
    if (ConnectionHasPassword(target))
        throw Error("Give the PostgreSQL password through PGPASSWORD, ~/.pgpass or the prompt, "
                    "not in the connection string");
    // Comes after the password check, so a string holding a password is refused for that reason
    // even when libpq cannot parse it.
    CheckParses(target);
    // PQconnectdb returns null only when it cannot allocate memory, which the check below reports.
    Connection conn(PQconnectdb(target.c_str()));
    // A second attempt is made only when the first failed because the server asked for a password
    // and the caller gave a way to ask; otherwise the first failure is reported below.
    if (conn && PQstatus(conn.get()) == CONNECTION_BAD && PQconnectionNeedsPassword(conn.get()) &&
        options.AskPassword) {
        std::string password;
        // The prompt sees the redacted string. When the user gives no password, conn keeps the
        // failed first connection and its error is thrown below.
        if (options.AskPassword(RedactConnection(target), password)) {
            // With expand_dbname set to 1, libpq reads the dbname value as the whole connection
            // string or URI, so every setting of the target is kept and the password given beside
            // it is added.
            const char* keys[] = {"dbname", "password", nullptr};
            const char* values[] = {target.c_str(), password.c_str(), nullptr};
            conn.reset(PQconnectdbParams(keys, values, 1));
        }
        // Overwrites the password in memory once it has been used, whether or not the user gave
        // one.
        std::fill(password.begin(), password.end(), '\0');
    }
    if (!conn) throw Error("Cannot connect to PostgreSQL: out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw Error("Cannot connect to PostgreSQL (" + RedactConnection(target) +
                    "): " + MaskPasswords(FirstLines(PQerrorMessage(conn.get()))));
    // Values are sent as UTF-8 texts, whatever the server's default client encoding is.
    if (PQsetClientEncoding(conn.get(), "UTF8") != 0)
        throw Error("PostgreSQL: cannot use UTF-8: " + FirstLines(PQerrorMessage(conn.get())));
    return conn;
}

// Runs one statement. Any status other than command done or rows returned becomes an Error headed
// by what.
void Exec(PGconn* conn, const std::string& sql, const char* what) {
    Result r(PQexec(conn, sql.c_str()));
    ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw Error(std::string(what) + ": " + FirstLines(PQresultErrorMessage(r.get())));
}

// Maps a column class to its CREATE TABLE type. Digits with Precision 10 and Scale 2 gives
// numeric(10,2), and an Integer that is neither Small nor Wide gives integer.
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
    // Copies each run between escaped characters in one append. For example, "a<TAB>b" becomes a,
    // backslash, t, b.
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
    // Years up to 0 are astronomical and are printed as 1 - y: year 0 becomes 0001 BC and year -1
    // becomes 0002 BC. A time goes before the suffix, as in "0001-03-01 12:00:00 BC".
    if (y > 0) {
        out += engine::IsoDate(day);
        if (time) (out += ' ') += time;
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%s%s BC", 1 - y, m, d, time ? " " : "", time ? time : "");
    out += buf;
}

// Writes a value in COPY's text format for the append path, where the server converts each text to
// its column's type.
void AppendCopyValue(const Value& v, std::string& out) {
    switch (v.kind) {
    // \N is COPY text's null marker. A non-finite Float also becomes \N, because NeutralNumber
    // gives it no digits.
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
        // Splits the milliseconds into a day and a time of day by floor division. For v.i = -1,
        // C++ division gives day 0 and ms -1; the fix-up turns that into day -1 and kMsPerDay - 1,
        // which is 23:59:59.999 of the day before.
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
        // The backslash is doubled because COPY's text format removes one level of escaping. bytea
        // input then sees \x followed by two lowercase hex digits per byte.
        out += "\\\\x";
        for (unsigned char c : v.s) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        break;
    }
    }
}


// ---- binary COPY ----------------------------------------------------------
// Tables the export creates get their rows in COPY's binary format: the
// server then parses no text, which is most of a COPY's cost.

constexpr char kBinaryHeader[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";  // signature, flags, no extension
// The size is given on its own because strlen would stop at the literal's embedded zero bytes and
// sizeof would count its terminating zero.
constexpr size_t kBinaryHeaderSize = 19;

// Put16, Put32 and Put64 write big-endian, the byte order that COPY's binary format uses for
// lengths and values.
void Put16(std::string& out, uint16_t v) {
    out += char(v >> 8);
    out += char(v);
}
void Put32(std::string& out, uint32_t v) {
    Put16(out, uint16_t(v >> 16));
    Put16(out, uint16_t(v));
}
void Put64(std::string& out, uint64_t v) {
    Put32(out, uint32_t(v >> 32));
    Put32(out, uint32_t(v));
}

// PostgreSQL counts days and microseconds from 2000-01-01.
const int32_t kPgEpochDay = engine::DayNumber(2000, 1, 1);

// numeric's binary form from plain decimal digits ("-123.4500"): base-10000
// digits, the weight of the first, the sign and the number of decimals.
void PutNumeric(std::string& out, std::string_view s) {
    // For example, "-123.4500" gives negative true, intPart "123" and frac "4500".
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    size_t point = s.find('.');
    std::string_view intPart = s.substr(0, point);
    std::string_view frac = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    while (!intPart.empty() && intPart[0] == '0') intPart.remove_prefix(1);
    // Groups of four digits aligned on the point.
    std::vector<int16_t> groups;
    // The first group of the integer part takes the leftover intPart.size() % 4 digits so that the
    // rest align on the point. "12345" gives the groups 1 and 2345.
    size_t lead = intPart.size() % 4;
    size_t i = 0;
    // Reads four digits starting at from and pads with zeros on the right past n, so a trailing
    // fractional run "45" becomes 4500.
    auto group = [](std::string_view d, size_t from, size_t n) {
        int v = 0;
        for (size_t k = 0; k < 4; ++k) v = v * 10 + (k < n ? d[from + k] - '0' : 0);
        return int16_t(v);
    };
    if (lead) {
        int v = 0;
        for (size_t k = 0; k < lead; ++k) v = v * 10 + (intPart[k] - '0');
        groups.push_back(int16_t(v));
        i = lead;
    }
    for (; i < intPart.size(); i += 4) groups.push_back(group(intPart, i, 4));
    // weight is the place of the first group relative to the point, taken before the fractional
    // groups are added: 0 for "123.4500" and -1 for ".05".
    int weight = int(groups.size()) - 1;
    for (size_t k = 0; k < frac.size(); k += 4) groups.push_back(group(frac, k, std::min<size_t>(4, frac.size() - k)));
    // Leading and trailing zero groups are left out.
    size_t first = 0;
    // Each leading zero group that is dropped lowers weight by one. "0.00005" gives the groups 0
    // and 5000, which become the single group 5000 with weight -2.
    while (first < groups.size() && groups[first] == 0) {
        ++first;
        --weight;
    }
    size_t last = groups.size();
    while (last > first && groups[last - 1] == 0) --last;
    // The field is a 4-byte length (8 header bytes plus 2 per group), then group count, weight,
    // sign, scale and the groups. "-123.4500" writes length 12, 2 groups, weight 0, sign 0x4000,
    // scale 4, then 123 and 4500. Zero has no groups, weight 0 and a positive sign.
    const size_t n = last - first;
    Put32(out, uint32_t(8 + 2 * n));
    Put16(out, uint16_t(n));
    Put16(out, uint16_t(int16_t(n ? weight : 0)));
    Put16(out, n && negative ? 0x4000 : 0x0000);
    Put16(out, uint16_t(frac.size()));
    for (size_t k = first; k < last; ++k) Put16(out, uint16_t(groups[k]));
}

// Stops the whole export, naming the value in neutral text and the field by its quoted name.
[[noreturn]] void Unfit(const Column& c, const Value& v) {
    std::string text;
    AppendNeutralText(v, text);
    throw Error("The value '" + text + "' of field " + QuoteIdentifier(c.Name) +
                " does not fit its PostgreSQL column");
}

void PutBinaryValue(std::string& out, const Column& c, const Value& v) {
    // A length of -1 is binary COPY's null, whatever the column class.
    if (v.kind == Value::Null) {
        Put32(out, 0xFFFFFFFFu);
        return;
    }
    // The column's class, not the value's kind, picks the wire form. A kind that the class cannot
    // take ends in Unfit.
    switch (c.Class) {
    case ColumnClass::Integer: {
        int64_t i;
        if (v.kind == Value::Int) i = v.i;
        else if (v.kind == Value::Float && v.d == double(int64_t(v.d))) i = int64_t(v.d);
        else if (v.kind == Value::Bool) i = v.b;
        else Unfit(c, v);
        // Small and plain Integer columns are range checked because smallint and integer take 2
        // and 4 bytes, so 40000 into a smallint is refused, not wrapped. A Wide column writes all
        // 64 bits.
        if (c.Small) {
            if (i < INT16_MIN || i > INT16_MAX) Unfit(c, v);
            Put32(out, 2);
            Put16(out, uint16_t(int16_t(i)));
        } else if (!c.Wide) {
            if (i < INT32_MIN || i > INT32_MAX) Unfit(c, v);
            Put32(out, 4);
            Put32(out, uint32_t(int32_t(i)));
        } else {
            Put32(out, 8);
            Put64(out, uint64_t(i));
        }
        return;
    }
    case ColumnClass::Digits:
    case ColumnClass::Decimal: {
        // Integers go through their decimal text so that numeric gets exact digits.
        if (v.kind == Value::Int) {
            PutNumeric(out, std::to_string(v.i));
            return;
        }
        if (v.kind != Value::Float) Unfit(c, v);
        std::string digits = NeutralNumber(v);
        // NeutralNumber may give a double in exponent form, but PutNumeric reads only plain
        // digits. Such values are rewritten in fixed notation, and 400 bytes hold any finite
        // double that way.
        if (!digits.empty() && digits.find_first_of("eE") == std::string::npos) {
            PutNumeric(out, digits);
        } else if (!digits.empty()) {
            char buf[400];
            auto r = std::to_chars(buf, buf + sizeof buf, v.d, std::chars_format::fixed);
            PutNumeric(out, std::string_view(buf, size_t(r.ptr - buf)));
        } else {
            Put32(out, 0xFFFFFFFFu);  // as in dump: not a number is blank
        }
        return;
    }
    case ColumnClass::Double: {
        double d;
        if (v.kind == Value::Float) d = v.d;
        else if (v.kind == Value::Int) d = double(v.i);
        else Unfit(c, v);
        uint64_t bits;
        // Copies the double's IEEE bits; Put64 then sends them big-endian, as float8 expects.
        std::memcpy(&bits, &d, 8);
        Put32(out, 8);
        Put64(out, bits);
        return;
    }
    case ColumnClass::Boolean:
        if (v.kind != Value::Bool) Unfit(c, v);
        Put32(out, 1);
        out += char(v.b ? 1 : 0);
        return;
    case ColumnClass::Date:
        if (v.kind != Value::Date) Unfit(c, v);
        Put32(out, 4);
        // A PostgreSQL date counts days from 2000-01-01, so kPgEpochDay is subtracted from the day
        // number.
        Put32(out, uint32_t(int32_t(v.i - kPgEpochDay)));
        return;
    case ColumnClass::Time:
        if (v.kind != Value::Time) Unfit(c, v);
        Put32(out, 8);
        // Milliseconds since midnight times 1000 gives the microseconds that time takes.
        Put64(out, uint64_t(v.i * 1000));
        return;
    case ColumnClass::DateTime:
        if (v.kind != Value::DateTime) Unfit(c, v);
        Put32(out, 8);
        // A timestamp counts microseconds from 2000-01-01 00:00. The epoch day is widened to 64
        // bits before it is multiplied by kMsPerDay.
        Put64(out, uint64_t((v.i - int64_t(kPgEpochDay) * engine::kMsPerDay) * 1000));
        return;
    case ColumnClass::Binary:
        // Text values are accepted too and are sent as their stored bytes, blanks included.
        if (v.kind != Value::Bytes && v.kind != Value::Text) Unfit(c, v);
        Put32(out, uint32_t(v.s.size()));
        out += v.s;
        return;
    case ColumnClass::Text: {
        // Texts lose their trailing padding blanks; values of other kinds are sent in their
        // neutral text form.
        if (v.kind == Value::Text) {
            std::string_view t = TrimmedText(v);
            Put32(out, uint32_t(t.size()));
            out += t;
        } else {
            std::string t;
            AppendNeutralText(v, t);
            Put32(out, uint32_t(t.size()));
            out += t;
        }
        return;
    }
    }
}

}  // namespace

// Writes the rows into tableName in one transaction. Steps: check names, connect, BEGIN, create or
// drop per Existing, COPY the rows, COMMIT. rows gets the count from ForEachRow. A throw before
// COMMIT leaves the transaction open, and closing the connection discards it.
void ExportPostgres(Source& source, const std::vector<Column>& columns, const Options& options, const std::string& tableName,
                    const Progress& progress, uint64_t& rows) {
    // Names are checked by byte count before connecting, so nothing is opened for a name that
    // PostgreSQL would cut.
    if (tableName.size() > kMaxIdentifierBytes)
        throw Error("The table name " + QuoteIdentifier(tableName) + " is longer than PostgreSQL allows (63 bytes)");
    for (const Column& c : columns)
        if (c.Name.size() > kMaxIdentifierBytes)
            throw Error("The field name " + QuoteIdentifier(c.Name) + " is longer than PostgreSQL allows (63 bytes)");

    Connection conn = Connect(options);
    PGconn* pg = conn.get();
    const std::string name = QuoteIdentifier(tableName);
    Exec(pg, "BEGIN", "PostgreSQL: cannot start a transaction");
    // Leaving the connection without COMMIT rolls everything back.
    bool created = false;
    {
        // The quoted name is passed as a parameter so that to_regclass resolves it as written,
        // case kept, through the search path. It yields null rather than an error when nothing
        // matches, and the boolean text 't' marks a hit.
        const char* param = name.c_str();
        Result r(PQexecParams(pg, "SELECT to_regclass($1) IS NOT NULL", 1, nullptr, &param, nullptr, nullptr, 0));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
            throw Error("PostgreSQL: cannot look for the table: " + FirstLines(PQresultErrorMessage(r.get())));
        const bool exists = PQgetvalue(r.get(), 0, 0)[0] == 't';
        if (exists && options.Existing == IfExists::Refuse)
            throw Error("The PostgreSQL database already has a table " + name +
                        "; choose to append to it or to replace it");
        // Replace drops and recreates the table inside the transaction, so a later failure brings
        // the old table back.
        if (exists && options.Existing == IfExists::Replace) Exec(pg, "DROP TABLE " + name, "PostgreSQL: cannot drop the old table");
        // With Append and an existing table nothing is created, and created stays false.
        if (!exists || options.Existing == IfExists::Replace) {
            std::string create = "CREATE TABLE " + name + " (";
            for (size_t i = 0; i < columns.size(); ++i) {
                if (i) create += ", ";
                create += QuoteIdentifier(columns[i].Name) + ' ' + PostgresType(columns[i]);
            }
            create += ')';
            Exec(pg, create, "PostgreSQL: cannot create the table");
            created = true;
        }
    }

    // The column list lets an appended table have further columns, which get their defaults. Each
    // named column must exist in it.
    std::string copy = "COPY " + name + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) copy += ", ";
        copy += QuoteIdentifier(columns[i].Name);
    }
    // A table of other columns (append) gets text, which the server converts
    // to whatever its columns are; a table made here gets binary rows.
    // FREEZE: the rows of a table made in this transaction need no later
    // vacuum to be seen by everyone.
    copy += created ? ") FROM STDIN WITH (FORMAT binary, FREEZE)" : ") FROM STDIN";
    {
        Result r(PQexec(pg, copy.c_str()));
        if (PQresultStatus(r.get()) != PGRES_COPY_IN)
            throw Error("PostgreSQL: cannot copy into the table: " + FirstLines(PQresultErrorMessage(r.get())));
    }

    std::string buf;
    // Reserves 1 MiB and sends once 256 KiB is held, so memory stays bounded however many rows
    // there are.
    buf.reserve(1 << 20);
    auto send = [&] {
        // PQputCopyData returns 1 when the data is queued. On a blocking connection any other
        // result is an error.
        if (PQputCopyData(pg, buf.data(), int(buf.size())) != 1)
            throw Error("PostgreSQL: the data could not be sent: " + FirstLines(PQerrorMessage(pg)));
        buf.clear();
    };
    try {
        // The binary stream is the header, then for each row a 16-bit field count followed by its
        // fields, then a 16-bit -1 trailer after the last row.
        if (created) buf.append(kBinaryHeader, kBinaryHeaderSize);
        rows = source.ForEachRow(progress, [&](std::vector<Value>& values) {
            if (created) {
                Put16(buf, uint16_t(values.size()));
                for (size_t f = 0; f < values.size(); ++f) PutBinaryValue(buf, columns[f], values[f]);
            } else {
                for (size_t f = 0; f < values.size(); ++f) {
                    if (f) buf += '\t';
                    AppendCopyValue(values[f], buf);
                }
                buf += '\n';
            }
            if (buf.size() >= (1u << 18)) send();
        });
        if (created) Put16(buf, 0xFFFF);
        if (!buf.empty()) send();
    } catch (...) {
        // Ends the copy with an error: the server throws away what it got.
        PQputCopyEnd(pg, "export stopped");
        while (PGresult* r = PQgetResult(pg)) PQclear(r);
        // The results are drained so that the failed COPY is finished before the rethrow. The
        // connection then closes without COMMIT.
        throw;
    }
    // A null message ends the COPY normally. Whether the server took the rows shows in the results
    // read next.
    if (PQputCopyEnd(pg, nullptr) != 1)
        throw Error("PostgreSQL: the data could not be sent: " + FirstLines(PQerrorMessage(pg)));
    std::string failure;
    // Reads every result until null, as libpq requires before the next command. Only the first
    // error is kept.
    while (PGresult* r = PQgetResult(pg)) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK && failure.empty()) failure = FirstLines(PQresultErrorMessage(r));
        PQclear(r);
    }
    if (!failure.empty()) throw Error("PostgreSQL refused the data: " + failure);
    // Only after this step do the table and its rows become visible to other sessions.
    Exec(pg, "COMMIT", "PostgreSQL: cannot commit the export");
}

}  // namespace exporting
