#include "engine/types.h"

// Placeholder conversions; the full locale-aware readers replace these.
#include <charconv>

namespace engine {

RegionalSettings RegionalSettings::Dot() {
    RegionalSettings rs;
    rs.DecimalSeparator = ".";
    rs.ShortDateFormat = "M/d/yyyy";
    rs.DateSeparator = "/";
    rs.TimeFormat = "h:mm:ss AP";
    return rs;
}

bool ParseInteger(std::string_view text, int64_t& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}
bool ParseFloat(std::string_view, const RegionalSettings&, double&) { return false; }
bool ParseDate(std::string_view, const RegionalSettings&, int32_t&) { return false; }
bool ParseTime(std::string_view, const RegionalSettings&, int64_t&) { return false; }
bool ParseDateTime(std::string_view, const RegionalSettings&, int64_t&) { return false; }
bool ParseBool(std::string_view, bool&) { return false; }
std::string FormatFloat(double v, const RegionalSettings&, int) { return std::to_string(v); }
std::string FormatDate(int32_t day, const RegionalSettings&) { return IsoDate(day); }
std::string FormatTime(int64_t ms, const RegionalSettings&) { return IsoTime(ms); }
std::string FormatDateTime(int64_t ms, const RegionalSettings&) { return IsoDateTime(ms); }

}  // namespace engine
