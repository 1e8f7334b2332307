// The Paradox driver (.DB tables of Paradox 3.0 to 7, their .MB blob files
// and the primary index .PX of keyed tables).
//
// Layout in short: a header (field list, counts, chain ends), then data
// blocks of 1-32 KB linked into a chain; records are packed from byte 6 of a
// block. Keyed tables keep records in key order along the chain, and the
// .PX holds the first key of every data block. Slots are positions in the
// chain order.
//
// Writes go block by block, each block written whole with one pwrite, in an
// order that leaves a readable table at every instant: a new block is written
// before anything links to it, a record is linked in by rewriting the one
// block that points at it, header counts come last. Header fields are patched
// in place; the header is never rewritten as a whole.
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

#include "engine/driver.h"
#include "engine/coding.h"
#include "engine/file.h"
#include "engine/journal.h"
#include "engine/messages.h"
#include "engine/paradox_crypt.h"
#include "engine/paradox_format.h"
#include "engine/session.h"

namespace engine {
namespace paradox {

double DecodeDouble(const uint8_t* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    if (u & 0x8000000000000000ull)
        u &= ~0x8000000000000000ull;
    else
        u = ~u;
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

void EncodeDouble(double v, uint8_t* p) {
    uint64_t u;
    if (v == 0) v = 0;  // no negative zero
    std::memcpy(&u, &v, 8);
    if (u & 0x8000000000000000ull)
        u = ~u;
    else
        u |= 0x8000000000000000ull;
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(u);
        u >>= 8;
    }
}

// Nibble k of a BCD value (0 and 1 are the sign/decimals byte).
static int Nibble(const uint8_t* p, int k) { return (k & 1) ? (p[k / 2] & 0x0F) : (p[k / 2] >> 4); }

bool BcdText(const uint8_t* p, std::string& out) {
    bool positive = (p[0] & 0x80) != 0;
    int decimals = p[0] & 0x3F;
    if (decimals > 32) return false;
    // Writers leave non-decimal nibbles after the digits they wrote: the
    // digits before the first of them are the value, the rest reads as 0.
    char digits[32];
    bool valid = true, zero = true;
    for (int k = 0; k < 32; ++k) {
        int d = Nibble(p, k + 2);
        if (!positive) d ^= 0x0F;
        if (d > 9) valid = false;
        if (!valid) d = 0;
        if (d) zero = false;
        digits[k] = char('0' + d);
    }
    const int intDigits = 32 - decimals;
    int first = 0;
    while (first < intDigits - 1 && digits[first] == '0') ++first;
    out.clear();
    if (!positive && !zero) out += '-';
    if (intDigits == 0) out += '0';
    out.append(digits + first, size_t(intDigits - first));
    if (decimals) {
        out += '.';
        out.append(digits + intDigits, size_t(decimals));
    }
    return true;
}

bool DecodeBcd(const uint8_t* p, double& out) {
    std::string text;
    if (!BcdText(p, text)) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc();
}

bool EncodeBcd(double v, int decimals, uint8_t* p) {
    if (!std::isfinite(v) || decimals < 0 || decimals > 32) return false;
    bool negative = v < 0;
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, std::fabs(v), std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return false;
    std::string_view s(text, size_t(r.ptr - text));
    size_t dot = s.find('.');
    std::string_view ip = s.substr(0, dot), fp = dot == std::string_view::npos ? "" : s.substr(dot + 1);
    while (ip.size() > 1 && ip[0] == '0') ip.remove_prefix(1);
    if (ip == "0") ip = "";
    if (int(ip.size()) > 32 - decimals) return false;
    bool zero = ip.empty() && fp.find_first_not_of('0') == std::string_view::npos;
    if (zero) negative = false;
    std::memset(p, 0, 17);
    int digits[32] = {};
    int intDigits = 32 - decimals;
    for (size_t i = 0; i < ip.size(); ++i) digits[intDigits - int(ip.size()) + int(i)] = ip[i] - '0';
    for (size_t i = 0; i < fp.size() && int(i) < decimals; ++i) digits[intDigits + int(i)] = fp[i] - '0';
    p[0] = uint8_t((negative ? 0x40 : 0xC0) | decimals);
    for (int k = 0; k < 32; ++k) {
        int d = negative ? (digits[k] ^ 0x0F) : digits[k];
        int nib = k + 2;
        if (nib & 1)
            p[nib / 2] |= uint8_t(d);
        else
            p[nib / 2] |= uint8_t(d << 4);
    }
    return true;
}

}  // namespace paradox

namespace {

using namespace paradox;

// Record locks follow the record, not its slot: the locked byte is
// kRecordLockBase + a hash of the key (keyed tables) or of the record's
// bytes (unkeyed tables), so that a lock stays on its record when other
// changes move it to another slot.
constexpr uint64_t kRecordLockBase = 0x40000000;
constexpr uint64_t kRecordLockSpan = 0x3FFFFFFF;

constexpr uint32_t kMbUnit = 4096;
constexpr size_t kMbDirectory = 512;  // head and entry list of a block of small blobs, whole 256-byte pieces

// The secondary indexes (.Xnn/.Ynn/.XGn/.YGn) of the table that lie beside it.
std::vector<std::string> SecondaryIndexes(const std::string& path) {
    std::string base = BaseName(path);
    size_t dot = base.find_last_of('.');
    std::string stem = ToUpperAscii(dot == std::string::npos ? base : base.substr(0, dot));
    std::vector<std::string> found;
    DIR* d = opendir(DirOf(path).c_str());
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
    char code[8];
    snprintf(code, sizeof code, "0x%02X", type);
    return code;
}

struct Column {
    uint8_t type = 0;
    int size = 0;     // bytes in the record
    int offset = 0;   // in the record
    int def = -1;     // index in Fields(), -1 when not reported
    std::string name;
};

struct BlockRef {
    uint16_t number = 0;
    uint16_t count = 0;
    uint32_t first = 0;  // slot of its first record
};

class ParadoxDriver final : public TableDriver {
public:
    ParadoxDriver(const std::string& path, const OpenOptions& options) : path_(path), options_(options) {}

    void Open();

    const std::vector<FieldDef>& Fields() const override { return defs_; }
    const CodePage& Codepage() const override { return *cp_; }
    bool ReadOnly() const override { return !reasons_.empty(); }
    std::vector<std::string> ReadOnlyReasons() const override { return reasons_; }
    TableFacts Facts() const override;
    size_t RecordSize() const override { return recordSize_; }
    uint32_t SlotCount() const override { return total_; }
    void Refresh() override;
    bool ReadRecord(uint32_t slot, uint8_t* buf) override;
    void Scan(const std::function<bool(uint32_t, const uint8_t*)>& fn) override;
    Value GetValue(const uint8_t* rec, int field) override;
    void GetRaw(const uint8_t* rec, int field, RawValue& out) const override;
    void CheckValue(int field, const Value& value) const override;
    void Lock(uint32_t slot) override;
    void Unlock(uint32_t slot) override;
    uint32_t Update(uint32_t slot, const FieldChanges& changes) override;
    uint32_t Append(const FieldChanges& values) override;
    void Delete(uint32_t slot) override;
    bool StableSlots() const override { return !keyed_; }
    bool MayHaveDeletedSlots() const override { return false; }

private:
    [[noreturn]] void Damaged(const std::string& why) const {
        throw Error("Cannot open " + path_ + ": the Paradox table is damaged (" + why + ")");
    }
    void ReadHeader();
    void LoadChain();
    void CheckPrimaryIndex();
    struct IndexHeader {
        uint16_t headerSize = 0;
        uint32_t blockSize = 0;
        uint32_t key = 0;
        std::vector<uint8_t> head;
    };
    IndexHeader ReadIndexHeader(const File& px) const;
    void UnlockPassword();
    uint64_t BlockOffset(uint16_t n) const { return uint64_t(headerSize_) + uint64_t(n - 1) * blockSize_; }
    // Reads a data block, decrypted; bytes beyond the end of the file read as 0.
    void ReadBlock(uint16_t n, std::vector<uint8_t>& buf) const;
    void WriteBlock(uint16_t n, std::vector<uint8_t> buf);
    size_t BlockIndexOf(uint32_t slot) const;
    int Capacity() const { return int((blockSize_ - 6) / recordSize_); }
    void RecomputeFirsts();

    bool ReadBlob(const uint8_t* field, int size, std::string& out) const;
    uint32_t WriteBlob(const std::string& data);
    void FreeBlob(uint32_t ptr);
    void PatchMbCounter(uint16_t& mod);

    void Encode(const Column& c, const Value& v, uint8_t* dst, std::vector<std::pair<int, std::string>>* blobs) const;
    void ApplyChanges(uint8_t* rec, const FieldChanges& changes, std::vector<std::pair<int, std::string>>& blobs,
                      bool skipReadOnly) const;
    void StoreBlobs(uint8_t* rec, const std::vector<std::pair<int, std::string>>& blobs, std::vector<uint32_t>& oldPtrs);

    // One change to the table is one atomic unit across the .DB, .MB and
    // .PX: the scope holds the table's change lock and a journal, and first
    // catches up with what other programs wrote. Finish commits; leaving
    // the scope without it puts every file back and re-reads the table.
    File& WritableTable();
    void CatchUp();
    void Reload() noexcept;
    class WriteScope {
    public:
        explicit WriteScope(ParadoxDriver& d);
        ~WriteScope();
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;
        void Finish();

    private:
        ParadoxDriver& d_;
        ChangeLock lock_;
        File px_;
        std::optional<Journal> journal_;
        bool finished_ = false;
    };
    // Every write of a change goes through its journal.
    void Write(File& f, uint64_t offset, const void* data, size_t n) { journal_->Write(f, offset, data, n); }
    // Keeps the blocks around the one holding `pos` (and the header) in the
    // journal up front, so that a change costs one journal flush.
    void SaveAround(uint32_t pos);
    // The same for the .PX, rewritten whole by a change that moves records,
    // and for the blob-file blocks that hold the blobs of `rec` that a
    // change frees (all of them, or those in `fields`).
    void SaveIndex() { journal_->Save(*px_, 0, px_->Size()); }
    void SaveBlobHeads(const uint8_t* rec, const std::vector<std::pair<int, std::string>>* fields);
    Journal* journal_ = nullptr;
    File* px_ = nullptr;
    void WriteHeaderCounts();
    void Patch(size_t offset, size_t n);
    uint16_t NewBlockNumber();
    // Structural operations; positions are slots.
    uint32_t InsertAt(uint32_t pos, const uint8_t* rec);
    void RemoveAt(uint32_t pos);
    // The record locked at `slot`, wherever it is now; throws when it went
    // or changed since it was locked.
    uint32_t Relocate(uint32_t slot);
    uint64_t LockByteOf(const uint8_t* rec) const;
    bool SameRecordAt(uint32_t pos, const std::vector<uint8_t>& want);
    struct Held {
        std::vector<uint8_t> rec;  // the record as it was when locked (and as written since)
        uint64_t lockByte = 0;
        uint32_t total = 0;        // records in the table then
    };
    std::map<uint32_t, Held> held_;  // by the slot the caller locked
    // Keyed tables: where a key goes (first slot whose key is not less), and
    // whether an equal key is there.
    uint32_t FindKey(const uint8_t* key, bool& equal);
    int CompareKeys(const uint8_t* a, const uint8_t* b) const;
    void ReadKeyAt(uint32_t slot, std::vector<uint8_t>& key);
    void RebuildPrimaryIndex();

    std::string path_;
    OpenOptions options_;
    File db_;
    File mb_;
    std::string pxPath_;
    std::vector<uint8_t> header_;
    std::vector<Column> cols_;
    std::vector<FieldDef> defs_;
    const CodePage* cp_ = nullptr;
    std::vector<std::string> reasons_;  // why the table is read-only; empty when writable
    std::vector<std::string> damage_;   // faults found and worked around
    std::vector<std::string> companions_;
    CodePageSource cpSource_ = CodePageSource::Marked;
    std::vector<int> colOfField_;       // Fields() index -> cols_ index
    void ReadOnlyBecause(std::string reason) {
        if (std::find(reasons_.begin(), reasons_.end(), reason) == reasons_.end()) reasons_.push_back(std::move(reason));
    }
    const Column* ColumnOf(int field) const {
        return field >= 0 && size_t(field) < colOfField_.size() ? &cols_[size_t(colOfField_[size_t(field)])] : nullptr;
    }
    bool keyed_ = false;
    bool asciiOrder_ = true;
    uint8_t version_ = 0;
    uint16_t recordSize_ = 0;
    uint16_t headerSize_ = 0;
    uint32_t blockSize_ = 0;
    uint16_t numFields_ = 0;
    uint16_t keyFields_ = 0;
    int keyLen_ = 0;
    uint32_t key_ = 0;  // encryption key, 0 when plain
    int autoIncCol_ = -1;

    std::vector<BlockRef> blocks_;
    uint32_t total_ = 0;
    bool chainDamaged_ = false;
    mutable std::vector<uint8_t> cache_;
    mutable uint16_t cachedBlock_ = 0;
    struct timespec lastMtime_ = {};
    std::vector<uint8_t> lastHeadBytes_;
};

// ---- opening ---------------------------------------------------------------

void ParadoxDriver::ReadHeader() {
    uint64_t size = db_.Size();
    if (size < 0x58) throw Error("Cannot open " + path_ + ": not a Paradox table");
    uint8_t fixed[0x58];
    db_.ReadExact(0, fixed, sizeof fixed);
    uint8_t type = fixed[4];
    if (type != 0 && type != 2) throw Error("Cannot open " + path_ + ": not a Paradox table");
    recordSize_ = Le16(fixed);
    headerSize_ = Le16(fixed + 2);
    uint8_t kb = fixed[5];
    if (kb < 1 || kb > 32) throw Error("Cannot open " + path_ + ": not a Paradox table");
    blockSize_ = uint32_t(kb) * 1024;
    if (headerSize_ < 0x58 || headerSize_ > size) Damaged("header size");
    header_.assign(headerSize_, 0);
    db_.ReadExact(0, header_.data(), headerSize_);
    const uint8_t* h = header_.data();
    keyed_ = type == 0;
    version_ = h[0x39];
    numFields_ = Le16(h + 0x21);
    keyFields_ = Le16(h + 0x23);
    bool ext = version_ >= 5;
    size_t pos = ext ? 0x78 : 0x58;
    if (numFields_ == 0 || pos + 2 * size_t(numFields_) > headerSize_) Damaged("field list");
    if (keyFields_ > numFields_ || (keyed_ && keyFields_ == 0)) Damaged("key fields");
    if (recordSize_ == 0 || recordSize_ + 6u > blockSize_) Damaged("record size");
    int offset = 0;
    for (int i = 0; i < numFields_; ++i) {
        Column c;
        c.type = h[pos + 2 * i];
        c.size = h[pos + 2 * i + 1];
        if (c.type == pxBcd) c.size = 17;
        if (c.size == 0) Damaged("field size");
        if (IsBlobCode(c.type) && c.size < 10) Damaged("blob field size");
        c.offset = offset;
        offset += c.size;
        cols_.push_back(c);
    }
    if (offset != recordSize_) Damaged("record size");
    for (int i = 0; i < keyFields_; ++i) keyLen_ += cols_[size_t(i)].size;
    key_ = ext ? Le32(h + 0x5C) : Le32(h + 0x25);
    int cpNumber = ext ? Le16(h + 0x6A) : 0;
    cpSource_ = cpNumber ? CodePageSource::Marked : CodePageSource::Default;
    if (options_.CodePage) {
        cpNumber = options_.CodePage;
        cpSource_ = CodePageSource::Chosen;
    }
    if (cpNumber && !CodePage::Supported(cpNumber))
        ReadOnlyBecause("no converter for code page " + std::to_string(cpNumber));
    cp_ = cpNumber ? &CodePage::Get(cpNumber) : &CodePage::Ansi();
    asciiOrder_ = h[0x29] == 0;

    // Names: after the descriptors, a table-name pointer, one pointer per
    // field and the table name.
    size_t namePos = pos + 2 * size_t(numFields_) + 4 + 4 * size_t(numFields_) + (version_ >= 12 ? 261 : 79);
    for (int i = 0; i < numFields_; ++i) {
        std::string raw;
        if (namePos < headerSize_) {
            const uint8_t* start = h + namePos;
            const void* end = std::memchr(start, 0, headerSize_ - namePos);
            size_t n = end ? size_t(static_cast<const uint8_t*>(end) - start) : headerSize_ - namePos;
            raw.assign(reinterpret_cast<const char*>(start), n);
            namePos += n + 1;
        }
        std::string name = cp_->ToUtf8(raw);
        if (name.empty()) name = "Field" + std::to_string(i + 1);
        cols_[size_t(i)].name = name;
    }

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
        case pxMemo: d.Type = ftMemo; d.Size = c.size - 10; break;
        case pxBlob: d.Type = ftBlob; d.Size = c.size - 10; break;
        case pxFmtMemo: d.Type = ftFmtMemo; d.Size = c.size - 10; break;
        case pxOle: d.Type = ftParadoxOle; d.Size = c.size - 10; break;
        case pxGraphic: d.Type = ftGraphic; d.Size = c.size - 10; break;
        case pxTime: if (c.size != 4) continue; d.Type = ftTime; break;
        case pxTimestamp: if (c.size != 8) continue; d.Type = ftDateTime; break;
        case pxAutoInc: if (c.size != 4) continue; d.Type = ftAutoInc; d.ReadOnly = true; autoIncCol_ = int(i); break;
        case pxBcd: d.Type = ftBCD; d.Size = h[pos + 2 * i + 1]; d.Decimals = d.Size; if (d.Size > 32) continue; break;
        case pxBytes: d.Type = ftBytes; d.Size = c.size; break;
        default: continue;  // a type this engine does not know: not shown
        }
        if (c.type == pxDate && c.size != 4) continue;
        if (c.type == pxLogical && c.size != 1) continue;
        c.def = int(defs_.size());
        defs_.push_back(d);
        colOfField_.push_back(int(i));
    }
    if (defs_.empty()) Damaged("no known fields");
}

void ParadoxDriver::ReadBlock(uint16_t n, std::vector<uint8_t>& buf) const {
    buf.assign(blockSize_, 0);
    size_t got = db_.ReadAt(BlockOffset(n), buf.data(), blockSize_);
    if (got < blockSize_) std::memset(buf.data() + got, 0, blockSize_ - got);
    if (key_) DecryptDbBlock(buf.data(), blockSize_, key_, n);
}

void ParadoxDriver::WriteBlock(uint16_t n, std::vector<uint8_t> buf) {
    if (cachedBlock_ == n) cachedBlock_ = 0;
    if (key_) EncryptDbBlock(buf.data(), blockSize_, key_, n);
    Write(db_, BlockOffset(n), buf.data(), blockSize_);
}

void ParadoxDriver::LoadChain() {
    blocks_.clear();
    total_ = 0;
    chainDamaged_ = false;
    cachedBlock_ = 0;
    uint64_t size = db_.Size();
    uint64_t inFile = size > headerSize_ ? (size - headerSize_ + blockSize_ - 1) / blockSize_ : 0;
    if (inFile > 0xFFFF) inFile = 0xFFFF;
    std::vector<bool> seen(size_t(inFile) + 1, false);
    uint16_t n = Le16(header_.data() + 0x0E);
    std::vector<uint8_t> buf;
    int maxAdd = int(blockSize_) - 6 - recordSize_;
    while (n != 0) {
        if (n > inFile || seen[n]) {
            chainDamaged_ = true;  // points outside the file or back into the chain
            break;
        }
        seen[n] = true;
        uint8_t head[6];
        if (key_) {
            ReadBlock(n, buf);
            std::memcpy(head, buf.data(), 6);
        } else {
            std::memset(head, 0, 6);
            db_.ReadAt(BlockOffset(n), head, 6);
        }
        int add = int16_t(Le16(head + 4));
        uint16_t count = 0;
        if (add >= 0) {
            if (add % recordSize_ != 0 || add > maxAdd)
                chainDamaged_ = true;  // not a sane record count: skipped
            else
                count = uint16_t(add / recordSize_ + 1);
        } else if (add != -int(recordSize_)) {
            chainDamaged_ = true;
        }
        if (uint64_t(total_) + count > uint64_t(INT32_MAX)) {
            chainDamaged_ = true;  // more records than a view can number
            break;
        }
        blocks_.push_back({n, count, total_});
        total_ += count;
        n = Le16(head);
    }
}

void ParadoxDriver::RecomputeFirsts() {
    total_ = 0;
    for (auto& b : blocks_) {
        b.first = total_;
        total_ += b.count;
    }
}

void ParadoxDriver::CheckPrimaryIndex() {
    pxPath_ = FindCompanion(path_, ".px");
    if (pxPath_.empty()) {
        ReadOnlyBecause("the primary index " + BaseName(path_.substr(0, path_.find_last_of('.'))) + ".PX is missing");
        return;
    }
    companions_.push_back(BaseName(pxPath_));
    File px;
    try {
        px.Open(pxPath_, db_.Writable());
    } catch (const Error&) {
        ReadOnlyBecause("the primary index " + BaseName(pxPath_) + " cannot be read");
        return;
    }
    if (db_.Writable() && !px.Writable()) ReadOnlyBecause("the primary index " + BaseName(pxPath_) + " is not writable");
    try {
        ReadIndexHeader(px);
    } catch (const Error&) {
        ReadOnlyBecause("the primary index " + BaseName(pxPath_) + " has a damaged header");
        damage_.push_back("the header of " + BaseName(pxPath_) + " is damaged");
    }
}

ParadoxDriver::IndexHeader ParadoxDriver::ReadIndexHeader(const File& px) const {
    // Checked each time it is read: another program may have rewritten it.
    uint8_t h[0x58];
    IndexHeader r;
    uint64_t size = px.Size();
    bool ok = px.ReadAt(0, h, sizeof h) == sizeof h && h[4] == 1 && Le16(h) == keyLen_ + 6 && h[5] >= 1 &&
              h[5] <= 32 && Le16(h + 2) >= 0x58 && Le16(h + 2) <= size;
    if (ok) {
        r.headerSize = Le16(h + 2);
        r.blockSize = uint32_t(h[5]) * 1024;
        r.key = Le32(h + 0x25);
        ok = (r.blockSize - 6) / (size_t(keyLen_) + 6) >= 2;
    }
    if (!ok) throw Error("The primary index " + px.Path() + " is damaged");
    r.head.resize(r.headerSize);
    px.ReadExact(0, r.head.data(), r.headerSize);
    return r;
}

void ParadoxDriver::UnlockPassword() {
    if (!key_) return;
    std::string found;
    const CodePage* cp = cp_;
    uint32_t key = key_;
    bool ok = Session::Default().FindPassword(path_, [&](const std::string& pw) {
        if (PasswordChecksum(pw) == key) return true;
        std::string local;
        return cp->FromUtf8(pw, local) && local != pw && PasswordChecksum(local) == key;
    }, found);
    WipeString(found);
    if (!ok) throw Error("Cannot open " + path_ + ": the table is protected by a password and no valid password was given");
}

void ParadoxDriver::Open() {
    RecoverAtOpen(path_);  // a change that a crash left half done is undone first
    db_.Open(path_, true);
    ReadHeader();
    UnlockPassword();
    const uint8_t* h = header_.data();
    const std::string name = BaseName(path_);
    if (!db_.Writable()) ReadOnlyBecause("the file " + name + " is not writable");
    if (h[0x38]) ReadOnlyBecause(name + " is write-protected");
    if (h[0x14] || h[0x2A]) ReadOnlyBecause("the header of " + name + " marks the table as needing a rebuild");
    if (h[0x4F]) ReadOnlyBecause("the header of " + name + " marks its indexes as out of date");
    if (version_ < 3 || version_ > 12) ReadOnlyBecause(name + " has an unknown version id " + std::to_string(version_));
    bool hasBlobs = std::any_of(cols_.begin(), cols_.end(), [](const Column& c) { return IsBlobCode(c.type); });
    if (hasBlobs) {
        std::string mb = FindCompanion(path_, ".mb");
        if (mb.empty()) {
            ReadOnlyBecause("the blob file " + BaseName(path_.substr(0, path_.find_last_of('.'))) + ".MB is missing");
        } else {
            companions_.push_back(BaseName(mb));
            try {
                mb_.Open(mb, db_.Writable());
                if (db_.Writable() && !mb_.Writable()) ReadOnlyBecause("the blob file " + BaseName(mb) + " is not writable");
                if (mb_.Size() < kMbUnit) {
                    ReadOnlyBecause("the blob file " + BaseName(mb) + " is damaged");
                    damage_.push_back("the blob file " + BaseName(mb) + " is shorter than its head block");
                }
            } catch (const Error&) {
                ReadOnlyBecause("the blob file " + BaseName(mb) + " cannot be read");
            }
        }
    }
    for (const auto& c : cols_)
        if (c.def < 0)
            ReadOnlyBecause("unknown column type " + StoredTypeName(c.type) + " of size " + std::to_string(c.size) +
                            " in field " + c.name);
    if (keyed_) CheckPrimaryIndex();
    for (const auto& index : SecondaryIndexes(path_)) {
        companions_.push_back(index);
        ReadOnlyBecause(index + " is an index of this table that Varnock does not maintain");
    }
    LoadChain();
    if (chainDamaged_) {
        ReadOnlyBecause("the block chain of " + name + " is damaged");
        damage_.push_back("the block chain of " + name + " is damaged; only the records before the fault are shown");
    }
    if (Le32(h + 0x06) != total_)
        damage_.push_back("the header of " + name + " announces " + std::to_string(Le32(h + 0x06)) +
                          " records, the blocks hold " + std::to_string(total_));
    cache_.assign(blockSize_, 0);
    struct stat st;
    if (fstat(db_.Fd(), &st) == 0) lastMtime_ = st.st_mtim;
    lastHeadBytes_.assign(header_.begin(), header_.begin() + 0x58);
}

TableFacts ParadoxDriver::Facts() const {
    TableFacts f;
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

size_t ParadoxDriver::BlockIndexOf(uint32_t slot) const {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), slot,
                               [](uint32_t s, const BlockRef& b) { return s < b.first; });
    size_t i = size_t(it - blocks_.begin()) - 1;
    while (blocks_[i].count == 0 || slot >= blocks_[i].first + blocks_[i].count) ++i;  // skip empty blocks
    return i;
}

bool ParadoxDriver::ReadRecord(uint32_t slot, uint8_t* buf) {
    if (slot >= total_) return false;
    const BlockRef& b = blocks_[BlockIndexOf(slot)];
    if (cachedBlock_ != b.number) {
        ReadBlock(b.number, cache_);
        cachedBlock_ = b.number;
    }
    std::memcpy(buf, cache_.data() + 6 + size_t(slot - b.first) * recordSize_, recordSize_);
    return true;
}

void ParadoxDriver::Scan(const std::function<bool(uint32_t, const uint8_t*)>& fn) {
    std::vector<uint8_t> buf;
    for (const auto& b : blocks_) {
        if (!b.count) continue;
        ReadBlock(b.number, buf);
        for (uint32_t i = 0; i < b.count; ++i)
            if (!fn(b.first + i, buf.data() + 6 + size_t(i) * recordSize_)) return;
    }
}

// ---- values ----------------------------------------------------------------

void ParadoxDriver::GetRaw(const uint8_t* rec, int field, RawValue& out) const {
    out = RawValue();
    const Column* c = ColumnOf(field);
    if (!c) return;
    const uint8_t* p = rec + c->offset;
    switch (c->type) {
    case pxAlpha: {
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
        if (AllZero(p, size_t(c->size))) return;
        out.kind = Value::Bytes;
        out.p = reinterpret_cast<const char*>(p);
        out.n = size_t(c->size);
        return;
    default:
        break;
    }
    if (IsBlobCode(c->type)) {
        uint32_t len = Le32(p + c->size - 6);
        if (len == 0) return;
        out.kind = Value::Bytes;
        out.n = len;
        return;
    }
    if (c->type == pxBcd) {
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
    case pxLogical: out.kind = Value::Bool; out.b = (p[0] & 0x7F) != 0; break;
    case pxTimestamp: {
        double ms = DecodeDouble(p);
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
        if (c->type == pxBcd) {
            BcdText(rec + c->offset, v.s);
        } else if (c->type == pxCurrency) {
            // Money keeps four decimals.
            char text[400];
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
    if (raw.p) return Value::MakeBytes(std::string(raw.p, raw.n));
    std::string data;
    if (!ReadBlob(rec + c->offset, c->size, data))
        throw Error("The value of field '" + c->name + "' is damaged: its blob is missing from " +
                    (mb_.IsOpen() ? mb_.Path() : std::string("the blob file")));
    if (c->type == pxMemo) {
        while (!data.empty() && data.back() == '\0') data.pop_back();
        return Value::MakeText(cp_->ToUtf8(data));
    }
    if (c->type == pxFmtMemo) return Value::MakeText(cp_->ToUtf8(data));  // all the bytes the record states
    return Value::MakeBytes(std::move(data));
}

bool ParadoxDriver::ReadBlob(const uint8_t* field, int size, std::string& out) const {
    int lead = size - 10;
    uint32_t ptr = Le32(field + lead), len = Le32(field + lead + 4);
    if (len <= uint32_t(lead)) {
        out.assign(reinterpret_cast<const char*>(field), len);
        return true;
    }
    if (!mb_.IsOpen()) return false;
    // The last block of the file may stop where its data stops (pxlib does
    // not pad it): what counts is that the blob's own bytes are there.
    uint64_t mbSize = mb_.Size();
    uint64_t off = ptr & ~0xFFu;
    uint32_t index = ptr & 0xFF;
    if (off == 0 || off % kMbUnit || off + 12 > mbSize) return false;
    std::vector<uint8_t> block(kMbUnit, 0);
    mb_.ReadAt(off, block.data(), kMbUnit);
    if (key_) DecryptMbBytes(block.data(), kMbUnit, key_);
    if (index == 0xFF) {
        if (block[0] != 2) return false;
        uint64_t units = Le16(block.data() + 1);
        uint32_t blen = Le32(block.data() + 3);
        if (blen != len || 9 + uint64_t(len) > units * kMbUnit || off + 9 + uint64_t(len) > mbSize) return false;
        if (key_) {
            std::vector<uint8_t> all(size_t((9 + uint64_t(len) + 255) / 256 * 256), 0);
            mb_.ReadAt(off, all.data(), all.size());
            DecryptMbBytes(all.data(), all.size(), key_);
            out.assign(reinterpret_cast<const char*>(all.data() + 9), len);
        } else {
            out.resize(len);
            mb_.ReadExact(off + 9, out.data(), len);
        }
        return true;
    }
    if (block[0] != 3 || index >= 64) return false;
    const uint8_t* e = block.data() + 12 + 5 * index;
    uint32_t start = uint32_t(e[0]) * 16, chunks = e[1], last = e[4];
    if (start == 0 || chunks == 0 || last == 0 || last > 16) return false;
    uint32_t blen = (chunks - 1) * 16 + last;
    if (start + blen > kMbUnit || off + start + blen > mbSize) return false;
    if (blen != len) return false;
    out.assign(reinterpret_cast<const char*>(block.data() + start), blen);
    return true;
}

// ---- encoding --------------------------------------------------------------

void ParadoxDriver::Encode(const Column& c, const Value& v, uint8_t* dst,
                           std::vector<std::pair<int, std::string>>* blobs) const {
    const std::string& name = c.name;
    auto mismatch = [&]() { return Error("Type mismatch for field '" + name + "'"); };
    auto range = [&]() { return Error("Value out of range for field '" + name + "'"); };
    uint8_t tmp[32];
    uint8_t* p = dst ? dst : tmp;
    if (v.IsNull()) {
        if (IsBlobCode(c.type)) {
            if (blobs) blobs->push_back({c.def, std::string()});
            return;
        }
        if (dst) std::memset(dst, 0, size_t(c.size));
        return;
    }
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
        if (bytes.size() > size_t(c.size)) throw Error("Value too long for field '" + name + "'");
        if (dst) {
            std::memset(dst, 0, size_t(c.size));
            std::memcpy(dst, bytes.data(), bytes.size());
        }
        return;
    }
    case pxShort: EncodeInt(asInt(-32767, 32767), p, 2); return;
    case pxLong:
    case pxAutoInc: EncodeInt(asInt(-2147483647, 2147483647), p, 4); return;
    case pxDate: {
        if (v.kind != Value::Date) throw mismatch();
        if (v.i < 1 || v.i > DayNumber(9999, 12, 31)) throw range();
        EncodeInt(v.i, p, 4);
        return;
    }
    case pxTime: {
        if (v.kind != Value::Time) throw mismatch();
        if (v.i < 0 || v.i >= kMsPerDay) throw range();
        EncodeInt(v.i, p, 4);
        if (AllZero(p, 4)) throw range();
        return;
    }
    case pxTimestamp: {
        if (v.kind != Value::DateTime) throw mismatch();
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
        if (!std::isfinite(d)) throw range();
        EncodeDouble(d, p);
        return;
    }
    case pxBcd: {
        double d;
        if (v.kind == Value::Float) d = v.d;
        else if (v.kind == Value::Int) d = double(v.i);
        else throw mismatch();
        int decimals = defs_[size_t(c.def)].Decimals;
        uint8_t b[17];
        if (!EncodeBcd(d, decimals, b)) throw range();
        if (dst) std::memcpy(dst, b, 17);
        return;
    }
    case pxLogical:
        if (v.kind != Value::Bool) throw mismatch();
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
        if (bytes.size() > 0x7FFFFFF0u) throw Error("Value too long for field '" + name + "'");
        if (blobs) blobs->push_back({c.def, std::move(bytes)});
        return;
    }
    throw mismatch();
}

void ParadoxDriver::CheckValue(int field, const Value& value) const {
    const Column* c = ColumnOf(field);
    if (!c) throw Error("Field index out of range");
    Encode(*c, value, nullptr, nullptr);
}

void ParadoxDriver::ApplyChanges(uint8_t* rec, const FieldChanges& changes,
                                 std::vector<std::pair<int, std::string>>& blobs, bool skipReadOnly) const {
    for (size_t f = 0; f < changes.size() && f < defs_.size(); ++f) {
        if (!changes[f]) continue;
        if (skipReadOnly && defs_[f].ReadOnly) continue;
        const Column* c = ColumnOf(int(f));
        Encode(*c, *changes[f], rec + c->offset, &blobs);
    }
}

// ---- blob writing ----------------------------------------------------------

void ParadoxDriver::PatchMbCounter(uint16_t& mod) {
    uint8_t head[256];
    mb_.ReadExact(0, head, 256);
    if (key_) DecryptMbBytes(head, 256, key_);
    mod = uint16_t(Le16(head + 3) + 1);
    PutLe16(head + 3, mod);
    if (key_) EncryptMbBytes(head, 256, key_);
    Write(mb_, 0, head, 256);
}

uint32_t ParadoxDriver::WriteBlob(const std::string& data) {
    uint64_t size = mb_.Size();
    uint64_t off = (size + kMbUnit - 1) / kMbUnit * kMbUnit;
    uint64_t units = (9 + uint64_t(data.size()) + kMbUnit - 1) / kMbUnit;
    if (off + units * kMbUnit > 0xFFFFFF00ull || units > 0xFFFF) throw Error("The blob file " + mb_.Path() + " is full");
    uint16_t mod = 0;
    {
        uint8_t head[256];
        mb_.ReadExact(0, head, 256);
        if (key_) DecryptMbBytes(head, 256, key_);
        mod = uint16_t(Le16(head + 3) + 1);
    }
    std::vector<uint8_t> buf(size_t(units * kMbUnit), 0);
    buf[0] = 2;
    PutLe16(buf.data() + 1, uint16_t(units));
    PutLe32(buf.data() + 3, uint32_t(data.size()));
    PutLe16(buf.data() + 7, mod);
    std::memcpy(buf.data() + 9, data.data(), data.size());
    if (key_) EncryptMbBytes(buf.data(), buf.size(), key_);
    Write(mb_, off, buf.data(), buf.size());
    PatchMbCounter(mod);
    return uint32_t(off) | 0xFF;
}

void ParadoxDriver::FreeBlob(uint32_t ptr) {
    uint64_t off = ptr & ~0xFFu;
    uint32_t index = ptr & 0xFF;
    if (off == 0 || off % kMbUnit || off + kMbDirectory > mb_.Size()) return;
    // A block of small blobs lists 64 entries of 5 bytes after a 12-byte
    // head: the directory runs past the first 256 bytes.
    uint8_t head[kMbDirectory];
    mb_.ReadExact(off, head, sizeof head);
    if (key_) DecryptMbBytes(head, sizeof head, key_);
    if (index == 0xFF) {
        if (head[0] != 2) return;
        head[0] = 4;  // a free run of the same length
    } else {
        if (head[0] != 3 || index >= 64) return;
        std::memset(head + 12 + 5 * index, 0, 5);
    }
    if (key_) EncryptMbBytes(head, sizeof head, key_);
    Write(mb_, off, head, sizeof head);
}

void ParadoxDriver::StoreBlobs(uint8_t* rec, const std::vector<std::pair<int, std::string>>& blobs,
                               std::vector<uint32_t>& oldPtrs) {
    for (const auto& [def, data] : blobs) {
        const Column* c = ColumnOf(def);
        uint8_t* p = rec + c->offset;
        int lead = c->size - 10;
        uint32_t oldPtr = Le32(p + lead), oldLen = Le32(p + lead + 4);
        if (oldLen > uint32_t(lead) && oldPtr) oldPtrs.push_back(oldPtr);
        std::memset(p, 0, size_t(c->size));
        if (data.empty()) continue;
        size_t copy = std::min(data.size(), size_t(lead));
        std::memcpy(p, data.data(), copy);
        uint32_t ptr = 0;
        uint16_t mod = 0;
        if (data.size() > size_t(lead)) {
            if (!mb_.IsOpen()) throw Error("Cannot write a blob: the table has no blob file");
            ptr = WriteBlob(data);
            uint8_t head[256];
            mb_.ReadExact(0, head, 256);
            if (key_) DecryptMbBytes(head, 256, key_);
            mod = Le16(head + 3);
        }
        PutLe32(p + lead, ptr);
        PutLe32(p + lead + 4, uint32_t(data.size()));
        PutLe16(p + lead + 8, mod);
    }
}

// ---- writing ---------------------------------------------------------------

uint64_t ParadoxDriver::LockByteOf(const uint8_t* rec) const {
    size_t n = keyed_ ? size_t(keyLen_) : recordSize_;
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < n; ++i) h = (h ^ rec[i]) * 1099511628211ull;
    return kRecordLockBase + h % kRecordLockSpan;
}

void ParadoxDriver::Lock(uint32_t slot) {
    cachedBlock_ = 0;  // the caller re-reads the record next
    if (ReadOnly()) return;
    Held held;
    held.rec.resize(recordSize_);
    if (!ReadRecord(slot, held.rec.data())) return;  // gone: the caller finds out when it reads
    held.lockByte = LockByteOf(held.rec.data());
    held.total = total_;
    if (!db_.TryLock(held.lockByte, 1, true)) throw Error(kRecordLocked);
    // It may have changed between the read and the lock.
    cachedBlock_ = 0;
    if (!SameRecordAt(slot, held.rec)) {
        db_.Unlock(held.lockByte, 1);
        throw Error(kRecordChanged);
    }
    auto old = held_.find(slot);
    if (old != held_.end() && old->second.lockByte != held.lockByte) db_.Unlock(old->second.lockByte, 1);
    held_[slot] = std::move(held);
}

void ParadoxDriver::Unlock(uint32_t slot) {
    auto it = held_.find(slot);
    if (it == held_.end()) return;
    uint64_t byte = it->second.lockByte;
    held_.erase(it);
    for (const auto& [s, h] : held_)
        if (h.lockByte == byte) return;  // another held record shares the byte
    db_.Unlock(byte, 1);
}

bool ParadoxDriver::SameRecordAt(uint32_t pos, const std::vector<uint8_t>& want) {
    std::vector<uint8_t> rec(recordSize_);
    return ReadRecord(pos, rec.data()) && rec == want;
}

uint32_t ParadoxDriver::Relocate(uint32_t slot) {
    auto it = held_.find(slot);
    if (it == held_.end()) {
        // Not locked through this driver: the slot is all there is to go by.
        if (slot >= total_) throw Error(kRecordDeleted);
        return slot;
    }
    const Held& held = it->second;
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
    Scan([&](uint32_t pos, const uint8_t* rec) {
        if (pos > slot) return false;  // the last match before the slot it had
        if (std::memcmp(rec, held.rec.data(), recordSize_) == 0) found = pos;
        return true;
    });
    if (found) return *found;
    throw Error(total_ < held.total ? kRecordDeleted : kRecordChanged);
}

File& ParadoxDriver::WritableTable() {
    if (ReadOnly()) throw Error("Cannot modify a read-only table: " + path_);
    return db_;
}

ParadoxDriver::WriteScope::WriteScope(ParadoxDriver& d) : d_(d), lock_(d.WritableTable()) {
    journal_.emplace(d.path_);  // undoes a change that another program left half done
    journal_->Track(d.db_);
    journal_->Save(d.db_, 0, 0x58);
    if (d.mb_.IsOpen()) {
        journal_->Track(d.mb_);
        journal_->Save(d.mb_, 0, kMbDirectory);
    }
    if (d.keyed_) {
        px_.Open(d.pxPath_, true);
        if (!px_.Writable()) throw Error("Cannot write the primary index " + d.pxPath_);
        journal_->Track(px_);
        d.px_ = &px_;
    }
    d.CatchUp();
    d.journal_ = &*journal_;
}

ParadoxDriver::WriteScope::~WriteScope() {
    d_.journal_ = nullptr;
    d_.px_ = nullptr;
    if (finished_) return;
    journal_.reset();  // rolls back
    d_.Reload();
}

void ParadoxDriver::WriteScope::Finish() {
    journal_->Commit();
    finished_ = true;
    struct stat st;
    if (fstat(d_.db_.Fd(), &st) == 0) d_.lastMtime_ = st.st_mtim;
    d_.db_.ReadExact(0, d_.header_.data(), 0x58);
    d_.lastHeadBytes_.assign(d_.header_.begin(), d_.header_.begin() + 0x58);
}

void ParadoxDriver::CatchUp() {
    // Another editor may have changed the table since it was read.
    std::vector<uint8_t> fixed(0x58);
    db_.ReadExact(0, fixed.data(), fixed.size());
    struct stat st;
    bool same = fstat(db_.Fd(), &st) == 0 && st.st_mtim.tv_sec == lastMtime_.tv_sec &&
                st.st_mtim.tv_nsec == lastMtime_.tv_nsec && fixed == lastHeadBytes_;
    if (!same) {
        if (Le16(fixed.data()) != recordSize_ || Le16(fixed.data() + 2) != headerSize_)
            throw Error(TableReplacedMessage(BaseName(path_)));
        std::memcpy(header_.data(), fixed.data(), fixed.size());
        LoadChain();
        if (chainDamaged_) throw Error("The table " + path_ + " is damaged");
    }
    cachedBlock_ = 0;
}

void ParadoxDriver::Reload() noexcept {
    // After a change was rolled back: what the files hold again.
    cachedBlock_ = 0;
    lastMtime_ = {};
    try {
        db_.ReadExact(0, header_.data(), 0x58);
        LoadChain();
    } catch (...) {
    }
}

void ParadoxDriver::SaveBlobHeads(const uint8_t* rec, const std::vector<std::pair<int, std::string>>* fields) {
    if (!mb_.IsOpen()) return;
    for (const auto& c : cols_) {
        if (!IsBlobCode(c.type)) continue;
        if (fields && std::none_of(fields->begin(), fields->end(), [&](const auto& f) { return f.first == c.def; }))
            continue;
        const uint8_t* p = rec + c.offset;
        uint32_t ptr = Le32(p + c.size - 10), len = Le32(p + c.size - 6);
        if (len > uint32_t(c.size - 10) && ptr) journal_->Save(mb_, ptr & ~0xFFu, kMbDirectory);
    }
}

void ParadoxDriver::SaveAround(uint32_t pos) {
    if (blocks_.empty()) return;
    size_t bi = pos >= total_ ? blocks_.size() - 1 : BlockIndexOf(pos);
    for (size_t i = bi == 0 ? 0 : bi - 1; i <= bi + 1 && i < blocks_.size(); ++i)
        journal_->Save(db_, BlockOffset(blocks_[i].number), blockSize_);
}

void ParadoxDriver::Patch(size_t offset, size_t n) { Write(db_, offset, header_.data() + offset, n); }

uint16_t ParadoxDriver::NewBlockNumber() {
    uint64_t size = db_.Size();
    uint64_t inFile = size > headerSize_ ? (size - headerSize_ + blockSize_ - 1) / blockSize_ : 0;
    uint64_t n = std::max<uint64_t>(inFile, Le16(header_.data() + 0x0C)) + 1;
    if (n > 0xFFFF) throw Error("The table " + path_ + " is full");
    return uint16_t(n);
}

// Header counts: records, blocks in use, blocks in the file, chain ends.
void ParadoxDriver::WriteHeaderCounts() {
    uint8_t* h = header_.data();
    // The count is what the blocks hold: a count left wrong by an earlier
    // crash is set right by the next change.
    PutLe32(h + 0x06, total_);
    uint16_t used = uint16_t(blocks_.size());
    PutLe16(h + 0x0A, used);
    uint64_t size = db_.Size();
    uint16_t inFile = uint16_t(std::min<uint64_t>(0xFFFF, size > headerSize_ ? (size - headerSize_) / blockSize_ : 0));
    uint16_t oldFileBlocks = Le16(h + 0x0C);
    uint16_t fileBlocks = std::max(inFile, oldFileBlocks);
    PutLe16(h + 0x0C, fileBlocks);
    PutLe16(h + 0x0E, blocks_.empty() ? 0 : blocks_.front().number);
    PutLe16(h + 0x10, blocks_.empty() ? 0 : blocks_.back().number);
    Patch(0x06, 12);
    if (Le16(h + 0x3A) == oldFileBlocks && fileBlocks != oldFileBlocks) {
        PutLe16(h + 0x3A, fileBlocks);
        Patch(0x3A, 2);
    }
}

void LinkFields(std::vector<uint8_t>& block, uint16_t next, uint16_t prev) {
    PutLe16(block.data(), next);
    PutLe16(block.data() + 2, prev);
}

uint32_t ParadoxDriver::InsertAt(uint32_t pos, const uint8_t* rec) {
    const int cap = Capacity();
    const size_t rs = recordSize_;
    std::vector<uint8_t> buf;
    if (blocks_.empty()) {
        uint16_t n = NewBlockNumber();
        buf.assign(blockSize_, 0);
        LinkFields(buf, 0, 0);
        PutLe16(buf.data() + 4, 0);
        std::memcpy(buf.data() + 6, rec, rs);
        WriteBlock(n, buf);
        blocks_.push_back({n, 1, 0});
        RecomputeFirsts();
        WriteHeaderCounts();
        return 0;
    }
    size_t bi;
    if (pos >= total_) {
        pos = total_;
        bi = blocks_.size() - 1;
    } else {
        bi = BlockIndexOf(pos);
    }
    BlockRef& b = blocks_[bi];
    int local = int(pos - b.first);
    ReadBlock(b.number, buf);
    std::vector<uint8_t> recs(buf.begin() + 6, buf.begin() + 6 + long(b.count) * long(rs));
    recs.insert(recs.begin() + long(local) * long(rs), rec, rec + rs);
    int count = b.count + 1;
    if (count <= cap) {
        std::memcpy(buf.data() + 6, recs.data(), recs.size());
        PutLe16(buf.data() + 4, uint16_t(int16_t((count - 1) * int(rs))));
        WriteBlock(b.number, buf);  // one write puts the record in place
        b.count = uint16_t(count);
        RecomputeFirsts();
        WriteHeaderCounts();
        return pos;
    }
    // The block is full: a new block after it takes the records from `keep`
    // on. Appending at the very end starts an empty new block instead of
    // splitting the last one in half.
    int keep = (bi + 1 == blocks_.size() && local == b.count) ? b.count : count / 2;
    uint16_t next = Le16(buf.data()), n = NewBlockNumber();
    std::vector<uint8_t> fresh(blockSize_, 0);
    LinkFields(fresh, next, b.number);
    int moved = count - keep;
    PutLe16(fresh.data() + 4, uint16_t(int16_t((moved - 1) * int(rs))));
    std::memcpy(fresh.data() + 6, recs.data() + size_t(keep) * rs, size_t(moved) * rs);
    WriteBlock(n, fresh);  // not yet linked: invisible
    std::memcpy(buf.data() + 6, recs.data(), size_t(keep) * rs);
    PutLe16(buf.data(), n);
    PutLe16(buf.data() + 4, uint16_t(int16_t((keep - 1) * int(rs))));
    WriteBlock(b.number, buf);  // links the new block in and drops the moved records at once
    if (next) {
        std::vector<uint8_t> nb;
        ReadBlock(next, nb);
        PutLe16(nb.data() + 2, n);
        WriteBlock(next, nb);
    }
    b.count = uint16_t(keep);
    blocks_.insert(blocks_.begin() + long(bi) + 1, BlockRef{n, uint16_t(moved), 0});
    RecomputeFirsts();
    WriteHeaderCounts();
    return pos;
}

void ParadoxDriver::RemoveAt(uint32_t pos) {
    size_t bi = BlockIndexOf(pos);
    BlockRef b = blocks_[bi];
    int local = int(pos - b.first);
    const size_t rs = recordSize_;
    std::vector<uint8_t> buf;
    ReadBlock(b.number, buf);
    if (b.count > 1 || blocks_.size() == 1) {
        std::memmove(buf.data() + 6 + size_t(local) * rs, buf.data() + 6 + size_t(local + 1) * rs,
                     size_t(b.count - local - 1) * rs);
        std::memset(buf.data() + 6 + size_t(b.count - 1) * rs, 0, rs);
        PutLe16(buf.data() + 4, uint16_t(int16_t((b.count - 2) * int(rs))));
        WriteBlock(b.number, buf);
        blocks_[bi].count--;
        RecomputeFirsts();
        WriteHeaderCounts();
        return;
    }
    // The block's last record: unlink the block. Whatever link is written
    // first makes the record vanish as a whole.
    uint16_t next = Le16(buf.data()), prev = Le16(buf.data() + 2);
    prev = bi > 0 ? blocks_[bi - 1].number : 0;
    next = bi + 1 < blocks_.size() ? blocks_[bi + 1].number : 0;
    blocks_.erase(blocks_.begin() + long(bi));
    RecomputeFirsts();
    if (prev) {
        std::vector<uint8_t> pb;
        ReadBlock(prev, pb);
        PutLe16(pb.data(), next);
        WriteBlock(prev, pb);
        if (next) {
            std::vector<uint8_t> nb;
            ReadBlock(next, nb);
            PutLe16(nb.data() + 2, prev);
            WriteBlock(next, nb);
        }
        WriteHeaderCounts();
    } else {
        WriteHeaderCounts();  // moves the chain's start past the block
        std::vector<uint8_t> nb;
        ReadBlock(next, nb);
        PutLe16(nb.data() + 2, 0);
        WriteBlock(next, nb);
    }
    // The unlinked block joins the free list (block 1 never does).
    if (b.number != 1) {
        uint8_t* h = header_.data();
        PutLe16(buf.data(), Le16(h + 0x4D));
        PutLe16(buf.data() + 2, 0);
        PutLe16(buf.data() + 4, uint16_t(int16_t(-int(rs))));
        WriteBlock(b.number, buf);
        PutLe16(h + 0x4D, b.number);
        Patch(0x4D, 2);
    }
}

int FoldByte(const CodePage& cp, uint8_t byte) {
    char32_t u = cp.SingleByte() ? cp.ToUnicode(byte) : char32_t(byte);
    if (u >= 'a' && u <= 'z') return int(u - 32);
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return int(u - 32);
    if (u >= 0x430 && u <= 0x44F) return int(u - 32);
    if (u >= 0x450 && u <= 0x45F) return int(u - 80);
    return int(u);
}

// Keys compare field by field; the sortable encoding makes bytes compare
// right for every type but text, which tables with a national sort order
// compare without regard to letter case first.
int ParadoxDriver::CompareKeys(const uint8_t* a, const uint8_t* b) const {
    for (int i = 0; i < keyFields_; ++i) {
        const Column& c = cols_[size_t(i)];
        const uint8_t* x = a + c.offset;
        const uint8_t* y = b + c.offset;
        if (c.type == pxAlpha && !asciiOrder_) {
            for (int k = 0; k < c.size; ++k) {
                int fx = FoldByte(*cp_, x[k]), fy = FoldByte(*cp_, y[k]);
                if (fx != fy) return fx < fy ? -1 : 1;
            }
        }
        int r = std::memcmp(x, y, size_t(c.size));
        if (r) return r < 0 ? -1 : 1;
    }
    return 0;
}

void ParadoxDriver::ReadKeyAt(uint32_t slot, std::vector<uint8_t>& key) {
    key.resize(recordSize_);
    ReadRecord(slot, key.data());
}

uint32_t ParadoxDriver::FindKey(const uint8_t* key, bool& equal) {
    // Binary search over blocks by their first record, then inside the block.
    equal = false;
    std::vector<uint8_t> rec;
    size_t lo = 0, hi = blocks_.size();
    std::vector<size_t> nonEmpty;
    for (size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i].count) nonEmpty.push_back(i);
    if (nonEmpty.empty()) return 0;
    lo = 0;
    hi = nonEmpty.size();
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        ReadKeyAt(blocks_[nonEmpty[mid]].first, rec);
        if (CompareKeys(rec.data(), key) <= 0)
            lo = mid;
        else
            hi = mid;
    }
    const BlockRef& b = blocks_[nonEmpty[lo]];
    uint32_t pos = b.first;
    uint32_t end = b.first + b.count;
    for (; pos < end; ++pos) {
        ReadKeyAt(pos, rec);
        int r = CompareKeys(rec.data(), key);
        if (r == 0 && std::memcmp(rec.data(), key, size_t(keyLen_)) == 0) {
            equal = true;
            return pos;
        }
        if (r > 0) break;
    }
    return pos;
}

void ParadoxDriver::RebuildPrimaryIndex() {
    // The index lists the first key of every data block (and, above one
    // block of entries, further levels). Its header is checked again, not
    // trusted: another program may have written it since the table opened.
    IndexHeader ih = ReadIndexHeader(*px_);
    const uint16_t pxHeader = ih.headerSize;
    const uint32_t pxBlock = ih.blockSize, pxKey = ih.key;
    std::vector<uint8_t>& head = ih.head;
    const size_t es = size_t(keyLen_) + 6;
    const size_t per = (pxBlock - 6) / es;

    struct Entry {
        std::vector<uint8_t> key;
        uint16_t block;
        uint32_t count;
    };
    std::vector<Entry> level;
    std::vector<uint8_t> buf;
    for (const auto& b : blocks_) {
        if (!b.count) continue;
        ReadBlock(b.number, buf);
        level.push_back({std::vector<uint8_t>(buf.begin() + 6, buf.begin() + 6 + keyLen_), b.number, b.count});
    }
    std::vector<std::vector<uint8_t>> out;  // PX blocks, numbered from 1
    uint32_t entries = 0;
    int levels = 0;
    uint16_t root = 0;
    do {
        ++levels;
        std::vector<Entry> upper;
        size_t firstOfLevel = out.size();
        for (size_t i = 0; i < level.size() || (i == 0 && level.empty()); i += per) {
            size_t n = std::min(per, level.size() - i);
            std::vector<uint8_t> blk(pxBlock, 0);
            uint32_t sum = 0;
            for (size_t k = 0; k < n; ++k) {
                const Entry& e = level[i + k];
                uint8_t* p = blk.data() + 6 + k * es;
                std::memcpy(p, e.key.data(), size_t(keyLen_));
                EncodeInt(e.block, p + keyLen_, 2);
                EncodeInt(std::min<uint32_t>(e.count, 32767), p + keyLen_ + 2, 2);
                EncodeInt(0, p + keyLen_ + 4, 2);
                sum += e.count;
            }
            PutLe16(blk.data() + 4, uint16_t(int16_t((int(n) - 1) * int(es))));
            out.push_back(std::move(blk));
            entries += uint32_t(n);
            if (n) upper.push_back({level[i].key, uint16_t(out.size()), sum});
            if (level.empty()) break;
        }
        for (size_t i = firstOfLevel; i < out.size(); ++i) {
            uint16_t num = uint16_t(i + 1);
            PutLe16(out[i].data(), i + 1 < out.size() ? uint16_t(num + 1) : 0);
            PutLe16(out[i].data() + 2, i > firstOfLevel ? uint16_t(num - 1) : 0);
        }
        root = uint16_t(out.size());
        if (out.size() - firstOfLevel <= 1) break;
        level = std::move(upper);
    } while (true);
    if (out.size() > 0xFFFF) throw Error("Cannot update the primary index " + pxPath_);

    PutLe32(head.data() + 0x06, entries);
    PutLe16(head.data() + 0x0A, uint16_t(out.size()));
    PutLe16(head.data() + 0x0C, uint16_t(out.size()));
    PutLe16(head.data() + 0x0E, 1);
    PutLe16(head.data() + 0x10, uint16_t(out.size()));
    PutLe16(head.data() + 0x1E, root);
    head[0x20] = uint8_t(levels);
    PutLe16(head.data() + 0x4D, 0);
    // Rewritten in place: the change's journal holds the old index.
    Write(*px_, 0, head.data(), head.size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (pxKey) EncryptDbBlock(out[i].data(), pxBlock, pxKey, uint32_t(i + 1));
        Write(*px_, pxHeader + i * pxBlock, out[i].data(), pxBlock);
    }
    uint64_t size = pxHeader + uint64_t(out.size()) * pxBlock;
    if (px_->Size() > size) journal_->Truncate(*px_, size);
}

uint32_t ParadoxDriver::Update(uint32_t lockedSlot, const FieldChanges& changes) {
    WriteScope scope(*this);
    const uint32_t slot = Relocate(lockedSlot);
    std::vector<uint8_t> oldRec(recordSize_), rec(recordSize_);
    ReadRecord(slot, oldRec.data());
    rec = oldRec;
    std::vector<std::pair<int, std::string>> blobs;
    ApplyChanges(rec.data(), changes, blobs, true);
    uint32_t result = slot;
    bool keyMoved = keyed_ && std::memcmp(rec.data(), oldRec.data(), size_t(keyLen_)) != 0;
    uint32_t target = 0;
    if (keyMoved) {
        bool equal;
        target = FindKey(rec.data(), equal);
        if (equal) throw Error("Key violation.");
        SaveAround(target);
        SaveIndex();
    }
    SaveAround(slot);
    SaveBlobHeads(oldRec.data(), &blobs);
    std::vector<uint32_t> oldPtrs;
    StoreBlobs(rec.data(), blobs, oldPtrs);
    if (!keyMoved) {
        size_t bi = BlockIndexOf(slot);
        std::vector<uint8_t> buf;
        ReadBlock(blocks_[bi].number, buf);
        std::memcpy(buf.data() + 6 + size_t(slot - blocks_[bi].first) * recordSize_, rec.data(), recordSize_);
        WriteBlock(blocks_[bi].number, buf);
    } else {
        // The record under its new key goes in first, then the old one goes
        // (the journal undoes both when the change does not finish).
        InsertAt(target, rec.data());
        bool equal;
        uint32_t old = FindKey(oldRec.data(), equal);
        if (equal) RemoveAt(old);
        bool found;
        result = FindKey(rec.data(), found);
        RebuildPrimaryIndex();
    }
    for (uint32_t p : oldPtrs) FreeBlob(p);
    scope.Finish();
    auto held = held_.find(lockedSlot);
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
        nextAuto = Le32(header_.data() + 0x49) + 1;
        if (nextAuto > 2147483647u) throw Error("The autoincrement counter of " + path_ + " is exhausted");
        EncodeInt(nextAuto, rec.data() + cols_[size_t(autoIncCol_)].offset, 4);
    }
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
        PutLe32(header_.data() + 0x49, nextAuto);
        Patch(0x49, 4);
    }
    uint32_t slot = InsertAt(pos, rec.data());
    if (keyed_) RebuildPrimaryIndex();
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
            if (len > uint32_t(c.size - 10) && ptr) FreeBlob(ptr);
        }
    }
    scope.Finish();
}

}  // namespace

std::unique_ptr<TableDriver> OpenParadox(const std::string& path, const OpenOptions& options) {
    auto d = std::make_unique<ParadoxDriver>(path, options);
    d->Open();
    return d;
}

}  // namespace engine
