// Paradox blobs in the .MB file: reading large blobs (runs of 4 KB units)
// and small ones (up to 64 in one block), writing new ones, freeing old ones.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/paradox/paradox_crypt.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

// The field's last 10 bytes hold a 4-byte pointer, a 4-byte length and a 2-byte counter, and the
// bytes before them (lead) hold the blob's start inline. Any pointer or block that does not check
// out gives false rather than an error.
bool ParadoxDriver::ReadBlob(const uint8_t* field, int size, std::string& out) const {
    int lead = size - 10;
    uint32_t ptr = Le32(field + lead), len = Le32(field + lead + 4);
    // A blob no longer than lead is read from the field alone: with size 20, lead is 10, and a
    // length of 8 takes the field's first 8 bytes without reading the blob file.
    if (len <= uint32_t(lead)) {
        out.assign(reinterpret_cast<const char*>(field), len);
        return true;
    }
    if (!mb_.IsOpen()) return false;
    // The last block of the file may stop where its data stops (pxlib does
    // not pad it): what counts is that the blob's own bytes are there.
    uint64_t mbSize = SizeNow(mb_);
    // The low byte picks the entry: 0xFF names a run of units starting at off, and any other value
    // names an entry in a block of small blobs.
    uint64_t off = ptr & ~0xFFu;
    uint32_t index = ptr & 0xFF;
    // An offset of 0 is refused, so the head block is never read as a blob.
    if (off == 0 || off % kMbUnit || off + 12 > mbSize) return false;
    std::vector<uint8_t> block(kMbUnit, 0);
    ReadNow(mb_, off, block.data(), kMbUnit);
    if (key_) DecryptMbBytes(block.data(), kMbUnit, key_);
    if (index == 0xFF) {
        if (block[0] != 2) return false;
        uint64_t units = Le16(block.data() + 1);
        uint32_t blen = Le32(block.data() + 3);
        // The length in the run's 9-byte head must match the field's, and head plus data must fit
        // in both the declared units and the file.
        if (blen != len || 9 + uint64_t(len) > units * kMbUnit || off + 9 + uint64_t(len) > mbSize) return false;
        if (key_) {
            // The read is rounded up to a multiple of 256 before decrypting: a length of 1000
            // gives 1009 bytes, rounded to 1024.
            std::vector<uint8_t> all(size_t((9 + uint64_t(len) + 255) / 256 * 256), 0);
            ReadNow(mb_, off, all.data(), all.size());
            DecryptMbBytes(all.data(), all.size(), key_);
            out.assign(reinterpret_cast<const char*>(all.data() + 9), len);
        } else {
            out.resize(len);
            ReadExactNow(mb_, off + 9, out.data(), len);
        }
        return true;
    }
    if (block[0] != 3 || index >= 64) return false;
    // Each 5-byte entry gives the start in 16-byte steps (byte 0), the count of 16-byte chunks
    // (byte 1) and the bytes used in the last chunk (byte 4).
    const uint8_t* e = block.data() + 12 + 5 * index;
    uint32_t start = uint32_t(e[0]) * 16, chunks = e[1], last = e[4];
    if (start == 0 || chunks == 0 || last == 0 || last > 16) return false;
    // With 3 chunks and last 5, blen is 2*16+5 = 37.
    uint32_t blen = (chunks - 1) * 16 + last;
    if (start + blen > kMbUnit || off + start + blen > mbSize) return false;
    if (blen != len) return false;
    out.assign(reinterpret_cast<const char*>(block.data() + start), blen);
    return true;
}

// ---- blob writing ----------------------------------------------------------

void ParadoxDriver::PatchMbCounter(uint16_t& mod) {
    // Adds one to the 16-bit counter at offset 3 of the file's first 256 bytes (65535 wraps to 0)
    // and writes that head back.
    uint8_t head[256];
    ReadExactNow(mb_, 0, head, 256);
    if (key_) DecryptMbBytes(head, 256, key_);
    mod = uint16_t(Le16(head + 3) + 1);
    PutLe16(head + 3, mod);
    if (key_) EncryptMbBytes(head, 256, key_);
    Write(mb_, 0, head, 256);
}

uint32_t ParadoxDriver::WriteBlob(const std::string& data) {
    const uint64_t units = (9 + uint64_t(data.size()) + kMbUnit - 1) / kMbUnit;
    const uint64_t end = (change_->End(mb_) + kMbUnit - 1) / kMbUnit * kMbUnit;
    // Offsets must be multiples of 256 that fit in 32 bits, and the unit count is stored in 16
    // bits; past either limit the pointer or head could not hold the run.
    if (end + units * kMbUnit > 0xFFFFFF00ull || units > 0xFFFF) throw Error("The blob file " + mb_.Path() + " is full");
    // New units at the end, never inside the head block.
    const uint64_t off = change_->Allocate(mb_, units * kMbUnit, kMbUnit, kMbUnit);
    // The run's head gets the value the file's counter will have after PatchMbCounter, so it is
    // computed here from the counter before its increment.
    uint16_t mod = 0;
    {
        uint8_t head[256];
        ReadExactNow(mb_, 0, head, 256);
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
    // The offset is a multiple of kMbUnit, so its low byte is free to carry the 0xFF run marker.
    return uint32_t(off) | 0xFF;
}

// Pointers outside the file, and blocks of an unexpected type, are ignored without an error.
void ParadoxDriver::FreeBlob(uint32_t ptr) {
    uint64_t off = ptr & ~0xFFu;
    uint32_t index = ptr & 0xFF;
    if (off == 0 || off % kMbUnit || off + kMbDirectory > SizeNow(mb_)) return;
    // A block of small blobs lists 64 entries of 5 bytes after a 12-byte
    // head: the directory runs past the first 256 bytes.
    uint8_t head[kMbDirectory];
    ReadExactNow(mb_, off, head, sizeof head);
    if (key_) DecryptMbBytes(head, sizeof head, key_);
    if (index == 0xFF) {
        if (head[0] != 2) return;
        head[0] = 4;  // a free run of the same length
    } else {
        if (head[0] != 3 || index >= 64) return;
        // With start and chunk count zero, ReadBlob refuses the entry from then on.
        std::memset(head + 12 + 5 * index, 0, 5);
    }
    if (key_) EncryptMbBytes(head, sizeof head, key_);
    Write(mb_, off, head, sizeof head);
}

// For each pair of column def and data, any old out-of-line pointer goes to oldPtrs for the
// caller, the first lead bytes are stored inline, and longer data also gets a new run. Empty data
// leaves the whole field zero.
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
            ReadExactNow(mb_, 0, head, 256);
            if (key_) DecryptMbBytes(head, 256, key_);
            // WriteBlob has already incremented the counter, so this reads the same value it
            // stored in the run's head.
            mod = Le16(head + 3);
        }
        PutLe32(p + lead, ptr);
        PutLe32(p + lead + 4, uint32_t(data.size()));
        PutLe16(p + lead + 8, mod);
    }
}

// Passes to change_->Save the kMbDirectory bytes of each block that rec's out-of-line blob fields
// point to; when fields is given, only those columns count.
void ParadoxDriver::SaveBlobHeads(const uint8_t* rec, const std::vector<std::pair<int, std::string>>* fields) {
    if (!mb_.IsOpen()) return;
    for (const auto& c : cols_) {
        if (!IsBlobCode(c.type)) continue;
        if (fields && std::none_of(fields->begin(), fields->end(), [&](const auto& f) { return f.first == c.def; }))
            continue;
        const uint8_t* p = rec + c.offset;
        uint32_t ptr = Le32(p + c.size - 10), len = Le32(p + c.size - 6);
        if (len > uint32_t(c.size - 10) && ptr) change_->Save(mb_, ptr & ~0xFFu, kMbDirectory);
    }
}

}  // namespace engine::paradox
