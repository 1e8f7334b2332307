// The dBASE / FoxPro / Visual FoxPro table driver.
//
// One DbfDriver owns the table file and its memo file. The header is read
// once at open; records are read on demand with pread. Writes touch one
// record (and the memo file's free blocks) at a time, in an order that leaves
// a file every reader can open if the process dies between any two steps:
//   update: memo data -> memo header -> fsync(memo) -> record -> date -> fsync
//   append: memo ... -> 0x1A at the new record's place -> the record's fields
//           and a new 0x1A -> fsync -> deletion flag -> fsync -> autoinc
//           counters -> count+date -> fsync
//   delete: '*' -> date -> fsync
//
// Memo values are always written to fresh blocks at the end of the memo file
// (never over the old ones), so a reader never meets a half-written memo; the
// old blocks become dead space, as FoxPro's own edits leave them.
//
// Record locks are one byte each, as the original products place them:
// FoxPro tables (VFP, FoxPro 2, or a .fpt memo) at 0x40000000 + the record's
// file offset, header/append lock at 0x40000000; dBASE tables the Clipper way
// at 1000000000 + record number, header/append lock at 1000000000.
//
// Blank values: a field whose bytes hold nothing (all blanks, NUL padding,
// the VFP null bit, a zero date-time...) reads as Null in GetValue and
// GetRaw alike; a character field of only blanks is Null too, never "".
#include "engine/dbf.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "engine/codepage.h"
#include "engine/coding.h"
#include "engine/driver.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/messages.h"

namespace engine {

namespace {

using dbf::MemoFile;

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Julian day number of 0001-01-01 minus one: VFP stores JDN = day number + this.
constexpr int64_t kJulianOffset = 1721425;
const int32_t kMaxDay = DayNumber(9999, 12, 31);

// How a column's bytes are laid out.
enum class Enc : uint8_t {
    None,          // a type this driver does not know: no field
    Char,          // C
    Varchar,       // VFP V
    Varbinary,     // VFP Q
    Number,        // N, F: ASCII digits
    Date,          // D: YYYYMMDD
    Logical,       // L
    MemoAscii,     // M G P B W with a 10-digit ASCII block number
    MemoBin,       // the same with a 4-byte little-endian block number (VFP)
    Currency,      // Y: int64 LE, 4 implied decimals
    VfpDateTime,   // T: Julian day + ms, LE
    VfpInt,        // I: int32 LE
    Db7Int,        // dBASE 7 I and +: BE, sign bit flipped
    Db7Double,     // dBASE 7 O: BE, sortable transform
    Db7Stamp,      // dBASE 7 @: BE double, ms since 0001-01-01 as day 1
    Double,        // VFP B: double LE
};

struct Column {
    std::string name;  // UTF-8
    std::string rawName;
    char type = 0;
    uint32_t offset = 0;  // in the record, deletion byte at 0
    uint32_t width = 0;
    int dec = 0;
    uint8_t flags = 0;  // VFP field flags
    Enc enc = Enc::None;
    FieldType ft = ftUnknown;
    int nullBit = -1;
    int varBit = -1;
    uint32_t descPos = 0;  // offset of the descriptor in the header
    bool memo = false;
    bool autoinc = false;
};

enum class Level : uint8_t { Dbase2, Dbase3, Dbase7, Vfp };

// The length of p[0..n) without its trailing blanks.
uint32_t TrimBlanks(const uint8_t* p, uint32_t n) {
    constexpr uint64_t kBlanks = 0x2020202020202020ull;
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p + n - 8, 8);
        if (word != kBlanks) break;
        n -= 8;
    }
    while (n > 0 && p[n - 1] == ' ') --n;
    return n;
}

bool LooksUtf8(std::string_view s, bool& multibyte) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = uint8_t(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        if (extra == 0 || c == 0xC0 || c == 0xC1 || i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
        multibyte = true;
        i += extra + 1;
    }
    return true;
}

std::string FormatNumberForMessage(const Value& v) {
    char buf[64];
    if (v.kind == Value::Int) return std::to_string(v.i);
    auto r = std::to_chars(buf, buf + sizeof buf, v.d);
    return std::string(buf, r.ptr);
}

// Today's date as stored in header bytes 1-3.
void Today(uint8_t out[3]) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    out[0] = uint8_t(tm.tm_year);  // years since 1900
    out[1] = uint8_t(tm.tm_mon + 1);
    out[2] = uint8_t(tm.tm_mday);
}

// An encoded field value, ready to be put into a record.
struct Encoded {
    std::string bytes;     // the field's bytes (memo fields: filled in after the memo write)
    bool null = false;     // set the VFP null bit
    bool varShort = false; // set the VFP varlength bit
    bool memo = false;
    bool memoBlank = true;
    bool memoBinary = false;
    std::string memoData;
    bool skip = false;     // nothing to write (autoincrement given a blank)
};

class DbfDriver final : public TableDriver {
public:
    void Open(const std::string& path, DbfFamily family);

    const std::vector<FieldDef>& Fields() const override { return fields_; }
    const CodePage& Codepage() const override { return *cp_; }
    bool ReadOnly() const override { return readOnly_; }
    size_t RecordSize() const override { return reclen_; }
    uint32_t SlotCount() const override { return slotCount_; }
    void Refresh() override;
    bool ReadRecord(uint32_t slot, uint8_t* buf) override;
    void Scan(const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) override;
    void ScanRange(uint32_t first, uint32_t last,
                   const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) override;
    Value GetValue(const uint8_t* rec, int field) override;
    void GetRaw(const uint8_t* rec, int field, RawValue& out) const override;
    bool TextEquals(const uint8_t* rec, int field, std::string_view bytes) const override;
    void CheckValue(int field, const Value& value) const override;
    void Lock(uint32_t slot) override;
    void Unlock(uint32_t slot) override;
    uint32_t Update(uint32_t slot, const FieldChanges& changes) override;
    uint32_t Append(const FieldChanges& values) override;
    void Delete(uint32_t slot) override;

private:
    [[noreturn]] void Damaged(const std::string& why) const {
        throw Error("Cannot open " + path_ + ": the table header is damaged (" + why + ")");
    }
    [[noreturn]] void NotATable() const {
        throw Error("Cannot open " + path_ + ": not a dBASE or FoxPro table");
    }
    bool TryDbase2(const uint8_t* head, uint64_t size);
    void ParseColumns(const std::vector<uint8_t>& hdr, uint32_t& terminator);
    void AssignNullBits();
    void ChooseCodePage(const std::vector<uint8_t>& hdr);
    int GuessDosCodePage() const;
    void OpenMemo(DbfFamily family);
    void CheckIndexes();
    void BuildFields();
    void CountSlots(uint64_t size);

    bool Bit(const uint8_t* rec, int bit) const {
        return bit >= 0 && (rec[nullFlagsOff_ + uint32_t(bit) / 8] >> (bit % 8)) & 1;
    }
    void SetBit(uint8_t* rec, int bit, bool on) const {
        if (bit < 0) return;
        uint8_t& b = rec[nullFlagsOff_ + uint32_t(bit) / 8];
        if (on)
            b = uint8_t(b | (1 << (bit % 8)));
        else
            b = uint8_t(b & ~(1 << (bit % 8)));
    }
    uint64_t MemoRef(const Column& c, const uint8_t* rec) const;
    Encoded Encode(const Column& c, const Value& v) const;
    std::string EncodeNumber(const Column& c, const Value& v) const;
    std::string EncodeText(const Column& c, const std::string& utf8, size_t limit) const;
    void Put(const Column& c, Encoded& e, uint8_t* rec) const;
    void BlankRecord(uint8_t* rec) const;
    void WriteMemos(std::vector<Encoded>& enc, const std::vector<int>& cols, Journal& journal);
    // Header bytes that describe the layout (version, lengths, field
    // descriptors), counters and dates masked out.
    std::string Layout(const std::vector<uint8_t>& hdr) const;
    // Under the change lock: throws TableReplacedMessage when the table or
    // memo file at our paths is no longer the one opened, or the header
    // describes other records now. Returns the record count the header holds.
    uint32_t CheckSameFiles();
    // The change lock, then the header lock that other programs take to append.
    struct WriteLocks {
        explicit WriteLocks(DbfDriver& d) : change(d.file_), file(d.file_), at(d.HeaderLockOffset()) {
            file.Lock(at, 1, true);
        }
        ~WriteLocks() { file.Unlock(at, 1); }
        ChangeLock change;
        File& file;
        uint64_t at;
    };
    void CheckWritable() const {
        if (readOnly_) throw Error("Cannot change " + path_ + ": the table is open for reading only");
    }
    uint64_t LockOffset(uint32_t slot) const {
        return foxLocks_ ? 0x40000000ull + dataStart_ + uint64_t(slot) * reclen_ : 1000000000ull + slot + 1;
    }
    uint64_t HeaderLockOffset() const { return foxLocks_ ? 0x40000000ull : 1000000000ull; }
    uint64_t RecordPos(uint32_t slot) const { return dataStart_ + uint64_t(slot) * reclen_; }
    void TouchDate(Journal& journal);

    std::string path_;
    File file_;
    std::unique_ptr<MemoFile> memo_;
    const CodePage* cp_ = &CodePage::Ansi();
    Level level_ = Level::Dbase3;
    uint8_t version_ = 0;
    uint32_t dataStart_ = 0;
    uint32_t reclen_ = 0;
    uint32_t headerCount_ = 0;
    uint32_t slotCount_ = 0;
    uint32_t nullFlagsOff_ = 0;
    uint32_t nullFlagsWidth_ = 0;
    bool hasNullFlags_ = false;
    bool readOnly_ = false;
    bool foxLocks_ = false;
    bool memoNeeded_ = false;
    uint8_t date_[3] = {};
    std::vector<Column> cols_;
    std::vector<int> fieldCol_;  // field index -> column index
    std::vector<FieldDef> fields_;
    std::vector<uint8_t> scanBuf_;
    std::string memoBuf_;
    // What was opened, to refuse writes into a file replaced since.
    FileId tableId_;
    FileId memoId_;
    std::string layout_;
    // The record as it was when this driver locked it: a post goes ahead only
    // if it is still so.
    std::map<uint32_t, std::vector<uint8_t>> lockedImage_;
};

// ---------------------------------------------------------------------------
// Opening

bool DbfDriver::TryDbase2(const uint8_t* head, uint64_t size) {
    // dBASE II: count u16 at 1, date at 3-5, record length u16 at 6, up to 32
    // descriptors of 16 bytes from 8, ended by 0x0D; records from 521.
    if (size < 8 + 16 + 1) return false;
    uint8_t hdr[521] = {};
    file_.ReadAt(0, hdr, sizeof hdr);
    (void)head;
    uint32_t reclen = Le16(hdr + 6);
    std::vector<Column> cols;
    uint32_t offset = 1;
    size_t o = 8;
    for (; o + 16 <= 520 && hdr[o] != 0x0D; o += 16) {
        Column c;
        const uint8_t* d = hdr + o;
        size_t n = 0;
        while (n < 11 && d[n]) ++n;
        if (n == 0) return false;
        for (size_t k = 0; k < n; ++k)
            if (d[k] < 0x20 || d[k] >= 0x7F) return false;
        c.rawName.assign(reinterpret_cast<const char*>(d), n);
        c.type = char(d[11]);
        if (c.type != 'C' && c.type != 'N' && c.type != 'L') return false;
        c.width = d[12];
        c.dec = d[15];
        c.offset = offset;
        offset += c.width;
        cols.push_back(std::move(c));
    }
    if (cols.empty() || o + 16 > 520 + 16 || hdr[o] != 0x0D || offset != reclen) return false;
    level_ = Level::Dbase2;
    reclen_ = reclen;
    dataStart_ = 521;
    headerCount_ = Le16(hdr + 1);
    cols_ = std::move(cols);
    for (auto& c : cols_) {
        if (c.type == 'C') c.enc = Enc::Char, c.ft = ftString;
        if (c.type == 'L') c.enc = Enc::Logical, c.ft = ftBoolean;
        if (c.type == 'N') {
            c.enc = Enc::Number;
            c.ft = c.dec == 0 && c.width <= 4 ? ftSmallint : c.dec == 0 && c.width <= 9 ? ftInteger : ftFloat;
        }
    }
    cp_ = &CodePage::Ansi();
    for (auto& c : cols_) c.name = cp_->ToUtf8(c.rawName);
    readOnly_ = true;  // a format nobody should be writing any more
    return true;
}

void DbfDriver::Open(const std::string& path, DbfFamily family) {
    path_ = path;
    RecoverAtOpen(path);  // a change left half done by a crash is undone first
    file_.Open(path, true);
    readOnly_ = !file_.Writable();
    uint64_t size = file_.Size();
    if (size == 0) throw Error("Cannot open " + path_ + ": the file is empty, not a dBASE or FoxPro table");
    uint8_t head[68] = {};
    file_.ReadAt(0, head, size_t(std::min<uint64_t>(size, sizeof head)));
    version_ = head[0];

    if (version_ == 0x02 && TryDbase2(head, size)) {
        BuildFields();
        CountSlots(size);
        return;
    }
    if (size < 32) NotATable();

    switch (version_) {
    case 0x02: case 0x03: case 0x05: case 0x43: case 0x63: case 0x83: case 0x84: case 0x8B: case 0xCB:
    case 0xE5: case 0xF5: case 0xFB:
        // 0x84: dBASE IV-style memo as Perl's XBase writes it (32-byte descriptors).
        level_ = Level::Dbase3;
        break;
    case 0x04: case 0x8C:
        level_ = Level::Dbase7;
        break;
    case 0x30: case 0x31: case 0x32:
        level_ = Level::Vfp;
        break;
    default:
        // Other dBASE III-level variants: readable, but left untouched.
        if ((version_ & 0x07) != 3) NotATable();
        level_ = Level::Dbase3;
        readOnly_ = true;
    }
    if (version_ == 0x43 || version_ == 0x63 || version_ == 0xCB) readOnly_ = true;  // dBASE IV SQL tables

    uint32_t hlen = Le16(head + 8);
    reclen_ = Le16(head + 10);
    headerCount_ = Le32(head + 4);
    uint32_t minHeader = level_ == Level::Dbase7 ? 68 + 1 : 32 + 1;
    if (hlen < minHeader) Damaged("header length " + std::to_string(hlen) + " is too small");
    if (hlen > size) Damaged("header length " + std::to_string(hlen) + " goes past the end of the file");
    if (reclen_ == 0) Damaged("record length is 0");
    std::memcpy(date_, head + 1, 3);

    std::vector<uint8_t> hdr(hlen);
    file_.ReadExact(0, hdr.data(), hlen);
    uint32_t terminator = 0;
    ParseColumns(hdr, terminator);
    dataStart_ = hlen;

    if (level_ == Level::Vfp) {
        // The 263-byte backlink names the database container of a bound table.
        uint32_t from = terminator + 1;
        uint32_t to = std::min<uint32_t>(hlen, from + 263);
        if (from < to && !AllZero(hdr.data() + from, to - from)) readOnly_ = true;
        // A known damage: a header length that leaves out (part of) the
        // backlink although the bytes are there, so every record would be
        // read too early. Recognised when the file holds exactly the header's
        // records after a run of zero bytes, and nothing else.
        uint64_t records = uint64_t(headerCount_) * reclen_;
        if (hlen == terminator + 1 && headerCount_ > 0 && size > hlen + records + 1) {
            uint8_t last = 0;
            file_.ReadAt(size - 1, &last, 1);
            for (uint64_t start : {size - 1 - records, size - records}) {
                if (start == size - 1 - records && last != 0x1A) continue;
                if (start <= hlen || start > uint64_t(hlen) + 263) continue;
                std::vector<uint8_t> gap(size_t(start - hlen) + 1);
                if (file_.ReadAt(hlen, gap.data(), gap.size()) != gap.size()) continue;
                uint8_t flag = gap.back();
                if (!AllZero(gap.data(), gap.size() - 1) || (flag != ' ' && flag != '*')) continue;
                dataStart_ = uint32_t(start);
                readOnly_ = true;
                break;
            }
        }
        if (hdr[28] & 0x04) readOnly_ = true;  // a database container itself
    }
    if (hdr[15] == 0x01) throw Error("Cannot open " + path_ + ": the table is encrypted");
    if (hdr[15] != 0 || hdr[14] != 0) readOnly_ = true;  // encrypted or an open transaction
    if (hdr[28] & 0x01) readOnly_ = true;                 // structural .cdx / production .mdx

    AssignNullBits();
    ChooseCodePage(hdr);
    for (auto& c : cols_) {
        if (c.enc == Enc::None) readOnly_ = true;  // nothing unseen gets damaged
        if (c.memo) memoNeeded_ = true;
    }
    foxLocks_ = level_ == Level::Vfp || version_ == 0xF5 || version_ == 0xFB || family == DbfFamily::FoxPro;
    OpenMemo(family);
    CheckIndexes();
    BuildFields();
    CountSlots(size);
    if (!readOnly_) {
        tableId_ = file_.Identity();
        if (memo_) memoId_ = memo_->Handle().Identity();
        layout_ = Layout(hdr);
    }
}

void DbfDriver::ParseColumns(const std::vector<uint8_t>& hdr, uint32_t& terminator) {
    const bool db7 = level_ == Level::Dbase7;
    const uint32_t descSize = db7 ? 48 : 32;
    uint32_t o = db7 ? 68 : 32;
    const uint32_t hlen = uint32_t(hdr.size());
    uint32_t offset = 1;
    uint32_t sumWithHigh = 1;
    for (; o + descSize <= hlen && hdr[o] != 0x0D; o += descSize) {
        const uint8_t* d = hdr.data() + o;
        Column c;
        size_t nameMax = db7 ? 32 : 11;
        c.type = char(db7 ? d[32] : d[11]);
        if (d[0] == 0 && c.type == 0) break;  // zero padding where the terminator should be
        size_t n = 0;
        while (n < nameMax && d[n]) ++n;
        while (n > 0 && d[n - 1] == ' ') --n;
        c.rawName.assign(reinterpret_cast<const char*>(d), n);
        c.width = db7 ? d[33] : d[16];
        c.dec = db7 ? d[34] : d[17];
        c.flags = level_ == Level::Vfp ? d[18] : 0;
        c.descPos = o;
        c.offset = offset;
        offset += c.width;
        sumWithHigh += c.width + (c.type == 'C' && !db7 ? uint32_t(c.dec) * 256 : 0);
        cols_.push_back(std::move(c));
    }
    terminator = o;
    if (offset != reclen_ && sumWithHigh == reclen_) {
        // FoxPro and Clipper keep the high byte of long character fields in
        // the decimals byte.
        offset = 1;
        for (auto& c : cols_) {
            if (c.type == 'C') {
                c.width += uint32_t(c.dec) * 256;
                c.dec = 0;
            }
            c.offset = offset;
            offset += c.width;
        }
    }
    if (offset > reclen_)
        Damaged("the fields take " + std::to_string(offset) + " bytes but a record has " + std::to_string(reclen_));
    if (offset != reclen_) readOnly_ = true;  // bytes no field accounts for

    const bool vfp = level_ == Level::Vfp;
    for (auto& c : cols_) {
        const uint32_t w = c.width;
        switch (c.type) {
        case 'C':
            c.enc = Enc::Char, c.ft = ftString;
            break;
        case 'N':
        case 'F':
            c.enc = Enc::Number;
            c.ft = c.dec == 0 && w <= 4 ? ftSmallint : c.dec == 0 && w <= 9 ? ftInteger : ftFloat;
            break;
        case 'D':
            c.enc = Enc::Date, c.ft = ftDate;
            break;
        case 'L':
            c.enc = Enc::Logical, c.ft = ftBoolean;
            break;
        case 'M':
        case 'G':
        case 'P':
        case 'W':
        case 'B':
            if (c.type == 'B' && (vfp || w == 8)) {
                c.enc = Enc::Double, c.ft = ftFloat;
                break;
            }
            if (c.type == 'W' && !vfp) break;
            c.memo = true;
            c.enc = w == 4 ? Enc::MemoBin : Enc::MemoAscii;
            c.ft = c.type == 'M' ? ftMemo : c.type == 'G' ? ftDBaseOle : c.type == 'P' ? ftGraphic : ftBlob;
            break;
        case 'Y':
            if (w == 8) c.enc = Enc::Currency, c.ft = ftCurrency;
            break;
        case 'T':
            if (w == 8) c.enc = Enc::VfpDateTime, c.ft = ftDateTime;
            break;
        case '@':
            if (w == 8) c.enc = Enc::Db7Stamp, c.ft = ftDateTime;
            break;
        case 'I':
            if (w != 4) break;
            c.enc = db7 ? Enc::Db7Int : Enc::VfpInt;
            c.ft = ftInteger;
            if (vfp && (c.flags & 0x0C) == 0x0C) c.ft = ftAutoInc, c.autoinc = true;
            break;
        case '+':
            if (w == 4) c.enc = db7 ? Enc::Db7Int : Enc::VfpInt, c.ft = ftAutoInc, c.autoinc = true;
            break;
        case 'O':
            if (w == 8) c.enc = db7 ? Enc::Db7Double : Enc::Double, c.ft = ftFloat;
            break;
        case 'V':
            if (vfp && w >= 1) c.enc = Enc::Varchar, c.ft = ftString;
            break;
        case 'Q':
            if (vfp && w >= 1) c.enc = Enc::Varbinary, c.ft = ftVarBytes;
            break;
        default:
            break;
        }
    }
}

void DbfDriver::AssignNullBits() {
    if (level_ != Level::Vfp) return;
    // The hidden _NullFlags column is never a field.
    for (size_t i = 0; i < cols_.size(); ++i) {
        if (cols_[i].type == '0') {
            hasNullFlags_ = true;
            nullFlagsOff_ = cols_[i].offset;
            nullFlagsWidth_ = cols_[i].width;
            cols_.erase(cols_.begin() + long(i));
            break;
        }
    }
    if (!hasNullFlags_) return;
    int bit = 0;
    const int limit = int(nullFlagsWidth_ * 8);
    for (auto& c : cols_) {
        if (c.type == 'V' || c.type == 'Q') c.varBit = bit < limit ? bit : -1, ++bit;
        if (c.flags & 0x02) c.nullBit = bit < limit ? bit : -1, ++bit;
    }
}

// A table whose header names no code page is read in the ANSI code page
// (1251), unless its text is plainly DOS text: Russian DOS text (cp866) has
// its letters in 0x80-0xAF and 0xE0-0xEF, where Windows Cyrillic has almost
// none and keeps its letters in 0xC0-0xFF instead. When such bytes dominate
// the character fields of the first records, the table is cp866 if they
// outnumber the ASCII letters (Cyrillic words), and cp850 (Western DOS text
// with a few accented letters) otherwise.
int DbfDriver::GuessDosCodePage() const {
    const int ansi = CodePage::Ansi().Number();
    if (reclen_ == 0 || headerCount_ == 0) return ansi;
    std::vector<uint8_t> sample(std::min<uint64_t>(uint64_t(reclen_) * headerCount_, 64 * 1024));
    size_t got = file_.ReadAt(dataStart_, sample.data(), sample.size());
    size_t dos = 0, windows = 0, ascii = 0;
    for (size_t r = 0; r + reclen_ <= got; r += reclen_) {
        for (const Column& c : cols_) {
            if (c.type != 'C' || c.offset + c.width > reclen_) continue;
            for (uint32_t k = 0; k < c.width; ++k) {
                uint8_t b = sample[r + c.offset + k];
                if (b >= 0x80 && b <= 0xAF) ++dos;
                else if (b >= 0xC0 && (b < 0xE0 || b >= 0xF0)) ++windows;
                else if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') ++ascii;
            }
        }
    }
    if (dos < 16 || dos <= 4 * windows) return ansi;
    return dos >= ascii ? 866 : 850;
}

void DbfDriver::ChooseCodePage(const std::vector<uint8_t>& hdr) {
    int number = CodePageFromLanguageDriver(hdr[29]);
    if (level_ == Level::Dbase7) {
        // The language driver name: "DBWINUS0" is ANSI 1252, "DB866RU0" and
        // the like carry the code page.
        const char* name = reinterpret_cast<const char*>(hdr.data() + 32);
        std::string ld(name, strnlen(name, 32));
        std::string upper = ToUpperAscii(ld);
        if (upper.rfind("DBWIN", 0) == 0) number = 1252;
        size_t d = ld.find_first_of("0123456789");
        if (d != std::string::npos) {
            size_t e = d;
            while (e < ld.size() && e - d < 5 && ld[e] >= '0' && ld[e] <= '9') ++e;
            int n = 0;
            std::from_chars(ld.data() + d, ld.data() + e, n);
            if (e - d >= 3 && CodePage::Supported(n)) number = n;
        }
    }
    if (number == 0) {
        // No code page stated. Names written in UTF-8 (some modern writers
        // do this) mean the whole table is UTF-8; otherwise the ANSI code page.
        bool any = false, valid = true;
        for (auto& c : cols_) valid = valid && LooksUtf8(c.rawName, any);
        number = valid && any ? 65001 : GuessDosCodePage();
    }
    cp_ = &CodePage::Get(number);
    if (cp_->Number() != number) readOnly_ = true;  // no converter: text could not be written back
    for (auto& c : cols_) c.name = cp_->ToUtf8(c.rawName);
}

void DbfDriver::OpenMemo(DbfFamily family) {
    if (!memoNeeded_) return;
    std::string ext = ToUpperAscii(ExtensionOf(path_));
    bool upper = !ExtensionOf(path_).empty() && ExtensionOf(path_) == ext;
    auto name = [&](const char* e) {
        std::string base = BaseName(path_);
        auto dot = base.rfind('.');
        if (dot != std::string::npos && dot != 0) base.resize(dot);
        return base + (upper ? ToUpperAscii(e) : std::string(e));
    };
    std::string fptExt = ext == ".DBC" ? ".dct" : ".fpt";
    std::string found;
    std::string wanted;
    MemoFile::Kind kind = MemoFile::Fpt;
    if (version_ == 0xE5) {
        readOnly_ = true;  // SIx .smt memos: values show blank, the table stays untouched
        return;
    }
    if (version_ == 0x83 || version_ == 0x84 || version_ == 0x8B || version_ == 0xCB || level_ == Level::Dbase7) {
        wanted = name(".dbt");
        found = FindCompanion(path_, ".dbt");
        kind = version_ == 0x83 ? MemoFile::DbtIII : MemoFile::DbtIV;
    } else if (level_ == Level::Vfp || version_ == 0xF5 || version_ == 0xFB) {
        wanted = name(fptExt.c_str());
        found = FindCompanion(path_, fptExt);
        kind = MemoFile::Fpt;
    } else {
        // The version byte does not say: the family chooses which file to look for first.
        bool fox = family == DbfFamily::FoxPro;
        wanted = name(fox ? fptExt.c_str() : ".dbt");
        found = FindCompanion(path_, fox ? fptExt : ".dbt");
        bool foundFpt = fox;
        if (found.empty()) {
            found = FindCompanion(path_, fox ? ".dbt" : fptExt);
            foundFpt = !fox;
        }
        if (foundFpt) {
            kind = MemoFile::Fpt;
        } else {
            kind = MemoFile::DbtIII;
            if (!found.empty()) {
                // A level-4 style .dbt names its block size at bytes 20-21.
                File probe;
                probe.Open(found, false);
                uint8_t h[22] = {};
                if (probe.ReadAt(0, h, sizeof h) == sizeof h && (h[20] | h[21])) kind = MemoFile::DbtIV;
            }
        }
        foxLocks_ = foxLocks_ || foundFpt;
    }
    if (found.empty()) throw Error("Cannot open " + path_ + ": the memo file " + wanted + " is missing");
    memo_ = std::make_unique<MemoFile>();
    try {
        memo_->Open(found, kind, !readOnly_);
    } catch (const Error& e) {
        throw Error("Cannot open " + path_ + ": the memo file cannot be read. " + e.what());
    }
    if (!memo_->Writable()) readOnly_ = true;
}

void DbfDriver::CheckIndexes() {
    if (readOnly_) return;
    // Index files that we do not maintain would go stale on the first change.
    for (const char* ext : {".cdx", ".mdx", ".ndx", ".ntx", ".idx"}) {
        if (!FindCompanion(path_, ext).empty()) {
            readOnly_ = true;
            return;
        }
    }
}

void DbfDriver::BuildFields() {
    fields_.clear();
    fieldCol_.clear();
    for (size_t i = 0; i < cols_.size(); ++i) {
        const Column& c = cols_[i];
        if (c.enc == Enc::None) continue;
        FieldDef f;
        f.Name = c.name;
        f.Type = c.ft;
        f.Width = int(c.width);
        f.Size = (c.ft == ftString || c.ft == ftVarBytes) ? int(c.width) : 0;
        f.Decimals = c.enc == Enc::Number || c.enc == Enc::Double ? c.dec : c.enc == Enc::Currency ? 4 : 0;
        f.ReadOnly = c.autoinc;
        fields_.push_back(std::move(f));
        fieldCol_.push_back(int(i));
    }
}

void DbfDriver::CountSlots(uint64_t size) {
    uint64_t avail = size > dataStart_ ? (size - dataStart_) / reclen_ : 0;
    if (headerCount_ > avail) {
        // A truncated file: show the whole records that are there.
        slotCount_ = uint32_t(avail);
        readOnly_ = true;
    } else {
        slotCount_ = headerCount_;
    }
}

void DbfDriver::Refresh() {
    uint64_t size = file_.Size();
    uint8_t head[8] = {};
    if (file_.ReadAt(0, head, sizeof head) != sizeof head) {
        slotCount_ = 0;
        return;
    }
    headerCount_ = level_ == Level::Dbase2 ? Le16(head + 1) : Le32(head + 4);
    if (level_ != Level::Dbase2) std::memcpy(date_, head + 1, 3);
    uint64_t avail = size > dataStart_ ? (size - dataStart_) / reclen_ : 0;
    slotCount_ = uint32_t(std::min<uint64_t>(headerCount_, avail));
}

// ---------------------------------------------------------------------------
// Reading

bool DbfDriver::ReadRecord(uint32_t slot, uint8_t* buf) {
    if (slot >= slotCount_) return false;
    if (file_.ReadAt(RecordPos(slot), buf, reclen_) != reclen_) return false;
    return buf[0] != '*';
}

void DbfDriver::Scan(const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) {
    ScanRange(0, slotCount_, fn);
}

void DbfDriver::ScanRange(uint32_t first, uint32_t last, const std::function<bool(uint32_t slot, const uint8_t* rec)>& fn) {
    const size_t perChunk = std::max<size_t>(1, (size_t(1) << 20) / reclen_);
    scanBuf_.resize(perChunk * reclen_);
    uint32_t slot = first;
    const uint32_t count = std::min(last, slotCount_);
    while (slot < count) {
        size_t want = std::min<size_t>(perChunk, count - slot);
        size_t got = file_.ReadAt(RecordPos(slot), scanBuf_.data(), want * reclen_) / reclen_;
        for (size_t k = 0; k < got; ++k) {
            const uint8_t* rec = scanBuf_.data() + k * reclen_;
            if (rec[0] != '*' && !fn(slot + uint32_t(k), rec)) return;
        }
        if (got < want) return;  // the file got shorter under us
        slot += uint32_t(got);
    }
}

uint64_t DbfDriver::MemoRef(const Column& c, const uint8_t* rec) const {
    const uint8_t* p = rec + c.offset;
    if (c.enc == Enc::MemoBin) return Le32(p);
    uint64_t v = 0;
    bool digits = false;
    for (uint32_t k = 0; k < c.width; ++k) {
        uint8_t ch = p[k];
        if (ch == ' ' || ch == 0) {
            if (digits) break;
            continue;
        }
        if (ch < '0' || ch > '9') return 0;
        digits = true;
        if (v > (uint64_t(1) << 40)) return 0;
        v = v * 10 + (ch - '0');
    }
    return v;
}

namespace {

void ParseNumber(const uint8_t* p, uint32_t w, bool integer, RawValue& out) {
    uint32_t b = 0, e = w;
    while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
    if (b == e || e - b > 64) return;
    char buf[65];
    uint32_t n = 0;
    for (uint32_t k = b; k < e; ++k) {
        char ch = char(p[k]);
        if (ch == '*') return;  // overflow marker
        buf[n++] = ch == ',' ? '.' : ch;
    }
    const char* s = buf;
    const char* end = buf + n;
    if (*s == '+') ++s;
    if (integer) {
        int64_t v = 0;
        auto r = std::from_chars(s, end, v);
        if (r.ec == std::errc() && r.ptr == end) {
            out.kind = Value::Int;
            out.i = v;
            return;
        }
    }
    double d = 0;
    auto r = std::from_chars(s, end, d);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return;
    if (integer) {
        if (std::fabs(d) >= 9.2e18) return;
        out.kind = Value::Int;
        out.i = std::llround(d);
    } else {
        out.kind = Value::Float;
        out.d = d;
    }
}

bool ParseDigits(const uint8_t* p, int n, int& v) {
    v = 0;
    for (int k = 0; k < n; ++k) {
        if (p[k] < '0' || p[k] > '9') return false;
        v = v * 10 + (p[k] - '0');
    }
    return true;
}

}  // namespace

void DbfDriver::GetRaw(const uint8_t* rec, int field, RawValue& out) const {
    out = RawValue{};
    const Column& c = cols_[size_t(fieldCol_[size_t(field)])];
    if (c.nullBit >= 0 && Bit(rec, c.nullBit)) return;
    const uint8_t* p = rec + c.offset;
    const uint32_t w = c.width;
    switch (c.enc) {
    case Enc::None:
        return;
    case Enc::Char:
    case Enc::Varchar: {
        uint32_t n = w;
        if (c.enc == Enc::Varchar && w > 0 && Bit(rec, c.varBit)) n = std::min<uint32_t>(p[w - 1], w - 1);
        // Trailing blanks first, eight at a time (filters look at millions of
        // these), then NUL padding, which some writers use instead.
        n = TrimBlanks(p, n);
        if (const void* z = std::memchr(p, 0, n)) n = TrimBlanks(p, uint32_t(static_cast<const uint8_t*>(z) - p));
        if (n == 0) return;
        out.kind = Value::Text;
        out.p = reinterpret_cast<const char*>(p);
        out.n = n;
        return;
    }
    case Enc::Varbinary: {
        uint32_t n = w;
        if (w > 0 && Bit(rec, c.varBit)) n = std::min<uint32_t>(p[w - 1], w - 1);
        if (n == 0) return;
        out.kind = Value::Bytes;
        out.p = reinterpret_cast<const char*>(p);
        out.n = n;
        return;
    }
    case Enc::Number:
        ParseNumber(p, w, IsIntegerType(c.ft), out);
        return;
    case Enc::Date: {
        int y, m, d;
        if (w < 8 || !ParseDigits(p, 4, y) || !ParseDigits(p + 4, 2, m) || !ParseDigits(p + 6, 2, d)) return;
        if (y < 1 || !ValidDate(y, m, d)) return;
        out.kind = Value::Date;
        out.i = DayNumber(y, m, d);
        return;
    }
    case Enc::Logical:
        if (w < 1) return;
        switch (p[0]) {
        case 'T': case 't': case 'Y': case 'y': case 'J': case 'j':
            out.kind = Value::Bool;
            out.b = true;
            return;
        case 'F': case 'f': case 'N': case 'n':
            out.kind = Value::Bool;
            out.b = false;
            return;
        default:
            return;
        }
    case Enc::MemoAscii:
    case Enc::MemoBin: {
        uint64_t ref = MemoRef(c, rec);
        if (ref == 0) return;
        out.kind = Value::Bytes;
        out.i = int64_t(ref);
        return;
    }
    case Enc::Currency: {
        int64_t v = int64_t(Le64(p));
        out.kind = Value::Float;
        out.d = double(v) / 10000.0;
        return;
    }
    case Enc::VfpDateTime: {
        uint32_t jdn = Le32(p), ms = Le32(p + 4);
        if (jdn == 0 && ms == 0) return;
        int64_t day = int64_t(jdn) - kJulianOffset;
        if (day < 1 || day > kMaxDay || ms >= kMsPerDay) return;
        out.kind = Value::DateTime;
        out.i = day * kMsPerDay + ms;
        return;
    }
    case Enc::VfpInt:
        out.kind = Value::Int;
        out.i = int32_t(Le32(p));
        return;
    case Enc::Db7Int:
        if (AllZero(p, 4)) return;
        out.kind = Value::Int;
        out.i = int32_t(Be32(p) ^ 0x80000000u);
        return;
    case Enc::Db7Double: {
        if (AllZero(p, 8)) return;
        uint64_t u = Be64(p);
        u = (u & 0x8000000000000000ull) ? (u & 0x7FFFFFFFFFFFFFFFull) : ~u;
        double d;
        std::memcpy(&d, &u, 8);
        if (!std::isfinite(d)) return;
        out.kind = Value::Float;
        out.d = d;
        return;
    }
    case Enc::Db7Stamp: {
        if (AllZero(p, 8)) return;
        uint64_t u = Be64(p);
        double d;
        std::memcpy(&d, &u, 8);
        if (!std::isfinite(d) || d < double(kMsPerDay) || d >= double(kMaxDay + 1) * double(kMsPerDay)) return;
        out.kind = Value::DateTime;
        out.i = std::llround(d);
        return;
    }
    case Enc::Double: {
        uint64_t u = Le64(p);
        double d;
        std::memcpy(&d, &u, 8);
        if (!std::isfinite(d)) return;
        out.kind = Value::Float;
        out.d = d;
        return;
    }
    }
}

// The text GetRaw gives a character field is its first n bytes (n: the
// width, or the varchar length) cut at the first NUL, less trailing blanks.
// So it is `bytes` when the record starts with `bytes` (which holds no NUL)
// and only blanks follow up to a NUL or the end. Most records differ in the
// first bytes and are done without looking at the rest.
bool DbfDriver::TextEquals(const uint8_t* rec, int field, std::string_view bytes) const {
    const Column& c = cols_[size_t(fieldCol_[size_t(field)])];
    if (c.enc != Enc::Char && c.enc != Enc::Varchar) return TableDriver::TextEquals(rec, field, bytes);
    const uint8_t* p = rec + c.offset;
    const uint32_t w = c.width;
    uint32_t n = w;
    if (c.nullBit >= 0 && Bit(rec, c.nullBit))
        n = 0;
    else if (c.enc == Enc::Varchar && w > 0 && Bit(rec, c.varBit))
        n = std::min<uint32_t>(p[w - 1], w - 1);
    const size_t m = bytes.size();
    if (m > n) return false;
    // Constants are short: a plain loop leaves most records at the first byte.
    const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t j = 0; j < m; ++j)
        if (p[j] != s[j]) return false;
    if (m > 0 && (bytes[m - 1] == ' ' || bytes[m - 1] == '\0')) return false;  // no text ends so
    if (m > 0 && std::memchr(p, 0, m)) return false;
    constexpr uint64_t kBlanks = 0x2020202020202020ull;
    uint32_t k = uint32_t(m);
    for (; n - k >= 8; k += 8) {
        uint64_t word;
        std::memcpy(&word, p + k, 8);
        if (word != kBlanks) break;
    }
    for (; k < n; ++k) {
        if (p[k] == 0) return true;
        if (p[k] != ' ') return false;
    }
    return true;
}

Value DbfDriver::GetValue(const uint8_t* rec, int field) {
    RawValue r;
    GetRaw(rec, field, r);
    const Column& c = cols_[size_t(fieldCol_[size_t(field)])];
    switch (r.kind) {
    case Value::Null: return Value::MakeNull();
    case Value::Bool: return Value::MakeBool(r.b);
    case Value::Int: return Value::MakeInt(r.i);
    case Value::Float: return Value::MakeFloat(r.d);
    case Value::Date: return Value::MakeDate(int32_t(r.i));
    case Value::Time: return Value::MakeTime(r.i);
    case Value::DateTime: return Value::MakeDateTime(r.i);
    case Value::Text: return Value::MakeText(cp_->ToUtf8(std::string_view(r.p, r.n)));
    case Value::Bytes:
        break;
    }
    if (!c.memo) return Value::MakeBytes(std::string(r.p, r.n));
    // A memo reference into a memo file that is not there (unsupported kind)
    // or that points outside it reads as blank: the record itself stays readable.
    if (!memo_ || !memo_->Read(uint64_t(r.i), memoBuf_)) return Value::MakeNull();
    if (c.ft == ftMemo) {
        size_t n = memoBuf_.size();
        while (n > 0 && (memoBuf_[n - 1] == '\x1A' || memoBuf_[n - 1] == '\0')) --n;
        if (n == 0) return Value::MakeNull();
        return Value::MakeText(cp_->ToUtf8(std::string_view(memoBuf_.data(), n)));
    }
    if (memoBuf_.empty()) return Value::MakeNull();
    return Value::MakeBytes(memoBuf_);
}

// ---------------------------------------------------------------------------
// Checking and encoding values

std::string DbfDriver::EncodeText(const Column& c, const std::string& utf8, size_t limit) const {
    std::string bytes;
    if (!cp_->FromUtf8(utf8, bytes)) {
        // Name the first character that has no code in this code page.
        size_t i = 0;
        std::string one, tmp;
        while (i < utf8.size()) {
            size_t start = i;
            NextCodePoint(utf8, i);
            one.assign(utf8, start, i - start);
            if (!cp_->FromUtf8(one, tmp))
                throw Error("The character \"" + one + "\" cannot be stored in field " + c.name + " (code page " +
                            std::to_string(cp_->Number()) + ")");
        }
        throw Error("The text cannot be stored in field " + c.name + " (code page " + std::to_string(cp_->Number()) +
                    ")");
    }
    if (bytes.size() > limit) {
        if (cp_->SingleByte())
            throw Error("The text is too long for field " + c.name + ": " + std::to_string(Utf8Length(utf8)) +
                        " characters, at most " + std::to_string(limit));
        throw Error("The text is too long for field " + c.name + ": " + std::to_string(bytes.size()) +
                    " bytes, at most " + std::to_string(limit));
    }
    return bytes;
}

std::string DbfDriver::EncodeNumber(const Column& c, const Value& v) const {
    std::string s;
    const std::string shape = std::string(1, c.type) + std::to_string(c.width) + "." + std::to_string(c.dec);
    if (v.kind == Value::Int) {
        s = std::to_string(v.i);
        if (c.dec > 0) s += "." + std::string(size_t(c.dec), '0');
    } else {
        double d = v.d;
        if (!std::isfinite(d)) throw Error("Value is not a number that field " + c.name + " can hold");
        if (d == 0) d = 0;  // no "-0"
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, c.dec);
        if (r.ec != std::errc()) throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name + " (" + shape + ")");
        s.assign(buf, r.ptr);
        double back = 0;
        std::from_chars(s.data(), s.data() + s.size(), back);
        if (std::fabs(back - d) > 1e-9 * std::max(1.0, std::fabs(d))) {
            if (c.dec == 0)
                throw Error("Field " + c.name + " takes whole numbers only: " + FormatNumberForMessage(v));
            throw Error("Value " + FormatNumberForMessage(v) + " has more decimal places than field " + c.name +
                        " allows (" + std::to_string(c.dec) + ")");
        }
        if (s == "-0" || s.find_first_not_of("-0.") == std::string::npos) {
            if (s[0] == '-') s.erase(0, 1);
        }
    }
    if (s.size() > c.width)
        throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name + " (" + shape + ")");
    return std::string(c.width - s.size(), ' ') + s;
}

Encoded DbfDriver::Encode(const Column& c, const Value& v) const {
    Encoded e;
    const uint32_t w = c.width;
    auto wrongKind = [&](const char* what) { throw Error("Field " + c.name + " takes " + what); };
    auto needNumber = [&]() {
        if (v.kind != Value::Int && v.kind != Value::Float) wrongKind("numbers");
    };
    auto wholeNumber = [&](int64_t lo, int64_t hi) -> int64_t {
        needNumber();
        double d = v.kind == Value::Int ? double(v.i) : v.d;
        int64_t i = v.kind == Value::Int ? v.i : int64_t(d);
        if (v.kind == Value::Float && (!std::isfinite(d) || d != std::floor(d)))
            throw Error("Field " + c.name + " takes whole numbers only: " + FormatNumberForMessage(v));
        if (d < double(lo) || d > double(hi) || i < lo || i > hi)
            throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name + " (whole numbers from " +
                        std::to_string(lo) + " to " + std::to_string(hi) + ")");
        return i;
    };
    const bool null = v.kind == Value::Null;
    if (c.autoinc) {
        if (null) {
            e.skip = true;
            return e;
        }
        throw Error("Field " + c.name + " is filled in automatically");
    }
    e.null = null && c.nullBit >= 0;
    switch (c.enc) {
    case Enc::None:
        throw Error("Field " + c.name + " cannot be changed");
    case Enc::Char:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        if (v.kind != Value::Text) wrongKind("text");
        e.bytes = EncodeText(c, v.s, w);
        e.bytes.resize(w, ' ');
        break;
    case Enc::Varchar:
    case Enc::Varbinary: {
        std::string data;
        if (!null) {
            if (c.enc == Enc::Varchar) {
                if (v.kind != Value::Text) wrongKind("text");
                data = EncodeText(c, v.s, w);
            } else {
                if (v.kind != Value::Bytes && v.kind != Value::Text) wrongKind("binary data");
                if (v.s.size() > w)
                    throw Error("The value is too long for field " + c.name + ": " + std::to_string(v.s.size()) +
                                " bytes, at most " + std::to_string(w));
                data = v.s;
            }
        }
        char pad = c.enc == Enc::Varchar ? ' ' : '\0';
        if (data.size() == w) {
            e.bytes = data;
        } else {
            e.varShort = true;
            e.bytes = data;
            e.bytes.resize(w - 1, pad);
            e.bytes.push_back(char(data.size()));
        }
        break;
    }
    case Enc::Number:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        needNumber();
        e.bytes = EncodeNumber(c, v);
        break;
    case Enc::Date:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        if (v.kind != Value::Date) wrongKind("dates");
        {
            int y, m, d;
            if (v.i < 1 || v.i > kMaxDay) throw Error("The date is out of range for field " + c.name);
            CivilFromDayNumber(int32_t(v.i), y, m, d);
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
            e.bytes.assign(buf, 8);
            e.bytes.resize(w, ' ');
        }
        break;
    case Enc::Logical:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        if (v.kind != Value::Bool) wrongKind("logical values");
        e.bytes.assign(w, ' ');
        if (w) e.bytes[0] = v.b ? 'T' : 'F';
        break;
    case Enc::MemoAscii:
    case Enc::MemoBin:
        e.memo = true;
        e.memoBinary = c.ft != ftMemo;
        if (!null) {
            if (v.kind != Value::Text && v.kind != Value::Bytes) wrongKind(c.ft == ftMemo ? "text" : "binary data");
            if (c.ft == ftMemo && v.kind == Value::Text)
                e.memoData = EncodeText(c, v.s, size_t(0x40000000));
            else
                e.memoData = v.s;
            if (memo_ && memo_->GetKind() == MemoFile::DbtIII && e.memoData.find('\x1A') != std::string::npos)
                throw Error("Field " + c.name + " cannot hold the character 0x1A");
        }
        e.memoBlank = e.memoData.empty();
        e.bytes.assign(w, c.enc == Enc::MemoBin ? '\0' : ' ');
        break;
    case Enc::Currency: {
        if (null) {
            e.bytes.assign(8, '\0');
            break;
        }
        needNumber();
        int64_t units;
        if (v.kind == Value::Int) {
            if (v.i > 922337203685477 || v.i < -922337203685477)
                throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name);
            units = v.i * 10000;
        } else {
            double scaled = v.d * 10000.0;
            if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
                throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name);
            units = std::llround(scaled);
            if (std::fabs(double(units) - scaled) > 1e-6 * std::max(1.0, std::fabs(scaled)))
                throw Error("Value " + FormatNumberForMessage(v) + " has more decimal places than field " + c.name +
                            " allows (4)");
        }
        e.bytes.assign(8, '\0');
        PutLe64(reinterpret_cast<uint8_t*>(e.bytes.data()), uint64_t(units));
        break;
    }
    case Enc::VfpDateTime:
    case Enc::Db7Stamp: {
        e.bytes.assign(8, '\0');
        if (null) break;
        int64_t ms = 0;
        if (v.kind == Value::DateTime)
            ms = v.i;
        else if (v.kind == Value::Date)
            ms = v.i * kMsPerDay;
        else
            wrongKind("dates and times");
        if (ms < kMsPerDay || ms >= (int64_t(kMaxDay) + 1) * kMsPerDay)
            throw Error("The date is out of range for field " + c.name);
        uint8_t* p = reinterpret_cast<uint8_t*>(e.bytes.data());
        if (c.enc == Enc::VfpDateTime) {
            PutLe32(p, uint32_t(ms / kMsPerDay + kJulianOffset));
            PutLe32(p + 4, uint32_t(ms % kMsPerDay));
        } else {
            double d = double(ms);
            uint64_t u;
            std::memcpy(&u, &d, 8);
            PutBe64(p, u);
        }
        break;
    }
    case Enc::VfpInt:
    case Enc::Db7Int: {
        e.bytes.assign(4, '\0');
        if (null) break;
        int64_t i = wholeNumber(INT32_MIN, INT32_MAX);
        uint8_t* p = reinterpret_cast<uint8_t*>(e.bytes.data());
        if (c.enc == Enc::VfpInt)
            PutLe32(p, uint32_t(int32_t(i)));
        else
            PutBe32(p, uint32_t(int32_t(i)) ^ 0x80000000u);
        break;
    }
    case Enc::Double:
    case Enc::Db7Double: {
        e.bytes.assign(8, '\0');
        if (null) break;
        needNumber();
        double d = v.kind == Value::Int ? double(v.i) : v.d;
        if (!std::isfinite(d)) throw Error("Value is not a number that field " + c.name + " can hold");
        uint64_t u;
        std::memcpy(&u, &d, 8);
        uint8_t* p = reinterpret_cast<uint8_t*>(e.bytes.data());
        if (c.enc == Enc::Double) {
            PutLe64(p, u);
        } else {
            u = (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
            PutBe64(p, u);
        }
        break;
    }
    }
    return e;
}

void DbfDriver::CheckValue(int field, const Value& value) const {
    if (field < 0 || size_t(field) >= fieldCol_.size()) throw Error("No such field");
    Encode(cols_[size_t(fieldCol_[size_t(field)])], value);
}

void DbfDriver::Put(const Column& c, Encoded& e, uint8_t* rec) const {
    if (e.skip) return;
    std::memcpy(rec + c.offset, e.bytes.data(), std::min<size_t>(c.width, e.bytes.size()));
    if (c.nullBit >= 0) SetBit(rec, c.nullBit, e.null);
    if (c.varBit >= 0) SetBit(rec, c.varBit, e.varShort);
}

void DbfDriver::BlankRecord(uint8_t* rec) const {
    std::memset(rec, ' ', reclen_);
    if (hasNullFlags_) std::memset(rec + nullFlagsOff_, 0, nullFlagsWidth_);
    for (const auto& c : cols_) {
        Encoded e;
        if (c.enc == Enc::None || c.autoinc) {
            std::memset(rec + c.offset, c.enc == Enc::None ? ' ' : 0, c.width);
            continue;
        }
        e = Encode(c, Value::MakeNull());
        Put(c, e, rec);
    }
}

void DbfDriver::WriteMemos(std::vector<Encoded>& enc, const std::vector<int>& cols, Journal& journal) {
    bool any = false;
    for (auto& e : enc) any = any || (e.memo && !e.memoBlank);
    if (!any) return;
    if (!memo_) throw Error("Cannot write " + path_ + ": the memo file is not available");
    memo_->LockAlloc();
    try {
        for (size_t k = 0; k < enc.size(); ++k) {
            Encoded& e = enc[k];
            if (!e.memo || e.memoBlank) continue;
            const Column& c = cols_[size_t(cols[k])];
            uint32_t block = memo_->Write(e.memoData, e.memoBinary, journal);
            uint8_t* p = reinterpret_cast<uint8_t*>(e.bytes.data());
            if (c.enc == Enc::MemoBin) {
                PutLe32(p, block);
            } else {
                std::string digits = std::to_string(block);
                if (digits.size() > c.width) throw Error("Cannot write " + path_ + ": the memo file is too large");
                e.bytes.assign(c.width - digits.size(), ' ');
                e.bytes += digits;
            }
        }
    } catch (...) {
        memo_->UnlockAlloc();
        throw;
    }
    memo_->UnlockAlloc();
}

// ---------------------------------------------------------------------------
// Writing
//
// Every change runs under the change lock and the header lock, checks that
// the files are still the ones opened, and goes through a journal: an error
// or a crash at any point leaves every file as it was.

std::string DbfDriver::Layout(const std::vector<uint8_t>& hdr) const {
    std::string l(reinterpret_cast<const char*>(hdr.data()), std::min<size_t>(hdr.size(), dataStart_));
    for (size_t i = 1; i < 8 && i < l.size(); ++i) l[i] = 0;    // date and count
    for (size_t i = 12; i < 28 && i < l.size(); ++i) l[i] = 0;  // multi-user and transaction bytes
    for (const auto& c : cols_) {
        if (!c.autoinc) continue;
        size_t from = c.descPos + (level_ == Level::Dbase7 ? 42 : 19);
        for (size_t i = from; i < from + 4 && i < l.size(); ++i) l[i] = 0;  // the counter
    }
    return l;
}

uint32_t DbfDriver::CheckSameFiles() {
    FileId now;
    if (!PathIdentity(path_, now) || !(now == tableId_) || !(file_.Identity() == tableId_))
        throw Error(TableReplacedMessage(path_));
    if (memo_ && (!PathIdentity(memo_->Path(), now) || !(now == memoId_)))
        throw Error(TableReplacedMessage(memo_->Path()));
    std::vector<uint8_t> hdr(dataStart_);
    if (file_.ReadAt(0, hdr.data(), hdr.size()) != hdr.size() || Layout(hdr) != layout_)
        throw Error(TableReplacedMessage(path_));
    return Le32(hdr.data() + 4);
}

void DbfDriver::TouchDate(Journal& journal) {
    uint8_t today[3];
    Today(today);
    if (std::memcmp(today, date_, 3) == 0) return;
    journal.Write(file_, 1, today, 3);
    std::memcpy(date_, today, 3);
}

void DbfDriver::Lock(uint32_t slot) {
    if (!file_.TryLock(LockOffset(slot), 1, true)) throw Error(kRecordLocked);
    std::vector<uint8_t> rec(reclen_);
    if (slot < slotCount_ && file_.ReadAt(RecordPos(slot), rec.data(), reclen_) == reclen_)
        lockedImage_[slot] = std::move(rec);
}

void DbfDriver::Unlock(uint32_t slot) {
    lockedImage_.erase(slot);
    file_.Unlock(LockOffset(slot), 1);
}

uint32_t DbfDriver::Update(uint32_t slot, const FieldChanges& changes) {
    CheckWritable();
    std::vector<Encoded> enc;
    std::vector<int> cols;
    for (size_t f = 0; f < changes.size() && f < fieldCol_.size(); ++f) {
        if (!changes[f]) continue;
        enc.push_back(Encode(cols_[size_t(fieldCol_[f])], *changes[f]));
        cols.push_back(fieldCol_[f]);
    }
    WriteLocks locks(*this);
    uint32_t count = CheckSameFiles();
    // The record as it is now, under its lock: still the one being edited?
    std::vector<uint8_t> rec(reclen_);
    if (slot >= count || file_.ReadAt(RecordPos(slot), rec.data(), reclen_) != reclen_ || rec[0] == '*')
        throw Error(kRecordDeleted);
    auto image = lockedImage_.find(slot);
    if (image != lockedImage_.end() && image->second != rec) throw Error(kRecordChanged);

    Journal journal(path_);
    journal.Save(file_, RecordPos(slot), reclen_);
    journal.Save(file_, 1, 3);
    if (memo_) journal.Track(memo_->Handle());
    WriteMemos(enc, cols, journal);
    for (size_t k = 0; k < enc.size(); ++k) Put(cols_[size_t(cols[k])], enc[k], rec.data());
    journal.Write(file_, RecordPos(slot), rec.data(), reclen_);
    TouchDate(journal);
    journal.Commit();
    if (image != lockedImage_.end()) image->second = rec;
    return slot;
}

uint32_t DbfDriver::Append(const FieldChanges& values) {
    CheckWritable();
    std::vector<Encoded> enc;
    std::vector<int> cols;
    for (size_t f = 0; f < values.size() && f < fieldCol_.size(); ++f) {
        if (!values[f]) continue;
        enc.push_back(Encode(cols_[size_t(fieldCol_[f])], *values[f]));
        cols.push_back(fieldCol_[f]);
    }
    std::vector<uint8_t> rec(reclen_ + 1);
    BlankRecord(rec.data());
    rec[reclen_] = 0x1A;

    WriteLocks locks(*this);
    // Another program may have appended since we last looked.
    uint32_t count = CheckSameFiles();
    if (count == 0xFFFFFFFFu) throw Error("Cannot add a record to " + path_ + ": the table is full");
    uint64_t size = file_.Size();
    if (uint64_t(dataStart_) + uint64_t(count) * reclen_ > size)
        throw Error("Cannot add a record to " + path_ + ": the file is shorter than its header says");

    // Autoincrement counters, kept in the field descriptors.
    struct Counter {
        uint32_t pos;
        uint8_t bytes[4];
    };
    std::vector<Counter> counters;
    for (const auto& c : cols_) {
        if (!c.autoinc) continue;
        uint8_t d[48];
        uint32_t descSize = level_ == Level::Dbase7 ? 48 : 32;
        file_.ReadExact(c.descPos, d, descSize);
        int64_t value;
        Counter k{};
        if (level_ == Level::Dbase7) {
            // dBASE 7 keeps the last value given at bytes 42-45.
            value = int64_t(Le32(d + 42)) + 1;
            k.pos = c.descPos + 42;
            PutLe32(k.bytes, uint32_t(value));
        } else {
            // VFP keeps the next value at 19-22 and the step at 23.
            value = Le32(d + 19);
            uint32_t step = d[23] ? d[23] : 1;
            k.pos = c.descPos + 19;
            PutLe32(k.bytes, uint32_t(value) + step);
        }
        counters.push_back(k);
        uint8_t* p = rec.data() + c.offset;
        if (c.enc == Enc::Db7Int)
            PutBe32(p, uint32_t(int32_t(value)) ^ 0x80000000u);
        else
            PutLe32(p, uint32_t(value));
        if (c.nullBit >= 0) SetBit(rec.data(), c.nullBit, false);
    }

    const uint64_t pos = RecordPos(count);
    Journal journal(path_);
    journal.Save(file_, 1, 7);
    journal.Save(file_, pos, reclen_ + 1);
    for (const auto& k : counters) journal.Save(file_, k.pos, 4);
    if (memo_) journal.Track(memo_->Handle());
    WriteMemos(enc, cols, journal);
    for (size_t k = 0; k < enc.size(); ++k) Put(cols_[size_t(cols[k])], enc[k], rec.data());

    // Readers that go by the 0x1A end marker rather than the count (dbfread
    // does) must never see a half-written record: the marker stays in front
    // of the new bytes until they are complete, and the record becomes live
    // with its last byte written, the deletion flag. The count comes last.
    uint8_t at = 0;
    if (file_.ReadAt(pos, &at, 1) != 1 || at != 0x1A) journal.Write(file_, pos, rec.data() + reclen_, 1);
    journal.Write(file_, pos + 1, rec.data() + 1, reclen_);  // the fields, then the new end marker
    journal.Write(file_, pos, rec.data(), 1);
    for (const auto& k : counters) journal.Write(file_, k.pos, k.bytes, 4);
    uint8_t countDate[7];
    Today(countDate);
    PutLe32(countDate + 3, count + 1);
    journal.Write(file_, 1, countDate, 7);
    journal.Commit();
    std::memcpy(date_, countDate, 3);
    headerCount_ = count + 1;
    slotCount_ = count + 1;
    return count;
}

void DbfDriver::Delete(uint32_t slot) {
    CheckWritable();
    WriteLocks locks(*this);
    uint32_t count = CheckSameFiles();
    uint8_t flag = 0;
    if (slot >= count || file_.ReadAt(RecordPos(slot), &flag, 1) != 1) throw Error(kRecordDeleted);
    if (flag == '*') return;
    Journal journal(path_);
    journal.Save(file_, RecordPos(slot), 1);
    journal.Save(file_, 1, 3);
    journal.Write(file_, RecordPos(slot), "*", 1);
    TouchDate(journal);
    journal.Commit();
}

}  // namespace

std::unique_ptr<TableDriver> OpenDbf(const std::string& path, DbfFamily family, const OpenOptions& /*options*/) {
    if (path.empty()) throw Error("Table name is empty");
    auto driver = std::make_unique<DbfDriver>();
    driver->Open(path, family);
    return driver;
}

}  // namespace engine
