// The former text-table reader (the whole file parsed at open), for
// comparing with the engine's reader in tests and benchmarks.
#pragma once

#include <memory>
#include <string>

#include "engine/table/driver.h"

namespace engine {
std::unique_ptr<TableDriver> OpenWholeFileTextTable(const std::string& path, const OpenOptions& options = {});
}
