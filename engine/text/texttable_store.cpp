/*
 * Keeps a lock file beside each table and locks byte ranges of it with open-file-description
 * locks. It also replaces a table file whole and removes leftover temporary files. Every open of a
 * table holds a shared lock on the presence byte, byte 1 serves as the write lock, and bytes from
 * kRecordBase carry one lock per record key. The lock methods all pass fd_ to fcntl, so Open must
 * have succeeded first. The last open to close takes the presence byte exclusively and removes the
 * lock file; Open checks the path's inode after locking, so it never keeps a file that was just
 * unlinked.
 */
#include "engine/text/texttable_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "engine/io/file.h"
#include "engine/core/types.h"

namespace engine::textstore {

namespace {

constexpr off_t kPresenceByte = 0;   // shared by every open of the table
constexpr off_t kWriteByte = 1;      // the write lock
constexpr off_t kRecordBase = 0x40000000;
// Keys are masked to 30 bits, so a record byte stays within kRecordBase .. kRecordBase +
// 0x3FFFFFFF and never touches bytes 0 or 1; keys 1 and 0x40000001 share the byte kRecordBase + 1.
constexpr uint64_t kRecordKeyMask = 0x3FFFFFFF;

// A bare name gives "." and a file at the root gives "/": "/t.txt" gives "/" and "a/b.txt" gives
// "a".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing slash, or is empty for a bare name, so Prefix(path) + name is a sibling of
// path in the same folder.
std::string Prefix(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A name of the temporary-file pattern that no file has now.
bool SetLock(int fd, short type, off_t start, off_t len, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    // A signal interruption is retried. Without waiting, a conflict (EAGAIN or EACCES) returns
    // false; every other failure throws, so the waiting form returns true or throws.
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
        throw Error(std::string("Cannot lock the table: ") + std::strerror(errno));
    }
    return true;
}

}  // namespace

// ---- the lock file ---------------------------------------------------------------

bool TableLock::Open(const std::string& tablePath, std::string& whyNot) {
    Close();
    // For "/d/t.txt" this gives "/d/.t.txt.vk-lock".
    path_ = Prefix(tablePath) + "." + NameOf(tablePath) + ".vk-lock";
    struct stat tableStat;
    // The lock file takes the table's read and write bits, or 0644 when the table cannot be
    // stat'ed.
    mode_t mode = ::stat(tablePath.c_str(), &tableStat) == 0 ? (tableStat.st_mode & 0666) : 0644;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            whyNot = "the lock file " + NameOf(path_) + " cannot be opened: " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            whyNot = "the lock file " + NameOf(path_) + " is not a regular file";
            return false;
        }
        // Waits while a closing user holds the presence byte exclusively to remove the file.
        SetLock(fd, F_RDLCK, kPresenceByte, 1, true);
        // The last user may have removed the file between our open and our
        // lock: then it is no longer the lock file, and we start again.
        struct stat now;
        // The lock file is kept only when the path still names the inode just locked; otherwise
        // the loop retries, up to 100 times.
        if (::stat(path_.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
    }
    whyNot = "the lock file " + NameOf(path_) + " keeps changing";
    return false;
}

void TableLock::Close() {
    if (fd_ < 0) return;
    // The last user removes the file, holding it exclusively so that no one
    // can take it up meanwhile.
    try {
        // The non-waiting exclusive lock succeeds only when no other open holds the shared
        // presence lock, so only the last user unlinks. Lock errors are swallowed so that the
        // destructor never throws.
        if (SetLock(fd_, F_WRLCK, kPresenceByte, 1, false)) ::unlink(path_.c_str());
    } catch (const Error&) {
    }
    ::close(fd_);
    fd_ = -1;
}

void TableLock::LockWrites() { SetLock(fd_, F_WRLCK, kWriteByte, 1, true); }
bool TableLock::TryLockWrites() { return SetLock(fd_, F_WRLCK, kWriteByte, 1, false); }
void TableLock::UnlockWrites() {
    if (fd_ >= 0) SetLock(fd_, F_UNLCK, kWriteByte, 1, false);
}

bool TableLock::TryLockRecord(uint64_t key) {
    return SetLock(fd_, F_WRLCK, kRecordBase + off_t(key & kRecordKeyMask), 1, false);
}

void TableLock::UnlockRecord(uint64_t key) {
    if (fd_ >= 0) SetLock(fd_, F_UNLCK, kRecordBase + off_t(key & kRecordKeyMask), 1, false);
}

// Converts this open's shared presence lock to exclusive; any other open's shared lock makes it
// fail.
bool TableLock::TryHoldAlone() { return SetLock(fd_, F_WRLCK, kPresenceByte, 1, false); }

bool TableLock::TryLockAllRecords() {
    return SetLock(fd_, F_WRLCK, kRecordBase, off_t(kRecordKeyMask) + 1, false);
}

// Unlocking the whole record range also drops this open's own record locks, and the presence byte
// goes back to shared so other opens can proceed.
void TableLock::ReleaseAlone() {
    if (fd_ < 0) return;
    SetLock(fd_, F_UNLCK, kRecordBase, off_t(kRecordKeyMask) + 1, false);
    SetLock(fd_, F_RDLCK, kPresenceByte, 1, false);
}

// ---- replacing the file ----------------------------------------------------------

void ReplaceFile(const std::string& path, std::string_view bytes) {
    struct stat st;
    // lstat does not follow links, so a symbolic link at path is refused as not a regular file.
    if (::lstat(path.c_str(), &st) != 0) throw Error("Cannot write " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error("Cannot write " + path + ": it is not a regular file");
    ReplaceFileAtomically(path, bytes);
}

bool IsTemporaryName(std::string_view name, std::string_view tableName) {
    std::string stem = "." + std::string(tableName) + ".";
    // For table "t.txt", the name ".t.txt.123-t7.tmp" passes: stem ".t.txt.", id "123-t7", pid
    // "123", serial "7" once the 't' is dropped.
    if (name.size() <= stem.size() + 4 || name.substr(0, stem.size()) != stem) return false;
    if (name.substr(name.size() - 4) != ".tmp") return false;
    std::string_view id = name.substr(stem.size(), name.size() - stem.size() - 4);  // pid "-" ["t"] serial
    size_t dash = id.find('-');
    // Rejects a missing dash, an empty pid, and an empty serial; this also makes serial[0] below
    // in range.
    if (dash == 0 || dash == std::string_view::npos || dash + 1 >= id.size()) return false;
    std::string_view serial = id.substr(dash + 1);
    if (serial[0] == 't') serial.remove_prefix(1);
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A serial of just "t" leaves nothing after the prefix and fails the digit test.
    return digits(id.substr(0, dash)) && digits(serial);
}

void RemoveStaleTemporaries(const std::string& path) {
    std::string folder = FolderOf(path);
    std::string table = NameOf(path);
    DIR* d = ::opendir(folder.c_str());
    // An unreadable folder removes nothing and reports nothing.
    if (!d) return;
    bool removed = false;
    while (dirent* e = ::readdir(d)) {
        if (!IsTemporaryName(e->d_name, table)) continue;
        std::string full = Prefix(path) + e->d_name;
        struct stat st;
        // Only regular files are unlinked, checked with lstat so that a symbolic link is never
        // followed.
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0) removed = true;
    }
    ::closedir(d);
    // The folder is synced only when a file was removed, and a sync failure is ignored.
    if (removed) {
        try {
            SyncDirectory(folder);
        } catch (const Error&) {
        }
    }
}

}  // namespace engine::textstore
