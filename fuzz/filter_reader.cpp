// Fuzz target: any text through the filter reader, bound against a fixed
// field list of every field type. The text is either read into a tree or
// refused with an engine::Error; nothing else may happen. Deep nesting is
// refused before it can exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/types.h"
#include "filter/reader.h"

namespace {

const std::vector<filter::FieldRef>& Fields() {
    static const std::vector<filter::FieldRef> fields = {
        {"NAME", engine::ftString, 0, 0},      {"LAST NAME", engine::ftString, 0, 1},
        {"ГОРОД", engine::ftString, 0, 2},      {"AGE", engine::ftInteger, 0, 3},
        {"QTY", engine::ftSmallint, 0, 4},     {"W", engine::ftWord, 0, 5},
        {"ID", engine::ftAutoInc, 0, 6},       {"ACTIVE", engine::ftBoolean, 0, 7},
        {"PRICE", engine::ftFloat, 2, 8},      {"CUR", engine::ftCurrency, 4, 9},
        {"AMOUNT", engine::ftBCD, 2, 10},      {"BORN", engine::ftDate, 0, 11},
        {"T", engine::ftTime, 0, 12},          {"STAMP", engine::ftDateTime, 0, 13},
        {"NOTES", engine::ftMemo, 0, 14},      {"BIN", engine::ftBytes, 0, 15},
        {"NULL", engine::ftBoolean, 0, 16},    {"", engine::ftString, 0, 17},
    };
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const engine::RegionalSettings comma;
    static const engine::RegionalSettings dot = engine::RegionalSettings::Dot();
    const engine::RegionalSettings& rs = (size & 1) ? dot : comma;
    filter::ReadOptions options;
    options.CaseInsensitive = (size & 2) != 0;
    try {
        filter::FilterTree tree = filter::ReadFilter(text, Fields(), "Data", rs, options);
        if (tree.root < 0 || size_t(tree.root) >= tree.nodes.size()) __builtin_trap();
    } catch (const engine::Error&) {
    }
    // The conversions see the same bytes.
    int64_t i;
    double d;
    int32_t day;
    bool b;
    engine::ParseInteger(text, i);
    engine::ParseFloat(text, rs, d);
    engine::ParseDate(text, rs, day);
    engine::ParseTime(text, rs, i);
    engine::ParseDateTime(text, rs, i);
    engine::ParseBool(text, b);
    return 0;
}
