// An LD_PRELOAD library that counts the file system calls of a process per
// file, for bench/core_write.cpp: reads and writes (calls, bytes and distinct
// offsets), fsync/fdatasync, opens and truncations. The counting is done in
// windows: iocount_begin() opens one, iocount_end() adds what the window saw
// to the totals, iocount_report() writes the totals as text. Outside a window
// nothing is counted. Files are told apart by their base name; a folder
// opened for its fsync counts as "<folder>".
// Build: cc -O2 -shared -fPIC -o iocount.so bench/iocount_preload.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// Only the first 64 distinct base names get a record; any later name gets none, and its
// descriptors stay untracked and uncounted.
#define MAX_FILES 64
// Descriptors numbered 4096 or higher are never tracked, so their calls go uncounted.
#define MAX_FDS 4096
#define SET_SLOTS 8192  // distinct offsets kept per file and window

// Open-addressing hash set of offsets with linear probing; storing offset + 1 lets offset 0 be
// kept while a zero slot still means free.
struct offset_set {
    uint64_t keys[SET_SLOTS];  // offset + 1; 0 is free
    unsigned count;
};

// The counters are totals that build up across windows until iocount_reset, while rset and wset
// live for one window only; iocount_end folds their counts into read_regions and write_regions.
struct file_stats {
    char name[128];
    uint64_t reads, read_bytes, read_regions;
    uint64_t writes, write_bytes, write_regions;
    uint64_t syncs, opens, truncates;
    struct offset_set rset, wset;  // this window's offsets
};

// Entries are only ever appended, so a name keeps its index for the life of the process, and
// fd_file can hold index + 1 without the index going stale.
static struct file_stats files[MAX_FILES];
static int file_count;
static int fd_file[MAX_FDS];  // file index + 1, 0 when not tracked
// Gates every counter through stats_of_fd and track; descriptors are mapped to files even while it
// is 0, so a file opened before a window is still counted inside it.
static int counting;

// The memset is skipped for an empty set, which spares clearing 8192 * 8 = 65536 bytes per set for
// each untouched file at every iocount_begin.
static void set_clear(struct offset_set* s) {
    if (s->count) memset(s->keys, 0, sizeof s->keys);
    s->count = 0;
}

// Stopping at half full means the probe loop always finds a free slot and stays short; past that,
// new offsets are dropped rather than counted.
static void set_add(struct offset_set* s, uint64_t off) {
    if (s->count >= SET_SLOTS / 2) return;  // saturated: the figure is a floor
    uint64_t key = off + 1;
    // The multiply spreads the key's bits and the high bits pick a slot, so nearby offsets such as
    // consecutive 4096-byte pages land far apart; a taken slot moves the probe one slot on,
    // wrapping at the end.
    unsigned h = (unsigned)((key * 0x9E3779B97F4A7C15ull) >> 40) % SET_SLOTS;
    while (s->keys[h]) {
        if (s->keys[h] == key) return;
        h = (h + 1) % SET_SLOTS;
    }
    s->keys[h] = key;
    s->count++;
}

// "/tmp/x/people.dbf" gives "people.dbf", so files of the same name in different folders share one
// record.
static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Linear lookup by name that adds a record on first sight; names longer than 127 bytes are
// truncated, and NULL is returned once all 64 records are used.
static struct file_stats* stats_for(const char* name) {
    for (int i = 0; i < file_count; ++i)
        if (strcmp(files[i].name, name) == 0) return &files[i];
    if (file_count == MAX_FILES) return NULL;
    struct file_stats* f = &files[file_count++];
    snprintf(f->name, sizeof f->name, "%s", name);
    return f;
}

static struct file_stats* stats_of_fd(int fd) {
    if (!counting || fd < 0 || fd >= MAX_FDS || !fd_file[fd]) return NULL;
    return &files[fd_file[fd] - 1];
}

// Runs after every open; a failed open (fd < 0) is ignored, every directory shares the "<folder>"
// record, and a reused descriptor number simply overwrites its old mapping.
static void track(int fd, const char* path, int flags) {
    if (fd < 0 || fd >= MAX_FDS) return;
    char name[128];
    if (flags & O_DIRECTORY)
        snprintf(name, sizeof name, "<folder>");
    else
        snprintf(name, sizeof name, "%s", base_name(path));
    struct file_stats* f = stats_for(name);
    fd_file[fd] = f ? (int)(f - files) + 1 : 0;
    if (f && counting) f->opens++;
}

// Each wrapper gets its own function-static pointer, looked up once through dlsym(RTLD_NEXT) on
// the first call, i.e. the next definition after this library; the macro expands to a declaration
// plus an if, so it must open the wrapper body.
#define REAL(ret, name, ...)                                              \
    static ret (*real_##name)(__VA_ARGS__);                               \
    if (!real_##name) real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

static int open_common(int fd, const char* path, int flags) {
    track(fd, path, flags);
    return fd;
}

// The mode argument is read from the varargs only for O_CREAT or O_TMPFILE, the flags for which
// callers pass one; otherwise 0 is forwarded.
int open(const char* path, int flags, ...) {
    REAL(int, open, const char*, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common(real_open(path, flags, mode), path, flags);
}

int open64(const char* path, int flags, ...) {
    REAL(int, open64, const char*, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common(real_open64(path, flags, mode), path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
    REAL(int, openat, int, const char*, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common(real_openat(dir, path, flags, mode), path, flags);
}

int openat64(int dir, const char* path, int flags, ...) {
    REAL(int, openat64, int, const char*, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common(real_openat64(dir, path, flags, mode), path, flags);
}

// The fortified open entry points take no mode, so they go straight to the shared tracking.
int __open_2(const char* path, int flags) {
    REAL(int, __open_2, const char*, int);
    return open_common(real___open_2(path, flags), path, flags);
}

int __open64_2(const char* path, int flags) {
    REAL(int, __open64_2, const char*, int);
    return open_common(real___open64_2(path, flags), path, flags);
}

// The mapping is cleared before the real close so that a descriptor number handed out again is not
// charged to the old file; closes themselves are not counted.
int close(int fd) {
    REAL(int, close, int);
    if (fd >= 0 && fd < MAX_FDS) fd_file[fd] = 0;
    return real_close(fd);
}

// Failed calls (n < 0) count nothing; a zero-byte read at end of file still counts as a call and
// as its start offset.
static ssize_t count_read(int fd, ssize_t n, off_t off) {
    struct file_stats* f = stats_of_fd(fd);
    if (f && n >= 0) {
        f->reads++;
        f->read_bytes += (uint64_t)n;
        set_add(&f->rset, (uint64_t)off);
    }
    return n;
}

static ssize_t count_write(int fd, ssize_t n, off_t off) {
    struct file_stats* f = stats_of_fd(fd);
    if (f && n >= 0) {
        f->writes++;
        f->write_bytes += (uint64_t)n;
        set_add(&f->wset, (uint64_t)off);
    }
    return n;
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    REAL(ssize_t, pread, int, void*, size_t, off_t);
    return count_read(fd, real_pread(fd, buf, n, off), off);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
    REAL(ssize_t, pread64, int, void*, size_t, off_t);
    return count_read(fd, real_pread64(fd, buf, n, off), off);
}

// The fortified pread variants are counted like pread; buflen is only passed on.
ssize_t __pread_chk(int fd, void* buf, size_t n, off_t off, size_t buflen) {
    REAL(ssize_t, __pread_chk, int, void*, size_t, off_t, size_t);
    return count_read(fd, real___pread_chk(fd, buf, n, off, buflen), off);
}

ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t off, size_t buflen) {
    REAL(ssize_t, __pread64_chk, int, void*, size_t, off_t, size_t);
    return count_read(fd, real___pread64_chk(fd, buf, n, off, buflen), off);
}

// read moves the file position, so the start offset is taken with lseek before the real call, and
// only when the descriptor is tracked and counting is on, to add no system call otherwise.
ssize_t read(int fd, void* buf, size_t n) {
    REAL(ssize_t, read, int, void*, size_t);
    struct file_stats* f = stats_of_fd(fd);
    off_t off = f ? lseek(fd, 0, SEEK_CUR) : 0;
    return count_read(fd, real_read(fd, buf, n), off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    REAL(ssize_t, pwrite, int, const void*, size_t, off_t);
    return count_write(fd, real_pwrite(fd, buf, n, off), off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
    REAL(ssize_t, pwrite64, int, const void*, size_t, off_t);
    return count_write(fd, real_pwrite64(fd, buf, n, off), off);
}

// As in read, the offset is taken before the call because write advances it.
ssize_t write(int fd, const void* buf, size_t n) {
    REAL(ssize_t, write, int, const void*, size_t);
    struct file_stats* f = stats_of_fd(fd);
    off_t off = f ? lseek(fd, 0, SEEK_CUR) : 0;
    return count_write(fd, real_write(fd, buf, n), off);
}

// fsync and fdatasync both add to the same syncs counter, so the report does not tell them apart.
int fsync(int fd) {
    REAL(int, fsync, int);
    struct file_stats* f = stats_of_fd(fd);
    if (f) f->syncs++;
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(int, fdatasync, int);
    struct file_stats* f = stats_of_fd(fd);
    if (f) f->syncs++;
    return real_fdatasync(fd);
}

// Every truncation counts, whatever the new length.
int ftruncate(int fd, off_t len) {
    REAL(int, ftruncate, int, off_t);
    struct file_stats* f = stats_of_fd(fd);
    if (f) f->truncates++;
    return real_ftruncate(fd, len);
}

int ftruncate64(int fd, off_t len) {
    REAL(int, ftruncate64, int, off_t);
    struct file_stats* f = stats_of_fd(fd);
    if (f) f->truncates++;
    return real_ftruncate64(fd, len);
}

// Only the per-window offset sets are cleared, so totals carry over; an offset seen in two windows
// counts once in each toward the region totals.
void iocount_begin(void) {
    for (int i = 0; i < file_count; ++i) {
        set_clear(&files[i].rset);
        set_clear(&files[i].wset);
    }
    counting = 1;
}

// Counting stops first, so nothing lands in the sets while their counts are being added.
void iocount_end(void) {
    counting = 0;
    for (int i = 0; i < file_count; ++i) {
        files[i].read_regions += files[i].rset.count;
        files[i].write_regions += files[i].wset.count;
    }
}

// Names and descriptor mappings survive the reset; the offset sets are left for the next
// iocount_begin to clear.
void iocount_reset(void) {
    for (int i = 0; i < file_count; ++i) {
        struct file_stats* f = &files[i];
        f->reads = f->read_bytes = f->read_regions = 0;
        f->writes = f->write_bytes = f->write_regions = 0;
        f->syncs = f->opens = f->truncates = 0;
    }
}

// One line per file that saw anything: name, reads, bytes read, distinct
// offsets read, writes, bytes written, distinct offsets written, syncs,
// opens, truncations (tab-separated). Returns the length the text needs.
size_t iocount_report(char* buf, size_t size) {
    // len keeps growing past size, so a caller can call once, allocate the returned length + 1 and
    // call again.
    size_t len = 0;
    for (int i = 0; i < file_count; ++i) {
        const struct file_stats* f = &files[i];
        // Files with no activity since the last reset, such as those touched only outside windows,
        // produce no line.
        if (!(f->reads | f->writes | f->syncs | f->opens | f->truncates)) continue;
        char line[512];
        int n = snprintf(line, sizeof line, "%s\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\n", f->name,
                         (unsigned long long)f->reads, (unsigned long long)f->read_bytes,
                         (unsigned long long)f->read_regions, (unsigned long long)f->writes,
                         (unsigned long long)f->write_bytes, (unsigned long long)f->write_regions,
                         (unsigned long long)f->syncs, (unsigned long long)f->opens,
                         (unsigned long long)f->truncates);
        // A line is copied only if it and its NUL fit, so the buffer always ends in a terminated
        // prefix of whole lines; once one line is skipped, len stays at size or above and no later
        // line fits.
        if (n > 0 && len + (size_t)n < size) memcpy(buf + len, line, (size_t)n + 1);
        len += (size_t)(n > 0 ? n : 0);
    }
    return len;
}
