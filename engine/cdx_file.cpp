#include "engine/index_file.h"

namespace engine {

std::unique_ptr<IndexFile> OpenCdxFile(const std::string& path, const IndexContext&) {
    throw Error(path + " is an index of this table that Varnock does not maintain");
}

}  // namespace engine
