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
// At open one pass over the file, in large reads, notes where each record
// starts (8 bytes a record; a record spans lines where a quoted cell holds a
// line break) and what the fields need (the longest text of each column, the
// code page); records are read and split again when asked for, through a
// small cache of the records read last. The file stays open: the table shows
// the file as it was at open (its "picture"), also after another program or
// this table has replaced it, until Refresh; the records this table changed
// or added since are kept in memory, and a record buffer holds the slot.
//
// A change is made under the table's write lock to the file as it is then
// (another program may have changed it since it was read): the record is
// found again by its text, the change applied, and the file replaced
// (texttable_store.h). Records the change does not touch keep their bytes.
// The text of the record changed is the picture's: while the open file still
// holds the bytes it held at open (checked by their hash when its size or
// time changed), or from the cache when the record was read before the file
// changed; otherwise the change is refused as one to a replaced file (a file
// rewritten in place by another program leaves no copy of what it held).
// Refresh after another program appended reads only the new part when the
// part before is unchanged; a last line without a line end is a record, and
// when its writer completes it, Refresh reads it whole.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/core/messages.h"
#include "engine/text/text_alter.h"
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

// A 64-bit hash of a byte stream; the same whatever pieces the stream comes in.
class StreamHash {
public:
    void Add(std::string_view s) {
        size_t i = 0;
        while (fill_ > 0 && fill_ < 8 && i < s.size()) pending_[fill_++] = s[i++];
        if (fill_ == 8) {
            Mix(Load(pending_));
            fill_ = 0;
        }
        for (; i + 8 <= s.size(); i += 8) Mix(Load(s.data() + i));
        for (; i < s.size(); ++i) pending_[fill_++] = s[i];
        length_ += s.size();
    }
    uint64_t Value() const {
        char last[8] = {};
        std::memcpy(last, pending_, fill_);
        uint64_t h = (h_ ^ Load(last) ^ (uint64_t(fill_) << 59)) * kMul;
        h = (h ^ length_) * kMul;
        return h ^ (h >> 31);
    }

private:
    static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    static uint64_t Load(const char* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    void Mix(uint64_t w) {
        h_ = (h_ ^ w) * kMul;
        h_ ^= h_ >> 29;
    }
    uint64_t h_ = 0x243F6A8885A308D3ull;
    uint64_t length_ = 0;
    char pending_[8] = {};
    size_t fill_ = 0;
};

// What tells that a file's bytes may have changed.
struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime = 0, ctime = 0;  // nanoseconds
    bool operator==(const FileState&) const = default;
};

FileState StateOf(int fd) {
    FileState f;
    struct stat st;
    if (::fstat(fd, &st) != 0) return f;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.ctime = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return f;
}

constexpr size_t kPiece = size_t(4) << 20;  // bytes of one read of a pass or a scan
constexpr size_t kCached = 1024;            // records kept split after a read
constexpr uint64_t kDeletedBit = uint64_t(1) << 63;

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

// The file as the table shows it: the open file and where each record starts.
struct Picture {
    std::unique_ptr<File> file;
    std::vector<uint64_t> offsets;  // start of each record; kDeletedBit: deleted by this table
    uint64_t size = 0;              // bytes of the file read
    uint64_t bodyEnd = 0;           // end of the records (before a DOS end-of-file mark)
    uint64_t resume = 0;            // after the last record that ends with a line end
    StreamHash hasher;              // of the bytes read
    uint64_t hash = 0;
    FileState state;                // of the file when it was read
    bool bom = false;
    bool eofMark = false;
    bool lastTorn = false;  // the last record has no line end
    bool headerTorn = false;  // nor has the header line
    bool lastLong = false;  // the last record holds more cells than there are fields
    bool unclosed = false;
    size_t longRecords = 0;
    Record header;          // comma-separated text only
    uint32_t headerLength = 0;
    char eol = 0;           // '\r': the first line end is CR LF; '\n': LF; 0: none seen
};

// What the pass at open learns about the columns.
struct ColumnFacts {
    bool checkUtf8 = false;  // the code page is to be guessed
    bool high = false;       // a byte of 0x80 or more
    bool utf8 = true;        // every such byte is part of valid UTF-8
    std::vector<size_t> longestUtf8, longestBytes, longestExact;
    std::vector<char> firstSeen;  // 0: no text yet; else '.', '/' or ' ' (neither) of the first text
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
    uint32_t SlotCount() const override { return uint32_t(pic_.offsets.size() + appended_.size()); }
    bool MayHaveDeletedSlots() const override { return deletedSlots_ > 0; }
    void Refresh() override;
    bool ReadRecord(uint32_t slot, uint8_t* buf) override {
        if (slot >= SlotCount() || Deleted(slot)) return false;
        std::memcpy(buf, &slot, 4);
        return true;
    }
    void Scan(const std::function<bool(uint32_t, const uint8_t*)>& fn) override { ScanRange(0, SlotCount(), fn); }
    void ScanRange(uint32_t first, uint32_t last, const std::function<bool(uint32_t, const uint8_t*)>& fn) override;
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
    // See RewriteTextTable (text_alter.h).
    void RewriteFields(const std::vector<std::string>& names, const std::function<void(const TextRowSink&)>& rows);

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
    // cells false: records with their text only (a writer's look at the file).
    Document Parse(const std::string& whole, bool cells = true) const;
    Document ReadForChange() const;
    void ReadDelimited(std::string_view text, size_t& pos, Record& rec, bool& atEnd, bool& unclosed,
                       bool cells = true) const;
    // The pass: reads pic.file from `from` to its end, adding the records
    // that start there; `header`: the first line names the fields.
    void ReadRecords(Picture& pic, uint64_t from, bool header, ColumnFacts* facts, Progress* progress) const;
    void Learn(const std::vector<std::string>& cells, ColumnFacts& facts) const;
    bool ExtendPicture();
    // The first record of `text` (no blank lines before it): its content,
    // cells and spans.
    void Dissect(std::string_view text, Record& rec) const;
    void BuildFields(const ColumnFacts& facts);
    std::string ReadWhole() const;
    std::string Format(int field, const Value& v) const;
    std::string Quote(const std::string& cell, bool text) const;
    std::string RecordText(const Record* original, const std::vector<std::optional<std::string>>& cells) const;
    std::vector<std::optional<std::string>> FormatChanges(const FieldChanges& changes) const;
    void Finish(Record& rec) const;
    std::string Serialize(const Document& doc) const;
    void AddRecord(Document& doc, Record rec) const;
    void Commit(const std::function<void(Document&)>& change);
    size_t Locate(const Document& fresh, uint32_t slot, const std::string& content) const;
    [[noreturn]] void Missing(const Document& fresh, uint32_t slot) const;
    void RequireWritable() const;
    const std::string& Cell(const uint8_t* rec, int field) const;

    bool Deleted(uint32_t slot) const {
        return slot < pic_.offsets.size() ? (pic_.offsets[slot] & kDeletedBit) != 0
                                          : appendedDeleted_[slot - pic_.offsets.size()] != 0;
    }
    uint64_t StartOf(uint32_t slot) const { return pic_.offsets[slot] & ~kDeletedBit; }
    uint64_t EndOf(uint32_t slot) const {
        return slot + 1 < pic_.offsets.size() ? StartOf(slot + 1) : pic_.bodyEnd;
    }
    // The text this table wrote for the record since the picture was taken, or nullptr.
    const std::string* Own(uint32_t slot) const;
    // The record in `slot`, read and split. forWrite: the picture's own text
    // for sure, or Error(TableReplacedMessage) when that is no longer known.
    const Record& RecordFor(uint32_t slot, bool forWrite) const;
    // Whether the open file still holds the bytes of the picture: by its size
    // and times, or with `check` by reading them.
    bool Intact(bool check) const;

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
    Picture pic_;
    std::map<uint32_t, std::string> updated_;  // records of the picture this table changed: their text
    std::vector<std::string> appended_;        // records this table added, slots after the picture's
    std::vector<char> appendedDeleted_;
    std::string openedHeader_;  // the header line as read at open
    bool headerChanged_ = false;
    uint32_t deletedSlots_ = 0;
    std::string empty_;
    struct Cached {
        Record rec;
        bool trusted = false;  // read while the open file held the picture's bytes
    };
    mutable std::unordered_map<uint32_t, Cached> cache_;
    mutable std::deque<uint32_t> cacheOrder_;  // oldest first
    // The record a scan is at: GetRaw reads it without the cache.
    const Record* scanRecord_ = nullptr;
    uint32_t scanSlot_ = 0;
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
            // Up to the next quote at once.
            size_t run = text.find(quote, pos);
            if (run == std::string_view::npos) run = text.size();
            if (cells) cell.append(text.data() + pos, run - pos);
            pos = run;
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
        // Up to the next character that means something.
        size_t run = pos + 1;
        while (run < text.size()) {
            const char ch = text[run];
            if (ch == sep[0] || ch == '\r' || ch == '\n' || (quote && ch == quote)) break;
            ++run;
        }
        if (cells) cell.append(text.data() + pos, run - pos);
        pos = run;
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

// Whether `s` holds a byte of 0x80 or more, and whether all such bytes form
// valid UTF-8 (a real U+FFFD is three bytes; an invalid byte decodes to it too).
void CheckUtf8(std::string_view s, ColumnFacts& facts) {
    if (!facts.utf8) return;
    if (std::none_of(s.begin(), s.end(), [](char c) { return uint8_t(c) >= 0x80; })) return;
    facts.high = true;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        char32_t cp = NextCodePoint(s, i);
        if (cp == 0xFFFD && !(i - at == 3 && s.compare(at, 3, "\xEF\xBF\xBD") == 0)) {
            facts.utf8 = false;
            return;
        }
    }
}

void TextDriver::Learn(const std::vector<std::string>& cells, ColumnFacts& facts) const {
    const bool exact = !facts.checkUtf8 && cp_ && cp_->Number() != 65001;
    for (size_t i = 0; i < facts.firstSeen.size(); ++i) {
        const std::string& c = i < cells.size() ? cells[i] : empty_;
        if (c.empty()) continue;
        if (!facts.firstSeen[i])
            facts.firstSeen[i] = char(1 | (c.find('.') != std::string::npos ? 2 : 0) | (c.find('/') != std::string::npos ? 4 : 0));
        if (i < tf_.size() && (tf_[i].type != ftString || tf_[i].width > 0)) continue;
        if (c.size() > facts.longestBytes[i]) facts.longestBytes[i] = c.size();
        if (exact) {
            // A character takes at least a byte: only a longer text can be longer.
            if (c.size() > facts.longestExact[i])
                facts.longestExact[i] = std::max(facts.longestExact[i], Utf8Length(cp_->ToUtf8(c)));
        } else if (c.size() > facts.longestUtf8[i]) {
            facts.longestUtf8[i] = std::max(facts.longestUtf8[i], Utf8Length(c));
        }
    }
}

void TextDriver::Dissect(std::string_view text, Record& rec) const {
    if (fixed_) {
        size_t e = text.find('\n');
        std::string_view line = text.substr(0, e);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        rec.content.assign(line);
        rec.cells.resize(tf_.size());
        for (size_t i = 0; i < tf_.size(); ++i) {
            const TextField& f = tf_[i];
            size_t a = columns_.ByteOf(line, size_t(f.offset));
            size_t b = columns_.ByteOf(line, size_t(f.offset) + size_t(f.width));
            rec.cells[i] = Trim(line.substr(a, b - a));
        }
        rec.spans.clear();
        return;
    }
    size_t pos = 0;
    bool atEnd = false, unclosed = false;
    ReadDelimited(text, pos, rec, atEnd, unclosed);
    if (schema_ && !delimiter_)
        for (auto& c : rec.cells) c = Trim(c);
    rec.cells.resize(tf_.size());
}

void TextDriver::ReadRecords(Picture& pic, uint64_t from, bool header, ColumnFacts* facts, Progress* progress) const {
    File& file = *pic.file;
    if (progress) progress->Start(file.Size());
    std::string buf;
    uint64_t base = from;    // where buf[0] lies in the file
    uint64_t readTo = from;  // after the last byte read
    size_t pos = 0;          // in buf: where the next record starts
    bool eof = false;
    bool needHeader = header && from == 0;
    char before = 0;  // the byte before the ones read last
    auto readMore = [&]() {
        if (pos > 0) {
            buf.erase(0, pos);
            base += pos;
            pos = 0;
        }
        const size_t have = buf.size(), want = std::max(kPiece, have);
        buf.resize(have + want);
        const size_t got = file.ReadAt(readTo, buf.data() + have, want);
        buf.resize(have + got);
        std::string_view fresh(buf.data() + have, got);
        if (readTo + got > pic.size) {  // bytes not hashed yet
            const size_t skip = pic.size > readTo ? size_t(pic.size - readTo) : 0;
            pic.hasher.Add(fresh.substr(skip));
            pic.size = readTo + got;
        }
        if (!pic.eol && from == 0) {
            size_t lf = fresh.find('\n');
            if (lf != std::string_view::npos) pic.eol = (lf > 0 ? fresh[lf - 1] : before) == '\r' ? '\r' : '\n';
        }
        if (got) before = fresh.back();
        readTo += got;
        eof = got < want;
        if (progress) {
            progress->Set(readTo);
            progress->ThrowIfCancelled();
        }
    };
    readMore();
    if (from == 0 && buf.size() >= 3 && std::memcmp(buf.data(), "\xEF\xBB\xBF", 3) == 0) {
        pic.bom = true;
        pos = 3;
    }
    // The fields; at the open of a file without a schema, its header's cells.
    size_t cellsWanted = tf_.size();
    auto startFacts = [&]() {
        if (!facts) return;
        facts->firstSeen.assign(cellsWanted, 0);
        facts->longestUtf8.assign(cellsWanted, 1);
        facts->longestBytes.assign(cellsWanted, 1);
        facts->longestExact.assign(cellsWanted, 1);
    };
    startFacts();
    Record rec;
    while (true) {
        size_t limit = buf.size();
        pic.eofMark = false;
        if (eof && limit > pos && buf[limit - 1] == '\x1A') {  // DOS end-of-file mark
            --limit;
            pic.eofMark = true;
        }
        if (pos >= limit) {
            if (eof) break;
            readMore();
            continue;
        }
        const std::string_view text(buf.data(), limit);
        const size_t start = pos;
        bool atEnd = false, unclosed = false;
        if (fixed_) {
            size_t e = text.find('\n', pos);
            pos = e == std::string_view::npos ? limit : e + 1;
            rec.term = e == std::string_view::npos ? "" : "\n";
            std::string_view line = text.substr(start, (e == std::string_view::npos ? limit : e) - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            rec.content.assign(line);
        } else {
            ReadDelimited(text, pos, rec, atEnd, unclosed);
        }
        const bool ended = !rec.term.empty() && !(rec.term == "\r" && pos == limit);
        if (!ended && !eof) {  // the rest comes with the next read
            pos = start;
            readMore();
            continue;
        }
        if (needHeader) {
            needHeader = false;
            pic.header = rec;
            pic.headerTorn = !ended;
            pic.headerLength = uint32_t((pic.bom ? 3 : 0) + rec.content.size() + rec.term.size());
            pic.unclosed = pic.unclosed || unclosed;
            if (tf_.empty()) cellsWanted = rec.cells.size();
            startFacts();
            if (facts && facts->checkUtf8) CheckUtf8(rec.content, *facts);
            pic.resume = base + pos;
            continue;
        }
        if (rec.content.empty()) {  // a blank line
            if (ended) pic.resume = base + pos;
            continue;
        }
        pic.offsets.push_back(base + start);
        pic.unclosed = pic.unclosed || unclosed;
        pic.lastTorn = !ended;
        if (ended) pic.resume = base + pos;
        if (fixed_) {
            if (facts) Dissect(rec.content, rec);
        } else if (schema_ && !delimiter_) {
            for (auto& c : rec.cells) c = Trim(c);
        }
        pic.lastLong = !fixed_ && rec.cells.size() > cellsWanted;
        if (pic.lastLong) ++pic.longRecords;
        if (facts) {
            if (facts->checkUtf8) CheckUtf8(rec.content, *facts);
            Learn(rec.cells, *facts);
        }
    }
    pic.bodyEnd = base + buf.size() - (pic.eofMark ? 1 : 0);
    pic.hash = pic.hasher.Value();
    pic.state = StateOf(file.Fd());
    if (progress) progress->Finish();
}

std::string TextDriver::ReadWhole() const {
    File f;
    f.Open(realPath_, false);
    std::string text(size_t(f.Size()), '\0');
    text.resize(f.ReadAt(0, text.data(), text.size()));
    return text;
}

void TextDriver::BuildFields(const ColumnFacts& facts) {
    defs_.clear();
    dateStyle_.assign(tf_.size(), DateStyle::Iso);
    const bool utf8 = cp_->Number() == 65001;
    for (size_t i = 0; i < tf_.size(); ++i) {
        FieldDef d;
        d.Name = tf_[i].name;
        d.Type = tf_[i].type;
        d.Width = tf_[i].width;
        d.Decimals = tf_[i].decimals;
        d.StoredType = schema_ ? tf_[i].storedType : "Text";
        const bool known = i < facts.firstSeen.size();
        if (d.Type == ftString) {
            size_t longest = 1;
            if (known)
                longest = utf8 ? facts.longestUtf8[i] : facts.checkUtf8 ? facts.longestBytes[i] : facts.longestExact[i];
            d.Size = tf_[i].width > 0 ? tf_[i].width : int(std::min<size_t>(longest, 8192));
        }
        if (d.Type == ftBCD) d.Size = d.Decimals;
        const char first = known ? facts.firstSeen[i] : 0;
        if ((first & 2) && (d.Type == ftDate || d.Type == ftDateTime)) dateStyle_[i] = DateStyle::Dotted;
        else if (first & 4) dateStyle_[i] = DateStyle::Slashed;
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
    pic_.file = std::make_unique<File>();
    pic_.file->Open(realPath_, false);
    if (!schema_ && ToUpperAscii(ExtensionOf(path_)) == ".CSV") {
        // The first line tells; a piece of the file holds it.
        std::string head(std::min<uint64_t>(pic_.file->Size(), 1 << 20), '\0');
        head.resize(pic_.file->ReadAt(0, head.data(), head.size()));
        plainSeparator_ = GuessSeparator(head);
    }
    ColumnFacts facts;
    facts.checkUtf8 = !schema_ && options_.CodePage == 0;
    if (cp_) columns_.utf8 = cp_->Number() == 65001;
    ReadRecords(pic_, 0, !schema_, &facts, options_.OpenProgress);
    if (facts.checkUtf8) {
        // Without a schema: UTF-8 when the file says so or its text is valid
        // UTF-8, else the program's ANSI code page.
        const bool utf8 = pic_.bom || (facts.high && facts.utf8);
        cp_ = utf8 ? &CodePage::Get(65001) : &CodePage::Ansi();
        cpSource_ = pic_.bom ? CodePageSource::Marked : utf8 ? CodePageSource::Guessed : CodePageSource::Default;
    }
    columns_.utf8 = cp_->Number() == 65001;
    if (!schema_) {
        if (pic_.header.content.empty())
            throw Error("Cannot open " + path_ + ": the text table has no header line naming its fields");
        openedHeader_ = pic_.header.content;
        tf_.clear();
        for (size_t i = 0; i < pic_.header.cells.size(); ++i) {
            TextField f;
            f.name = cp_->ToUtf8(Trim(pic_.header.cells[i]));
            if (f.name.empty()) f.name = "Field" + std::to_string(i + 1);
            tf_.push_back(f);
        }
    }
    eol_ = pic_.eol == '\n' ? "\n" : "\r\n";
    BuildFields(facts);
    pic_.offsets.shrink_to_fit();
    if (pic_.unclosed) reasons_.push_back("the last record of " + name + " has a quote that is never closed");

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
    // The first screen is read now, while the file is surely as the pass saw it.
    for (uint32_t s = 0; s < std::min<uint32_t>(SlotCount(), 64); ++s) RecordFor(s, false);
}

// Another program appended to the file and left what was there: the records
// after the last complete one are read; false when the file's old part changed.
bool TextDriver::ExtendPicture() {
    File& file = *pic_.file;
    StreamHash check;
    std::string buf;
    for (uint64_t at = 0; at < pic_.size;) {
        buf.resize(size_t(std::min<uint64_t>(kPiece, pic_.size - at)));
        size_t got = file.ReadAt(at, buf.data(), buf.size());
        if (got < buf.size()) return false;
        check.Add(buf);
        at += got;
    }
    if (check.Value() != pic_.hash) return false;
    Picture before;
    before.offsets.swap(pic_.offsets);
    pic_.offsets = before.offsets;  // kept for a pass that fails
    const uint64_t size = pic_.size, bodyEnd = pic_.bodyEnd, resume = pic_.resume, hash = pic_.hash;
    const bool torn = pic_.lastTorn, longLast = pic_.lastLong, unclosed = pic_.unclosed, eofMark = pic_.eofMark;
    const size_t longRecords = pic_.longRecords;
    const StreamHash hasher = pic_.hasher;
    const FileState state = pic_.state;
    try {
        if (torn) {
            pic_.offsets.pop_back();
            if (longLast) --pic_.longRecords;
        }
        pic_.lastTorn = pic_.lastLong = pic_.unclosed = false;
        ReadRecords(pic_, resume, false, nullptr, nullptr);
        pic_.offsets.shrink_to_fit();
    } catch (...) {
        pic_.offsets.swap(before.offsets);
        pic_.size = size;
        pic_.bodyEnd = bodyEnd;
        pic_.resume = resume;
        pic_.hash = hash;
        pic_.lastTorn = torn;
        pic_.lastLong = longLast;
        pic_.unclosed = unclosed;
        pic_.eofMark = eofMark;
        pic_.longRecords = longRecords;
        pic_.hasher = hasher;
        pic_.state = state;
        throw;
    }
    return true;
}

void TextDriver::Refresh() {
    if (batchDoc_) return;  // the batch's picture is the one to read until it ends
    struct stat st;
    if (::stat(realPath_.c_str(), &st) != 0) return;
    const bool mine = updated_.empty() && appended_.empty() && deletedSlots_ == 0;
    bool extended = false;
    if (mine && !pic_.eofMark && !pic_.headerTorn && st.st_dev == pic_.state.dev && st.st_ino == pic_.state.ino &&
        uint64_t(st.st_size) >= pic_.size)
        extended = ExtendPicture();
    if (!extended) {
        Picture fresh;
        fresh.file = std::make_unique<File>();
        fresh.file->Open(realPath_, false);
        ReadRecords(fresh, 0, !schema_, nullptr, nullptr);
        fresh.offsets.shrink_to_fit();
        if (!schema_) headerChanged_ = fresh.header.content != openedHeader_;
        pic_ = std::move(fresh);
    }
    for (const auto& [slot, key] : recordLocks_) lock_.UnlockRecord(key);
    recordLocks_.clear();
    updated_.clear();
    appended_.clear();
    appendedDeleted_.clear();
    deletedSlots_ = 0;
    cache_.clear();
    cacheOrder_.clear();
}

TableFacts TextDriver::Facts() const {
    TableFacts f;
    f.Format = "Text";
    f.CodePageFrom = cpSource_;
    f.RecordsAnnounced = f.RecordsPresent = SlotCount() - deletedSlots_;
    f.HeaderLength = schema_ ? (pic_.bom ? 3 : 0) : pic_.headerLength;
    if (fixed_)
        for (const auto& t : tf_) f.RecordLength = std::max(f.RecordLength, uint32_t(t.offset + t.width));
    if (schema_) f.Companions.push_back(BaseName(schemaPath_));
    if (pic_.unclosed) f.Damage.push_back("the last record has a quote that is never closed");
    if (pic_.longRecords)
        f.Damage.push_back(std::to_string(pic_.longRecords) +
                           " records hold more cells than there are fields; the extra cells are kept as they are");
    return f;
}

const std::string* TextDriver::Own(uint32_t slot) const {
    if (slot >= pic_.offsets.size()) return &appended_[slot - pic_.offsets.size()];
    auto it = updated_.find(slot);
    return it == updated_.end() ? nullptr : &it->second;
}

bool TextDriver::Intact(bool check) const {
    // Size and times tell of most changes, but not of a rewrite in place
    // within the file system's clock tick: a writer reads the bytes.
    if (!check) return StateOf(pic_.file->Fd()) == pic_.state;
    if (pic_.file->Size() < pic_.size) return false;
    StreamHash hash;
    std::string buf;
    for (uint64_t at = 0; at < pic_.size;) {
        buf.resize(size_t(std::min<uint64_t>(kPiece, pic_.size - at)));
        size_t got = pic_.file->ReadAt(at, buf.data(), buf.size());
        if (got < buf.size()) return false;
        hash.Add(buf);
        at += got;
    }
    return hash.Value() == pic_.hash;
}

const Record& TextDriver::RecordFor(uint32_t slot, bool forWrite) const {
    auto it = cache_.find(slot);
    if (it != cache_.end() && (it->second.trusted || !forWrite)) return it->second.rec;
    Cached c;
    if (const std::string* own = Own(slot)) {
        Dissect(*own, c.rec);
        c.trusted = true;
    } else {
        if (forWrite && !Intact(true)) throw Error(TableReplacedMessage(BaseName(path_)));
        c.trusted = forWrite || Intact(false);
        const uint64_t a = StartOf(slot), b = std::max(a, EndOf(slot));
        std::string text(size_t(b - a), '\0');
        text.resize(pic_.file->ReadAt(a, text.data(), text.size()));
        Dissect(text, c.rec);
    }
    if (it != cache_.end()) {
        it->second = std::move(c);
        return it->second.rec;
    }
    while (cache_.size() >= kCached && !cacheOrder_.empty()) {
        cache_.erase(cacheOrder_.front());
        cacheOrder_.pop_front();
    }
    cacheOrder_.push_back(slot);
    return cache_.emplace(slot, std::move(c)).first->second.rec;
}

void TextDriver::ScanRange(uint32_t first, uint32_t last, const std::function<bool(uint32_t, const uint8_t*)>& fn) {
    last = std::min(last, SlotCount());
    struct Restore {
        TextDriver& d;
        const Record* rec;
        uint32_t slot;
        ~Restore() {
            d.scanRecord_ = rec;
            d.scanSlot_ = slot;
        }
    } restore{*this, scanRecord_, scanSlot_};
    auto visit = [&](uint32_t s, const Record& r) {
        scanRecord_ = &r;
        scanSlot_ = s;
        uint8_t b[4];
        std::memcpy(b, &s, 4);
        return fn(s, b);
    };
    const uint32_t inPicture = std::min<uint32_t>(last, uint32_t(pic_.offsets.size()));
    std::string buf;
    uint64_t bufAt = 0;
    Record rec;
    for (uint32_t s = first; s < inPicture; ++s) {
        if (Deleted(s)) continue;
        if (Own(s)) {
            Record own = RecordFor(s, false);
            if (!visit(s, own)) return;
            continue;
        }
        const uint64_t a = StartOf(s), b = std::max(a, EndOf(s));
        if (a < bufAt || b > bufAt + buf.size()) {
            // The next piece: from this record on, whole records only, and
            // no further than the range asked for ends (a short range of a
            // sorted view reads its own records, not the next megabytes).
            uint64_t end = std::min({pic_.bodyEnd, a + kPiece, EndOf(inPicture - 1)});
            end = std::max(end, b);
            buf.resize(size_t(end - a));
            buf.resize(pic_.file->ReadAt(a, buf.data(), buf.size()));
            bufAt = a;
        }
        const uint64_t have = std::min<uint64_t>(b, bufAt + buf.size());
        Dissect(std::string_view(buf).substr(size_t(a - bufAt), size_t(have > a ? have - a : 0)), rec);
        if (!visit(s, rec)) return;
    }
    for (uint32_t s = std::max(first, inPicture); s < last; ++s) {
        if (Deleted(s)) continue;
        Record own = RecordFor(s, false);
        if (!visit(s, own)) return;
    }
}

const std::string& TextDriver::Cell(const uint8_t* rec, int field) const {
    uint32_t slot;
    std::memcpy(&slot, rec, 4);
    if (slot >= SlotCount() || field < 0 || size_t(field) >= tf_.size()) return empty_;
    const Record& r = scanRecord_ && slot == scanSlot_ ? *scanRecord_ : RecordFor(slot, false);
    return size_t(field) < r.cells.size() ? r.cells[size_t(field)] : empty_;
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
    Record parsed;
    Dissect(rec.content, parsed);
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

// Under the write lock: the file as it is now, refused when it is no longer
// the table that was opened or cannot be written back whole.
Document TextDriver::ReadForChange() const {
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
    return fresh;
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
    Document fresh = ReadForChange();
    change(fresh);
    textstore::ReplaceFile(realPath_, Serialize(fresh));
}

// Where the picture's record `slot`, of text `content`, lies in `fresh`: the
// record with the same text, the nearest one to where it was when there are
// several.
size_t TextDriver::Locate(const Document& fresh, uint32_t slot, const std::string& content) const {
    size_t expected = 0;
    for (uint32_t s = 0; s < slot; ++s)
        if (!Deleted(s)) ++expected;
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < fresh.records.size(); ++i) {
        if (fresh.records[i].content != content) continue;
        auto distance = [&](size_t k) { return k > expected ? k - expected : expected - k; };
        if (best == SIZE_MAX || distance(i) < distance(best)) best = i;
    }
    return best;
}

// The record is not in the file any more: another program changed it or
// deleted it. Its neighbours tell which (changed, when their text is no
// longer known either).
void TextDriver::Missing(const Document& fresh, uint32_t slot) const {
    auto live = [&](long s) { return s >= 0 && s < long(SlotCount()) && !Deleted(uint32_t(s)); };
    auto text = [&](long s) -> std::optional<std::string> {
        try {
            return RecordFor(uint32_t(s), true).content;
        } catch (const Error&) {
            return std::nullopt;
        }
    };
    long prev = long(slot) - 1, next = long(slot) + 1;
    while (prev >= 0 && !live(prev)) --prev;
    while (next < long(SlotCount()) && !live(next)) ++next;
    size_t after = 0;  // index in fresh where the record would be
    if (prev >= 0) {
        std::optional<std::string> before = text(prev);
        size_t p = before ? Locate(fresh, uint32_t(prev), *before) : SIZE_MAX;
        if (p == SIZE_MAX) throw Error(kRecordChanged);
        after = p + 1;
    }
    bool nothingBetween;
    if (live(next)) {
        std::optional<std::string> following = text(next);
        if (!following) throw Error(kRecordChanged);
        nothingBetween = after < fresh.records.size() && fresh.records[after].content == *following;
    } else {
        nothingBetween = after >= fresh.records.size();
    }
    throw Error(nothingBetween ? kRecordDeleted : kRecordChanged);
}

void TextDriver::Lock(uint32_t slot) {
    if (ReadOnly() || slot >= SlotCount() || recordLocks_.count(slot)) return;
    uint64_t key = HashOf(RecordFor(slot, false).content);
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
    if (slot >= SlotCount() || Deleted(slot)) throw Error("Record/key deleted.");
    std::vector<std::optional<std::string>> cells = FormatChanges(changes);
    Record updated = RecordFor(slot, true);
    const std::string original = updated.content;
    updated.content = RecordText(&updated, cells);
    Finish(updated);
    Commit([&](Document& fresh) {
        size_t at = Locate(fresh, slot, original);
        if (at == SIZE_MAX) Missing(fresh, slot);
        fresh.records[at].content = updated.content;
    });
    if (slot < pic_.offsets.size()) updated_[slot] = updated.content;
    else appended_[slot - pic_.offsets.size()] = updated.content;
    cache_.erase(slot);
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
    appended_.push_back(std::move(added.content));
    appendedDeleted_.push_back(0);
    write.done = true;
    return SlotCount() - 1;
}

void TextDriver::Delete(uint32_t slot) {
    BatchWrite write(*this);
    RequireWritable();
    if (slot >= SlotCount() || Deleted(slot)) throw Error("Record/key deleted.");
    const std::string original = RecordFor(slot, true).content;
    Commit([&](Document& fresh) {
        size_t at = Locate(fresh, slot, original);
        if (at == SIZE_MAX) Missing(fresh, slot);
        // Blank lines before it stay where they were.
        if (at + 1 < fresh.records.size()) fresh.records[at + 1].lead.insert(0, fresh.records[at].lead);
        else fresh.tail.insert(0, fresh.records[at].lead);
        fresh.records.erase(fresh.records.begin() + long(at));
    });
    if (slot < pic_.offsets.size()) pic_.offsets[slot] |= kDeletedBit;
    else appendedDeleted_[slot - pic_.offsets.size()] = 1;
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
        Document fresh = ReadForChange();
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

void TextDriver::RewriteFields(const std::vector<std::string>& names,
                               const std::function<void(const TextRowSink&)>& rows) {
    RequireWritable();
    if (schema_) throw Error("Cannot change the fields of " + path_ + ": its schema file describes them");
    if (batchDoc_) throw Error("Cannot change the fields of " + path_ + ": a batch of changes to the table is open");
    FileId id;
    if (PathIdentity(realPath_, id)) RefuseWhileBatchHeld(id, this, path_);
    if (!lock_.TryHoldAlone())
        throw Error("Cannot change the fields of " + path_ +
                    ": the table is open in another window or program; close it there first");
    struct Back {
        textstore::TableLock& lock;
        ~Back() {
            try {
                lock.ReleaseAlone();
            } catch (const Error&) {
            }
        }
    } back{lock_};
    if (!lock_.TryLockAllRecords()) throw Error("Cannot change the fields of " + path_ + ": " + std::string(kRecordLocked));
    textstore::WriteLockScope writing(lock_);
    Refresh();
    Document fresh = ReadForChange();
    const std::string_view sep = plainSeparator_;
    auto encode = [&](const std::string& utf8) {
        std::string bytes;
        if (!cp_->FromUtf8(utf8, bytes))
            throw Error("Cannot change the fields of " + path_ + ": the text \"" + utf8 + "\" has characters code page " +
                        std::to_string(cp_->Number()) + " cannot hold");
        return bytes;
    };
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i) out += sep;
            out += Quote(encode(cells[i]), true);
        }
        return out + eol_;
    };
    std::string out = fresh.bom;
    out += line(names);
    rows([&](const std::vector<std::string>& cells) { out += line(cells); });
    textstore::ReplaceFile(realPath_, out);
    // The file holds other fields than the ones read at open.
    reasons_.push_back("the table's fields were changed; open it again");
}

}  // namespace

void RewriteTextTable(TableDriver& table, const std::vector<std::string>& names,
                      const std::function<void(const TextRowSink& sink)>& rows) {
    auto* text = dynamic_cast<TextDriver*>(&table);
    if (!text) throw Error("Only text tables are rewritten this way");
    text->RewriteFields(names, rows);
}

std::unique_ptr<TableDriver> OpenTextTable(const std::string& path, const OpenOptions& options) {
    auto d = std::make_unique<TextDriver>(path, options);
    d->Open();
    return d;
}

}  // namespace engine
