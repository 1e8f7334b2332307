// Paradox data blocks and their chain: reading blocks and records, and the
// structural changes (a record in, a record out, blocks split, unlinked and
// put on the free list) with the header counts that follow them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/paradox/paradox_crypt.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

void ParadoxDriver::ReadBlock(uint16_t n, std::vector<uint8_t>& buf, bool walk) const {
    buf.assign(blockSize_, 0);
    size_t got = walk ? WalkNow(db_, BlockOffset(n), buf.data(), blockSize_) : ReadNow(db_, BlockOffset(n), buf.data(), blockSize_);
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
    uint64_t size = SizeNow(db_);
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
            ReadBlock(n, buf, true);
            std::memcpy(head, buf.data(), 6);
        } else {
            std::memset(head, 0, 6);
            WalkNow(db_, BlockOffset(n), head, 6);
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
        ReadBlock(b.number, buf, true);
        for (uint32_t i = 0; i < b.count; ++i)
            if (!fn(b.first + i, buf.data() + 6 + size_t(i) * recordSize_)) return;
    }
}

void ParadoxDriver::SaveAround(uint32_t pos) {
    if (blocks_.empty()) return;
    size_t bi = pos >= total_ ? blocks_.size() - 1 : BlockIndexOf(pos);
    for (size_t i = bi == 0 ? 0 : bi - 1; i <= bi + 1 && i < blocks_.size(); ++i)
        change_->Save(db_, BlockOffset(blocks_[i].number), blockSize_);
}

void ParadoxDriver::Patch(size_t offset, size_t n) { Write(db_, offset, header_.data() + offset, n); }

uint16_t ParadoxDriver::NewBlockNumber() {
    uint64_t size = SizeNow(db_);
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
    uint64_t size = SizeNow(db_);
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

}  // namespace engine::paradox
