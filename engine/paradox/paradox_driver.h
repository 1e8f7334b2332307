// The Paradox driver's class, shared by its source files: paradox.cpp (open,
// values, locks and the changes), paradox_blocks.cpp (data blocks and the
// chain), paradox_blob.cpp (the .MB), paradox_index.cpp (the .PX),
// paradox_secondary.cpp (the secondary indexes and the index trees),
// paradox_values.cpp (the value codec) and paradox_alter.cpp (a rewrite of
// the whole table). Not for use outside the driver.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/io/change.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/io/locks.h"
#include "engine/paradox/paradox_format.h"
#include "engine/paradox/paradox_secondary.h"

namespace engine::paradox {

// Record locks follow the record, not its slot: the locked byte is
// kRecordLockBase + a hash of the key (keyed tables) or of the record's
// bytes (unkeyed tables), so that a lock stays on its record when other
// changes move it to another slot.
constexpr uint64_t kRecordLockBase = locks::kParadoxRecordLockBase;
constexpr uint64_t kRecordLockSpan = locks::kParadoxRecordLockSpan;

constexpr uint32_t kMbUnit = 4096;
constexpr size_t kMbDirectory = 512;  // head and entry list of a block of small blobs, whole 256-byte pieces

// The column type as Paradox names it: its letter and name.
std::string StoredTypeName(uint8_t type);

struct BlockRef {
    uint16_t number = 0;
    uint16_t count = 0;
    uint32_t first = 0;  // slot of its first record
};

class ParadoxDriver final : public TableDriver {
public:
    ParadoxDriver(const std::string& path, const OpenOptions& options) : path_(path), options_(options) {}
    ~ParadoxDriver() override { RollbackBatch(); }  // before the files it writes close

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
    void BeginBatch() override;
    void CommitBatch() override;
    bool PrepareBatch(const std::string& decision) override;
    void RollbackBatch() noexcept override;
    bool InBatch() const override { return batch_ != nullptr; }
    std::vector<TableOrder> Orders() const override;
    void ForEachInOrder(size_t order, const std::function<bool(uint32_t slot)>& fn) override;
    void Reindex() override;
    // Rewrites the records into full blocks, in the order they have (a keyed
    // table's key order), and rebuilds the indexes: one change. Each record
    // keeps its place in the sequence, so no slot number changes.
    void Pack(Progress* progress) override;
    bool CanPack() const override { return true; }
    // Every record gone in one change: the blobs freed in the .mb, the file
    // cut back to its header (no blocks, an empty free list), the indexes
    // rebuilt empty. Refused while another process holds a record lock; no
    // record can be locked elsewhere until it is done.
    void Zap() override;
    bool CanZap() const override { return true; }
    // A change of the table's structure (paradox_alter.cpp): refused while
    // another open of the table exists or a record is locked elsewhere, and
    // for a table protected by a password.
    void RewriteWhole(const std::string& what, const std::function<void(Change&, File&, File*)>& work) override;
    std::vector<std::string> CheckIndexes() override;
    bool MayHaveDeletedSlots() const override { return false; }
    // Secondary indexes (paradox_secondary.cpp): def.KeyExpression lists the
    // fields ("State, City"); one field with no other name makes the .Xnn of
    // that field, else def.Tag names a composite .XGn. Built from the
    // records as one change, the new .X and .Y created under the journal.
    // A drop names the index (def.Tag) or its .X file (def.File).
    void CreateIndex(const IndexDefinition& def, Progress* progress) override;
    void DropIndex(const IndexDefinition& def) override;
    bool CanChangeIndexes() const override { return true; }

private:
    [[noreturn]] void Damaged(const std::string& why) const {
        throw Error("Cannot open " + path_ + ": the Paradox table is damaged (" + why + ")");
    }
    void ReadHeader();
    void LoadChain();
    void CheckPrimaryIndex();
    void CheckSecondaryIndexes();
    void UnlockPassword();
    uint64_t BlockOffset(uint16_t n) const { return uint64_t(headerSize_) + uint64_t(n - 1) * blockSize_; }
    // Reads a data block, decrypted; bytes beyond the end of the file read as 0.
    // A walk over every block (`walk`) reads the file itself: see WalkNow.
    void ReadBlock(uint16_t n, std::vector<uint8_t>& buf, bool walk = false) const;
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

    // One change to the table is one atomic unit across the .DB, .MB, .PX
    // and the secondary indexes' .X and .Y files: the scope holds the table's change lock and a journal, and first
    // catches up with what other programs wrote. Finish commits; leaving
    // the scope without it puts every file back and re-reads the table.
    File& WritableTable();
    void CatchUp();
    void CatchUpForRewrite();
    void Reload() noexcept;
    class WriteScope {
    public:
        // Inside an open batch the scope is the batch's: it begins nothing
        // and commits nothing, and leaving it without Finish breaks the batch.
        explicit WriteScope(ParadoxDriver& d, bool batch = false);
        ~WriteScope();
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;
        void Finish();
        void HoldWrites() { change_->HoldWrites(); }
        void Prepare(const std::string& decision) { change_->Prepare(decision); }

    private:
        void Begin();
        // Leaving without a commit: every file back as it was, the .PX this
        // change began to build removed, the table read again.
        void Abandon() noexcept;
        ParadoxDriver& d_;
        File px_;
        std::vector<File> secondary_;  // .X and .Y of each secondary index, in pairs
        std::optional<Change> change_;  // declared after the files it writes: undone before they close
        bool finished_ = false;
        bool pxBuilt_ = false;  // the .PX is built by this change
        bool inBatch_ = false;  // a write inside the open batch
    };
    std::unique_ptr<WriteScope> batch_;  // the open batch's change
    std::optional<BatchHold> batchHold_;
    bool batchBroken_ = false;           // a write of the open batch failed
    bool pxStale_ = false;               // the batch changed the blocks: the .PX is written at its commit
    // Every write of a change goes through it (its journal keeps the old
    // bytes), and while a change is open every read of the files sees them
    // as the change does: its own writes, nothing left from an earlier lock.
    void Write(File& f, uint64_t offset, const void* data, size_t n) { change_->Write(f, offset, data, n); }
    size_t ReadNow(const File& f, uint64_t offset, void* buf, size_t n) const {
        return change_ ? change_->Read(const_cast<File&>(f), offset, buf, n) : f.ReadAt(offset, buf, n);
    }
    void ReadExactNow(const File& f, uint64_t offset, void* buf, size_t n) const {
        if (change_)
            change_->ReadExact(const_cast<File&>(f), offset, buf, n);
        else
            f.ReadExact(offset, buf, n);
    }
    uint64_t SizeNow(const File& f) const { return change_ ? change_->End(const_cast<File&>(f)) : f.Size(); }
    // Reads for a walk that passes over a whole file once (the chain, the
    // first key of every block, every record). The change writes through to
    // the files, so under its lock a file reads as the change sees it; its
    // page cache would only fill with the whole file for nothing.
    size_t WalkNow(const File& f, uint64_t offset, void* buf, size_t n) const { return f.ReadAt(offset, buf, n); }
    // Keeps the blocks around the one holding `pos` (and the header) in the
    // journal up front, so that a change costs one journal flush.
    void SaveAround(uint32_t pos);
    // The same for the .PX, rewritten whole by a change that moves records,
    // and for the blob-file blocks that hold the blobs of `rec` that a
    // change frees (all of them, or those in `fields`).
    void SaveIndex() { change_->Save(*px_, 0, change_->End(*px_)); }
    void SaveBlobHeads(const uint8_t* rec, const std::vector<std::pair<int, std::string>>* fields);
    Change* change_ = nullptr;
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
    // A new .PX for a keyed table that has none: its header, written
    // through the change's journal (the tree follows with the change).
    void CreatePrimaryIndex(File& px);
    // Refuses a table whose key fields do not fit a .PX header.
    void CheckPrimaryIndexFits() const;
    // After a change: the .PX when it is new, and every secondary index
    // whose entries the change touches; `oldRec` is the record before (null
    // for an append), `newRec` after (null for a delete).
    // `newSlot` is where the new record lies now.
    // `oldSlot` is where the old record lay (for the message of an index
    // that lacks its entry).
    void UpdateIndexes(const uint8_t* oldRec, const uint8_t* newRec, uint32_t newSlot, uint32_t oldSlot = 0);
    // The pages an index change writes in one file, carried out together
    // with those of the change's other index files.
    using IndexWrites = std::pair<File*, PageWrites>;
    // Plans the .X written whole from the records, and its tree.
    void PlanSecondaryRewrite(const SecondaryIndex& s, File& xf, File& yf, std::vector<IndexWrites>& plans);
    // Every region of the plans kept first (one journal flush), then written.
    void ApplyIndexWrites(std::vector<IndexWrites>& plans);
    // The header of an index tree file as the change sees it, checked.
    TreeHeader TreeHeaderNow(File& f, int keyLen, uint8_t type);
    std::vector<DataBlock> CurrentBlocks();
    // The header of a new .X over the columns `cols` and of its .Y.
    std::vector<uint8_t> NewSecondaryHeader(const std::vector<int>& cols, bool composite, const std::string& name,
                                            const std::string& fileName) const;
    std::vector<uint8_t> NewTreeHeader(const std::vector<uint8_t>& x, const std::string& fileName) const;
    // The secondary indexes read again after a change of their set.
    void ReloadSecondaryIndexes();
    TableHeader table_;                      // the header as parsed, names as stored
    std::vector<SecondaryIndex> secondary_;  // the secondary indexes kept right
    std::vector<File*> secondaryFiles_;      // during a change: .X and .Y of each
    bool pxMissing_ = false;                 // keyed without a .PX: the next change builds it
    bool pxCreated_ = false;                 // during a change: the .PX was built by it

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

}  // namespace engine::paradox
