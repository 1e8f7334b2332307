/*
 * Keeps a text table's file correct across processes and crashes: TableLock puts
 * open-file-description byte locks on a lock file beside the table, and ReplaceFile swaps in new
 * contents through a temporary file. ReplaceFile writes and syncs the temporary file, hard-links
 * the old file to a backup name, renames the temporary file over the table, syncs the folder, and
 * puts the backup back if that sync fails. Before each of these steps it asks a test hook, which
 * can make the step fail. Temporary and backup names share one stem, so RemoveStaleTemporaries can
 * find leftovers by name alone.
 */
#include "engine/texttable_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "engine/types.h"

namespace engine::textstore {

namespace {

constexpr off_t kPresenceByte = 0;   // shared by every open of the table
constexpr off_t kWriteByte = 1;      // the write lock
// Record locks start here, far from the presence byte (0) and the write byte (1), so a record lock
// never conflicts with those two.
constexpr off_t kRecordBase = 0x40000000;
// Only 30 bits of a key are used: key 1 and key 0x40000001 both lock byte 0x40000001.
constexpr uint64_t kRecordKeyMask = 0x3FFFFFFF;

WriteCallHook& Hook() {
    // A function-local static exists before its first use, so Before can be called at any time.
    static WriteCallHook hook;
    return hook;
}

// Asks the test hook about a call; 0 means go ahead.
int Before(WriteCall call, size_t& bytes) { return Hook() ? Hook()(call, bytes) : 0; }
int Before(WriteCall call) {
    size_t none = 0;
    return Before(call, none);
}

// For "a/b" this gives "a", for "/t" it gives "/", and for "t" it gives ".".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the slash ("a/b" gives "a/") or gives "" for a bare name, so a file name can be appended
// directly.
std::string Prefix(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// For "data/t.txt" this gives "data/.t.txt.vk-", to which either XXXXXX or six random characters
// are added.
std::string TemporaryStem(const std::string& path) { return Prefix(path) + "." + NameOf(path) + ".vk-"; }

std::string WriteError(const std::string& path, int err) {
    return "Cannot write " + path + ": " + std::strerror(err);
}

// Returns false only when a non-waiting request meets a conflicting lock. An interrupted call is
// retried, and any other error throws.
bool SetLock(int fd, short type, off_t start, off_t len, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
        throw Error(std::string("Cannot lock the table: ") + std::strerror(errno));
    }
    return true;
}

int SyncFolder(const std::string& folder) {
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno;
    // An EINVAL from fsync on the folder counts as success, so file systems that cannot sync a
    // directory do not fail the write.
    int err = ::fsync(dfd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(dfd);
    return err;
}

// A free name of our pattern for a hard link to the old file.
std::string RandomSuffix() {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, with the process id mixed into the high bits of its seed.
    static thread_local std::mt19937_64 gen{std::random_device{}() ^ uint64_t(::getpid()) << 32};
    std::string s;
    // The size minus one leaves out the terminating NUL, so each character is one of 62 letters
    // and digits.
    for (int i = 0; i < 6; ++i) s += chars[gen() % (sizeof chars - 1)];
    return s;
}

}  // namespace

const char* WriteCallName(WriteCall call) {
    switch (call) {
    case WriteCall::CreateTemp: return "create temporary file";
    case WriteCall::Write: return "write";
    case WriteCall::Chmod: return "set permissions";
    case WriteCall::SyncTemp: return "sync temporary file";
    case WriteCall::LinkBackup: return "link backup";
    case WriteCall::Rename: return "rename";
    case WriteCall::SyncFolder: return "sync folder";
    case WriteCall::RemoveBackup: return "remove backup";
    }
    return "?";
}

void SetWriteCallHookForTesting(WriteCallHook hook) { Hook() = std::move(hook); }

// ---- the lock file ---------------------------------------------------------------

bool TableLock::Open(const std::string& tablePath, std::string& whyNot) {
    Close();
    path_ = Prefix(tablePath) + "." + NameOf(tablePath) + ".vk-lock";
    struct stat tableStat;
    // The mode applies only when open creates the file. It takes the table's read and write bits,
    // or 0644 when the table cannot be stat'ed.
    mode_t mode = ::stat(tablePath.c_str(), &tableStat) == 0 ? (tableStat.st_mode & 0666) : 0644;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NOFOLLOW makes the open fail on a symbolic link instead of following it.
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
        // Every open holds a shared lock on byte 0. This waits while a closing user holds it
        // exclusively to unlink the file.
        SetLock(fd, F_RDLCK, kPresenceByte, 1, true);
        // The last user may have removed the file between our open and our
        // lock: then it is no longer the lock file, and we start again.
        struct stat now;
        // The open succeeds only if the name still refers to the inode we locked.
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
        // The exclusive lock is granted only when no other open holds byte 0, which makes this the
        // last user. Lock errors are swallowed so the destructor never throws.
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

// ---- replacing the file ----------------------------------------------------------

void ReplaceFile(const std::string& path, std::string_view bytes) {
    struct stat old;
    if (::stat(path.c_str(), &old) != 0) throw Error(WriteError(path, errno));
    std::string folder = FolderOf(path);

    std::string temp = TemporaryStem(path) + "XXXXXX";
    int fd = -1;
    if (int err = Before(WriteCall::CreateTemp)) throw Error(WriteError(path, err));
    // mkostemp overwrites the XXXXXX in temp, so temp then holds the real name that fail unlinks.
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw Error(WriteError(path, errno));
    // Closes the file, unlinks the temporary file and throws. fd is set to -1 after the normal
    // close so it is not closed twice.
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw Error(WriteError(path, err));
    };

    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = bytes.size() - done;
        // A hook can lower n to cut the write short. The loop then writes the rest on the next
        // pass.
        if (int err = Before(WriteCall::Write, n)) fail(err);
        ssize_t r = ::write(fd, bytes.data() + done, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += size_t(r);
    }
    if (int err = Before(WriteCall::Chmod)) fail(err);
    // Masking with 07777 copies the permission bits plus the setuid, setgid and sticky bits of the
    // old file.
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail(errno);
    if (int err = Before(WriteCall::SyncTemp)) fail(err);
    if (::fsync(fd) != 0) fail(errno);
    ::close(fd);
    fd = -1;

    // A second name for the old file, so that the change can be undone when
    // the rename cannot be made durable. File systems without hard links go
    // without it.
    std::string backup;
    // Up to 100 random names are tried. EEXIST tries another name, the four listed errors mean no
    // hard links so the write goes on without a backup, and any other error fails.
    for (int attempt = 0; attempt < 100 && backup.empty(); ++attempt) {
        std::string name = TemporaryStem(path) + RandomSuffix();
        int err = Before(WriteCall::LinkBackup);
        if (err == 0 && ::link(path.c_str(), name.c_str()) == 0) {
            backup = name;
            break;
        }
        if (err == 0) err = errno;
        if (err == EEXIST) continue;
        if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == EXDEV) break;
        fail(err);
    }

    auto dropBackup = [&]() {
        if (!backup.empty()) ::unlink(backup.c_str());
    };
    int err = Before(WriteCall::Rename);
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        dropBackup();
        fail(err);
    }
    err = Before(WriteCall::SyncFolder);
    if (err == 0) err = SyncFolder(folder);
    if (err) {
        // Put the old file back; without a backup the new one has to stay.
        if (!backup.empty() && ::rename(backup.c_str(), path.c_str()) == 0) {
            SyncFolder(folder);
            throw Error(WriteError(path, err));
        }
        // Reached with no backup or a failed restore. The new contents stay and only the backup
        // name is dropped.
        dropBackup();
        throw Error(WriteError(path, err));
    }
    // If the hook refuses this step, the backup keeps its temporary-pattern name, which
    // RemoveStaleTemporaries matches.
    if (!backup.empty() && Before(WriteCall::RemoveBackup) == 0) ::unlink(backup.c_str());
}

bool IsTemporaryName(std::string_view name, std::string_view tableName) {
    std::string stem = "." + std::string(tableName) + ".vk-";
    // For table "t.txt" the stem ".t.txt.vk-" has 10 characters, so only 16-character names
    // qualify. The lock file's "lock" suffix has 4 characters and never matches.
    if (name.size() != stem.size() + 6 || name.substr(0, stem.size()) != stem) return false;
    for (char c : name.substr(stem.size()))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void RemoveStaleTemporaries(const std::string& path) {
    std::string folder = FolderOf(path);
    std::string table = NameOf(path);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    bool removed = false;
    while (dirent* e = ::readdir(d)) {
        if (!IsTemporaryName(e->d_name, table)) continue;
        std::string full = Prefix(path) + e->d_name;
        struct stat st;
        // lstat with S_ISREG skips symbolic links and directories that happen to carry a matching
        // name.
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0) removed = true;
    }
    ::closedir(d);
    // The folder is synced only when at least one unlink made its removal need to be durable.
    if (removed) SyncFolder(folder);
}

}  // namespace engine::textstore
