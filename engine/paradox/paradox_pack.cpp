// Pack of a Paradox table: the records of the chain moved into as few blocks
// as hold them, every block full but the last, the blocks no longer needed
// put on the free list, and the primary and secondary indexes rebuilt, all
// in one change under the journal.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/io/lock_release.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

void ParadoxDriver::Pack(Progress* progress) {
    WriteScope scope(*this);
    if (progress) progress->Start(uint64_t(total_) + 1);
    const size_t rs = recordSize_;
    const uint32_t cap = uint32_t(Capacity());
    std::vector<uint8_t> records;
    records.reserve(size_t(total_) * rs);
    Scan([&](uint32_t, const uint8_t* rec) {
        records.insert(records.end(), rec, rec + rs);
        return true;
    });
    const uint32_t count = uint32_t(records.size() / rs);
    if (progress) {
        progress->ThrowIfCancelled();
        progress->Advance(count);
    }
    // The blocks kept are the lowest numbers of the chain (block 1 among
    // them whenever it is in use, as the free list never takes it).
    std::vector<uint16_t> numbers;
    for (const BlockRef& b : blocks_) numbers.push_back(b.number);
    std::sort(numbers.begin(), numbers.end());
    const size_t need = count == 0 ? std::min<size_t>(1, numbers.size()) : (count + cap - 1) / cap;
    for (uint16_t n : numbers) change_->Save(db_, BlockOffset(n), blockSize_);

    std::vector<BlockRef> kept;
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < need; ++i) {
        const uint32_t first = uint32_t(i) * cap;
        const uint32_t here = std::min(cap, count - std::min(count, first));
        buf.assign(blockSize_, 0);
        PutLe16(buf.data(), i + 1 < need ? numbers[i + 1] : 0);
        PutLe16(buf.data() + 2, i > 0 ? numbers[i - 1] : 0);
        PutLe16(buf.data() + 4, uint16_t(int16_t((int(here) - 1) * int(rs))));
        if (here) std::memcpy(buf.data() + 6, records.data() + size_t(first) * rs, size_t(here) * rs);
        WriteBlock(numbers[i], buf);
        kept.push_back({numbers[i], uint16_t(here), first});
    }
    // The others join the free list.
    uint8_t* h = header_.data();
    for (size_t i = need; i < numbers.size(); ++i) {
        if (numbers[i] == 1) continue;
        buf.assign(blockSize_, 0);
        PutLe16(buf.data(), Le16(h + 0x4D));
        PutLe16(buf.data() + 4, uint16_t(int16_t(-int(rs))));
        WriteBlock(numbers[i], buf);
        PutLe16(h + 0x4D, numbers[i]);
    }
    if (need < numbers.size()) Patch(0x4D, 2);
    blocks_ = std::move(kept);
    RecomputeFirsts();
    WriteHeaderCounts();
    if (keyed_) RebuildPrimaryIndex();
    std::vector<IndexWrites> plans;
    for (size_t i = 0; i < secondary_.size(); ++i)
        PlanSecondaryRewrite(secondary_[i], *secondaryFiles_[2 * i], *secondaryFiles_[2 * i + 1], plans);
    ApplyIndexWrites(plans);
    if (progress) progress->ThrowIfCancelled();
    scope.Finish();
    if (progress) progress->Finish();
}

}  // namespace engine::paradox

namespace engine::paradox {

void ParadoxDriver::Zap() {
    if (batch_) throw Error("Cannot zap " + path_ + ": a batch of changes to the table is open");
    // Every record's lock range at once: refused while any record is locked
    // elsewhere, and none can be locked there until the zap is done.
    if (!ReadOnly() && !db_.TryLock(kRecordLockBase, kRecordLockSpan, true))
        throw Error("Cannot zap " + path_ + ": a record is locked in another window or program; close it there first");
    LockRelease records(db_, kRecordLockBase, kRecordLockSpan);
    WriteScope scope(*this);
    if (mb_.IsOpen() && mb_.Writable()) {
        std::vector<uint32_t> blobs;
        Scan([&](uint32_t, const uint8_t* rec) {
            for (const auto& c : cols_) {
                if (!IsBlobCode(c.type)) continue;
                const uint8_t* p = rec + c.offset;
                const uint32_t ptr = Le32(p + c.size - 10), len = Le32(p + c.size - 6);
                if (len > uint32_t(c.size - 10) && ptr) blobs.push_back(ptr);
            }
            return true;
        });
        for (uint32_t ptr : blobs) {
            change_->Save(mb_, ptr & ~0xFFu, kMbDirectory);
            FreeBlob(ptr);
        }
    }
    // No blocks: the file ends after its header, as a new table's does.
    uint8_t* h = header_.data();
    const uint16_t oldFileBlocks = Le16(h + 0x0C);
    if (SizeNow(db_) > headerSize_) change_->Truncate(db_, headerSize_);
    blocks_.clear();
    cachedBlock_ = 0;
    PutLe16(h + 0x0C, 0);
    PutLe16(h + 0x4D, 0);
    Patch(0x4D, 2);
    if (Le16(h + 0x3A) == oldFileBlocks) {
        PutLe16(h + 0x3A, 0);
        Patch(0x3A, 2);
    }
    RecomputeFirsts();
    WriteHeaderCounts();
    if (keyed_) RebuildPrimaryIndex();
    std::vector<IndexWrites> plans;
    for (size_t i = 0; i < secondary_.size(); ++i)
        PlanSecondaryRewrite(secondary_[i], *secondaryFiles_[2 * i], *secondaryFiles_[2 * i + 1], plans);
    ApplyIndexWrites(plans);
    scope.Finish();
    held_.clear();
}

}  // namespace engine::paradox
