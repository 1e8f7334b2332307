// The xBase expressions that index keys and FOR clauses are written in:
// field names (also ALIAS->FIELD), string concatenation, arithmetic,
// comparisons, .AND./.OR./.NOT., and the functions such keys use in practice
// (UPPER, SUBSTR, STR, DTOS, IIF, DELETED() ...).
//
// An expression is read once against the table's fields and then evaluated
// for each record. Character values are bytes in the table's code page, as
// index keys store them. Anything the reader does not know (a user-defined
// function, another table's alias, a function outside the list) is refused
// with an engine::Error naming the expression, so that an index is never
// kept with a guessed key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/types.h"

namespace engine {

class CodePage;

struct XbaseValue {
    enum Type : uint8_t { Character, Numeric, Date, DateTime, Logical };
    Type type = Character;
    std::string s;   // Character: bytes in the table's code page
    double n = 0;    // Numeric
    int32_t day = 0; // Date: engine day number (1 = 0001-01-01); 0 is the blank date
    int64_t ms = 0;  // DateTime: day * kMsPerDay + time; 0 is blank
    bool b = false;  // Logical
    bool integer = false;  // Numeric read from an integer column (VFP I): keys of 4 bytes

    static XbaseValue Char(std::string v) { XbaseValue r; r.s = std::move(v); return r; }
    static XbaseValue Num(double v) { XbaseValue r; r.type = Numeric; r.n = v; return r; }
    static XbaseValue Dat(int32_t d) { XbaseValue r; r.type = Date; r.day = d; return r; }
    static XbaseValue Bool(bool v) { XbaseValue r; r.type = Logical; r.b = v; return r; }
};

// A column as expressions see it.
struct XbaseField {
    std::string Name;   // as stored, compared without regard to ASCII case
    XbaseValue::Type Type = XbaseValue::Character;
    int Width = 0;      // characters of a character column; the width of a number
    int Decimals = 0;
    bool Integer = false;  // binary integer column (VFP I, autoincrement)
};

// The record an expression is evaluated against.
class XbaseRecord {
public:
    virtual ~XbaseRecord() = default;
    // A character field comes padded with blanks to its width, as stored.
    virtual XbaseValue Field(int index) const = 0;
    virtual bool Deleted() const = 0;
    virtual uint32_t RecNo() const = 0;  // 1-based
};

class XbaseExpression {
public:
    struct Node;
    // Reads `text` against the fields. `alias` is the table's own alias (its
    // base name); ALIAS->FIELD is accepted for it alone. `codepage` gives
    // UPPER/LOWER their letters. Throws engine::Error on anything it cannot
    // evaluate exactly.
    static XbaseExpression Parse(std::string_view text, const std::vector<XbaseField>& fields,
                                 std::string_view alias, const CodePage& codepage);

    XbaseExpression(XbaseExpression&&) noexcept;
    XbaseExpression& operator=(XbaseExpression&&) noexcept;
    ~XbaseExpression();

    XbaseValue Evaluate(const XbaseRecord& record) const;
    XbaseValue::Type ResultType() const;
    // For character results: the length every value has (the key length a
    // format stores); -1 where it depends on the data (TRIM of a field).
    int ResultLength() const;
    const std::string& Text() const { return text_; }

private:
    XbaseExpression() = default;
    std::string text_;
    std::unique_ptr<Node> root_;
    const CodePage* codepage_ = nullptr;
};

// Day numbers of the engine and the Julian day numbers xBase files use.
constexpr int32_t kJulianOfDayZero = 1721425;  // Julian day of engine day 0

}  // namespace engine
