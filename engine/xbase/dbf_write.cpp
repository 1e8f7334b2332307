// dBASE / FoxPro changes: record locks, Update, Append, Delete and Recall,
// batches, reindex, and pack and zap (dbf_pack.cpp does the rewriting).
#include "engine/xbase/dbf_driver.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/messages.h"
#include "engine/io/lock_release.h"
#include "engine/xbase/dbf_pack.h"
#include "engine/xbase/index/index_create.h"
#include "engine/xbase/index_keys.h"

namespace engine::dbf {

namespace {

// Today's date as stored in header bytes 1-3.
void Today(uint8_t out[3]) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    out[0] = uint8_t(tm.tm_year);  // years since 1900
    out[1] = uint8_t(tm.tm_mon + 1);
    out[2] = uint8_t(tm.tm_mday);
}
}  // namespace

void DbfDriver::WriteMemos(std::vector<Encoded>& enc, const std::vector<int>& cols, Change& change) {
    bool any = false;
    for (auto& e : enc) any = any || (e.memo && !e.memoBlank);
    if (!any) return;
    if (!memo_) throw Error("Cannot write " + path_ + ": the memo file is not available");
    for (size_t k = 0; k < enc.size(); ++k) {
        Encoded& e = enc[k];
        if (!e.memo || e.memoBlank) continue;
        const Column& c = cols_[size_t(cols[k])];
        uint32_t block = memo_->Write(e.memoData, e.memoBinary, change);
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

void DbfDriver::CheckSameIdentities() {
    FileId now;
    if (!PathIdentity(path_, now) || !(now == tableId_) || !(file_.Identity() == tableId_))
        throw Error(TableReplacedMessage(path_));
    if (memo_ && (!PathIdentity(memo_->Path(), now) || !(now == memoId_)))
        throw Error(TableReplacedMessage(memo_->Path()));
    indexes_.CheckSameFiles();
}

uint32_t DbfDriver::CheckSameFiles() {
    // A batch holds the change lock from its start: after its first write
    // the header holds what that write read plus the batch's own appends.
    if (batch_ && batchChecked_) return batchCount_;
    CheckSameIdentities();
    std::vector<uint8_t> hdr(dataStart_);
    if (file_.ReadAt(0, hdr.data(), hdr.size()) != hdr.size() || Layout(hdr) != layout_)
        throw Error(TableReplacedMessage(path_));
    const uint32_t count = Le32(hdr.data() + 4);
    if (batch_) {
        batchChecked_ = true;
        batchCount_ = count;
    }
    return count;
}

void DbfDriver::TouchDate(Change& change) {
    uint8_t today[3];
    Today(today);
    if (std::memcmp(today, date_, 3) == 0) return;
    change.Write(file_, 1, today, 3);
    std::memcpy(date_, today, 3);
}

std::vector<IndexPlan> DbfDriver::PlanIndexes(Change& change, uint32_t slot, const uint8_t* before, bool beforeDeleted,
                                              const uint8_t* after, bool afterDeleted) {
    if (indexes_.Empty()) return {};
    DriverRecord old(*this), now(*this);
    if (before) old.Set(slot, before, beforeDeleted);
    now.Set(slot, after, afterDeleted);
    try {
        return indexes_.PlanChange(change, slot + 1, before ? &old : nullptr, &now);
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
    std::vector<IndexPlan> plans = indexes_.PlanRebuild(locks.change, *this);
    indexes_.Declare(locks.change, plans);
    indexes_.Apply(locks.change, plans);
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

std::pair<uint64_t, uint64_t> DbfDriver::RecordLockRange(uint32_t count) const {
    const uint64_t at = cdxLocks_ ? locks::kCdxHeaderLock - count : LockOffset(0);
    const uint64_t length = foxLocks_ && !cdxLocks_ ? uint64_t(count) * reclen_ : count;
    return {at, length};
}

// In a batch (one SQL statement over many records) the first record lock
// tries for the locks of every record at once, as a program locks the whole
// file for a bulk replace: when no other program holds one, the batch's
// records need no lock calls of their own. When one is held, each record is
// locked by itself, and the batch is refused at the record another program
// holds. Records cannot change under a batch (it holds the change lock), so
// their images are not read either.
bool DbfDriver::BatchHoldsRecord(uint32_t slot) {
    if (!batch_) return false;
    if (!batchRange_ && !batchRangeTried_ && lockedImage_.empty() && slotCount_ > 0) {
        batchRangeTried_ = true;
        const auto [at, length] = RecordLockRange(slotCount_);
        if (file_.TryLock(at, length, true)) batchRange_.emplace(at, length, slotCount_);
    }
    return batchRange_ && slot < std::get<2>(*batchRange_);
}

void DbfDriver::EndBatchRange() noexcept {
    if (batchRange_) {
        try {
            file_.Unlock(std::get<0>(*batchRange_), std::get<1>(*batchRange_));
        } catch (...) {
        }
    }
    batchRange_.reset();
    batchRangeTried_ = false;
}

void DbfDriver::Lock(uint32_t slot) {
    if (BatchHoldsRecord(slot)) return;
    if (!file_.TryLock(LockOffset(slot), 1, true)) throw Error(kRecordLocked);
    if (batch_) return;
    std::vector<uint8_t> rec(reclen_);
    if (slot < slotCount_ && file_.ReadAt(RecordPos(slot), rec.data(), reclen_) == reclen_)
        lockedImage_[slot] = std::move(rec);
}

void DbfDriver::Unlock(uint32_t slot) {
    if (batchRange_ && slot < std::get<2>(*batchRange_)) return;  // held with the batch's range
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
    std::vector<IndexPlan> plans = PlanIndexes(locks.change, slot, old.data(), false, rec.data(), false);

    locks.change.Save(file_, RecordPos(slot), reclen_);
    locks.change.Save(file_, 1, 3);
    indexes_.Declare(locks.change, plans);
    if (memo_) locks.change.Track(memo_->Handle());
    WriteMemos(enc, cols, locks.change);
    for (size_t k = 0; k < enc.size(); ++k)  // the memo references, now that their blocks are known
        if (enc[k].memo) Put(cols_[size_t(cols[k])], enc[k], rec.data());
    indexes_.Apply(locks.change, plans);
    locks.change.Write(file_, RecordPos(slot), rec.data(), reclen_);
    TouchDate(locks.change);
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
    std::vector<IndexPlan> plans = PlanIndexes(locks.change, count, nullptr, false, rec.data(), false);

    const uint64_t pos = RecordPos(count);
    locks.change.Save(file_, 1, 7);
    locks.change.Save(file_, pos, reclen_ + 1);
    for (const auto& k : counters) locks.change.Save(file_, k.pos, 4);
    indexes_.Declare(locks.change, plans);
    if (memo_) locks.change.Track(memo_->Handle());
    WriteMemos(enc, cols, locks.change);
    for (size_t k = 0; k < enc.size(); ++k)  // the memo references, now that their blocks are known
        if (enc[k].memo) Put(cols_[size_t(cols[k])], enc[k], rec.data());
    indexes_.Apply(locks.change, plans);

    // Readers that go by the 0x1A end marker rather than the count (dbfread
    // does) must never see a half-written record: the marker stays in front
    // of the new bytes until they are complete, and the record becomes live
    // with its last byte written, the deletion flag. The count comes last.
    uint8_t at = 0;
    if (file_.ReadAt(pos, &at, 1) != 1 || at != 0x1A) locks.change.Write(file_, pos, rec.data() + reclen_, 1);
    locks.change.Write(file_, pos + 1, rec.data() + 1, reclen_);  // the fields, then the new end marker
    locks.change.Write(file_, pos, rec.data(), 1);
    for (const auto& k : counters) locks.change.Write(file_, k.pos, k.bytes, 4);
    uint8_t countDate[7];
    Today(countDate);
    PutLe32(countDate + 3, count + 1);
    locks.change.Write(file_, 1, countDate, 7);
    locks.Commit();
    std::memcpy(date_, countDate, 3);
    headerCount_ = count + 1;
    if (batch_) batchCount_ = count + 1;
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
    std::vector<IndexPlan> plans = PlanIndexes(locks.change, slot, rec.data(), !deleted, rec.data(), deleted);
    locks.change.Save(file_, RecordPos(slot), 1);
    locks.change.Save(file_, 1, 3);
    indexes_.Declare(locks.change, plans);
    indexes_.Apply(locks.change, plans);
    locks.change.Write(file_, RecordPos(slot), deleted ? "*" : " ", 1);
    TouchDate(locks.change);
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
    batchChecked_ = false;
}

void DbfDriver::CommitBatch() {
    if (!batch_) throw Error("Cannot change " + path_ + ": no batch of changes is open");
    if (batchBroken_) {
        RollbackBatch();
        throw Error("Cannot change " + path_ + ": a write of the batch failed; nothing was changed");
    }
    try {
        // Replaced while the batch ran (a program that takes no lock renamed
        // another file over it): nothing of the batch reaches any file.
        if (batchChecked_) CheckSameIdentities();
        batch_->change.Commit();
    } catch (...) {
        RollbackBatch();
        throw;
    }
    EndBatchRange();
    batch_.reset();
    batchHold_.reset();
}

bool DbfDriver::PrepareBatch(const std::string& decision) {
    if (!batch_) throw Error("Cannot change " + path_ + ": no batch of changes is open");
    if (batchBroken_) {
        RollbackBatch();
        throw Error("Cannot change " + path_ + ": a write of the batch failed; nothing was changed");
    }
    try {
        if (batchChecked_) CheckSameIdentities();
        batchChecked_ = false;  // checked: the commit after the decision must not fail on it
        batch_->change.Prepare(decision);
    } catch (...) {
        RollbackBatch();
        throw;
    }
    return true;
}

void DbfDriver::RollbackBatch() noexcept {
    if (!batch_) return;
    batch_->change.Rollback();
    EndBatchRange();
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
    LockRelease shared(file_, locks::kOpenLockByte, 1, LockRelease::To::Shared);
    try {
        std::optional<LockRelease> records;
        WriteLocks locks(*this);
        const uint32_t count = CheckSameFiles();
        if (count > 0) {
            // Every record lock other programs could hold, held until the end.
            const auto [at, length] = RecordLockRange(count);
            if (!file_.TryLock(at, length, true))
                throw Error("Cannot " + what + " " + path_ + ": " + std::string(kRecordLocked));
            records.emplace(file_, at, length);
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
        if (memo_) memo_->HoldAlloc(locks.change);
        if (zap)
            dbf::WriteZapped(locks.change, job);
        else
            dbf::WritePacked(locks.change, job);
        Refresh();  // the new count, for the indexes' rebuild
        std::vector<IndexPlan> plans = indexes_.PlanRebuild(locks.change, *this);
        indexes_.Declare(locks.change, plans);
        indexes_.Apply(locks.change, plans);
        if (progress) progress->ThrowIfCancelled();
        locks.change.Commit();
    });
    if (progress) progress->Finish();
}

void DbfDriver::RewriteWhole(const std::string& what, const std::function<void(Change&, File&, File*)>& work) {
    Exclusively(what, [&](WriteLocks& locks, uint32_t) {
        if (memo_) memo_->HoldAlloc(locks.change);
        work(locks.change, file_, memo_ ? &memo_->Handle() : nullptr);
        locks.change.Commit();
        // The files now hold another layout than the one read at open.
        ReadOnlyBecause("the table's structure was changed; open it again");
    });
}

void DbfDriver::ChangeIndexes(const IndexDefinition& def, Progress* progress, bool drop) {
    const std::string what = drop ? "drop an index order of" : "create an index order for";
    if (level_ == Level::Dbase2) throw Error("Cannot " + what + " " + path_ + ": dBASE II tables have no index files Varnock keeps");
    // The set of index files changes under every open of the table.
    dbf::IndexChangeResult result;
    File written;  // the index file the change writes: open until its end
    Exclusively(what, [&](WriteLocks& locks, uint32_t) {
        Refresh();
        dbf::IndexChangeJob job;
        job.tablePath = path_;
        job.table = &file_;
        job.fox = foxLocks_;
        job.vfp = level_ == Level::Vfp;
        job.ctx.Fields = XbaseFieldsOf(*this);
        job.ctx.Alias = BaseName(path_).substr(0, BaseName(path_).size() - ExtensionOf(BaseName(path_)).size());
        job.ctx.Codepage = cp_;
        job.driver = this;
        job.openIndexes = indexes_.Paths();
        job.progress = progress;
        job.indexFile = &written;
        result = drop ? dbf::DropIndexOrder(locks.change, job, def) : dbf::CreateIndexOrder(locks.change, job, def);
        if (progress) progress->ThrowIfCancelled();
        locks.change.Commit();
    });
    // The files the table keeps now, and what its header says of them.
    const std::string name = BaseName(result.path);
    auto stem = [](const std::string& n) { return ToUpperAscii(n.substr(0, n.size() - ExtensionOf(n).size())); };
    if (result.created && stem(name) != stem(BaseName(path_)) &&
        std::find(ownNames_.begin(), ownNames_.end(), name) == ownNames_.end()) {
        // A single-key file of another name: kept right for the rest of this session.
        ownNames_.push_back(name);
        options_.Indexes.push_back(result.path);
    }
    if (result.removed) {
        std::erase(ownNames_, name);
        std::erase_if(options_.Indexes, [&](const std::string& p) { return BaseName(p) == name; });
    }
    std::erase(companions_, name);
    indexes_ = dbf::IndexSet();
    std::vector<uint8_t> head(dataStart_);
    if (file_.ReadAt(0, head.data(), head.size()) == head.size()) {
        headerFlags_ = head[28];
        layout_ = Layout(head);
    }
    FindIndexes(options_);
    Refresh();
    if (progress) progress->Finish();
}

}  // namespace engine::dbf
