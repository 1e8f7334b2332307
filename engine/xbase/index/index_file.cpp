/*
 * Picks an index file's opener by its extension, and reads a source's records in pieces of about a
 * megabyte for builds and checks. It also passes a planned set of page writes to a change, against
 * the index's own file handle.
 */
#include "engine/xbase/index/index_file.h"

#include "engine/io/change.h"
#include "engine/io/file.h"

#include <algorithm>

namespace engine {

std::unique_ptr<IndexFile> OpenIndexFile(const std::string& path, const IndexContext& ctx) {
    // Only a dot after the last slash starts an extension, so "a.d/tbl" has none and is refused.
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot);
    ext = ToUpperAscii(ext);
    if (ext == ".CDX" || ext == ".IDX") return OpenCdxFile(path, ctx);
    if (ext == ".MDX") return OpenMdxFile(path, ctx);
    if (ext == ".NDX") return OpenNdxFile(path, ctx);
    if (ext == ".NTX") return OpenNtxFile(path, ctx);
    throw Error("Cannot open " + path + " as an index: Varnock reads .cdx, .idx, .mdx, .ndx and .ntx files");
}

bool SourceRecord::Read(uint32_t slot) {
    slot_ = slot;
    if (slot >= source_.RecordCount()) return false;
    const size_t size = source_.RecordSize();
    // Unsigned arithmetic: a slot before first_ wraps to a large value, so it also starts a new
    // read.
    if (slot - first_ >= count_) {
        // A piece from this record on: an index is built and checked in
        // slot order.
        const uint32_t want = uint32_t(std::min<uint64_t>(size ? std::max<size_t>(1, (size_t(1) << 20) / size) : 1,
                                                          source_.RecordCount() - slot));
        // About 1 MiB of records per read, at least one and no more than remain: 300-byte records
        // give 3495 per piece.
        piece_.resize(size_t(want) * size);
        first_ = slot;
        count_ = source_.ReadRecords(slot, want, piece_.data());
    }
    if (slot - first_ < count_) {
        rec_ = piece_.data() + size_t(slot - first_) * size;
        deleted_ = source_.RecordDeleted(rec_);
        return true;
    }
    // Slots the source could not deliver read as blank, deleted records, so a build still covers
    // every slot.
    blank_.assign(size, ' ');
    rec_ = blank_.data();
    deleted_ = true;
    return true;
}

void DeclareIndexPlan(Change& change, IndexFile& index, const IndexPlan& plan) {
    change.Declare(index.Handle(), plan);
}

void ApplyIndexPlan(Change& change, IndexFile& index, const IndexPlan& plan) {
    change.Apply(index.Handle(), plan);
}

}  // namespace engine
