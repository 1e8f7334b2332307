// The pages one planned change to a paged file (an index) reads and writes:
// the one working set every index format plans its changes in.
//
//   PageWork w(file, change);                 // reads through the change
//   const std::string& p = w.Read(at, 512);   // checked against the end
//   std::string& e = w.Edit(at, 512);         // to be written with the plan
//   uint64_t fresh = w.Extend(512, 512, 512); // zeroed, at the end
//   w.Finish(plan);                           // the edited pages, in order
//
// Nothing is written here: a plan is carried out by the table's change
// (Change::Apply), which saves the old bytes of every region first. Bound to
// a change, reads see what that change wrote already and come from its
// cache, and new space is given out by the change's own allocator, so that
// two plans of one change never hand out the same bytes. Without one (tests,
// checkers) the file is read as it is now.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/types.h"
#include "engine/io/file.h"

namespace engine {

class Change;

// Writes of one planned change to one file. Offsets are in the file.
struct PageWrites {
    struct Write {
        uint64_t Offset = 0;
        std::string Bytes;
    };
    std::vector<Write> Writes;
    std::optional<uint64_t> NewLength;  // set when the file is to be cut to this length
    bool Empty() const { return Writes.empty() && !NewLength; }
};

// Where new space of `size` bytes goes in the file at `path` whose end is
// `end`: there or past `reservedEnd`, rounded up to `align`. Throws when the
// file's own header puts its free space (`expectedEnd`, 0: not known) inside
// the bytes in use, or when the file would pass 2^64 bytes.
uint64_t PlaceAtEnd(const std::string& path, uint64_t end, uint64_t size, uint64_t align, uint64_t reservedEnd,
                    uint64_t expectedEnd);

class PageWork {
public:
    // `beyondEnd` builds the error thrown for a page that does not lie
    // wholly inside the file (a pointer a damaged file holds); by default
    // "Damaged file <path>: …". The error is thrown as engine::Error: a
    // format whose damage has a type of its own (IndexDamaged) throws it
    // from the callback itself.
    using BeyondEnd = std::function<Error(uint64_t offset, size_t size)>;
    PageWork(File& f, Change* change, BeyondEnd beyondEnd = {});

    File& Handle() const { return file_; }
    // The page at `offset` as this work sees it (its own edits included).
    // Throws beyondEnd's error when [offset, offset + size) passes the end.
    const std::string& Read(uint64_t offset, size_t size);
    // The same page, to be written with the plan.
    std::string& Edit(uint64_t offset, size_t size);
    // Puts whole new bytes at `offset` (inside the file or new space).
    void Put(uint64_t offset, std::string bytes);
    // Whether the page at `offset` lies wholly inside the file as this work
    // sees it.
    bool Inside(uint64_t offset, size_t size);
    // New zero-filled space of `size` bytes at the file's end (as this work
    // and its change grew it), its start rounded up to `align` and never
    // below `reservedEnd`; marked to be written. `expectedEnd` is where the
    // file's own header says its end lies (0: not known): a header pointing
    // inside the bytes in use is refused, so that a stale pointer never
    // hands out live space.
    uint64_t Extend(size_t size, uint64_t align, uint64_t reservedEnd, uint64_t expectedEnd = 0);
    // The file's end as this work sees it.
    uint64_t End();
    // Ends the plan with the file cut to `length` (pages past it are
    // dropped from the plan).
    void CutTo(uint64_t length);
    bool Edited(uint64_t offset) const { return dirty_.count(offset) != 0; }
    // Appends the edited pages, in offset order, and the cut to `out`.
    void Finish(PageWrites& out) const;

private:
    File& file_;
    Change* change_;
    BeyondEnd beyondEnd_;
    std::map<uint64_t, std::string> pages_;  // by offset
    std::set<uint64_t> dirty_;
    std::optional<uint64_t> end_;
    std::optional<uint64_t> cut_;
};

}  // namespace engine
