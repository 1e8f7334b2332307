#include "cli/values.h"

#include <charconv>
#include <cmath>

#include "export/export.h"

namespace cli {

std::string JsonNumberToken(std::string_view s) {
    std::string out;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        if (s[i] == '-') out += '-';
        ++i;
    }
    size_t intStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string_view whole = s.substr(intStart, i - intStart);
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
        size_t f = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        frac = s.substr(f, i - f);
    }
    if (i != s.size() || (whole.empty() && frac.empty())) return {};
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    out += whole.empty() ? std::string_view("0") : whole;
    if (!frac.empty()) {
        out += '.';
        out += frac;
    }
    return out;
}

namespace {

engine::Value NumberValue(const std::string& token, bool& ok) {
    ok = false;
    std::string t = JsonNumberToken(token);
    bool plain = !t.empty();  // no exponent: digits we can keep as written
    const char* b = token.data();
    const char* e = b + token.size();
    if (plain && t.find('.') == std::string::npos) {
        int64_t i;
        auto r = std::from_chars(t.data(), t.data() + t.size(), i);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
            ok = true;
            return engine::Value::MakeInt(i);
        }
    }
    if (!token.empty() && token[0] == '+') ++b;
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return {};
    engine::Value v = engine::Value::MakeFloat(d);
    if (plain) v.s = t;
    ok = true;
    return v;
}

}  // namespace

engine::Value ValueFromJson(const engine::Field& field, const JsonValue& json) {
    using engine::Value;
    auto refuse = [&](const std::string& wants) -> engine::Error {
        return engine::Error("Field '" + field.FieldName + "' takes " + wants + ", not " + json.KindName());
    };
    auto refuseText = [&](const std::string& wants) -> engine::Error {
        std::string shown;
        exporting::AppendJsonString(json.text.size() > 40 ? json.text.substr(0, 40) + "..." : json.text, shown);
        return engine::Error("Field '" + field.FieldName + "' takes " + wants + ", not " + shown);
    };
    if (json.kind == JsonValue::Null) return Value::MakeNull();
    if (json.kind == JsonValue::Array || json.kind == JsonValue::Object) throw refuse("a single value");
    const engine::FieldType t = field.DataType;
    if (t == engine::ftBoolean) {
        if (json.kind != JsonValue::Bool) throw refuse("true or false");
        return Value::MakeBool(json.b);
    }
    if (engine::IsNumericType(t)) {
        // Numbers also come quoted from scripts that keep every digit.
        if (json.kind != JsonValue::Number && json.kind != JsonValue::String) throw refuse("numbers");
        bool ok;
        Value v = NumberValue(json.text, ok);
        if (!ok) throw refuseText("numbers");
        return v;
    }
    if (t == engine::ftDate || t == engine::ftTime || t == engine::ftDateTime) {
        const char* form = t == engine::ftDate ? "dates as \"YYYY-MM-DD\""
                           : t == engine::ftTime ? "times as \"HH:MM:SS\""
                                                 : "date-times as \"YYYY-MM-DDTHH:MM:SS\"";
        if (json.kind != JsonValue::String) throw refuse(form);
        if (t == engine::ftDate) {
            int32_t day;
            if (!engine::ParseIsoDate(json.text, day)) throw refuseText(form);
            return Value::MakeDate(day);
        }
        int64_t ms;
        if (t == engine::ftTime ? !engine::ParseIsoTime(json.text, ms) : !engine::ParseIsoDateTime(json.text, ms)) throw refuseText(form);
        return t == engine::ftTime ? Value::MakeTime(ms) : Value::MakeDateTime(ms);
    }
    if (engine::IsBinaryType(t)) {
        if (json.kind != JsonValue::String) throw refuse("binary data in base64");
        std::string bytes;
        if (!Base64Decode(json.text, bytes)) throw refuseText("binary data in base64");
        return Value::MakeBytes(std::move(bytes));
    }
    // Text and memos. A number given for text is taken as written.
    if (json.kind == JsonValue::String || json.kind == JsonValue::Number) return Value::MakeText(json.text);
    throw refuse("text");
}

}  // namespace cli
