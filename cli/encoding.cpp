/*
 * Turns a code page name, as users type it, into its number. The name is folded to lower case
 * without '-', '_' and blanks. It is then looked up among fixed names, then read as 'iso8859' or a
 * known prefix followed by digits, and last as a bare number. Any result that engine::CodePage
 * reports as unsupported becomes 0.
 */
#include "cli/encoding.h"

#include <charconv>
#include <string>

#include "engine/core/codepage.h"

namespace cli {

namespace {

// Lower case without '-', '_' and blanks: "Windows-1251" -> "windows1251".
std::string Folded(std::string_view name) {
    std::string r;
    for (char c : name) {
        if (c == '-' || c == '_' || c == ' ') continue;
        r += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return r;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Only a whole, positive decimal number counts: "", "12x" and "0" all give 0.
int Number(std::string_view digits) {
    int n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n <= 0) return 0;
    return n;
}

int Lookup(const std::string& f) {
    struct Named {
        const char* name;
        int number;
    };
    static const Named named[] = {
        {"utf8", 65001},       {"koi8r", 20866},      {"koi8u", 21866},     {"mac", 10000},
        {"macintosh", 10000},  {"macroman", 10000},   {"maccyrillic", 10007}, {"ascii", 20127},
        {"usascii", 20127},    {"latin1", 28591},     {"latin2", 28592},    {"cyrillic", 28595},
        {"ansi", 1252},        {"oem", 437},          {"dos", 437},
    };
    for (const Named& n : named)
        if (f == n.name) return n.number;
    if (StartsWith(f, "iso8859")) {
        int part = Number(std::string_view(f).substr(7));
        // "iso-8859-5" folds to "iso88595", part 5, giving 28595; parts outside 1..16 give 0.
        return part > 0 && part <= 16 ? 28590 + part : 0;
    }
    // "windows" is tried before "win", which would otherwise leave "dows1251" and give 0.
    for (std::string_view prefix : {"windows", "win", "cp", "ibm", "dos", "ms", "ansi"}) {
        if (StartsWith(f, prefix)) return Number(std::string_view(f).substr(prefix.size()));
    }
    return Number(f);
}

}  // namespace

int CodePageFromName(std::string_view name) {
    int number = Lookup(Folded(name));
    if (number == 0 || !engine::CodePage::Supported(number)) return 0;
    return number;
}

}  // namespace cli
