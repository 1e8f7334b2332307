// The index files an xBase table keeps right: its structural .cdx/.mdx, the
// .ndx/.ntx/.idx of its own name and the files attached at open. The dBASE /
// FoxPro driver plans every change in all of them before it writes anything,
// and writes the pages in the same journaled change as the record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/xbase/index/index_file.h"

namespace engine {
class Change;
}

namespace engine::dbf {

class IndexSet {
public:
    // Opens the index file at `path` for the table. Returns the sentence why
    // the table must stay read-only when the file cannot be kept right: the
    // opener's own sentence (the file is then left out), or the file not
    // being writable when ctx asks to write (its orders are still offered).
    // A file already in the set (by identity) is skipped.
    std::optional<std::string> Add(const std::string& path, const IndexContext& ctx);
    bool Empty() const { return files_.empty() && unopened_.empty(); }
    std::vector<std::string> Paths() const;

    std::vector<TableOrder> Orders() const;
    // Slots (record number - 1) of order `order` (numbered across all files
    // as Orders() lists them) in index order.
    void ForEachInOrder(size_t order, const std::function<bool(uint32_t slot)>& fn);
    // Calls fn with the slots of an ascending order whose key equals the key
    // `sought` gives, reading only the index pages that lead to them. False
    // when the order cannot be sought so (descending, a FOR clause leaving
    // `sought` out, a format that cannot descend).
    bool ForEachEqualInOrder(size_t order, const XbaseRecord& sought, const std::function<bool(uint32_t slot)>& fn);

    // The lock FoxPro programs hold on a .cdx/.idx while they change it
    // (its byte 0x7FFFFFFE), taken on every such file for a change.
    void LockForChange();
    void UnlockForChange() noexcept;

    // Under the table's change lock: throws TableReplacedMessage when an
    // index file at its path is no longer the one opened.
    void CheckSameFiles() const;

    // One plan per file, in the order of the set, made in `change` (pages
    // are read through it). Every file is planned before anything is
    // written: a refused key throws here.
    std::vector<IndexPlan> PlanChange(Change& change, uint32_t recno, const XbaseRecord* before,
                                      const XbaseRecord* after);
    std::vector<IndexPlan> PlanRebuild(Change& change, TableDriver& table);
    // Saves the old bytes of every region the plans write, so that the
    // change's journal is made durable once.
    void Declare(Change& change, const std::vector<IndexPlan>& plans);
    void Apply(Change& change, const std::vector<IndexPlan>& plans);

    // Why files could not be opened (they are not in the set), then the
    // faults of every file in it, each sentence naming its file (led by
    // the name where the file's own sentence does not name it).
    std::vector<std::string> Check(TableDriver* table);

    // The pass over the pages of every file of the set that a table runs
    // once it is open (TableDriver::IndexDamageCheck): it opens the files
    // afresh and shares nothing with the set, so it runs on any thread.
    // Damage it finds is looked at again under the change lock of the table
    // at `tablePath` before it is reported: a change another process is
    // making is not damage. Empty when the set has no files.
    std::function<std::optional<std::string>(Progress*)> DamageCheck(const std::string& tablePath) const;

private:
    struct Entry {
        std::unique_ptr<IndexFile> file;
        FileId id;
        IndexContext ctx;  // as opened
    };
    std::vector<Entry> files_;
    std::vector<std::string> unopened_;
};

// Tests open index files of their own making through this opener: it is
// asked first and returns nullptr for files it does not handle.
using IndexOpener = std::function<std::unique_ptr<IndexFile>(const std::string& path, const IndexContext& ctx)>;
void SetIndexOpenerForTesting(IndexOpener opener);

}  // namespace engine::dbf
