// Internals of the dBASE / FoxPro / Visual FoxPro driver, shared by its
// source files and its tests. Users of the engine go through OpenDbf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/io/file.h"

namespace engine {
class Change;
}

namespace engine::dbf {

// A memo file: dBASE III .dbt (text ended by 0x1A), dBASE IV/7 .dbt (blocks
// with a length header) or FoxPro/VFP .fpt (big-endian block headers).
class MemoFile {
public:
    enum Kind : uint8_t { DbtIII, DbtIV, Fpt };

    // Opens the file and reads its header. Throws engine::Error naming the
    // file when it cannot be read or is not a memo file of that kind.
    void Open(const std::string& path, Kind kind, bool wantWrite);
    bool Writable() const { return file_.Writable() && sane_; }
    Kind GetKind() const { return kind_; }
    uint32_t BlockSize() const { return blockSize_; }
    const std::string& Path() const { return file_.Path(); }

    File& Handle() { return file_; }

    // Reads the memo starting at `block`. Returns false (out empty) when the
    // reference points outside the file. Never reads past the end of the file,
    // whatever lengths the blocks claim. A dBASE III memo runs to its 0x1A;
    // one without any (after the file's last 0x1A) ends at the end of the
    // file, and no memo reads more than kMaxTextMemo bytes.
    bool Read(uint64_t block, std::string& out) const;
    static constexpr uint64_t kMaxTextMemo = 4u << 20;

    // Writes data into fresh blocks at the end of the file, then the header's
    // next-free pointer, through the change; returns the first block. Blocks
    // that other records point at are never touched: the new ones go past
    // both the file's end and the header's pointer, as the change sees them.
    // The change holds the memo file's allocation lock from the first write
    // to its end (see HoldAlloc), so the header is read once per change.
    uint32_t Write(std::string_view data, bool binary, Change& change);
    // Takes the allocation lock for the rest of the change (once per change).
    void HoldAlloc(Change& change);

private:
    // Offset of the last 0x1A of a dBASE III memo file (-1: none), found once
    // for a file size and kept.
    int64_t LastTerminator(uint64_t size) const;

    File file_;
    mutable uint64_t lastTermSize_ = UINT64_MAX;
    mutable int64_t lastTerm_ = -1;
    Kind kind_ = Fpt;
    uint32_t blockSize_ = 512;
    bool sane_ = true;  // false: header values we will not write after
};

}  // namespace engine::dbf
