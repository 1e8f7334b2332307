#include "engine/xbase/index/index_file.h"

#include "engine/io/journal.h"
#include "engine/io/file.h"

namespace engine {

std::unique_ptr<IndexFile> OpenIndexFile(const std::string& path, const IndexContext& ctx) {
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

void DeclareIndexPlan(Journal& journal, IndexFile& index, const IndexPlan& plan) {
    journal.Declare(index.Handle(), plan);
}

void ApplyIndexPlan(Journal& journal, IndexFile& index, const IndexPlan& plan) {
    if (plan.Empty()) return;
    File& f = index.Handle();
    DeclareIndexPlan(journal, index, plan);
    journal.Flush();
    for (const auto& w : plan.Writes) journal.Write(f, w.Offset, w.Bytes.data(), w.Bytes.size());
    if (plan.NewLength) journal.Truncate(f, *plan.NewLength);
}

}  // namespace engine
