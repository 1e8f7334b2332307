/*
 * Wraps one POSIX file descriptor as File, the handle that table code reads, writes and locks
 * through, and adds name helpers for finding files that sit beside a table. Open picks read-write
 * or read-only access and records the result in writable_. That flag then gates WriteAt and Sync,
 * and decides whether an exclusive lock request can really be exclusive. Reads and writes use
 * pread and pwrite at explicit offsets, so no call depends on a shared file position, and every
 * failure becomes an Error naming the path.
 */
#include "engine/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/types.h"

namespace engine {

namespace {

// strerror's text is copied into a string at once, so a later strerror call cannot change it.
std::string SysMessage(int err) { return std::strerror(err); }

// The part after the last slash, or the whole path when there is none: "a/b/t.dbf" gives "t.dbf",
// and a path ending in a slash gives "".
std::string BaseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

File::~File() { Close(); }

// The moved-from object is left holding -1, so its destructor closes nothing and the descriptor is
// closed exactly once.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), writable_(other.writable_), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor this object held is closed before it takes the other's; the self check
        // keeps a self-move from closing its own descriptor.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        writable_ = other.writable_;
        path_ = std::move(other.path_);
    }
    return *this;
}

void File::Open(const std::string& path, bool wantWrite) {
    // Any descriptor already held is closed first, so one File can be reopened on another path.
    Close();
    path_ = path;
    int fd = -1;
    writable_ = false;
    // Read-write is tried only when asked; a file without write permission falls back to read-only
    // below, and only Writable() tells the caller.
    if (wantWrite) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) writable_ = true;
    }
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // A missing file gets its own message; every other errno keeps the system text.
        if (err == ENOENT) throw Error("Table does not exist: " + path);
        throw Error("Cannot open " + path + ": " + SysMessage(err));
    }
    struct stat st;
    // A path that opens but is a directory, FIFO or device is closed again and refused, leaving
    // fd_ at -1.
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("Cannot open " + path + ": not a regular file");
    }
    fd_ = fd;
}

void File::Close() {
    // A second call does nothing, since fd_ is already -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    writable_ = false;
}

uint64_t File::Size() const {
    struct stat st;
    // The size comes from fstat on every call, so it reflects writes made through any descriptor
    // of the file.
    if (fstat(fd_, &st) != 0) throw Error("Cannot read " + path_ + ": " + SysMessage(errno));
    return uint64_t(st.st_size);
}

size_t File::ReadAt(uint64_t offset, void* buf, size_t n) const {
    size_t done = 0;
    char* p = static_cast<char*>(buf);
    // pread may return fewer bytes than asked, so the loop asks again for the rest; EINTR retries,
    // and 0 ends it at the end of the file. For a 100-byte file, ReadAt(90, buf, 20) returns 10.
    while (done < n) {
        ssize_t r = ::pread(fd_, p + done, n - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error("Cannot read " + path_ + ": " + SysMessage(errno));
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return done;
}

void File::ReadExact(uint64_t offset, void* buf, size_t n) const {
    if (ReadAt(offset, buf, n) != n) throw Error("Damaged file " + path_ + ": unexpected end of file");
}

void File::WriteAt(uint64_t offset, const void* buf, size_t n) {
    // Checked before any byte moves, so a read-only table is never partly written.
    if (!writable_) throw Error("Cannot write " + path_ + ": the table is read-only");
    size_t done = 0;
    const char* p = static_cast<const char*>(buf);
    // pwrite may write short; the loop goes on from done until all n bytes are out.
    while (done < n) {
        ssize_t r = ::pwrite(fd_, p + done, n - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error("Cannot write " + path_ + ": " + SysMessage(errno));
        }
        done += size_t(r);
    }
}

void File::Sync() {
    // A closed or read-only file has nothing to sync; EINVAL, which fdatasync gives for a
    // descriptor that cannot be synced, is not an error.
    if (fd_ >= 0 && writable_ && ::fdatasync(fd_) != 0 && errno != EINVAL)
        throw Error("Cannot write " + path_ + ": " + SysMessage(errno));
}

bool File::TryLock(uint64_t start, uint64_t len, bool exclusive) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    // A write lock needs a descriptor open for writing, so on a read-only File an exclusive
    // request takes a shared read lock instead.
    fl.l_type = short((exclusive && writable_) ? F_WRLCK : F_RDLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    // A len of 0 locks from start to the end of the file, however far it later grows.
    fl.l_len = off_t(len);
    // F_OFD_SETLK does not wait: EAGAIN or EACCES means a conflicting holder, EINTR is retried,
    // and anything else throws.
    while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        throw Error("Cannot lock " + path_ + ": " + SysMessage(errno));
    }
    return true;
}

void File::Lock(uint64_t start, uint64_t len, bool exclusive) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = short((exclusive && writable_) ? F_WRLCK : F_RDLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    fl.l_len = off_t(len);
    // F_OFD_SETLKW waits for conflicting locks to go; a signal during the wait restarts it.
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
        if (errno == EINTR) continue;
        throw Error("Cannot lock " + path_ + ": " + SysMessage(errno));
    }
}

void File::Unlock(uint64_t start, uint64_t len) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    // The fcntl result is not looked at, so Unlock never throws.
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    fl.l_len = off_t(len);
    ::fcntl(fd_, F_OFD_SETLK, &fl);
}

// Only a to z change; every other byte, non-ASCII ones included, is copied as is.
std::string ToUpperAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

std::string ExtensionOf(const std::string& fileName) {
    std::string base = BaseName(fileName);
    auto dot = base.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".cfg" gives "", "dir/T.DBF" gives
    // ".DBF" and "a.b.c" gives ".c".
    if (dot == std::string::npos || dot == 0) return {};
    return base.substr(dot);
}

std::string FindCompanion(const std::string& path, std::string_view ext) {
    auto slash = path.rfind('/');
    // For "data/Sales.dbf" with ".fpt": dir "data", stem "Sales", want "SALES.FPT", exact
    // "data/Sales.fpt". A path right under the root keeps "/" as its folder; a path with no slash
    // uses ".".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = BaseName(path);
    auto dot = base.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? base : base.substr(0, dot);
    std::string want = ToUpperAscii(stem + std::string(ext));
    std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Exact spelling first, then a case-insensitive scan of the folder.
    std::string exact = prefix + stem + std::string(ext);
    struct stat st;
    DIR* d = ::opendir(dir.c_str());
    // An unreadable folder gives the same empty result as no match.
    if (!d) return {};
    std::string found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (ToUpperAscii(name) == want) {
            std::string full = prefix + name;
            // stat follows links, so a link to a regular file counts, while a folder with a
            // matching name does not.
            if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (full == exact) {
                    found = full;
                    break;
                }
                // Without the exact spelling, the first match in readdir order wins.
                if (found.empty()) found = full;
            }
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace engine
