// Memo files of dBASE (.dbt) and FoxPro (.fpt) tables.
#include <algorithm>
#include <cstring>

#include "engine/coding.h"
#include "engine/dbf.h"
#include "engine/types.h"

namespace engine::dbf {

namespace {

WriteHook& Hook() {
    static WriteHook hook;
    return hook;
}

// A byte far beyond any memo data, locked while blocks are being allocated.
constexpr uint64_t kAllocLockByte = 0x7FFFFFFE;

}  // namespace

void SetWriteHookForTesting(WriteHook hook) { Hook() = std::move(hook); }

void BeforeWrite(const char* step) {
    if (Hook()) Hook()(step);
}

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
    // dBASE III style: text up to the 0x1A terminator (or the end of the file).
    char buf[4096];
    uint64_t pos = offset;
    while (pos < size) {
        size_t n = file_.ReadAt(pos, buf, size_t(std::min<uint64_t>(sizeof buf, size - pos)));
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

void MemoFile::LockAlloc() {
    if (file_.Writable()) file_.Lock(kAllocLockByte, 1, true);
}

void MemoFile::UnlockAlloc() {
    if (file_.Writable()) file_.Unlock(kAllocLockByte, 1);
}

uint32_t MemoFile::Write(std::string_view data, bool binary) {
    if (!Writable()) throw Error("Cannot write " + file_.Path() + ": the memo file is read-only");
    if (data.size() > 0x40000000) throw Error("Cannot write " + file_.Path() + ": the memo is too large");
    if (kind_ == DbtIII && data.find('\x1A') != std::string_view::npos)
        throw Error("A dBASE III memo cannot hold the character 0x1A");

    uint8_t head[8] = {};
    file_.ReadExact(0, head, 8);
    uint64_t bs = blockSize_;
    uint64_t next = kind_ == Fpt ? Be32(head) : Le32(head);
    // Never trust "next free" to lie beyond the data: take the end of the file
    // when it is further, and never hand out the header block(s).
    uint64_t size = file_.Size();
    uint64_t first = std::max<uint64_t>({next, (size + bs - 1) / bs, (512 + bs - 1) / bs});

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
    uint64_t blocks = (buf.size() + bs - 1) / bs;
    buf.resize(size_t(blocks * bs), '\0');
    uint64_t newNext = first + blocks;
    if (newNext > 0xFFFFFFFFull) throw Error("Cannot write " + file_.Path() + ": the memo file is full");

    BeforeWrite("memo data");
    file_.WriteAt(first * bs, buf.data(), buf.size());
    uint8_t nextBytes[4];
    if (kind_ == Fpt)
        PutBe32(nextBytes, uint32_t(newNext));
    else
        PutLe32(nextBytes, uint32_t(newNext));
    BeforeWrite("memo header");
    file_.WriteAt(0, nextBytes, 4);
    BeforeWrite("memo sync");
    file_.Sync();
    return uint32_t(first);
}

}  // namespace engine::dbf
