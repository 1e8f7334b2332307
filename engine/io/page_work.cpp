#include "engine/io/page_work.h"

#include <algorithm>
#include <stdexcept>

#include "engine/io/change.h"

namespace engine {

uint64_t PlaceAtEnd(const std::string& path, uint64_t end, uint64_t size, uint64_t align, uint64_t reservedEnd,
                    uint64_t expectedEnd) {
    if (expectedEnd != 0 && expectedEnd < end)
        throw Error("Damaged file " + path + ": its header puts the free space at " + std::to_string(expectedEnd) +
                    ", inside the " + std::to_string(end) + " bytes in use");
    uint64_t at = std::max(std::max(end, expectedEnd), reservedEnd);
    if (align > 1) at = (at + align - 1) / align * align;
    if (at + size < at) throw Error("Cannot write " + path + ": the file is too large");
    return at;
}

PageWork::PageWork(File& f, Change* change, BeyondEnd beyondEnd)
    : file_(f), change_(change), beyondEnd_(std::move(beyondEnd)) {
    if (!beyondEnd_)
        beyondEnd_ = [this](uint64_t offset, size_t size) {
            return Error("Damaged file " + file_.Path() + ": the " + std::to_string(size) + " bytes at " +
                         std::to_string(offset) + " lie beyond its end");
        };
}

uint64_t PageWork::End() {
    if (!end_) end_ = change_ ? change_->End(file_) : file_.Size();
    return *end_;
}

bool PageWork::Inside(uint64_t offset, size_t size) {
    if (pages_.count(offset)) return true;
    return offset + size >= offset && offset + size <= End();
}

const std::string& PageWork::Read(uint64_t offset, size_t size) {
    auto it = pages_.find(offset);
    if (it != pages_.end()) {
        if (it->second.size() != size)
            throw std::logic_error("PageWork: the page at " + std::to_string(offset) + " is read with two sizes");
        return it->second;
    }
    if (!Inside(offset, size)) throw beyondEnd_(offset, size);
    std::string bytes(size, '\0');
    const size_t got = change_ ? change_->Read(file_, offset, bytes.data(), size) : file_.ReadAt(offset, bytes.data(), size);
    if (got != size) throw beyondEnd_(offset, size);
    return pages_.emplace(offset, std::move(bytes)).first->second;
}

std::string& PageWork::Edit(uint64_t offset, size_t size) {
    std::string& page = const_cast<std::string&>(Read(offset, size));
    dirty_.insert(offset);
    return page;
}

void PageWork::Put(uint64_t offset, std::string bytes) {
    auto it = pages_.find(offset);
    if (it != pages_.end() && it->second.size() != bytes.size())
        throw std::logic_error("PageWork: the page at " + std::to_string(offset) + " is written with two sizes");
    End();
    if (offset + bytes.size() > *end_) *end_ = offset + bytes.size();
    pages_[offset] = std::move(bytes);
    dirty_.insert(offset);
}

uint64_t PageWork::Extend(size_t size, uint64_t align, uint64_t reservedEnd, uint64_t expectedEnd) {
    uint64_t at;
    const uint64_t end = End();
    if (change_) at = change_->Allocate(file_, size, align, std::max(reservedEnd, end), expectedEnd);
    else at = PlaceAtEnd(file_.Path(), end, size, align, reservedEnd, expectedEnd);
    end_ = at + size;
    pages_[at] = std::string(size, '\0');
    dirty_.insert(at);
    return at;
}

void PageWork::CutTo(uint64_t length) {
    cut_ = length;
    end_ = length;
    for (auto it = pages_.lower_bound(length); it != pages_.end();) {
        dirty_.erase(it->first);
        it = pages_.erase(it);
    }
}

void PageWork::Finish(PageWrites& out) const {
    for (uint64_t at : dirty_) {
        const std::string& bytes = pages_.at(at);
        if (cut_ && at + bytes.size() > *cut_) continue;
        out.Writes.push_back({at, bytes});
    }
    if (cut_) out.NewLength = cut_;
}

}  // namespace engine
