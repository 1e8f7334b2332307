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
#include "engine/xbase/dbf.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "engine/core/codepage.h"
#include "engine/core/coding.h"
#include "engine/xbase/dbf_header.h"
#include "engine/xbase/dbf_indexes.h"
#include "engine/xbase/dbf_pack.h"
#include "engine/table/driver.h"
#include "engine/io/change.h"
#include "engine/io/file.h"
#include "engine/xbase/index_keys.h"
#include "engine/io/journal.h"
#include "engine/io/locks.h"
#include "engine/core/messages.h"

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

using dbf::Column;
using dbf::Enc;
using dbf::Level;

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
    ~DbfDriver() override { RollbackBatch(); }  // before the files it writes close
    void Open(const std::string& path, DbfFamily family, const OpenOptions& options);

    const std::vector<FieldDef>& Fields() const override { return fields_; }
    const CodePage& Codepage() const override { return *cp_; }
    bool ReadOnly() const override { return readOnly_; }
    std::vector<std::string> ReadOnlyReasons() const override { return reasons_; }
    TableFacts Facts() const override;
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
    void BeginBatch() override;
    void CommitBatch() override;
    void RollbackBatch() noexcept override;
    bool InBatch() const override { return batch_ != nullptr; }

    std::vector<TableOrder> Orders() const override { return indexes_.Orders(); }
    void ForEachInOrder(size_t order, const std::function<bool(uint32_t slot)>& fn) override {
        if (batch_) return indexes_.ForEachInOrder(order, fn);  // the batch holds the change lock
        ChangeLock lock(file_);  // no page of a change half made by another process is read
        RecoverUnderLock();
        indexes_.ForEachInOrder(order, fn);
    }
    void Reindex() override;
    std::vector<std::string> CheckIndexes() override;

    bool SupportsDeleted() const override { return true; }
    void SetIncludeDeleted(bool on) override { includeDeleted_ = on; }
    bool MayHaveDeletedSlots() const override { return !includeDeleted_; }
    bool RecordDeleted(const uint8_t* rec) const override { return rec[0] == '*'; }
    bool ReadSlot(uint32_t slot, uint8_t* buf, bool& deleted) override;
    uint32_t DeletedCount() override;
    void Recall(uint32_t slot) override;
    void Pack(Progress* progress) override { Rewrite(progress, false); }
    void Zap() override { Rewrite(nullptr, true); }
    void RewriteWhole(const std::string& what, const std::function<void(Journal&, File&, File*)>& work) override;

private:
    // Pack (zap: remove every record) under the table's open lock taken
    // exclusively and every record lock, then the indexes rebuilt: one change.
    void Rewrite(Progress* progress, bool zap);
    struct WriteLocks;
    // Runs `work` with the table to this driver alone: the open lock taken
    // exclusively, the change's locks and every record lock.
    void Exclusively(const std::string& what, const std::function<void(WriteLocks&, uint32_t count)>& work);
    void ReadOnlyBecause(std::string reason) {
        readOnly_ = true;
        if (std::find(reasons_.begin(), reasons_.end(), reason) == reasons_.end()) reasons_.push_back(std::move(reason));
    }
    void FindDataStart(uint64_t size, uint32_t terminator);
    void ChooseCodePage(const dbf::Header& h, int chosen);
    int GuessCodePageFromRecords() const;
    void OpenMemo(DbfFamily family);
    void FindIndexes(const OpenOptions& options);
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
    // Under the change lock: undoes a change that another process of this
    // table left half done (it died in it) before a byte of the table, its
    // memo or its indexes is read for a change of ours. A table opened for
    // reading only cannot undo it; its reads go on as before.
    void RecoverUnderLock() {
        if (file_.Writable()) RecoverJournal(path_, ownNames_);
    }
    // The change (its lock, and the undoing of what a process that died in
    // a change left), then the header lock that other programs take to
    // append. A change not committed is rolled back under every lock.
    struct WriteLocks {
        explicit WriteLocks(DbfDriver& d)
            : change(d.file_, d.path_, d.ownNames_), file(d.file_), at(d.HeaderLockOffset()), indexes(d.indexes_) {
            file.Lock(at, 1, true);
            try {
                indexes.LockForChange();
            } catch (...) {
                file.Unlock(at, 1);
                throw;
            }
        }
        ~WriteLocks() {
            change.Rollback();
            indexes.UnlockForChange();
            file.Unlock(at, 1);
        }
        Change change;
        File& file;
        uint64_t at;
        dbf::IndexSet& indexes;
    };
    // The change one write runs in: a change of its own under WriteLocks,
    // or the open batch's. A write that does not reach Commit breaks the
    // batch it ran in.
    struct ChangeScope {
        explicit ChangeScope(DbfDriver& d) : driver(d), change(Enter(d)) {}
        ~ChangeScope() {
            if (!own && !done) driver.batchBroken_ = true;
        }
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;
        // The end of the write: its own change commits; a batch's stays open.
        void Commit() {
            if (own) change.Commit();
            done = true;
        }
        DbfDriver& driver;
        std::optional<WriteLocks> own;
        Change& change;
        bool done = false;

    private:
        Change& Enter(DbfDriver& d) {
            if (d.batch_) {
                if (d.batchBroken_)
                    throw Error("Cannot change " + d.path_ + ": an earlier write of this batch failed");
                return d.batch_->change;
            }
            own.emplace(d);
            return own->change;
        }
    };
    std::unique_ptr<WriteLocks> batch_;  // the open batch: its locks and its change
    std::optional<BatchHold> batchHold_;
    bool batchBroken_ = false;
    void CheckWritable() const {
        if (readOnly_) throw Error("Cannot change " + path_ + ": the table is open for reading only");
    }
    // The lock bytes of the format's programs: FoxPro counts down from
    // 0x7FFFFFFE when the table has a structural .cdx, and from 0x40000000
    // by byte offset otherwise; dBASE and Clipper use 1,000,000,000 + recno.
    uint64_t LockOffset(uint32_t slot) const {
        if (cdxLocks_) return locks::kCdxHeaderLock - (uint64_t(slot) + 1);
        return foxLocks_ ? locks::kFoxHeaderLock + dataStart_ + uint64_t(slot) * reclen_
                         : locks::kDbaseHeaderLock + slot + 1;
    }
    uint64_t HeaderLockOffset() const {
        return cdxLocks_ ? locks::kCdxHeaderLock : foxLocks_ ? locks::kFoxHeaderLock : locks::kDbaseHeaderLock;
    }
    // The most records whose lock bytes stay apart from the other locks.
    uint64_t LockRecordLimit() const {
        if (cdxLocks_) return locks::kCdxMaxRecords;
        return foxLocks_ ? locks::FoxMaxRecords(dataStart_, reclen_) : locks::kDbaseMaxRecords;
    }
    // Rows are numbered by 32-bit signed integers above the driver.
    static constexpr uint64_t kMaxSlots = 0x7FFFFFFFull;
    uint64_t RecordPos(uint32_t slot) const { return dataStart_ + uint64_t(slot) * reclen_; }
    void TouchDate(Journal& journal);
    // Sets or takes off the deletion mark of the record in `slot`, as one change.
    void Mark(uint32_t slot, bool deleted);
    // The plans that take every index file from record `before` to `after`
    // (raw record bytes; before == nullptr for a new record).
    std::vector<IndexPlan> PlanIndexes(uint32_t slot, const uint8_t* before, bool beforeDeleted, const uint8_t* after,
                                       bool afterDeleted);

    std::string path_;
    std::vector<std::string> ownNames_;  // index files attached under other names
    File file_;
    std::unique_ptr<MemoFile> memo_;
    dbf::IndexSet indexes_;
    std::vector<std::string> reasons_;  // why the table is read-only
    std::vector<std::string> damage_;   // faults read around
    std::vector<std::string> companions_;
    CodePageSource cpFrom_ = CodePageSource::Default;
    uint64_t recordsInFile_ = 0;
    uint8_t headerFlags_ = 0;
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
    bool cdxLocks_ = false;  // FoxPro with a structural .cdx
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
    bool includeDeleted_ = false;  // reads give deleted records too
};

// ---------------------------------------------------------------------------
// Opening

void DbfDriver::Open(const std::string& path, DbfFamily family, const OpenOptions& options) {
    path_ = path;
    for (const std::string& attached : options.Indexes) ownNames_.push_back(BaseName(attached));
    std::string voided;
    RecoverAtOpen(path, ownNames_, &voided);  // a change left half done by a crash is undone first
    file_.Open(path, true);
    file_.Lock(locks::kOpenLockByte, 1, false);  // a pack waits for no open; it refuses while one exists
    if (!file_.Writable()) ReadOnlyBecause(BaseName(path_) + " is not writable");
    if (!voided.empty()) ReadOnlyBecause(voided);
    // Any header fits in the first 64 KiB (its length is 16 bits) plus the
    // dBASE II header. The header is read before the file's size: writers
    // extend the file before they count a new record, so a size taken after
    // the count always holds the records the count announces, even while
    // another program appends.
    std::vector<uint8_t> head(65536 + 1024);
    head.resize(file_.ReadAt(0, head.data(), head.size()));
    const uint64_t size = std::max<uint64_t>(file_.Size(), head.size());
    dbf::Header h;
    try {
        h = dbf::ParseHeader(head, size);
    } catch (const Error& e) {
        throw Error("Cannot open " + path_ + ": " + e.what());
    }
    level_ = h.level;
    version_ = h.version;
    dataStart_ = h.headerLength;
    reclen_ = h.recordLength;
    headerCount_ = h.recordCount;
    std::memcpy(date_, h.date, 3);
    headerFlags_ = h.flags;
    hasNullFlags_ = h.hasNullFlags;
    nullFlagsOff_ = h.nullFlagsOffset;
    nullFlagsWidth_ = h.nullFlagsWidth;
    cols_ = std::move(h.columns);
    for (auto& r : h.readOnlyReasons) ReadOnlyBecause(r);
    damage_ = h.damage;

    if (level_ == Level::Vfp) FindDataStart(size, h.terminator);
    ChooseCodePage(h, options.CodePage);
    for (auto& c : cols_) {
        if (c.enc == Enc::None) {
            // Nothing unseen gets damaged.
            std::string type = dbf::StoredTypeName(c, level_);
            if (std::string_view(type).ends_with(" Unknown"))
                ReadOnlyBecause("unknown column type '" + type.substr(0, type.size() - 8) + "' in field " + c.name);
            else
                ReadOnlyBecause("field " + c.name + " of type '" + std::string(1, c.type) + "' has a width of " +
                                std::to_string(c.width) + " that Varnock cannot read");
        }
        if (c.memo) memoNeeded_ = true;
    }
    foxLocks_ = level_ == Level::Vfp || version_ == 0xF5 || version_ == 0xFB || family == DbfFamily::FoxPro;
    OpenMemo(family);
    BuildFields();
    if (fields_.empty() && !cols_.empty())
        throw Error("Cannot open " + path_ + ": none of its fields is of a type Varnock can read" +
                    (reasons_.empty() ? std::string() : " (" + reasons_.back() + ")"));
    CountSlots(size);
    FindIndexes(options);  // expressions are read against the fields
    if (headerCount_ > LockRecordLimit())
        ReadOnlyBecause("the table has " + std::to_string(headerCount_) + " records, more than its record locks can tell apart (" +
                        std::to_string(LockRecordLimit()) + ")");
    if (!readOnly_) {
        tableId_ = file_.Identity();
        if (memo_) memoId_ = memo_->Handle().Identity();
        layout_ = Layout(head);
    }
}

// A known damage of Visual FoxPro tables: a header length that leaves out
// (part of) the backlink although the bytes are there, so every record would
// be read too early. Recognised when the file holds exactly the header's
// records after a run of zero bytes, and nothing else.
void DbfDriver::FindDataStart(uint64_t size, uint32_t terminator) {
    const uint32_t hlen = dataStart_;
    const uint64_t records = uint64_t(headerCount_) * reclen_;
    if (hlen != terminator + 1 || headerCount_ == 0 || size <= hlen + records + 1) return;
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
        damage_.push_back("the header length (" + std::to_string(hlen) +
                          ") leaves out the database container link; the records start at byte " +
                          std::to_string(start));
        ReadOnlyBecause("the header length does not match where the records start");
        break;
    }
}

// Text from the character fields of the first records, for the guess.
int DbfDriver::GuessCodePageFromRecords() const {
    if (reclen_ == 0 || headerCount_ == 0) return 0;
    std::vector<uint8_t> sample(size_t(std::min<uint64_t>(uint64_t(reclen_) * headerCount_, 256 * 1024)));
    size_t got = file_.ReadAt(dataStart_, sample.data(), sample.size());
    std::vector<std::string_view> values;
    for (size_t r = 0; r + reclen_ <= got; r += reclen_) {
        for (const Column& c : cols_) {
            if ((c.enc != Enc::Char && c.enc != Enc::Varchar) || c.offset + c.width > reclen_) continue;
            const uint8_t* p = sample.data() + r + c.offset;
            // A short varchar keeps its length in its last byte.
            const uint32_t w = c.enc == Enc::Varchar && c.width > 0 ? c.width - 1 : c.width;
            values.emplace_back(reinterpret_cast<const char*>(p), TrimBlanks(p, w));
        }
    }
    return GuessCodePage(values);
}

// The code page comes from, strongest first: the user's choice, a .cpg file
// beside the table (GIS programs write a generic mark in the header and the
// real code page there), the header's mark, a guess from the text, and the
// program's ANSI code page. The header's mark is never changed.
void DbfDriver::ChooseCodePage(const dbf::Header& h, int chosen) {
    int number = 0;
    if (chosen != 0) {
        number = chosen;
        cpFrom_ = CodePageSource::Chosen;
    }
    std::string cpg = FindCompanion(path_, ".cpg");
    if (!cpg.empty()) {
        companions_.push_back(BaseName(cpg));
        if (number == 0) {
            File f;
            std::string text(256, '\0');
            try {
                f.Open(cpg, false);
                text.resize(f.ReadAt(0, text.data(), text.size()));
            } catch (const Error&) {
                text.clear();
            }
            number = CodePageFromName(text);
            if (number != 0)
                cpFrom_ = CodePageSource::CpgFile;
            else
                ReadOnlyBecause(BaseName(cpg) + " names a code page Varnock does not know");
        }
    }
    if (number == 0 && (number = h.MarkedCodePage()) != 0) cpFrom_ = CodePageSource::Marked;
    if (number == 0 && level_ != Level::Dbase2) {
        number = GuessCodePageFromRecords();
        if (number == 0) {
            // No text to go by: names written in UTF-8 (some modern writers
            // do this) mean the whole table is UTF-8.
            std::vector<std::string_view> names;
            for (auto& c : cols_) names.emplace_back(c.rawName);
            if (GuessCodePage(names) == 65001) number = 65001;
        }
        if (number != 0) cpFrom_ = CodePageSource::Guessed;
    }
    if (number == 0) {
        number = CodePage::Ansi().Number();
        cpFrom_ = CodePageSource::Default;
    }
    cp_ = &CodePage::Get(number);
    if (!cp_->Convertible()) ReadOnlyBecause("no converter for code page " + std::to_string(number));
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
        // SIx .smt memos: values show blank, the table stays untouched.
        ReadOnlyBecause("the memo file (.smt) is of a kind Varnock cannot read");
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
    companions_.push_back(BaseName(found));
    if (!memo_->Writable() && !readOnly_)
        ReadOnlyBecause(access(found.c_str(), W_OK) != 0 ? BaseName(found) + " is not writable"
                                                          : BaseName(found) + " has a header Varnock does not write after");
}

// Index files are kept right with the table: the structural .cdx/.mdx, the
// .ndx/.ntx/.idx of the table's own name and the files the caller attaches.
// One that cannot be kept right exactly leaves the table read-only, since a
// change would make it stale.
void DbfDriver::FindIndexes(const OpenOptions& options) {
    std::vector<std::string> paths;
    bool cdx = false, mdx = false;  // a structural index's file lies beside
    for (const char* ext : {".cdx", ".mdx", ".ndx", ".ntx", ".idx"}) {
        std::string index = FindCompanion(path_, ext);
        if (index.empty()) continue;
        cdx = cdx || ext[1] == 'c';
        mdx = mdx || ext[1] == 'm';
        paths.push_back(std::move(index));
    }
    const std::string dir = DirOf(path_);
    std::string alias = BaseName(path_);
    alias.resize(alias.size() - ExtensionOf(alias).size());
    if ((headerFlags_ & 0x01) && level_ != Level::Dbase2 && !cdx && !mdx) {
        // The flag without the file: name the file the format keeps such an index in.
        const std::string ext = ExtensionOf(BaseName(path_));
        std::string index = foxLocks_ ? ".cdx" : ".mdx";
        if (!ext.empty() && ext == ToUpperAscii(ext)) index = ToUpperAscii(index);
        ReadOnlyBecause("the header announces a structural index " + alias + index + ", which is missing");
    }
    cdxLocks_ = foxLocks_ && (headerFlags_ & 0x01) && cdx;
    for (const std::string& attached : options.Indexes) {
        if (!PathExists(attached)) throw Error("Cannot open the index " + attached + ": there is no such file");
        FileId folder, indexFolder;
        if (!PathIdentity(dir, folder) || !PathIdentity(DirOf(attached), indexFolder) || !(folder == indexFolder))
            throw Error("Cannot attach the index " + attached + " to " + path_ +
                        ": an index file must lie in the table's folder");
        // Named from the table's folder, as the change journal names it.
        paths.push_back(path_.find('/') == std::string::npos ? BaseName(attached) : dir + "/" + BaseName(attached));
    }
    if (paths.empty()) return;
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(*this);
    ctx.Alias = alias;
    ctx.Codepage = cp_;
    ctx.Writable = !readOnly_;
    for (const std::string& index : paths) {
        const std::string name = BaseName(index);
        if (std::find(companions_.begin(), companions_.end(), name) == companions_.end()) companions_.push_back(name);
        if (auto why = indexes_.Add(index, ctx)) ReadOnlyBecause(*why);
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
        f.StoredType = dbf::StoredTypeName(c, level_);
        f.Nullable = c.nullBit >= 0;
        fields_.push_back(std::move(f));
        fieldCol_.push_back(int(i));
    }
}

void DbfDriver::CountSlots(uint64_t size) {
    uint64_t avail = size > dataStart_ ? (size - dataStart_) / reclen_ : 0;
    if (avail > kMaxSlots && headerCount_ > kMaxSlots) {
        // A (sparse) file announcing more records than rows can number.
        damage_.push_back("the header announces " + std::to_string(headerCount_) + " records; the first " +
                          std::to_string(kMaxSlots) + " are shown");
        ReadOnlyBecause("the table announces more records than can be shown (" + std::to_string(kMaxSlots) + ")");
        avail = kMaxSlots;
    }
    recordsInFile_ = std::min<uint64_t>(avail, headerCount_);
    if (headerCount_ > avail && avail < kMaxSlots) {
        // A truncated file: show the whole records that are there.
        slotCount_ = uint32_t(avail);
        damage_.push_back("the file ends after " + std::to_string(avail) + " of the " + std::to_string(headerCount_) +
                          " records its header announces");
        ReadOnlyBecause("the file holds fewer records than its header announces");
    } else {
        slotCount_ = uint32_t(std::min<uint64_t>(headerCount_, avail));
    }
}

TableFacts DbfDriver::Facts() const {
    TableFacts f;
    f.Version = version_;
    const bool memo = memo_ != nullptr;
    switch (version_) {
    case 0x02: f.Format = level_ == Level::Dbase2 ? "dBASE II" : "FoxBASE"; break;
    case 0x03: f.Format = foxLocks_ ? "FoxPro 2" : "dBASE III"; break;
    case 0x83: f.Format = "dBASE III with memo"; break;
    case 0x04: f.Format = "dBASE 7"; break;
    case 0x8C: f.Format = "dBASE 7 with memo"; break;
    case 0x05: f.Format = "dBASE 5"; break;
    case 0x43: case 0x63: case 0xCB: f.Format = "dBASE IV SQL table"; break;
    case 0x84: case 0x8B: f.Format = "dBASE IV with memo"; break;
    case 0xE5: f.Format = "Clipper with SMT memo"; break;
    case 0xF5: f.Format = "FoxPro 2 with memo"; break;
    case 0xFB: f.Format = "FoxBASE"; break;
    case 0x30: f.Format = "Visual FoxPro"; break;
    case 0x31: f.Format = "Visual FoxPro with autoincrement"; break;
    case 0x32: f.Format = "Visual FoxPro with varchar or varbinary"; break;
    default: {
        char buf[48];
        std::snprintf(buf, sizeof buf, "dBASE III variant 0x%02X", version_);
        f.Format = buf;
    }
    }
    if (memo && version_ == 0x03) f.Format += " with memo";
    f.CodePageFrom = cpFrom_;
    f.RecordsAnnounced = headerCount_;
    f.RecordsPresent = recordsInFile_;
    f.HeaderLength = dataStart_;
    f.RecordLength = reclen_;
    f.Companions = companions_;
    f.Damage = damage_;
    return f;
}

void DbfDriver::Refresh() {
    uint8_t head[8] = {};
    if (file_.ReadAt(0, head, sizeof head) != sizeof head) {
        slotCount_ = 0;
        return;
    }
    const uint64_t size = file_.Size();  // after the count (see Open)
    headerCount_ = level_ == Level::Dbase2 ? Le16(head + 1) : Le32(head + 4);
    if (level_ != Level::Dbase2) std::memcpy(date_, head + 1, 3);
    uint64_t avail = size > dataStart_ ? (size - dataStart_) / reclen_ : 0;
    slotCount_ = uint32_t(std::min<uint64_t>({headerCount_, avail, kMaxSlots}));
    recordsInFile_ = slotCount_;
}

namespace {

// A file format's signature at the start of a memo: a picture, an archive,
// an office document or a PDF kept in a text memo.
bool LooksLikeBinaryFile(std::string_view b) {
    auto starts = [&](std::string_view sig) { return b.size() > sig.size() && b.substr(0, sig.size()) == sig; };
    using namespace std::string_view_literals;
    if (starts("\xFF\xD8\xFF"sv) || starts("\x89PNG\r\n\x1A\n"sv) || starts("GIF87a"sv) || starts("GIF89a"sv) ||
        starts("PK\x03\x04"sv) || starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv) || starts("II*\0"sv) ||
        starts("MM\0*"sv) || starts("%PDF-"sv))
        return true;
    // A bitmap: "BM" and its own length, as a text beginning with "BM" never has.
    return b.size() > 14 && b[0] == 'B' && b[1] == 'M' && Le32(reinterpret_cast<const uint8_t*>(b.data()) + 2) == b.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

bool DbfDriver::ReadRecord(uint32_t slot, uint8_t* buf) {
    if (slot >= slotCount_) return false;
    if (file_.ReadAt(RecordPos(slot), buf, reclen_) != reclen_) return false;
    return includeDeleted_ || buf[0] != '*';
}

bool DbfDriver::ReadSlot(uint32_t slot, uint8_t* buf, bool& deleted) {
    deleted = false;
    if (slot >= slotCount_ || file_.ReadAt(RecordPos(slot), buf, reclen_) != reclen_) return false;
    deleted = buf[0] == '*';
    return true;
}

uint32_t DbfDriver::DeletedCount() {
    const bool was = includeDeleted_;
    includeDeleted_ = true;
    uint32_t n = 0;
    try {
        ScanRange(0, slotCount_, [&](uint32_t, const uint8_t* rec) { return n += rec[0] == '*', true; });
    } catch (...) {
        includeDeleted_ = was;
        throw;
    }
    includeDeleted_ = was;
    return n;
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
            if ((includeDeleted_ || rec[0] != '*') && !fn(slot + uint32_t(k), rec)) return;
        }
        if (got < want) return;  // the file got shorter under us
        slot += uint32_t(got);
    }
}

uint64_t DbfDriver::MemoRef(const Column& c, const uint8_t* rec) const { return dbf::MemoReference(c, rec); }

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

// The number in a numeric field as its digits stand, in neutral form: no
// blanks, no plus sign, a full stop, no leading zeros ("-12.50", "0.5").
// Empty when the bytes are not plain decimal digits (exponent forms, junk).
std::string StoredDigits(const uint8_t* p, uint32_t w) {
    uint32_t b = 0, e = w;
    while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
    std::string out;
    if (b < e && (p[b] == '-' || p[b] == '+')) {
        if (p[b] == '-') out += '-';
        ++b;
    }
    std::string intPart, frac;
    bool point = false;
    for (uint32_t k = b; k < e; ++k) {
        char ch = char(p[k]);
        if (ch >= '0' && ch <= '9') {
            (point ? frac : intPart) += ch;
        } else if ((ch == '.' || ch == ',') && !point) {
            point = true;
        } else {
            return {};
        }
    }
    if (intPart.empty() && frac.empty()) return {};
    size_t z = intPart.find_first_not_of('0');
    intPart = z == std::string::npos ? "0" : intPart.substr(z);
    if (intPart == "0" && frac.find_first_not_of('0') == std::string::npos) out.clear();  // no "-0.00"
    out += intPart;
    if (!frac.empty()) out += "." + frac;
    return out;
}

// Currency units (1/10000) as digits with their four decimals.
std::string CurrencyDigits(int64_t units) {
    uint64_t u = units < 0 ? uint64_t(0) - uint64_t(units) : uint64_t(units);
    std::string frac = std::to_string(u % 10000);
    return (units < 0 ? "-" : "") + std::to_string(u / 10000) + "." + std::string(4 - frac.size(), '0') + frac;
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
    case Value::Float: {
        Value v = Value::MakeFloat(r.d);
        if (c.enc == Enc::Number) v.s = StoredDigits(rec + c.offset, c.width);
        if (c.enc == Enc::Currency) v.s = CurrencyDigits(int64_t(Le64(rec + c.offset)));
        return v;
    }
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
        // A picture or other binary file stored in a text memo is handed on
        // as its bytes: decoded as text and written back it would be mangled.
        if (LooksLikeBinaryFile(std::string_view(memoBuf_.data(), n))) return Value::MakeBytes(memoBuf_.substr(0, n));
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
    indexes_.CheckSameFiles();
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

std::vector<IndexPlan> DbfDriver::PlanIndexes(uint32_t slot, const uint8_t* before, bool beforeDeleted,
                                              const uint8_t* after, bool afterDeleted) {
    if (indexes_.Empty()) return {};
    DriverRecord old(*this), now(*this);
    if (before) old.Set(slot, before, beforeDeleted);
    now.Set(slot, after, afterDeleted);
    try {
        return indexes_.PlanChange(slot + 1, before ? &old : nullptr, &now);
    } catch (const IndexDamaged& e) {
        ReadOnlyBecause(e.what());  // no later change builds on that page either
        throw;
    }
}

void DbfDriver::Reindex() {
    CheckWritable();
    if (indexes_.Empty()) return;
    ChangeScope locks(*this);
    CheckSameFiles();
    Refresh();  // every record, also those others appended
    std::vector<IndexPlan> plans = indexes_.PlanRebuild(*this);
    Journal& journal = locks.change.Log();
    indexes_.Declare(journal, plans);
    indexes_.Apply(journal, plans);
    locks.Commit();
}

std::vector<std::string> DbfDriver::CheckIndexes() {
    if (indexes_.Empty()) return {};
    if (batch_) return indexes_.Check(this);  // the batch holds the change lock
    ChangeLock lock(file_);  // no change half made by another process is looked at
    RecoverUnderLock();
    Refresh();
    return indexes_.Check(this);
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
    ChangeScope locks(*this);
    uint32_t count = CheckSameFiles();
    // The record as it is now, under its lock: still the one being edited?
    std::vector<uint8_t> rec(reclen_);
    if (slot >= count || locks.change.Read(file_, RecordPos(slot), rec.data(), reclen_) != reclen_ || rec[0] == '*')
        throw Error(kRecordDeleted);
    auto image = lockedImage_.find(slot);
    if (image != lockedImage_.end() && image->second != rec) throw Error(kRecordChanged);
    // Index keys never use memo fields: the record without its new memo
    // references gives every key.
    const std::vector<uint8_t> old = rec;
    for (size_t k = 0; k < enc.size(); ++k)
        if (!enc[k].memo) Put(cols_[size_t(cols[k])], enc[k], rec.data());
    std::vector<IndexPlan> plans = PlanIndexes(slot, old.data(), false, rec.data(), false);

    Journal& journal = locks.change.Log();
    journal.Save(file_, RecordPos(slot), reclen_);
    journal.Save(file_, 1, 3);
    indexes_.Declare(journal, plans);
    if (memo_) journal.Track(memo_->Handle());
    WriteMemos(enc, cols, journal);
    for (size_t k = 0; k < enc.size(); ++k)  // the memo references, now that their blocks are known
        if (enc[k].memo) Put(cols_[size_t(cols[k])], enc[k], rec.data());
    indexes_.Apply(journal, plans);
    journal.Write(file_, RecordPos(slot), rec.data(), reclen_);
    TouchDate(journal);
    locks.Commit();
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

    ChangeScope locks(*this);
    // Another program may have appended since we last looked.
    uint32_t count = CheckSameFiles();
    if (uint64_t(count) + 1 > std::min(LockRecordLimit(), kMaxSlots))
        throw Error("Cannot add a record to " + path_ + ": the table is full");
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
        locks.change.ReadExact(file_, c.descPos, d, descSize);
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

    for (size_t k = 0; k < enc.size(); ++k)
        if (!enc[k].memo) Put(cols_[size_t(cols[k])], enc[k], rec.data());
    std::vector<IndexPlan> plans = PlanIndexes(count, nullptr, false, rec.data(), false);

    const uint64_t pos = RecordPos(count);
    Journal& journal = locks.change.Log();
    journal.Save(file_, 1, 7);
    journal.Save(file_, pos, reclen_ + 1);
    for (const auto& k : counters) journal.Save(file_, k.pos, 4);
    indexes_.Declare(journal, plans);
    if (memo_) journal.Track(memo_->Handle());
    WriteMemos(enc, cols, journal);
    for (size_t k = 0; k < enc.size(); ++k)  // the memo references, now that their blocks are known
        if (enc[k].memo) Put(cols_[size_t(cols[k])], enc[k], rec.data());
    indexes_.Apply(journal, plans);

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
    locks.Commit();
    std::memcpy(date_, countDate, 3);
    headerCount_ = count + 1;
    slotCount_ = count + 1;
    recordsInFile_ = count + 1;
    return count;
}

void DbfDriver::Delete(uint32_t slot) { Mark(slot, true); }

// Deleted records stay in the indexes; a FOR clause may drop one on its
// deletion and take it back on its recall.
void DbfDriver::Mark(uint32_t slot, bool deleted) {
    CheckWritable();
    ChangeScope locks(*this);
    uint32_t count = CheckSameFiles();
    std::vector<uint8_t> rec(reclen_);
    if (slot >= count || locks.change.Read(file_, RecordPos(slot), rec.data(), reclen_) != reclen_)
        throw Error(kRecordDeleted);
    if ((rec[0] == '*') == deleted) {
        locks.done = true;  // nothing to write; a batch it runs in goes on
        return;
    }
    std::vector<IndexPlan> plans = PlanIndexes(slot, rec.data(), !deleted, rec.data(), deleted);
    Journal& journal = locks.change.Log();
    journal.Save(file_, RecordPos(slot), 1);
    journal.Save(file_, 1, 3);
    indexes_.Declare(journal, plans);
    indexes_.Apply(journal, plans);
    journal.Write(file_, RecordPos(slot), deleted ? "*" : " ", 1);
    TouchDate(journal);
    locks.Commit();
}

// A batch holds the change lock and the header lock from its start to its
// end, and its change holds every write in memory until the commit: the
// table's files are touched once, at the commit, or not at all.
void DbfDriver::BeginBatch() {
    CheckWritable();
    if (batch_) throw Error("Cannot change " + path_ + ": a batch of changes is already open");
    auto locks = std::make_unique<WriteLocks>(*this);
    locks->change.HoldWrites();
    batchHold_.emplace(file_);
    batch_ = std::move(locks);
    batchBroken_ = false;
}

void DbfDriver::CommitBatch() {
    if (!batch_) throw Error("Cannot change " + path_ + ": no batch of changes is open");
    if (batchBroken_) {
        RollbackBatch();
        throw Error("Cannot change " + path_ + ": a write of the batch failed; nothing was changed");
    }
    try {
        batch_->change.Commit();
    } catch (...) {
        RollbackBatch();
        throw;
    }
    batch_.reset();
    batchHold_.reset();
}

void DbfDriver::RollbackBatch() noexcept {
    if (!batch_) return;
    batch_->change.Rollback();
    batch_.reset();
    batchHold_.reset();
    batchBroken_ = false;
    // What this driver knows of the files, back to what they hold.
    try {
        Refresh();
        for (auto& [slot, image] : lockedImage_)
            if (slot >= slotCount_ || file_.ReadAt(RecordPos(slot), image.data(), reclen_) != reclen_) image.clear();
    } catch (const Error&) {
    }
}

void DbfDriver::Recall(uint32_t slot) { Mark(slot, false); }

void DbfDriver::Exclusively(const std::string& what, const std::function<void(WriteLocks&, uint32_t count)>& work) {
    CheckWritable();
    if (batch_) throw Error("Cannot " + what + " " + path_ + ": a batch of changes to the table is open");
    // Records move to other slots: nobody else may have the table open.
    if (!file_.TryLock(locks::kOpenLockByte, 1, true))
        throw Error("Cannot " + what + " " + path_ + ": the table is open in another window or program; close it there first");
    struct Shared {
        File& file;
        ~Shared() {
            try {
                file.Lock(locks::kOpenLockByte, 1, false);
            } catch (const Error&) {
            }
        }
    } shared{file_};
    struct Held {
        File& file;
        uint64_t at, length;
        ~Held() { file.Unlock(at, length); }
    };
    try {
        std::optional<Held> records;
        WriteLocks locks(*this);
        const uint32_t count = CheckSameFiles();
        if (count > 0) {
            // Every record lock other programs could hold, held until the end.
            const uint64_t at = cdxLocks_ ? locks::kCdxHeaderLock - count : LockOffset(0);
            const uint64_t length = foxLocks_ && !cdxLocks_ ? uint64_t(count) * reclen_ : count;
            if (!file_.TryLock(at, length, true))
                throw Error("Cannot " + what + " " + path_ + ": " + std::string(kRecordLocked));
            records.emplace(Held{file_, at, length});
        }
        work(locks, count);
    } catch (...) {
        Refresh();
        throw;
    }
    Refresh();
}

void DbfDriver::Rewrite(Progress* progress, bool zap) {
    Exclusively(zap ? "zap" : "pack", [&](WriteLocks& locks, uint32_t count) {
        dbf::PackJob job;
        job.table = &file_;
        job.memo = memo_.get();
        job.dataStart = dataStart_;
        job.recordLength = reclen_;
        job.count = count;
        job.progress = progress;
        for (const Column& c : cols_)
            if (c.memo) job.memoColumns.push_back(&c);
        Journal& journal = locks.change.Log();
        if (memo_) memo_->LockAlloc();
        try {
            if (zap)
                dbf::WriteZapped(journal, job);
            else
                dbf::WritePacked(journal, job);
        } catch (...) {
            if (memo_) memo_->UnlockAlloc();
            throw;
        }
        if (memo_) memo_->UnlockAlloc();
        Refresh();  // the new count, for the indexes' rebuild
        std::vector<IndexPlan> plans = indexes_.PlanRebuild(*this);
        indexes_.Declare(journal, plans);
        indexes_.Apply(journal, plans);
        if (progress) progress->ThrowIfCancelled();
        journal.Commit();
    });
    if (progress) progress->Finish();
}

void DbfDriver::RewriteWhole(const std::string& what, const std::function<void(Journal&, File&, File*)>& work) {
    Exclusively(what, [&](WriteLocks& locks, uint32_t) {
        Journal& journal = locks.change.Log();
        if (memo_) memo_->LockAlloc();
        try {
            work(journal, file_, memo_ ? &memo_->Handle() : nullptr);
            journal.Commit();
        } catch (...) {
            if (memo_) memo_->UnlockAlloc();
            throw;
        }
        if (memo_) memo_->UnlockAlloc();
        // The files now hold another layout than the one read at open.
        ReadOnlyBecause("the table's structure was changed; open it again");
    });
}

}  // namespace

std::unique_ptr<TableDriver> OpenDbf(const std::string& path, DbfFamily family, const OpenOptions& options) {
    if (path.empty()) throw Error("Table name is empty");
    auto driver = std::make_unique<DbfDriver>();
    driver->Open(path, family, options);
    return driver;
}

}  // namespace engine
