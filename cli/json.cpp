/*
 * Decodes base64, checks UTF-8 and parses strict JSON into JsonValue trees. ParseJson makes a
 * Reader over the text view, and Document drives a recursive descent: Value dispatches on the
 * first character, and strings and numbers go to String and Number. Every step moves the shared
 * position pos_, and Fail turns that position into a 1-based column in the thrown engine::Error.
 * String keeps raw runs of bytes after checking them with ValidUtf8, and decodes escapes through
 * engine::AppendUtf8, so each String value's text is UTF-8. The Reader only views the text, so the
 * text must outlive it, which holds inside ParseJson.
 */
#include "cli/json.h"

#include <cstdio>

#include "engine/core/codepage.h"

namespace cli {

namespace {

// Maps a character of the standard base64 alphabet to its 6-bit value; anything else, '='
// included, gives -1.
int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// Decodes groups of four characters into three bytes each, with '=' allowed only in the third and
// fourth places of the last group. For example, "TWE=" gives the two bytes "Ma". Empty text gives
// true with an empty out, and on false, out holds whatever was decoded before the fault.
bool Base64Decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    // An upper bound: padding only makes the result shorter.
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + size_t(k)];
            if (c == '=' && last && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            // Once a '=' has been seen, a later digit in the group fails, so "AA=A" is refused; a
            // '=' in the first two places reaches Base64Digit and fails there.
            if (pad) return false;  // a digit after padding
            d[k] = Base64Digit(c);
            if (d[k] < 0) return false;
        }
        // Packs the four 6-bit values into 24 bits. Padding counts as zero, and the bytes it would
        // fill are not appended.
        uint32_t v = uint32_t(d[0]) << 18 | uint32_t(d[1]) << 12 | uint32_t(d[2]) << 6 | uint32_t(d[3]);
        out += char(v >> 16);
        // No padding gives three bytes, one '=' gives two, and two give one.
        if (pad < 2) out += char((v >> 8) & 0xFF);
        if (pad < 1) out += char(v & 0xFF);
    }
    return true;
}

// Walks one sequence at a time: the lead byte gives the number of continuation bytes n, and its
// payload bits start cp.
bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = uint8_t(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int n;
        char32_t cp;
        // Leads C0 and C1 are left out because they can only start overlong 2-byte forms. The
        // ranges exclude continuation bytes and leads above F4.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte would be at i + n, so a sequence cut off by the end of s
        // fails.
        if (i + size_t(n) >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            unsigned char t = uint8_t(s[i + size_t(k)]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        // Refuses overlong 3- and 4-byte forms, code points above 0x10FFFF and surrogates: E0 80
        // 80 decodes to 0, ED A0 80 to 0xD800, and F4 90 80 80 to 0x110000, and all three fail.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += size_t(n) + 1;
    }
    return true;
}

// English phrase for a kind, for messages; the final return covers a kind value outside the enum.
const char* JsonValue::KindName() const {
    switch (kind) {
    case Null: return "null";
    case Bool: return "a logical value";
    case Number: return "a number";
    case String: return "a string";
    case Array: return "an array";
    case Object: return "an object";
    }
    return "a value";
}

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Blanks around the value are skipped; anything after it fails, with the column of the first
    // extra byte.
    JsonValue Document() {
        SkipBlanks();
        JsonValue v = Value(0);
        SkipBlanks();
        if (pos_ < s_.size()) Fail("unexpected text after the JSON value");
        return v;
    }

private:
    // The column is the byte offset from the start of the whole text plus one, with line breaks
    // counted like any other byte. [[noreturn]] lets Value end with a Fail and no return.
    [[noreturn]] void Fail(const std::string& what) const {
        throw engine::Error("Invalid JSON at column " + std::to_string(pos_ + 1) + ": " + what);
    }
    void SkipBlanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }
    bool Take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void Expect(char c, const char* what) {
        if (!Take(c)) Fail(std::string("expected ") + what);
    }
    // Near the end of the text substr gives a shorter view, so "tru" fails; "trueX" passes here,
    // and the extra text is refused by the caller.
    void Word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) Fail("unknown word");
        pos_ += w.size();
    }

    // depth is the nesting level of the value; level 65 and deeper fails.
    JsonValue Value(int depth) {
        // Field values are flat; the limit only keeps hostile input from
        // exhausting the stack.
        if (depth > 64) Fail("too deeply nested");
        if (pos_ >= s_.size()) Fail("a value is missing");
        JsonValue v;
        char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            v.kind = JsonValue::Object;
            SkipBlanks();
            if (Take('}')) return v;
            for (;;) {
                SkipBlanks();
                // A trailing comma in an object fails here, because a name must follow every ','.
                // Repeated names are all kept, in input order.
                if (pos_ >= s_.size() || s_[pos_] != '"') Fail("expected a name in double quotes");
                std::string name = String();
                SkipBlanks();
                Expect(':', "':'");
                SkipBlanks();
                v.members.push_back(JsonMember{std::move(name), Value(depth + 1)});
                SkipBlanks();
                if (Take('}')) return v;
                Expect(',', "',' or '}'");
            }
        }
        if (c == '[') {
            ++pos_;
            v.kind = JsonValue::Array;
            SkipBlanks();
            if (Take(']')) return v;
            for (;;) {
                SkipBlanks();
                // A trailing comma in an array fails in Value, since ']' is not a value.
                v.items.push_back(Value(depth + 1));
                SkipBlanks();
                if (Take(']')) return v;
                Expect(',', "',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::String;
            v.text = String();
            return v;
        }
        if (c == 't') {
            Word("true");
            v.kind = JsonValue::Bool;
            v.b = true;
            return v;
        }
        if (c == 'f') {
            Word("false");
            v.kind = JsonValue::Bool;
            return v;
        }
        if (c == 'n') {
            Word("null");
            // A default JsonValue already has kind Null.
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = JsonValue::Number;
            // The number stays as its source token, so the digits reach the caller unchanged.
            v.text = Number();
            return v;
        }
        Fail("unexpected character");
    }

    bool Digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

    // Follows the JSON number grammar. "-0.5e+3" passes, while "01", "1.", "-" and ".5" fail; a
    // leading '+' never gets here, because Value refuses it as an unexpected character.
    std::string Number() {
        size_t start = pos_;
        Take('-');
        if (!Digit()) Fail("a digit is missing");
        if (Take('0')) {
            if (Digit()) Fail("leading zeros are not allowed");
        } else {
            while (Digit()) ++pos_;
        }
        if (Take('.')) {
            if (!Digit()) Fail("a digit is missing after '.'");
            while (Digit()) ++pos_;
        }
        if (Take('e') || Take('E')) {
            if (!Take('+')) Take('-');
            if (!Digit()) Fail("a digit is missing in the exponent");
            while (Digit()) ++pos_;
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    uint32_t Hex4() {
        if (pos_ + 4 > s_.size()) Fail("\\u needs four hex digits");
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
            else Fail("\\u needs four hex digits");
        }
        return v;
    }

    // Copies raw bytes in runs that end at a quote or a backslash and checks each run as UTF-8.
    // Splitting there cannot cut a multibyte sequence, because those two ASCII bytes never occur
    // inside one.
    std::string String() {
        ++pos_;  // the opening quote
        std::string out;
        size_t runStart = pos_;
        for (;;) {
            if (pos_ >= s_.size()) Fail("the string is not closed");
            unsigned char c = uint8_t(s_[pos_]);
            if (c == '"' || c == '\\') {
                std::string_view run = s_.substr(runStart, pos_ - runStart);
                if (!ValidUtf8(run)) Fail("the string is not valid UTF-8");
                out.append(run);
                if (c == '"') {
                    ++pos_;
                    return out;
                }
                ++pos_;
                if (pos_ >= s_.size()) Fail("the string is not closed");
                char e = s_[pos_++];
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = Hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) Fail("a low surrogate without a high one");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!(Take('\\') && Take('u'))) Fail("a high surrogate without a low one");
                        uint32_t low = Hex4();
                        if (low < 0xDC00 || low > 0xDFFF) Fail("a high surrogate without a low one");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    engine::AppendUtf8(char32_t(cp), out);
                    break;
                }
                default:
                    // Steps back so the column in the message points at the escape letter.
                    --pos_;
                    Fail("unknown escape");
                }
                // The next raw run starts after the escape.
                runStart = pos_;
                continue;
            }
            // Raw bytes below 0x20 must be escaped. Bytes from 0x80 up pass here and are checked
            // as part of the run.
            if (c < 0x20) Fail("a control character inside a string");
            ++pos_;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

JsonValue ParseJson(std::string_view text) { return Reader(text).Document(); }

}  // namespace cli
