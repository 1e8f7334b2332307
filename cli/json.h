// JSON for varnock-cli: writing strings and base64, and a strict reader for
// the objects that append and update --set take (RFC 8259: UTF-8 only, no
// comments, no trailing commas, surrogate pairs checked).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.h"

namespace cli {

// Standard alphabet with padding; blanks between groups are not allowed.
// False on anything else.
bool Base64Decode(std::string_view text, std::string& out);

struct JsonMember;

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    bool b = false;
    std::string text;  // String: the decoded UTF-8; Number: the token as written
    std::vector<JsonValue> items;                             // Array
    std::vector<JsonMember> members;  // Object, in input order

    const char* KindName() const;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// Parses one JSON text; blanks around it are allowed, anything after it is
// not. Throws engine::Error naming the column (1-based) of the fault.
JsonValue ParseJson(std::string_view text);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(std::string_view s);

}  // namespace cli
