// Reading and writing values as text under the user's regional settings.
//
// Everything here is locale-independent C++: numbers go through
// std::from_chars / std::to_chars, so the C library's locale (which Qt switches
// to the user's) never changes how a value reads.
//
// Forms accepted by the readers, whatever the settings:
// - integers: an optional sign and decimal digits;
// - floats: an optional sign, digits with at most one decimal separator (the
//   settings' one, and only that one), an optional exponent E/e[sign]digits;
// - dates: day, month and year in the order of the short date format, joined
//   by the date separator; four-digit years always, one- or two-digit years
//   where the format's year is "yy" (00-29 are 2000-2029, 30-99 are
//   1930-1999); also ISO YYYY-MM-DD;
// - times: H:mm or H:mm:ss[.zzz] on the 24-hour clock, each optionally
//   followed by AM/PM (or the settings' own words), and the settings' time
//   format itself;
// - date-times: a date, blanks, a time (or a date alone: midnight).
// Blanks around a value are ignored.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/core/types.h"

namespace engine {

RegionalSettings RegionalSettings::Dot() {
    // Built by construction, not assignment: GCC 12 warns falsely (-Wrestrict)
    // about assigning short literals to strings at -O3.
    static const RegionalSettings dot{".", "M/d/yyyy", "/", "h:mm:ss AP", "AM", "PM"};
    return dot;
}

namespace {

std::string_view Trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// A cursor over text being read; every Read* leaves it where it stopped.
struct Cursor {
    std::string_view t;
    size_t i = 0;
    bool AtEnd() const { return i >= t.size(); }
    bool Eat(std::string_view s) {
        if (s.empty() || t.substr(i, s.size()) != s) return false;
        i += s.size();
        return true;
    }
    bool EatNoCase(std::string_view s) {
        if (s.empty() || !EqualNoCase(t.substr(i, s.size()), s)) return false;
        i += s.size();
        return true;
    }
    void SkipBlanks() {
        while (i < t.size() && t[i] == ' ') ++i;
    }
    // Reads minDigits..maxDigits decimal digits; returns the count read (0 on failure).
    int ReadNumber(int minDigits, int maxDigits, int& value) {
        int n = 0;
        value = 0;
        while (i < t.size() && n < maxDigits && IsDigit(t[i])) {
            value = value * 10 + (t[i] - '0');
            ++i;
            ++n;
        }
        return n >= minDigits ? n : 0;
    }
};

// ---- date patterns --------------------------------------------------------

struct DateOrder {
    char order[3] = {'d', 'M', 'y'};
    bool shortYear = false;  // the pattern's year is "yy"
    std::string patternSeparator;
};

DateOrder ReadDatePattern(std::string_view pattern) {
    DateOrder o;
    int n = 0;
    bool haveSep = false;
    for (size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == 'd' || c == 'M' || c == 'y') {
            size_t j = i;
            while (j < pattern.size() && pattern[j] == c) ++j;
            if (n < 3) o.order[n++] = c;
            if (c == 'y') o.shortYear = (j - i) <= 2;
            i = j;
        } else if (c == '\'') {
            size_t j = pattern.find('\'', i + 1);
            i = j == std::string_view::npos ? pattern.size() : j + 1;
        } else {
            if (!haveSep && n > 0) {
                size_t j = i;
                while (j < pattern.size() && pattern[j] != 'd' && pattern[j] != 'M' && pattern[j] != 'y' &&
                       pattern[j] != '\'')
                    ++j;
                o.patternSeparator = std::string(pattern.substr(i, j - i));
                haveSep = true;
                i = j;
            } else {
                ++i;
            }
        }
    }
    if (n != 3) return DateOrder{};
    // Blanks around a separator ("yyyy. MM. dd.") are read as optional.
    while (!o.patternSeparator.empty() && o.patternSeparator.back() == ' ') o.patternSeparator.pop_back();
    return o;
}

int ExpandYear(int year, int digits) {
    if (digits > 2) return year;
    return year < 30 ? 2000 + year : 1900 + year;
}

bool EatSeparator(Cursor& c, const RegionalSettings& rs, const DateOrder& o) {
    c.SkipBlanks();
    bool ok = c.Eat(rs.DateSeparator) || c.Eat(o.patternSeparator);
    c.SkipBlanks();
    return ok;
}

// Reads a date in the settings' order at the cursor.
bool ReadLocaleDate(Cursor& c, const RegionalSettings& rs, int32_t& day) {
    DateOrder o = ReadDatePattern(rs.ShortDateFormat);
    int d = 0, m = 0, y = 0, yDigits = 0;
    for (int k = 0; k < 3; ++k) {
        if (k > 0 && !EatSeparator(c, rs, o)) return false;
        switch (o.order[k]) {
        case 'd':
            if (!c.ReadNumber(1, 2, d)) return false;
            break;
        case 'M':
            if (!c.ReadNumber(1, 2, m)) return false;
            break;
        default:
            yDigits = c.ReadNumber(1, 4, y);
            if (yDigits == 4) break;
            if (yDigits == 0 || yDigits > 2 || !o.shortYear) return false;
            break;
        }
    }
    // Where the pattern ends in its separator ("yyyy. MM. dd."), so may the date.
    if (!rs.ShortDateFormat.empty() && !o.patternSeparator.empty() &&
        rs.ShortDateFormat.back() == o.patternSeparator.back()) {
        size_t save = c.i;
        c.SkipBlanks();
        if (!c.Eat(o.patternSeparator)) c.i = save;
    }
    y = ExpandYear(y, yDigits);
    if (!ValidDate(y, m, d)) return false;
    day = DayNumber(y, m, d);
    return true;
}

bool ReadIsoDate(Cursor& c, int32_t& day) {
    int y, m, d;
    if (c.ReadNumber(4, 4, y) != 4 || !c.Eat("-") || !c.ReadNumber(1, 2, m) || !c.Eat("-") ||
        !c.ReadNumber(1, 2, d))
        return false;
    if (!ValidDate(y, m, d)) return false;
    day = DayNumber(y, m, d);
    return true;
}

// Reads a date at the cursor: the settings' form first, then ISO.
bool ReadDate(Cursor& c, const RegionalSettings& rs, int32_t& day) {
    size_t start = c.i;
    if (ReadLocaleDate(c, rs, day)) return true;
    c.i = start;
    if (ReadIsoDate(c, day)) return true;
    c.i = start;
    return false;
}

// ---- times ----------------------------------------------------------------

// Applies an AM/PM marker to an hour read on the 12-hour clock.
bool ApplyMeridiem(int& hour, bool pm) {
    if (hour < 1 || hour > 12) return false;
    if (hour == 12) hour = 0;
    if (pm) hour += 12;
    return true;
}

// Reads an AM/PM marker: the settings' words, or AM/PM/A/P in any case.
// Returns 0 when there is none, 1 for AM, 2 for PM.
int ReadMeridiem(Cursor& c, const RegionalSettings& rs) {
    if (c.EatNoCase(rs.TimeAMString)) return 1;
    if (c.EatNoCase(rs.TimePMString)) return 2;
    if (c.EatNoCase("AM")) return 1;
    if (c.EatNoCase("PM")) return 2;
    if (c.EatNoCase("A")) return 1;
    if (c.EatNoCase("P")) return 2;
    return 0;
}

bool ReadFraction(Cursor& c, int& ms) {
    ms = 0;
    int digits = 0;
    while (!c.AtEnd() && IsDigit(c.t[c.i])) {
        if (digits < 3) ms = ms * 10 + (c.t[c.i] - '0');
        ++digits;
        ++c.i;
    }
    if (digits == 0) return false;
    for (int k = digits; k < 3; ++k) ms *= 10;
    return true;
}

// H:mm[:ss[.zzz]] [AM|PM]
bool ReadPlainTime(Cursor& c, const RegionalSettings& rs, int64_t& out) {
    int h, m, s = 0, ms = 0;
    if (!c.ReadNumber(1, 2, h) || !c.Eat(":") || c.ReadNumber(2, 2, m) != 2) return false;
    if (c.Eat(":")) {
        if (c.ReadNumber(2, 2, s) != 2) return false;
        if ((c.Eat(".") || c.Eat(rs.DecimalSeparator)) && !ReadFraction(c, ms)) return false;
    }
    size_t save = c.i;
    c.SkipBlanks();
    int mer = ReadMeridiem(c, rs);
    if (mer == 0) c.i = save;
    if (mer && !ApplyMeridiem(h, mer == 2)) return false;
    if (h > 23 || m > 59 || s > 59) return false;
    out = ((int64_t(h) * 60 + m) * 60 + s) * 1000 + ms;
    return true;
}

// The settings' own time format (Qt-style pattern).
bool ReadPatternTime(Cursor& c, const RegionalSettings& rs, int64_t& out) {
    std::string_view p = rs.TimeFormat;
    int h = 0, m = 0, s = 0, ms = 0, mer = 0;
    bool twelve = false, haveHour = false;
    for (size_t i = 0; i < p.size();) {
        char ch = p[i];
        size_t j = i;
        while (j < p.size() && p[j] == ch) ++j;
        size_t run = j - i;
        switch (ch) {
        case 'H':
        case 'h':
            if (!c.ReadNumber(run >= 2 ? 2 : 1, 2, h)) return false;
            twelve = twelve || ch == 'h';
            haveHour = true;
            i = j;
            continue;
        case 'm':
            if (!c.ReadNumber(run >= 2 ? 2 : 1, 2, m)) return false;
            i = j;
            continue;
        case 's':
            if (!c.ReadNumber(run >= 2 ? 2 : 1, 2, s)) return false;
            i = j;
            continue;
        case 'z':
            if (!ReadFraction(c, ms)) return false;
            i = j;
            continue;
        case 'A':
        case 'a':
            // "AP", "ap", "A", "a": the marker, optional only when the hour fits 24h.
            if (j < p.size() && (p[j] == 'P' || p[j] == 'p')) ++j;
            mer = ReadMeridiem(c, rs);
            if (mer == 0) return false;
            twelve = true;
            i = j;
            continue;
        case 't':  // time zone: not part of a value
            i = j;
            continue;
        case '\'': {
            size_t e = p.find('\'', i + 1);
            if (e == std::string_view::npos) e = p.size();
            if (!c.Eat(p.substr(i + 1, e - i - 1)) && e > i + 1) return false;
            i = e + 1;
            continue;
        }
        case ' ':
            c.SkipBlanks();
            i = j;
            continue;
        default:
            for (size_t k = i; k < j; ++k)
                if (c.AtEnd() || c.t[c.i] != p[k]) return false;
                else ++c.i;
            i = j;
            continue;
        }
    }
    if (!haveHour) return false;
    if (mer && !ApplyMeridiem(h, mer == 2)) return false;
    (void)twelve;
    if (h > 23 || m > 59 || s > 59) return false;
    out = ((int64_t(h) * 60 + m) * 60 + s) * 1000 + ms;
    return true;
}

// Reads a time at the cursor, to the end of the text.
bool ReadTimeToEnd(Cursor& c, const RegionalSettings& rs, int64_t& ms) {
    size_t start = c.i;
    if (ReadPlainTime(c, rs, ms)) {
        c.SkipBlanks();
        if (c.AtEnd()) return true;
    }
    c.i = start;
    if (ReadPatternTime(c, rs, ms)) {
        c.SkipBlanks();
        if (c.AtEnd()) return true;
    }
    return false;
}

// ---- formatting helpers -------------------------------------------------------

void AppendNumber(std::string& out, int64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
    int len = int(r.ptr - buf);
    if (v < 0) out += '-';
    for (int k = len; k < width; ++k) out += '0';
    out.append(buf, size_t(len));
}

}  // namespace

bool ParseInteger(std::string_view text, int64_t& out) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    if (text.empty()) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseFloat(std::string_view text, const RegionalSettings& rs, double& out) {
    text = Trim(text);
    std::string_view sep = rs.DecimalSeparator.empty() ? std::string_view(".") : std::string_view(rs.DecimalSeparator);
    // Rewrite into the C form: [-]digits[.digits][e[-]digits].
    char buf[128];
    size_t n = 0;
    size_t i = 0;
    auto put = [&](char ch) {
        if (n >= sizeof buf) return false;
        buf[n++] = ch;
        return true;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-' && !put('-')) return false;
        ++i;
    }
    int mantissaDigits = 0;
    bool point = false;
    while (i < text.size()) {
        if (IsDigit(text[i])) {
            if (!put(text[i])) return false;
            ++mantissaDigits;
            ++i;
        } else if (!point && text.substr(i, sep.size()) == sep) {
            if (!put('.')) return false;
            point = true;
            i += sep.size();
        } else {
            break;
        }
    }
    if (mantissaDigits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        if (!put('e')) return false;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            if (text[i] == '-' && !put('-')) return false;
            ++i;
        }
        int expDigits = 0;
        while (i < text.size() && IsDigit(text[i])) {
            if (!put(text[i])) return false;
            ++expDigits;
            ++i;
        }
        if (expDigits == 0) return false;
    }
    if (i != text.size()) return false;
    double v = 0;
    auto r = std::from_chars(buf, buf + n, v);
    if (r.ec != std::errc() || r.ptr != buf + n || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool ParseDate(std::string_view text, const RegionalSettings& rs, int32_t& day) {
    Cursor c{Trim(text)};
    int32_t d;
    if (!ReadDate(c, rs, d) || !c.AtEnd()) return false;
    day = d;
    return true;
}

bool ParseTime(std::string_view text, const RegionalSettings& rs, int64_t& ms) {
    Cursor c{Trim(text)};
    int64_t v;
    if (c.AtEnd() || !ReadTimeToEnd(c, rs, v)) return false;
    ms = v;
    return true;
}

bool ParseDateTime(std::string_view text, const RegionalSettings& rs, int64_t& ms) {
    Cursor c{Trim(text)};
    int32_t day;
    if (!ReadDate(c, rs, day)) return false;
    int64_t time = 0;
    if (!c.AtEnd()) {
        size_t before = c.i;
        if (!c.Eat("T")) c.SkipBlanks();
        if (c.i == before) return false;  // a date and a time are parted by a blank
        if (!ReadTimeToEnd(c, rs, time)) return false;
    }
    ms = int64_t(day) * kMsPerDay + time;
    return true;
}

bool ParseBool(std::string_view text, bool& out) {
    text = Trim(text);
    static const char* const kTrue[] = {"true", "yes", "t", "y"};
    static const char* const kFalse[] = {"false", "no", "f", "n"};
    for (const char* w : kTrue)
        if (EqualNoCase(text, w)) return out = true, true;
    for (const char* w : kFalse)
        if (EqualNoCase(text, w)) return out = false, true;
    double d;
    static const RegionalSettings comma{",", "dd.MM.yyyy", ".", "HH:mm:ss", "AM", "PM"};
    if (ParseFloat(text, RegionalSettings::Dot(), d) || ParseFloat(text, comma, d)) {
        out = d != 0;
        return true;
    }
    return false;
}

std::string FormatFloat(double v, const RegionalSettings& rs, int decimals) {
    char buf[400];
    std::to_chars_result r;
    if (!std::isfinite(v)) return std::isnan(v) ? "NAN" : v > 0 ? "INF" : "-INF";
    if (decimals < 0)
        r = std::to_chars(buf, buf + sizeof buf, v);
    else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals > 30 ? 30 : decimals);
    if (r.ec != std::errc()) return "0";
    std::string out;
    for (char* p = buf; p != r.ptr; ++p) {
        if (*p == '.')
            out += rs.DecimalSeparator;
        else if (*p == 'e')
            out += 'E';
        else
            out += *p;
    }
    if (out == "-0") out = "0";
    return out;
}

std::string FormatStoredDecimal(std::string_view neutral, const RegionalSettings& rs, int minDecimals) {
    size_t point = neutral.find('.');
    std::string out(neutral.substr(0, point));
    std::string_view frac = point == std::string_view::npos ? std::string_view() : neutral.substr(point + 1);
    const int pad = std::max(0, std::min(minDecimals, 64) - int(frac.size()));
    if (!frac.empty() || pad > 0) {
        out += rs.DecimalSeparator;
        out.append(frac);
        out.append(size_t(pad), '0');
    }
    return out;
}

std::string FormatDate(int32_t day, const RegionalSettings& rs) {
    int y, m, d;
    CivilFromDayNumber(day, y, m, d);
    std::string out;
    std::string_view p = rs.ShortDateFormat;
    for (size_t i = 0; i < p.size();) {
        char ch = p[i];
        size_t j = i;
        while (j < p.size() && p[j] == ch) ++j;
        size_t run = j - i;
        if (ch == 'd' && run <= 2) {
            AppendNumber(out, d, int(run));
        } else if (ch == 'M') {
            AppendNumber(out, m, run >= 2 ? 2 : 1);
        } else if (ch == 'y') {
            if (run <= 2)
                AppendNumber(out, y % 100, 2);
            else
                AppendNumber(out, y, 4);
        } else if (ch == '\'') {
            size_t e = p.find('\'', i + 1);
            if (e == std::string_view::npos) e = p.size();
            out.append(p.substr(i + 1, e - i - 1));
            j = e + 1;
        } else if (ch == 'd') {
            // day names are not part of a short date; keep the number
            AppendNumber(out, d, 2);
        } else {
            out.append(p.substr(i, run));
        }
        i = j;
    }
    return out;
}

std::string FormatTime(int64_t ms, const RegionalSettings& rs) {
    if (ms < 0) ms = 0;
    ms %= kMsPerDay;
    int h = int(ms / 3600000), m = int(ms / 60000 % 60), s = int(ms / 1000 % 60), z = int(ms % 1000);
    std::string out;
    std::string_view p = rs.TimeFormat;
    bool twelve = p.find('A') != std::string_view::npos || p.find('a') != std::string_view::npos;
    for (size_t i = 0; i < p.size();) {
        char ch = p[i];
        size_t j = i;
        while (j < p.size() && p[j] == ch) ++j;
        int run = int(j - i);
        switch (ch) {
        case 'H': AppendNumber(out, h, run >= 2 ? 2 : 1); break;
        case 'h': {
            int hh = twelve ? (h % 12 == 0 ? 12 : h % 12) : h;
            AppendNumber(out, hh, run >= 2 ? 2 : 1);
            break;
        }
        case 'm': AppendNumber(out, m, run >= 2 ? 2 : 1); break;
        case 's':
            AppendNumber(out, s, run >= 2 ? 2 : 1);
            break;
        case 'z':
            AppendNumber(out, z, 3);
            break;
        case 'A':
        case 'a': {
            bool lower = ch == 'a';
            if (j < p.size() && (p[j] == 'P' || p[j] == 'p')) ++j;
            std::string word = h < 12 ? rs.TimeAMString : rs.TimePMString;
            if (lower)
                for (char& c : word) c = AsciiLower(c);
            out += word;
            break;
        }
        case 't': break;
        case '\'': {
            size_t e = p.find('\'', i + 1);
            if (e == std::string_view::npos) e = p.size();
            out.append(p.substr(i + 1, e - i - 1));
            j = e + 1;
            break;
        }
        default: out.append(p.substr(i, size_t(run)));
        }
        i = j;
    }
    // Milliseconds that the format cannot show are added after the seconds.
    if (z != 0 && p.find('z') == std::string_view::npos) {
        size_t sPos = p.find('s');
        if (sPos != std::string_view::npos) {
            // Re-render with an explicit fraction after the seconds field.
            RegionalSettings copy = rs;
            size_t e = sPos;
            while (e < copy.TimeFormat.size() && copy.TimeFormat[e] == 's') ++e;
            copy.TimeFormat.insert(e, ".zzz");
            return FormatTime(ms, copy);
        }
    }
    return out;
}

std::string FormatDateTime(int64_t ms, const RegionalSettings& rs) {
    int64_t day = ms / kMsPerDay, rest = ms % kMsPerDay;
    if (rest < 0) {
        rest += kMsPerDay;
        --day;
    }
    return FormatDate(int32_t(day), rs) + " " + FormatTime(rest, rs);
}

}  // namespace engine
