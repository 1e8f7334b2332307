// Storage of text tables: a lock file beside the table for the write lock and
// the record locks, and the replacement of the whole file through a temporary
// file in the same folder.
//
// Every change to a text table rewrites the file. A writer takes the write
// lock, reads the file afresh, applies its change to what it read, writes the
// result to a temporary file with a name of its own, makes it durable and
// renames it over the table; then it makes the rename durable. Two writers in
// two processes therefore never lose each other's changes, and a crash at
// any moment leaves the old file or the new one (and perhaps a temporary file
// that the next writer of the table removes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace engine::textstore {

// The calls that change files while a text table is written, in the order
// of one change.
enum class WriteCall : uint8_t {
    CreateTemp,    // create the temporary file
    Write,         // write its contents
    Chmod,         // give it the table's permissions
    SyncTemp,      // make it durable
    LinkBackup,    // keep the old file under a temporary name until the end
    Rename,        // rename the temporary file over the table
    SyncFolder,    // make the rename durable
    RemoveBackup,  // drop the old file's name
};
const char* WriteCallName(WriteCall call);

// For tests: called before each of the calls above. Returns 0 to go ahead or
// an errno value that the call then fails with. For Write, the hook may lower
// `bytes` to write only the first part of the contents (a write cut short).
using WriteCallHook = std::function<int(WriteCall call, size_t& bytes)>;
void SetWriteCallHookForTesting(WriteCallHook hook);

// The lock file of one table: "." + the table's file name + ".vk-lock" in its
// folder. Byte ranges of it are locked with open-file-description locks, so
// they conflict between two opens of one table in one process as well as
// between processes, and they go when the process ends. The lock file keeps
// one inode while any process has the table open; the last one to close it
// removes it.
class TableLock {
public:
    TableLock() = default;
    ~TableLock() { Close(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    // Opens (creating when needed) the lock file of the table at `tablePath`.
    // Returns false and a sentence for the user when it cannot.
    bool Open(const std::string& tablePath, std::string& whyNot);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // The write lock, held across read, change, write and rename.
    void LockWrites();
    bool TryLockWrites();
    void UnlockWrites();

    // Record locks by a key of the caller's (30 bits are used).
    bool TryLockRecord(uint64_t key);
    void UnlockRecord(uint64_t key);

private:
    int fd_ = -1;
    std::string path_;
};

// The write lock for the length of a scope.
class WriteLockScope {
public:
    explicit WriteLockScope(TableLock& lock) : lock_(lock) { lock_.LockWrites(); }
    ~WriteLockScope() { lock_.UnlockWrites(); }
    WriteLockScope(const WriteLockScope&) = delete;
    WriteLockScope& operator=(const WriteLockScope&) = delete;

private:
    TableLock& lock_;
};

// Replaces the file at `path` (a regular file, not a symbolic link) with
// `bytes`, keeping its permissions. Durable when it returns. Throws
// engine::Error with the user's message; the file and its folder are then as
// they were (no temporary file is left behind).
void ReplaceFile(const std::string& path, std::string_view bytes);

// True when `name` is a temporary file name that ReplaceFile uses for the
// table file named `tableName` (both without folders).
bool IsTemporaryName(std::string_view name, std::string_view tableName);

// Removes the temporary files that an interrupted ReplaceFile of `path` left
// in its folder. Only while holding the table's write lock: then no live
// writer owns one of them.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace engine::textstore
