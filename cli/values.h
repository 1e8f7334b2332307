// Field values in the forms varnock-cli writes (dump, through the export
// library's JSON writer) and reads back (append, update --set): text as UTF-8
// strings, numbers as JSON numbers, logicals as true/false, blanks as null, dates "YYYY-MM-DD", times
// "HH:MM:SS[.mmm]", date-times "YYYY-MM-DDTHH:MM:SS[.mmm]", binary as base64.
#pragma once

#include <string>
#include <string_view>

#include "cli/json.h"
#include "engine/table/table.h"

namespace cli {

// A number written in neutral form ("-12.50", "+3", ".5") as a JSON number
// token with the same digits ("-12.50", "3", "0.5"); empty when the text is
// not such a number.
std::string JsonNumberToken(std::string_view neutral);

// The value a JSON value stands for in `field`. Throws engine::Error naming
// the field when the JSON value has the wrong form for it.
engine::Value ValueFromJson(const engine::Field& field, const JsonValue& json);

}  // namespace cli
