/*
 * Turns a table's records, or the rows of a query result, into CSV, JSON Lines, SQLite or
 * PostgreSQL output. A Source yields the column plan and walks the rows, handing each row to a
 * writer as a reused vector of engine Values. Export reads the columns before anything is written,
 * then hands off to the writer for the chosen format. The CSV and JSON writers go through
 * OutputFile, which writes to a temporary file and renames it over the target only when the whole
 * export has succeeded. The connection helpers detect and mask passwords in PostgreSQL connection
 * text before it is shown.
 */
#include "export/export.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libpq-fe.h>

#include "export/writers.h"

namespace exporting {

using engine::Error;
using engine::Value;

// Several spellings map to one format; on an unknown name `out` is left untouched and false is
// returned.
bool ParseFormat(std::string_view name, Format& out) {
    if (name == "csv") out = Format::Csv;
    else if (name == "jsonl" || name == "json") out = Format::JsonLines;
    else if (name == "sqlite" || name == "sqlite3") out = Format::Sqlite;
    else if (name == "postgresql" || name == "pg" || name == "postgres") out = Format::PostgreSql;
    else return false;
    return true;
}

const char* FormatName(Format format) {
    switch (format) {
    case Format::Csv: return "csv";
    case Format::JsonLines: return "jsonl";
    case Format::Sqlite: return "sqlite";
    case Format::PostgreSql: return "postgresql";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// ---- neutral forms ----------------------------------------------------------

std::string Base64(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string r;
    r.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each full group of three bytes becomes four characters of the standard Base64 alphabet, six
    // bits each, taken from the 24-bit value built from the group.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        r += abc[v >> 18];
        r += abc[(v >> 12) & 63];
        r += abc[(v >> 6) & 63];
        r += abc[v & 63];
    }
    // One or two leftover bytes are padded: "ab" gives three characters and one '=', "a" gives two
    // characters and "==".
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        r += abc[v >> 18];
        r += abc[(v >> 12) & 63];
        r += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        r += '=';
    }
    return r;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal digits as JSON and SQL read them: -?(0|[1-9]d*)(.d+)?. A
// missing leading zero (".5") is added.
bool PlainDecimal(std::string_view s, std::string& out) {
    // A lone "-", an empty string, "5." and anything after the digits are all refused, so the
    // caller falls back to the double.
    size_t i = 0;
    bool negative = i < s.size() && s[i] == '-';
    if (negative) ++i;
    size_t intStart = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    size_t intLen = i - intStart;
    size_t fracLen = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t fracStart = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        fracLen = i - fracStart;
        if (fracLen == 0) return false;
    }
    if (i != s.size() || (intLen == 0 && fracLen == 0)) return false;
    // Leading zeros of the integer part go ("007.5" -> "7.5").
    size_t skip = 0;
    while (skip + 1 < intLen && s[intStart + skip] == '0') ++skip;
    // "-.5" becomes "-0.5" and "000" keeps one zero: the skip loop always leaves at least one
    // integer digit.
    out.clear();
    if (negative) out += '-';
    if (intLen == 0) out += '0';
    out.append(s.substr(intStart + skip));
    return true;
}

}  // namespace

// Prefers the decimal text the value carries, so "12.50" keeps its digits. Otherwise the double is
// written in the shortest form that reads back to the same value. NaN and infinities give an empty
// string, which callers turn into null or an empty field.
std::string NeutralNumber(const Value& v) {
    if (v.kind == Value::Int) return std::to_string(v.i);
    std::string out;
    if (!v.s.empty() && PlainDecimal(v.s, out)) return out;
    if (!std::isfinite(v.d)) return {};
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v.d);
    return std::string(buf, r.ptr);
}

// Only trailing blanks are removed, such as the padding of fixed-width character fields. Leading
// blanks stay.
std::string_view TrimmedText(const Value& v) {
    std::string_view s = v.s;
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// ---- JSON -----------------------------------------------------------------

void AppendJsonString(std::string_view s, std::string& out) {
    // Bytes of 0x80 and above pass through unchanged, so the output holds whatever bytes the text
    // held.
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                static const char* hex = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Dates, times and timestamps become ISO strings, and bytes become Base64 strings. Text is trimmed
// of trailing blanks first.
void AppendJsonValue(const Value& v, std::string& out) {
    switch (v.kind) {
    case Value::Null: out += "null"; break;
    case Value::Bool: out += v.b ? "true" : "false"; break;
    case Value::Int: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.i);
        out.append(buf, r.ptr);
        break;
    }
    case Value::Float: {
        std::string n = NeutralNumber(v);
        // A float with no finite value (NaN, infinity) is written as null.
        out += n.empty() ? "null" : n;
        break;
    }
    case Value::Text: AppendJsonString(TrimmedText(v), out); break;
    case Value::Date: AppendJsonString(engine::IsoDate(int32_t(v.i)), out); break;
    case Value::Time: AppendJsonString(engine::IsoTime(v.i), out); break;
    case Value::DateTime: AppendJsonString(engine::IsoDateTime(v.i), out); break;
    case Value::Bytes: AppendJsonString(Base64(v.s), out); break;
    }
}

namespace {

// keys: each name as a JSON string with its colon, "\"NAME\":".
void AppendJsonObject(const std::vector<std::string>& keys, const std::vector<Value>& values, std::string& out) {
    // `keys` must have at least as many entries as `values`; each key already ends with its colon.
    out += '{';
    for (size_t f = 0; f < values.size(); ++f) {
        if (f) out += ',';
        out += keys[f];
        AppendJsonValue(values[f], out);
    }
    out += "}\n";
}

// Escapes each name once, so a writer can reuse the keys for every row.
std::vector<std::string> JsonKeys(const std::vector<std::string>& names) {
    std::vector<std::string> keys;
    for (const std::string& name : names) {
        std::string key;
        AppendJsonString(name, key);
        keys.push_back(key + ':');
    }
    return keys;
}

std::vector<std::string> FieldNames(const engine::Table& table) {
    std::vector<std::string> names;
    for (int f = 0; f < table.FieldCount(); ++f) names.push_back(table.Fields(f).FieldName);
    return names;
}

}  // namespace

// Reads the current field values of row `row` and rebuilds the keys on every call, which suits
// single records better than whole exports.
void AppendJsonRecord(engine::Table& table, int row, std::string& out) {
    std::vector<Value> values;
    values.reserve(size_t(table.FieldCount()));
    for (int f = 0; f < table.FieldCount(); ++f) values.push_back(table.GetValue(row, f));
    AppendJsonObject(JsonKeys(FieldNames(table)), values, out);
}

// ---- the walk over the view ---------------------------------------------

uint64_t ForEachRecord(engine::Table& table, const Progress& progress,
                       const std::function<void(int row, std::vector<Value>& values)>& fn) {
    // A record being inserted is not stored yet: it is not exported.
    const int total = table.RecordCount() - (table.State() == engine::dsInsert ? 1 : 0);
    // The driver decodes values straight from the raw record bytes handed over by ScanRows.
    const int fields = table.FieldCount();
    engine::TableDriver& driver = *table.Driver();
    // A single vector is reused for every row: `fn` must copy anything it keeps past its call.
    std::vector<Value> values(static_cast<size_t>(fields));
    constexpr int kProgressEvery = 4096;
    // Progress is reported at 0, after every 4096 rows and once at the end. A false return at any
    // of these aborts by throwing Cancelled.
    if (progress && !progress(0, uint64_t(total))) throw Cancelled();
    uint64_t done = 0;
    table.ScanRows(0, total, [&](int row, const uint8_t* rec) {
        for (int f = 0; f < fields; ++f) values[size_t(f)] = driver.GetValue(rec, f);
        fn(row, values);
        ++done;
        if (progress && done % kProgressEvery == 0 && !progress(done, uint64_t(total))) throw Cancelled();
        // Returning true keeps the scan going.
        return true;
    });
    if (progress && !progress(done, uint64_t(total))) throw Cancelled();
    return done;
}

// ---- column plans -------------------------------------------------------

namespace {

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char a = s[s.size() - n + i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (a != suffix[i]) return false;
    }
    return true;
}

}  // namespace

// Decides each column's target class from the engine's data type. For xBase files the stored type
// letter then decides whether the digits can be kept exactly.
std::vector<Column> PlanColumns(const engine::Table& table) {
    // Only xBase tables keep numbers as decimal digits in the record (N, F,
    // currency as a scaled integer); a Paradox N is a double.
    const bool xbase = EndsWithNoCase(table.TableName(), ".dbf");
    std::vector<Column> columns;
    for (const engine::Field& f : table.FieldList()) {
        Column c;
        c.Name = f.FieldName;
        // The first letter of the file's own type code, or 0 when the driver gives none.
        const char stored = f.StoredType.empty() ? 0 : f.StoredType[0];
        switch (f.DataType) {
        case engine::ftSmallint: c.Class = ColumnClass::Integer; c.Small = true; break;
        case engine::ftInteger:
        case engine::ftWord:
        case engine::ftAutoInc:
            c.Class = ColumnClass::Integer;
            // Width 10 or more counts as wide; for example a text column declared with 12 digits
            // needs 64-bit storage.
            c.Wide = f.Width > 9;  // text tables may declare wide integers
            break;
        case engine::ftFloat:
            // N(10,2) gives Precision 10, Scale 2. The max keeps Precision above Scale, so N(2,3)
            // gives Precision 4.
            if (xbase && (stored == 'N' || stored == 'F') && f.Width > 0) {
                c.Class = ColumnClass::Digits;
                c.Scale = std::max(f.Decimals, 0);
                c.Precision = std::max(f.Width, c.Scale + 1);
            } else if (stored) {
                c.Class = ColumnClass::Double;
            } else {
                c.Class = ColumnClass::Decimal;  // the file's type is not known: keep any digits
            }
            break;
        case engine::ftCurrency:
            if (xbase && stored == 'Y') {
                c.Class = ColumnClass::Digits;
                // Currency as a scaled integer: up to 19 digits, 4 of them after the point.
                c.Precision = 19;
                c.Scale = 4;
            } else {
                c.Class = ColumnClass::Decimal;
            }
            break;
        case engine::ftBCD:
            c.Class = ColumnClass::Digits;
            // BCD always gets 32 digits of precision; Decimals is clamped to 0..32 so the scale
            // cannot exceed it.
            c.Scale = std::clamp(f.Decimals, 0, 32);
            c.Precision = 32;
            break;
        case engine::ftBoolean: c.Class = ColumnClass::Boolean; break;
        case engine::ftDate: c.Class = ColumnClass::Date; break;
        case engine::ftTime: c.Class = ColumnClass::Time; break;
        case engine::ftDateTime: c.Class = ColumnClass::DateTime; break;
        case engine::ftString:
        case engine::ftMemo:
        case engine::ftFmtMemo: c.Class = ColumnClass::Text; break;
        // Any other type is binary or text, depending on the engine's IsBinaryType.
        default: c.Class = engine::IsBinaryType(f.DataType) ? ColumnClass::Binary : ColumnClass::Text; break;
        }
        columns.push_back(std::move(c));
    }
    return columns;
}

// Wraps the name in double quotes and doubles each embedded quote: a"b becomes "a""b".
std::string QuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// "/data/CUSTOMER.DBF" gives "CUSTOMER". Only '/' separates folders.
std::string DefaultTableName(const engine::Table& table) {
    std::string name = table.TableName();
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    auto dot = name.rfind('.');
    // The dot > 0 test keeps a name like ".hidden" whole rather than emptying it.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

namespace {

// rfind with position 0 checks only the prefix.
bool IsUriConnection(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// libpq reads a dbname holding '=' or a URI as a connection string of its own
// wherever it expands the database name.
bool IsNestedConnection(const std::string& value) {
    // Such a dbname must be masked as a connection string in its own right, since it may carry a
    // password.
    return value.find('=') != std::string::npos || IsUriConnection(value);
}

// "%41" becomes 'a'. A '%' not followed by two hex digits stays as it is. Letters are lowered
// after decoding.
std::string LowerPercentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int v = 0;
            auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
            if (ec == std::errc() && p == text.data() + i + 3) {
                c = char(v);
                i += 2;
            }
        }
        out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

}  // namespace

// Answers whether the text carries a password in any form the helpers below recognise, without
// parsing it as libpq would.
bool ConnectionHasPassword(const std::string& connection) {
    // Every URI in the text, nested ones included: user:password@.
    for (size_t at = connection.find("://"); at != std::string::npos; at = connection.find("://", at + 3)) {
        // The authority ends at a query, a fragment, a blank or a quote, so a URI embedded in
        // key=value text is cut at its end.
        size_t end = connection.find_first_of("?# '\"", at + 3);
        std::string authority = connection.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
        size_t userEnd = authority.rfind('@');
        if (userEnd != std::string::npos && authority.substr(0, userEnd).find(':') != std::string::npos) return true;
    }
    // The password keyword, in key=value form or a URI's query, however
    // encoded or spaced.
    const std::string text = LowerPercentDecoded(connection);
    // "PassWord = x" and "%70assword=x" both match after decoding and lowering.
    for (size_t k = text.find("password"); k != std::string::npos; k = text.find("password", k + 1)) {
        size_t e = k + 8;
        while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) ++e;
        if (e < text.size() && text[e] == '=') return true;
    }
    return false;
}

namespace {

// The end of the keyword "password" at k, in any letter case and with its
// letters possibly percent-encoded (as a URI's query may have them), or npos.
size_t PasswordKeywordEnd(const std::string& text, size_t k) {
    // Matches the eight letters one by one, each either literal or a %XX escape, and returns the
    // index just past the last one. For "pass%77ord=" that is the '=' position.
    static const char kWord[] = "password";
    size_t i = k;
    for (size_t j = 0; j < 8; ++j) {
        if (i >= text.size()) return std::string::npos;
        char c = text[i];
        size_t step = 1;
        // A '%' too near the end, or followed by non-hex text, is compared as itself and fails the
        // match.
        if (c == '%' && i + 2 < text.size()) {
            int v = 0;
            auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
            if (ec == std::errc() && p == text.data() + i + 3) c = char(v), step = 3;
        }
        if (char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kWord[j]) return std::string::npos;
        i += step;
    }
    return i;
}

}  // namespace

// Keeps the keyword, the '=' and the blanks around it, and replaces only the value with ****.
std::string MaskPasswords(const std::string& text) {
    // password=value and password = 'quoted value', in any letter case.
    std::string out;
    // `from` marks the start of the text not yet copied to `out`.
    size_t from = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        const size_t keywordEnd = PasswordKeywordEnd(text, k);
        if (keywordEnd == std::string::npos) continue;
        size_t e = keywordEnd;
        while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) ++e;
        if (e >= text.size() || text[e] != '=') continue;
        ++e;
        while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) ++e;
        size_t v = e;
        // A quoted value runs to the closing quote, stepping over backslash escapes, and the quote
        // is masked too: "password='a b' user=y" gives "password=**** user=y".
        if (v < text.size() && text[v] == '\'') {
            ++v;
            while (v < text.size() && text[v] != '\'') v += text[v] == '\\' ? 2 : 1;
            v = std::min(text.size(), v + 1);
        } else {
            while (v < text.size() && text[v] != ' ' && text[v] != '&' && text[v] != '"' && text[v] != '\n') ++v;
        }
        out += text.substr(from, e - from) + "****";
        from = v;
        // Resumes the scan at the end of the value, so a masked value is never searched again.
        k = v == 0 ? 0 : v - 1;
    }
    // from can exceed the size after an escape at the very end, hence the min.
    out += text.substr(std::min(from, text.size()));
    // scheme://user:password@
    for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
        size_t end = out.find_first_of("?# '\"", at + 3);
        size_t stop = end == std::string::npos ? out.size() : end;
        // The last '@' before the end of the authority, and it must lie after the scheme.
        size_t userEnd = out.rfind('@', stop);
        if (userEnd == std::string::npos || userEnd < at + 3) continue;
        // The first ':' after the scheme ends the user name. A ':' after the '@' belongs to the
        // host's port and is left alone.
        size_t colon = out.find(':', at + 3);
        if (colon == std::string::npos || colon > userEnd) continue;
        // Replaces the whole password with ****. Later searches start after this "://", so the
        // changed length does no harm.
        out.replace(colon + 1, userEnd - colon - 1, "****");
    }
    return out;
}

// Rebuilds the connection as keyword=value pairs from libpq's own parse. Every password option is
// dropped, as are options with no value.
std::string RedactConnection(const std::string& connection) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(connection.c_str(), &err);
    // Text libpq cannot parse is not echoed at all, only a placeholder.
    if (!opts) {
        PQfreemem(err);
        return "(connection string)";
    }
    std::string out;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        if (!o->val || !*o->val || std::strcmp(o->keyword, "password") == 0) continue;
        if (!out.empty()) out += ' ';
        out += o->keyword;
        out += '=';
        // A dbname that libpq would expand as a connection string has its passwords masked and is
        // quoted so it reads as one value.
        if (std::strcmp(o->keyword, "dbname") == 0 && IsNestedConnection(o->val))
            out += "'" + MaskPasswords(o->val) + "'";
        else
            out += o->val;
    }
    PQconninfoFree(opts);
    return out;
}

void AppendNeutralText(const Value& v, std::string& out) {
    switch (v.kind) {
    // Null writes nothing, so in CSV it cannot be told apart from empty text.
    case Value::Null: break;
    case Value::Bool: out += v.b ? "true" : "false"; break;
    case Value::Int:
    case Value::Float: out += NeutralNumber(v); break;
    case Value::Text: out += TrimmedText(v); break;
    case Value::Date: out += engine::IsoDate(int32_t(v.i)); break;
    case Value::Time: out += engine::IsoTime(v.i); break;
    case Value::DateTime: out += engine::IsoDateTime(v.i); break;
    case Value::Bytes: out += Base64(v.s); break;
    }
}

// ---- CSV and JSON Lines files ----------------------------------------------

namespace {

// A text file written whole or not at all: the data goes to a temporary file
// beside the target, renamed over it at the end. Standard output, devices and
// pipes are written directly.
class OutputFile {
public:
    // "-" means standard output, which the object does not own and never closes.
    explicit OutputFile(const std::string& target) : target_(target) {
        if (target == "-") {
            fd_ = STDOUT_FILENO;
            return;
        }
        struct stat st {};
        bool exists = ::stat(target.c_str(), &st) == 0;
        // Devices and pipes cannot be renamed over, so they are opened and written in place,
        // without truncation.
        if (exists && !S_ISREG(st.st_mode)) {
            fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) Fail("Cannot open " + target);
            owned_ = true;
            return;
        }
        // The temporary file sits beside the target so the final rename stays within one file
        // system.
        temp_ = target + ".partial-XXXXXX";
        fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            temp_.clear();
            Fail("Cannot write " + target);
        }
        owned_ = true;
        mode_t mode;
        // mkostemp creates the file with mode 0600, so it is given the existing file's permission
        // bits, or 0666 less the umask for a new file.
        if (exists) {
            mode = st.st_mode & 07777;
        } else {
            // umask can only be read by setting it, so it is set to 0 and put back at once.
            mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        ::fchmod(fd_, mode);
    }
    // An OutputFile destroyed without Commit, for example when an exception unwinds, removes its
    // temporary file and leaves the target untouched.
    ~OutputFile() { Abandon(); }

    std::string& Buffer() { return buf_; }
    // Writes happen in chunks of at least 1 MiB.
    void FlushIfFull() {
        if (buf_.size() >= (1u << 20)) Flush();
    }
    // Loops over partial writes and retries writes interrupted by a signal. A zero or failing
    // write throws.
    void Flush() {
        size_t off = 0;
        while (off < buf_.size()) {
            ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail("Cannot write " + Shown());
            off += size_t(n);
        }
        buf_.clear();
    }
    // Commit must be the last call. fd_ and owned_ are cleared before close, so a failure's
    // Abandon does not close the descriptor twice.
    void Commit() {
        Flush();
        if (!owned_) return;
        int fd = fd_;
        fd_ = -1;
        owned_ = false;
        if (::close(fd) != 0) Fail("Cannot write " + target_);
        if (!temp_.empty()) {
            // The rename replaces the target in one step; until then readers see the old file.
            if (::rename(temp_.c_str(), target_.c_str()) != 0) Fail("Cannot write " + target_);
            temp_.clear();
        }
    }
    void Abandon() {
        if (owned_ && fd_ >= 0) ::close(fd_);
        fd_ = -1;
        owned_ = false;
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }

private:
    std::string Shown() const { return target_ == "-" ? "the output" : target_; }
    [[noreturn]] void Fail(const std::string& what) {
        // errno is taken first because the close and unlink in Abandon may change it.
        int e = errno;
        Abandon();
        throw Error(what + ": " + std::strerror(e));
    }

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool owned_ = false;
    std::string buf_;
};

void AppendCsvField(std::string_view s, const Options& o, std::string& out) {
    // Fields are quoted when quoting is set to All, or when they contain a quote, a line end or
    // the separator, which may be several characters long. Embedded quotes are doubled: a"b
    // becomes "a""b".
    bool quote = o.Quoting == CsvQuoting::All || s.find('"') != std::string_view::npos ||
                 s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
                 s.find(o.Separator) != std::string_view::npos;
    if (!quote) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void ExportCsv(Source& source, const std::vector<Column>& columns, const Options& o, const Progress& progress,
               uint64_t& rows) {
    // The separator is checked before OutputFile is created, so a bad option leaves no file
    // behind.
    if (o.Separator.empty()) throw Error("The CSV separator is empty");
    if (o.Separator.find_first_of("\"\r\n") != std::string::npos)
        throw Error("A quote or a line end cannot separate CSV values");
    const char* eol = o.CrLf ? "\r\n" : "\n";
    OutputFile file(o.Target);
    std::string& out = file.Buffer();
    if (o.TitleLine) {
        for (size_t f = 0; f < columns.size(); ++f) {
            if (f) out += o.Separator;
            AppendCsvField(columns[f].Name, o, out);
        }
        out += eol;
    }
    std::string text;
    rows = source.ForEachRow(progress, [&](std::vector<Value>& values) {
        for (size_t f = 0; f < values.size(); ++f) {
            if (f) out += o.Separator;
            // Neutral text gives ISO dates and plain numbers. Otherwise the source formats the
            // value as it shows it.
            if (o.Neutral) {
                text.clear();
                AppendNeutralText(values[f], text);
            } else {
                text = source.Shown(int(f), values[f]);
            }
            AppendCsvField(text, o, out);
        }
        out += eol;
        file.FlushIfFull();
    });
    file.Commit();
}

void ExportJsonLines(Source& source, const std::vector<Column>& columns, const Options& o, const Progress& progress,
                     uint64_t& rows) {
    std::vector<std::string> names;
    for (const Column& c : columns) names.push_back(c.Name);
    // Keys are escaped once for the whole export instead of once per row.
    const std::vector<std::string> keys = JsonKeys(names);
    OutputFile file(o.Target);
    std::string& out = file.Buffer();
    rows = source.ForEachRow(progress, [&](std::vector<Value>& values) {
        AppendJsonObject(keys, values, out);
        file.FlushIfFull();
    });
    file.Commit();
}

}  // namespace

// ---- sources ----------------------------------------------------------------

namespace {

// Adapts an open engine table to Source; rows come from ForEachRecord.
class ViewSource : public Source {
public:
    explicit ViewSource(engine::Table& table) : table_(table) {}
    std::vector<Column> Columns() const override {
        if (!table_.Active()) throw Error("The table is not open");
        return PlanColumns(table_);
    }
    uint64_t ForEachRow(const Progress& progress, const std::function<void(std::vector<Value>& values)>& fn) override {
        return ForEachRecord(table_, progress, [&](int, std::vector<Value>& values) { fn(values); });
    }
    std::string Shown(int column, const Value& value) const override { return table_.FormatValue(column, value); }
    std::string DefaultTableName() const override { return exporting::DefaultTableName(table_); }
    std::string Folder() const override { return table_.DatabaseName(); }

private:
    engine::Table& table_;
};

// `word` must be given in upper case, since only the text is uppercased.
bool ContainsNoCase(const std::string& text, const char* word) {
    std::string upper;
    for (char c : text) upper += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return upper.find(word) != std::string::npos;
}

// SQLite's column affinity of a declared type; Text for an empty one too
// (the caller decides those by the values).
ColumnClass DeclaredClass(const std::string& declared) {
    // The checks follow SQLite's affinity order, so "INT" wins even when "CHAR" also appears. A
    // type matching none of them gets numeric affinity, here Decimal.
    if (ContainsNoCase(declared, "INT")) return ColumnClass::Integer;
    if (ContainsNoCase(declared, "CHAR") || ContainsNoCase(declared, "CLOB") || ContainsNoCase(declared, "TEXT"))
        return ColumnClass::Text;
    if (ContainsNoCase(declared, "BLOB")) return ColumnClass::Binary;
    if (ContainsNoCase(declared, "REAL") || ContainsNoCase(declared, "FLOA") || ContainsNoCase(declared, "DOUB"))
        return ColumnClass::Double;
    return ColumnClass::Decimal;
}

// Dates, times and booleans fit only Text; bytes fit only Binary.
bool Fits(ColumnClass c, const Value& v) {
    switch (v.kind) {
    case Value::Null: return true;
    case Value::Int: return c == ColumnClass::Integer || c == ColumnClass::Decimal || c == ColumnClass::Double || c == ColumnClass::Text;
    case Value::Float: return c == ColumnClass::Decimal || c == ColumnClass::Double || c == ColumnClass::Text;
    case Value::Text: return c == ColumnClass::Text;
    case Value::Bytes: return c == ColumnClass::Binary;
    default: return c == ColumnClass::Text;
    }
}

// The narrowest class that holds every value seen: Integer, then Double,
// then Text; Binary only for bytes alone.
ColumnClass Widen(ColumnClass have, bool first, const Value& v) {
    ColumnClass mine;
    switch (v.kind) {
    case Value::Null: return have;
    case Value::Int: mine = ColumnClass::Integer; break;
    case Value::Float: mine = ColumnClass::Double; break;
    case Value::Bytes: mine = ColumnClass::Binary; break;
    default: mine = ColumnClass::Text; break;
    }
    // The first non-null value sets the class, and a repeat of the same class keeps it.
    if (first || have == mine) return mine;
    const bool numbers = (have == ColumnClass::Integer || have == ColumnClass::Double) &&
                         (mine == ColumnClass::Integer || mine == ColumnClass::Double);
    // Integer mixed with Double widens to Double. Any other mix, such as Binary with Integer or
    // Text with anything, becomes Text.
    return numbers ? ColumnClass::Double : ColumnClass::Text;
}

}  // namespace

std::unique_ptr<Source> TableSource(engine::Table& table) { return std::make_unique<ViewSource>(table); }

// `read` fills the row's values by index; `rows` is the number of rows it can be asked for.
ResultSource::ResultSource(std::string tableName, std::vector<std::string> names, std::vector<std::string> declaredTypes,
                           size_t rows, RowReader read)
    : tableName_(std::move(tableName)), names_(std::move(names)), declared_(std::move(declaredTypes)), rows_(rows),
      read_(std::move(read)) {
    // Missing declared types become empty strings and extra ones are dropped, so every column has
    // exactly one.
    declared_.resize(names_.size());
}

std::vector<Column> ResultSource::Columns() const {
    const size_t n = names_.size();
    std::vector<Column> columns(n);
    std::vector<ColumnClass> seen(n, ColumnClass::Text);
    std::vector<bool> anySeen(n, false), declaredFits(n, true);
    std::vector<ColumnClass> declared(n);
    for (size_t c = 0; c < n; ++c) declared[c] = DeclaredClass(declared_[c]);
    std::vector<Value> values(n);
    // Reads every row once to classify the columns, before ForEachRow reads them all again for the
    // export.
    for (size_t r = 0; r < rows_; ++r) {
        read_(r, values);
        for (size_t c = 0; c < n; ++c) {
            const Value& v = values[c];
            if (v.IsNull()) continue;
            seen[c] = Widen(seen[c], !anySeen[c], v);
            anySeen[c] = true;
            if (!Fits(declared[c], v)) declaredFits[c] = false;
        }
    }
    for (size_t c = 0; c < n; ++c) {
        columns[c].Name = names_[c];
        // A non-empty declared type wins only when every non-null value fits it. For example an
        // INTEGER column holding one text value falls back to the values.
        const bool useDeclared = !declared_[c].empty() && declaredFits[c];
        // A column with only nulls becomes Text.
        columns[c].Class = useDeclared ? declared[c] : anySeen[c] ? seen[c] : ColumnClass::Text;
        columns[c].Wide = columns[c].Class == ColumnClass::Integer;  // SQLite's integers are 64-bit
    }
    return columns;
}

// Reuses one values vector and reports progress on the same cadence as ForEachRecord: at 0, every
// 4096 rows, and at the end.
uint64_t ResultSource::ForEachRow(const Progress& progress, const std::function<void(std::vector<Value>& values)>& fn) {
    constexpr uint64_t kProgressEvery = 4096;
    std::vector<Value> values(names_.size());
    if (progress && !progress(0, rows_)) throw Cancelled();
    uint64_t done = 0;
    for (size_t r = 0; r < rows_; ++r) {
        read_(r, values);
        fn(values);
        ++done;
        if (progress && done % kProgressEvery == 0 && !progress(done, rows_)) throw Cancelled();
    }
    if (progress && !progress(done, rows_)) throw Cancelled();
    return done;
}

std::string ResultSource::Shown(int, const Value& value) const {
    // A query's values have no regional forms of their own: neutral text.
    std::string text;
    AppendNeutralText(value, text);
    return text;
}

// ---- the export ----------------------------------------------------------------

uint64_t Export(Source& source, const Options& options, const Progress& progress) {
    // Checked before Columns, which for a result source reads every row.
    if (options.Target.empty()) throw Error("No target for the export was given");
    const std::vector<Column> columns = source.Columns();
    uint64_t rows = 0;
    // An explicit table name overrides the one taken from the source.
    std::string tableName = options.TableName.empty() ? source.DefaultTableName() : options.TableName;
    switch (options.Kind) {
    case Format::Csv: ExportCsv(source, columns, options, progress, rows); break;
    case Format::JsonLines: ExportJsonLines(source, columns, options, progress, rows); break;
    case Format::Sqlite:
        // SQLite needs a real file name; CSV and JSON Lines may write to standard output.
        if (options.Target == "-") throw Error("An SQLite database needs a file name");
        if (columns.empty()) throw Error("A table without fields cannot be exported to SQLite");
        ExportSqlite(source, columns, options, tableName, progress, rows);
        break;
    case Format::PostgreSql:
        if (columns.empty()) throw Error("A table without fields cannot be exported to PostgreSQL");
        ExportPostgres(source, columns, options, tableName, progress, rows);
        break;
    }
    return rows;
}

// The table must be open before the columns are planned.
uint64_t Export(engine::Table& table, const Options& options, const Progress& progress) {
    if (!table.Active()) throw Error("The table is not open");
    ViewSource source(table);
    return Export(source, options, progress);
}

}  // namespace exporting
