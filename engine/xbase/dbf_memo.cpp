// Memo files of dBASE (.dbt) and FoxPro (.fpt) tables.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/xbase/dbf.h"
#include "engine/io/change.h"
#include "engine/io/locks.h"
#include "engine/core/types.h"

namespace engine::dbf {

namespace {

// A byte far beyond any memo data, locked while blocks are being allocated.
constexpr uint64_t kAllocLockByte = locks::kMemoAllocLock;

}  // namespace

void MemoFile::Open(const std::string& path, Kind kind, bool wantWrite) {
    file_.Open(path, wantWrite);
    kind_ = kind;
    uint64_t size = file_.Size();
    uint8_t head[32] = {};
    if (size < 8) throw Error("Damaged memo file " + path + ": the file is too short");
    file_.ReadAt(0, head, sizeof head);
    sane_ = size >= 512;
    switch (kind) {
    case Fpt: {
        uint32_t bs = uint32_t(head[6]) << 8 | head[7];
        if (bs == 0) {
            // Not a size any writer uses; read with the common default, never write.
            bs = 64;
            sane_ = false;
        }
        blockSize_ = bs;
        break;
    }
    case DbtIV: {
        uint32_t bs = uint32_t(head[20]) | uint32_t(head[21]) << 8;
        if (bs == 0) bs = 512;
        if (bs < 16) {
            bs = 512;
            sane_ = false;
        }
        blockSize_ = bs;
        break;
    }
    case DbtIII:
        blockSize_ = 512;
        break;
    }
}

bool MemoFile::Read(uint64_t block, std::string& out) const {
    out.clear();
    uint64_t size = file_.Size();
    uint64_t offset = block * blockSize_;
    if (block == 0 || offset >= size || block > (uint64_t(1) << 40)) return false;
    uint64_t avail = size - offset;
    uint8_t head[8] = {};
    size_t got = file_.ReadAt(offset, head, std::min<uint64_t>(8, avail));
    if (kind_ == Fpt) {
        if (got < 8) return false;
        uint64_t len = std::min<uint64_t>(Be32(head + 4), avail - 8);
        out.resize(size_t(len));
        if (len) out.resize(file_.ReadAt(offset + 8, out.data(), size_t(len)));
        return true;
    }
    if (kind_ == DbtIV && got == 8 && head[0] == 0xFF && head[1] == 0xFF && head[2] == 0x08 && head[3] == 0x00) {
        uint64_t total = Le32(head + 4);
        uint64_t len = std::min<uint64_t>(total >= 8 ? total - 8 : 0, avail - 8);
        out.resize(size_t(len));
        if (len) out.resize(file_.ReadAt(offset + 8, out.data(), size_t(len)));
        return true;
    }
    // dBASE III style: text up to the 0x1A terminator. Past the file's last
    // terminator there is none to find: the memo is the rest of the file.
    uint64_t limit = std::min<uint64_t>(size, offset + kMaxTextMemo);
    if (int64_t(offset) > LastTerminator(size)) {
        out.resize(size_t(limit - offset));
        out.resize(file_.ReadAt(offset, out.data(), out.size()));
        return true;
    }
    char buf[4096];
    uint64_t pos = offset;
    while (pos < limit) {
        size_t n = file_.ReadAt(pos, buf, size_t(std::min<uint64_t>(sizeof buf, limit - pos)));
        if (n == 0) break;
        const char* end = static_cast<const char*>(std::memchr(buf, 0x1A, n));
        if (end) {
            out.append(buf, size_t(end - buf));
            return true;
        }
        out.append(buf, n);
        pos += n;
    }
    return true;
}

int64_t MemoFile::LastTerminator(uint64_t size) const {
    if (size == lastTermSize_) return lastTerm_;
    // Backwards from the end in pieces; a grown file is searched down to its
    // old end only, where the answer found before still holds.
    uint64_t floor = size > lastTermSize_ ? lastTermSize_ : 0;
    int64_t found = size > lastTermSize_ ? lastTerm_ : -1;
    char buf[65536];
    uint64_t end = size;
    while (end > floor) {
        uint64_t from = end - std::min<uint64_t>(sizeof buf, end - floor);
        size_t n = file_.ReadAt(from, buf, size_t(end - from));
        const void* hit = nullptr;
        for (size_t k = n; k > 0; --k)
            if (buf[k - 1] == 0x1A) {
                hit = buf + k - 1;
                break;
            }
        if (hit) {
            found = int64_t(from) + (static_cast<const char*>(hit) - buf);
            break;
        }
        end = from;
    }
    lastTermSize_ = size;
    lastTerm_ = found;
    return found;
}

void MemoFile::HoldAlloc(Change& change) {
    if (file_.Writable()) change.HoldLock(file_, kAllocLockByte);
}

uint32_t MemoFile::Write(std::string_view data, bool binary, Change& change) {
    if (!Writable()) throw Error("Cannot write " + file_.Path() + ": the memo file is read-only");
    if (data.size() > 0x40000000) throw Error("Cannot write " + file_.Path() + ": the memo is too large");
    if (kind_ == DbtIII && data.find('\x1A') != std::string_view::npos)
        throw Error("A dBASE III memo cannot hold the character 0x1A");

    HoldAlloc(change);
    change.Track(file_);
    uint8_t head[4] = {};
    change.ReadExact(file_, 0, head, 4);
    const uint64_t bs = blockSize_;
    const uint64_t next = kind_ == Fpt ? Be32(head) : Le32(head);

    std::string buf;
    if (kind_ == Fpt) {
        buf.resize(8);
        PutBe32(reinterpret_cast<uint8_t*>(buf.data()), binary ? 0 : 1);
        PutBe32(reinterpret_cast<uint8_t*>(buf.data()) + 4, uint32_t(data.size()));
        buf.append(data);
    } else if (kind_ == DbtIV) {
        buf.resize(8);
        uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
        p[0] = 0xFF;
        p[1] = 0xFF;
        p[2] = 0x08;
        p[3] = 0x00;
        PutLe32(p + 4, uint32_t(data.size() + 8));
        buf.append(data);
    } else {
        buf.assign(data);
        buf.append("\x1A\x1A", 2);
    }
    const uint64_t blocks = (buf.size() + bs - 1) / bs;
    buf.resize(size_t(blocks * bs), '\0');
    // Never trust "next free" to lie beyond the data: the blocks go past the
    // file's end as this change made it when that is further, and never
    // into the header block(s).
    const uint64_t reserved = std::max<uint64_t>(next, (512 + bs - 1) / bs) * bs;
    const uint64_t first = change.Allocate(file_, buf.size(), bs, reserved) / bs;
    const uint64_t newNext = first + blocks;
    if (newNext > 0xFFFFFFFFull) throw Error("Cannot write " + file_.Path() + ": the memo file is full");

    // The blocks first, then the pointer past them: nothing points at a block
    // before it is whole.
    change.Save(file_, 0, 4);
    change.Write(file_, first * bs, buf.data(), buf.size());
    uint8_t nextBytes[4];
    if (kind_ == Fpt)
        PutBe32(nextBytes, uint32_t(newNext));
    else
        PutLe32(nextBytes, uint32_t(newNext));
    change.Write(file_, 0, nextBytes, 4);
    return uint32_t(first);
}

}  // namespace engine::dbf
