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
// line names the fields; every field is text. A .csv file may separate its
// cells by another character, which its first line tells (GuessSeparator). Widths and offsets of a UTF-8
// file count characters; of any other file, bytes.
//
// The whole file is read at open; a record buffer holds the record's index
// in that picture of the file. A change is made under the table's write lock
// to the file as it is then (another program may have changed it since it
// was read): the record is found again by its text, the change applied, and
// the file replaced (texttable_store.h). Records the change does not touch
// keep their bytes. The picture itself changes only by this table's own
// changes until Refresh: a deleted record leaves an empty slot behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/core/messages.h"
#include "engine/text/texttable_store.h"

namespace engine {
namespace {

std::string Trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return std::string(s.substr(a, b - a));
}

uint64_t HashOf(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h ^ (h >> 32);
}

// The separator of a .csv file, told by its first line: the one of comma,
// semicolon, tab and bar that occurs most often outside quotes there; failing
// those, the punctuation or symbol character (UTF-8) that does; failing
// that, a comma.
std::string GuessSeparator(std::string_view whole) {
    if (whole.size() >= 3 && whole.substr(0, 3) == "\xEF\xBB\xBF") whole.remove_prefix(3);
    std::map<char32_t, size_t> seen;
    bool quoted = false;
    for (size_t i = 0; i < whole.size();) {
        const char c = whole[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '\r' || c == '\n')) break;
        if (quoted || uint8_t(c) < 0x80) {
            if (!quoted && (c == ',' || c == ';' || c == '\t' || c == '|')) ++seen[char32_t(c)];
            ++i;
            continue;
        }
        const char32_t cp = NextCodePoint(whole, i);
        const bool symbol = (cp >= 0xA1 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2010 && cp <= 0x2BFF);
        if (symbol) ++seen[cp];
    }
    char32_t best = 0;
    size_t count = 0;
    for (const auto& [cp, n] : seen) {
        const bool ascii = cp < 0x80, bestAscii = best < 0x80 && count > 0;
        if (count == 0 || (ascii && !bestAscii) || (ascii == bestAscii && n > count)) {
            best = cp;
            count = n;
        }
    }
    if (count == 0) return ",";
    std::string out;
    AppendUtf8(best, out);
    return out;
}

struct TextField {
    std::string name;  // UTF-8
    FieldType type = ftString;
    std::string storedType;
    int width = 0;
    int decimals = 0;
    int offset = 0;
};

enum class DateStyle : uint8_t { Iso, Dotted, Slashed };

// One record as the file holds it.
struct Record {
    std::string lead;     // blank lines before it, as in the file
    std::string content;  // its bytes without the line end: its identity
    std::string term;     // its line end ("" on a last line without one)
    std::vector<std::string> cells;  // one value per field, table code page
    // Delimited records: where each cell lies in `content` (every cell, also
    // those beyond the fields), so that a change keeps the others' bytes.
    std::vector<std::pair<size_t, size_t>> spans;
    bool deleted = false;  // deleted by this table since it was read
};

// A whole file, split so that writing it out again gives the same bytes.
struct Document {
    std::string bom;
    Record header;  // the line naming the fields (comma-separated text only)
    std::vector<Record> records;
    std::string tail;  // blank lines and the DOS end-of-file mark after the records
    bool unclosedQuote = false;
    size_t longRecords = 0;  // records with more cells than fields
};

// Columns of fixed-width text: characters in UTF-8, bytes otherwise.
struct Columns {
    bool utf8 = false;
    size_t Count(std::string_view s) const { return utf8 ? Utf8Length(s) : s.size(); }
    // Byte position of column `col`; s.size() when the text is shorter.
    size_t ByteOf(std::string_view s, size_t col) const {
        if (!utf8) return std::min(col, s.size());
        size_t seen = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if ((uint8_t(s[i]) & 0xC0) == 0x80) continue;
            if (seen++ == col) return i;
        }
        return s.size();
    }
};

class TextDriver final : public TableDriver {
public:
    TextDriver(std::string path, const OpenOptions& options) : path_(std::move(path)), options_(options) {}
    ~TextDriver() override = default;
    void Open();

    const std::vector<FieldDef>& Fields() const override { return defs_; }
    const CodePage& Codepage() const override { return *cp_; }
    bool ReadOnly() const override { return !reasons_.empty(); }
    std::vector<std::string> ReadOnlyReasons() const override { return reasons_; }
    TableFacts Facts() const override;
    size_t RecordSize() const override { return 4; }
    uint32_t SlotCount() const override { return uint32_t(doc_.records.size()); }
    bool MayHaveDeletedSlots() const override { return deletedSlots_ > 0; }
    void Refresh() override;
    bool ReadRecord(uint32_t slot, uint8_t* buf) override {
        if (slot >= doc_.records.size() || doc_.records[slot].deleted) return false;
        std::memcpy(buf, &slot, 4);
        return true;
    }
    void Scan(const std::function<bool(uint32_t, const uint8_t*)>& fn) override {
        for (uint32_t s = 0; s < doc_.records.size(); ++s) {
            if (doc_.records[s].deleted) continue;
            uint8_t b[4];
            std::memcpy(b, &s, 4);
            if (!fn(s, b)) return;
        }
    }
    Value GetValue(const uint8_t* rec, int field) override;
    void GetRaw(const uint8_t* rec, int field, RawValue& out) const override;
    void CheckValue(int field, const Value& value) const override { (void)Format(field, value); }
    void Lock(uint32_t slot) override;
    void Unlock(uint32_t slot) override;
    uint32_t Update(uint32_t slot, const FieldChanges& changes) override;
    uint32_t Append(const FieldChanges& values) override;
    void Delete(uint32_t slot) override;
    void BeginBatch() override;
    void CommitBatch() override;
    void RollbackBatch() noexcept override;
    bool InBatch() const override { return batchDoc_.has_value(); }

private:
    // A write inside a batch that does not reach Done breaks the batch.
    struct BatchWrite {
        explicit BatchWrite(TextDriver& d) : driver(d) {
            if (d.batchDoc_ && d.batchBroken_)
                throw Error("Cannot change " + d.path_ + ": an earlier write of this batch failed");
        }
        ~BatchWrite() {
            if (!done && driver.batchDoc_) driver.batchBroken_ = true;
        }
        BatchWrite(const BatchWrite&) = delete;
        BatchWrite& operator=(const BatchWrite&) = delete;
        TextDriver& driver;
        bool done = false;
    };
    void LoadSchema(const std::string& schPath);
    void ChooseCodePage(const std::string& body);
    // cells false: records with their text only (a writer's look at the file).
    Document Parse(const std::string& whole, bool cells = true) const;
    void ReadDelimited(std::string_view text, size_t& pos, Record& rec, bool& atEnd, bool& unclosed,
                       bool cells = true) const;
    void BuildFields();
    std::string ReadWhole() const;
    std::string Format(int field, const Value& v) const;
    std::string Quote(const std::string& cell, bool text) const;
    std::string RecordText(const Record* original, const std::vector<std::optional<std::string>>& cells) const;
    std::vector<std::optional<std::string>> FormatChanges(const FieldChanges& changes) const;
    void Finish(Record& rec) const;
    std::string Serialize(const Document& doc) const;
    void AddRecord(Document& doc, Record rec) const;
    void Commit(const std::function<void(Document&)>& change);
    size_t Locate(const Document& fresh, uint32_t slot) const;
    [[noreturn]] void Missing(const Document& fresh, uint32_t slot) const;
    void RequireWritable() const;
    const std::string& Cell(const uint8_t* rec, int field) const;

    std::string path_;      // as given
    std::string realPath_;  // the file itself, symbolic links resolved
    OpenOptions options_;
    textstore::TableLock lock_;
    std::map<uint32_t, uint64_t> recordLocks_;  // slot -> key of its lock
    const CodePage* cp_ = nullptr;
    CodePageSource cpSource_ = CodePageSource::Default;
    std::vector<std::string> reasons_;  // why the table is read-only
    std::string schemaPath_;
    bool schema_ = false;
    bool fixed_ = false;
    Columns columns_;
    std::string eol_ = "\r\n";
    char separator_ = ',';
    std::string plainSeparator_ = ",";  // between the cells of a file without a schema
    char delimiter_ = '"';
    std::vector<TextField> tf_;
    std::vector<FieldDef> defs_;
    std::vector<DateStyle> dateStyle_;
    Document doc_;  // the picture of the file
    std::string openedHeader_;  // the header line as read at open
    bool headerChanged_ = false;
    uint32_t deletedSlots_ = 0;
    std::string empty_;
    // The open batch: the write lock held throughout, and the file's picture
    // as the batch's writes made it, written over the file at the commit.
    std::optional<textstore::WriteLockScope> batchLock_;
    std::optional<BatchHold> batchHold_;
    std::optional<Document> batchDoc_;
    bool batchBroken_ = false;
};

// ---- schema ----------------------------------------------------------------------

// A CHARSET value as a code page number; 0 when it names none Varnock knows.
int CodePageFromCharset(const std::string& value) {
    std::string cs = ToUpperAscii(Trim(value));
    if (cs.empty() || cs == "ANSI" || cs == "WINDOWS") return CodePage::Ansi().Number();
    if (cs.find("UTF") != std::string::npos && cs.find('8') != std::string::npos) return 65001;
    if (cs == "ASCII" || cs == "OEM" || cs == "DOS") return 866;
    if (cs == "KOI8-R" || cs == "KOI8R") return 20866;
    if (cs == "KOI8-U" || cs == "KOI8U") return 21866;
    size_t iso = cs.find("8859-");
    if (iso != std::string::npos) {
        int part = 0;
        auto r = std::from_chars(cs.data() + iso + 5, cs.data() + cs.size(), part);
        return r.ec == std::errc() && part > 0 && part < 17 ? 28590 + part : 0;
    }
    // "1251", "CP866", "WINDOWS-1252", "IBM850": the number in it.
    size_t digit = cs.find_first_of("0123456789");
    if (digit == std::string::npos) return 0;
    std::string_view rest(cs.data(), digit);
    if (!(rest.empty() || rest == "CP" || rest == "WINDOWS-" || rest == "WINDOWS" || rest == "IBM" || rest == "MS" ||
          rest == "CP-" || rest == "DOS"))
        return 0;
    int n = 0;
    auto r = std::from_chars(cs.data() + digit, cs.data() + cs.size(), n);
    return r.ec == std::errc() && r.ptr == cs.data() + cs.size() && n > 0 ? n : 0;
}

FieldType TypeFromSchema(const std::string& t, bool& known) {
    known = true;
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
    known = false;
    return ftString;
}

void TextDriver::LoadSchema(const std::string& schPath) {
    File sch;
    sch.Open(schPath, false);
    uint64_t n = sch.Size();
    if (n > (1u << 20)) throw Error("Cannot open " + path_ + ": the schema file " + schPath + " is too large");
    std::string text(size_t(n), '\0');
    sch.ReadExact(0, text.data(), text.size());
    std::vector<std::pair<int, std::string>> fields;
    std::string charset;
    bool charsetGiven = false;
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
        if (key == "FILETYPE") fixed_ = ToUpperAscii(Trim(val)) == "FIXED";
        else if (key == "CHARSET") {
            charset = val;
            charsetGiven = true;
        } else if (key == "DELIMITER") delimiter_ = val.empty() ? '\0' : val[0];
        else if (key == "SEPARATOR") separator_ = val.empty() ? ',' : val[0];
        else if (key.compare(0, 5, "FIELD") == 0) {
            int num = 0;
            auto r = std::from_chars(key.data() + 5, key.data() + key.size(), num);
            if (r.ec == std::errc() && num > 0 && num < 100000) fields.push_back({num, val});
        }
    }
    std::string schName = BaseName(schPath);
    int number = CodePage::Ansi().Number();
    if (charsetGiven) {
        number = CodePageFromCharset(charset);
        if (number == 0) {
            reasons_.push_back(schName + " names a character set that Varnock does not know: '" + Trim(charset) + "'");
            number = CodePage::Ansi().Number();
        } else if (options_.CodePage == 0) {
            cpSource_ = CodePageSource::Marked;
        }
    }
    if (options_.CodePage == 0) {
        if (!CodePage::Supported(number)) reasons_.push_back("no converter for code page " + std::to_string(number));
        cp_ = &CodePage::Get(number);
    }
    columns_.utf8 = cp_->Number() == 65001;
    std::sort(fields.begin(), fields.end());
    for (const auto& [num, definition] : fields) {
        std::vector<std::string> parts;
        size_t s = 0;
        while (true) {
            size_t c = definition.find(',', s);
            parts.push_back(Trim(definition.substr(s, c == std::string::npos ? std::string::npos : c - s)));
            if (c == std::string::npos) break;
            s = c + 1;
        }
        TextField f;
        f.name = cp_->ToUtf8(parts[0]);
        if (f.name.empty()) f.name = "Field" + std::to_string(num);
        if (parts.size() > 1) {
            f.storedType = ToUpperAscii(parts[1]);
            bool known = true;
            f.type = TypeFromSchema(f.storedType, known);
            if (!known) reasons_.push_back("unknown column type '" + parts[1] + "' in field " + f.name);
        } else {
            f.storedType = "CHAR";
        }
        auto num_at = [&](size_t i) {
            int v = 0;
            if (i < parts.size()) std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
            return std::clamp(v, 0, 1 << 20);
        };
        f.width = num_at(2);
        f.decimals = num_at(3);
        f.offset = num_at(4);
        tf_.push_back(f);
    }
    if (tf_.empty()) throw Error("Cannot open " + path_ + ": the schema file " + schPath + " names no fields");
    if (fixed_) {
        for (const auto& f : tf_)
            if (f.width <= 0) throw Error("Cannot open " + path_ + ": field " + f.name + " has no width in " + schPath);
        for (size_t i = 0; i < tf_.size(); ++i)
            for (size_t j = i + 1; j < tf_.size(); ++j)
                if (tf_[i].offset < tf_[j].offset + tf_[j].width && tf_[j].offset < tf_[i].offset + tf_[i].width)
                    reasons_.push_back("fields " + tf_[i].name + " and " + tf_[j].name + " overlap in " + schName);
    }
}

// ---- reading -----------------------------------------------------------------------

// Reads one delimited record from text[pos]: its cells, their spans, its line
// end. Leaves pos after the line end.
void TextDriver::ReadDelimited(std::string_view text, size_t& pos, Record& rec, bool& atEnd, bool& unclosed,
                               bool cells) const {
    const std::string_view sep = schema_ ? std::string_view(&separator_, 1) : std::string_view(plainSeparator_);
    char quote = schema_ ? delimiter_ : '"';
    size_t start = pos;
    size_t cellStart = pos;
    std::string cell;
    bool quoted = false;
    rec.cells.clear();
    rec.spans.clear();
    auto endCell = [&]() {
        if (!cells) return;
        rec.cells.push_back(std::move(cell));
        rec.spans.push_back({cellStart - start, pos - start});
        cell.clear();
    };
    atEnd = false;
    while (true) {
        if (pos >= text.size()) {
            unclosed = unclosed || quoted;
            endCell();
            rec.content.assign(text.substr(start, pos - start));
            rec.term.clear();
            atEnd = true;
            return;
        }
        char c = text[pos];
        if (quoted) {
            if (c == quote) {
                if (pos + 1 < text.size() && text[pos + 1] == quote) {
                    if (cells) cell += c;
                    pos += 2;
                    continue;
                }
                quoted = false;
                ++pos;
                continue;
            }
            if (cells) cell += c;
            ++pos;
            continue;
        }
        if (quote && c == quote) {
            quoted = true;
            ++pos;
            continue;
        }
        if (c == sep[0] && text.compare(pos, sep.size(), sep) == 0) {
            endCell();
            cellStart = pos += sep.size();
            continue;
        }
        if (c == '\r' || c == '\n') {
            endCell();
            rec.content.assign(text.substr(start, pos - start));
            size_t termLen = c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
            rec.term.assign(text.substr(pos, termLen));
            pos += termLen;
            atEnd = pos >= text.size();
            return;
        }
        if (cells) cell += c;
        ++pos;
    }
}

Document TextDriver::Parse(const std::string& whole, bool cells) const {
    Document doc;
    std::string_view body = whole;
    if (body.size() >= 3 && std::memcmp(body.data(), "\xEF\xBB\xBF", 3) == 0) {
        doc.bom.assign(body.substr(0, 3));
        body.remove_prefix(3);
    }
    std::string eofMark;
    if (!body.empty() && body.back() == '\x1A') {  // DOS end-of-file mark
        eofMark = "\x1A";
        body.remove_suffix(1);
    }
    size_t pos = 0;
    bool atEnd = body.empty();
    if (!schema_ && !atEnd) ReadDelimited(body, pos, doc.header, atEnd, doc.unclosedQuote);
    std::string lead;
    while (!atEnd && pos < body.size()) {
        Record rec;
        if (fixed_) {
            size_t e = body.find('\n', pos);
            size_t next = e == std::string::npos ? body.size() : e + 1;
            std::string_view line = body.substr(pos, (e == std::string::npos ? body.size() : e) - pos);
            size_t cr = !line.empty() && line.back() == '\r' ? 1 : 0;
            rec.content.assign(line.substr(0, line.size() - cr));
            rec.term.assign(body.substr(pos + rec.content.size(), next - pos - rec.content.size()));
            pos = next;
            atEnd = pos >= body.size();
            if (rec.content.empty()) {
                lead += rec.term;
                continue;
            }
            std::string_view content = rec.content;
            for (size_t i = 0; cells && i < tf_.size(); ++i) {
                const TextField& f = tf_[i];
                size_t a = columns_.ByteOf(content, size_t(f.offset));
                size_t b = columns_.ByteOf(content, size_t(f.offset) + size_t(f.width));
                rec.cells.push_back(Trim(content.substr(a, b - a)));
            }
        } else {
            bool unclosed = false;
            ReadDelimited(body, pos, rec, atEnd, unclosed, cells);
            doc.unclosedQuote = doc.unclosedQuote || unclosed;
            if (rec.content.empty()) {
                lead += rec.term;
                continue;
            }
            if (schema_ && !delimiter_)
                for (auto& c : rec.cells) c = Trim(c);
            if (cells && !tf_.empty()) {  // else the fields are not known yet
                if (rec.cells.size() > tf_.size()) ++doc.longRecords;
                rec.cells.resize(tf_.size());
            }
        }
        rec.lead = std::move(lead);
        lead.clear();
        doc.records.push_back(std::move(rec));
    }
    doc.tail = lead + eofMark;
    return doc;
}

// Without a schema: UTF-8 when the file says so or its text is valid UTF-8,
// else the program's ANSI code page.
void TextDriver::ChooseCodePage(const std::string& whole) {
    if (options_.CodePage != 0) return;
    if (whole.size() >= 3 && std::memcmp(whole.data(), "\xEF\xBB\xBF", 3) == 0) {
        cp_ = &CodePage::Get(65001);
        cpSource_ = CodePageSource::Marked;
        return;
    }
    bool high = std::any_of(whole.begin(), whole.end(), [](char c) { return uint8_t(c) >= 0x80; });
    bool utf8 = high;
    for (size_t i = 0; utf8 && i < whole.size();) {
        size_t at = i;
        char32_t cp = NextCodePoint(whole, i);
        // A real U+FFFD is three bytes; an invalid byte decodes to it too.
        if (cp == 0xFFFD && !(i - at == 3 && whole.compare(at, 3, "\xEF\xBF\xBD") == 0)) utf8 = false;
    }
    cp_ = utf8 ? &CodePage::Get(65001) : &CodePage::Ansi();
    cpSource_ = utf8 ? CodePageSource::Guessed : CodePageSource::Default;
}

std::string TextDriver::ReadWhole() const {
    File f;
    f.Open(realPath_, false);
    std::string text(size_t(f.Size()), '\0');
    text.resize(f.ReadAt(0, text.data(), text.size()));
    return text;
}

void TextDriver::BuildFields() {
    defs_.clear();
    dateStyle_.assign(tf_.size(), DateStyle::Iso);
    for (size_t i = 0; i < tf_.size(); ++i) {
        FieldDef d;
        d.Name = tf_[i].name;
        d.Type = tf_[i].type;
        d.Width = tf_[i].width;
        d.Decimals = tf_[i].decimals;
        d.StoredType = schema_ ? tf_[i].storedType : "Text";
        if (d.Type == ftString) {
            size_t longest = 1;
            for (const auto& r : doc_.records) longest = std::max(longest, Utf8Length(cp_->ToUtf8(r.cells[i])));
            d.Size = tf_[i].width > 0 ? tf_[i].width : int(std::min<size_t>(longest, 8192));
        }
        if (d.Type == ftBCD) d.Size = d.Decimals;
        for (const auto& r : doc_.records) {
            const std::string& c = r.cells[i];
            if (c.empty()) continue;
            if (c.find('.') != std::string::npos && (d.Type == ftDate || d.Type == ftDateTime)) dateStyle_[i] = DateStyle::Dotted;
            else if (c.find('/') != std::string::npos) dateStyle_[i] = DateStyle::Slashed;
            break;
        }
        defs_.push_back(d);
    }
}

void TextDriver::Open() {
    File file;
    file.Open(path_, true);
    bool writable = file.Writable();
    file.Close();
    char* resolved = ::realpath(path_.c_str(), nullptr);
    realPath_ = resolved ? resolved : path_;
    std::free(resolved);

    std::string name = BaseName(path_);
    if (options_.CodePage != 0) {
        cp_ = &CodePage::Get(options_.CodePage);
        cpSource_ = CodePageSource::Chosen;
        if (!CodePage::Supported(options_.CodePage))
            reasons_.push_back("no converter for code page " + std::to_string(options_.CodePage));
    }
    schemaPath_ = FindCompanion(path_, ".sch");
    if (!schemaPath_.empty()) {
        schema_ = true;
        LoadSchema(schemaPath_);
    }
    std::string whole = ReadWhole();
    if (!schema_ && ToUpperAscii(ExtensionOf(path_)) == ".CSV") plainSeparator_ = GuessSeparator(whole);
    if (!schema_) ChooseCodePage(whole);
    columns_.utf8 = cp_->Number() == 65001;
    doc_ = Parse(whole);
    if (!schema_) {
        if (doc_.header.content.empty())
            throw Error("Cannot open " + path_ + ": the text table has no header line naming its fields");
        openedHeader_ = doc_.header.content;
        tf_.clear();
        for (size_t i = 0; i < doc_.header.cells.size(); ++i) {
            TextField f;
            f.name = cp_->ToUtf8(Trim(doc_.header.cells[i]));
            if (f.name.empty()) f.name = "Field" + std::to_string(i + 1);
            tf_.push_back(f);
        }
        for (auto& r : doc_.records) {
            if (r.cells.size() > tf_.size()) ++doc_.longRecords;
            r.cells.resize(tf_.size());
        }
    }
    size_t crlf = whole.find("\r\n"), lf = whole.find('\n');
    eol_ = crlf != std::string::npos && crlf + 1 == lf ? "\r\n" : (lf != std::string::npos ? "\n" : "\r\n");
    BuildFields();
    if (doc_.unclosedQuote) reasons_.push_back("the last record of " + name + " has a quote that is never closed");

    if (!writable) {
        reasons_.push_back(name + " is not writable");
    } else {
        std::string folder = realPath_.substr(0, realPath_.rfind('/') + 1);
        if (::access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) {
            reasons_.push_back("the folder of " + name + " is not writable (a change replaces the whole file)");
        } else {
            std::string why;
            if (!lock_.Open(realPath_, why)) reasons_.push_back(why);
        }
    }
    // Temporary files of writers that did not finish: removed when no one is
    // writing the table now.
    if (lock_.IsOpen() && lock_.TryLockWrites()) {
        textstore::RemoveStaleTemporaries(realPath_);
        lock_.UnlockWrites();
    }
}

void TextDriver::Refresh() {
    if (batchDoc_) return;  // the batch's picture is the one to read until it ends
    struct stat st;
    if (::stat(realPath_.c_str(), &st) != 0) return;
    Document fresh = Parse(ReadWhole());
    if (!schema_) {
        headerChanged_ = fresh.header.content != openedHeader_;
        for (auto& r : fresh.records) r.cells.resize(tf_.size());
    }
    for (const auto& [slot, key] : recordLocks_) lock_.UnlockRecord(key);
    recordLocks_.clear();
    doc_ = std::move(fresh);
    deletedSlots_ = 0;
}

TableFacts TextDriver::Facts() const {
    TableFacts f;
    f.Format = "Text";
    f.CodePageFrom = cpSource_;
    f.RecordsAnnounced = f.RecordsPresent = doc_.records.size() - deletedSlots_;
    f.HeaderLength = uint32_t(doc_.bom.size() + doc_.header.content.size() + doc_.header.term.size());
    if (fixed_)
        for (const auto& t : tf_) f.RecordLength = std::max(f.RecordLength, uint32_t(t.offset + t.width));
    if (schema_) f.Companions.push_back(BaseName(schemaPath_));
    if (doc_.unclosedQuote) f.Damage.push_back("the last record has a quote that is never closed");
    if (doc_.longRecords)
        f.Damage.push_back(std::to_string(doc_.longRecords) +
                           " records hold more cells than there are fields; the extra cells are kept as they are");
    return f;
}

const std::string& TextDriver::Cell(const uint8_t* rec, int field) const {
    uint32_t slot;
    std::memcpy(&slot, rec, 4);
    if (slot >= doc_.records.size() || field < 0 || size_t(field) >= tf_.size()) return empty_;
    return doc_.records[slot].cells[size_t(field)];
}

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
    int part[4] = {0, 0, 0, 0};
    int n = 0;
    const char* p = s.data();
    const char* e = s.data() + s.size();
    while (n < 4) {
        auto r = std::from_chars(p, e, part[n]);
        if (r.ec != std::errc()) break;
        ++n;
        p = r.ptr;
        if (p == e || (n < 3 && *p != ':') || (n == 3 && *p != '.')) break;
        ++p;
    }
    int h = part[0], m = part[1], sec = part[2];
    if (n < 2 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return false;
    ms = (int64_t(h) * 3600 + m * 60 + sec) * 1000 + std::clamp(part[3], 0, 999);
    return true;
}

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

// The digits of a stored number in neutral form ("-12.50"), or "" when the
// text is not plain decimal digits.
std::string NeutralDigits(std::string_view c) {
    std::string s;
    size_t i = 0;
    if (i < c.size() && (c[i] == '+' || c[i] == '-')) {
        if (c[i] == '-') s += '-';
        ++i;
    }
    bool digits = false, point = false;
    for (; i < c.size(); ++i) {
        char ch = c[i];
        if (ch >= '0' && ch <= '9') {
            digits = true;
            s += ch;
        } else if ((ch == '.' || ch == ',') && !point) {
            point = true;
            s += '.';
        } else {
            return {};
        }
    }
    return digits ? s : std::string();
}

Value TextDriver::GetValue(const uint8_t* rec, int field) {
    RawValue r;
    GetRaw(rec, field, r);
    switch (r.kind) {
    case Value::Null: return Value();
    case Value::Text: return Value::MakeText(cp_->ToUtf8(std::string_view(r.p, r.n)));
    case Value::Int: return Value::MakeInt(r.i);
    case Value::Float: {
        Value v = Value::MakeFloat(r.d);
        v.s = NeutralDigits(Cell(rec, field));
        return v;
    }
    case Value::Bool: return Value::MakeBool(r.b);
    case Value::Date: return Value::MakeDate(int32_t(r.i));
    case Value::Time: return Value::MakeTime(r.i);
    case Value::DateTime: return Value::MakeDateTime(r.i);
    default: return Value();
    }
}

// ---- writing -----------------------------------------------------------------------

// A value as the text stored in the file (table code page).
std::string TextDriver::Format(int field, const Value& v) const {
    if (field < 0 || size_t(field) >= tf_.size()) throw Error("Field index out of range");
    const TextField& f = tf_[size_t(field)];
    auto mismatch = [&]() { return Error(TypeMismatchMessage(f.name)); };
    std::string out;
    if (v.IsNull()) return out;
    char buf[64];
    switch (f.type) {
    case ftString:
        if (v.kind != Value::Text) throw mismatch();
        if (!cp_->FromUtf8(v.s, out))
            throw Error("Field '" + f.name + "' cannot hold a character of '" + v.s + "' in code page " +
                        std::to_string(cp_->Number()));
        if (out.find_first_of("\r\n") != std::string::npos && (schema_ && (fixed_ || !delimiter_)))
            throw Error("Field '" + f.name + "' cannot hold a line break");
        if (schema_ && !fixed_ && !delimiter_ && out.find(separator_) != std::string::npos)
            throw Error("Field '" + f.name + "' cannot hold the separator '" + std::string(1, separator_) + "'");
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
        double d = v.kind == Value::Int ? double(v.i) : v.d;
        if (v.kind != Value::Int && v.kind != Value::Float) throw mismatch();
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
    if (schema_ && f.width > 0 && columns_.Count(out) > size_t(f.width))
        throw Error(ValueTooLongMessage(f.name));
    return out;
}

std::string TextDriver::Quote(const std::string& cell, bool text) const {
    char q = schema_ ? delimiter_ : '"';
    const std::string_view sep = schema_ ? std::string_view(&separator_, 1) : std::string_view(plainSeparator_);
    bool need = (schema_ && text) || cell.find(sep) != std::string::npos || (q && cell.find(q) != std::string::npos) ||
                cell.find_first_of("\r\n") != std::string::npos;
    if (!need || !q) return cell;
    std::string r(1, q);
    for (char ch : cell) {
        if (ch == q) r += q;
        r += ch;
    }
    r += q;
    return r;
}

// A record's text with the given cells changed; the other cells keep their
// bytes from `original` (nullptr: a new record, every cell given).
std::string TextDriver::RecordText(const Record* original, const std::vector<std::optional<std::string>>& cells) const {
    if (fixed_) {
        std::string line = original ? original->content : std::string();
        for (size_t i = 0; i < tf_.size(); ++i) {
            if (!cells[i]) continue;
            const TextField& f = tf_[i];
            const std::string& cell = *cells[i];
            size_t have = columns_.Count(line);
            size_t end = size_t(f.offset) + size_t(f.width);
            if (have < end) line.append(end - have, ' ');
            size_t pad = size_t(f.width) - std::min(columns_.Count(cell), size_t(f.width));
            bool right = f.type != ftString && !cell.empty();
            std::string padded = right ? std::string(pad, ' ') + cell : cell + std::string(pad, ' ');
            size_t a = columns_.ByteOf(line, size_t(f.offset));
            size_t b = columns_.ByteOf(line, end);
            line.replace(a, b - a, padded);
        }
        return line;
    }
    const std::string_view sep = schema_ ? std::string_view(&separator_, 1) : std::string_view(plainSeparator_);
    size_t count = original ? original->spans.size() : tf_.size();
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i]) count = std::max(count, i + 1);
    std::string line;
    for (size_t i = 0; i < count; ++i) {
        if (i) line += sep;
        if (i < cells.size() && cells[i]) line += Quote(*cells[i], tf_[i].type == ftString);
        else if (original && i < original->spans.size())
            line.append(original->content, original->spans[i].first, original->spans[i].second - original->spans[i].first);
    }
    return line;
}

std::vector<std::optional<std::string>> TextDriver::FormatChanges(const FieldChanges& changes) const {
    std::vector<std::optional<std::string>> cells(tf_.size());
    for (size_t f = 0; f < changes.size() && f < cells.size(); ++f)
        if (changes[f]) cells[f] = Format(int(f), *changes[f]);
    return cells;
}

// Fills a record's cells and spans from its content, as reading it would.
void TextDriver::Finish(Record& rec) const {
    if (fixed_) {
        Document one = Parse(rec.content + "\n");
        rec.cells = one.records.empty() ? std::vector<std::string>(tf_.size()) : std::move(one.records[0].cells);
        return;
    }
    Record parsed;
    bool atEnd = false, unclosed = false;
    size_t pos = 0;
    ReadDelimited(rec.content, pos, parsed, atEnd, unclosed);
    if (schema_ && !delimiter_)
        for (auto& c : parsed.cells) c = Trim(c);
    parsed.cells.resize(tf_.size());
    rec.cells = std::move(parsed.cells);
    rec.spans = std::move(parsed.spans);
}

std::string TextDriver::Serialize(const Document& doc) const {
    std::string out = doc.bom;
    if (!schema_) out += doc.header.content + doc.header.term;
    for (const auto& r : doc.records) {
        if (r.deleted) continue;
        out += r.lead;
        out += r.content;
        out += r.term;
    }
    out += doc.tail;
    return out;
}

// Adds a record at the end, after a line end.
void TextDriver::AddRecord(Document& doc, Record rec) const {
    Record* last = nullptr;
    for (auto it = doc.records.rbegin(); it != doc.records.rend() && !last; ++it)
        if (!it->deleted) last = &*it;
    if (last && last->term.empty()) last->term = eol_;
    else if (!last && !schema_ && doc.header.term.empty()) doc.header.term = eol_;
    rec.term = eol_;
    doc.records.push_back(std::move(rec));
}

void TextDriver::RequireWritable() const {
    if (!reasons_.empty()) throw Error("Cannot modify a read-only table: " + path_);
}

// Under the write lock: reads the file as it is now, lets `change` change
// that picture, and replaces the file with the result.
void TextDriver::Commit(const std::function<void(Document&)>& change) {
    if (batchDoc_) {
        change(*batchDoc_);
        return;
    }
    FileId id;
    if (PathIdentity(realPath_, id)) RefuseWhileBatchHeld(id, this, path_);  // instead of waiting for it for ever
    textstore::WriteLockScope writing(lock_);
    std::string whole;
    try {
        whole = ReadWhole();
    } catch (const Error&) {
        throw Error(TableReplacedMessage(BaseName(path_)));
    }
    Document fresh = Parse(whole, false);
    if (headerChanged_ || (!schema_ && fresh.header.content != openedHeader_))
        throw Error(TableReplacedMessage(BaseName(path_)));
    if (fresh.unclosedQuote) throw Error("The table " + path_ + " holds a quote that is never closed; the change was not saved");
    change(fresh);
    textstore::ReplaceFile(realPath_, Serialize(fresh));
}

// Where the picture's record `slot` lies in `fresh`: the record with the same
// text, the nearest one to where it was when there are several.
size_t TextDriver::Locate(const Document& fresh, uint32_t slot) const {
    size_t expected = 0;
    for (uint32_t s = 0; s < slot; ++s)
        if (!doc_.records[s].deleted) ++expected;
    const std::string& content = doc_.records[slot].content;
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < fresh.records.size(); ++i) {
        if (fresh.records[i].content != content) continue;
        auto distance = [&](size_t k) { return k > expected ? k - expected : expected - k; };
        if (best == SIZE_MAX || distance(i) < distance(best)) best = i;
    }
    return best;
}

// The record is not in the file any more: another program changed it or
// deleted it. Its neighbours tell which.
void TextDriver::Missing(const Document& fresh, uint32_t slot) const {
    auto live = [&](long s) { return s >= 0 && size_t(s) < doc_.records.size() && !doc_.records[size_t(s)].deleted; };
    long prev = long(slot) - 1, next = long(slot) + 1;
    while (prev >= 0 && !live(prev)) --prev;
    while (size_t(next) < doc_.records.size() && !live(next)) ++next;
    size_t after = 0;  // index in fresh where the record would be
    if (prev >= 0) {
        size_t p = Locate(fresh, uint32_t(prev));
        if (p == SIZE_MAX) throw Error(kRecordChanged);
        after = p + 1;
    }
    bool nothingBetween = live(next) ? after < fresh.records.size() &&
                                           fresh.records[after].content == doc_.records[size_t(next)].content
                                     : after >= fresh.records.size();
    throw Error(nothingBetween ? kRecordDeleted : kRecordChanged);
}

void TextDriver::Lock(uint32_t slot) {
    if (ReadOnly() || slot >= doc_.records.size() || recordLocks_.count(slot)) return;
    uint64_t key = HashOf(doc_.records[slot].content);
    if (!lock_.TryLockRecord(key)) throw Error(kRecordLocked);
    recordLocks_[slot] = key;
}

void TextDriver::Unlock(uint32_t slot) {
    auto it = recordLocks_.find(slot);
    if (it == recordLocks_.end()) return;
    uint64_t key = it->second;
    recordLocks_.erase(it);
    for (const auto& [s, k] : recordLocks_)
        if (k == key) return;  // another record of the same text holds the same lock
    lock_.UnlockRecord(key);
}

uint32_t TextDriver::Update(uint32_t slot, const FieldChanges& changes) {
    BatchWrite write(*this);
    RequireWritable();
    if (slot >= doc_.records.size() || doc_.records[slot].deleted) throw Error("Record/key deleted.");
    std::vector<std::optional<std::string>> cells = FormatChanges(changes);
    Record updated = doc_.records[slot];
    updated.content = RecordText(&updated, cells);
    Finish(updated);
    Commit([&](Document& fresh) {
        size_t at = Locate(fresh, slot);
        if (at == SIZE_MAX) Missing(fresh, slot);
        fresh.records[at].content = updated.content;
    });
    doc_.records[slot].content = std::move(updated.content);
    doc_.records[slot].cells = std::move(updated.cells);
    doc_.records[slot].spans = std::move(updated.spans);
    write.done = true;
    return slot;
}

uint32_t TextDriver::Append(const FieldChanges& values) {
    BatchWrite write(*this);
    RequireWritable();
    std::vector<std::optional<std::string>> cells = FormatChanges(values);
    for (auto& c : cells)
        if (!c) c = std::string();
    Record added;
    added.content = RecordText(nullptr, cells);
    char quote = schema_ ? delimiter_ : '"';
    if (added.content.empty() && quote) added.content = std::string(2, quote);  // not a blank line
    Finish(added);
    Commit([&](Document& fresh) { AddRecord(fresh, added); });
    AddRecord(doc_, std::move(added));
    write.done = true;
    return uint32_t(doc_.records.size() - 1);
}

void TextDriver::Delete(uint32_t slot) {
    BatchWrite write(*this);
    RequireWritable();
    if (slot >= doc_.records.size() || doc_.records[slot].deleted) throw Error("Record/key deleted.");
    Commit([&](Document& fresh) {
        size_t at = Locate(fresh, slot);
        if (at == SIZE_MAX) Missing(fresh, slot);
        // Blank lines before it stay where they were.
        if (at + 1 < fresh.records.size()) fresh.records[at + 1].lead.insert(0, fresh.records[at].lead);
        else fresh.tail.insert(0, fresh.records[at].lead);
        fresh.records.erase(fresh.records.begin() + long(at));
    });
    Record& gone = doc_.records[slot];
    gone.deleted = true;
    ++deletedSlots_;
    write.done = true;
}

// A batch reads the file once under the write lock, lets every write change
// that picture, and replaces the file once at the commit.
void TextDriver::BeginBatch() {
    RequireWritable();
    if (batchDoc_) throw Error("Cannot change " + path_ + ": a batch of changes is already open");
    FileId id;
    if (PathIdentity(realPath_, id)) RefuseWhileBatchHeld(id, this, path_);
    batchLock_.emplace(lock_);
    try {
        std::string whole;
        try {
            whole = ReadWhole();
        } catch (const Error&) {
            throw Error(TableReplacedMessage(BaseName(path_)));
        }
        Document fresh = Parse(whole, false);
        if (headerChanged_ || (!schema_ && fresh.header.content != openedHeader_))
            throw Error(TableReplacedMessage(BaseName(path_)));
        if (fresh.unclosedQuote)
            throw Error("The table " + path_ + " holds a quote that is never closed; the change was not saved");
        batchDoc_ = std::move(fresh);
        if (PathIdentity(realPath_, id)) batchHold_.emplace(id, this);
    } catch (...) {
        batchLock_.reset();
        throw;
    }
    batchBroken_ = false;
}

void TextDriver::CommitBatch() {
    if (!batchDoc_) throw Error("Cannot change " + path_ + ": no batch of changes is open");
    if (batchBroken_) {
        RollbackBatch();
        throw Error("Cannot change " + path_ + ": a write of the batch failed; nothing was changed");
    }
    try {
        textstore::ReplaceFile(realPath_, Serialize(*batchDoc_));
    } catch (...) {
        RollbackBatch();
        throw;
    }
    batchDoc_.reset();
    batchHold_.reset();
    batchLock_.reset();
}

void TextDriver::RollbackBatch() noexcept {
    if (!batchDoc_) return;
    batchDoc_.reset();
    batchHold_.reset();
    batchLock_.reset();
    batchBroken_ = false;
    try {
        Refresh();  // the picture of the file as it still is
    } catch (const Error&) {
    }
}

}  // namespace

std::unique_ptr<TableDriver> OpenTextTable(const std::string& path, const OpenOptions& options) {
    auto d = std::make_unique<TextDriver>(path, options);
    d->Open();
    return d;
}

}  // namespace engine
