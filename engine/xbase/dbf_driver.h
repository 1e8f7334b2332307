// The dBASE / FoxPro driver's class, shared by its source files: dbf.cpp
// (open, discovery of the memo and index files, reading records),
// dbf_values.cpp (the value codec: reading fields and encoding values) and
// dbf_write.cpp (locks, changes, batches, pack and zap). Not for use outside
// the driver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "engine/core/codepage.h"
#include "engine/io/change.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/io/locks.h"
#include "engine/table/driver.h"
#include "engine/xbase/dbf.h"
#include "engine/xbase/dbf_header.h"
#include "engine/xbase/dbf_indexes.h"

namespace engine::dbf {

inline bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The length of p[0..n) without its trailing blanks.
inline uint32_t TrimBlanks(const uint8_t* p, uint32_t n) {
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
    bool PrepareBatch(const std::string& decision) override;
    void RollbackBatch() noexcept override;
    bool InBatch() const override { return batch_ != nullptr; }

    std::vector<TableOrder> Orders() const override { return indexes_.Orders(); }
    void ForEachInOrder(size_t order, const std::function<bool(uint32_t slot)>& fn) override {
        if (batch_) return indexes_.ForEachInOrder(order, fn);  // the batch holds the change lock
        ChangeLock lock(file_);  // no page of a change half made by another process is read
        RecoverUnderLock();
        indexes_.ForEachInOrder(order, fn);
    }
    // The slots whose key in order `order` equals the key `sought` gives,
    // found by descending the index (see IndexSet::ForEachEqualInOrder).
    bool ForEachEqualInOrder(size_t order, const XbaseRecord& sought, const std::function<bool(uint32_t slot)>& fn) {
        if (batch_) return indexes_.ForEachEqualInOrder(order, sought, fn);
        ChangeLock lock(file_);
        RecoverUnderLock();
        return indexes_.ForEachEqualInOrder(order, sought, fn);
    }
    void Reindex() override;
    std::vector<std::string> CheckIndexes() override;
    IndexDamageCheckFn IndexDamageCheck() const override { return indexes_.DamageCheck(path_); }
    void TurnReadOnly(const std::string& reason) override { ReadOnlyBecause(reason); }

    bool SupportsDeleted() const override { return true; }
    void SetIncludeDeleted(bool on) override { includeDeleted_ = on; }
    bool MayHaveDeletedSlots() const override { return !includeDeleted_; }
    bool RecordDeleted(const uint8_t* rec) const override { return rec[0] == '*'; }
    bool ReadSlot(uint32_t slot, uint8_t* buf, bool& deleted) override;
    uint32_t DeletedCount() override;
    void Recall(uint32_t slot) override;
    void Pack(Progress* progress) override { Rewrite(progress, false); }
    void Zap() override { Rewrite(nullptr, true); }
    void RewriteWhole(const std::string& what, const std::function<void(Change&, File&, File*)>& work) override;
    void CreateIndex(const IndexDefinition& def, Progress* progress) override { ChangeIndexes(def, progress, false); }
    void DropIndex(const IndexDefinition& def) override { ChangeIndexes(def, nullptr, true); }
    bool CanChangeIndexes() const override { return level_ != Level::Dbase2; }

private:
    // Pack (zap: remove every record) under the table's open lock taken
    // exclusively and every record lock, then the indexes rebuilt: one change.
    void Rewrite(Progress* progress, bool zap);
    struct WriteLocks;
    // Runs `work` with the table to this driver alone: the open lock taken
    // exclusively, the change's locks and every record lock.
    void Exclusively(const std::string& what, const std::function<void(WriteLocks&, uint32_t count)>& work);
    // Creates or drops an index order (index_create.h) under the open lock
    // held alone, then opens the table's index files again.
    void ChangeIndexes(const IndexDefinition& def, Progress* progress, bool drop);
    OpenOptions options_;  // as opened: the attached index files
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
    void WriteMemos(std::vector<Encoded>& enc, const std::vector<int>& cols, Change& change);
    // Header bytes that describe the layout (version, lengths, field
    // descriptors), counters and dates masked out.
    std::string Layout(const std::vector<uint8_t>& hdr) const;
    // Under the change lock: throws TableReplacedMessage when the table or
    // memo file at our paths is no longer the one opened, or the header
    // describes other records now. Returns the record count the header holds.
    // In a batch, which holds the change lock from its start to its end,
    // the files are checked at its first write (identities and header) and
    // their identities again at its commit, not at every write.
    uint32_t CheckSameFiles();
    // Throws TableReplacedMessage when a file at our paths is not the one opened.
    void CheckSameIdentities();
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
    bool batchChecked_ = false;  // the files' identities were checked in this batch
    uint32_t batchCount_ = 0;    // the record count as the batch has made it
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
    void TouchDate(Change& change);
    // Sets or takes off the deletion mark of the record in `slot`, as one change.
    void Mark(uint32_t slot, bool deleted);
    // The plans that take every index file from record `before` to `after`
    // (raw record bytes; before == nullptr for a new record).
    std::vector<IndexPlan> PlanIndexes(Change& change, uint32_t slot, const uint8_t* before, bool beforeDeleted, const uint8_t* after,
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
    // The record locks of a batch: [at, at + length) covering the first
    // `count` records, taken at its first record lock when free.
    std::optional<std::tuple<uint64_t, uint64_t, uint32_t>> batchRange_;
    bool batchRangeTried_ = false;
    std::pair<uint64_t, uint64_t> RecordLockRange(uint32_t count) const;
    bool BatchHoldsRecord(uint32_t slot);
    void EndBatchRange() noexcept;
    bool includeDeleted_ = false;  // reads give deleted records too
};

}  // namespace engine::dbf
