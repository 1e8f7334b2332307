// The Paradox driver (.DB tables of Paradox 3.0 to 7, their .MB blob files
// and the primary index .PX of keyed tables): opening, values, record locks
// and the changes. Blocks, blobs, the index and the value codec have files
// of their own (see paradox_driver.h).
//
// Layout in short: a header (field list, counts, chain ends), then data
// blocks of 1-32 KB linked into a chain; records are packed from byte 6 of a
// block. Keyed tables keep records in key order along the chain, and the
// .PX holds the first key of every data block. Slots are positions in the
// chain order.
//
// A change is one journaled unit across the .DB, .MB, .PX and the secondary
// indexes (.Xnn/.Ynn, .XGn/.YGn). Within it, writes still go block by block
// in an order that leaves a readable table for a peer that reads in between:
// a new block is written before anything links to it, a record is linked in
// by rewriting the one block that points at it, header counts come last. Header fields are patched in place; the
// header is never rewritten as a whole.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <map>

#include "engine/table/driver.h"
#include "engine/core/coding.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/core/messages.h"
#include "engine/paradox/paradox_crypt.h"
#include "engine/paradox/paradox_driver.h"
#include "engine/paradox/paradox_format.h"
#include "engine/core/session.h"

namespace engine {
namespace paradox {

// The secondary indexes (.Xnn/.Ynn/.XGn/.YGn) of the table that lie beside it.
std::vector<std::string> SecondaryIndexes(const std::string& path) {
    // The stem is the table's file name without its extension, upper-cased, and every directory
    // entry is compared upper-cased too, so matching ignores case while the names are returned as
    // they are on disk. Example: for "Orders.db" the stem is "ORDERS"; "orders.x0a" passes (".X",
    // hex '0', hex 'A'), "ORDERS.YG1" passes through the 'G' case, and "ORDERS.MB" fails the
    // length test.
    std::string base = BaseName(path);
    size_t dot = base.find_last_of('.');
    std::string stem = ToUpperAscii(dot == std::string::npos ? base : base.substr(0, dot));
    std::vector<std::string> found;
    DIR* d = opendir(DirOf(path).c_str());
    // An unreadable directory yields an empty list, not an error.
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string name = ToUpperAscii(e->d_name);
        if (name.size() != stem.size() + 4 || name.compare(0, stem.size(), stem) != 0) continue;
        std::string ext = name.substr(stem.size());
        if (ext[0] != '.' || (ext[1] != 'X' && ext[1] != 'Y')) continue;
        if ((std::isxdigit(uint8_t(ext[2])) || ext[2] == 'G') && std::isxdigit(uint8_t(ext[3])))
            found.push_back(e->d_name);
    }
    closedir(d);
    // Sorted so the list comes out in a stable order; WriteScope::Begin compares its X names, in
    // order, with the ones recorded when the table was opened.
    std::sort(found.begin(), found.end());
    return found;
}

// The column type as Paradox names it: its letter and name.
std::string StoredTypeName(uint8_t type) {
    switch (type) {
    case pxAlpha: return "A Alpha";
    case pxDate: return "D Date";
    case pxShort: return "S Short";
    case pxLong: return "I Long";
    case pxCurrency: return "$ Money";
    case pxNumber: return "N Number";
    case pxLogical: return "L Logical";
    case pxMemo: return "M Memo";
    case pxBlob: return "B BLOb";
    case pxFmtMemo: return "F Formatted memo";
    case pxOle: return "O OLE";
    case pxGraphic: return "G Graphic";
    case pxTime: return "T Time";
    case pxTimestamp: return "@ Timestamp";
    case pxAutoInc: return "+ Autoincrement";
    case pxBcd: return "# BCD";
    case pxBytes: return "Y Bytes";
    }
    // A code with no known type comes back as its hex value, e.g. 0x1C gives "0x1C", so the
    // read-only reasons and facts can still name it.
    char code[8];
    snprintf(code, sizeof code, "0x%02X", type);
    return code;
}

// ---- opening ---------------------------------------------------------------

void ParadoxDriver::ReadHeader() {
    // At most 0xFFFF bytes are read, or the whole file when it is shorter; the parser also gets
    // the real file size for its checks.
    uint64_t size = db_.Size();
    std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(size, 0xFFFF)));
    db_.ReadExact(0, bytes.data(), bytes.size());
    TableHeader th;
    try {
        th = ParseTableHeader(bytes.data(), bytes.size(), size);
    } catch (const Error& e) {
        // Parse errors are rethrown with the table's path in front.
        throw Error("Cannot open " + path_ + ": " + e.what());
    }
    recordSize_ = th.recordSize;
    headerSize_ = th.headerSize;
    blockSize_ = th.blockSize;
    keyed_ = th.keyed;
    version_ = th.version;
    keyFields_ = th.keyFields;
    keyLen_ = th.keyLen;
    key_ = th.key;
    asciiOrder_ = th.asciiOrder;
    // table_ is copied while th still has its columns, so it keeps a column list of its own after
    // th.cols is moved into cols_.
    table_ = th;
    cols_ = std::move(th.cols);
    numFields_ = uint16_t(cols_.size());
    // header_ keeps exactly headerSize_ bytes; Refresh, CatchUp and Reload later overwrite only
    // its first 0x58 bytes.
    header_.assign(bytes.begin(), bytes.begin() + headerSize_);
    const uint8_t* h = header_.data();
    // Start of a table of byte pairs, one per field: 0x78 from version 5 on, 0x58 before. For a
    // BCD field, the second byte of its pair becomes the field's Size; e.g. field i = 3 of a
    // version 5 table reads h[0x78 + 7].
    const size_t pos = version_ >= 5 ? 0x78 : 0x58;
    // The code page marked in the header is used unless the options name one, which then wins;
    // with neither, the ANSI page is used.
    int cpNumber = th.codePage;
    cpSource_ = cpNumber ? CodePageSource::Marked : CodePageSource::Default;
    if (options_.CodePage) {
        cpNumber = options_.CodePage;
        cpSource_ = CodePageSource::Chosen;
    }
    // An unsupported code page only makes the table read-only; the open goes on.
    if (cpNumber && !CodePage::Supported(cpNumber))
        ReadOnlyBecause("no converter for code page " + std::to_string(cpNumber));
    cp_ = cpNumber ? &CodePage::Get(cpNumber) : &CodePage::Ansi();

    // Field names are stored in the table's code page; an empty name becomes "Field" plus its
    // 1-based position, e.g. the third column unnamed gives "Field3".
    for (size_t i = 0; i < cols_.size(); ++i) {
        std::string name = cp_->ToUtf8(cols_[i].name);
        cols_[i].name = name.empty() ? "Field" + std::to_string(i + 1) : name;
    }

    // Each column with a known type and the expected byte size becomes a field; any other column
    // hits a continue, gets no def and so no field, and Open then lists it as a read-only reason.
    for (size_t i = 0; i < cols_.size(); ++i) {
        Column& c = cols_[i];
        FieldDef d;
        d.Name = c.name;
        d.Width = c.size;
        d.StoredType = StoredTypeName(c.type);
        switch (c.type) {
        case pxAlpha: d.Type = ftString; d.Size = c.size; break;
        case pxDate: d.Type = ftDate; break;
        case pxShort: if (c.size != 2) continue; d.Type = ftSmallint; break;
        case pxLong: if (c.size != 4) continue; d.Type = ftInteger; break;
        case pxCurrency: if (c.size != 8) continue; d.Type = ftCurrency; d.Decimals = 2; break;
        case pxNumber: if (c.size != 8) continue; d.Type = ftFloat; break;
        case pxLogical: d.Type = ftBoolean; break;
        // For the blob types the last 10 bytes of the column hold the .MB reference (at size-10)
        // and the length (at size-6), as Delete and GetRaw read them, so Size is the leading part
        // kept in the record itself.
        case pxMemo: d.Type = ftMemo; d.Size = c.size - 10; break;
        case pxBlob: d.Type = ftBlob; d.Size = c.size - 10; break;
        case pxFmtMemo: d.Type = ftFmtMemo; d.Size = c.size - 10; break;
        case pxOle: d.Type = ftParadoxOle; d.Size = c.size - 10; break;
        case pxGraphic: d.Type = ftGraphic; d.Size = c.size - 10; break;
        case pxTime: if (c.size != 4) continue; d.Type = ftTime; break;
        case pxTimestamp: if (c.size != 8) continue; d.Type = ftDateTime; break;
        // Autoincrement fields cannot be set by callers (ApplyChanges skips read-only fields);
        // when there are several, autoIncCol_ keeps the last.
        case pxAutoInc: if (c.size != 4) continue; d.Type = ftAutoInc; d.ReadOnly = true; autoIncCol_ = int(i); break;
        // A BCD field gets as many decimals as its stored Size; a Size above 32 leaves the column
        // without a field.
        case pxBcd: d.Type = ftBCD; d.Size = h[pos + 2 * i + 1]; d.Decimals = d.Size; if (d.Size > 32) continue; break;
        case pxBytes: d.Type = ftBytes; d.Size = c.size; break;
        default: continue;  // a type this engine does not know: not shown
        }
        // Date and logical widths are checked after the switch; a date must be 4 bytes and a
        // logical 1 byte, or the column is left out.
        if (c.type == pxDate && c.size != 4) continue;
        if (c.type == pxLogical && c.size != 1) continue;
        // def links the column to its field number, and colOfField_ is the reverse map from field
        // number to column index.
        c.def = int(defs_.size());
        defs_.push_back(d);
        colOfField_.push_back(int(i));
    }
    // A table whose columns all failed the checks cannot be shown at all.
    if (defs_.empty()) Damaged("no known fields");
}

void ParadoxDriver::UnlockPassword() {
    // A zero key means the table has no password.
    if (!key_) return;
    std::string found;
    const CodePage* cp = cp_;
    uint32_t key = key_;
    // Each password the session knows for this path is tried: first its UTF-8 bytes as given, then
    // its conversion into the table's code page when that conversion succeeds and differs.
    bool ok = Session::Default().FindPassword(path_, [&](const std::string& pw) {
        if (PasswordChecksum(pw) == key) return true;
        std::string local;
        return cp->FromUtf8(pw, local) && local != pw && PasswordChecksum(local) == key;
    }, found);
    // The matching password is wiped whether or not one was found.
    WipeString(found);
    // A missing password fails the open instead of making the table read-only.
    if (!ok) throw Error("Cannot open " + path_ + ": the table is protected by a password and no valid password was given");
}

void ParadoxDriver::Open() {
    std::string voided;
    // Recovery runs before the file is opened and read, so the header and chain below are those of
    // a finished state; whatever it reports in voided makes the table read-only further down.
    RecoverAtOpen(path_, {}, &voided);  // a change that a crash left half done is undone first
    db_.Open(path_, true);
    db_.Lock(locks::kOpenLockByte, 1, false);  // a change of the structure refuses while the table is open
    // ReadHeader has to come before UnlockPassword, which needs key_ and cp_ from it.
    ReadHeader();
    UnlockPassword();
    const uint8_t* h = header_.data();
    const std::string name = BaseName(path_);
    // Each of these checks only adds a read-only reason; the open goes on, so a damaged or foreign
    // table can still be viewed.
    if (!db_.Writable()) ReadOnlyBecause("the file " + name + " is not writable");
    if (!voided.empty()) ReadOnlyBecause(voided);
    if (h[0x38]) ReadOnlyBecause(name + " is write-protected");
    if (h[0x14] || h[0x2A]) ReadOnlyBecause("the header of " + name + " marks the table as needing a rebuild");
    if (h[0x4F]) ReadOnlyBecause("the header of " + name + " marks its indexes as out of date");
    // Only versions 3 through 12 are written; others open read-only.
    if (version_ < 3 || version_ > 12) ReadOnlyBecause(name + " has an unknown version id " + std::to_string(version_));
    bool hasBlobs = std::any_of(cols_.begin(), cols_.end(), [](const Column& c) { return IsBlobCode(c.type); });
    // A blob field needs the .MB; when it is missing or unreadable the table turns read-only and a
    // damage note tells the user that only the in-record start of each blob is shown, which is
    // what GetValue falls back to.
    if (hasBlobs) {
        std::string mb = FindCompanion(path_, ".mb");
        if (mb.empty()) {
            const std::string mbName = BaseName(path_.substr(0, path_.find_last_of('.'))) + ".MB";
            ReadOnlyBecause("the blob file " + mbName + " is missing");
            damage_.push_back("the blob file " + mbName + " is missing: blob fields show only the start kept in the record");
        } else {
            companions_.push_back(BaseName(mb));
            try {
                // The .MB is opened writable only when the .DB is.
                mb_.Open(mb, db_.Writable());
                if (db_.Writable() && !mb_.Writable()) ReadOnlyBecause("the blob file " + BaseName(mb) + " is not writable");
                if (mb_.Size() < kMbUnit) {
                    ReadOnlyBecause("the blob file " + BaseName(mb) + " is damaged");
                    damage_.push_back("the blob file " + BaseName(mb) + " is shorter than its head block");
                }
            } catch (const Error&) {
                ReadOnlyBecause("the blob file " + BaseName(mb) + " cannot be read");
                damage_.push_back("the blob file " + BaseName(mb) + " cannot be read: blob fields show only the start kept in the record");
            }
        }
    }
    // A column that got no field still occupies record bytes; writing would have to keep bytes
    // this driver cannot encode, so the table turns read-only.
    for (const auto& c : cols_)
        if (c.def < 0)
            ReadOnlyBecause("unknown column type " + StoredTypeName(c.type) + " of size " + std::to_string(c.size) +
                            " in field " + c.name);
    // LoadChain fills the block list and total_, and sets chainDamaged_ when it stops at a fault.
    if (keyed_) CheckPrimaryIndex();
    LoadChain();
    CheckSecondaryIndexes();
    if (chainDamaged_) {
        ReadOnlyBecause("the block chain of " + name + " is damaged");
        damage_.push_back("the block chain of " + name + " is damaged; only the records before the fault are shown");
    }
    // A record count in the header that differs from the blocks is only reported; it does not make
    // the table read-only.
    if (Le32(h + 0x06) != total_)
        damage_.push_back("the header of " + name + " announces " + std::to_string(Le32(h + 0x06)) +
                          " records, the blocks hold " + std::to_string(total_));
    cache_.assign(blockSize_, 0);
    struct stat st;
    // The modification time and the first 0x58 header bytes are what CatchUp compares to find out
    // whether another program has written the table since.
    if (fstat(db_.Fd(), &st) == 0) lastMtime_ = st.st_mtim;
    lastHeadBytes_.assign(header_.begin(), header_.begin() + 0x58);
}

TableFacts ParadoxDriver::Facts() const {
    TableFacts f;
    // Version ids map to levels: up to 3 gives "3", 4 gives "3.5", 5 to 9 give "4", 10 and 11 give
    // "5", anything above gives "7"; e.g. version 9 reports "Paradox 4".
    const char* level = version_ <= 3 ? "3" : version_ == 4 ? "3.5" : version_ <= 9 ? "4" : version_ <= 11 ? "5" : "7";
    f.Format = std::string("Paradox ") + level;
    f.Version = version_;
    f.CodePageFrom = cpSource_;
    f.RecordsAnnounced = Le32(header_.data() + 0x06);
    f.RecordsPresent = total_;
    f.HeaderLength = headerSize_;
    f.RecordLength = recordSize_;
    f.Companions = companions_;
    f.Damage = damage_;
    return f;
}

// Re-reads the fixed header and the chain. Unlike CatchUp it never throws: a short read, or a
// changed record or header size, leaves the state as it was.
void ParadoxDriver::Refresh() {
    std::vector<uint8_t> fixed(0x58);
    if (db_.ReadAt(0, fixed.data(), fixed.size()) < fixed.size()) return;
    if (Le16(fixed.data()) != recordSize_ || Le16(fixed.data() + 2) != headerSize_) return;  // restructured: keep
    std::memcpy(header_.data(), fixed.data(), fixed.size());
    LoadChain();
    struct stat st;
    if (fstat(db_.Fd(), &st) == 0) lastMtime_ = st.st_mtim;
    lastHeadBytes_ = fixed;
}

// ---- values ----------------------------------------------------------------

void ParadoxDriver::GetRaw(const uint8_t* rec, int field, RawValue& out) const {
    // The result stays null unless a case below fills it; an all-zero value in the record reads as
    // null.
    out = RawValue();
    const Column* c = ColumnOf(field);
    if (!c) return;
    const uint8_t* p = rec + c->offset;
    switch (c->type) {
    case pxAlpha: {
        // Alpha text ends at the first NUL byte or at the field width, and trailing spaces are
        // dropped. Example: "AB  \0xyz" in an 8-byte field gives "AB"; an all-blank field reads as
        // null.
        const void* z = std::memchr(p, 0, size_t(c->size));
        size_t n = z ? size_t(static_cast<const uint8_t*>(z) - p) : size_t(c->size);
        while (n > 0 && p[n - 1] == ' ') --n;
        if (n == 0) return;
        out.kind = Value::Text;
        out.p = reinterpret_cast<const char*>(p);
        out.n = n;
        return;
    }
    case pxBytes:
        // Bytes are returned at full width, with no trimming, unless every byte is zero.
        if (AllZero(p, size_t(c->size))) return;
        out.kind = Value::Bytes;
        out.p = reinterpret_cast<const char*>(p);
        out.n = size_t(c->size);
        return;
    default:
        break;
    }
    if (IsBlobCode(c->type)) {
        // A blob's value is only its length here, with out.p left unset; GetValue reads the data
        // from the .MB, or from the record's own copy of the start.
        uint32_t len = Le32(p + c->size - 6);
        if (len == 0) return;
        out.kind = Value::Bytes;
        out.n = len;
        return;
    }
    if (c->type == pxBcd) {
        // BCD values take 17 bytes; all zero, or not decodable, reads as null.
        if (AllZero(p, 17)) return;
        double d;
        if (!DecodeBcd(p, d)) return;
        out.kind = Value::Float;
        out.d = d;
        return;
    }
    if (AllZero(p, size_t(c->size))) return;
    switch (c->type) {
    case pxDate: out.kind = Value::Date; out.i = DecodeInt(p, 4); break;
    case pxShort: out.kind = Value::Int; out.i = DecodeInt(p, 2); break;
    case pxLong:
    case pxAutoInc: out.kind = Value::Int; out.i = DecodeInt(p, 4); break;
    case pxTime: out.kind = Value::Time; out.i = DecodeInt(p, 4); break;
    case pxCurrency:
    case pxNumber: out.kind = Value::Float; out.d = DecodeDouble(p); break;
    // Only the low 7 bits count, so 0x80 (the encoder's false) reads as false while 0x00 reads as
    // null.
    case pxLogical: out.kind = Value::Bool; out.b = (p[0] & 0x7F) != 0; break;
    case pxTimestamp: {
        double ms = DecodeDouble(p);
        // Timestamps that are not finite, or whose magnitude exceeds 1e17 ms, read as null; the
        // rest are rounded to whole milliseconds.
        if (!std::isfinite(ms) || std::fabs(ms) > 1e17) return;
        out.kind = Value::DateTime;
        out.i = int64_t(std::llround(ms));
        break;
    }
    default: break;
    }
}

Value ParadoxDriver::GetValue(const uint8_t* rec, int field) {
    RawValue raw;
    GetRaw(rec, field, raw);
    const Column* c = ColumnOf(field);
    switch (raw.kind) {
    case Value::Null: return Value();
    case Value::Bool: return Value::MakeBool(raw.b);
    case Value::Int: return Value::MakeInt(raw.i);
    case Value::Float: {
        Value v = Value::MakeFloat(raw.d);
        // Besides the double, BCD values carry their exact digits as text, taken from the record
        // bytes.
        if (c->type == pxBcd) {
            BcdText(rec + c->offset, v.s);
        } else if (c->type == pxCurrency) {
            // Money keeps four decimals.
            char text[400];
            // Example: 12.5 in a Money field gets the text "12.5000".
            auto r = std::to_chars(text, text + sizeof text, raw.d, std::chars_format::fixed, 4);
            if (r.ec == std::errc()) v.s.assign(text, r.ptr);
        }
        return v;
    }
    case Value::Date: return Value::MakeDate(int32_t(raw.i));
    case Value::Time: return Value::MakeTime(raw.i);
    case Value::DateTime: return Value::MakeDateTime(raw.i);
    case Value::Text: return Value::MakeText(cp_->ToUtf8(std::string_view(raw.p, raw.n)));
    case Value::Bytes: break;
    }
    // Only a Bytes column sets raw.p; a blob arrives here with it unset and is read below.
    if (raw.p) return Value::MakeBytes(std::string(raw.p, raw.n));
    std::string data;
    if (!mb_.IsOpen()) {
        // No blob file to read (the table says so in its facts and its
        // read-only reasons): the copy of the start kept in the record.
        data.assign(reinterpret_cast<const char*>(rec + c->offset), std::min<size_t>(size_t(c->size - 10), raw.n));
    } else if (!ReadBlob(rec + c->offset, c->size, data)) {
        // With the .MB open, a blob that cannot be read is an error instead of a short value.
        throw Error("The value of field '" + c->name + "' is damaged: its blob is missing from " +
                    mb_.Path());
    }
    if (c->type == pxMemo) {
        while (!data.empty() && data.back() == '\0') data.pop_back();
        return Value::MakeText(cp_->ToUtf8(data));
    }
    if (c->type == pxFmtMemo) return Value::MakeText(cp_->ToUtf8(data));  // all the bytes the record states
    return Value::MakeBytes(std::move(data));
}

// ---- encoding --------------------------------------------------------------

void ParadoxDriver::Encode(const Column& c, const Value& v, uint8_t* dst,
                           std::vector<std::pair<int, std::string>>* blobs) const {
    const std::string& name = c.name;
    auto mismatch = [&]() { return Error("Type mismatch for field '" + name + "'"); };
    auto range = [&]() { return Error("Value out of range for field '" + name + "'"); };
    uint8_t tmp[32];
    // With dst null the value is only checked: fixed-size types encode into tmp and are dropped,
    // and blob bytes are collected only when blobs is given; CheckValue passes both as null.
    uint8_t* p = dst ? dst : tmp;
    if (v.IsNull()) {
        // A null blob is queued as an empty string, so StoreBlobs can clear the field and give up
        // the old blob.
        if (IsBlobCode(c.type)) {
            if (blobs) blobs->push_back({c.def, std::string()});
            return;
        }
        if (dst) std::memset(dst, 0, size_t(c.size));
        return;
    }
    // Accepts an Int, or a Float that is finite, whole and below 9e18 in magnitude; e.g. 3.0
    // becomes 3, while 3.5 is a type mismatch, not a rounding.
    auto asInt = [&](int64_t lo, int64_t hi) {
        int64_t i;
        if (v.kind == Value::Int) i = v.i;
        else if (v.kind == Value::Float && std::isfinite(v.d) && v.d == std::trunc(v.d) && std::fabs(v.d) < 9e18) i = int64_t(v.d);
        else throw mismatch();
        if (i < lo || i > hi) throw range();
        return i;
    };
    switch (c.type) {
    case pxAlpha:
    case pxBytes: {
        std::string bytes;
        if (c.type == pxAlpha) {
            if (v.kind != Value::Text) throw mismatch();
            if (!cp_->FromUtf8(v.s, bytes))
                throw Error("Field '" + name + "' cannot hold a character of '" + v.s + "' in code page " +
                            std::to_string(cp_->Number()));
        } else {
            if (v.kind != Value::Bytes && v.kind != Value::Text) throw mismatch();
            bytes = v.s;
        }
        // The limit is counted in code page bytes, not characters. A shorter value is padded with
        // zero bytes, e.g. "abc" in a 10-byte field is 3 bytes and 7 zeros, which GetRaw stops at.
        if (bytes.size() > size_t(c.size)) throw Error("Value too long for field '" + name + "'");
        if (dst) {
            std::memset(dst, 0, size_t(c.size));
            std::memcpy(dst, bytes.data(), bytes.size());
        }
        return;
    }
    // Short and long values are kept within ±32767 and ±2147483647.
    case pxShort: EncodeInt(asInt(-32767, 32767), p, 2); return;
    case pxLong:
    case pxAutoInc: EncodeInt(asInt(-2147483647, 2147483647), p, 4); return;
    case pxDate: {
        if (v.kind != Value::Date) throw mismatch();
        // Dates run from day 1 to the day number of 31 December 9999.
        if (v.i < 1 || v.i > DayNumber(9999, 12, 31)) throw range();
        EncodeInt(v.i, p, 4);
        return;
    }
    case pxTime: {
        if (v.kind != Value::Time) throw mismatch();
        if (v.i < 0 || v.i >= kMsPerDay) throw range();
        EncodeInt(v.i, p, 4);
        // An encoding of all zero bytes would read back as null in GetRaw, so it is refused.
        if (AllZero(p, 4)) throw range();
        return;
    }
    case pxTimestamp: {
        if (v.kind != Value::DateTime) throw mismatch();
        // Timestamps below one day in milliseconds are refused.
        if (v.i < kMsPerDay) throw range();
        EncodeDouble(double(v.i), p);
        return;
    }
    case pxNumber:
    case pxCurrency: {
        double d;
        if (v.kind == Value::Float) d = v.d;
        else if (v.kind == Value::Int) d = double(v.i);
        else throw mismatch();
        // NaN and infinities are refused; any finite double is stored.
        if (!std::isfinite(d)) throw range();
        EncodeDouble(d, p);
        return;
    }
    case pxBcd: {
        double d;
        if (v.kind == Value::Float) d = v.d;
        else if (v.kind == Value::Int) d = double(v.i);
        else throw mismatch();
        // The decimals come from the field definition that ReadHeader set from the header's byte
        // pair.
        int decimals = defs_[size_t(c.def)].Decimals;
        uint8_t b[17];
        if (!EncodeBcd(d, decimals, b)) throw range();
        if (dst) std::memcpy(dst, b, 17);
        return;
    }
    case pxLogical:
        if (v.kind != Value::Bool) throw mismatch();
        // Both encodings are non-zero, so false stays apart from null.
        p[0] = v.b ? 0x81 : 0x80;
        return;
    default:
        break;
    }
    if (IsBlobCode(c.type)) {
        std::string bytes;
        if (c.type == pxMemo || c.type == pxFmtMemo) {
            if (v.kind != Value::Text) throw mismatch();
            if (!cp_->FromUtf8(v.s, bytes))
                throw Error("Field '" + name + "' cannot hold a character of the text in code page " +
                            std::to_string(cp_->Number()));
        } else {
            if (v.kind != Value::Bytes && v.kind != Value::Text) throw mismatch();
            bytes = v.s;
        }
        // Memo text is converted to the code page like Alpha; any blob longer than 0x7FFFFFF0
        // bytes is refused.
        if (bytes.size() > 0x7FFFFFF0u) throw Error("Value too long for field '" + name + "'");
        // Blob bytes are queued under the field number; StoreBlobs writes them and updates the
        // reference in the record.
        if (blobs) blobs->push_back({c.def, std::move(bytes)});
        return;
    }
    // A column with a type this driver does not encode cannot take a value.
    throw mismatch();
}

void ParadoxDriver::CheckValue(int field, const Value& value) const {
    const Column* c = ColumnOf(field);
    if (!c) throw Error("Field index out of range");
    Encode(*c, value, nullptr, nullptr);
}

void ParadoxDriver::ApplyChanges(uint8_t* rec, const FieldChanges& changes,
                                 std::vector<std::pair<int, std::string>>& blobs, bool skipReadOnly) const {
    // changes is indexed by field number; entries past the known fields are ignored, and read-only
    // fields are skipped when asked, so a given autoincrement value is dropped.
    for (size_t f = 0; f < changes.size() && f < defs_.size(); ++f) {
        if (!changes[f]) continue;
        if (skipReadOnly && defs_[f].ReadOnly) continue;
        const Column* c = ColumnOf(int(f));
        Encode(*c, *changes[f], rec + c->offset, &blobs);
    }
}

// ---- writing ---------------------------------------------------------------

uint64_t ParadoxDriver::LockByteOf(const uint8_t* rec) const {
    // The lock byte is a hash of the key bytes for keyed tables, of the whole record otherwise, so
    // every program hashing the same bytes locks the same byte. Different records can share a
    // byte, which Unlock allows for.
    size_t n = keyed_ ? size_t(keyLen_) : recordSize_;
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < n; ++i) h = (h ^ rec[i]) * 1099511628211ull;
    // The byte falls in the range kRecordLockBase up to kRecordLockBase + kRecordLockSpan - 1.
    return kRecordLockBase + h % kRecordLockSpan;
}

void ParadoxDriver::Lock(uint32_t slot) {
    cachedBlock_ = 0;  // the caller re-reads the record next
    // Read-only tables take no record locks.
    if (ReadOnly()) return;
    Held held;
    held.rec.resize(recordSize_);
    if (!ReadRecord(slot, held.rec.data())) return;  // gone: the caller finds out when it reads
    held.lockByte = LockByteOf(held.rec.data());
    held.total = total_;
    // A byte held by another program fails the lock at once with kRecordLocked.
    if (!db_.TryLock(held.lockByte, 1, true)) throw Error(kRecordLocked);
    // It may have changed between the read and the lock.
    cachedBlock_ = 0;
    // The record is read again under the lock; one changed between the first read and the lock is
    // refused, and the lock released.
    if (!SameRecordAt(slot, held.rec)) {
        db_.Unlock(held.lockByte, 1);
        throw Error(kRecordChanged);
    }
    auto old = held_.find(slot);
    // A slot locked again under a different byte lets go of the byte it held before.
    if (old != held_.end() && old->second.lockByte != held.lockByte) db_.Unlock(old->second.lockByte, 1);
    held_[slot] = std::move(held);
}

void ParadoxDriver::Unlock(uint32_t slot) {
    auto it = held_.find(slot);
    if (it == held_.end()) return;
    uint64_t byte = it->second.lockByte;
    held_.erase(it);
    // The byte stays locked while any other held record hashes to it.
    for (const auto& [s, h] : held_)
        if (h.lockByte == byte) return;  // another held record shares the byte
    db_.Unlock(byte, 1);
}

bool ParadoxDriver::SameRecordAt(uint32_t pos, const std::vector<uint8_t>& want) {
    std::vector<uint8_t> rec(recordSize_);
    return ReadRecord(pos, rec.data()) && rec == want;
}

// Finds where a locked record is now, since other writes shift slots.
uint32_t ParadoxDriver::Relocate(uint32_t slot) {
    auto it = held_.find(slot);
    if (it == held_.end()) {
        // Not locked through this driver: the slot is all there is to go by.
        if (slot >= total_) throw Error(kRecordDeleted);
        return slot;
    }
    const Held& held = it->second;
    // In a keyed table the record is found by its key and must still match byte for byte.
    if (keyed_) {
        bool equal;
        uint32_t pos = FindKey(held.rec.data(), equal);
        if (!equal) throw Error(kRecordDeleted);
        if (!SameRecordAt(pos, held.rec)) throw Error(kRecordChanged);
        return pos;
    }
    if (SameRecordAt(slot, held.rec)) return slot;
    // Deletes before it move an unkeyed record towards the start.
    std::optional<uint32_t> found;
    // Scan stops when the callback returns false. Example: a record held at slot 5, after two
    // deletes before it, is found at slot 3; an identical copy at slot 1 loses to the later match
    // at 3.
    Scan([&](uint32_t pos, const uint8_t* rec) {
        if (pos > slot) return false;  // the last match before the slot it had
        if (std::memcmp(rec, held.rec.data(), recordSize_) == 0) found = pos;
        return true;
    });
    if (found) return *found;
    // With no match, a table that shrank since the lock reports the record as deleted, otherwise
    // as changed.
    throw Error(total_ < held.total ? kRecordDeleted : kRecordChanged);
}

void ParadoxDriver::CheckPrimaryIndexFits() const {
    // The .PX header holds the descriptors of the key fields and the file's
    // name in its 2,048 bytes.
    const size_t nameLen = version_ >= 12 ? 261 : 79;
    // Example: at version 12 the fixed part is 0x58 + 4 + 261 = 353 bytes, leaving room for 847
    // key fields; before version 12 the limit is 938.
    if (0x58 + 2 * size_t(keyFields_) + 4 + nameLen > 0x800)
        throw Error("Cannot build the primary index " + pxPath_ + ": the table has " + std::to_string(keyFields_) +
                    " key fields, more than an index can describe");
}

File& ParadoxDriver::WritableTable() {
    if (ReadOnly()) throw Error("Cannot modify a read-only table: " + path_);
    return db_;
}

ParadoxDriver::WriteScope::WriteScope(ParadoxDriver& d, bool batch) : d_(d) {
    // A scope opened inside a batch joins the batch's change instead of beginning its own; once a
    // write of the batch has failed, further writes are refused.
    if (d.batch_ && !batch) {
        if (d.batchBroken_) throw Error("Cannot change " + d.path_ + ": an earlier write of this batch failed");
        inBatch_ = true;
        d.cachedBlock_ = 0;
        return;
    }
    try {
        Begin();
    } catch (...) {
        // A constructor that throws never runs the destructor, so the half-begun change is undone
        // here.
        Abandon();
        throw;
    }
}

void ParadoxDriver::WriteScope::Begin() {
    ParadoxDriver& d = d_;
    // secondaryFiles_ is rebuilt below from the files this scope opens.
    d.secondaryFiles_.clear();
    // The change lock; a change that another program left half done is
    // undone before anything is read.
    change_.emplace(d.WritableTable(), d.path_);
    change_->Track(d.db_);
    // The fixed header and the .MB directory are saved to the journal before any write can touch
    // them.
    change_->Save(d.db_, 0, 0x58);
    if (d.mb_.IsOpen()) {
        change_->Track(d.mb_);
        change_->Save(d.mb_, 0, kMbDirectory);
    }
    if (d.keyed_) {
        // Whether the .PX is there is decided now, under the change lock:
        // another program may have built it since the table was opened, and
        // a link at its name is never followed.
        struct stat st;
        const bool present = ::lstat(d.pxPath_.c_str(), &st) == 0;
        if (present && S_ISLNK(st.st_mode)) throw Error(LinkRefusedMessage(d.pxPath_));
        if (present && !S_ISREG(st.st_mode))
            throw Error("Cannot write the primary index " + d.pxPath_ + ": not a regular file");
        // An index that was missing at open but has since been built by another program is checked
        // against this table before it is used.
        if (d.pxMissing_ && present && st.st_size > 0) {
            File built;
            built.Open(d.pxPath_, false, false);
            ReadTreeHeader(built, d.keyLen_, 1);  // throws when it is not an index of this table
            d.pxMissing_ = false;
            d.companions_.push_back(BaseName(d.pxPath_));
        }
        // pxBuilt_ lets Abandon remove the file again if the change is undone.
        if (d.pxMissing_) {
            // Built by this change; a change undone leaves it empty, as missing.
            d.CheckPrimaryIndexFits();
            if (present) {
                px_.Open(d.pxPath_, true, false);  // empty, left by a change undone
            } else {
                px_.Create(d.pxPath_, true);
            }
            pxBuilt_ = true;
        } else {
            px_.Open(d.pxPath_, true, false);
        }
        if (!px_.Writable()) throw Error("Cannot write the primary index " + d.pxPath_);
        change_->Track(px_);
        d.px_ = &px_;
    }
    // An index another program added or removed since the table opened
    // would be left out of date: the change is refused.
    std::vector<std::string> indexes, known;
    for (const auto& name : SecondaryIndexes(d.path_))
        if (ToUpperAscii(name)[name.size() - 3] == 'X') indexes.push_back(name);
    for (const auto& s : d.secondary_) known.push_back(s.xName);
    if (indexes != known)
        throw Error("The secondary indexes of " + d.path_ + " changed since the table was opened; open it again");
    // Room for every file is reserved ahead, since secondaryFiles_ keeps pointers to these
    // elements and a reallocation would leave them dangling.
    secondary_.reserve(2 * d.secondary_.size());
    for (const auto& s : d.secondary_) {
        for (const std::string* p : {&s.xPath, &s.yPath}) {
            secondary_.emplace_back();
            secondary_.back().Open(*p, true);
            if (!secondary_.back().Writable()) throw Error("Cannot write the index " + *p);
            change_->Track(secondary_.back());
            d.secondaryFiles_.push_back(&secondary_.back());
        }
    }
    // The driver points at the change before CatchUp and the index build, which run inside it.
    d.change_ = &*change_;
    d.CatchUp();
    if (d.pxMissing_) {
        // The missing primary index is built after CatchUp, from the chain as it now is.
        d.CreatePrimaryIndex(px_);
        d.pxCreated_ = true;
    }
}

ParadoxDriver::WriteScope::~WriteScope() {
    if (inBatch_) {
        // An unfinished write inside a batch marks the whole batch broken; CommitBatch and
        // PrepareBatch then roll it back.
        if (!finished_) d_.batchBroken_ = true;
        return;
    }
    if (finished_) {
        d_.change_ = nullptr;
        d_.px_ = nullptr;
        d_.secondaryFiles_.clear();
        d_.pxCreated_ = false;
        return;
    }
    // A scope left without Finish, for instance by an exception, undoes its change.
    Abandon();
}

void ParadoxDriver::WriteScope::Abandon() noexcept {
    // The driver's pointers into this scope are cleared first, since the scope and its files go
    // away.
    d_.change_ = nullptr;
    d_.px_ = nullptr;
    d_.secondaryFiles_.clear();
    d_.pxCreated_ = false;
    if (change_) change_->Rollback();  // still under the change lock
    try {
        // Only an index this change created, and that the rollback left empty, is removed; errors
        // doing so are ignored, as Abandon must not throw.
        if (pxBuilt_ && px_.IsOpen() && px_.Size() == 0) {
            px_.Close();
            RemoveFile(d_.pxPath_);  // the index this change began to build
        }
    } catch (const Error&) {
    }
    // The in-memory header and chain may describe writes that were just undone, so they are read
    // again.
    d_.Reload();
    change_.reset();
}

void ParadoxDriver::WriteScope::Finish() {
    if (inBatch_) {
        finished_ = true;
        return;
    }
    change_->Commit();
    finished_ = true;
    // An index created by this change becomes a known companion only once the change is committed.
    if (d_.pxCreated_) {
        d_.pxMissing_ = false;
        d_.companions_.push_back(BaseName(d_.pxPath_));
    }
    struct stat st;
    // Remembered so the next CatchUp does not take this driver's own writes for another program's.
    if (fstat(d_.db_.Fd(), &st) == 0) d_.lastMtime_ = st.st_mtim;
    d_.db_.ReadExact(0, d_.header_.data(), 0x58);
    d_.lastHeadBytes_.assign(d_.header_.begin(), d_.header_.begin() + 0x58);
}

void ParadoxDriver::CatchUp() {
    // Another editor may have changed the table since it was read.
    std::vector<uint8_t> fixed(0x58);
    ReadExactNow(db_, 0, fixed.data(), fixed.size());
    struct stat st;
    // The table counts as unchanged only when the modification time and the fixed header bytes
    // both match what was last seen.
    bool same = fstat(db_.Fd(), &st) == 0 && st.st_mtim.tv_sec == lastMtime_.tv_sec &&
                st.st_mtim.tv_nsec == lastMtime_.tv_nsec && fixed == lastHeadBytes_;
    if (!same) {
        // A changed record or header size means the table was restructured or replaced; the change
        // is refused instead of writing with the old layout.
        if (Le16(fixed.data()) != recordSize_ || Le16(fixed.data() + 2) != headerSize_)
            throw Error(TableReplacedMessage(BaseName(path_)));
        std::memcpy(header_.data(), fixed.data(), fixed.size());
        LoadChain();
        if (chainDamaged_) throw Error("The table " + path_ + " is damaged");
    }
    cachedBlock_ = 0;
}

// A batch is one WriteScope held open from BeginBatch to CommitBatch, its
// journal holding every write in memory until the commit. The primary index
// lists the first key of each block; the batch's writes move blocks, so it
// is written once, at the commit.
void ParadoxDriver::BeginBatch() {
    if (batch_) throw Error("Cannot change " + path_ + ": a batch of changes is already open");
    // The scope begins the change at once, so the batch holds the change lock until it commits or
    // rolls back.
    auto scope = std::make_unique<WriteScope>(*this, true);
    scope->HoldWrites();
    batchHold_.emplace(db_);
    batch_ = std::move(scope);
    batchBroken_ = false;
    // pxStale_ is set by writes of the batch that leave the primary index behind; the index is
    // rebuilt once, at commit or prepare.
    pxStale_ = false;
}

void ParadoxDriver::CommitBatch() {
    if (!batch_) throw Error("Cannot change " + path_ + ": no batch of changes is open");
    // A failed write leaves the batch broken: everything it did is rolled back and the commit
    // fails.
    if (batchBroken_) {
        RollbackBatch();
        throw Error("Cannot change " + path_ + ": a write of the batch failed; nothing was changed");
    }
    try {
        std::unique_ptr<WriteScope> scope = std::move(batch_);  // writes from here on are the commit's own
        try {
            if (pxStale_) RebuildPrimaryIndex();
            pxStale_ = false;
            scope->Finish();
            batchHold_.reset();
        } catch (...) {
            // The scope goes back into batch_ so that RollbackBatch below can undo it.
            batch_ = std::move(scope);
            throw;
        }
    } catch (...) {
        RollbackBatch();
        throw;
    }
}

bool ParadoxDriver::PrepareBatch(const std::string& decision) {
    if (!batch_) throw Error("Cannot change " + path_ + ": no batch of changes is open");
    if (batchBroken_) {
        RollbackBatch();
        throw Error("Cannot change " + path_ + ": a write of the batch failed; nothing was changed");
    }
    try {
        // The primary index is brought up to date before the batch is prepared; any failure rolls
        // the whole batch back.
        if (pxStale_) RebuildPrimaryIndex();
        pxStale_ = false;
        batch_->Prepare(decision);
    } catch (...) {
        RollbackBatch();
        throw;
    }
    return true;
}

void ParadoxDriver::RollbackBatch() noexcept {
    if (!batch_) return;
    std::unique_ptr<WriteScope> scope = std::move(batch_);
    batchBroken_ = false;
    pxStale_ = false;
    // The scope was neither finished nor part of an outer batch, so its destructor abandons the
    // change.
    scope.reset();  // every file back as it was, the table read again
    batchHold_.reset();
}

void ParadoxDriver::Reload() noexcept {
    // After a change was rolled back: what the files hold again.
    cachedBlock_ = 0;
    // A zero time makes the next CatchUp see a difference and read the table again.
    lastMtime_ = {};
    // Errors are swallowed because Reload runs from noexcept rollbacks.
    try {
        db_.ReadExact(0, header_.data(), 0x58);
        LoadChain();
    } catch (...) {
    }
}

uint32_t ParadoxDriver::Update(uint32_t lockedSlot, const FieldChanges& changes) {
    WriteScope scope(*this);
    // The slot is looked up again inside the change, after CatchUp has read any writes of other
    // programs.
    const uint32_t slot = Relocate(lockedSlot);
    std::vector<uint8_t> oldRec(recordSize_), rec(recordSize_);
    ReadRecord(slot, oldRec.data());
    rec = oldRec;
    std::vector<std::pair<int, std::string>> blobs;
    ApplyChanges(rec.data(), changes, blobs, true);
    uint32_t result = slot;
    // The key is the first keyLen_ bytes of the record; only a change there moves the record.
    bool keyMoved = keyed_ && std::memcmp(rec.data(), oldRec.data(), size_t(keyLen_)) != 0;
    uint32_t target = 0;
    if (keyMoved) {
        bool equal;
        target = FindKey(rec.data(), equal);
        // A new key that another record already has is refused before anything is written.
        if (equal) throw Error("Key violation.");
        // The blocks around both positions and the index are saved to the journal before any
        // write.
        SaveAround(target);
        SaveIndex();
    }
    SaveAround(slot);
    SaveBlobHeads(oldRec.data(), &blobs);
    std::vector<uint32_t> oldPtrs;
    // StoreBlobs returns the .MB references the new values replace; they are freed only after the
    // record is written, so no stored record ever points at a freed blob.
    StoreBlobs(rec.data(), blobs, oldPtrs);
    if (!keyMoved) {
        size_t bi = BlockIndexOf(slot);
        std::vector<uint8_t> buf;
        ReadBlock(blocks_[bi].number, buf);
        // Example: a block whose first slot is 40, slot 43 and 30-byte records put the record at
        // byte 6 + 3 * 30 = 96 of the block.
        std::memcpy(buf.data() + 6 + size_t(slot - blocks_[bi].first) * recordSize_, rec.data(), recordSize_);
        WriteBlock(blocks_[bi].number, buf);
    } else {
        // The record under its new key goes in first, then the old one goes
        // (the journal undoes both when the change does not finish).
        InsertAt(target, rec.data());
        bool equal;
        uint32_t old = FindKey(oldRec.data(), equal);
        if (!equal) throw Error("The table " + path_ + " is damaged: a record under its old key is gone");
        RemoveAt(old);  // never both records: without this the change is undone
        bool found;
        // Inserting and removing shift slots, so the record's final slot is looked up by its new
        // key.
        result = FindKey(rec.data(), found);
        RebuildPrimaryIndex();
    }
    for (uint32_t p : oldPtrs) FreeBlob(p);
    // The secondary indexes get both the old and the new record.
    UpdateIndexes(oldRec.data(), rec.data(), result, slot);
    scope.Finish();
    auto held = held_.find(lockedSlot);
    // The held copy follows the record as written, so a later Relocate still matches it.
    if (held != held_.end()) held->second.rec = rec;  // a second post goes to the record as written
    return result;
}

uint32_t ParadoxDriver::Append(const FieldChanges& values) {
    WriteScope scope(*this);
    std::vector<uint8_t> rec(recordSize_, 0);
    std::vector<std::pair<int, std::string>> blobs;
    ApplyChanges(rec.data(), values, blobs, true);
    uint32_t nextAuto = 0;
    if (autoIncCol_ >= 0) {
        // The last autoincrement value is kept at 0x49 in the header; the new record gets one
        // more, and any value the caller gave is replaced.
        nextAuto = Le32(header_.data() + 0x49) + 1;
        if (nextAuto > 2147483647u) throw Error("The autoincrement counter of " + path_ + " is exhausted");
        EncodeInt(nextAuto, rec.data() + cols_[size_t(autoIncCol_)].offset, 4);
    }
    // Unkeyed records go at the end; keyed ones at the place their key sorts to.
    uint32_t pos = total_;
    if (keyed_) {
        bool equal;
        pos = FindKey(rec.data(), equal);
        if (equal) throw Error("Key violation.");
    }
    SaveAround(pos);
    if (keyed_) SaveIndex();
    std::vector<uint32_t> oldPtrs;
    StoreBlobs(rec.data(), blobs, oldPtrs);
    if (autoIncCol_ >= 0) {
        // The counter is patched in place in the header, before the record is inserted.
        PutLe32(header_.data() + 0x49, nextAuto);
        Patch(0x49, 4);
    }
    uint32_t slot = InsertAt(pos, rec.data());
    // A keyed insert can split or shift blocks, so the primary index is rebuilt from the new
    // chain.
    if (keyed_) RebuildPrimaryIndex();
    UpdateIndexes(nullptr, rec.data(), slot);
    scope.Finish();
    return slot;
}

void ParadoxDriver::Delete(uint32_t lockedSlot) {
    WriteScope scope(*this);
    const uint32_t slot = Relocate(lockedSlot);
    std::vector<uint8_t> rec(recordSize_);
    ReadRecord(slot, rec.data());
    SaveAround(slot);
    SaveBlobHeads(rec.data(), nullptr);
    if (keyed_) SaveIndex();
    RemoveAt(slot);
    if (keyed_) RebuildPrimaryIndex();
    if (mb_.IsOpen() && mb_.Writable()) {
        for (const auto& c : cols_) {
            if (!IsBlobCode(c.type)) continue;
            const uint8_t* p = rec.data() + c.offset;
            uint32_t ptr = Le32(p + c.size - 10), len = Le32(p + c.size - 6);
            // Only a blob longer than the part kept in the record, with a non-zero reference, has
            // a .MB block to free; shorter ones live wholly in the record.
            if (len > uint32_t(c.size - 10) && ptr) FreeBlob(ptr);
        }
    }
    // The record's old contents are removed from the secondary indexes.
    UpdateIndexes(rec.data(), nullptr, 0, slot);
    scope.Finish();
}

}  // namespace paradox

std::unique_ptr<TableDriver> OpenParadox(const std::string& path, const OpenOptions& options) {
    // An exception from Open leaves the driver to be destroyed, and no handle is returned.
    auto d = std::make_unique<paradox::ParadoxDriver>(path, options);
    d->Open();
    return d;
}

}  // namespace engine
