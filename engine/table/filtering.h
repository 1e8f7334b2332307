// A filter text compiled against one open table: read once, bound to the
// table's fields, then evaluated on raw record bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table/driver.h"
#include "engine/core/types.h"

namespace engine {

enum FilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using FilterOptions = uint8_t;  // a set of FilterOption bits; empty by default

// What the filter needs to know of one field of the table.
struct FilterField {
    std::string Name;  // the field's unique name (FieldName)
    FieldType Type;
    int Decimals;
    int DriverIndex;   // index for TableDriver::GetRaw
};

class CompiledFilter {
public:
    virtual ~CompiledFilter() = default;
    // True when the record passes. Allocates nothing for the common node
    // kinds; must not throw.
    virtual bool Passes(const uint8_t* rec) const = 0;
};

// Reads `text` (not empty) against the fields. Throws engine::Error with the
// filter reader's message when the text is refused. `componentName` is the
// table component's name used in "%s: Field '%s' not found".
// The compiled filter keeps a reference to `driver`, which must outlive it:
// raw values come from GetRaw, and comparisons of two fields of which one is
// a memo read the memo through GetValue.
std::unique_ptr<CompiledFilter> CompileFilter(std::string_view text, const std::string& componentName,
                                              const std::vector<FilterField>& fields, TableDriver& driver,
                                              const RegionalSettings& settings, FilterOptions options);

}  // namespace engine
