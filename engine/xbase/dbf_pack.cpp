// Pack and zap of a dBASE / FoxPro table.
//
// Both run inside one journaled change that the driver opened under its
// change lock: every region is saved before it is overwritten, so the
// journal puts back the old table, memo file and indexes after a failure,
// a cancel or a kill, until the commit makes the new ones count.
//
// A pack reads the table twice. The first pass finds the live records,
// the memo blocks they refer to and the new place of each block (the live
// memos packed from the memo file's first data block on, in record order,
// each memo copied once however many records share it), and the first
// record and block whose bytes change: nothing before them is written.
// The memo data that moves is read whole before a byte of the memo file is
// written, since a copy may land on a block not copied yet. The records
// then move down in pieces: a record is only ever written at or before the
// place it was read from, and each piece is read before it is written over.
#include "engine/xbase/dbf_pack.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/core/coding.h"
#include "engine/io/change.h"

namespace engine::dbf {

namespace {

constexpr uint64_t kPiece = 1u << 20;     // bytes read and written at a time
constexpr uint64_t kSavePiece = 1u << 30; // the journal keeps regions below 4 GiB

// Saves [from, to) of f in pieces the journal can hold.
void SaveRange(Change& change, File& f, uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += kSavePiece) change.Save(f, at, std::min(kSavePiece, to - at));
}

void PutMemoRef(const Column& c, uint8_t* rec, uint64_t block) {
    uint8_t* p = rec + c.offset;
    if (c.enc == Enc::MemoBin) {
        PutLe32(p, uint32_t(block));
        return;
    }
    std::memset(p, ' ', c.width);
    if (block == 0) return;
    const std::string digits = std::to_string(block);
    std::memcpy(p + c.width - digits.size(), digits.data(), digits.size());
}

// Reads the memo file, unchanged while it is used, through a window of
// kWindow bytes: live memos mostly lie in record order, so one read serves
// many of them instead of two reads each (block header, then data).
class MemoReader {
public:
    MemoReader(const File& f, uint64_t size) : f_(f), size_(size) {}
    // As File::ReadAt: fewer than n bytes only at the file's end.
    size_t ReadAt(uint64_t offset, void* out, size_t n) {
        if (offset >= size_) return 0;
        n = size_t(std::min<uint64_t>(n, size_ - offset));
        if (n > kWindow) return f_.ReadAt(offset, out, n);
        if (offset < from_ || offset + n > from_ + window_.size()) {
            window_.resize(size_t(std::min<uint64_t>(kWindow, size_ - offset)));
            window_.resize(f_.ReadAt(offset, window_.data(), window_.size()));
            from_ = offset;
            n = std::min(n, window_.size());
        }
        std::memcpy(out, window_.data() + (offset - from_), n);
        return n;
    }

private:
    static constexpr size_t kWindow = 64u << 10;
    const File& f_;
    uint64_t size_;
    uint64_t from_ = 0;
    std::string window_;
};

// Bytes of the memo that starts at `offset` as the file keeps it (its block
// header and its terminator included), bounded by the file's end.
uint64_t MemoExtent(MemoFile& memo, MemoReader& f, uint64_t offset, uint64_t size) {
    const uint64_t avail = size - offset;
    uint8_t head[8] = {};
    const size_t got = f.ReadAt(offset, head, size_t(std::min<uint64_t>(8, avail)));
    if (memo.GetKind() == MemoFile::Fpt) return got < 8 ? avail : std::min<uint64_t>(avail, 8 + uint64_t(Be32(head + 4)));
    if (memo.GetKind() == MemoFile::DbtIV && got == 8 && head[0] == 0xFF && head[1] == 0xFF && head[2] == 0x08 &&
        head[3] == 0x00)
        return std::min<uint64_t>(avail, std::max<uint64_t>(8, Le32(head + 4)));
    // Text up to its 0x1A (two of them as the writers end it).
    const uint64_t limit = std::min<uint64_t>(avail, MemoFile::kMaxTextMemo + 2);
    char buf[4096];
    for (uint64_t at = 0; at < limit;) {
        size_t n = f.ReadAt(offset + at, buf, size_t(std::min<uint64_t>(sizeof buf, limit - at)));
        if (n == 0) break;
        if (const void* hit = std::memchr(buf, 0x1A, n)) {
            uint64_t end = at + uint64_t(static_cast<const char*>(hit) - buf) + 1;
            uint8_t next = 0;
            if (end < avail && f.ReadAt(offset + end, &next, 1) == 1 && next == 0x1A) ++end;
            return end;
        }
        at += n;
    }
    return limit;
}

void TodayAndCount(uint8_t out[7], uint32_t count) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    out[0] = uint8_t(tm.tm_year);
    out[1] = uint8_t(tm.tm_mon + 1);
    out[2] = uint8_t(tm.tm_mday);
    PutLe32(out + 3, count);
}

// The first block after the memo file's header, where its data starts.
uint64_t FirstDataBlock(const MemoFile& memo) {
    const uint64_t bs = memo.BlockSize();
    return (512 + bs - 1) / bs;
}

void WriteNextFree(Change& change, MemoFile& memo, uint64_t next) {
    uint8_t bytes[4];
    if (memo.GetKind() == MemoFile::Fpt)
        PutBe32(bytes, uint32_t(next));
    else
        PutLe32(bytes, uint32_t(next));
    uint8_t now[4] = {};
    if (change.Read(memo.Handle(), 0, now, 4) == 4 && std::memcmp(now, bytes, 4) == 0) return;
    change.Write(memo.Handle(), 0, bytes, 4);
}

void Tick(Progress* progress, uint64_t steps) {
    if (!progress) return;
    progress->ThrowIfCancelled();
    progress->Advance(steps);
}

}  // namespace

uint32_t WritePacked(Change& change, const PackJob& job) {
    File& table = *job.table;
    const uint32_t reclen = job.recordLength;
    const uint64_t perPiece = std::max<uint64_t>(1, kPiece / reclen);
    if (job.progress) job.progress->Start(uint64_t(job.count) * 2 + 1);
    auto posOf = [&](uint64_t slot) { return job.dataStart + slot * reclen; };

    // First pass: the live records, their memos and where the change starts.
    struct Moved {
        uint64_t from = 0;    // old block
        uint64_t blocks = 0;  // its length in blocks
        uint64_t to = 0;      // new block (0: the reference leads nowhere)
    };
    std::unordered_map<uint64_t, size_t> movedOf;  // old block -> entry
    std::vector<Moved> moved;
    MemoFile* memo = job.memoColumns.empty() ? nullptr : job.memo;
    const uint64_t bs = memo ? memo->BlockSize() : 1;
    const uint64_t memoSize = memo ? memo->Handle().Size() : 0;
    std::optional<MemoReader> memoReader;
    if (memo) memoReader.emplace(memo->Handle(), memoSize);
    uint64_t nextBlock = memo ? FirstDataBlock(*memo) : 0;
    uint64_t firstChanged = job.count;  // the first slot whose bytes change
    uint32_t live = 0;
    std::vector<uint8_t> piece(size_t(perPiece * reclen));
    for (uint64_t slot = 0; slot < job.count;) {
        const uint64_t want = std::min<uint64_t>(perPiece, job.count - slot);
        if (table.ReadAt(posOf(slot), piece.data(), size_t(want * reclen)) != want * reclen)
            throw Error("Cannot pack " + table.Path() + ": the file is shorter than its header says");
        for (uint64_t k = 0; k < want; ++k) {
            const uint8_t* rec = piece.data() + k * reclen;
            if (rec[0] == '*') {
                firstChanged = std::min(firstChanged, slot + k);
                continue;
            }
            ++live;
            if (!memo) continue;
            for (const Column* c : job.memoColumns) {
                const uint64_t ref = MemoReference(*c, rec);
                if (ref == 0) continue;
                auto [it, fresh] = movedOf.try_emplace(ref, moved.size());
                if (fresh) {
                    Moved m;
                    m.from = ref;
                    if (ref <= (uint64_t(1) << 40) / bs && ref * bs < memoSize) {
                        m.blocks = std::max<uint64_t>(1, (MemoExtent(*memo, *memoReader, ref * bs, memoSize) + bs - 1) / bs);
                        m.to = nextBlock;
                        nextBlock += m.blocks;
                    }
                    moved.push_back(m);
                }
                if (moved[it->second].to != ref) firstChanged = std::min(firstChanged, slot + k);
            }
        }
        slot += want;
        Tick(job.progress, want);
    }
    if (nextBlock > 0xFFFFFFFFull) throw Error("Cannot pack " + table.Path() + ": the memo file would be too large");

    // Every region of the table that changes is saved before the first
    // write, with the memo's: the journal is made durable once for both.
    const uint64_t oldEnd = table.Size();
    change.Save(table, 1, 7);
    if (firstChanged < job.count) SaveRange(change, table, posOf(firstChanged), oldEnd);

    // The memo data that moves, read before anything is written.
    if (memo) {
        uint64_t writeFrom = nextBlock;  // the first new block whose bytes change
        for (const Moved& m : moved)
            if (m.blocks && m.to != m.from) {
                writeFrom = m.to;
                break;
            }
        std::string image;
        image.reserve(size_t((nextBlock - writeFrom) * bs));
        for (const Moved& m : moved) {
            if (!m.blocks || m.to < writeFrom) continue;
            const size_t at = image.size();
            image.resize(at + size_t(m.blocks * bs), '\0');
            memoReader->ReadAt(m.from * bs, image.data() + at, size_t(m.blocks * bs));
        }
        File& f = memo->Handle();
        change.Track(f);
        SaveRange(change, f, writeFrom * bs, std::max(memoSize, nextBlock * bs));
        change.Save(f, 0, 4);
        for (uint64_t at = 0; at < image.size(); at += kPiece)
            change.Write(f, writeFrom * bs + at, image.data() + at, size_t(std::min<uint64_t>(kPiece, image.size() - at)));
        if (memoSize != nextBlock * bs) change.Truncate(f, nextBlock * bs);
        WriteNextFree(change, *memo, nextBlock);
    }

    // Second pass: the records from the first one that changes.
    uint64_t out = firstChanged;  // the slot the next live record goes to
    std::vector<uint8_t> packed;
    packed.reserve(piece.size());
    for (uint64_t slot = firstChanged; slot < job.count;) {
        const uint64_t want = std::min<uint64_t>(perPiece, job.count - slot);
        if (table.ReadAt(posOf(slot), piece.data(), size_t(want * reclen)) != want * reclen)
            throw Error("Cannot pack " + table.Path() + ": the file is shorter than its header says");
        packed.clear();
        for (uint64_t k = 0; k < want; ++k) {
            const uint8_t* rec = piece.data() + k * reclen;
            if (rec[0] == '*') continue;
            packed.insert(packed.end(), rec, rec + reclen);
            uint8_t* copy = packed.data() + packed.size() - reclen;
            if (memo)
                for (const Column* c : job.memoColumns) {
                    const uint64_t ref = MemoReference(*c, copy);
                    if (ref == 0) continue;
                    const uint64_t to = moved[movedOf.at(ref)].to;
                    if (to != ref) PutMemoRef(*c, copy, to);
                }
        }
        if (!packed.empty()) change.Write(table, posOf(out), packed.data(), packed.size());
        out += packed.size() / reclen;
        slot += want;
        Tick(job.progress, want);
    }
    if (firstChanged < job.count) {
        const uint64_t end = posOf(live);
        change.Write(table, end, "\x1A", 1);
        if (oldEnd != end + 1) change.Truncate(table, end + 1);
    }
    uint8_t countDate[7];
    TodayAndCount(countDate, live);
    change.Write(table, 1, countDate, 7);
    return live;
}

void WriteZapped(Change& change, const PackJob& job) {
    File& table = *job.table;
    if (job.memo) {
        File& f = job.memo->Handle();
        const uint64_t first = FirstDataBlock(*job.memo);
        change.Track(f);
        change.Save(f, 0, 4);
        if (f.Size() != first * job.memo->BlockSize()) change.Truncate(f, first * job.memo->BlockSize());
        WriteNextFree(change, *job.memo, first);
    }
    change.Save(table, 1, 7);
    change.Truncate(table, job.dataStart);
    change.Write(table, job.dataStart, "\x1A", 1);
    uint8_t countDate[7];
    TodayAndCount(countDate, 0);
    change.Write(table, 1, countDate, 7);
}

}  // namespace engine::dbf
