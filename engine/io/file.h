// File access for the format drivers: whole reads and writes at offsets,
// open-file-description locks, companion-file lookup, atomic replacement of a
// whole file, and the fault injection that crash tests use.
//
// Every call that changes a file (create, write, fsync, truncate, rename, unlink)
// goes through the io environment (env.h), where a test can put the fault
// injection of fault_env.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/messages.h"
#include "engine/io/fault_env.h"

namespace engine {

// Which file a path or an open descriptor is.
struct FileId {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const FileId&) const = default;
};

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
    // permits it; otherwise for reading. Throws when the file cannot be read
    // or is not a regular file (a FIFO or a device is refused without
    // blocking). After the call, Writable() tells which mode it got. With
    // followLinks false, a symbolic link at `path` is refused ("... is a
    // link"), for the files a change writes beside a table.
    void Open(const std::string& path, bool wantWrite, bool followLinks = true);
    // Creates a new file for reading and writing; with `exclusive` it fails
    // when the file exists, otherwise an existing file is emptied. A
    // symbolic link at `path` is never followed: the call fails, naming it.
    void Create(const std::string& path, bool exclusive);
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
    void Truncate(uint64_t size);
    // Device and inode of the open file.
    FileId Identity() const;

    // Holding writes: while on, WriteAt and Truncate change a picture of the
    // file in memory that ReadAt and Size of this object see, and nothing
    // reaches the file until WriteHeld. A journal holds the writes of a long
    // change this way, so that the old bytes it keeps are made durable once
    // before the file is touched at all.
    void Hold();
    bool Holding() const { return held_ != nullptr; }
    // Bytes of the file's pages held in memory now.
    uint64_t HeldBytes() const;
    // Writes what is held to the file (a cut first, then the pages, each run
    // of pages in one write) and goes on holding, with nothing held.
    void WriteHeld();
    // Forgets what is held and stops holding.
    void DropHeld() noexcept { held_.reset(); }

    // Open-file-description byte-range locks (F_OFD_SETLK): they conflict
    // between two File objects even inside one process. Non-blocking: return
    // false when another holder has a conflicting lock.
    bool TryLock(uint64_t start, uint64_t len, bool exclusive);
    void Unlock(uint64_t start, uint64_t len);
    // Blocking variant for short critical sections (appends, header writes).
    void Lock(uint64_t start, uint64_t len, bool exclusive);

private:
    static constexpr uint64_t kHeldPage = 4096;
    struct Held {
        std::map<uint64_t, std::unique_ptr<char[]>> pages;  // page number -> its kHeldPage bytes as written
        uint64_t size = 0;  // the file's length as the held writes left it
        uint64_t cut = 0;   // bytes of the file at or past this are gone (a cut)
        // The page found last: writes in order find their page without a lookup.
        uint64_t lastPage = UINT64_MAX;
        char* lastBytes = nullptr;
    };
    size_t RawRead(uint64_t offset, void* buf, size_t n) const;
    void RawWrite(uint64_t offset, const void* buf, size_t n);
    // Writes consecutive held pages [first, end) at `offset` as one write
    // call (the last one up to `n` bytes in all).
    void RawWritePages(uint64_t offset, std::map<uint64_t, std::unique_ptr<char[]>>::const_iterator first,
                       std::map<uint64_t, std::unique_ptr<char[]>>::const_iterator end, size_t n);
    void RawTruncate(uint64_t size);
    uint64_t RawSize() const;
    char* HeldPage(uint64_t page);

    int fd_ = -1;
    bool writable_ = false;
    std::string path_;
    std::unique_ptr<Held> held_;
};

// Looks for a file beside `path` whose name is `path`'s base name with the
// extension `ext` (e.g. ".fpt"), ignoring letter case of both. Returns the
// full path of the match, or an empty string.
std::string FindCompanion(const std::string& path, std::string_view ext);
// The extension of a file name, with its dot, as written ("" if none).
std::string ExtensionOf(const std::string& fileName);
std::string ToUpperAscii(std::string_view s);
// The last component of a path, and the folder that holds it ("." for a bare
// name, "/" for a file in the root).
std::string BaseName(const std::string& path);
std::string DirOf(const std::string& path);

// The identity of the file a path names now; false when there is none.
bool PathIdentity(const std::string& path, FileId& out);
bool PathExists(const std::string& path);
// True when `path` is a symbolic link (dangling or not).
bool IsLink(const std::string& path);
// The refusal of a change that meets a symbolic link at the name of a file
// it writes: "<name> is a link; nothing was changed".
std::string LinkRefusedMessage(const std::string& path);
// Makes the folder's entries (created, renamed, removed files) durable.
void SyncDirectory(const std::string& dir);
// Removes a file; a file that is already gone is no error.
void RemoveFile(const std::string& path);
void RenameFile(const std::string& from, const std::string& to);
// Gives the file `from` the second name `to` (a hard link); false, with
// nothing changed, where the file system has no hard links.
bool LinkFile(const std::string& from, const std::string& to);
// Gives the file `from` the name `to` only when no file has that name yet;
// throws, naming `to`, when one has (a new file never replaces another).
void RenameFileNoReplace(const std::string& from, const std::string& to);

// A new version of a whole file, written to a temporary file with a unique
// name in the same folder and renamed over the old one: readers and a crash
// see the old file or the new one, whole. The temporary file is removed on
// every path that does not reach Commit (errors, exceptions, destruction).
class AtomicReplace {
public:
    // Creates the temporary file ".<name>.<unique>.tmp" beside `path`, with
    // the permissions of the file it replaces.
    explicit AtomicReplace(const std::string& path);
    ~AtomicReplace();
    AtomicReplace(const AtomicReplace&) = delete;
    AtomicReplace& operator=(const AtomicReplace&) = delete;
    // The temporary file, to be written with WriteAt.
    File& Temp() { return temp_; }
    const std::string& TempPath() const { return tempPath_; }
    // fsync of the temporary file, rename over the target, fsync of the
    // folder. Throws only before the rename: once it returns or fails after
    // the rename, the new file is the one at `path`.
    void Commit();

private:
    std::string path_;
    std::string tempPath_;
    File temp_;
    bool done_ = false;
};
// Replaces the file at `path` with `bytes` through an AtomicReplace.
void ReplaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace engine
