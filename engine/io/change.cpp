#include "engine/io/change.h"

#include <algorithm>
#include <cstring>

#include "engine/core/types.h"

namespace engine {

namespace {

File& WritableTable(File& table) {
    if (!table.Writable()) throw Error("Cannot change " + table.Path() + ": the table is open for reading only");
    return table;
}

}  // namespace

Change::Change(File& table, const std::string& tablePath, const std::vector<std::string>& ownNames)
    : lock_(WritableTable(table)) {
    // Under the lock and before anything is read: a change another process
    // died in is undone (the journal's constructor does it).
    journal_.emplace(tablePath, ownNames);
}

Change::~Change() { Rollback(); }

void Change::Rollback() noexcept {
    pages_.clear();
    ends_.clear();
    if (journal_) journal_->Rollback();
    ReleaseLocks();
}

void Change::Commit() {
    journal_->Commit();
    ReleaseLocks();
}

void Change::HoldLock(File& f, uint64_t at) {
    for (const auto& [file, byte] : held_)
        if (file == &f && byte == at) return;
    f.Lock(at, 1, true);
    held_.emplace_back(&f, at);
}

void Change::ReleaseLocks() noexcept {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        try {
            it->first->Unlock(it->second, 1);
        } catch (...) {
        }
    }
    held_.clear();
}

std::string& Change::Page(File& f, uint64_t page) {
    auto it = pages_.find({&f, page});
    if (it != pages_.end()) return it->second;
    // A cache, not a copy of the files: a long change (a batch over a whole
    // table) starts it afresh rather than holding every page it read.
    if (pages_.size() >= kCachedPages) pages_.clear();
    std::string bytes(kPage, '\0');
    bytes.resize(f.ReadAt(page * kPage, bytes.data(), bytes.size()));
    return pages_.emplace(PageKey{&f, page}, std::move(bytes)).first->second;
}

size_t Change::Read(File& f, uint64_t offset, void* buf, size_t n) {
    char* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
        const uint64_t at = offset + done;
        const std::string& page = Page(f, at / kPage);
        const size_t in = size_t(at % kPage);
        if (in >= page.size()) break;  // the end of the file
        const size_t take = std::min(n - done, page.size() - in);
        std::memcpy(out + done, page.data() + in, take);
        done += take;
        if (page.size() < kPage) break;
    }
    return done;
}

void Change::ReadExact(File& f, uint64_t offset, void* buf, size_t n) {
    if (Read(f, offset, buf, n) != n) throw Error("Damaged file " + f.Path() + ": unexpected end of file");
}

void Change::Write(File& f, uint64_t offset, const void* data, size_t n) {
    journal_->Write(f, offset, data, n);
    // The cached pages the write covers now hold its bytes.
    const char* in = static_cast<const char*>(data);
    for (uint64_t page = offset / kPage; n > 0 && page <= (offset + n - 1) / kPage; ++page) {
        auto it = pages_.find({&f, page});
        if (it == pages_.end()) continue;
        const uint64_t from = std::max(offset, page * kPage), to = std::min(offset + n, (page + 1) * kPage);
        std::string& bytes = it->second;
        const size_t pos = size_t(from - page * kPage);
        if (bytes.size() < pos + (to - from)) bytes.resize(pos + size_t(to - from), '\0');
        std::memcpy(bytes.data() + pos, in + (from - offset), size_t(to - from));
    }
    // A page cached short (it held the file's end) that the write passes
    // without covering its gap would read as the end of the file: the next
    // read takes it from the file again.
    // Such pages lie just below the write: they are looked at downwards
    // until a whole page.
    for (auto it = pages_.lower_bound({&f, offset / kPage}); it != pages_.begin();) {
        --it;
        if (it->first.first != &f || it->second.size() == kPage) break;
        if (it->first.second * kPage + it->second.size() < offset) it = pages_.erase(it);
    }
    auto end = ends_.find(&f);
    if (end != ends_.end()) end->second = std::max(end->second, offset + n);
}

void Change::Truncate(File& f, uint64_t size) {
    journal_->Truncate(f, size);
    for (auto it = pages_.begin(); it != pages_.end();) {
        if (it->first.first == &f && it->first.second * kPage >= size) {
            it = pages_.erase(it);
        } else {
            if (it->first.first == &f && it->first.second * kPage + it->second.size() > size)
                it->second.resize(size_t(size - it->first.second * kPage));
            ++it;
        }
    }
    ends_[&f] = size;
}

void Change::Apply(File& f, const PageWrites& plan) {
    if (plan.Empty()) return;
    journal_->Declare(f, plan);
    journal_->Flush();
    for (const auto& w : plan.Writes) Write(f, w.Offset, w.Bytes.data(), w.Bytes.size());
    if (plan.NewLength) Truncate(f, *plan.NewLength);
}

uint64_t Change::EndOf(File& f) {
    auto it = ends_.find(&f);
    if (it != ends_.end()) return it->second;
    return ends_[&f] = f.Size();
}

uint64_t Change::Allocate(File& f, uint64_t size, uint64_t align, uint64_t reservedEnd, uint64_t expectedEnd) {
    const uint64_t at = PlaceAtEnd(f.Path(), EndOf(f), size, align, reservedEnd, expectedEnd);
    ends_[&f] = at + size;
    return at;
}

}  // namespace engine
