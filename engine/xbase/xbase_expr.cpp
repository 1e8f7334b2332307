/*
 * Parses xBase index-key expressions into a typed tree and evaluates that tree against one record
 * at a time. Parse trims the text, the Lexer turns it into tokens, and the Parser builds Nodes by
 * recursive descent. The Parser checks operand and argument types and works out the fixed length
 * of character results where constants allow, so Eval does not check types again. Eval reads field
 * values, the deleted flag and the record number through the XbaseRecord's virtual methods, and
 * uses the code page given to Parse for UPPER and LOWER. Byte case maps are built once per code
 * page and kept in a locked cache that every expression shares.
 */
#include "engine/xbase/xbase_expr.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "engine/core/codepage.h"
#include "engine/io/file.h"

namespace engine {

namespace {

// ---------------------------------------------------------------- letters

// Simple one-to-one case mapping for the scripts that single-byte code pages
// hold (Latin, Cyrillic, Greek).
char32_t UnicodeUpper(char32_t c) {
    // Each rule maps a small letter to its capital, and code points outside the listed ranges come
    // back unchanged. Example: 'q' (0x71) gives 0x51, 'Q'.
    if (c >= 'a' && c <= 'z') return c - 32;
    // Latin-1 small letters sit 32 above their capitals; 0xF7 inside the range is left alone.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
    if (c == 0xFF) return 0x178;
    // In this block a capital takes the even code point and its small letter the odd one after it,
    // so clearing bit 0 gives the capital: 0x101 gives 0x100.
    if (c >= 0x100 && c <= 0x137) return c & ~char32_t(1);
    // Here the pairing runs the other way (capitals are odd), so an even small letter steps down
    // by one: 0x13A gives 0x139.
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
    if (c >= 0x14A && c <= 0x177) return c & ~char32_t(1);
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
    // Cyrillic small letters sit 32 above their capitals, and the next sixteen sit 80 above theirs
    // (0x451 gives 0x401).
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    // The same even/odd pairing as the Latin blocks, over two Cyrillic stretches.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return c & ~char32_t(1);
    if (c == 0x491) return 0x490;
    // Greek small letters sit 32 above their capitals; 0x3C2 is left unchanged, matching
    // UnicodeLower's skip of 0x3A2.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
    // Accented Greek letters whose capitals do not follow the plain 32 offset are handled one by
    // one or in short runs.
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 37;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 63;
    return c;
}

// Mirrors UnicodeUpper range by range: capitals move up by the same offsets, and even/odd pairs
// set bit 0 instead of clearing it.
char32_t UnicodeLower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c == 0x178) return 0xFF;
    if (c >= 0x100 && c <= 0x137) return c | 1;
    if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c | 1;
    if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return c | 1;
    if (c == 0x490) return 0x491;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    return c;
}

// Two 256-entry tables indexed by a byte of the code page; CaseMapsFor fills them once per code
// page.
struct CaseMaps {
    uint8_t upper[256];
    uint8_t lower[256];
};

// Byte-to-byte case maps of a code page: a letter maps to its partner when
// the code page holds the partner, else to itself. Multi-byte code pages
// change ASCII letters only.
const CaseMaps& CaseMapsFor(const CodePage& cp) {
    // The lock covers both the lookup and the build. std::map keeps each entry at a fixed address,
    // so a returned reference stays valid after later inserts.
    static std::mutex mutex;
    static std::map<int, CaseMaps> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(cp.Number());
    if (it != cache.end()) return it->second;
    // Every byte starts as its own image, so digits, punctuation and bytes with no partner pass
    // through unchanged.
    CaseMaps m;
    for (int b = 0; b < 256; ++b) {
        m.upper[b] = uint8_t(b);
        m.lower[b] = uint8_t(b);
    }
    // The ASCII letters are folded for every code page, multi-byte ones included; those code pages
    // leave every byte above 127 unchanged.
    for (int b = 'a'; b <= 'z'; ++b) m.upper[b] = uint8_t(b - 32), m.lower[b - 32] = uint8_t(b);
    if (cp.SingleByte()) {
        // byteOf maps a code point back to the byte that holds it here. emplace keeps the first
        // byte when two bytes decode to the same character.
        std::unordered_map<char32_t, uint8_t> byteOf;
        for (int b = 128; b < 256; ++b) {
            char32_t u = cp.ToUnicode(uint8_t(b));
            // 0xFFFD marks a byte with no character; such bytes are neither entered here nor given
            // a mapping below.
            if (u != 0xFFFD) byteOf.emplace(u, uint8_t(b));
        }
        for (int b = 128; b < 256; ++b) {
            char32_t u = cp.ToUnicode(uint8_t(b));
            if (u == 0xFFFD) continue;
            // A byte maps to its partner only when the partner's code point also has a byte in
            // this code page. Otherwise it keeps its identity entry: if a code page holds a small
            // letter but not its capital, UPPER leaves that byte as it is.
            auto up = byteOf.find(UnicodeUpper(u));
            if (up != byteOf.end()) m.upper[b] = up->second;
            auto low = byteOf.find(UnicodeLower(u));
            if (low != byteOf.end()) m.lower[b] = low->second;
        }
    }
    // Keyed by the code page number, so code page objects with the same number share one entry.
    return cache.emplace(cp.Number(), m).first->second;
}

// ---------------------------------------------------------------- tokens

enum class Tok : uint8_t {
    // End is also Token's default kind and what the lexer returns when the text runs out; the
    // parser stops on that final End token.
    End, Name, Number, String, DateLit, True, False, And, Or, Not,
    LParen, RParen, Comma, Arrow, Plus, Minus, Star, Slash, Percent, Power,
    Eq, ExactEq, Ne, Lt, Gt, Le, Ge, Contains,
};

struct Token {
    Tok kind = Tok::End;
    std::string text;  // name (upper case), string bytes, number text, date text
    size_t at = 0;     // where it starts in the expression (0-based)
};

// Bytes of 0x80 and above count as name letters, so names written in a code page's own letters lex
// as names. Digits may follow a name's first letter but cannot start it.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || uint8_t(c) >= 0x80; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Splits the expression into tokens in one pass. All() ends the list with exactly one End token,
// which the parser uses in place of a size check.
class Lexer {
public:
    // text is what gets scanned; whole is only quoted in error messages. Parse passes the same
    // trimmed string for both.
    Lexer(std::string_view text, std::string_view whole) : s_(text), whole_(whole) {}

    std::vector<Token> All() {
        std::vector<Token> out;
        for (;;) {
            Token t = Next();
            out.push_back(t);
            if (t.kind == Tok::End) return out;
        }
    }

private:
    // The reported position is i_ + 1. For an unclosed string or date that is the opening
    // delimiter; for an unknown dotted word it is just past the closing dot.
    [[noreturn]] void Fail() const {
        throw Error("Cannot read the index expression \"" + std::string(whole_) + "\" at position " +
                    std::to_string(i_ + 1));
    }

    Token Next() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
        // at is taken after the blanks are skipped, so parse errors point at the token itself.
        Token t;
        t.at = i_;
        if (i_ >= s_.size()) return t;
        char c = s_[i_];
        auto two = [&](const char* p) { return s_.substr(i_, 2) == p; };
        // A string runs to the first matching closer and there is no escape, so a closer can never
        // appear inside. Brackets close with ']' and may hold quotes of either kind.
        if (c == '\'' || c == '"' || c == '[') {
            char close = c == '[' ? ']' : c;
            size_t end = s_.find(close, i_ + 1);
            if (end == std::string_view::npos) Fail();
            t.kind = Tok::String;
            t.text = std::string(s_.substr(i_ + 1, end - i_ - 1));
            i_ = end + 1;
            return t;
        }
        // The date body is kept raw; Parser::DateLiteral reads it.
        if (c == '{') {
            size_t end = s_.find('}', i_ + 1);
            if (end == std::string_view::npos) Fail();
            t.kind = Tok::DateLit;
            t.text = std::string(s_.substr(i_ + 1, end - i_ - 1));
            i_ = end + 1;
            return t;
        }
        // A number starts with a digit, or with a dot followed by a digit (.5). Every digit and
        // dot after that is swallowed, so 1.2.3 becomes one token, which Primary's from_chars then
        // refuses.
        if ((c >= '0' && c <= '9') || (c == '.' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9')) {
            size_t start = i_;
            while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.')) ++i_;
            t.kind = Tok::Number;
            t.text = std::string(s_.substr(start, i_ - start));
            return t;
        }
        // Any other dot opens a dotted word that runs to the next dot and is read without regard
        // to case: .and., .T., .y. An unknown word fails.
        if (c == '.') {
            size_t end = s_.find('.', i_ + 1);
            if (end == std::string_view::npos) Fail();
            std::string word = ToUpperAscii(s_.substr(i_ + 1, end - i_ - 1));
            i_ = end + 1;
            if (word == "AND") t.kind = Tok::And;
            else if (word == "OR") t.kind = Tok::Or;
            else if (word == "NOT") t.kind = Tok::Not;
            else if (word == "T" || word == "Y") t.kind = Tok::True;
            else if (word == "F" || word == "N") t.kind = Tok::False;
            else Fail();
            return t;
        }
        if (IsNameStart(c)) {
            size_t start = i_;
            while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
            t.text = ToUpperAscii(s_.substr(start, i_ - start));
            // Bare AND, OR and NOT are operators, so no field can be reached by those names.
            if (t.text == "AND") t.kind = Tok::And;
            else if (t.text == "OR") t.kind = Tok::Or;
            else if (t.text == "NOT") t.kind = Tok::Not;
            else t.kind = Tok::Name;
            return t;
        }
        struct Op { const char* text; Tok kind; };
        // Two-character operators come first, so <= is not read as < then =, == not as = =, ** not
        // as * *, and != not as ! then =.
        static const Op ops[] = {
            {"->", Tok::Arrow}, {"==", Tok::ExactEq}, {"<>", Tok::Ne}, {"!=", Tok::Ne}, {"<=", Tok::Le},
            {">=", Tok::Ge}, {"**", Tok::Power}, {"(", Tok::LParen}, {")", Tok::RParen}, {",", Tok::Comma},
            {"+", Tok::Plus}, {"-", Tok::Minus}, {"*", Tok::Star}, {"/", Tok::Slash}, {"%", Tok::Percent},
            {"^", Tok::Power}, {"=", Tok::Eq}, {"#", Tok::Ne}, {"<", Tok::Lt}, {">", Tok::Gt},
            {"$", Tok::Contains}, {"!", Tok::Not},
        };
        for (const Op& op : ops) {
            size_t n = std::strlen(op.text);
            // two() compares substr(i_, 2), which is shorter at the last character, so a
            // two-character operator cannot match there.
            if (n == 2 ? two(op.text) : c == op.text[0]) {
                i_ += n;
                t.kind = op.kind;
                return t;
            }
        }
        // No operator matched, so this character cannot begin any token.
        Fail();
    }

    std::string_view s_;
    std::string_view whole_;
    // Byte offset of the next unread character in s_.
    size_t i_ = 0;
};

// ---------------------------------------------------------------- helpers

std::string Spaces(size_t n) { return std::string(n, ' '); }

// Strips trailing NUL bytes as well as spaces, so TRIM of a NUL-padded value loses the padding
// too.
std::string RightTrim(std::string s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
    s.resize(n);
    return s;
}

// Strips leading spaces only; NUL bytes and tabs stay.
std::string LeftTrim(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// Numbers as STR() writes them: rounded half away from zero to `decimals`,
// right-aligned in `width`; asterisks when the whole part does not fit.
std::string StrOf(double v, int width, int decimals) {
    // A width of zero or less gives an empty string.
    if (width <= 0) return {};
    if (decimals < 0) decimals = 0;
    // Tries the requested decimals first and drops one decimal at a time until the text fits. Only
    // when it overflows with no decimals does it fill with asterisks. Example: STR(123.456, 5, 2)
    // tries 123.46 (6 chars), then 123.5, which fits exactly; STR(123.456, 2) gives **.
    for (int dec = decimals;; --dec) {
        double scale = std::pow(10.0, dec);
        double r = std::round(v * scale) / scale;
        char buf[400];
        // Fixed format with exactly dec digits after the point; when dec is 0 there is no point at
        // all.
        auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, dec);
        std::string s(buf, res.ptr);
        // A minus followed only by zeros and a point is dropped: STR(-0.001, 5, 2) gives " 0.00".
        if (s == "-0" || (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos))
            s.erase(0, 1);  // no negative zero
        // Right-aligned with leading spaces up to width.
        if (int(s.size()) <= width) return Spaces(size_t(width) - s.size()) + s;
        if (dec == 0) return std::string(size_t(width), '*');
    }
}

// Left-pads with zeros to n digits and never cuts: Digits(7, 2) is "07" and Digits(12345, 4) stays
// "12345".
std::string Digits(int v, int n) {
    std::string s = std::to_string(v);
    if (int(s.size()) < n) s.insert(0, size_t(n - int(s.size())), '0');
    return s;
}

}  // namespace

// ---------------------------------------------------------------- tree

struct XbaseExpression::Node {
    // Const holds a literal, FieldRef a field index, Unary and Binary an operator with one or two
    // operands, and Call a function with its arguments.
    enum Kind : uint8_t {
        Const, FieldRef, Unary, Binary, Call,
    } kind = Const;
    // Fixed at parse time; Eval relies on it and does not recheck operand types.
    XbaseValue::Type type = XbaseValue::Character;
    // Known only when every part has a parse-time length, such as a character field's width or
    // LEFT with a constant count.
    int length = -1;  // character results: fixed length, or -1
    XbaseValue value; // Const
    int field = -1;   // FieldRef
    // For Unary, Not or Minus; for Binary, the operator token.
    Tok op = Tok::End;
    // This can differ from the written name: DTOC(d, 1) is stored as DTOS.
    std::string func; // Call: canonical name
    // Operands in order: one for Unary, left and right for Binary, and the call's arguments for
    // Call.
    std::vector<std::unique_ptr<Node>> args;
};

namespace {

using Node = XbaseExpression::Node;
using NodePtr = std::unique_ptr<Node>;

// Order matters for abbreviations, because the first function that a shortened name fits is
// chosen.
const char* const kFunctions[] = {
    "UPPER", "LOWER", "LEFT", "RIGHT", "SUBSTR", "TRIM", "RTRIM", "LTRIM", "ALLTRIM", "PADL", "PADR",
    "PADC", "STR", "VAL", "DTOS", "DTOC", "CTOD", "YEAR", "MONTH", "DAY", "IIF", "EMPTY", "DELETED",
    "RECNO", "BINTOC", "TTOC",
};

// xBase accepts a function name cut to its first four letters or more.
const char* CanonicalFunction(const std::string& name) {
    // Functions are tried in list order. A name equal to one, or a prefix of it four or more
    // letters long, picks it: SUBS gives SUBSTR and DELE gives DELETED. The name must already be
    // upper case, as the lexer makes it.
    for (const char* f : kFunctions) {
        size_t n = std::strlen(f);
        if (name == f) return f;
        if (name.size() >= 4 && name.size() < n && std::strncmp(f, name.c_str(), name.size()) == 0) return f;
    }
    // IF is checked only after the list, so it is the only two-letter name accepted.
    if (name == "IF") return "IIF";
    return nullptr;
}

// Recursive descent with one method per level, from loosest to tightest: OR, AND, NOT, one
// comparison, + and -, then * / % and power, then unary sign, then Primary. Each level checks its
// operands' types and fails with the whole expression and a position, so any tree it returns is
// well typed.
class Parser {
public:
    // The alias is upper-cased once so it compares directly with the upper-case name tokens.
    Parser(std::vector<Token> tokens, const std::vector<XbaseField>& fields, std::string_view alias,
           std::string_view whole)
        : t_(std::move(tokens)), fields_(fields), alias_(ToUpperAscii(alias)), whole_(whole) {}

    // Tokens left after a complete expression fail, e.g. "A B" fails at B.
    NodePtr ParseAll() {
        NodePtr n = Or();
        if (Peek() != Tok::End) Fail();
        return n;
    }

private:
    [[noreturn]] void Fail(const std::string& why = {}) const {
        std::string m = "Cannot read the index expression \"" + std::string(whole_) + "\"";
        // pos_ is clamped to the last token, End, so a failure past the end still names a place;
        // an End token is reported as "at its end".
        const size_t at = t_[std::min(pos_, t_.size() - 1)].at;
        m += t_[std::min(pos_, t_.size() - 1)].kind == Tok::End ? " at its end" : " at position " + std::to_string(at + 1);
        if (!why.empty()) m += ": " + why;
        throw Error(m);
    }
    Tok Peek() const { return t_[pos_].kind; }
    // Returns a reference into t_, which is never resized after construction, so the reference
    // stays valid.
    const Token& Take() { return t_[pos_++]; }
    bool Accept(Tok k) {
        if (Peek() != k) return false;
        ++pos_;
        return true;
    }
    void Expect(Tok k) {
        if (!Accept(k)) Fail();
    }

    static NodePtr Make(Node::Kind kind, XbaseValue::Type type, int length = -1) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->type = type;
        n->length = length;
        return n;
    }

    // OR and AND fold to the left: A .OR. B .OR. C becomes (A .OR. B) .OR. C.
    NodePtr Or() {
        NodePtr l = And();
        while (Accept(Tok::Or)) l = Logical(Tok::Or, std::move(l), And());
        return l;
    }
    NodePtr And() {
        NodePtr l = NotExpr();
        while (Accept(Tok::And)) l = Logical(Tok::And, std::move(l), NotExpr());
        return l;
    }
    NodePtr Logical(Tok op, NodePtr l, NodePtr r) {
        if (l->type != XbaseValue::Logical || r->type != XbaseValue::Logical) Fail("operands of different types");
        NodePtr n = Make(Node::Binary, XbaseValue::Logical);
        n->op = op;
        n->args.push_back(std::move(l));
        n->args.push_back(std::move(r));
        return n;
    }
    // NOT binds looser than comparison, so NOT A = B means NOT (A = B); it recurses, so NOT NOT A
    // is accepted.
    NodePtr NotExpr() {
        if (Accept(Tok::Not)) {
            NodePtr a = NotExpr();
            if (a->type != XbaseValue::Logical) Fail("operands of different types");
            NodePtr n = Make(Node::Unary, XbaseValue::Logical);
            n->op = Tok::Not;
            n->args.push_back(std::move(a));
            return n;
        }
        return Compare();
    }
    // Only one comparison is taken. In A = B = C the second = is left over and ParseAll fails on
    // it.
    NodePtr Compare() {
        NodePtr l = Additive();
        Tok k = Peek();
        if (k == Tok::Eq || k == Tok::ExactEq || k == Tok::Ne || k == Tok::Lt || k == Tok::Gt || k == Tok::Le ||
            k == Tok::Ge || k == Tok::Contains) {
            ++pos_;
            NodePtr r = Additive();
            // Date and DateTime may be compared with each other; every other pair must have the
            // same type, and $ needs character operands on both sides.
            bool sameClass = l->type == r->type ||
                             (l->type == XbaseValue::Date && r->type == XbaseValue::DateTime) ||
                             (l->type == XbaseValue::DateTime && r->type == XbaseValue::Date);
            if (!sameClass || (k == Tok::Contains && l->type != XbaseValue::Character)) Fail("operands of different types");
            NodePtr n = Make(Node::Binary, XbaseValue::Logical);
            n->op = k;
            n->args.push_back(std::move(l));
            n->args.push_back(std::move(r));
            return n;
        }
        return l;
    }
    // Character + or - character joins the two and adds known lengths (a 10-wide field plus 'X'
    // gives 11). Number with number gives a number, date + or - number gives a date, number + date
    // gives a date, and date - date gives days. Any other pair fails, number - date included.
    NodePtr Additive() {
        NodePtr l = Multiplicative();
        for (;;) {
            Tok k = Peek();
            if (k != Tok::Plus && k != Tok::Minus) return l;
            ++pos_;
            NodePtr r = Multiplicative();
            XbaseValue::Type type;
            int length = -1;
            if (l->type == XbaseValue::Character && r->type == XbaseValue::Character) {
                type = XbaseValue::Character;
                if (l->length >= 0 && r->length >= 0) length = l->length + r->length;
            } else if (l->type == XbaseValue::Numeric && r->type == XbaseValue::Numeric) {
                type = XbaseValue::Numeric;
            } else if (l->type == XbaseValue::Date && r->type == XbaseValue::Numeric) {
                type = XbaseValue::Date;
            } else if (k == Tok::Plus && l->type == XbaseValue::Numeric && r->type == XbaseValue::Date) {
                type = XbaseValue::Date;
            } else if (k == Tok::Minus && l->type == XbaseValue::Date && r->type == XbaseValue::Date) {
                type = XbaseValue::Numeric;
            } else {
                Fail("operands of different types");
            }
            NodePtr n = Make(Node::Binary, type, length);
            n->op = k;
            n->args.push_back(std::move(l));
            n->args.push_back(std::move(r));
            l = std::move(n);
        }
    }
    // *, /, % and power share one level and fold left, so 2^3^2 is (2^3)^2 = 64 and 2*3^2 is
    // (2*3)^2 = 36.
    NodePtr Multiplicative() {
        NodePtr l = Unary();
        for (;;) {
            Tok k = Peek();
            if (k != Tok::Star && k != Tok::Slash && k != Tok::Percent && k != Tok::Power) return l;
            ++pos_;
            NodePtr r = Unary();
            if (l->type != XbaseValue::Numeric || r->type != XbaseValue::Numeric) Fail("operands of different types");
            NodePtr n = Make(Node::Binary, XbaseValue::Numeric);
            n->op = k;
            n->args.push_back(std::move(l));
            n->args.push_back(std::move(r));
            l = std::move(n);
        }
    }
    // Unary minus binds tighter than power, so -2^2 is (-2)^2 = 4. Unary plus is dropped without a
    // type check, so +X is X for any type.
    NodePtr Unary() {
        if (Accept(Tok::Minus)) {
            NodePtr a = Unary();
            if (a->type != XbaseValue::Numeric) Fail("operands of different types");
            NodePtr n = Make(Node::Unary, XbaseValue::Numeric);
            n->op = Tok::Minus;
            n->args.push_back(std::move(a));
            return n;
        }
        if (Accept(Tok::Plus)) return Unary();
        return Primary();
    }

    NodePtr Primary() {
        // Take advances before the switch; the default case steps back so the error names this
        // token.
        const Token& t = Take();
        switch (t.kind) {
        case Tok::LParen: {
            NodePtr n = Or();
            Expect(Tok::RParen);
            return n;
        }
        case Tok::String: {
            // A literal's length is its byte count, which gives concatenations and functions over
            // it a known length.
            NodePtr n = Make(Node::Const, XbaseValue::Character, int(t.text.size()));
            n->value = XbaseValue::Char(t.text);
            return n;
        }
        case Tok::Number: {
            double v = 0;
            // The whole token must parse, so 1.2.3 fails here.
            auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
            if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) Fail();
            NodePtr n = Make(Node::Const, XbaseValue::Numeric);
            n->value = XbaseValue::Num(v);
            return n;
        }
        case Tok::True:
        case Tok::False: {
            NodePtr n = Make(Node::Const, XbaseValue::Logical);
            n->value = XbaseValue::Bool(t.kind == Tok::True);
            return n;
        }
        // {} gives day 0, the blank date.
        case Tok::DateLit: {
            NodePtr n = Make(Node::Const, XbaseValue::Date);
            n->value = XbaseValue::Dat(DateLiteral(t.text));
            return n;
        }
        case Tok::Name: {
            std::string name = t.text;
            // alias->field is accepted only with this expression's own alias or FIELD; the alias
            // is then ignored and the field is looked up as usual.
            if (Accept(Tok::Arrow)) {
                if (name != alias_ && name != "FIELD") Fail("another table's alias " + name);
                const Token& f = Take();
                if (f.kind != Tok::Name) Fail();
                return FieldNode(f.text);
            }
            // A name followed by ( is a call. Each argument is a full expression, and an empty
            // list is allowed.
            if (Peek() == Tok::LParen) {
                ++pos_;
                std::vector<NodePtr> args;
                if (!Accept(Tok::RParen)) {
                    do args.push_back(Or());
                    while (Accept(Tok::Comma));
                    Expect(Tok::RParen);
                }
                return CallNode(name, std::move(args));
            }
            return FieldNode(name);
        }
        default:
            --pos_;  // the token that cannot begin a value is the one to name
            Fail();
        }
    }

    // {^yyyy-mm-dd} and {^yyyy/mm/dd} read the year first. Without the caret the three numbers are
    // month, day, year, and a two-digit year goes into the 1900s: {12/31/99} gives 1999-12-31.
    // Blank text gives the blank date, and an invalid date fails.
    int32_t DateLiteral(const std::string& text) {
        std::string s = text;
        if (!s.empty() && s[0] == '^') s.erase(0, 1);
        size_t a = s.find_first_not_of(' ');
        if (a == std::string::npos) return 0;  // {} : the blank date
        int y = 0, m = 0, d = 0;
        if (std::sscanf(s.c_str(), "%d-%d-%d", &y, &m, &d) == 3 || std::sscanf(s.c_str(), "%d/%d/%d", &y, &m, &d) == 3) {
            if (text[0] != '^') {  // {mm/dd/yyyy}
                int mm = y, dd = m;
                y = d, m = mm, d = dd;
                if (y < 100) y += 1900;
            }
            if (ValidDate(y, m, d)) return DayNumber(y, m, d);
        }
        Fail("date constant {" + text + "}");
    }

    // Names match without regard to ASCII case and the first match wins; a character field's width
    // becomes the node's length.
    NodePtr FieldNode(const std::string& upperName) {
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (ToUpperAscii(fields_[i].Name) == upperName) {
                const XbaseField& f = fields_[i];
                NodePtr n = Make(Node::FieldRef, f.Type, f.Type == XbaseValue::Character ? f.Width : -1);
                n->field = int(i);
                return n;
            }
        }
        Fail("no field " + upperName);
    }

    // Only a literal number counts: any computed value, -3 included (a Unary node), leaves ok
    // false. The int cast truncates toward zero, so 3.9 counts as 3.
    static int ConstInt(const NodePtr& n, bool& ok) {
        ok = n->kind == Node::Const && n->type == XbaseValue::Numeric;
        return ok ? int(n->value.n) : 0;
    }

    NodePtr CallNode(const std::string& name, std::vector<NodePtr> args) {
        const char* f = CanonicalFunction(name);
        if (!f) Fail("unknown function " + name + "()");
        std::string fn = f;
        // type() also accepts a DateTime wherever a Date is asked for.
        auto need = [&](size_t lo, size_t hi) {
            if (args.size() < lo || args.size() > hi) Fail("wrong number of arguments to " + fn + "()");
        };
        auto type = [&](size_t i, XbaseValue::Type t) {
            if (args[i]->type != t && !(t == XbaseValue::Date && args[i]->type == XbaseValue::DateTime))
                Fail("wrong argument to " + fn + "()");
        };
        XbaseValue::Type result = XbaseValue::Character;
        int length = -1;
        bool ok = false;
        if (fn == "UPPER" || fn == "LOWER") {
            need(1, 1), type(0, XbaseValue::Character);
            // Byte-for-byte case maps keep the argument's length.
            length = args[0]->length;
        } else if (fn == "LEFT" || fn == "RIGHT") {
            need(2, 2), type(0, XbaseValue::Character), type(1, XbaseValue::Numeric);
            int n = ConstInt(args[1], ok);
            // With a 10-wide field, LEFT(NAME, 3) has length 3, LEFT(NAME, 20) has 10 and a count
            // of 0 or less has 0.
            if (ok && args[0]->length >= 0) length = std::max(0, std::min(n, args[0]->length));
        } else if (fn == "SUBSTR") {
            need(2, 3), type(0, XbaseValue::Character), type(1, XbaseValue::Numeric);
            if (args.size() == 3) type(2, XbaseValue::Numeric);
            bool okStart = false;
            // With a 10-wide field, SUBSTR(NAME, 4, 5) has min(5, 7) = 5 and SUBSTR(NAME, 8) has
            // 3; a start below 1 counts as 1.
            int start = ConstInt(args[1], okStart);
            if (args.size() == 3) {
                int n = ConstInt(args[2], ok);
                if (ok && okStart && args[0]->length >= 0)
                    length = std::max(0, std::min(n, args[0]->length - std::max(start, 1) + 1));
            } else if (okStart && args[0]->length >= 0) {
                length = std::max(0, args[0]->length - std::max(start, 1) + 1);
            }
        } else if (fn == "TRIM" || fn == "RTRIM" || fn == "LTRIM" || fn == "ALLTRIM") {
            // Trimming depends on the data, so the length stays unknown.
            need(1, 1), type(0, XbaseValue::Character);
        } else if (fn == "PADL" || fn == "PADR" || fn == "PADC") {
            // The length is the constant width alone (negative becomes 0), whatever the first
            // argument's length. The first argument must be character, and the fill argument too
            // when given.
            need(2, 3), type(1, XbaseValue::Numeric);
            if (args.size() == 3) type(2, XbaseValue::Character);
            if (args[0]->type != XbaseValue::Character) Fail("wrong argument to " + fn + "()");
            int n = ConstInt(args[1], ok);
            if (ok) length = std::max(0, n);
        } else if (fn == "STR") {
            need(1, 3), type(0, XbaseValue::Numeric);
            for (size_t i = 1; i < args.size(); ++i) type(i, XbaseValue::Numeric);
            // The default width is 10; a constant width sets the length, and a computed one leaves
            // it unknown. The decimals argument does not change it.
            length = 10;
            if (args.size() >= 2) length = ConstInt(args[1], ok), length = ok ? length : -1;
        } else if (fn == "VAL") {
            need(1, 1), type(0, XbaseValue::Character);
            result = XbaseValue::Numeric;
        } else if (fn == "DTOS") {
            need(1, 1), type(0, XbaseValue::Date);
            length = 8;
        } else if (fn == "DTOC") {
            need(1, 2), type(0, XbaseValue::Date);
            length = 8;
            if (args.size() == 2) {
                if (ConstInt(args[1], ok) != 1 || !ok) Fail("wrong argument to DTOC()");
                fn = "DTOS";  // DTOC(d, 1) is the sortable YYYYMMDD form
            }
        } else if (fn == "CTOD") {
            need(1, 1), type(0, XbaseValue::Character);
            result = XbaseValue::Date;
        } else if (fn == "YEAR" || fn == "MONTH" || fn == "DAY") {
            need(1, 1), type(0, XbaseValue::Date);
            result = XbaseValue::Numeric;
        } else if (fn == "IIF") {
            // Both branches must have the same type. The length is kept only when both branches
            // agree on it, so a known and an unknown length give unknown.
            need(3, 3), type(0, XbaseValue::Logical);
            if (args[1]->type != args[2]->type) Fail("IIF() branches of different types");
            result = args[1]->type;
            if (args[1]->length == args[2]->length) length = args[1]->length;
        } else if (fn == "EMPTY") {
            need(1, 1);
            result = XbaseValue::Logical;
        } else if (fn == "DELETED") {
            need(0, 0);
            result = XbaseValue::Logical;
        } else if (fn == "RECNO") {
            need(0, 0);
            result = XbaseValue::Numeric;
        } else if (fn == "BINTOC") {
            need(1, 2), type(0, XbaseValue::Numeric);
            length = 4;
            if (args.size() == 2) {
                length = ConstInt(args[1], ok);
                // Only 1, 2 or 4 bytes, given as a constant.
                if (!ok || (length != 1 && length != 2 && length != 4)) Fail("BINTOC() size");
            }
        } else if (fn == "TTOC") {
            need(2, 2), type(0, XbaseValue::Date);
            // Only TTOC(x, 1), the 14-character YYYYMMDDhhmmss form, is accepted.
            if (ConstInt(args[1], ok) != 1 || !ok) Fail("TTOC() without the sortable form");
            length = 14;
        }
        // A length is kept only for character results.
        NodePtr n = Make(Node::Call, result, result == XbaseValue::Character ? length : -1);
        n->func = fn;
        n->args = std::move(args);
        return n;
    }

    std::vector<Token> t_;
    size_t pos_ = 0;
    // A reference: the Parser lives only inside Parse, while the caller's field list is alive.
    const std::vector<XbaseField>& fields_;
    std::string alias_;
    std::string_view whole_;
};

// ---------------------------------------------------------------- evaluation

bool IsBlank(const XbaseValue& v) {
    // Character values are blank when empty or all spaces, numbers when 0, dates and date-times
    // when 0, and logicals when false.
    switch (v.type) {
    case XbaseValue::Character: return v.s.find_first_not_of(' ') == std::string::npos;
    case XbaseValue::Numeric: return v.n == 0;
    case XbaseValue::Date: return v.day == 0;
    case XbaseValue::DateTime: return v.ms == 0;
    case XbaseValue::Logical: return !v.b;
    }
    // Any type not listed counts as blank.
    return true;
}

// A DateTime gives its day by integer division, and 0 ms gives the blank day 0.
int32_t DayOf(const XbaseValue& v) {
    if (v.type == XbaseValue::DateTime) return v.ms == 0 ? 0 : int32_t(v.ms / kMsPerDay);
    return v.day;
}

// The branch is chosen by a's type; the parser has already made b compatible. Character values
// compare bytewise with the shorter first on a tie ("AB" < "ABC"), and false sorts before true.
// Dates and date-times compare in milliseconds, with a Date counted as midnight of its day.
int CompareValues(const XbaseValue& a, const XbaseValue& b) {
    switch (a.type) {
    case XbaseValue::Character: {
        int c = std::memcmp(a.s.data(), b.s.data(), std::min(a.s.size(), b.s.size()));
        if (c != 0) return c < 0 ? -1 : 1;
        return a.s.size() < b.s.size() ? -1 : a.s.size() > b.s.size() ? 1 : 0;
    }
    case XbaseValue::Numeric: return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
    case XbaseValue::Logical: return int(a.b) - int(b.b);
    default: {
        int64_t x = a.type == XbaseValue::DateTime ? a.ms : int64_t(a.day) * kMsPerDay;
        int64_t y = b.type == XbaseValue::DateTime ? b.ms : int64_t(b.day) * kMsPerDay;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    }
}

// Declared ahead because EvalCall and Eval call each other.
XbaseValue Eval(const Node& n, const XbaseRecord& rec, const CodePage& cp);

XbaseValue EvalCall(const Node& n, const XbaseRecord& rec, const CodePage& cp) {
    const std::string& f = n.func;
    // arg evaluates its operand on every call, so num(i) called twice evaluates that argument
    // twice.
    auto arg = [&](size_t i) { return Eval(*n.args[i], rec, cp); };
    auto num = [&](size_t i) { return arg(i).n; };
    if (f == "DELETED") return XbaseValue::Bool(rec.Deleted());
    if (f == "RECNO") return XbaseValue::Num(double(rec.RecNo()));
    // Only the chosen branch is evaluated.
    if (f == "IIF") return arg(0).b ? arg(1) : arg(2);
    if (f == "EMPTY") return XbaseValue::Bool(IsBlank(arg(0)));
    if (f == "UPPER" || f == "LOWER") {
        XbaseValue v = arg(0);
        // The maps are cached, so only the first UPPER or LOWER on a code page builds them.
        const CaseMaps& m = CaseMapsFor(cp);
        const uint8_t* map = f == "UPPER" ? m.upper : m.lower;
        for (char& c : v.s) c = char(map[uint8_t(c)]);
        return v;
    }
    // Counts and starts are rounded to the nearest integer. At run time the result follows the
    // string actually given and may be shorter than the parse-time length: SUBSTR("HELLO", 2, 3)
    // gives "ELL" and SUBSTR("HELLO", 9) gives "".
    if (f == "LEFT" || f == "RIGHT" || f == "SUBSTR") {
        std::string s = arg(0).s;
        long long len = 0, start = 0;
        if (f == "LEFT") {
            len = std::llround(num(1));
        } else if (f == "RIGHT") {
            len = std::llround(num(1));
            len = std::max(0LL, std::min<long long>(len, (long long)s.size()));
            start = (long long)s.size() - len;
        } else {
            start = std::llround(num(1)) - 1;
            if (start < 0) start = 0;
            len = n.args.size() == 3 ? std::llround(num(2)) : (long long)s.size();
        }
        // A start past the end, or a count of zero or less, gives an empty string; substr itself
        // cuts a count that runs past the end.
        if (start >= (long long)s.size() || len <= 0) return XbaseValue::Char({});
        return XbaseValue::Char(s.substr(size_t(start), size_t(len)));
    }
    if (f == "TRIM" || f == "RTRIM") return XbaseValue::Char(RightTrim(arg(0).s));
    if (f == "LTRIM") return XbaseValue::Char(LeftTrim(arg(0).s));
    if (f == "ALLTRIM") return XbaseValue::Char(LeftTrim(RightTrim(arg(0).s)));
    if (f == "PADL" || f == "PADR" || f == "PADC") {
        std::string s = arg(0).s;
        // The width is rounded, and a negative width becomes 0.
        long long w = std::max(0LL, std::llround(num(1)));
        char fill = n.args.size() == 3 ? (arg(2).s.empty() ? ' ' : arg(2).s[0]) : ' ';
        // When the string is too long, PADL keeps the rightmost w bytes and PADR and PADC the
        // leftmost.
        if ((long long)s.size() >= w) return XbaseValue::Char(f == "PADL" ? s.substr(s.size() - size_t(w)) : s.substr(0, size_t(w)));
        size_t pad = size_t(w) - s.size();
        if (f == "PADL") return XbaseValue::Char(std::string(pad, fill) + s);
        if (f == "PADR") return XbaseValue::Char(s + std::string(pad, fill));
        // An odd pad puts the extra byte on the right: PADC("AB", 5) is " AB  ". The fill is the
        // first byte of the third argument, or a space when it is absent or empty.
        return XbaseValue::Char(std::string(pad / 2, fill) + s + std::string(pad - pad / 2, fill));
    }
    if (f == "STR") {
        // The defaults are width 10 and no decimals, as at parse time.
        int width = n.args.size() >= 2 ? int(std::llround(num(1))) : 10;
        int dec = n.args.size() >= 3 ? int(std::llround(num(2))) : 0;
        return XbaseValue::Char(StrOf(num(0), width, dec));
    }
    if (f == "VAL") {
        // Leading spaces and one '+' are skipped, then the longest numeric prefix is read; text
        // that is not a number gives 0. VAL(" 12.5kg") is 12.5.
        std::string s = LeftTrim(arg(0).s);
        double v = 0;
        const char* b = s.data();
        const char* e = s.data() + s.size();
        if (b != e && *b == '+') ++b;
        std::from_chars(b, e, v);
        return XbaseValue::Num(v);
    }
    if (f == "DTOS") {
        int32_t d = DayOf(arg(0));
        // The blank date gives eight spaces, so the key keeps its eight-byte length.
        if (d == 0) return XbaseValue::Char(Spaces(8));
        int y, m, dd;
        CivilFromDayNumber(d, y, m, dd);
        return XbaseValue::Char(Digits(y, 4) + Digits(m, 2) + Digits(dd, 2));
    }
    if (f == "DTOC") {
        int32_t d = DayOf(arg(0));
        // mm/dd/yy; a blank date keeps the same shape filled with spaces.
        if (d == 0) return XbaseValue::Char("  /  /  ");
        int y, m, dd;
        CivilFromDayNumber(d, y, m, dd);
        return XbaseValue::Char(Digits(m, 2) + "/" + Digits(dd, 2) + "/" + Digits(y % 100, 2));
    }
    if (f == "TTOC") {
        XbaseValue v = arg(0);
        // A plain Date counts as midnight of its day, so TTOC of a date ends in 000000.
        int64_t ms = v.type == XbaseValue::DateTime ? v.ms : int64_t(v.day) * kMsPerDay;
        if (ms == 0) return XbaseValue::Char(Spaces(14));
        int y, m, dd;
        CivilFromDayNumber(int32_t(ms / kMsPerDay), y, m, dd);
        int64_t t = (ms % kMsPerDay) / 1000;
        return XbaseValue::Char(Digits(y, 4) + Digits(m, 2) + Digits(dd, 2) + Digits(int(t / 3600), 2) +
                                Digits(int(t / 60 % 60), 2) + Digits(int(t % 60), 2));
    }
    if (f == "CTOD") {
        std::string s = LeftTrim(arg(0).s);
        int m = 0, d = 0, y = 0;
        char tail = 0;
        // Reads month/day/year. Fewer than three numbers give the blank date, text after the year
        // is ignored, two-digit years go into the 1900s, and an invalid date is blank.
        if (std::sscanf(s.c_str(), "%d/%d/%d%c", &m, &d, &y, &tail) < 3) return XbaseValue::Dat(0);
        if (y < 100) y += 1900;
        return XbaseValue::Dat(ValidDate(y, m, d) ? DayNumber(y, m, d) : 0);
    }
    if (f == "YEAR" || f == "MONTH" || f == "DAY") {
        int32_t d = DayOf(arg(0));
        // A blank date gives 0 for YEAR, MONTH and DAY.
        if (d == 0) return XbaseValue::Num(0);
        int y, m, dd;
        CivilFromDayNumber(d, y, m, dd);
        return XbaseValue::Num(f == "YEAR" ? y : f == "MONTH" ? m : dd);
    }
    if (f == "BINTOC") {
        int size = n.args.size() == 2 ? int(std::llround(num(1))) : 4;
        int64_t v = std::llround(num(0));
        // The value is rounded, its top bit (for the chosen size) is flipped, and the bytes are
        // written most significant first, so negatives sort before positives bytewise. With 4
        // bytes, 1 gives 80 00 00 01 and -1 gives 7F FF FF FF; bits above the size are shifted out
        // unused.
        uint64_t u = uint64_t(v) ^ (uint64_t(1) << (size * 8 - 1));
        std::string out(size_t(size), '\0');
        for (int i = size - 1; i >= 0; --i, u >>= 8) out[size_t(i)] = char(u & 0xFF);
        return XbaseValue::Char(out);
    }
    // Reached only for a name that none of the branches above handles.
    throw Error("Cannot evaluate " + f + "()");
}

XbaseValue Eval(const Node& n, const XbaseRecord& rec, const CodePage& cp) {
    switch (n.kind) {
    case Node::Const: return n.value;
    case Node::FieldRef: return rec.Field(n.field);
    case Node::Call: return EvalCall(n, rec, cp);
    case Node::Unary: {
        XbaseValue a = Eval(*n.args[0], rec, cp);
        if (n.op == Tok::Not) return XbaseValue::Bool(!a.b);
        return XbaseValue::Num(-a.n);
    }
    case Node::Binary: break;
    }
    // AND and OR evaluate the right side only when the left does not already decide the result.
    if (n.op == Tok::And) {
        if (!Eval(*n.args[0], rec, cp).b) return XbaseValue::Bool(false);
        return XbaseValue::Bool(Eval(*n.args[1], rec, cp).b);
    }
    if (n.op == Tok::Or) {
        if (Eval(*n.args[0], rec, cp).b) return XbaseValue::Bool(true);
        return XbaseValue::Bool(Eval(*n.args[1], rec, cp).b);
    }
    XbaseValue a = Eval(*n.args[0], rec, cp);
    XbaseValue b = Eval(*n.args[1], rec, cp);
    switch (n.op) {
    case Tok::Plus:
        if (a.type == XbaseValue::Character) return XbaseValue::Char(a.s + b.s);
        // Days are rounded, and a blank date stays blank whatever is added to it.
        if (a.type == XbaseValue::Date) return XbaseValue::Dat(a.day == 0 ? 0 : a.day + int32_t(std::llround(b.n)));
        if (b.type == XbaseValue::Date) return XbaseValue::Dat(b.day == 0 ? 0 : b.day + int32_t(std::llround(a.n)));
        return XbaseValue::Num(a.n + b.n);
    case Tok::Minus:
        // "AB  " - "CD" gives "ABCD  ": the result's length is the sum, as the parser expects.
        if (a.type == XbaseValue::Character) {
            // The left side's trailing blanks move to the end of the result.
            std::string left = RightTrim(a.s);
            size_t moved = a.s.size() - left.size();
            return XbaseValue::Char(left + b.s + Spaces(moved));
        }
        // The difference of two dates is a plain number of days.
        if (a.type == XbaseValue::Date && b.type == XbaseValue::Date) return XbaseValue::Num(double(a.day) - double(b.day));
        if (a.type == XbaseValue::Date) return XbaseValue::Dat(a.day == 0 ? 0 : a.day - int32_t(std::llround(b.n)));
        return XbaseValue::Num(a.n - b.n);
    case Tok::Star: return XbaseValue::Num(a.n * b.n);
    // Division and % by zero give 0 instead of infinity or NaN.
    case Tok::Slash: return XbaseValue::Num(b.n == 0 ? 0 : a.n / b.n);
    case Tok::Percent: return XbaseValue::Num(b.n == 0 ? 0 : std::fmod(a.n, b.n));
    case Tok::Power: return XbaseValue::Num(std::pow(a.n, b.n));
    // a $ b is true when a occurs in b, so an empty left side is always contained.
    case Tok::Contains: return XbaseValue::Bool(b.s.find(a.s) != std::string::npos);
    // "ABC" = "AB" is true, "AB" = "ABC" is false, and any string = "" is true.
    case Tok::Eq:
    case Tok::Ne: {
        bool eq;
        if (a.type == XbaseValue::Character)  // SET EXACT OFF: the right side's length decides
            eq = a.s.size() >= b.s.size() && a.s.compare(0, b.s.size(), b.s) == 0;
        else
            eq = CompareValues(a, b) == 0;
        return XbaseValue::Bool(n.op == Tok::Eq ? eq : !eq);
    }
    case Tok::ExactEq:
        // == ignores trailing blanks on both sides: "AB " == "AB" is true.
        if (a.type == XbaseValue::Character) return XbaseValue::Bool(RightTrim(a.s) == RightTrim(b.s));
        return XbaseValue::Bool(CompareValues(a, b) == 0);
    case Tok::Lt: return XbaseValue::Bool(CompareValues(a, b) < 0);
    case Tok::Gt: return XbaseValue::Bool(CompareValues(a, b) > 0);
    case Tok::Le: return XbaseValue::Bool(CompareValues(a, b) <= 0);
    case Tok::Ge: return XbaseValue::Bool(CompareValues(a, b) >= 0);
    default: break;
    }
    // Reached only for an operator that no case above handles.
    throw Error("Cannot evaluate the index expression");
}

}  // namespace

XbaseExpression XbaseExpression::Parse(std::string_view text, const std::vector<XbaseField>& fields,
                                       std::string_view alias, const CodePage& codepage) {
    std::string trimmed(text);
    while (!trimmed.empty() && (trimmed.back() == '\0' || trimmed.back() == ' ')) trimmed.pop_back();
    if (trimmed.find_first_not_of(' ') == std::string::npos) throw Error("The index expression is empty");
    Lexer lexer(trimmed, trimmed);
    Parser parser(lexer.All(), fields, alias, trimmed);
    XbaseExpression e;
    e.text_ = trimmed;
    e.root_ = parser.ParseAll();
    // Only a pointer is kept, so the code page must outlive the expression.
    e.codepage_ = &codepage;
    return e;
}

XbaseExpression::XbaseExpression(XbaseExpression&&) noexcept = default;
XbaseExpression& XbaseExpression::operator=(XbaseExpression&&) noexcept = default;
XbaseExpression::~XbaseExpression() = default;

// Needs an expression that holds a tree; a moved-from one has a null root_.
XbaseValue XbaseExpression::Evaluate(const XbaseRecord& record) const { return Eval(*root_, record, *codepage_); }
XbaseValue::Type XbaseExpression::ResultType() const { return root_->type; }
// Returns -1 for non-character results and for character results whose length is not fixed at
// parse time.
int XbaseExpression::ResultLength() const { return root_->type == XbaseValue::Character ? root_->length : -1; }

}  // namespace engine
