/*
 * Keeps the index files opened for one table and numbers their orders as one list, across files in
 * the order they were added. Add opens each path once and stores open failures for Check. Walks,
 * equality searches and locks go through the file that owns the order. A table change runs
 * PlanChange or PlanRebuild, then Declare and Apply on the same Change, matching plans to files by
 * position. DamageCheck returns a function that later reopens the files read-only and confirms any
 * damage under the table's change lock.
 */
#include "engine/xbase/dbf_indexes.h"

#include "engine/io/change.h"

#include <filesystem>
#include <system_error>

#include "engine/io/journal.h"
#include "engine/io/locks.h"
#include "engine/xbase/index_keys.h"
#include "engine/core/messages.h"

namespace engine::dbf {

namespace {

IndexOpener& TestOpener() {
    static IndexOpener opener;
    return opener;
}

}  // namespace

// Add and FirstDamage try this opener first. If it is empty or returns null, they call
// OpenIndexFile.
void SetIndexOpenerForTesting(IndexOpener opener) { TestOpener() = std::move(opener); }

std::optional<std::string> IndexSet::Add(const std::string& path, const IndexContext& ctx) {
    FileId id;
    // A path whose file identity matches an open file is skipped without a message. If the
    // identity cannot be read, the file is opened without this check.
    if (PathIdentity(path, id)) {
        for (const auto& e : files_)
            if (e.id == id) return std::nullopt;
    }
    std::unique_ptr<IndexFile> index;
    try {
        if (TestOpener()) index = TestOpener()(path, ctx);
        if (!index) index = OpenIndexFile(path, ctx);
    } catch (const Error& e) {
        unopened_.push_back(e.what());
        return unopened_.back();
    }
    // An index that cannot be written is still kept for reading. Its stored identity comes from
    // the open handle, not the path lookup.
    const bool unwritable = ctx.Writable && !index->Handle().Writable();
    id = index->Handle().Identity();
    files_.push_back({std::move(index), id, ctx});
    if (unwritable) return BaseName(path) + " is not writable";  // still offered for browsing
    return std::nullopt;
}

std::vector<std::string> IndexSet::Paths() const {
    std::vector<std::string> out;
    for (const auto& e : files_) out.push_back(e.file->Path());
    return out;
}

std::vector<TableOrder> IndexSet::Orders() const {
    std::vector<TableOrder> out;
    for (const auto& e : files_) {
        for (const IndexOrder& o : e.file->Orders()) {
            TableOrder t;
            t.Name = o.Name;
            t.IndexFile = BaseName(e.file->Path());
            t.KeyExpression = o.KeyExpression;
            t.ForExpression = o.ForExpression;
            t.Descending = o.Descending;
            // Candidate tags are reported as unique.
            t.Unique = o.Unique || o.Candidate;
            out.push_back(std::move(t));
        }
    }
    return out;
}

namespace {
constexpr uint64_t kFoxIndexLock = locks::kFoxIndexLock;
// Extensions are compared after upper-casing, so ".cdx" also counts.
bool FoxIndex(const IndexFile& f) {
    const std::string ext = ToUpperAscii(ExtensionOf(BaseName(f.Path())));
    return ext == ".CDX" || ext == ".IDX";
}
}  // namespace

// order is a position in the combined list and is reduced by each file's order count. With files
// of 3 and 2 orders, order 4 is order 1 of the second file. fn receives record number minus 1;
// record number 0 is skipped. An order past the end throws.
void IndexSet::ForEachInOrder(size_t order, const std::function<bool(uint32_t slot)>& fn) {
    for (auto& e : files_) {
        const size_t n = e.file->Orders().size();
        if (order >= n) {
            order -= n;
            continue;
        }
        if (e.file->Orders()[order].Descending && FoxIndex(*e.file)) {
            // FoxPro keeps a descending tag in ascending order and walks it
            // backwards.
            std::vector<uint32_t> recnos;
            // All record numbers are gathered first and fed to fn from the last. fn returning
            // false stops the walk.
            e.file->ForEachKey(order, [&](std::string_view, uint32_t recno) {
                recnos.push_back(recno);
                return true;
            });
            for (auto it = recnos.rbegin(); it != recnos.rend(); ++it)
                if (*it != 0 && !fn(*it - 1)) return;
            return;
        }
        e.file->ForEachKey(order, [&](std::string_view, uint32_t recno) { return recno == 0 || fn(recno - 1); });
        return;
    }
    throw Error("The table has no such index order");
}


bool IndexSet::ForEachEqualInOrder(size_t order, const XbaseRecord& sought,
                                   const std::function<bool(uint32_t slot)>& fn) {
    for (auto& e : files_) {
        const size_t n = e.file->Orders().size();
        if (order >= n) {
            order -= n;
            continue;
        }
        const IndexOrder& o = e.file->Orders()[order];
        // Returning false means no equality seek was done. That happens for descending tags,
        // filtered tags, or a key that cannot be built from sought. Otherwise the result of
        // ForEachKeyFrom is returned.
        if (o.Descending || !o.ForExpression.empty()) return false;
        const std::optional<std::string> key = e.file->KeyOf(order, sought);
        if (!key) return false;
        return e.file->ForEachKeyFrom(order, *key, [&](std::string_view k, uint32_t recno) {
            // Keys equal to the sought key sit together from the seek point on, so the first
            // different key ends the walk.
            if (k != *key) return false;
            return recno == 0 || fn(recno - 1);
        });
    }
    throw Error("The table has no such index order");
}

// Locks one byte at kFoxIndexLock in each Fox index, in order; other index kinds are not locked.
// If a lock throws, the ones already taken are released in reverse before rethrowing, so none
// stays held.
void IndexSet::LockForChange() {
    for (size_t i = 0; i < files_.size(); ++i) {
        if (!FoxIndex(*files_[i].file)) continue;
        try {
            files_[i].file->Handle().Lock(kFoxIndexLock, 1, true);
        } catch (...) {
            while (i-- > 0)
                if (FoxIndex(*files_[i].file)) files_[i].file->Handle().Unlock(kFoxIndexLock, 1);
            throw;
        }
    }
}

// The counterpart of LockForChange. It unlocks the same byte in each Fox index and throws nothing.
void IndexSet::UnlockForChange() noexcept {
    for (auto& e : files_)
        if (FoxIndex(*e.file)) e.file->Handle().Unlock(kFoxIndexLock, 1);
}

void IndexSet::CheckSameFiles() const {
    for (const auto& e : files_) {
        FileId now;
        // A file that is gone, or whose identity differs from the one recorded at Add, means it
        // was replaced.
        if (!PathIdentity(e.file->Path(), now) || !(now == e.id)) throw Error(TableReplacedMessage(e.file->Path()));
    }
}

namespace {

// Binds an index file to a change for the scope of one plan.
class InChange {
public:
    // Binds the index to the change for planning. The destructor unbinds it even when PlanChange
    // or PlanRebuild throws.
    InChange(IndexFile& f, Change& c) : f_(f) { f_.UseChange(&c); }
    ~InChange() { f_.UseChange(nullptr); }
    InChange(const InChange&) = delete;
    InChange& operator=(const InChange&) = delete;

private:
    IndexFile& f_;
};

}  // namespace

std::vector<IndexPlan> IndexSet::PlanChange(Change& change, uint32_t recno, const XbaseRecord* before,
                                            const XbaseRecord* after) {
    // One plan per file, at the same position, as Declare and Apply expect.
    std::vector<IndexPlan> plans(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
        InChange bound(*files_[i].file, change);
        files_[i].file->PlanChange(recno, before, after, plans[i]);
    }
    return plans;
}

std::vector<IndexPlan> IndexSet::PlanRebuild(Change& change, TableDriver& table) {
    std::vector<IndexPlan> plans(files_.size());
    // One record source is shared by the rebuild of every file.
    DriverRecordSource records(table);
    for (size_t i = 0; i < files_.size(); ++i) {
        InChange bound(*files_[i].file, change);
        files_[i].file->PlanRebuild(records, plans[i]);
    }
    return plans;
}

void IndexSet::Declare(Change& change, const std::vector<IndexPlan>& plans) {
    // Plans are matched to files by position. If plans is shorter, the remaining files are left
    // alone.
    for (size_t i = 0; i < files_.size() && i < plans.size(); ++i) change.Declare(files_[i].file->Handle(), plans[i]);
}

void IndexSet::Apply(Change& change, const std::vector<IndexPlan>& plans) {
    for (size_t i = 0; i < files_.size() && i < plans.size(); ++i) change.Apply(files_[i].file->Handle(), plans[i]);
}

std::vector<std::string> IndexSet::Check(TableDriver* table) {
    // Starts with the messages of indexes that failed to open. Each fault gets the file name in
    // front unless it already names the file.
    std::vector<std::string> out = unopened_;
    std::optional<DriverRecordSource> records;
    if (table) records.emplace(*table);
    for (auto& e : files_) {
        const std::string name = BaseName(e.file->Path());
        try {
            for (auto& s : e.file->Check(records ? &*records : nullptr)) out.push_back(s.find(name) == std::string::npos ? name + ": " + s : s);
        } catch (const Error& err) {
            out.push_back(name + ": " + err.what());
        }
    }
    return out;
}

namespace {

// The first damage of the files, named; nothing when every page is sound.
std::optional<std::string> FirstDamage(const std::vector<std::pair<std::string, IndexContext>>& files,
                                       Progress* progress) {
    // Opens each path anew and reads nothing from the set. Cancellation is checked before each
    // file. Cancelled passes through, while other Errors count as faults.
    for (const auto& [path, ctx] : files) {
        if (progress) progress->ThrowIfCancelled();
        std::unique_ptr<IndexFile> index;
        try {
            if (TestOpener()) index = TestOpener()(path, ctx);
            if (!index) index = OpenIndexFile(path, ctx);
        } catch (const Error&) {
            // A file that fails to open here is skipped, not reported.
            continue;  // one that does not open now was refused at open, or is being replaced
        }
        index->UseProgress(progress);
        std::vector<std::string> faults;
        try {
            faults = index->Check(nullptr);
        } catch (const Cancelled&) {
            throw;
        } catch (const Error& e) {
            faults.push_back(e.what());
        }
        if (faults.empty()) continue;
        const std::string name = BaseName(path);
        return faults[0].find(name) == std::string::npos ? name + ": " + faults[0] : faults[0];
    }
    return std::nullopt;
}

}  // namespace

std::function<std::optional<std::string>(Progress*)> IndexSet::DamageCheck(const std::string& tablePath) const {
    // With no index files, the returned function is empty.
    if (files_.empty()) return {};
    std::vector<std::pair<std::string, IndexContext>> files;
    for (const auto& e : files_) {
        IndexContext ctx = e.ctx;
        // The copies have Writable set to false, so the later check opens every file read-only.
        ctx.Writable = false;
        files.emplace_back(e.file->Path(), std::move(ctx));
    }
    // Captures the paths, contexts and table path by value rather than the set.
    return [files = std::move(files), tablePath](Progress* progress) -> std::optional<std::string> {
        if (!FirstDamage(files, progress)) return std::nullopt;
        // Found without a lock: looked at again while no change is made.
        File table;
        table.Open(tablePath, false);
        ChangeLock lock(table);
        std::error_code ec;
        // Passing error_code keeps exists from throwing; an error reads as no journal.
        if (std::filesystem::exists(JournalPath(tablePath), ec))
            return std::nullopt;  // a change left half made: the next change rolls it back first
        return FirstDamage(files, progress);
    };
}

}  // namespace engine::dbf
