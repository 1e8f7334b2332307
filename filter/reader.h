// The filter text reader: tokens, grammar and meaning of a filter text, bound
// to the fields of one table.
//
// The reader works in two steps. ParseFilter reads the whole text into a
// syntax tree, refusing texts that break the token or grammar rules. BindFilter
// then builds the bound tree depth-first, left before right, so the refusal
// reported is always the first one from the left: field names are looked up,
// Boolean tests and blank tests recognised, prefixes found and constants
// converted to their fields' types. ReadFilter does both.
//
// Refusals are engine::Error exceptions whose message is the one a user reads.
//
// Characters are classified by their code in code page 1251 (the program's
// ANSI code page) although the text arrives as UTF-8; a character without a
// code there cannot begin a token. Field names are matched without regard to
// letter case, by the engine's one rule (engine/lettercase.h).
//
// Nesting of parentheses deeper than kMaxNesting is refused with
// kTooComplex rather than risking the stack. AND and OR chains are kept as
// lists, so a long flat chain costs no depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.h"

namespace filter {

// Messages of refusals. %s is replaced as each message says.
namespace msg {
inline constexpr const char* kInvalidCharacter = "Invalid filter expression character: '%s'";
inline constexpr const char* kUnterminatedString = "Unterminated string constant";
inline constexpr const char* kUnterminatedName = "Unterminated field name";
inline constexpr const char* kExpressionExpected = "Expression expected but %s";
inline constexpr const char* kParenExpected = "')' expected but %s";
inline constexpr const char* kIncorrectlyTerminated = "Filter expression incorrectly terminated";
inline constexpr const char* kNotBoolean = "Field '%s' is not of type Boolean";
inline constexpr const char* kIncorrectlyFormed = "Incorrectly formed filter expression";
inline constexpr const char* kFieldNotFound = "%s: Field '%s' not found";
inline constexpr const char* kCannotUse = "Field '%s' cannot be used in a filter expression";
inline constexpr const char* kNullOnly = "NULL only allowed with '=' and '<>'";
inline constexpr const char* kOutOfRange = "Constant out of range";
inline constexpr const char* kInvalidInteger = "'%s' is not a valid integer value";
inline constexpr const char* kInvalidFloat = "'%s' is not a valid floating point value";
inline constexpr const char* kInvalidDate = "'%s' is not a valid date";
inline constexpr const char* kInvalidTime = "'%s' is not a valid time";
inline constexpr const char* kInvalidDateTime = "'%s' is not a valid date and time";
inline constexpr const char* kInvalidBoolean = "Invalid variant type conversion";
inline constexpr const char* kTooComplex = "Filter expression too complex";
inline constexpr const char* kNothingFound = "nothing found";
inline constexpr const char* kTokenFound = "'%s' found";
}  // namespace msg

// Replaces each %s of `pattern` by the next argument.
std::string Format(const char* pattern, std::string_view a = {}, std::string_view b = {});

inline constexpr int kMaxNesting = 256;

// ---- tokens -----------------------------------------------------------------

enum class TokenKind : uint8_t { End, Name, BracketName, Text, Number, Operator, LParen, RParen };
enum class CompareOp : uint8_t { Eq, Ne, Lt, Gt, Le, Ge };

struct Token {
    TokenKind kind = TokenKind::End;
    CompareOp op = CompareOp::Eq;  // Operator
    std::string value;             // Name, BracketName: the name; Text, Number: the constant
    std::string_view raw;          // the token as written in the text
};

// Reads tokens one at a time. Throws on a character that cannot begin a
// token and on unterminated constants and bracketed names.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}
    Token Next();

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The code of a character in code page 1251, or -1 when it has none.
int AnsiCode(char32_t cp);

const char* OperatorText(CompareOp op);

// ---- syntax tree --------------------------------------------------------------

struct SyntaxNode {
    enum Kind : uint8_t {
        Or,        // items: two or more terms, left to right
        And,       // items: two or more factors
        Not,       // items[0]: the relation
        Relation,  // items[0]: first operand; with an operator also items[1]
        Null,
        True,
        False,
        Name,         // bare name
        BracketName,  // [name]
        Text,         // 'text'
        Number,       // a number constant, as written
        Group,        // ( expression ): items[0]
    };
    Kind kind;
    bool hasOperator = false;
    CompareOp op = CompareOp::Eq;
    std::vector<int> items;
    std::string value;  // names and constants
};

struct SyntaxTree {
    std::vector<SyntaxNode> nodes;
    int root = -1;
};

// Reads the whole text. Throws engine::Error on a token or grammar refusal.
SyntaxTree ParseFilter(std::string_view text);

// ---- bound tree -----------------------------------------------------------------

// A field as the reader sees it.
struct FieldRef {
    std::string Name;  // UTF-8
    engine::FieldType Type = engine::ftUnknown;
    int Decimals = 0;
    int Index = 0;  // the caller's index for the field; the reader only carries it
};

struct ReadOptions {
    bool CaseInsensitive = false;   // "=" and "<>" on texts ignore letter case
    bool NoPartialCompare = false;  // a trailing "*" is an ordinary character
};

struct FilterNode {
    enum Kind : uint8_t {
        Or,            // children: two or more
        And,           // children: two or more
        Not,           // children[0]
        FieldCompare,  // field op field2
        ConstCompare,  // field op constant
        Prefix,        // field = / <> the first `prefixLength` characters of constant.s
        BlankTest,     // field is blank (isBlank) or is not blank
    };
    Kind kind = And;
    CompareOp op = CompareOp::Eq;
    bool isBlank = false;
    bool caseInsensitive = false;
    int field = -1;   // position in the field list given to the reader
    int field2 = -1;  // FieldCompare: the second field
    std::vector<int> children;
    // ConstCompare/Prefix: the constant in the field's type: Bool for Boolean
    // fields; Int for integer fields; Float for float, currency and BCD fields
    // (BCD: already rounded to the field's decimals); Date (day number), Time
    // (ms), DateTime (ms); Text (UTF-8, at most 255 characters) for text fields.
    engine::Value constant;
    int prefixLength = 0;  // Prefix: n, in characters
};

struct FilterTree {
    std::vector<FilterNode> nodes;
    int root = -1;
};

// Builds the bound tree of a parsed text. `componentName` names the table
// component in "%s: Field '%s' not found".
FilterTree BindFilter(const SyntaxTree& syntax, const std::vector<FieldRef>& fields,
                      const std::string& componentName, const engine::RegionalSettings& settings,
                      ReadOptions options);

// ParseFilter, then BindFilter.
FilterTree ReadFilter(std::string_view text, const std::vector<FieldRef>& fields, const std::string& componentName,
                      const engine::RegionalSettings& settings, ReadOptions options = {});

// Field names compare without regard to letter case, by the engine's one
// rule (engine/lettercase.h).
char32_t FoldCase(char32_t cp);
bool SameName(std::string_view a, std::string_view b);

}  // namespace filter
