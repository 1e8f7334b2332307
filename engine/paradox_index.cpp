// The primary index (.PX) of keyed Paradox tables: its header, checked each
// time it is read, key order and lookup along the chain, and the index
// rewritten after a change that moves records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/coding.h"
#include "engine/paradox_crypt.h"
#include "engine/paradox_driver.h"

namespace engine::paradox {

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

}  // namespace engine::paradox
