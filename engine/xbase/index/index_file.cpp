#include "engine/xbase/index/index_file.h"

#include "engine/io/change.h"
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

void DeclareIndexPlan(Change& change, IndexFile& index, const IndexPlan& plan) {
    change.Declare(index.Handle(), plan);
}

void ApplyIndexPlan(Change& change, IndexFile& index, const IndexPlan& plan) {
    change.Apply(index.Handle(), plan);
}

}  // namespace engine
