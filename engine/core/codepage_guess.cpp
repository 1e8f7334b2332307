// Code pages from names (.cpg files, the user's choice) and from the text of
// tables that name none.
#include <charconv>
#include <string>

#include "engine/core/codepage.h"

namespace engine {

namespace {

std::string UpperTrimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n' || s[b] == '\0')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == '\0'))
        --e;
    std::string out(s.substr(b, e - b));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

bool StripPrefix(std::string& s, std::string_view prefix) {
    if (s.compare(0, prefix.size(), prefix) != 0) return false;
    s.erase(0, prefix.size());
    while (!s.empty() && (s[0] == ' ' || s[0] == '-' || s[0] == '_')) s.erase(0, 1);
    return true;
}

int AllDigits(const std::string& s) {
    if (s.empty() || s.size() > 5) return 0;
    int n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() ? n : 0;
}

// ISO 8859 part number to its Windows code page number.
int IsoPart(int part) {
    if (part >= 1 && part <= 9) return 28590 + part;
    if (part == 13) return 28603;
    if (part == 15) return 28605;
    return 0;
}

}  // namespace

int CodePageFromName(std::string_view name) {
    std::string u = UpperTrimmed(name);
    if (u == "UTF-8" || u == "UTF8" || u == "65001") return 65001;
    if (u == "KOI8-R" || u == "KOI8R" || u == "20866") return 20866;
    if (u == "KOI8-U" || u == "KOI8U" || u == "21866") return 21866;
    if (u == "LATIN1" || u == "LATIN-1") return 28591;
    if (u == "BIG5") return 950;
    if (u == "GBK" || u == "GB2312") return 936;
    if (u == "SJIS" || u == "SHIFT_JIS" || u == "SHIFT-JIS") return 932;
    if (u == "EUC-KR" || u == "EUCKR") return 949;
    // ISO 8859 in its many spellings: "ISO-8859-5", "ISO8859_5", "8859-5", "88595".
    std::string iso = u;
    StripPrefix(iso, "ISO");
    if (iso.compare(0, 4, "8859") == 0) {
        iso.erase(0, 4);
        while (!iso.empty() && (iso[0] == '-' || iso[0] == '_' || iso[0] == ' ')) iso.erase(0, 1);
        return IsoPart(AllDigits(iso));
    }
    for (std::string_view prefix : {"ANSI", "OEM", "WINDOWS", "CP", "IBM", "MS", "DOS"})
        if (StripPrefix(u, prefix)) break;
    int n = AllDigits(u);
    return n >= 37 ? n : 0;
}

namespace {

enum class Script : uint8_t { None, Latin, Cyrillic, Greek };

struct Letter {
    Script script = Script::None;
    bool common = false;  // a letter of the language's everyday alphabet
};

Letter Classify(char32_t u) {
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) return {Script::Latin, true};
    if (u >= 0xC0 && u <= 0xFF && u != 0xD7 && u != 0xF7) return {Script::Latin, true};
    if (u >= 0x100 && u <= 0x24F) return {Script::Latin, false};
    if ((u >= 0x410 && u <= 0x44F) || u == 0x401 || u == 0x451) return {Script::Cyrillic, true};
    if (u >= 0x400 && u <= 0x4FF) return {Script::Cyrillic, false};
    if (u >= 0x386 && u <= 0x3CE) return {Script::Greek, true};
    return {};
}

// Punctuation that text in any of these code pages may hold: no evidence for
// or against a reading.
bool NeutralSymbol(char32_t u) {
    return u == 0xA0 || u == 0xAB || u == 0xBB || u == 0xB0 || u == 0x2116 || (u >= 0x2010 && u <= 0x2026);
}

// True when every byte above 127 belongs to a UTF-8 sequence. A sequence cut
// short by the end of the value counts: writers that cut text to a field's
// width in bytes leave such ends.
bool ValidUtf8(std::string_view s, bool& multibyte) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = uint8_t(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        if (extra == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= s.size()) return true;
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
        }
        multibyte = true;
        i += extra + 1;
    }
    return true;
}

// How well one code page reads the values: each byte above 127 that reads as
// a letter in a word of one script counts for it, each that reads as a
// symbol or as a letter in a word that mixes scripts counts against it.
// Latin words count only where they hold ASCII letters too: text in a
// Latin alphabet has a few accented letters among plain ones, while
// Cyrillic or Greek text read in a Latin code page gives words of nothing
// but accented letters.
long Score(const CodePage& cp, const std::vector<std::string_view>& values) {
    long score = 0;
    for (std::string_view v : values) {
        size_t i = 0;
        while (i < v.size()) {
            uint8_t b = uint8_t(v[i]);
            char32_t u = cp.ToUnicode(b);
            Letter l = Classify(u);
            if (l.script == Script::None) {
                if (b >= 0x80 && !NeutralSymbol(u)) --score;
                ++i;
                continue;
            }
            // A word: the run of letters from here.
            bool mixed = false, ascii = false;
            Script script = Script::None;
            long high = 0, rare = 0;
            for (; i < v.size(); ++i) {
                uint8_t c = uint8_t(v[i]);
                Letter w = Classify(cp.ToUnicode(c));
                if (w.script == Script::None) break;
                if (c < 0x80) {
                    ascii = true;
                } else {
                    ++high;
                    if (!w.common) ++rare;
                }
                if (script == Script::None)
                    script = w.script;
                else if (w.script != script)
                    mixed = true;
            }
            if (high == 0) continue;
            if (script == Script::Latin && !mixed) mixed = !ascii;
            score += mixed ? -high : high - rare;
        }
    }
    return score;
}

}  // namespace

int GuessCodePage(const std::vector<std::string_view>& values) {
    bool anyHigh = false, utf8 = true, multibyte = false;
    for (std::string_view v : values) {
        bool high = false;
        for (char c : v) high = high || uint8_t(c) >= 0x80;
        if (!high) continue;
        anyHigh = true;
        utf8 = utf8 && ValidUtf8(v, multibyte);
    }
    if (!anyHigh) return 0;
    if (utf8 && multibyte) return 65001;
    int best = 0;
    long bestScore = 0;
    for (int candidate : {1251, 1252, 866, 850}) {
        const CodePage& cp = CodePage::Get(candidate);
        if (!cp.Convertible()) continue;
        long s = Score(cp, values);
        if (best == 0 || s > bestScore) {
            best = candidate;
            bestScore = s;
        }
    }
    return best;
}

}  // namespace engine
