/*
 * Filter compilation is not implemented: CompileFilter ignores its arguments and always throws an
 * Error.
 */
#include "engine/filtering.h"

namespace engine {

std::unique_ptr<CompiledFilter> CompileFilter(std::string_view, const std::string&, const std::vector<FilterField>&,
                                              const TableDriver&, const RegionalSettings&, FilterOptions) {
    throw Error("Filter expressions are not supported yet");
}

}  // namespace engine
