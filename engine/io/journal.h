// A rollback journal: one change to a table is one atomic unit across all of
// its files (table, memo file, indexes).
//
// Before the first byte of a change is overwritten, the bytes there now and
// every file's length go to "<table file>-journal" beside the table (e.g.
// "people.dbf-journal"), made durable with its folder entry. Then the change
// is written and made durable, and the journal is removed: its removal is the
// commit. A process that dies in between leaves the journal; the next open of
// the table (or the next change by anyone) puts the old bytes back and cuts
// every file to its old length, so the table holds the old state or the new
// one, nothing else.
//
// Layout of the journal file:
//   0   header, 24 bytes, written last and rewritten when the body grows:
//       "VKJRNL01", u64 body length, u32 CRC-32 of the body, u32 CRC-32 of
//       the 20 header bytes before it (little-endian)
//   512 body, a sequence of entries:
//       'F' u16 name length, name (the file's name in the table's folder),
//           u64 length of the file before the change
//       'R' u16 file (index of its 'F' entry), u64 offset, u32 length, bytes
//       'N' u16 name length, name: a file the change creates (it did not
//           exist before); undoing the change removes it
//       'M' u16 name length, name: a file the change removes; it is first
//           renamed to "." + name + ".dropped" and removed after the
//           commit; undoing the change renames it back
//       'D' u16 path length, path: the change is one part of a commit
//           shared with other tables (SharedCommit below), decided by the
//           file at that absolute path: while it exists the change is
//           undone as any other; once it is gone the change counts as
//           committed and the journal is only removed
//       'S' u16 name length, name: a file the change replaces whole by a
//           new one: the old one gets the second name "." + name +
//           ".dropped" (a hard link), then the new one is renamed to
//           name; undoing the change puts the old one back under name.
//           The change writes nothing into the file in place.
// A journal whose header or body does not check out was torn while being
// written: the change had not touched the table yet, so it is removed and
// ignored.
//
// Writers serialize: a driver begins a change only while holding its table's
// change lock (ChangeLock below, an OFD lock on the table file), and recovery
// runs under the same lock, so no process ever undoes a change another
// process is making.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/io/file.h"
#include "engine/io/page_work.h"
#include "engine/io/locks.h"

namespace engine {

// Where the journal of the table file `tablePath` lives.
std::string JournalPath(const std::string& tablePath);

enum class Recovery : uint8_t {
    None,        // no journal
    RolledBack,  // a journal was found and its change undone
    Torn,        // a torn journal was found and removed; no file was touched
    Voided,      // a journal no change can have written (it names a file that
                 // is not the table's, a link, a body past any bound): kept
                 // aside as "<journal>.void", nothing applied
    Committed,   // the journal of a shared commit that was decided: removed,
                 // nothing applied
};

// The byte of the table file that every change holds locked exclusively
// (an OFD lock, blocking) from before its journal exists until after it is
// gone; recovery takes it too. Above the record locks of every format (see
// locks.h for the record counts that keeps true).
inline constexpr uint64_t kChangeLockByte = locks::kChangeLockByte;

// Throws when a batch of this process holds the change lock of the file
// `table` through another open of it (see BatchHold); the second form for
// the file `id` and a holder other than `holder`.
void RefuseWhileBatchHeld(const File& table);
void RefuseWhileBatchHeld(const FileId& id, const void* holder, const std::string& path);

// Holds the change lock of an open table file for a scope.
class ChangeLock {
public:
    explicit ChangeLock(File& table) : file_(table) {
        RefuseWhileBatchHeld(table);
        file_.Lock(kChangeLockByte, 1, true);
    }
    ~ChangeLock() { file_.Unlock(kChangeLockByte, 1); }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

private:
    File& file_;
};

// Marks, for its scope, the table file `table` as held by an open batch of
// this process (a batch holds the change lock from its start to its end).
// A change lock on the same file through another open of it in this
// process is refused then instead of waiting: the batch would end only on
// the thread that waits (an SQL transaction left open while a table window
// of the same table posts).
class BatchHold {
public:
    explicit BatchHold(const File& table);
    // A table that writes under a lock of its own (text tables): the file's
    // identity and whatever stands for the batch.
    BatchHold(const FileId& id, const void* holder);
    ~BatchHold();
    BatchHold(const BatchHold&) = delete;
    BatchHold& operator=(const BatchHold&) = delete;

private:
    FileId id_;
    const void* holder_;
};

// For a driver's Open, before it reads the header: when a journal lies
// beside the table, takes the change lock (waiting for a change in progress
// elsewhere to finish) and undoes what the journal records. Throws
// engine::Error when it cannot (see RecoverJournal).
// `ownNames` adds names in the table's folder that belong to its set besides
// those with the table's own name (index files attached under other names).
// A void journal throws its message, or fills `voided` when given.
Recovery RecoverAtOpen(const std::string& tablePath, const std::vector<std::string>& ownNames = {},
                       std::string* voided = nullptr);

// Undoes the change a journal beside `tablePath` records, if there is one.
// The caller holds the table's change lock. Throws engine::Error with a
// message for the user when a journal must be applied but cannot be (a
// read-only folder or file): the table must not be read as it is then; and
// when a link or another kind of file lies at the journal's name.
//
// Only the table's own files are ever written: the table, the files of the
// folder with its name and another extension, single-key index files (.ndx,
// .ntx, .idx, named freely by the programs that attach them), and
// `ownNames`; each one a
// regular file opened without following links. The body is bounded by the
// size of those files, read in chunks and checked against its checksum
// before a byte is written.
Recovery RecoverJournal(const std::string& tablePath, const std::vector<std::string>& ownNames = {},
                        std::string* voided = nullptr);

// One change in progress. Typical use by a driver, under its write lock:
//
//   Journal j(path_);                    // undoes any journal left by a crash
//   j.Track(memoFile);                   // memo may grow: its length is kept
//   j.Save(file_, recordPos, reclen_);   // regions overwritten in place
//   j.Save(file_, 0, 12);
//   j.Write(memoFile, end, data, n);     // writes go through the journal
//   j.Write(file_, recordPos, rec, reclen_);
//   j.Commit();                          // fsync every file, remove the journal
//
// A Write to a region not saved before saves it first (one more journal
// flush); declaring every region up front keeps a change at one flush. When
// anything throws, call Rollback() (or let the destructor do it): every file
// gets its old bytes and length back and the journal goes.
class Journal {
public:
    // Undoes a journal left behind first (see RecoverJournal; a void one
    // refuses the change with its message).
    explicit Journal(const std::string& tablePath, const std::vector<std::string>& ownNames = {});
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Registers a file that the change will write (its length now is kept).
    void Track(File& f);
    // Keeps the bytes now at [offset, offset + length) of f (the part inside
    // the file; bytes beyond its end need only its length).
    void Save(File& f, uint64_t offset, uint64_t length);
    // Saves every region a plan of page writes overwrites, and what its cut
    // removes, so that the journal is made durable once for all of them.
    void Declare(File& f, const PageWrites& plan);
    // Makes the journal durable if anything was saved since the last time.
    // Write and Truncate call it themselves before they change a file.
    // While writes are held it waits for them to go to the files.
    void Flush();
    void Write(File& f, uint64_t offset, const void* data, size_t n);
    void Truncate(File& f, uint64_t size);
    // Creates the new file `path` (in the table's folder) into f, exclusively
    // and never through a link, after the journal names it durably: undoing
    // the change removes it. Throws when a file of that name exists.
    void CreateNewFile(File& f, const std::string& path);
    // Takes the file `path` out of the table's set: it is renamed aside now
    // (after the journal names it durably) and removed after the commit;
    // undoing the change puts it back.
    void DropFile(const std::string& path);
    // Replaces the whole file `target` (open, at its path in the table's
    // folder, not written by this change) by the file `from` on the same
    // file system, with no moment at which the name is missing: the journal
    // names it durably, the old file keeps a second name until the commit,
    // then `from` is renamed over the name. `from` gets the old file's
    // permissions and is made durable first; the change holds its change
    // lock until the journal ends, so that nobody recovers this change
    // through the new file while it runs. Returns false, with nothing
    // changed, when the file cannot be swapped that way (other names share
    // it, a file system without hard links): the caller writes it in place.
    bool SwapIn(File& target, const std::string& from);
    // Makes every written file durable, then removes the journal (the commit
    // point; the folder is not synced after it, see journal.cpp).
    void Commit();
    // Phase one of a commit shared with other tables: the journal names the
    // decision file `decision` (see SharedCommit) and is made durable, then
    // every file of the change gets its writes and is made durable. The
    // change stays open: Commit afterwards only removes the journal,
    // Rollback puts every file back. A change that wrote nothing does nothing here.
    void Prepare(const std::string& decision);
    // For a change of many writes (a batch): from now on the files of the
    // change hold their writes in memory (File::Hold), so that no write
    // makes the journal durable by itself. Commit makes it durable once and
    // writes every file then; a rollback before that has nothing to put
    // back. When more than `bound` bytes are held, the journal is made
    // durable and the held writes go to the files, and the change goes on.
    void HoldWrites(uint64_t bound = kHeldBound);
    static constexpr uint64_t kHeldBound = 64ull << 20;
    // Puts every file back as it was. Never throws; when it cannot finish,
    // the journal stays behind for recovery at the next open or change.
    void Rollback() noexcept;
    bool Active() const { return state_ == State::Open; }

private:
    struct Tracked {
        File* file;
        uint64_t length;
        bool written = false;
        bool held = false;  // writes held in memory since the last spill
    };
    // A saved region: its bytes lie in the body at `at` (in the journal file
    // below `inFile_`, in `pending_` above it).
    struct Region {
        size_t file;
        uint64_t offset;
        uint32_t length;
        uint64_t at;
    };
    enum class State : uint8_t { Open, Committed, RolledBack };
    struct Named {
        char kind;  // 'N' created, 'M' moved aside, 'S' swapped
        std::string name;
        bool done = false;  // the file was created / moved
    };
    size_t IndexOf(File& f);
    bool Covered(size_t file, uint64_t offset, uint64_t length) const;
    // Held writes to the files, after the journal is made durable.
    void Spill();
    // Makes the journal durable (Flush, also while writes are held).
    void WriteOut();
    // Adds bytes to the body; past kPendingBound they go to the journal
    // file (not yet durable, and not counted until its header says so).
    void AppendBody(const void* data, size_t n);
    void StreamOut();
    void CreateFile();
    void AppendNamed(const Named& n);
    // Copies body bytes [at, at + n) to the file `to` at `offset`.
    void CopyBack(uint64_t at, uint64_t n, File& to, uint64_t offset);
    // The body kept in memory before it goes to the journal file: a change
    // that saves gigabytes (a pack) holds no more than this of it.
    static constexpr size_t kPendingBound = size_t(1) << 20;

    std::string tablePath_;
    std::string path_;
    std::vector<Tracked> files_;
    std::vector<Region> regions_;
    std::vector<std::map<uint64_t, uint64_t>> saved_;  // per file: saved spans, merged, start -> end
    std::vector<Named> named_;
    std::vector<File> swapped_;  // the new files swapped in, holding their change locks
    bool holding_ = false;
    uint64_t heldBound_ = kHeldBound;
    std::string pending_;         // the body past what the journal file holds
    uint64_t inFile_ = 0;         // body bytes written to the journal file
    uint32_t crc_ = 0xFFFFFFFFu;  // running CRC-32 of the whole body
    File journal_;
    bool created_ = false;
    bool folderSynced_ = false;   // the journal's name is durable in its folder
    bool prepared_ = false;        // a 'D' entry is in the body
    bool durable_ = false;        // the header covers every entry
    State state_ = State::Open;
};

// For the write benchmark only: with false, changes write without a journal
// (the speed of the plain ordered writes), and nothing survives a crash whole.
void SetJournalEnabledForBenchmark(bool enabled);

// A commit of several tables' changes as one: each table keeps its own
// journal and its own change lock; what decides them all is one small file,
// "<first table>-commit-<16 hex digits>" beside the first table, naming the
// journals of the group (one absolute path a line after a first line
// "VKCOMMIT"). It is made durable before any journal names it; each change
// is then prepared (Journal::Prepare); removing the file is the commit
// point; the journals go after it. Recovery of a journal naming it undoes
// the change while the file exists, and removes the file once no journal of
// its group is left.
class SharedCommit {
public:
    // Creates the decision file for the tables `tables` (paths; the first
    // one's folder holds it), durably.
    explicit SharedCommit(const std::vector<std::string>& tables);
    // Removes the decision file when it is still there (nothing decided).
    ~SharedCommit();
    SharedCommit(const SharedCommit&) = delete;
    SharedCommit& operator=(const SharedCommit&) = delete;
    const std::string& Path() const { return path_; }
    // The commit point: the decision file goes, durably. Throws when it
    // cannot (nothing is decided then).
    void Decide();

private:
    std::string path_;
    bool present_ = false;
};

}  // namespace engine
