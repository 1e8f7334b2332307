#include "engine/driver.h"

namespace engine {

std::unique_ptr<TableDriver> OpenTextTable(const std::string& path) {
    throw Error("Cannot open " + path + ": text tables are not supported yet");
}

}  // namespace engine
