// Internals of the dBASE / FoxPro / Visual FoxPro driver, shared by its
// source files and its tests. Users of the engine go through OpenDbf.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/file.h"

namespace engine::dbf {

// Called before every write the driver makes to a table or memo file, with a
// short name of the step ("memo data", "memo header", "record", "count",
// ...). Tests install a hook that throws at a chosen step to leave the files
// exactly as a process killed at that instant would. Not for production use.
using WriteHook = std::function<void(const char* step)>;
void SetWriteHookForTesting(WriteHook hook);
void BeforeWrite(const char* step);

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

    // Reads the memo starting at `block`. Returns false (out empty) when the
    // reference points outside the file. Never reads past the end of the file,
    // whatever lengths the blocks claim.
    bool Read(uint64_t block, std::string& out) const;

    // Writes data into fresh blocks at the end of the file, then the header's
    // next-free pointer, then syncs; returns the first block. Blocks that other
    // records point at are never touched. Callers serialize with LockAlloc.
    uint32_t Write(std::string_view data, bool binary);
    void LockAlloc();
    void UnlockAlloc();

private:
    File file_;
    Kind kind_ = Fpt;
    uint32_t blockSize_ = 512;
    bool sane_ = true;  // false: header values we will not write after
};

}  // namespace engine::dbf
