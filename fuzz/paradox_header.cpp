// Fuzz target: the input is the start of a Paradox .DB file. Parsing its
// header from the bytes alone must never crash, read outside the input or
// allocate without bound; a fault is an engine::Error.
#include <cstdint>

#include "engine/paradox/paradox_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        engine::paradox::TableHeader t = engine::paradox::ParseTableHeader(data, size, size);
        (void)t;
    } catch (const engine::Error&) {
    }
    return 0;
}
