// libFuzzer target: parse a dBASE/FoxPro header straight from the input
// bytes (no files), as if they were the start of a file of the input's size,
// then guess a code page from the records that follow. Every header either
// parses into columns that lie inside the record (none at all only over
// records of the deletion byte alone), or is refused with an engine::Error.
//   build with -DVARNOCK_FUZZ=ON (clang), then:
//   build/fuzz_dbf_header -max_total_time=60 -rss_limit_mb=512
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/codepage.h"
#include "engine/xbase/dbf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace engine;
    try {
        dbf::Header h = dbf::ParseHeader(std::span<const uint8_t>(data, size), size);
        if (h.recordLength == 0 || (h.columns.empty() && h.recordLength != 1)) abort();
        for (const auto& c : h.columns)
            if (c.offset + c.width > h.recordLength) abort();
        h.MarkedCodePage();
        std::vector<std::string_view> values;
        const char* text = reinterpret_cast<const char*>(data);
        for (uint64_t r = h.headerLength; r + h.recordLength <= size && values.size() < 4096; r += h.recordLength)
            for (const auto& c : h.columns)
                if (c.enc == dbf::Enc::Char) values.emplace_back(text + r + c.offset, c.width);
        GuessCodePage(values);
        for (const auto& c : h.columns) dbf::StoredTypeName(c, h.level);
    } catch (const Error&) {
    }
    return 0;
}
