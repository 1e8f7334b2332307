// Text tables (.TXT). With a schema file of the same name (.SCH) beside the
// table, the schema gives the fields and the layout:
//
//   [NAME]
//   FILETYPE=VARYING          (delimited) or FIXED (fields at offsets)
//   CHARSET=ascii             (ascii: the DOS code page 866; ansi: 1251; or a number)
//   DELIMITER="               (around text fields of a VARYING file)
//   SEPARATOR=,               (between fields of a VARYING file)
//   Field1=Name,CHAR,20,00,0  (name, type, width, decimals, offset)
//
// Without a schema the file is comma-separated text (RFC 4180) whose first
// line names the fields; every field is text.
//
// The whole file is read at open; a record buffer holds the record's index.
// Every change rewrites the file through a temporary file and a rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/driver.h"
#include "engine/file.h"

namespace engine {
namespace {

// Lock puts each record's lock on the byte kRecordLockBase + slot of the table file through file_,
// so slot 3 uses the byte kRecordLockBase + 3.
constexpr uint64_t kRecordLockBase = 0x40000000;

// Strips spaces, tabs and carriage returns at both ends; a line feed is kept.
std::string Trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return std::string(s.substr(a, b - a));
}

// Width, decimals and offset come from a schema line; without a schema they stay zero and every
// field is text.
struct TextField {
    std::string name;  // UTF-8
    FieldType type = ftString;
    int width = 0;
    int decimals = 0;
    int offset = 0;
};

// Each field gets a style from its first non-empty cell in Parse, and Format writes dates back in
// that style.
enum class DateStyle : uint8_t { Iso, Dotted, Slashed };

// Serves a text table from memory: rows_ holds every cell as text, and a record buffer is just a
// 4-byte slot number that Cell turns back into a row index. Every change edits rows_, serializes
// the whole table and replaces the file in Save; when that fails the file is reloaded, so the edit
// is dropped.
class TextDriver final : public TableDriver {
public:
    explicit TextDriver(std::string path) : path_(std::move(path)) {}
    void Open();

    const std::vector<FieldDef>& Fields() const override { return defs_; }
    const CodePage& Codepage() const override { return *cp_; }
    bool ReadOnly() const override { return readOnly_; }
    // The buffer holds only the slot index, copied in native byte order.
    size_t RecordSize() const override { return 4; }
    uint32_t SlotCount() const override { return uint32_t(rows_.size()); }
    // Delete erases the row, so later slots move down by one instead of leaving a gap.
    bool MayHaveDeletedSlots() const override { return false; }
    void Refresh() override;
    bool ReadRecord(uint32_t slot, uint8_t* buf) override {
        if (slot >= rows_.size()) return false;
        std::memcpy(buf, &slot, 4);
        return true;
    }
    void Scan(const std::function<bool(uint32_t, const uint8_t*)>& fn) override {
        for (uint32_t s = 0; s < rows_.size(); ++s) {
            uint8_t b[4];
            std::memcpy(b, &s, 4);
            if (!fn(s, b)) return;
        }
    }
    Value GetValue(const uint8_t* rec, int field) override;
    void GetRaw(const uint8_t* rec, int field, RawValue& out) const override;
    // Runs Format and discards the text, so it throws exactly what Update or Append would throw
    // for this value.
    void CheckValue(int field, const Value& value) const override { (void)Format(field, value); }
    void Lock(uint32_t slot) override {
        // A read-only table takes no record locks; a failed TryLock is reported as kRecordLocked.
        if (!readOnly_ && !file_.TryLock(kRecordLockBase + slot, 1, true)) throw Error(kRecordLocked);
    }
    void Unlock(uint32_t slot) override {
        if (!readOnly_) file_.Unlock(kRecordLockBase + slot, 1);
    }
    uint32_t Update(uint32_t slot, const FieldChanges& changes) override;
    uint32_t Append(const FieldChanges& values) override;
    void Delete(uint32_t slot) override;

private:
    void LoadSchema(const std::string& schPath);
    void Load();
    void Parse(const std::string& text);
    std::vector<std::string> SplitDelimited(const std::string& text, size_t& pos, bool& end) const;
    std::string Format(int field, const Value& v) const;
    std::string Serialize() const;
    void Save();
    const std::string& Cell(const uint8_t* rec, int field) const;

    std::string path_;
    File file_;
    const CodePage* cp_ = nullptr;
    bool readOnly_ = false;
    bool schema_ = false;
    bool fixed_ = false;
    bool bom_ = false;
    std::string eol_ = "\r\n";
    char separator_ = ',';
    char delimiter_ = '"';
    std::vector<TextField> tf_;
    std::vector<FieldDef> defs_;
    std::vector<DateStyle> dateStyle_;
    std::vector<std::vector<std::string>> rows_;  // cells in the table's code page
    std::string empty_;
    struct timespec mtime_ = {};
    off_t size_ = 0;
};

// Numbers are searched before words: "" gives 1251, "ascii" gives 866, "cp1252" gives 1252, "DOS
// 850" gives 850, and any charset containing "UTF" gives 65001.
int CodePageFromCharset(std::string cs) {
    cs = ToUpperAscii(Trim(cs));
    if (cs.empty()) return 1251;
    if (cs.find("UTF") != std::string::npos) return 65001;
    for (int n : {866, 1251, 1252, 1250, 437, 850, 852, 865})
        if (cs.find(std::to_string(n)) != std::string::npos) return n;
    if (cs.find("ASCII") != std::string::npos || cs.find("OEM") != std::string::npos ||
        cs.find("DOS") != std::string::npos)
        return 866;
    return 1251;  // ANSI and anything else
}

// An unknown or missing type name makes a text field.
FieldType TypeFromSchema(std::string t) {
    t = ToUpperAscii(Trim(t));
    if (t == "CHAR" || t == "ALPHA" || t == "STRING") return ftString;
    if (t == "NUMBER" || t == "FLOAT" || t == "NUMERIC") return ftFloat;
    if (t == "LONGINT" || t == "INTEGER" || t == "LONG") return ftInteger;
    if (t == "SHORTINT" || t == "SMALLINT" || t == "SHORT") return ftSmallint;
    if (t == "DATE") return ftDate;
    if (t == "TIME") return ftTime;
    if (t == "TIMESTAMP" || t == "DATETIME") return ftDateTime;
    if (t == "BOOL" || t == "BOOLEAN" || t == "LOGICAL") return ftBoolean;
    if (t == "CURRENCY" || t == "MONEY") return ftCurrency;
    if (t == "BCD") return ftBCD;
    return ftString;
}

// Reads the whole schema (at most 1 MiB) as key=value lines, skipping section headers and ';'
// comments. It sets fixed_, delimiter_, separator_, cp_ and tf_. Open calls it before Load,
// because Parse depends on all of these.
void TextDriver::LoadSchema(const std::string& schPath) {
    File sch;
    sch.Open(schPath, false);
    uint64_t n = sch.Size();
    if (n > (1u << 20)) throw Error("Cannot open " + path_ + ": the schema file " + schPath + " is too large");
    std::string text(size_t(n), '\0');
    sch.ReadExact(0, text.data(), text.size());
    std::vector<std::pair<int, std::string>> fields;
    std::string charset;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        std::string line = Trim(std::string_view(text).substr(pos, e - pos));
        pos = e + 1;
        if (line.empty() || line[0] == '[' || line[0] == ';') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = ToUpperAscii(Trim(line.substr(0, eq)));
        std::string val = line.substr(eq + 1);  // a separator may be a blank: not trimmed
        // Only "FIXED" selects fixed layout; any other value, VARYING included, means delimited.
        // An empty DELIMITER stores '\0', which turns quoting off in SplitDelimited and Serialize.
        // An empty SEPARATOR falls back to a comma.
        if (key == "FILETYPE") fixed_ = ToUpperAscii(Trim(val)) == "FIXED";
        else if (key == "CHARSET") charset = val;
        else if (key == "DELIMITER") delimiter_ = val.empty() ? '\0' : val[0];
        else if (key == "SEPARATOR") separator_ = val.empty() ? ',' : val[0];
        else if (key.compare(0, 5, "FIELD") == 0) {
            int num = 0;
            auto r = std::from_chars(key.data() + 5, key.data() + key.size(), num);
            // Field numbers from 1 to 99999 are kept; unparsable, zero or larger numbers drop the
            // line, and duplicate numbers all stay.
            if (r.ec == std::errc() && num > 0 && num < 100000) fields.push_back({num, val});
        }
    }
    // The code page is fixed before the field names are converted, because schema names are in the
    // table's code page.
    cp_ = &CodePage::Get(CodePageFromCharset(charset));
    // Sorts by field number, so Field2 comes before Field10 whatever their order in the file.
    std::sort(fields.begin(), fields.end());
    for (const auto& [num, definition] : fields) {
        std::vector<std::string> parts;
        size_t s = 0;
        while (true) {
            size_t c = definition.find(',', s);
            // Splits on every comma: "Name,CHAR,20,00,0" gives five parts, and missing trailing
            // parts take the defaults below.
            parts.push_back(Trim(definition.substr(s, c == std::string::npos ? std::string::npos : c - s)));
            if (c == std::string::npos) break;
            s = c + 1;
        }
        TextField f;
        f.name = cp_->ToUtf8(parts[0]);
        // A blank name becomes "Field" plus the number from its key, e.g. "Field3".
        if (f.name.empty()) f.name = "Field" + std::to_string(num);
        if (parts.size() > 1) f.type = TypeFromSchema(parts[1]);
        auto num_at = [&](size_t i) {
            int v = 0;
            if (i < parts.size()) std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
            // An absent or unparsable number is 0, and every value is clamped to 0 .. 2^20.
            return std::clamp(v, 0, 1 << 20);
        };
        f.width = num_at(2);
        f.decimals = num_at(3);
        f.offset = num_at(4);
        tf_.push_back(f);
    }
    if (tf_.empty()) throw Error("Cannot open " + path_ + ": the schema file " + schPath + " names no fields");
    // Fixed layout cuts cells by width, so every field needs one.
    if (fixed_)
        for (const auto& f : tf_)
            if (f.width <= 0) throw Error("Cannot open " + path_ + ": field " + f.name + " has no width in " + schPath);
}

// Reads one line of cells from pos and leaves pos after its line end (CRLF, LF or a lone CR).
// Quoted text may span line breaks, and a doubled delimiter inside quotes is one literal
// character. With the defaults, the line a,"b""c", gives the cells a, b"c and an empty one. It
// sets end when the text runs out, and then the last cell, perhaps empty, is still returned.
std::vector<std::string> TextDriver::SplitDelimited(const std::string& text, size_t& pos, bool& end) const {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    end = false;
    while (true) {
        if (pos >= text.size()) {
            cells.push_back(cell);
            end = true;
            return cells;
        }
        char c = text[pos];
        if (quoted) {
            if (c == delimiter_) {
                if (pos + 1 < text.size() && text[pos + 1] == delimiter_) {
                    cell += c;
                    pos += 2;
                    continue;
                }
                quoted = false;
                ++pos;
                continue;
            }
            cell += c;
            ++pos;
            continue;
        }
        // A delimiter starts quoting anywhere in a cell, not only at its start: ab"c,d" reads as
        // the single cell abc,d.
        if (delimiter_ && c == delimiter_) {
            quoted = true;
            ++pos;
            continue;
        }
        if (c == separator_) {
            cells.push_back(cell);
            cell.clear();
            ++pos;
            continue;
        }
        // A line break ends the record only outside quotes.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
            ++pos;
            cells.push_back(cell);
            return cells;
        }
        cell += c;
        ++pos;
    }
}

// Strips a byte order mark, picks the line ending for rewriting, drops a trailing DOS end-of-file
// mark, and rebuilds rows_. Without a schema it also rebuilds tf_ and the code page. It then
// derives defs_ and the date styles.
void TextDriver::Parse(const std::string& whole) {
    std::string_view text = whole;
    bom_ = text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0;
    std::string body(text.substr(bom_ ? 3 : 0));
    // CRLF is used when the body has any CRLF or no LF at all; a file with only bare LFs keeps
    // "\n".
    eol_ = body.find("\r\n") != std::string::npos || body.find('\n') == std::string::npos ? "\r\n" : "\n";
    if (!body.empty() && body.back() == '\x1A') body.pop_back();  // DOS end-of-file mark
    rows_.clear();
    if (!schema_) {
        // Code page: UTF-8 when the text is valid UTF-8 (or has a BOM), else ANSI.
        bool utf8 = bom_;
        if (!utf8) {
            std::string check;
            bool high = std::any_of(body.begin(), body.end(), [](char c) { return uint8_t(c) >= 0x80; });
            // Plain ASCII has no high byte and so gets 1251. UTF-8 also needs a clean conversion
            // and no encoded U+FFFD already in the text.
            utf8 = high && CodePage::Get(65001).FromUtf8(body, check) && Utf8Length(body) > 0 &&
                   body.find("\xEF\xBF\xBD") == std::string::npos;
            if (utf8) {
                size_t i = 0;
                while (i < body.size() && utf8) {
                    // Any code point that decodes to U+FFFD makes the text count as not UTF-8.
                    if (NextCodePoint(body, i) == 0xFFFD) utf8 = false;
                }
            }
        }
        cp_ = &CodePage::Get(utf8 ? 65001 : 1251);
        size_t pos = 0;
        bool end = false;
        std::vector<std::string> names = body.empty() ? std::vector<std::string>() : SplitDelimited(body, pos, end);
        // An empty file, or one whose first line is blank, is refused.
        if (names.empty() || (names.size() == 1 && names[0].empty()))
            throw Error("Cannot open " + path_ + ": the text table has no header line naming its fields");
        tf_.clear();
        for (size_t i = 0; i < names.size(); ++i) {
            TextField f;
            f.name = cp_->ToUtf8(Trim(names[i]));
            if (f.name.empty()) f.name = "Field" + std::to_string(i + 1);
            tf_.push_back(f);
        }
        // Blank lines are skipped. resize pads short rows with empty cells and cuts long ones to
        // the header's field count.
        while (!end && pos < body.size()) {
            auto cells = SplitDelimited(body, pos, end);
            if (cells.size() == 1 && cells[0].empty()) continue;  // blank line
            cells.resize(tf_.size());
            rows_.push_back(std::move(cells));
        }
    } else {
        size_t pos = 0;
        while (pos < body.size()) {
            // Each line is cut by field offset and width, then trimmed, so padding is not kept. A
            // line shorter than the offset gives an empty cell: offset 5 and width 3 on "abc"
            // yields "".
            if (fixed_) {
                size_t e = body.find('\n', pos);
                if (e == std::string::npos) e = body.size();
                std::string_view line = std::string_view(body).substr(pos, e - pos);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                pos = e + 1;
                if (line.empty()) continue;
                std::vector<std::string> cells;
                for (const auto& f : tf_) {
                    size_t o = size_t(f.offset);
                    std::string_view v = o < line.size() ? line.substr(o, size_t(f.width)) : std::string_view();
                    cells.push_back(Trim(v));
                }
                rows_.push_back(std::move(cells));
            } else {
                bool end = false;
                auto cells = SplitDelimited(body, pos, end);
                // A blank line is skipped; at the end of the text it also ends the loop.
                if (cells.size() == 1 && cells[0].empty()) {
                    if (end) break;
                    continue;
                }
                // Cells are trimmed only when no delimiter is set, so quoted files keep their
                // spaces.
                for (auto& c : cells) c = delimiter_ ? c : Trim(c);
                cells.resize(tf_.size());
                rows_.push_back(std::move(cells));
                if (end) break;
            }
        }
    }
    defs_.clear();
    dateStyle_.assign(tf_.size(), DateStyle::Iso);
    for (size_t i = 0; i < tf_.size(); ++i) {
        FieldDef d;
        d.Name = tf_[i].name;
        d.Type = tf_[i].type;
        d.Width = tf_[i].width;
        d.Decimals = tf_[i].decimals;
        // A text field's size is the schema width, or else the longest cell in characters, at
        // least 1 and at most 8192.
        if (d.Type == ftString) {
            size_t longest = 1;
            for (const auto& r : rows_) longest = std::max(longest, Utf8Length(cp_->ToUtf8(r[i])));
            d.Size = tf_[i].width > 0 ? tf_[i].width : int(std::min<size_t>(longest, 8192));
        }
        if (d.Type == ftBCD) d.Size = d.Decimals;
        // Only the first non-empty cell of a column decides its style. A '.' gives Dotted only for
        // date and datetime fields; a '/' gives Slashed for any type, and the style is used only
        // when dates are written.
        for (const auto& r : rows_) {
            const std::string& c = r[i];
            if (c.empty()) continue;
            if (c.find('.') != std::string::npos && (d.Type == ftDate || d.Type == ftDateTime)) dateStyle_[i] = DateStyle::Dotted;
            else if (c.find('/') != std::string::npos) dateStyle_[i] = DateStyle::Slashed;
            break;
        }
        defs_.push_back(d);
    }
}

// Parses the bytes ReadAt actually returned, then records mtime and size so Save can tell whether
// another program rewrote the file.
void TextDriver::Load() {
    uint64_t n = file_.Size();
    std::string text(size_t(n), '\0');
    size_t got = file_.ReadAt(0, text.data(), text.size());
    text.resize(got);
    Parse(text);
    struct stat st;
    if (fstat(file_.Fd(), &st) == 0) {
        mtime_ = st.st_mtim;
        size_ = st.st_size;
    }
}

// The file is opened for writing where possible, and readOnly_ records when that was refused. The
// schema must be loaded before Load parses the text.
void TextDriver::Open() {
    file_.Open(path_, true);
    readOnly_ = !file_.Writable();
    std::string sch = FindCompanion(path_, ".sch");
    if (!sch.empty()) {
        schema_ = true;
        LoadSchema(sch);
    }
    Load();
}

// When the file cannot be stat'ed the old rows stay. Otherwise the file is reopened and reparsed,
// so slot numbers follow the file's current rows.
void TextDriver::Refresh() {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return;
    file_.Close();
    file_.Open(path_, !readOnly_);
    Load();
}

// An out-of-range slot or field reads as the empty cell, which GetRaw reports as null.
const std::string& TextDriver::Cell(const uint8_t* rec, int field) const {
    uint32_t slot;
    std::memcpy(&slot, rec, 4);
    if (slot >= rows_.size() || field < 0 || size_t(field) >= tf_.size()) return empty_;
    return rows_[slot][size_t(field)];
}

// Reads three numbers, and the first separator picks the order: '-' is y-m-d, '.' is d.m.y, '/' is
// m/d/y. The second separator is not checked, and text after the third number is ignored. Outside
// the '-' form, two-digit years map as 49 to 2049 and 50 to 1950.
bool ParseDateText(std::string_view s, int32_t& day) {
    int a = 0, b = 0, c = 0;
    char s1 = 0, s2 = 0;
    auto num = [&](int& out) {
        size_t i = 0;
        while (i < s.size() && std::isdigit(uint8_t(s[i]))) ++i;
        if (i == 0) return false;
        std::from_chars(s.data(), s.data() + i, out);
        s.remove_prefix(i);
        return true;
    };
    auto sep = [&](char& out) {
        if (s.empty()) return false;
        out = s[0];
        s.remove_prefix(1);
        return true;
    };
    if (!num(a) || !sep(s1) || !num(b) || !sep(s2) || !num(c)) return false;
    int y, m, d;
    if (s1 == '-') { y = a; m = b; d = c; }
    else if (s1 == '.') { d = a; m = b; y = c; }
    else if (s1 == '/') { m = a; d = b; y = c; }
    else return false;
    if (y < 100 && s1 != '-') y += y < 50 ? 2000 : 1900;
    if (!ValidDate(y, m, d)) return false;
    day = DayNumber(y, m, d);
    return true;
}

bool ParseTimeText(std::string_view s, int64_t& ms) {
    int h = 0, m = 0, sec = 0, frac = 0;
    // Hours and minutes are required; seconds and fraction are optional, and the digits after the
    // point are read as a whole number of milliseconds, clamped to 0..999.
    int n = std::sscanf(std::string(s).c_str(), "%d:%d:%d.%d", &h, &m, &sec, &frac);
    if (n < 2 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return false;
    ms = (int64_t(h) * 3600 + m * 60 + sec) * 1000 + std::clamp(frac, 0, 999);
    return true;
}

// An empty cell, and a cell that does not parse as its field's type, both give null. Text values
// point into rows_ and stay valid only until rows_ changes.
void TextDriver::GetRaw(const uint8_t* rec, int field, RawValue& out) const {
    out = RawValue();
    const std::string& c = Cell(rec, field);
    if (c.empty()) return;
    const char* b = c.data();
    const char* e = b + c.size();
    switch (tf_[size_t(field)].type) {
    case ftString:
        out.kind = Value::Text;
        out.p = b;
        out.n = c.size();
        return;
    case ftSmallint:
    case ftInteger: {
        int64_t v;
        // from_chars does not accept a leading '+', so it is skipped first.
        if (*b == '+') ++b;
        if (std::from_chars(b, e, v).ec == std::errc()) {
            out.kind = Value::Int;
            out.i = v;
        }
        return;
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD: {
        char buf[64];
        size_t n = std::min(c.size(), sizeof buf);
        // At most 64 characters are copied, with a comma read as the decimal point, so "3,5" gives
        // 3.5.
        for (size_t i = 0; i < n; ++i) buf[i] = c[i] == ',' ? '.' : c[i];
        const char* s = buf;
        if (n && *s == '+') ++s;
        double v;
        if (std::from_chars(s, buf + n, v).ec == std::errc()) {
            out.kind = Value::Float;
            out.d = v;
        }
        return;
    }
    case ftBoolean: {
        // Any non-empty cell is a boolean: true when its first character is T, Y or 1 in either
        // case, and false otherwise.
        char ch = char(std::toupper(uint8_t(c[0])));
        out.kind = Value::Bool;
        out.b = ch == 'T' || ch == 'Y' || ch == '1';
        return;
    }
    case ftDate: {
        int32_t day;
        if (ParseDateText(c, day)) {
            out.kind = Value::Date;
            out.i = day;
        }
        return;
    }
    case ftTime: {
        int64_t ms;
        if (ParseTimeText(c, ms)) {
            out.kind = Value::Time;
            out.i = ms;
        }
        return;
    }
    case ftDateTime: {
        // Date and time are split at the first space or 'T'. A date with no time part is taken at
        // midnight.
        size_t sp = c.find_first_of(" T");
        int32_t day;
        int64_t ms = 0;
        if (ParseDateText(std::string_view(c).substr(0, sp), day) &&
            (sp == std::string::npos || ParseTimeText(std::string_view(c).substr(sp + 1), ms))) {
            out.kind = Value::DateTime;
            out.i = int64_t(day) * kMsPerDay + ms;
        }
        return;
    }
    default:
        return;
    }
}

Value TextDriver::GetValue(const uint8_t* rec, int field) {
    RawValue r;
    GetRaw(rec, field, r);
    switch (r.kind) {
    case Value::Null: return Value();
    // Only text needs converting from the table's code page to UTF-8; the other kinds pass
    // through.
    case Value::Text: return Value::MakeText(cp_->ToUtf8(std::string_view(r.p, r.n)));
    case Value::Int: return Value::MakeInt(r.i);
    case Value::Float: return Value::MakeFloat(r.d);
    case Value::Bool: return Value::MakeBool(r.b);
    case Value::Date: return Value::MakeDate(int32_t(r.i));
    case Value::Time: return Value::MakeTime(r.i);
    case Value::DateTime: return Value::MakeDateTime(r.i);
    default: return Value();
    }
}

// A value as the text stored in the file (table code page).
std::string TextDriver::Format(int field, const Value& v) const {
    if (field < 0 || size_t(field) >= tf_.size()) throw Error("Field index out of range");
    const TextField& f = tf_[size_t(field)];
    auto mismatch = [&]() { return Error("Type mismatch for field '" + f.name + "'"); };
    std::string out;
    // Null is written as an empty cell, which reads back as null.
    if (v.IsNull()) return out;
    char buf[64];
    switch (f.type) {
    case ftString:
        if (v.kind != Value::Text) throw mismatch();
        if (!cp_->FromUtf8(v.s, out))
            throw Error("Field '" + f.name + "' cannot hold a character of '" + v.s + "' in code page " +
                        std::to_string(cp_->Number()));
        // A line break is refused only in fixed layout or when no delimiter is set;
        // comma-separated text without a schema quotes it instead.
        if (out.find_first_of("\r\n") != std::string::npos && (schema_ && (fixed_ || !delimiter_)))
            throw Error("Field '" + f.name + "' cannot hold a line break");
        break;
    case ftSmallint:
    case ftInteger:
        if (v.kind != Value::Int) throw mismatch();
        if (f.type == ftSmallint && (v.i < -32768 || v.i > 32767)) throw Error("Value out of range for field '" + f.name + "'");
        out = std::to_string(v.i);
        break;
    case ftFloat:
    case ftCurrency:
    case ftBCD: {
        // Integers are accepted for float, currency and BCD fields.
        double d = v.kind == Value::Int ? double(v.i) : v.d;
        if (v.kind != Value::Int && v.kind != Value::Float) throw mismatch();
        // With decimals the number is written in fixed notation (2.5 with 2 decimals gives
        // "2.50"); without, in the shortest form that reads back exactly.
        auto r = f.decimals > 0 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, f.decimals)
                                : std::to_chars(buf, buf + sizeof buf, d);
        if (r.ec != std::errc()) throw Error("Value out of range for field '" + f.name + "'");
        out.assign(buf, r.ptr);
        break;
    }
    case ftBoolean:
        if (v.kind != Value::Bool) throw mismatch();
        out = v.b ? "T" : "F";
        break;
    case ftDate:
    case ftDateTime: {
        if (v.kind != (f.type == ftDate ? Value::Date : Value::DateTime)) throw mismatch();
        int32_t day = f.type == ftDate ? int32_t(v.i) : int32_t(v.i / kMsPerDay);
        int y, m, d;
        CivilFromDayNumber(day, y, m, d);
        switch (dateStyle_[size_t(field)]) {
        // Dotted writes dd.mm.yyyy; Slashed writes m/d/yyyy without zero padding on month and day.
        case DateStyle::Dotted: snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y); break;
        case DateStyle::Slashed: snprintf(buf, sizeof buf, "%d/%d/%04d", m, d, y); break;
        default: snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d); break;
        }
        out = buf;
        if (f.type == ftDateTime) out += " " + IsoTime(v.i % kMsPerDay);
        break;
    }
    case ftTime:
        if (v.kind != Value::Time) throw mismatch();
        out = IsoTime(v.i);
        break;
    default:
        throw mismatch();
    }
    // Width is checked in characters after converting back to UTF-8, and only when a schema gives
    // one.
    if (schema_ && f.width > 0 && Utf8Length(cp_->ToUtf8(out)) > size_t(f.width))
        throw Error("Value too long for field '" + f.name + "'");
    return out;
}

// Writes the BOM if the file had one, and a header line only without a schema. Every line ends in
// eol_.
std::string TextDriver::Serialize() const {
    std::string out;
    if (bom_) out += "\xEF\xBB\xBF";
    auto quote = [&](const std::string& c, bool always) {
        char q = schema_ ? delimiter_ : '"';
        // A cell is quoted when it holds the separator, the quote character or a line break. With
        // a schema and a delimiter, text fields are quoted in every case. Without a quote
        // character the cell is written raw.
        bool need = always || c.find(schema_ ? separator_ : ',') != std::string::npos || (q && c.find(q) != std::string::npos) ||
                    c.find_first_of("\r\n") != std::string::npos;
        if (!need || !q) return c;
        std::string r(1, q);
        for (char ch : c) {
            if (ch == q) r += q;
            r += ch;
        }
        r += q;
        return r;
    };
    char sep = schema_ ? separator_ : ',';
    if (!schema_) {
        for (size_t i = 0; i < tf_.size(); ++i) {
            if (i) out += sep;
            std::string name;
            cp_->FromUtf8(tf_[i].name, name);
            out += quote(name, false);
        }
        out += eol_;
    }
    for (const auto& row : rows_) {
        if (schema_ && fixed_) {
            std::string line;
            for (size_t i = 0; i < tf_.size(); ++i) {
                size_t o = size_t(tf_[i].offset);
                // Gaps up to a field's offset are filled with spaces, and a cell is cut to its
                // width. Non-text values are right-aligned: width 5 and "42" give "   42". A later
                // field overwrites any bytes it overlaps.
                if (line.size() < o) line.resize(o, ' ');
                std::string cell = row[i].substr(0, size_t(tf_[i].width));
                bool right = tf_[i].type != ftString && !cell.empty();
                std::string padded = right ? std::string(size_t(tf_[i].width) - cell.size(), ' ') + cell
                                           : cell + std::string(size_t(tf_[i].width) - cell.size(), ' ');
                if (line.size() < o + padded.size()) line.resize(o + padded.size(), ' ');
                line.replace(o, padded.size(), padded);
            }
            out += line;
        } else {
            for (size_t i = 0; i < tf_.size(); ++i) {
                if (i) out += sep;
                bool text = tf_[i].type == ftString;
                out += quote(row[i], schema_ && text && delimiter_);
            }
        }
        out += eol_;
    }
    return out;
}

// A file whose size or mtime differs from the last Load is reloaded and the save refused, so the
// caller's edit is lost and rows_ shows the file. Otherwise it writes a temporary file, syncs it,
// copies the table's mode, renames it over the table, syncs the folder and reopens the table.
void TextDriver::Save() {
    // Another program may have rewritten the file since it was read.
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 &&
        (st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec)) {
        Refresh();
        throw Error("The table " + path_ + " was changed by another program; the change was not saved");
    }
    std::string text = Serialize();
    std::string tmp = path_ + ".vk-tmp";
    // Creates or empties the temporary file, which is then reopened through File for writing and
    // syncing.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("Cannot write " + path_);
    ::close(fd);
    {
        File t;
        t.Open(tmp, true);
        if (!text.empty()) t.WriteAt(0, text.data(), text.size());
        t.Sync();
    }
    // Copies the table's permission bits to the new file before it takes the table's name.
    if (stat(path_.c_str(), &st) == 0) chmod(tmp.c_str(), st.st_mode & 07777);
    if (rename(tmp.c_str(), path_.c_str()) != 0) {
        unlink(tmp.c_str());
        throw Error("Cannot write " + path_);
    }
    size_t slash = path_.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    // Syncing the folder makes the rename durable; a folder that cannot be opened is skipped.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    // Keep record locks meaningful: hold the new file from now on.
    File fresh;
    // file_ now refers to the new inode, so later record locks are taken on the file that is
    // current. Its mtime and size are recorded so the next Save does not take this write for
    // another program's.
    fresh.Open(path_, true);
    file_ = std::move(fresh);
    if (fstat(file_.Fd(), &st) == 0) {
        mtime_ = st.st_mtim;
        size_ = st.st_size;
    }
}

uint32_t TextDriver::Update(uint32_t slot, const FieldChanges& changes) {
    if (readOnly_) throw Error("Cannot modify a read-only table: " + path_);
    if (slot >= rows_.size()) throw Error("Record/key deleted.");
    // Works on a copy so that a Format error leaves rows_ unchanged; changes beyond the field
    // count are ignored.
    std::vector<std::string> row = rows_[slot];
    for (size_t f = 0; f < changes.size() && f < row.size(); ++f)
        if (changes[f]) row[f] = Format(int(f), *changes[f]);
    rows_[slot] = row;
    try {
        Save();
    } catch (...) {
        Refresh();  // what the file holds
        throw;
    }
    return slot;
}

uint32_t TextDriver::Append(const FieldChanges& values) {
    if (readOnly_) throw Error("Cannot modify a read-only table: " + path_);
    std::vector<std::string> row(tf_.size());
    for (size_t f = 0; f < values.size() && f < row.size(); ++f)
        if (values[f]) row[f] = Format(int(f), *values[f]);
    rows_.push_back(row);
    try {
        Save();
    } catch (...) {
        Refresh();
        throw;
    }
    // The new row is always last, so its slot is the last index.
    return uint32_t(rows_.size() - 1);
}

void TextDriver::Delete(uint32_t slot) {
    if (readOnly_) throw Error("Cannot modify a read-only table: " + path_);
    if (slot >= rows_.size()) throw Error("Record/key deleted.");
    // Slots after the deleted one shift down by one.
    rows_.erase(rows_.begin() + long(slot));
    try {
        Save();
    } catch (...) {
        Refresh();
        throw;
    }
}

}  // namespace

// The whole table is read before the driver is returned; a failure to open or parse throws from
// here.
std::unique_ptr<TableDriver> OpenTextTable(const std::string& path, const OpenOptions& /*options*/) {
    auto d = std::make_unique<TextDriver>(path);
    d->Open();
    return d;
}

}  // namespace engine
