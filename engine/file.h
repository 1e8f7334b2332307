// File access for the format drivers: whole reads and writes at offsets,
// open-file-description locks, and companion-file lookup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// An open file. Reads and writes move no file position and retry on EINTR
// and short transfers. Failures throw engine::Error naming the file.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Opens for reading and writing when writable is true and the file
    // permits it; otherwise for reading. Throws when the file cannot be read.
    // After the call, Writable() tells which mode it got.
    void Open(const std::string& path, bool wantWrite);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    bool Writable() const { return writable_; }
    const std::string& Path() const { return path_; }
    int Fd() const { return fd_; }

    uint64_t Size() const;
    // Reads up to n bytes at offset; returns how many were read (fewer only at
    // the end of the file).
    size_t ReadAt(uint64_t offset, void* buf, size_t n) const;
    // Reads exactly n bytes or throws a "damaged" error.
    void ReadExact(uint64_t offset, void* buf, size_t n) const;
    void WriteAt(uint64_t offset, const void* buf, size_t n);
    void Sync();

    // Open-file-description byte-range locks (F_OFD_SETLK): they conflict
    // between two File objects even inside one process. Non-blocking: return
    // false when another holder has a conflicting lock.
    bool TryLock(uint64_t start, uint64_t len, bool exclusive);
    void Unlock(uint64_t start, uint64_t len);
    // Blocking variant for short critical sections (appends, header writes).
    void Lock(uint64_t start, uint64_t len, bool exclusive);

private:
    int fd_ = -1;
    bool writable_ = false;
    std::string path_;
};

// Looks for a file beside `path` whose name is `path`'s base name with the
// extension `ext` (e.g. ".fpt"), ignoring letter case of both. Returns the
// full path of the match, or an empty string.
std::string FindCompanion(const std::string& path, std::string_view ext);
// The extension of a file name, with its dot, as written ("" if none).
std::string ExtensionOf(const std::string& fileName);
std::string ToUpperAscii(std::string_view s);

// The message for a record that another editor holds.
inline constexpr const char* kRecordLocked = "Record locked by another user.";

}  // namespace engine
