// One change to a table, across all of its files: the unit every write path
// goes through.
//
//   Change c(file_, path_, ownNames);  // change lock; a journal left by a
//                                      // process that died is undone here,
//                                      // before a byte is read
//   c.Read(index, pageOffset, buf, n); // reads see the change's own writes
//   c.Save(file_, recordPos, reclen);  // original bytes kept before the
//                                      // first write of a region
//   uint64_t at = c.Allocate(index, 512, 512, firstDataPage);
//   c.Write(index, at, page, 512);
//   c.Commit();                        // or leave the scope: rolled back
//
// Reads are served from a cache of the pages this change read or wrote; it
// lives for one change only, so nothing read under one change lock is
// trusted under the next. New space is given out at the end of a file,
// never inside the area the format reserves at its start, and checked
// against the file's end as it is under the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/io/page_work.h"

namespace engine {

class Change {
public:
    // Takes the change lock of the open table file (waiting for another
    // change to finish), then undoes a leftover journal. `ownNames` as for
    // RecoverJournal. Throws when the table file is open for reading only.
    Change(File& table, const std::string& tablePath, const std::vector<std::string>& ownNames = {});
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

    // Registers a file the change may write (its length now is kept).
    void Track(File& f) { journal_->Track(f); }
    // Reads n bytes at offset as this change sees them; returns how many
    // (fewer at the end of the file).
    size_t Read(File& f, uint64_t offset, void* buf, size_t n);
    // Reads exactly n bytes or throws a "damaged" error naming the file.
    void ReadExact(File& f, uint64_t offset, void* buf, size_t n);
    // Keeps the original bytes of a region before the change writes it.
    void Save(File& f, uint64_t offset, uint64_t length) { journal_->Save(f, offset, length); }
    void Write(File& f, uint64_t offset, const void* data, size_t n);
    void Truncate(File& f, uint64_t size);
    // New space of `size` bytes at the end of f (as this change has grown
    // it), its start rounded up to `align` and never below `reservedEnd`.
    // Throws when the file's end is not where its own header says
    // (`expectedEnd`, 0: not known), so a stale pointer never hands out
    // live space.
    uint64_t Allocate(File& f, uint64_t size, uint64_t align, uint64_t reservedEnd, uint64_t expectedEnd = 0);
    // The end of f as this change has made it so far.
    uint64_t End(File& f) { return EndOf(f); }
    // Saves the old bytes of every region a plan writes (and of what its cut
    // removes), so that the journal is made durable once for all of them.
    void Declare(File& f, const PageWrites& plan) { journal_->Declare(f, plan); }
    // Carries out a plan: declared first when it was not, then written.
    void Apply(File& f, const PageWrites& plan);
    // Makes every written file durable and removes the journal.
    // Locks taken with HoldLock are given up after it.
    void Commit();
    // Phase one of a commit shared with other tables: see Journal::Prepare.
    // Locks taken with HoldLock stay held until Commit or Rollback.
    void Prepare(const std::string& decision) { journal_->Prepare(decision); }
    // A change of many writes: see Journal::HoldWrites.
    void HoldWrites() { journal_->HoldWrites(); }
    // Puts every file back as it was, then gives up the locks taken with
    // HoldLock. Never throws.
    void Rollback() noexcept;
    bool Active() const { return journal_->Active(); }
    // Creates the new file `path` into f as part of the change (undoing the
    // change removes it); see Journal::CreateNewFile.
    void CreateNewFile(File& f, const std::string& path) { journal_->CreateNewFile(f, path); }
    // Takes the file `path` out of the table's set; see Journal::DropFile.
    void DropFile(const std::string& path) { journal_->DropFile(path); }
    // Puts the whole file `from` in the place of target; false when it
    // cannot (target is then written in place). See Journal::SwapIn.
    bool SwapIn(File& target, const std::string& from) { return journal_->SwapIn(target, from); }
    // Locks byte `at` of f exclusively (waiting) until the change ends, by
    // commit or rollback; a lock the change holds already is not taken
    // again, so a change of many writes takes it once.
    void HoldLock(File& f, uint64_t at);

private:
    static constexpr uint64_t kPage = 4096;
    static constexpr size_t kCachedPages = 4096;  // 16 MiB
    using PageKey = std::pair<const File*, uint64_t>;
    std::string& Page(File& f, uint64_t page);
    uint64_t EndOf(File& f);

    ChangeLock lock_;
    std::optional<Journal> journal_;
    std::map<PageKey, std::string> pages_;    // pages read or written, whole or up to the file's end
    std::map<const File*, uint64_t> ends_;     // the end of each file as this change made it
    std::vector<std::pair<File*, uint64_t>> held_;  // locks held until the change ends
    void ReleaseLocks() noexcept;
};

}  // namespace engine
