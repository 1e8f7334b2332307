// Storage of text tables: a lock file beside the table for the write lock and
// the record locks, and the replacement of the whole file.
//
// Every change to a text table rewrites the file. A writer takes the write
// lock, reads the file afresh, applies its change to what it read, writes the
// result to a temporary file with a name of its own, makes it durable and
// renames it over the table; then it makes the rename durable. Two writers in
// two processes therefore never lose each other's changes, and a crash at
// any moment leaves the old file or the new one (and perhaps a temporary file
// that the next writer of the table removes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine::textstore {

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

    // The table to this open alone, for a rewrite that changes its fields:
    // false when another open of the table exists (in any process).
    bool TryHoldAlone();
    // Every record lock at once: false when a record is locked elsewhere.
    bool TryLockAllRecords();
    // Back to an open like the others (the record locks let go too).
    void ReleaseAlone();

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
// `bytes`, keeping its permissions, through the io layer's AtomicReplace
// (engine/io/file.h): the old file until the rename, the new one from it on.
// Throws engine::Error with the user's message before the rename; the file
// is then as it was and no temporary file is left behind.
//
// Text tables are not changed in place through a journal as the other
// formats are: an open table reads its records at offsets of the file it
// opened, and a replaced file leaves that picture intact under the old name
// until the table is refreshed.
void ReplaceFile(const std::string& path, std::string_view bytes);

// True when `name` is a temporary file name that ReplaceFile (or the file
// layer's AtomicReplace) uses for the table file named `tableName`, both
// without folders: "." + tableName + "." + pid + "-" + serial + ".tmp".
bool IsTemporaryName(std::string_view name, std::string_view tableName);

// Removes the temporary files that an interrupted ReplaceFile of `path` left
// in its folder. Only while holding the table's write lock: then no live
// writer owns one of them.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace engine::textstore
