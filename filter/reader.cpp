/*
 * Reads filter text in two stages. Lexer::Next cuts the text into tokens. Parser builds a
 * SyntaxTree from them by recursive descent: an OR of AND-terms, each an optionally negated
 * relation. Binder then resolves the names in that tree against the field list and converts each
 * constant to its field's type, giving a FilterTree. Both trees keep their nodes in one vector and
 * link them by index; children are added before their parent, so the root is added last.
 * ReadFilter runs ParseFilter and then BindFilter, and every failure is thrown as engine::Error
 * built from a msg text.
 */
#include "filter/reader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <array>
#include <utility>

#include "engine/core/codepage.h"
#include "engine/core/lettercase.h"

namespace filter {

using engine::Error;

// The first "%s" takes a and every later one takes b, so a two-slot pattern gets a then b. A lone
// '%' and any other pair are copied as they are.
std::string Format(const char* pattern, std::string_view a, std::string_view b) {
    std::string out;
    int arg = 0;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out.append(arg++ == 0 ? a : b);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Gives the operator's written form, for example in messages; an op outside the switch falls back
// to "=".
const char* OperatorText(CompareOp op) {
    switch (op) {
    case CompareOp::Eq: return "=";
    case CompareOp::Ne: return "<>";
    case CompareOp::Lt: return "<";
    case CompareOp::Gt: return ">";
    case CompareOp::Le: return "<=";
    case CompareOp::Ge: return ">=";
    }
    return "=";
}

// ---- characters -------------------------------------------------------------------

namespace {

// Code points of the upper half of code page 1251, sorted, with their codes.
struct AnsiTable {
    // Holds the pairs (code point, byte) for bytes 128–255, sorted by code point so AnsiCode can
    // binary-search them. Bytes that ToUnicode maps to U+FFFD are left out, so their code points
    // are never found.
    std::vector<std::pair<char32_t, uint8_t>> upper;
    AnsiTable() {
        const engine::CodePage& cp = engine::CodePage::Ansi();
        for (int b = 128; b < 256; ++b) {
            char32_t u = cp.ToUnicode(uint8_t(b));
            if (u != 0xFFFD) upper.emplace_back(u, uint8_t(b));
        }
        std::sort(upper.begin(), upper.end());
    }
};

}  // namespace

// Returns ASCII code points unchanged. Any other code point is looked up in the table, which is
// built on the first call; -1 means the code page has no byte for it.
int AnsiCode(char32_t cp) {
    if (cp < 128) return int(cp);
    static const AnsiTable table;
    auto it = std::lower_bound(table.upper.begin(), table.upper.end(), std::make_pair(cp, uint8_t(0)));
    if (it != table.upper.end() && it->first == cp) return it->second;
    return -1;
}

char32_t FoldCase(char32_t c) { return engine::FoldCase(c); }

bool SameName(std::string_view a, std::string_view b) { return engine::SameIgnoringCase(a, b); }

// ---- tokens -------------------------------------------------------------------------

namespace {

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(unsigned char c) { return IsAsciiLetter(c) || IsDigit(c) || c == '_'; }
bool IsNumberChar(unsigned char c) { return IsDigit(c) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e'; }

constexpr size_t kMaxConstantChars = 256;

}  // namespace

Token Lexer::Next() {
    while (pos_ < text_.size() && uint8_t(text_[pos_]) >= 1 && uint8_t(text_[pos_]) <= 32) ++pos_;
    Token t;
    // At the end of the text the token has only raw set, to an empty view at the text's end.
    if (pos_ >= text_.size()) {
        t.raw = text_.substr(text_.size());
        return t;
    }
    size_t start = pos_;
    unsigned char c = uint8_t(text_[pos_]);
    switch (c) {
    // A bracketed name runs to the first ']' and has no escape, so a name cannot hold ']'. "[]"
    // gives an empty name.
    case '[': {
        size_t close = text_.find(']', pos_ + 1);
        if (close == std::string_view::npos) throw Error(msg::kUnterminatedName);
        t.kind = TokenKind::BracketName;
        t.value = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        break;
    }
    // A doubled quote stands for one quote, so 'it''s' reads as it's. Characters are counted by
    // code point, and only the first 256 are kept, but the rest are still consumed up to the
    // closing quote.
    case '\'': {
        t.kind = TokenKind::Text;
        size_t chars = 0;
        size_t i = pos_ + 1;
        for (;;) {
            if (i >= text_.size()) throw Error(msg::kUnterminatedString);
            if (text_[i] == '\'') {
                if (i + 1 < text_.size() && text_[i + 1] == '\'') {
                    if (chars++ < kMaxConstantChars) t.value += '\'';
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            size_t from = i;
            engine::NextCodePoint(text_, i);
            if (chars++ < kMaxConstantChars) t.value.append(text_.substr(from, i - from));
        }
        pos_ = i;
        break;
    }
    case '=':
        t.kind = TokenKind::Operator;
        t.op = CompareOp::Eq;
        ++pos_;
        break;
    // Two-character operators are tried first, so "<=" and "<>" are never read as "<" followed by
    // another token.
    case '<':
        t.kind = TokenKind::Operator;
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '=') {
            t.op = CompareOp::Le;
            ++pos_;
        } else if (pos_ < text_.size() && text_[pos_] == '>') {
            t.op = CompareOp::Ne;
            ++pos_;
        } else {
            t.op = CompareOp::Lt;
        }
        break;
    case '>':
        t.kind = TokenKind::Operator;
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '=') {
            t.op = CompareOp::Ge;
            ++pos_;
        } else {
            t.op = CompareOp::Gt;
        }
        break;
    case '(':
        t.kind = TokenKind::LParen;
        ++pos_;
        break;
    case ')':
        t.kind = TokenKind::RParen;
        ++pos_;
        break;
    default:
        // A number is a '-' or a digit followed greedily by digits, signs, '.', 'E' or 'e', and is
        // not checked here. So "1-2" is one token and a lone "-" is a Number; the conversion in
        // the binder rejects such text later.
        if (c == '-' || IsDigit(c)) {
            t.kind = TokenKind::Number;
            ++pos_;
            while (pos_ < text_.size() && IsNumberChar(uint8_t(text_[pos_]))) ++pos_;
            t.value = std::string(text_.substr(start, pos_ - start));
            break;
        }
        // A name may start with an ASCII letter, '_' or a character whose code-page code is
        // 129–254, but only ASCII name characters continue it. A second non-ASCII letter therefore
        // starts a new token.
        size_t i = pos_;
        char32_t cp = engine::NextCodePoint(text_, i);
        int code = AnsiCode(cp);
        if (IsAsciiLetter(c) || c == '_' || (code >= 129 && code <= 254)) {
            t.kind = TokenKind::Name;
            pos_ = i;
            while (pos_ < text_.size() && IsNameChar(uint8_t(text_[pos_]))) ++pos_;
            t.value = std::string(text_.substr(start, pos_ - start));
            break;
        }
        // The message shows the offending character itself; a NUL is shown as "#0".
        std::string shown;
        if (cp == 0)
            shown = "#0";  // a NUL would cut the message short
        else
            engine::AppendUtf8(cp, shown);
        throw Error(Format(msg::kInvalidCharacter, shown));
    }
    // raw views text_, so it stays valid only while the filter text does.
    t.raw = text_.substr(start, pos_ - start);
    return t;
}

// ---- grammar -----------------------------------------------------------------------------

namespace {

// Matches keywords ignoring ASCII case, and only on Name tokens, so "[AND]" stays a field name.
bool IsWord(const Token& t, std::string_view word) {
    if (t.kind != TokenKind::Name || t.value.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char a = t.value[i];
        if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
        if (a != word[i]) return false;
    }
    return true;
}

// Precedence from loosest to tightest is OR, AND, NOT, then one relation. tok_ always holds the
// next unconsumed token.
class Parser {
public:
    explicit Parser(std::string_view text) : lexer_(text) {}

    SyntaxTree Run() {
        Advance();
        tree_.root = Expression();
        // The whole text must be consumed. For example, "A=1 B=2" stops before B and fails here.
        if (tok_.kind != TokenKind::End) throw Error(msg::kIncorrectlyTerminated);
        return std::move(tree_);
    }

private:
    void Advance() { tok_ = lexer_.Next(); }

    // Used in error messages: the raw text of the current token, or the message for the end of the
    // text.
    std::string Found() const {
        if (tok_.kind == TokenKind::End) return msg::kNothingFound;
        return Format(msg::kTokenFound, tok_.raw);
    }

    // Appends a node and returns its index, which the parent stores in items.
    int Add(SyntaxNode::Kind kind, std::vector<int> items = {}, std::string value = {}) {
        SyntaxNode n;
        n.kind = kind;
        n.items = std::move(items);
        n.value = std::move(value);
        tree_.nodes.push_back(std::move(n));
        return int(tree_.nodes.size() - 1);
    }

    // A single term is returned as it is. Two or more terms become one n-ary Or node, not a chain
    // of binary ones.
    int Expression() {
        int first = Term();
        if (!IsWord(tok_, "OR")) return first;
        std::vector<int> items{first};
        while (IsWord(tok_, "OR")) {
            Advance();
            items.push_back(Term());
        }
        return Add(SyntaxNode::Or, std::move(items));
    }

    int Term() {
        int first = Factor();
        if (!IsWord(tok_, "AND")) return first;
        std::vector<int> items{first};
        while (IsWord(tok_, "AND")) {
            Advance();
            items.push_back(Factor());
        }
        return Add(SyntaxNode::And, std::move(items));
    }

    // NOT covers one relation only: "NOT A=1 AND B" reads as (NOT A=1) AND B.
    int Factor() {
        if (IsWord(tok_, "NOT")) {
            Advance();
            int r = Relation();
            return Add(SyntaxNode::Not, {r});
        }
        return Relation();
    }

    // A lone operand still becomes a Relation node, with hasOperator false. The binder accepts
    // only a boolean field or a parenthesised group there.
    int Relation() {
        int a = Operand();
        if (tok_.kind != TokenKind::Operator) return Add(SyntaxNode::Relation, {a});
        CompareOp op = tok_.op;
        Advance();
        int b = Operand();
        int r = Add(SyntaxNode::Relation, {a, b});
        tree_.nodes[size_t(r)].hasOperator = true;
        tree_.nodes[size_t(r)].op = op;
        return r;
    }

    int Operand() {
        switch (tok_.kind) {
        case TokenKind::Name: {
            // NULL, TRUE and FALSE are keywords only when written bare; their node keeps the
            // written text as its value.
            SyntaxNode::Kind k = IsWord(tok_, "NULL")    ? SyntaxNode::Null
                                 : IsWord(tok_, "TRUE")  ? SyntaxNode::True
                                 : IsWord(tok_, "FALSE") ? SyntaxNode::False
                                                         : SyntaxNode::Name;
            std::string v = std::move(tok_.value);
            Advance();
            return Add(k, {}, std::move(v));
        }
        case TokenKind::BracketName:
        case TokenKind::Text:
        case TokenKind::Number: {
            SyntaxNode::Kind k = tok_.kind == TokenKind::BracketName ? SyntaxNode::BracketName
                                 : tok_.kind == TokenKind::Text      ? SyntaxNode::Text
                                                                     : SyntaxNode::Number;
            std::string v = std::move(tok_.value);
            Advance();
            return Add(k, {}, std::move(v));
        }
        case TokenKind::LParen: {
            // depth_ counts open parentheses and limits nesting to kMaxNesting.
            if (++depth_ > kMaxNesting) throw Error(msg::kTooComplex);
            Advance();
            int e = Expression();
            if (tok_.kind != TokenKind::RParen) throw Error(Format(msg::kParenExpected, Found()));
            Advance();
            --depth_;
            return Add(SyntaxNode::Group, {e});
        }
        default:
            throw Error(Format(msg::kExpressionExpected, Found()));
        }
    }

    Lexer lexer_;
    Token tok_;
    SyntaxTree tree_;
    int depth_ = 0;
};

}  // namespace

SyntaxTree ParseFilter(std::string_view text) { return Parser(text).Run(); }

// ---- meaning ---------------------------------------------------------------------------------

namespace {

bool IsNameNode(const SyntaxNode& n) { return n.kind == SyntaxNode::Name || n.kind == SyntaxNode::BracketName; }

// Swapping the two sides of a comparison flips the order operators, so 5<AGE becomes AGE>5; "="
// and "<>" stay as they are.
CompareOp Mirror(CompareOp op) {
    switch (op) {
    case CompareOp::Lt: return CompareOp::Gt;
    case CompareOp::Gt: return CompareOp::Lt;
    case CompareOp::Le: return CompareOp::Ge;
    case CompareOp::Ge: return CompareOp::Le;
    default: return op;
    }
}

// The first `limit` characters of UTF-8 text.
std::string FirstChars(std::string_view s, size_t limit) {
    size_t i = 0, n = 0;
    while (i < s.size() && n < limit) {
        engine::NextCodePoint(s, i);
        ++n;
    }
    return std::string(s.substr(0, i));
}

// Walks the syntax tree from its root and appends FilterTree nodes children-first. It holds
// references to its arguments, so it is run at once and dropped.
class Binder {
public:
    Binder(const SyntaxTree& syntax, const std::vector<FieldRef>& fields, const std::string& component,
           const engine::RegionalSettings& rs, ReadOptions options)
        : st_(syntax), fields_(fields), component_(component), rs_(rs), options_(options) {}

    FilterTree Run() {
        out_.root = Bind(st_.root);
        return std::move(out_);
    }

private:
    const SyntaxNode& Node(int i) const { return st_.nodes[size_t(i)]; }

    int Add(FilterNode n) {
        out_.nodes.push_back(std::move(n));
        return int(out_.nodes.size() - 1);
    }

    int Bind(int index) {
        const SyntaxNode& n = Node(index);
        switch (n.kind) {
        case SyntaxNode::Or:
        case SyntaxNode::And: {
            FilterNode f;
            f.kind = n.kind == SyntaxNode::Or ? FilterNode::Or : FilterNode::And;
            for (int item : n.items) f.children.push_back(Bind(item));
            return Add(std::move(f));
        }
        case SyntaxNode::Not: {
            FilterNode f;
            f.kind = FilterNode::Not;
            f.children.push_back(Bind(n.items[0]));
            return Add(std::move(f));
        }
        case SyntaxNode::Relation: return BindRelation(n);
        default: throw Error(msg::kIncorrectlyFormed);
        }
    }

    // Returns the first field whose name matches ignoring case. An unknown name throws, with the
    // component name in the message.
    int Lookup(const std::string& name) const {
        for (size_t i = 0; i < fields_.size(); ++i)
            if (SameName(fields_[i].Name, name)) return int(i);
        throw Error(Format(msg::kFieldNotFound, component_, name));
    }

    int BindRelation(const SyntaxNode& rel) {
        // Without an operator, a group is bound as its inner expression. A boolean field name
        // becomes "field <> false", so "ACTIVE" reads as ACTIVE <> FALSE.
        if (!rel.hasOperator) {
            const SyntaxNode& a = Node(rel.items[0]);
            if (a.kind == SyntaxNode::Group) return Bind(a.items[0]);
            if (!IsNameNode(a)) throw Error(msg::kIncorrectlyFormed);
            int f = Lookup(a.value);
            if (fields_[size_t(f)].Type != engine::ftBoolean)
                throw Error(Format(msg::kNotBoolean, fields_[size_t(f)].Name));
            FilterNode node;
            node.kind = FilterNode::ConstCompare;
            node.op = CompareOp::Ne;
            node.field = f;
            node.constant = engine::Value::MakeBool(false);
            return Add(std::move(node));
        }
        int ai = rel.items[0], bi = rel.items[1];
        CompareOp op = rel.op;
        // The name is moved to the left, and the operator mirrored to match.
        if (IsNameNode(Node(bi)) && !IsNameNode(Node(ai))) {
            std::swap(ai, bi);
            op = Mirror(op);
        }
        const SyntaxNode& a = Node(ai);
        const SyntaxNode& b = Node(bi);
        // When neither side is a name, a Text or Number on the left is still looked up as a field
        // name.
        if (!(IsNameNode(a) || a.kind == SyntaxNode::Text || a.kind == SyntaxNode::Number))
            throw Error(msg::kIncorrectlyFormed);
        FilterNode node;
        node.op = op;
        node.field = Lookup(a.value);
        if (IsNameNode(b)) {
            node.kind = FilterNode::FieldCompare;
            node.field2 = Lookup(b.value);
            node.caseInsensitive = options_.CaseInsensitive;
            return Add(std::move(node));
        }
        // NULL allows only "=" (blank) and "<>" (not blank); any other operator throws.
        if (b.kind == SyntaxNode::Null) {
            if (op != CompareOp::Eq && op != CompareOp::Ne) throw Error(msg::kNullOnly);
            node.kind = FilterNode::BlankTest;
            node.isBlank = op == CompareOp::Eq;
            return Add(std::move(node));
        }
        if (b.kind == SyntaxNode::Group) throw Error(msg::kIncorrectlyFormed);
        const FieldRef& field = fields_[size_t(node.field)];
        // Ignoring case applies only to "=" and "<>".
        node.caseInsensitive = options_.CaseInsensitive && (op == CompareOp::Eq || op == CompareOp::Ne);
        // For a string field, "=" or "<>" against a constant of at least two bytes ending in '*'
        // becomes a prefix test: 'AB*' gives prefix "AB", length 2. A lone '*' is compared
        // literally.
        if (field.Type == engine::ftString && (op == CompareOp::Eq || op == CompareOp::Ne) &&
            !options_.NoPartialCompare && (b.kind == SyntaxNode::Text || b.kind == SyntaxNode::Number) &&
            b.value.size() >= 2 && b.value.back() == '*') {
            node.kind = FilterNode::Prefix;
            std::string prefix = FirstChars(b.value.substr(0, b.value.size() - 1), 255);
            node.prefixLength = int(engine::Utf8Length(prefix));
            node.constant = engine::Value::MakeText(std::move(prefix));
            return Add(std::move(node));
        }
        node.kind = FilterNode::ConstCompare;
        node.constant = Convert(field, b);
        return Add(std::move(node));
    }

    // Converts the constant to the field's type, throwing when the text does not fit that type.
    engine::Value Convert(const FieldRef& field, const SyntaxNode& c) const {
        using engine::Value;
        bool isTrue = c.kind == SyntaxNode::True, isFalse = c.kind == SyntaxNode::False;
        bool keyword = isTrue || isFalse;
        // True and False stand for the numbers 1 and 0.
        std::string text = keyword ? std::string(isTrue ? "1" : "0") : c.value;
        switch (field.Type) {
        case engine::ftString: return Value::MakeText(FirstChars(text, 255));
        case engine::ftSmallint:
        case engine::ftWord:
        case engine::ftInteger:
        case engine::ftAutoInc: {
            int64_t v;
            // The value is read as int64 and must fit int32. It must then fit the field's own
            // range: 70000 fails for Smallint (−32768..32767), and −1 fails for Word (0..65535).
            if (!engine::ParseInteger(text, v) || v < INT32_MIN || v > INT32_MAX)
                throw Error(Format(msg::kInvalidInteger, text));
            if (field.Type == engine::ftSmallint && (v < -32768 || v > 32767)) throw Error(msg::kOutOfRange);
            if (field.Type == engine::ftWord && (v < 0 || v > 65535)) throw Error(msg::kOutOfRange);
            return Value::MakeInt(v);
        }
        case engine::ftBoolean: {
            // TRUE and FALSE map straight to booleans; other text goes through ParseBool.
            if (keyword) return Value::MakeBool(isTrue);
            bool v;
            if (!engine::ParseBool(text, v)) throw Error(msg::kInvalidBoolean);
            return Value::MakeBool(v);
        }
        case engine::ftFloat:
        case engine::ftCurrency: {
            double v;
            if (!engine::ParseFloat(text, rs_, v)) throw Error(Format(msg::kInvalidFloat, text));
            return Value::MakeFloat(v);
        }
        case engine::ftBCD: {
            double v;
            // Read with four decimals, then rounded to the field's own.
            if (!engine::ParseFloat(text, rs_, v) || std::abs(v) >= 922337203685477.0)
                throw Error(Format(msg::kInvalidFloat, text));
            // Example with Decimals 2: 2.345 gives four = 23450, divisor 100, q = 234 and rem =
            // 50. Since 2·50 ≥ 100, q becomes 235, and the result is 235/100 = 2.35. Halves round
            // away from zero, so −2.345 gives −2.35.
            int64_t four = std::llround(v * 10000.0);
            int dec = std::clamp(field.Decimals, 0, 4);
            int64_t divisor = 1;
            for (int k = dec; k < 4; ++k) divisor *= 10;
            int64_t q = four / divisor, rem = four % divisor;
            if (2 * (rem < 0 ? -rem : rem) >= divisor) q += four < 0 ? -1 : 1;
            return Value::MakeFloat(double(q) / double(10000 / divisor));
        }
        case engine::ftDate: {
            int32_t day;
            // TRUE and FALSE are rejected for dates, times and datetimes; the message shows the
            // written constant.
            if (keyword || !engine::ParseDate(text, rs_, day)) throw Error(Format(msg::kInvalidDate, c.value.empty() ? text : c.value));
            return Value::MakeDate(day);
        }
        case engine::ftTime: {
            int64_t ms;
            if (keyword || !engine::ParseTime(text, rs_, ms)) throw Error(Format(msg::kInvalidTime, c.value.empty() ? text : c.value));
            return Value::MakeTime(ms);
        }
        case engine::ftDateTime: {
            int64_t ms;
            if (keyword || !engine::ParseDateTime(text, rs_, ms))
                throw Error(Format(msg::kInvalidDateTime, c.value.empty() ? text : c.value));
            return Value::MakeDateTime(ms);
        }
        // Any other field type cannot be compared with a constant.
        default: throw Error(Format(msg::kCannotUse, field.Name));
        }
    }

    const SyntaxTree& st_;
    const std::vector<FieldRef>& fields_;
    const std::string& component_;
    const engine::RegionalSettings& rs_;
    ReadOptions options_;
    FilterTree out_;
};

}  // namespace

FilterTree BindFilter(const SyntaxTree& syntax, const std::vector<FieldRef>& fields, const std::string& componentName,
                      const engine::RegionalSettings& settings, ReadOptions options) {
    return Binder(syntax, fields, componentName, settings, options).Run();
}

// Parses and then binds; either stage may throw.
FilterTree ReadFilter(std::string_view text, const std::vector<FieldRef>& fields, const std::string& componentName,
                      const engine::RegionalSettings& settings, ReadOptions options) {
    SyntaxTree syntax = ParseFilter(text);
    return BindFilter(syntax, fields, componentName, settings, options);
}

}  // namespace filter
