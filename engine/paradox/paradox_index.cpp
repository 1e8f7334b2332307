// The primary index (.PX) of keyed Paradox tables: its header, checked each
// time it is read, key order and lookup along the chain, and the index
// rewritten after a change that moves records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/paradox/paradox_crypt.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

void ParadoxDriver::CheckPrimaryIndex() {
    pxPath_ = FindCompanion(path_, ".px");
    struct stat st;
    if (pxPath_.empty() || (::stat(pxPath_.c_str(), &st) == 0 && st.st_size == 0)) {
        // No index (or an empty file that a change undone left): the next
        // change builds one. Encrypted tables would need it encrypted too.
        const std::string name = BaseName(path_.substr(0, path_.find_last_of('.'))) + ".PX";
        if (key_) {
            ReadOnlyBecause("the primary index " + name + " is missing");
            return;
        }
        if (pxPath_.empty()) {
            const std::string ext = path_.substr(path_.find_last_of('.'));
            pxPath_ = path_.substr(0, path_.size() - ext.size()) + (ext == ".DB" ? ".PX" : ext == ".db" ? ".px" : ".PX");
        }
        pxMissing_ = true;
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
        ReadTreeHeader(px, keyLen_, 1);
    } catch (const Error&) {
        ReadOnlyBecause("the primary index " + BaseName(pxPath_) + " has a damaged header");
        damage_.push_back("the header of " + BaseName(pxPath_) + " is damaged");
    }
}

void ParadoxDriver::CreatePrimaryIndex(File& px) {
    // The header: the table's key fields as its fields, the table's sort
    // order and version; counts, root and levels follow with the tree.
    const size_t nameLen = version_ >= 12 ? 261 : 79;
    const size_t descPos = version_ >= 5 ? 0x78 : 0x58;
    std::vector<uint8_t> h(0x800, 0);
    PutLe16(h.data(), uint16_t(keyLen_ + 6));
    PutLe16(h.data() + 0x02, uint16_t(h.size()));
    h[0x04] = 1;
    uint8_t kb = 2;
    while ((kb * 1024u - 6) / (uint32_t(keyLen_) + 6) < 2) ++kb;
    h[0x05] = kb;
    PutLe16(h.data() + 0x21, keyFields_);
    h[0x29] = header_[0x29];
    h[0x39] = version_;
    PutLe16(h.data() + 0x3A, 1);
    size_t pos = 0x58;
    std::memcpy(h.data() + pos, header_.data() + descPos, 2 * size_t(keyFields_));
    pos += 2 * size_t(keyFields_) + 4;
    std::string name = BaseName(pxPath_).substr(0, nameLen - 1);
    std::memcpy(h.data() + pos, name.data(), name.size());
    pos += nameLen;
    PutLe16(h.data() + 0x51, uint16_t(pos));
    Write(px, 0, h.data(), h.size());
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
    if (batch_) {  // once, at the batch's commit
        pxStale_ = true;
        return;
    }
    // The index lists the first key of every data block. Its header is
    // checked again, not trusted: another program may have written it since
    // the table opened.
    TreeHeader th = TreeHeaderNow(*px_, keyLen_, 1);
    std::vector<TreeEntry> level;
    std::vector<uint8_t> buf;
    for (const auto& b : blocks_) {
        if (!b.count) continue;
        ReadBlock(b.number, buf, true);
        level.push_back({std::vector<uint8_t>(buf.begin() + 6, buf.begin() + 6 + keyLen_), b.number, b.count});
    }
    PageWork work(*px_, change_);
    PlanIndexTree(work, std::move(th), keyLen_, std::move(level));
    PageWrites plan;
    work.Finish(plan);
    change_->Apply(*px_, plan);
}

}  // namespace engine::paradox
