#include "engine/driver.h"

namespace engine {

std::unique_ptr<TableDriver> OpenDbf(const std::string& path, DbfFamily) {
    throw Error("Cannot open " + path + ": dBASE tables are not supported yet");
}

}  // namespace engine
