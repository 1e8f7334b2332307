#include "engine/driver.h"

namespace engine {

std::unique_ptr<TableDriver> OpenParadox(const std::string& path) {
    throw Error("Cannot open " + path + ": Paradox tables are not supported yet");
}

}  // namespace engine
