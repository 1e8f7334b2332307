// The filter text reader: what it accepts, how it reads it, and the exact
// messages of its refusals, against the fields of a people table.
#include <gtest/gtest.h>

#include <charconv>

#include "engine/core/types.h"
#include "filter/reader.h"

using namespace filter;
using engine::FieldType;

namespace {

// Fields of the people table that the reader tests bind against. The last number of each entry
// equals its position in the vector, and Describe indexes this vector by a node's field number, so
// the two must stay in step if entries are added or reordered. Names with a blank, Cyrillic
// letters, ß and the word NULL exercise bracketed names, letter case and keyword clashes.
std::vector<FieldRef> PeopleFields() {
    return {
        {"NAME", engine::ftString, 0, 0},     {"CITY", engine::ftString, 0, 1},
        {"LAST NAME", engine::ftString, 0, 2}, {"AGE", engine::ftInteger, 0, 3},
        {"QTY", engine::ftSmallint, 0, 4},     {"PRICE", engine::ftFloat, 2, 5},
        {"BORN", engine::ftDate, 0, 6},        {"ACTIVE", engine::ftBoolean, 0, 7},
        {"NOTES", engine::ftMemo, 0, 8},       {"ГОРОД", engine::ftString, 0, 9},
        {"W", engine::ftWord, 0, 10},          {"AMOUNT", engine::ftBCD, 2, 11},
        {"T", engine::ftTime, 0, 12},          {"STAMP", engine::ftDateTime, 0, 13},
        {"NULL", engine::ftString, 0, 14},     {"Straße", engine::ftString, 0, 15},
        {"BIN", engine::ftBytes, 0, 16},       {"CUR", engine::ftCurrency, 4, 17},
    };
}

// Default settings. The regional tests read these as comma decimals and dd.MM.yyyy dates. Read and
// Refusal use them unless a test passes others.
engine::RegionalSettings Comma() { return engine::RegionalSettings{}; }  // ru_RU-like

// The bound tree written out fully parenthesised, for comparing meanings.
std::string Describe(const FilterTree& t, int k, const std::vector<FieldRef>& f) {
    // Writes node k and then, recursively, its children. The tree is a flat node vector, and both
    // the children and the root are indices into it. Every AND and OR gets parentheses, so
    // precedence shows in the text: "A AND B OR C" comes out as "((A AND B) OR C)". Recursion
    // depth follows tree depth, not the number of operands, since a chain of ORs is one node with
    // many children.
    const FilterNode& n = t.nodes[size_t(k)];
    auto name = [&](int i) { return f[size_t(i)].Name; };
    switch (n.kind) {
    case FilterNode::Or:
    case FilterNode::And: {
        std::string s = "(";
        for (size_t i = 0; i < n.children.size(); ++i) {
            if (i) s += n.kind == FilterNode::Or ? " OR " : " AND ";
            s += Describe(t, n.children[i], f);
        }
        return s + ")";
    }
    // NOT adds no parentheses of its own. In "NOT CITY='1' AND NAME='2'" the NOT is shown on the
    // left operand only, while a parenthesised operand brings its AND's parentheses with it.
    case FilterNode::Not: return "NOT " + Describe(t, n.children[0], f);
    case FilterNode::BlankTest: return name(n.field) + (n.isBlank ? " IS BLANK" : " IS NOT BLANK");
    // The second field is bracketed to tell a field-to-field comparison from a text constant.
    case FilterNode::FieldCompare: return name(n.field) + OperatorText(n.op) + "[" + name(n.field2) + "]";
    // A prefix node keeps the text without its final asterisk, plus the length in characters.
    // 'Ки*' gives PREFIX('Ки',2), although the two letters take four bytes in UTF-8.
    case FilterNode::Prefix:
        return name(n.field) + OperatorText(n.op) + "PREFIX('" + n.constant.s + "'," +
               std::to_string(n.prefixLength) + ")";
    case FilterNode::ConstCompare: {
        const engine::Value& c = n.constant;
        std::string v;
        switch (c.kind) {
        // Apostrophes are not doubled back, so NAME='O''Brien' is written as 'O'Brien'.
        case engine::Value::Text: v = "'" + c.s + "'"; break;
        case engine::Value::Int: v = std::to_string(c.i); break;
        case engine::Value::Bool: v = c.b ? "TRUE" : "FALSE"; break;
        case engine::Value::Float: {
            char buf[40];
            // std::to_chars without a precision gives the shortest text that reads back to the
            // same double, so 9.99 prints as 9.99 and 1,5E2 prints as 150. The 40 bytes hold any
            // such form.
            v.assign(buf, std::to_chars(buf, buf + 40, c.d).ptr);
            break;
        }
        // A date constant keeps its day number in the integer member. The letters D, T and DT mark
        // the kind before the ISO text.
        case engine::Value::Date: v = "D" + engine::IsoDate(int32_t(c.i)); break;
        case engine::Value::Time: v = "T" + engine::IsoTime(c.i); break;
        case engine::Value::DateTime: v = "DT" + engine::IsoDateTime(c.i); break;
        default: v = "?";
        }
        return name(n.field) + OperatorText(n.op) + v;
    }
    }
    return "?";
}

// Reads with the people fields under the table name "Data", which is how field-not-found messages
// begin.
std::string Read(const std::string& text, const engine::RegionalSettings& rs = Comma(), ReadOptions o = {}) {
    auto fields = PeopleFields();
    FilterTree t = ReadFilter(text, fields, "Data", rs, o);
    return Describe(t, t.root, fields);
}

// Returns the message of the engine::Error the reader throws. An accepted text yields
// "(accepted)", so a refusal case that reads fine fails with a readable value. Other exceptions
// pass through to the test framework.
std::string Refusal(const std::string& text, const engine::RegionalSettings& rs = Comma()) {
    try {
        Read(text, rs);
    } catch (const engine::Error& e) {
        return e.what();
    }
    return "(accepted)";
}

struct Case {
    const char* text;
    const char* expected;
};

}  // namespace

// Checks the bound meaning of accepted texts. Constants take the type of the field they meet, so
// '30' against AGE becomes 30. A constant on the left moves right with its operator mirrored, and
// a bare Boolean field means <>FALSE. Unquoted NULL turns = and <> into blank tests, while [NULL]
// is the field. A trailing asterisk makes a prefix only with = and <>, only after another
// character, and only the last asterisk is dropped.
TEST(FilterReader, Meanings) {
    // Blanks, tabs, line breaks and \x01 between tokens are skipped. AMOUNT is rounded to its two
    // decimals, so '2,345' gives 2.35 and '2,34449' gives 2.34. A 12-hour suffix is accepted, so
    // '9:05 PM' is 21:05.
    const Case cases[] = {
        {"CITY='Kiev'", "CITY='Kiev'"},
        {"AGE>'30'", "AGE>30"},
        {"AGE>30", "AGE>30"},
        {"NAME='Smith' AND AGE>'30' OR CITY='Kiev'", "((NAME='Smith' AND AGE>30) OR CITY='Kiev')"},
        {"CITY='Lviv' OR AGE<'60' AND NAME='Smith'", "(CITY='Lviv' OR (AGE<60 AND NAME='Smith'))"},
        {"name='Smith' and age>'30'", "(NAME='Smith' AND AGE>30)"},
        {"NAME='O''Brien'", "NAME='O'Brien'"},
        {"CITY=''", "CITY=''"},
        {"CITY='K*'", "CITY=PREFIX('K',1)"},
        {"CITY<>'K*'", "CITY<>PREFIX('K',1)"},
        {"CITY='*'", "CITY='*'"},
        {"CITY='K**'", "CITY=PREFIX('K*',2)"},
        {"CITY='*K'", "CITY='*K'"},
        {"CITY>'K*'", "CITY>'K*'"},
        {"CITY<='Ки*'", "CITY<='Ки*'"},
        {"CITY='Ки*'", "CITY=PREFIX('Ки',2)"},
        {"[LAST NAME]='Smith'", "LAST NAME='Smith'"},
        {"'LAST NAME'='Smith'", "LAST NAME='Smith'"},
        {"[ГОРОД]='Киев'", "ГОРОД='Киев'"},
        {"[город]='Киев'", "ГОРОД='Киев'"},
        {"ACTIVE", "ACTIVE<>FALSE"},
        {"NOT ACTIVE", "NOT ACTIVE<>FALSE"},
        {"ACTIVE=True", "ACTIVE=TRUE"},
        {"ACTIVE='True'", "ACTIVE=TRUE"},
        {"ACTIVE='false'", "ACTIVE=FALSE"},
        {"ACTIVE=0", "ACTIVE=FALSE"},
        {"ACTIVE='2'", "ACTIVE=TRUE"},
        {"AGE=True", "AGE=1"},
        {"AGE<>false", "AGE<>0"},
        {"NAME=NULL", "NAME IS BLANK"},
        {"NAME<>NULL", "NAME IS NOT BLANK"},
        {"NAME=null", "NAME IS BLANK"},
        {"NULL=NAME", "NAME IS BLANK"},
        {"NAME='NULL'", "NAME='NULL'"},
        {"[NULL]='x'", "NULL='x'"},
        {"NOTES=NULL", "NOTES IS BLANK"},
        {"NOTES<>NULL", "NOTES IS NOT BLANK"},
        {"30<AGE", "AGE>30"},
        {"30<=AGE", "AGE>=30"},
        {"'Kiev'=CITY", "CITY='Kiev'"},
        {"True=ACTIVE", "ACTIVE=TRUE"},
        {"CITY=NAME", "CITY=[NAME]"},
        {"AGE>=QTY", "AGE>=[QTY]"},
        {"NOTES=NAME", "NOTES=[NAME]"},
        {"NOT CITY='1' AND NAME='2'", "(NOT CITY='1' AND NAME='2')"},
        {"NOT (CITY='1' AND NAME='2')", "NOT (CITY='1' AND NAME='2')"},
        {"CITY='a' OR CITY='b' OR CITY='c'", "(CITY='a' OR CITY='b' OR CITY='c')"},
        {"(CITY='a' OR CITY='b') AND AGE>1", "((CITY='a' OR CITY='b') AND AGE>1)"},
        {"((ACTIVE))", "ACTIVE<>FALSE"},
        {"\tCITY\r\n=\x01'Kiev'  ", "CITY='Kiev'"},
        {"AGE>-5", "AGE>-5"},
        {"AGE>' 30 '", "AGE>30"},
        {"QTY>=-32768 AND QTY<=32767", "(QTY>=-32768 AND QTY<=32767)"},
        {"W=65535", "W=65535"},
        {"PRICE<'9,99'", "PRICE<9.99"},
        {"PRICE<'1,5E2'", "PRICE<150"},
        {"PRICE<1E3", "PRICE<1000"},
        {"AMOUNT='2,345'", "AMOUNT=2.35"},
        {"AMOUNT='2,34449'", "AMOUNT=2.34"},
        {"CUR='1,23456'", "CUR=1.23456"},
        {"BORN>'01.02.1990'", "BORN>D1990-02-01"},
        {"BORN>01.02.1990", "BORN>D1990-02-01"},
        {"BORN='1.2.1990'", "BORN=D1990-02-01"},
        {"T='9:05'", "T=T09:05:00"},
        {"T='21:05:07.25'", "T=T21:05:07.250"},
        {"T='9:05 PM'", "T=T21:05:00"},
        {"STAMP='01.02.1990'", "STAMP=DT1990-02-01T00:00:00"},
        {"STAMP='01.02.1990 13:30:00'", "STAMP=DT1990-02-01T13:30:00"},
    };
    // Each case is read on its own. SCOPED_TRACE adds the input text to any failure, so the
    // failing case can be told apart from the rest of the list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Read(c.text), c.expected);
    }
}

// Name lookup ignores letter case in non-ASCII names too: [STRAßE] finds Straße, [ёжик] finds ЁЖИК
// and [äpfel] finds ÄPFEL.
TEST(FilterReader, FieldNamesIgnoreLetterCaseInLatinAndCyrillic) {
    std::vector<FieldRef> fields = {{"Straße", engine::ftString, 0, 0}, {"ЁЖИК", engine::ftString, 0, 1},
                                    {"ÄPFEL", engine::ftString, 0, 2}};
    EXPECT_NO_THROW(ReadFilter("[STRAßE]='x'", fields, "Data", Comma()));
    EXPECT_NO_THROW(ReadFilter("[ёжик]='x'", fields, "Data", Comma()));
    EXPECT_NO_THROW(ReadFilter("[äpfel]='x'", fields, "Data", Comma()));
    // The first field in table order that matches is taken.
    std::vector<FieldRef> twice = {{"city", engine::ftInteger, 0, 0}, {"CITY", engine::ftString, 0, 1}};
    // City matches both entries. The node points at field 0 and the constant '5' became an Int, so
    // conversion follows the field that lookup chose.
    FilterTree t = ReadFilter("City='5'", twice, "Data", Comma());
    EXPECT_EQ(t.nodes[size_t(t.root)].field, 0);
    EXPECT_EQ(t.nodes[size_t(t.root)].constant.kind, engine::Value::Int);
}

// Checks the exact texts of refusals. Bare names stop at a blank, so LAST NAME leaves NAME over
// and the text ends badly. A bare Cyrillic name stops after its first letter, so ГОРОД fails the
// same way. Range errors come from the field's type: '40000' parses but exceeds QTY's smallint,
// while '99999999999' for AGE is refused as an integer at all.
TEST(FilterReader, Refusals) {
    // Several forms are no condition and give 'Incorrectly formed filter expression': a lone
    // constant, NULL or a Boolean literal, or a parenthesised field beside an operator. NULL with
    // operators other than = and <> has its own message. Memo and byte fields cannot be compared
    // at all.
    const Case cases[] = {
        {"CITY'Kiev'", "Filter expression incorrectly terminated"},
        {"NAME='O'Brien'", "Filter expression incorrectly terminated"},
        {"LAST NAME='Smith'", "Filter expression incorrectly terminated"},
        {"ГОРОД='Киев'", "Filter expression incorrectly terminated"},
        {" AND AGE>'30'", "Filter expression incorrectly terminated"},
        {"NAME IS NULL", "Filter expression incorrectly terminated"},
        {"CITY='a' CITY='b'", "Filter expression incorrectly terminated"},
        {"CITY='a')", "Filter expression incorrectly terminated"},
        {"AGE=1=2", "Filter expression incorrectly terminated"},
        {"AGE==1", "Expression expected but '=' found"},
        {"NOT=1", "Expression expected but '=' found"},
        {"='x'", "Expression expected but '=' found"},
        {"AGE=<'30'", "Expression expected but '<' found"},
        {"AGE=>'30'", "Expression expected but '>' found"},
        {"AGE=)", "Expression expected but ')' found"},
        {"AGE='1' AND 'a'", "Incorrectly formed filter expression"},
        {"   ", "Expression expected but nothing found"},
        {"CITY='Kiev' AND", "Expression expected but nothing found"},
        {"CITY='Kiev' OR", "Expression expected but nothing found"},
        {"NOT", "Expression expected but nothing found"},
        {"AGE>", "Expression expected but nothing found"},
        {"(CITY='Kiev'", "')' expected but nothing found"},
        {"(CITY='Kiev' 'x'", "')' expected but ''x'' found"},
        {"(CITY='Kiev' [X]", "')' expected but '[X]' found"},
        {"AGE=(1 2)", "')' expected but '2' found"},
        {"AGE='3O'", "'3O' is not a valid integer value"},
        {"AGE>30.5", "'30.5' is not a valid integer value"},
        {"AGE>1-2", "'1-2' is not a valid integer value"},
        {"AGE>3E", "'3E' is not a valid integer value"},
        {"AGE>'99999999999'", "'99999999999' is not a valid integer value"},
        {"QTY>'40000'", "Constant out of range"},
        {"QTY>'-32769'", "Constant out of range"},
        {"W<-1", "Constant out of range"},
        {"W='x'", "'x' is not a valid integer value"},
        {"QTY>'x'", "'x' is not a valid integer value"},
        {"PRICE<'9.99'", "'9.99' is not a valid floating point value"},
        {"PRICE<9.99", "'9.99' is not a valid floating point value"},
        {"PRICE<9,99", "Invalid filter expression character: ','"},
        {"AMOUNT='x'", "'x' is not a valid floating point value"},
        {"CUR=''", "'' is not a valid floating point value"},
        {"BORN>'1990-02-31'", "'1990-02-31' is not a valid date"},
        {"BORN>'31.02.1990'", "'31.02.1990' is not a valid date"},
        {"BORN>'01.02.1990 10:00'", "'01.02.1990 10:00' is not a valid date"},
        {"BORN>'01.02.90'", "'01.02.90' is not a valid date"},
        {"BORN=True", "'True' is not a valid date"},
        {"T='25:00'", "'25:00' is not a valid time"},
        {"T='13:00 PM'", "'13:00 PM' is not a valid time"},
        {"STAMP='01.02.1990 25:00'", "'01.02.1990 25:00' is not a valid date and time"},
        {"ACTIVE='maybe'", "Invalid variant type conversion"},
        {"CITY", "Field 'CITY' is not of type Boolean"},
        {"city", "Field 'CITY' is not of type Boolean"},
        {"NOT AGE", "Field 'AGE' is not of type Boolean"},
        {"'x'", "Incorrectly formed filter expression"},
        {"30", "Incorrectly formed filter expression"},
        {"NULL", "Incorrectly formed filter expression"},
        {"True", "Incorrectly formed filter expression"},
        {"NOT False", "Incorrectly formed filter expression"},
        {"NULL='x'", "Incorrectly formed filter expression"},
        {"True=1", "Incorrectly formed filter expression"},
        {"(CITY)='x'", "Incorrectly formed filter expression"},
        {"CITY=(NAME)", "Incorrectly formed filter expression"},
        {"NAME>NULL", "NULL only allowed with '=' and '<>'"},
        {"NAME<=NULL", "NULL only allowed with '=' and '<>'"},
        {"XYZ>NULL", "Data: Field 'XYZ' not found"},
        {"XYZ='1'", "Data: Field 'XYZ' not found"},
        {"[]='1'", "Data: Field '' not found"},
        {"CITY=XYZ", "Data: Field 'XYZ' not found"},
        {"XYZ", "Data: Field 'XYZ' not found"},
        {"NOTES='x'", "Field 'NOTES' cannot be used in a filter expression"},
        {"BIN='x'", "Field 'BIN' cannot be used in a filter expression"},
        {"CITY=\"Kiev\"", "Invalid filter expression character: '\"'"},
        {"CITY='Kiev", "Unterminated string constant"},
        {"[CITY='Kiev'", "Unterminated field name"},
        {"CITY='x' AND *", "Invalid filter expression character: '*'"},
        {".5", "Invalid filter expression character: '.'"},
        {"AGE>+5", "Invalid filter expression character: '+'"},
        {"AGE!=5", "Invalid filter expression character: '!'"},
        {"AGE=5\x7f", "Invalid filter expression character: '\x7f'"},
        {"Ђ='x'", "Invalid filter expression character: 'Ђ'"},  // code 128
        {"я='x'", "Invalid filter expression character: 'я'"},  // code 255
        {"日='x'", "Invalid filter expression character: '日'"},  // no code in 1251
        {"CITY='x' AND \xff", "Invalid filter expression character: '\xEF\xBF\xBD'"},
    };
    // Every text here must throw engine::Error with exactly the given message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Refusal(c.text), c.expected);
    }
}

// Shows where a bare name may begin and how far it runs. The first character may be an underscore
// or, as Ж and € show, certain characters above ASCII, whether letters or not.
TEST(FilterReader, CharactersOfCodePage1251BeginNames) {
    // "€" has code 136: it begins a (bare) name although it is no letter.
    EXPECT_EQ(Refusal("€"), "Data: Field '€' not found");
    // A bare name continues over Latin letters, digits and underscores only.
    EXPECT_EQ(Refusal("Ж1_x"), "Data: Field 'Ж1_x' not found");
    // The second Ж cannot continue the name, so it starts a token the grammar does not expect.
    // That syntax refusal wins over the lookup of the unknown field Ж.
    EXPECT_EQ(Refusal("ЖЖ"), "Filter expression incorrectly terminated");
    EXPECT_EQ(Refusal("_a9"), "Data: Field '_a9' not found");
}

// The whole text is parsed before any meaning is checked. Meaning errors are then reported for the
// leftmost failing part.
TEST(FilterReader, FirstRefusalFromTheLeftAfterTheWholeTextIsRead) {
    // The syntax error at the end wins over a meaning error earlier.
    EXPECT_EQ(Refusal("XYZ='1' AND"), "Expression expected but nothing found");
    // Meaning: left side of AND/OR and relation first.
    EXPECT_EQ(Refusal("XYZ='1' AND AGE='x'"), "Data: Field 'XYZ' not found");
    // The left operand's conversion error wins over the unknown field on the right, for OR as for
    // AND.
    EXPECT_EQ(Refusal("AGE='x' OR XYZ='1'"), "'x' is not a valid integer value");
    EXPECT_EQ(Refusal("NOT CITY OR XYZ"), "Field 'CITY' is not of type Boolean");
    // A range error on the left comes before the unusable memo field on the right.
    EXPECT_EQ(Refusal("QTY>99999 AND NOTES='x'"), "Constant out of range");
    // The lexer reads one token ahead and no further.
    EXPECT_EQ(Refusal("CITY 'x' \"y"), "Filter expression incorrectly terminated");
    EXPECT_EQ(Refusal("CITY 'x"), "Unterminated string constant");
}

// OR and AND are keywords only where an operator may follow an operand; at the start of an operand
// they are read as field names. NOT at the start stays the keyword, so a field named NOT is
// reached through brackets.
TEST(FilterReader, KeywordsAreNamesWhereTheGrammarDoesNotLookForThem) {
    std::vector<FieldRef> fields = {{"OR", engine::ftBoolean, 0, 0}, {"AND", engine::ftInteger, 0, 1},
                                    {"NOT", engine::ftBoolean, 0, 2}};
    auto read = [&](const char* text) {
        FilterTree t = ReadFilter(text, fields, "Data", Comma());
        return Describe(t, t.root, fields);
    };
    EXPECT_EQ(read("OR"), "OR<>FALSE");
    EXPECT_EQ(read("AND=1"), "AND=1");
    // The middle AND follows a complete operand and is the keyword. The two ORs open operands and
    // are fields.
    EXPECT_EQ(read("OR AND OR"), "(OR<>FALSE AND OR<>FALSE)");
    EXPECT_EQ(read("[NOT]"), "NOT<>FALSE");
    EXPECT_EQ(read("NOT [NOT]"), "NOT NOT<>FALSE");
    EXPECT_EQ(read("1=AND"), "AND=1");
}

// Tests the length limits on text constants, counted in characters after undoubling, and how these
// limits interact with the trailing asterisk.
TEST(FilterReader, TextConstantsKeepTheirFirst256Characters) {
    std::string long300(300, 'x');
    // 256 characters are read, 255 of them compared.
    EXPECT_EQ(Read("CITY='" + long300 + "'"), "CITY='" + std::string(255, 'x') + "'");
    // The asterisk after the 256th character is dropped: no prefix.
    EXPECT_EQ(Read("CITY='" + std::string(256, 'x') + "*'"), "CITY='" + std::string(255, 'x') + "'");
    // Prefix of 254 characters plus its asterisk.
    EXPECT_EQ(Read("CITY='" + std::string(254, 'y') + "*'"),
              "CITY=PREFIX('" + std::string(254, 'y') + "',254)");
    // Characters count, not bytes.
    std::string cyr;
    // Each ж takes two bytes in UTF-8, so 300 of them are 600 bytes, yet the result keeps 255
    // letters.
    for (int i = 0; i < 300; ++i) cyr += "ж";
    std::string expected;
    for (int i = 0; i < 255; ++i) expected += "ж";
    EXPECT_EQ(Read("CITY='" + cyr + "'"), "CITY='" + expected + "'");
    // Doubled apostrophes count once.
    EXPECT_EQ(Read("CITY='''*'"), "CITY=PREFIX(''',1)");
}

// The settings decide the decimal separator and the date order. This applies to quoted constants
// and to unquoted numbers alike. STAMP reads a date, a blank and a 12-hour time.
TEST(FilterReader, RegionalSettingsDecideNumbersAndDates) {
    engine::RegionalSettings dot = engine::RegionalSettings::Dot();  // M/d/yyyy
    EXPECT_EQ(Read("PRICE<9.99", dot), "PRICE<9.99");
    EXPECT_EQ(Read("PRICE<'9.99'", dot), "PRICE<9.99");
    EXPECT_EQ(Refusal("PRICE<'9,99'", dot), "'9,99' is not a valid floating point value");
    EXPECT_EQ(Read("BORN>'2/1/1990'", dot), "BORN>D1990-02-01");
    EXPECT_EQ(Read("STAMP='2/1/1990 1:30 PM'", dot), "STAMP=DT1990-02-01T13:30:00");
    EXPECT_EQ(Read("T='1:30:15 pm'", dot), "T=T13:30:15");
    engine::RegionalSettings de;  // de_DE: two-digit years in the short format
    de.ShortDateFormat = "dd.MM.yy";
    EXPECT_EQ(Read("BORN>'01.02.90'", de), "BORN>D1990-02-01");
    // Here 29 becomes 2029 and 90 becomes 1990, while a four-digit year such as 1890 is taken as
    // written.
    EXPECT_EQ(Read("BORN>'01.02.29'", de), "BORN>D2029-02-01");
    EXPECT_EQ(Read("BORN>'01.02.1890'", de), "BORN>D1890-02-01");
    engine::RegionalSettings iso;
    iso.ShortDateFormat = "yyyy-MM-dd";
    iso.DateSeparator = "-";
    EXPECT_EQ(Read("BORN>'1990-02-01'", iso), "BORN>D1990-02-01");
    EXPECT_EQ(Refusal("BORN>'01-02-1990'", iso), "'01-02-1990' is not a valid date");
}

// NoPartialCompare keeps 'K*' as literal text. CaseInsensitive is set on the = comparison but not
// on the < one in the same tree.
TEST(FilterReader, OptionsTurnOffPrefixesAndLetterCase) {
    ReadOptions noPartial;
    noPartial.NoPartialCompare = true;
    EXPECT_EQ(Read("CITY='K*'", Comma(), noPartial), "CITY='K*'");
    ReadOptions ci;
    ci.CaseInsensitive = true;
    FilterTree t = ReadFilter("CITY='k' AND CITY<'k'", PeopleFields(), "Data", Comma(), ci);
    const FilterNode& root = t.nodes[size_t(t.root)];
    EXPECT_TRUE(t.nodes[size_t(root.children[0])].caseInsensitive);
    EXPECT_FALSE(t.nodes[size_t(root.children[1])].caseInsensitive);
}

// Exactly kMaxNesting parentheses are accepted; one more is refused with a message instead of
// exhausting the stack. A million opening parentheses with no closing ones also give 'too complex'
// rather than 'nothing found'. So depth is checked while parentheses are opened, before the end is
// reached.
TEST(FilterReader, DeepNestingIsRefusedNotOverflowed) {
    std::string ok = std::string(kMaxNesting, '(') + "ACTIVE" + std::string(kMaxNesting, ')');
    EXPECT_EQ(Read(ok), "ACTIVE<>FALSE");
    std::string deep = std::string(kMaxNesting + 1, '(') + "ACTIVE" + std::string(kMaxNesting + 1, ')');
    EXPECT_EQ(Refusal(deep), "Filter expression too complex");
    std::string huge(1000000, '(');
    EXPECT_EQ(Refusal(huge), "Filter expression too complex");
    // A long flat chain costs no depth.
    std::string chain = "ACTIVE";
    for (int i = 0; i < 100000; ++i) chain += " OR ACTIVE";
    EXPECT_NO_THROW(Read(chain));
}

// An empty field name is reachable through [] or ''. Names with a blank or a leading digit are
// reachable through brackets, with letter case ignored.
TEST(FilterReader, EmptyNamesAndOddFieldNames) {
    std::vector<FieldRef> fields = {{"", engine::ftString, 0, 0}, {"A B", engine::ftString, 0, 1},
                                    {"1ST", engine::ftString, 0, 2}};
    EXPECT_NO_THROW(ReadFilter("[]='x'", fields, "Data", Comma()));
    EXPECT_NO_THROW(ReadFilter("''='x'", fields, "Data", Comma()));
    EXPECT_NO_THROW(ReadFilter("[a b]='x'", fields, "Data", Comma()));
    EXPECT_NO_THROW(ReadFilter("[1st]='x'", fields, "Data", Comma()));
    // A name that begins with a digit must be bracketed.
    EXPECT_THROW(ReadFilter("1st='x'", fields, "Data", Comma()), engine::Error);
}
