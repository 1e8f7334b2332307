/*
 * Implements File over a POSIX descriptor with an optional hold mode, plus the path, rename and
 * atomic-replace helpers of the io layer. Every create, write, sync, truncate, rename and unlink
 * first asks BeforeChange, which consults the environment set by InstallEnv, so a test can count,
 * fail or stop each one. After Hold, WriteAt and Truncate change only an in-memory picture: a held
 * size, a cut below which the file's own bytes still count, and a map of page buffers. ReadAt
 * overlays those pages on the file, and WriteHeld writes the picture out. AtomicReplace writes a
 * hidden temporary file beside the target and renames it into place on Commit.
 */
#include "engine/io/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/core/types.h"
#include "engine/io/env.h"

namespace engine {

namespace {

std::string SysMessage(int err) { return std::strerror(err); }

// Built on first use; release on store and acquire on load make an environment's setup visible to
// any thread that then loads the pointer.
std::atomic<Env*>& Installed() {
    static std::atomic<Env*> env{nullptr};
    return env;
}

// Consulted before every call that changes a file. Returns 0 to go on, or the
// errno the call fails with.
int BeforeChange(int fd = -1, uint64_t offset = 0, const void* buf = nullptr, size_t n = 0) {
    Env* env = Installed().load(std::memory_order_acquire);
    return env ? env->BeforeChange(fd, offset, buf, n) : 0;
}

// False while an installed environment asks to skip the real fsync calls.
bool RealSyncs() {
    Env* env = Installed().load(std::memory_order_acquire);
    return !env || env->RealSyncs();
}

}  // namespace

Env* CurrentEnv() { return Installed().load(std::memory_order_acquire); }

void InstallEnv(Env* env) { Installed().store(env, std::memory_order_release); }

File::~File() { Close(); }

// held_ moves with the descriptor, so held pages not yet written follow the object.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      writable_(other.writable_),
      path_(std::move(other.path_)),
      held_(std::move(other.held_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        writable_ = other.writable_;
        path_ = std::move(other.path_);
        held_ = std::move(other.held_);
    }
    return *this;
}

void File::Open(const std::string& path, bool wantWrite, bool followLinks) {
    Close();
    path_ = path;
    int fd = -1;
    writable_ = false;
    // O_NONBLOCK: a FIFO or a device must not block the open; it is refused
    // below, and a regular file ignores the flag, cleared all the same.
    const int extra = O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    // With followLinks false, O_NOFOLLOW makes open fail with ELOOP when the last path part is a
    // symbolic link, which becomes the link message below.
    if (wantWrite) {
        fd = ::open(path.c_str(), O_RDWR | extra);
        if (fd >= 0) writable_ = true;
    }
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | extra);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP && !followLinks) throw Error(LinkRefusedMessage(path));
        if (err == ENOENT) throw Error("Table does not exist: " + path);
        throw Error("Cannot open " + path + ": " + SysMessage(err));
    }
    struct stat st;
    // A failed fstat is refused like a non-regular file, and writable_ is reset so the File reads
    // as closed and read-only.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        writable_ = false;
        throw Error("Cannot open " + path + ": not a regular file");
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Cleared so later reads and writes block as usual; a failed F_GETFL leaves the flag set.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
}

void File::Create(const std::string& path, bool exclusive) {
    Close();
    path_ = path;
    // Asked before open, so an injected failure leaves no file behind.
    if (int err = BeforeChange()) throw Error("Cannot create " + path + ": " + SysMessage(err));
    // exclusive uses O_EXCL and fails when the name exists; otherwise O_TRUNC empties an existing
    // file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC), 0666);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        // With O_EXCL a link at path reports EEXIST rather than ELOOP, so lstat tells a link apart
        // from an ordinary existing file before the link message is chosen.
        if ((err == ELOOP || err == EEXIST) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw Error(LinkRefusedMessage(path));
        throw Error("Cannot create " + path + ": " + SysMessage(err));
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("Cannot create " + path + ": not a regular file");
    }
    fd_ = fd;
    writable_ = true;
}

void File::Close() {
    // Held pages not yet written by WriteHeld are dropped here, so closing a held File discards
    // its pending changes.
    held_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    writable_ = false;
}

// While held, the size is the picture's, which writes and truncates move without touching the
// file.
uint64_t File::Size() const { return held_ ? held_->size : RawSize(); }

uint64_t File::RawSize() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) throw Error("Cannot read " + path_ + ": " + SysMessage(errno));
    return uint64_t(st.st_size);
}

size_t File::ReadAt(uint64_t offset, void* buf, size_t n) const {
    if (!held_) return RawRead(offset, buf, n);
    const Held& h = *held_;
    if (offset >= h.size || n == 0) return 0;
    // Reads are clipped to the held size. With size 100 and cut 60, ReadAt(50, buf, 80) returns 50
    // bytes: 10 come from the file, the other 40 start as zeros, and held pages then overwrite
    // their parts.
    n = size_t(std::min<uint64_t>(n, h.size - offset));
    char* out = static_cast<char*>(buf);
    size_t got = offset < h.cut ? RawRead(offset, out, size_t(std::min<uint64_t>(n, h.cut - offset))) : 0;
    std::memset(out + got, 0, n - got);  // past the file's end or its cut: as written, or zeros
    // lower_bound on the page holding offset starts at the first held page that can overlap; the
    // loop stops at the first page past the read.
    for (auto it = h.pages.lower_bound(offset / kHeldPage); it != h.pages.end() && it->first * kHeldPage < offset + n;
         ++it) {
        const uint64_t from = std::max(offset, it->first * kHeldPage);
        const uint64_t to = std::min(offset + n, (it->first + 1) * kHeldPage);
        std::memcpy(out + (from - offset), it->second.get() + (from - it->first * kHeldPage), size_t(to - from));
    }
    return n;
}

size_t File::RawRead(uint64_t offset, void* buf, size_t n) const {
    size_t done = 0;
    char* p = static_cast<char*>(buf);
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
    if (!writable_) throw Error("Cannot write " + path_ + ": the table is read-only");
    if (!held_) return RawWrite(offset, buf, n);
    if (n == 0) return;
    const char* in = static_cast<const char*>(buf);
    // Each page the write touches is fetched or made by HeldPage and gets only its slice.
    for (uint64_t page = offset / kHeldPage; page <= (offset + n - 1) / kHeldPage; ++page) {
        char* bytes = HeldPage(page);
        const uint64_t from = std::max(offset, page * kHeldPage), to = std::min(offset + n, (page + 1) * kHeldPage);
        std::memcpy(bytes + (from - page * kHeldPage), in + (from - offset), size_t(to - from));
    }
    // The held size grows to cover the write and never shrinks here.
    held_->size = std::max(held_->size, offset + n);
}

char* File::HeldPage(uint64_t page) {
    Held& h = *held_;
    // Repeated writes to one page skip the lookup. The pointer stays valid because map nodes and
    // their buffers do not move when others are inserted; Truncate and WriteHeld clear it when
    // they erase pages.
    if (page == h.lastPage) return h.lastBytes;
    // A page past the end of the file's picture is new: no lookup, nothing
    // to read, and it goes last in the map.
    const bool beyond = page * kHeldPage >= h.size;
    auto it = beyond ? h.pages.end() : h.pages.lower_bound(page);
    if (it == h.pages.end() || it->first != page) {
        // Value-initialized, so a new page beyond the picture is all zeros.
        std::unique_ptr<char[]> bytes(new char[kHeldPage]());
        // The page as this object reads it now (the file's bytes before the
        // cut and the held size, zeros after).
        if (!beyond) ReadAt(page * kHeldPage, bytes.get(), kHeldPage);
        it = h.pages.emplace_hint(it, page, std::move(bytes));
    }
    h.lastPage = page;
    h.lastBytes = it->second.get();
    return h.lastBytes;
}

void File::Hold() {
    // Holding twice keeps the first picture.
    if (held_) return;
    auto h = std::make_unique<Held>();
    // Size and cut both start at the file's length, so at first every byte is read from the file.
    h->size = h->cut = RawSize();
    held_ = std::move(h);
}

// Counts whole pages, even where the last one runs past the held size.
uint64_t File::HeldBytes() const { return held_ ? held_->pages.size() * kHeldPage : 0; }

void File::WriteHeld() {
    if (!held_) return;
    Held& h = *held_;
    const uint64_t raw = RawSize();
    // Cutting the file to the cut first makes every byte between the cut and a later held page
    // read back as zero once the file is extended, matching what ReadAt showed, so bytes a held
    // Truncate removed cannot reappear.
    if (h.cut < raw) RawTruncate(h.cut);
    for (auto it = h.pages.begin(); it != h.pages.end();) {
        // One write per run of consecutive pages, up to the held size.
        auto end = it;
        const uint64_t first = it->first;
        uint64_t pages = 0;
        // With page size P, held pages 3, 4 and 7 give a run of two pages written at 3P, then one
        // page at 7P.
        while (end != h.pages.end() && end->first == first + pages) {
            ++pages;
            ++end;
        }
        const uint64_t at = first * kHeldPage;
        // The run's length is clipped to the held size, so a page only partly inside the picture
        // writes only that part.
        if (at < h.size) RawWritePages(at, it, end, size_t(std::min<uint64_t>(pages * kHeldPage, h.size - at)));
        it = end;
    }
    // After the runs the file ends at the cut or at the last written byte; a held size beyond
    // both, as after a growing Truncate, is reached here.
    if (RawSize() != h.size) RawTruncate(h.size);
    // The file now matches the picture, so the pages are released and the cut moves up to the
    // size; the File stays held for later writes.
    h.pages.clear();
    h.lastPage = UINT64_MAX;
    h.lastBytes = nullptr;
    h.cut = h.size;
}

void File::RawWritePages(uint64_t offset, std::map<uint64_t, std::unique_ptr<char[]>>::const_iterator first,
                         std::map<uint64_t, std::unique_ptr<char[]>>::const_iterator end, size_t n) {
    // One call for the fault environment, which sees the first page as the
    // start of the write (a cut write keeps at most that page).
    if (int err = BeforeChange(fd_, offset, first->second.get(), n))
        throw Error("Cannot write " + path_ + ": " + SysMessage(err));
    // At most 256 buffers per pwritev; a longer run takes more calls, each going on from the first
    // page not yet fully written.
    constexpr int kVectors = 256;
    struct iovec iov[kVectors];
    size_t done = 0;
    while (done < n) {
        // The pages from the one `done` falls in, as many as one call takes.
        int count = 0;
        // skip is the part of the current first page already written after a short write; only the
        // first vector can start inside a page.
        size_t skip = done % kHeldPage, room = n - done;
        for (auto it = first; it != end && count < kVectors && room > 0; ++it, ++count) {
            const size_t len = std::min<size_t>(kHeldPage - skip, room);
            iov[count].iov_base = it->second.get() + skip;
            iov[count].iov_len = len;
            room -= len;
            skip = 0;
        }
        ssize_t r = ::pwritev(fd_, iov, count, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error("Cannot write " + path_ + ": " + SysMessage(errno));
        }
        // Past the whole pages written.
        const size_t before = done / kHeldPage;
        done += size_t(r);
        // A three-page run where pwritev writes 1.5 pages moves first on by one page, and the next
        // call starts half way into the second page.
        for (size_t k = before; k < done / kHeldPage && first != end; ++k) ++first;
    }
}

void File::RawWrite(uint64_t offset, const void* buf, size_t n) {
    size_t done = 0;
    const char* p = static_cast<const char*>(buf);
    // One environment check covers the whole write, however many pwrite calls it takes.
    if (int err = BeforeChange(fd_, offset, buf, n)) throw Error("Cannot write " + path_ + ": " + SysMessage(err));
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
    // A closed or read-only File has nothing to sync and counts no call.
    if (fd_ < 0 || !writable_) return;
    // Counted before the RealSyncs check, so a plan that skips real syncs still numbers them.
    if (int err = BeforeChange()) throw Error("Cannot write " + path_ + ": " + SysMessage(err));
    if (!RealSyncs()) return;
    if (::fdatasync(fd_) != 0 && errno != EINVAL) throw Error("Cannot write " + path_ + ": " + SysMessage(errno));
}

void File::Truncate(uint64_t size) {
    if (!writable_) throw Error("Cannot write " + path_ + ": the table is read-only");
    if (!held_) return RawTruncate(size);
    Held& h = *held_;
    // The cut only moves down: file bytes at or past a smaller size stay gone even if the picture
    // grows again.
    h.cut = std::min(h.cut, size);
    h.size = size;
    // The cached last page may be erased below, so its pointer is dropped.
    h.lastPage = UINT64_MAX;
    h.lastBytes = nullptr;
    for (auto it = h.pages.lower_bound(size / kHeldPage); it != h.pages.end();) {
        if (it->first * kHeldPage >= size) {
            it = h.pages.erase(it);
        } else {  // the page the cut falls in: zeros after it, should the file grow again
            std::memset(it->second.get() + (size - it->first * kHeldPage), 0,
                        size_t((it->first + 1) * kHeldPage - size));
            ++it;
        }
    }
}

void File::RawTruncate(uint64_t size) {
    if (int err = BeforeChange()) throw Error("Cannot write " + path_ + ": " + SysMessage(err));
    // ftruncate is retried on EINTR; whether it shrinks or grows the file, the environment sees
    // one call.
    while (::ftruncate(fd_, off_t(size)) != 0) {
        if (errno == EINTR) continue;
        throw Error("Cannot write " + path_ + ": " + SysMessage(errno));
    }
}

FileId File::Identity() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) throw Error("Cannot read " + path_ + ": " + SysMessage(errno));
    // Device and inode together name the file itself, so two paths or two descriptors of one file
    // compare equal.
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

bool File::TryLock(uint64_t start, uint64_t len, bool exclusive) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = short((exclusive && writable_) ? F_WRLCK : F_RDLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    fl.l_len = off_t(len);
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
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
        if (errno == EINTR) continue;
        throw Error("Cannot lock " + path_ + ": " + SysMessage(errno));
    }
}

void File::Unlock(uint64_t start, uint64_t len) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    fl.l_len = off_t(len);
    ::fcntl(fd_, F_OFD_SETLK, &fl);
}

std::string LinkRefusedMessage(const std::string& path) {
    // Only the base name, so the message does not repeat the folder.
    return BaseName(path) + " is a link; nothing was changed";
}

bool IsLink(const std::string& path) {
    struct stat st;
    // lstat does not follow the link, so a dangling link is still reported as a link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string BaseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    // "a/b/t.dbf" gives "a/b", "/t.dbf" gives "/", and "t.dbf" gives ".".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool PathIdentity(const std::string& path, FileId& out) {
    struct stat st;
    // stat follows links, so a link yields its target's identity, and a dangling link returns
    // false with out unchanged.
    if (::stat(path.c_str(), &st) != 0) return false;
    out = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void SyncDirectory(const std::string& dir) {
    if (int err = BeforeChange()) throw Error("Cannot write the folder " + dir + ": " + SysMessage(err));
    if (!RealSyncs()) return;
    // fsync on the folder makes its entries, such as a create or a rename, durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) throw Error("Cannot write the folder " + dir + ": " + SysMessage(errno));
    int rc = ::fsync(dfd);
    // errno is saved before close, which may change it.
    int err = errno;
    ::close(dfd);
    // Some file systems cannot sync a folder; their entries are as durable as they get.
    if (rc != 0 && err != EINVAL && err != EROFS) throw Error("Cannot write the folder " + dir + ": " + SysMessage(err));
}

void RemoveFile(const std::string& path) {
    if (int err = BeforeChange()) throw Error("Cannot remove " + path + ": " + SysMessage(err));
    // A file that is already gone is not an error, so removing twice is allowed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error("Cannot remove " + path + ": " + SysMessage(errno));
}

void RenameFile(const std::string& from, const std::string& to) {
    if (int err = BeforeChange()) throw Error("Cannot replace " + to + ": " + SysMessage(err));
    // rename replaces an existing target in one step, which AtomicReplace relies on.
    if (::rename(from.c_str(), to.c_str()) != 0) throw Error("Cannot replace " + to + ": " + SysMessage(errno));
}

bool LinkFile(const std::string& from, const std::string& to) {
    if (int err = BeforeChange()) throw Error("Cannot create " + to + ": " + SysMessage(err));
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    const int err = errno;
    // These errors mean the file system or the pair of paths allows no hard link, so the caller
    // gets false and can do otherwise; a taken name still throws.
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV) return false;
    throw Error("Cannot create " + to + ": " + SysMessage(err));
}

void RenameFileNoReplace(const std::string& from, const std::string& to) {
    if (int err = BeforeChange()) throw Error("Cannot create " + to + ": " + SysMessage(err));
    // RENAME_NOREPLACE fails with EEXIST instead of replacing an existing target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace rename: a hard link is refused
        // just as well when the name is taken.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        err = errno;
    }
    if (err == EEXIST) throw Error("Cannot create " + to + ": a file of that name exists");
    throw Error("Cannot create " + to + ": " + SysMessage(err));
}

AtomicReplace::AtomicReplace(const std::string& path) : path_(path) {
    // Shared by every AtomicReplace in the process, so two replacements of one path from one
    // process get different names.
    static std::atomic<uint32_t> serial{0};
    std::string dir = DirOf(path);
    struct stat st;
    // An existing target's permission bits carry over to the new file; 0 means there is no target,
    // and Create's 0666 under the umask stays.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
    for (int attempt = 0;; ++attempt) {
        // For "data/t.dbf" in process 1234 with serial 0 this gives "data/.t.dbf.1234-0.tmp".
        tempPath_ = dir + "/." + BaseName(path) + "." + std::to_string(::getpid()) + "-" +
                    std::to_string(serial.fetch_add(1)) + ".tmp";
        // pid and serial make the name unique among live writers; a leftover
        // of a dead process with the same pid is stepped over.
        if (attempt < 100 && PathExists(tempPath_)) continue;
        // After 100 taken names the next one is tried anyway, and the exclusive Create then throws
        // instead of looping forever.
        try {
            temp_.Create(tempPath_, true);
        } catch (const Error&) {
            tempPath_.clear();
            throw;
        }
        break;
    }
    if (mode) ::fchmod(temp_.Fd(), mode);
}

AtomicReplace::~AtomicReplace() {
    // A committed or never-created temporary is left alone; otherwise the unfinished temporary is
    // removed and the target is untouched.
    if (done_ || tempPath_.empty()) return;
    temp_.Close();
    ::unlink(tempPath_.c_str());  // on a failure path: no fault accounting, never throws
}

void AtomicReplace::Commit() {
    // Synced before the rename, so the name never points at a file whose bytes are not yet
    // durable.
    temp_.Sync();
    temp_.Close();
    RenameFile(tempPath_, path_);
    done_ = true;
    // The new file is in place from the rename on: a folder that cannot be
    // synced now makes the rename less durable, never undone, so the
    // replacement is reported as done.
    try {
        SyncDirectory(DirOf(path_));
    } catch (const Error&) {
    }
}

void ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
    AtomicReplace r(path);
    // If the write throws, r's destructor removes the temporary and path keeps its old contents.
    r.Temp().WriteAt(0, bytes.data(), bytes.size());
    r.Commit();
}

std::string ToUpperAscii(std::string_view s) {
    // Only a to z change; other bytes are copied unchanged.
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

std::string ExtensionOf(const std::string& fileName) {
    std::string base = BaseName(fileName);
    auto dot = base.rfind('.');
    // ".cfg" gives "", and "dir/T.DBF" gives ".DBF".
    if (dot == std::string::npos || dot == 0) return {};
    return base.substr(dot);
}

std::string FindCompanion(const std::string& path, std::string_view ext) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = BaseName(path);
    auto dot = base.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? base : base.substr(0, dot);
    // For "data/Sales.dbf" with ".fpt", want is "SALES.FPT" and exact is "data/Sales.fpt"; a path
    // with no slash searches ".".
    std::string want = ToUpperAscii(stem + std::string(ext));
    std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // Exact spelling first, then a case-insensitive scan of the folder.
    std::string exact = prefix + stem + std::string(ext);
    struct stat st;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (ToUpperAscii(name) == want) {
            std::string full = prefix + name;
            // stat follows links, so a link to a regular file matches and a folder does not;
            // without the exact spelling, the first match in readdir order wins.
            if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (full == exact) {
                    found = full;
                    break;
                }
                if (found.empty()) found = full;
            }
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace engine
