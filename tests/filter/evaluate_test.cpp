// Filters evaluated on records: which records pass, through CompileFilter and
// an in-memory table.
#include <gtest/gtest.h>

#include "engine/table/filtering.h"
#include "tests/filter/fake_table.h"

using engine::Value;
using testfake::Def;
using testfake::FakeTable;

namespace {

Value T(const char* s) { return Value::MakeText(s); }
Value I(int64_t v) { return Value::MakeInt(v); }
Value F(double v) { return Value::MakeFloat(v); }
Value B(bool v) { return Value::MakeBool(v); }
// Dates are built from DayNumber, so they compare as whole days.
Value D(int y, int m, int d) { return Value::MakeDate(engine::DayNumber(y, m, d)); }
Value N() { return Value::MakeNull(); }

// NAME, CITY, LAST NAME, AGE, QTY, PRICE, BORN, ACTIVE, NOTES, ГОРОД
FakeTable People(int codePage = 1251) {
    // Row 0 stores CITY with trailing blanks, and row 5 holds only blanks or empty texts. Row 6
    // stores literal asterisks ("K*", "Kiev*"), so prefix patterns can be told apart from stored
    // stars.
    FakeTable t({Def("NAME", engine::ftString), Def("CITY", engine::ftString), Def("LAST NAME", engine::ftString),
                 Def("AGE", engine::ftInteger), Def("QTY", engine::ftSmallint), Def("PRICE", engine::ftFloat, 2),
                 Def("BORN", engine::ftDate), Def("ACTIVE", engine::ftBoolean), Def("NOTES", engine::ftMemo),
                 Def("ГОРОД", engine::ftString)},
                codePage);
    // 0
    t.Add({T("Smith"), T("Kiev                "), T("Smith"), I(35), I(10), F(9.99), D(1985, 3, 1), B(true),
           T("note"), T("Киев")});
    // 1
    t.Add({T("Smith"), T("Lviv"), T("Jones"), I(25), I(20), F(19.5), D(1990, 2, 1), B(false), N(), T("Львов")});
    // 2
    t.Add({T("Jones"), T("kiev"), T("Smith"), I(40), I(30), F(5), D(1990, 2, 2), B(true), N(), T("киев")});
    // 3
    t.Add({T("O'Brien"), T("KIEV"), T("O'Brien"), I(70), I(-5), F(100), D(1950, 1, 1), B(false), N(), T("КИЕВ")});
    // 4
    t.Add({T("Brown"), T("Kharkiv"), T("Brown"), I(55), I(0), F(9.989), D(2001, 9, 11), B(true), N(), T("Харьков")});
    // 5: blanks everywhere; the texts hold only blanks
    t.Add({T("   "), T(""), N(), N(), N(), N(), N(), N(), N(), N()});
    // 6
    t.Add({T("K*"), T("K"), T("Kiev*"), I(30), I(30), F(9.99), D(1990, 2, 1), B(true), N(), T("Ки")});
    return t;
}

using Rows = std::vector<int>;

// rows lists the indices of the records expected to pass, in ascending order as Passing returns
// them.
struct Case {
    const char* text;
    Rows rows;
};

// The default settings read a comma as the decimal mark and dates as day.month.year. This is why
// PRICE<'9,99' and BORN>'01.02.1990' work below without arguments.
void Check(FakeTable& t, const Case* begin, const Case* end, const engine::RegionalSettings& rs = {}) {
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->text);
        EXPECT_EQ(t.Passing(c->text, rs), c->rows);
    }
}

}  // namespace

TEST(FilterEvaluation, ComparisonsOnPeople) {
    FakeTable t = People();
    // AND binds tighter than OR. In "CITY='KIEV' OR AGE<'60' AND NAME='Smith'", row 3 passes
    // through its KIEV city alone, giving 0, 1, 3. With parentheses it needs NAME='Smith', so row
    // 3 drops out. Blank values fail every comparison except "<>" and "=NULL". So AGE<>30 keeps
    // row 5, but AGE<100 and AGE>0 OR AGE<=0 both drop it. A bare ACTIVE still passes blank row 5,
    // while ACTIVE=True does not.
    const Case cases[] = {
        // letter case counts with "="; trailing blanks of stored texts do not
        {"CITY='Kiev'", {0}},
        {"CITY<>'Kiev'", {1, 2, 3, 4, 5, 6}},
        {"CITY='Kiev   '", {0}},
        {"CITY='kiev'", {2}},
        {"AGE>'30'", {0, 2, 3, 4}},
        {"AGE>30", {0, 2, 3, 4}},
        {"AGE>=30", {0, 2, 3, 4, 6}},
        {"30<AGE", {0, 2, 3, 4}},
        {"NAME='Smith' AND AGE>'30' OR CITY='Kiev'", {0}},
        {"NAME='Smith' AND AGE>'20' OR CITY='kiev'", {0, 1, 2}},
        {"CITY='Lviv' OR AGE<'60' AND NAME='Smith'", {0, 1}},
        {"(CITY='Lviv' OR AGE<'60') AND NAME='Smith'", {0, 1}},
        {"CITY='KIEV' OR AGE<'60' AND NAME='Smith'", {0, 1, 3}},
        {"(CITY='KIEV' OR AGE<'60') AND NAME='Smith'", {0, 1}},
        {"name='Smith' and age>'30'", {0}},
        {"NAME='O''Brien'", {3}},
        // the empty text: blank texts only
        {"CITY=''", {5}},
        {"NAME=''", {5}},
        {"CITY=NULL", {5}},
        {"NAME=NULL", {5}},
        {"NAME<>NULL", {0, 1, 2, 3, 4, 6}},
        {"[LAST NAME]=NULL", {5}},
        {"CITY<'A'", {5}},
        // prefixes
        {"CITY='K*'", {0, 3, 4, 6}},
        {"CITY<>'K*'", {1, 2, 5}},
        {"CITY='Ki*'", {0}},
        {"CITY='*'", {}},
        {"NAME='K*'", {6}},
        {"NAME='Sm*' AND CITY<>'Kie*'", {1}},
        {"NAME='K**'", {6}},
        {"[LAST NAME]='Kiev**'", {6}},
        {"CITY='Kiev *'", {0}},
        {"CITY='K *'", {6}},
        {"CITY>'K*'", {0, 1, 2, 3, 4}},
        // texts order by code point, letter case significant
        {"CITY>'Kiev'", {1, 2}},
        {"CITY<'L'", {0, 3, 4, 5, 6}},
        {"CITY<='KIEV'", {3, 5, 6}},
        {"CITY>='a'", {2}},
        // NULL and blanks of other types: only "<>" and "is blank"
        {"AGE=NULL", {5}},
        {"AGE<>NULL", {0, 1, 2, 3, 4, 6}},
        {"AGE<>30", {0, 1, 2, 3, 4, 5}},
        {"AGE<100", {0, 1, 2, 3, 4, 6}},
        {"NOT AGE<100", {5}},
        {"AGE>0 OR AGE<=0", {0, 1, 2, 3, 4, 6}},
        {"BORN=NULL", {5}},
        {"BORN>'01.02.1990'", {2, 4}},
        {"BORN>01.02.1990", {2, 4}},
        {"BORN='01.02.1990'", {1, 6}},
        {"BORN<>'01.02.1990'", {0, 2, 3, 4, 5}},
        // Booleans
        {"ACTIVE", {0, 2, 4, 5, 6}},
        {"NOT ACTIVE", {1, 3}},
        {"ACTIVE=True", {0, 2, 4, 6}},
        {"ACTIVE='True'", {0, 2, 4, 6}},
        {"ACTIVE='false'", {1, 3}},
        {"ACTIVE>False", {0, 2, 4, 6}},
        {"ACTIVE=NULL", {5}},
        // numbers
        {"QTY<0", {3}},
        {"QTY=30", {2, 6}},
        {"PRICE<'9,99'", {2, 4}},
        {"PRICE='9,99'", {0, 6}},
        {"PRICE>=1E2", {3}},
        {"AGE=True", {}},
        // memo: blank tests and field comparisons only
        {"NOTES=NULL", {1, 2, 3, 4, 5, 6}},
        {"NOTES<>NULL", {0}},
        // Cyrillic names and values
        {"[ГОРОД]='Киев'", {0}},
        {"[город]='Ки*'", {0, 6}},
        {"[ГОРОД]>'Киев'", {1, 2, 4}},
        {"[ГОРОД]<'Киев'", {3, 5, 6}},
        // field comparisons
        {"NAME=[LAST NAME]", {0, 3, 4, 5}},  // two blank texts are equal
        {"NAME<>[LAST NAME]", {1, 2, 6}},
        {"AGE=QTY", {6}},
        {"AGE<QTY", {}},
        {"QTY<AGE", {0, 1, 2, 3, 4}},
        {"PRICE<AGE", {0, 1, 2, 4, 6}},
        {"NOT (CITY='Kiev' OR CITY='Lviv')", {2, 3, 4, 5, 6}},
        {"NOT CITY='Kiev' AND AGE>30", {2, 3, 4}},
    };
    Check(t, std::begin(cases), std::end(cases));
}

TEST(FilterEvaluation, SettingsWithAFullStop) {
    FakeTable t = People();
    // With these settings PRICE<9.99 reads the full stop as the decimal mark. '2/1/1990' is read
    // month first, matching rows 1 and 6, which were born on 1 February 1990.
    engine::RegionalSettings dot = engine::RegionalSettings::Dot();
    const Case cases[] = {
        {"PRICE<9.99", {2, 4}},
        {"PRICE<'9.99'", {2, 4}},
        {"BORN='2/1/1990'", {1, 6}},
        {"BORN>'1990-02-01'", {2, 4}},
    };
    Check(t, std::begin(cases), std::end(cases), dot);
}

TEST(FilterEvaluation, OptionsWhenSet) {
    FakeTable t = People();
    // Case-insensitive equality lets 'kiev' match Kiev, kiev and KIEV (rows 0, 2, 3). CITY=NAME
    // then matches only row 5, where both are blank.
    EXPECT_EQ(t.Passing("CITY='kiev'", {}, engine::foCaseInsensitive), (Rows{0, 2, 3}));
    EXPECT_EQ(t.Passing("CITY<>'kiev'", {}, engine::foCaseInsensitive), (Rows{1, 4, 5, 6}));
    EXPECT_EQ(t.Passing("CITY='ki*'", {}, engine::foCaseInsensitive), (Rows{0, 2, 3}));
    EXPECT_EQ(t.Passing("[ГОРОД]='киев'", {}, engine::foCaseInsensitive), (Rows{0, 2, 3}));
    EXPECT_EQ(t.Passing("CITY=NAME", {}, engine::foCaseInsensitive), (Rows{5}));
    // ordering keeps letter case even then
    EXPECT_EQ(t.Passing("CITY>'Kiev'", {}, engine::foCaseInsensitive), (Rows{1, 2}));
    // Without partial compares the star is literal, so NAME='K*' matches only row 6, whose name is
    // exactly "K*".
    EXPECT_EQ(t.Passing("NAME='K*'", {}, engine::foNoPartialCompare), (Rows{6}));
}

TEST(FilterEvaluation, TextsOfOtherCodePages) {
    // The same people in a DOS Cyrillic table and in a UTF-8 table.
    for (int cp : {866, 65001}) {
        SCOPED_TRACE(cp);
        // The same Cyrillic names and filters must give the same rows as under code page 1251, so
        // texts are compared as characters, not stored bytes.
        FakeTable t = People(cp);
        EXPECT_EQ(t.Passing("[ГОРОД]='Киев'"), (Rows{0}));
        EXPECT_EQ(t.Passing("[ГОРОД]='Ки*'"), (Rows{0, 6}));
        EXPECT_EQ(t.Passing("[ГОРОД]>'Киев'"), (Rows{1, 2, 4}));
        EXPECT_EQ(t.Passing("[ГОРОД]<'Киев'"), (Rows{3, 5, 6}));
        EXPECT_EQ(t.Passing("[ГОРОД]='киев'", {}, engine::foCaseInsensitive), (Rows{0, 2, 3}));
    }
    // A constant that the table's code page cannot hold equals nothing and
    // still orders by code point.
    FakeTable latin = People(1252);
    EXPECT_EQ(latin.Passing("CITY='Kiev日'"), (Rows{}));
    EXPECT_EQ(latin.Passing("CITY<>'Kiev日'"), (Rows{0, 1, 2, 3, 4, 5, 6}));
    // Ordering still works on code points. Lviv and kiev are above 'Kiev日', while row 0's "Kiev"
    // is shorter and so below it.
    EXPECT_EQ(latin.Passing("CITY>'Kiev日'"), (Rows{1, 2}));
    EXPECT_EQ(latin.Passing("CITY='Kiev日*'"), (Rows{}));
}

TEST(FilterEvaluation, TypesOutsideThePeopleTable) {
    FakeTable t({Def("W", engine::ftWord), Def("AMOUNT", engine::ftBCD, 2), Def("CUR", engine::ftCurrency, 4),
                 Def("T", engine::ftTime), Def("STAMP", engine::ftDateTime), Def("ID", engine::ftAutoInc),
                 Def("BIN", engine::ftBytes), Def("D", engine::ftDate), Def("MEMO", engine::ftMemo),
                 Def("TXT", engine::ftString)});
    // Midnight of 1 February 1990 in milliseconds. Row 1 adds thirteen hours to the same day.
    const int64_t day = int64_t(engine::DayNumber(1990, 2, 1)) * engine::kMsPerDay;
    // 0
    t.Add({I(65535), F(2.35), F(1.2345), Value::MakeTime(9 * 3600000), Value::MakeDateTime(day),
           I(1), Value::MakeBytes("ab"), D(1990, 2, 1), T("1990-02-01"), T("01.02.1990")});
    // 1
    t.Add({I(0), F(2.34), F(1.23449), Value::MakeTime(21 * 3600000 + 30 * 60000),
           Value::MakeDateTime(day + 13 * 3600000), I(2), N(), D(1990, 2, 2), T("x"), T("21:30:00")});
    // 2
    t.Add({N(), F(2.35), N(), N(), N(), N(), N(), N(), N(), T("2,35")});
    // At four decimals CUR 1.23449 rounds to 1.2345, so both rows equal '1,2345'. The constant
    // '1,23449' rounds the same way, which leaves nothing strictly greater. AMOUNT<'2,345' keeps
    // only 2.34, since the constant becomes 2.35.
    const Case cases[] = {
        {"W=65535", {0}},
        {"AMOUNT='2,345'", {0, 2}},  // read with four decimals, rounded to the field's two
        {"AMOUNT<'2,345'", {1}},
        {"CUR='1,2345'", {0, 1}},  // currency compares at four decimals
        {"CUR>='1,23449'", {0, 1}},
        {"CUR>'1,23449'", {}},
        {"T='9:00'", {0}},
        {"T>'12:00'", {1}},
        {"T='9:30 PM'", {1}},
        {"STAMP='01.02.1990'", {0}},  // a date alone is midnight
        {"STAMP>'01.02.1990 12:00'", {1}},
        {"STAMP<'02.02.1990'", {0, 1}},
        {"ID>=1", {0, 1}},
        {"BIN=NULL", {1, 2}},
        {"BIN<>NULL", {0}},
        // field comparisons across kinds
        {"D=STAMP", {0}},  // moments: a date is its midnight
        {"D<STAMP", {}},
        {"D>STAMP", {1}},
        {"T<STAMP", {0, 1}},
        {"TXT=D", {0}},       // display texts under the settings
        {"TXT=AMOUNT", {2}},
        {"TXT=T", {1}},
        {"MEMO=TXT", {}},
        {"MEMO<>TXT", {0, 1, 2}},
        {"MEMO>TXT", {0, 1}},
        {"TXT=MEMO", {}},
        {"W=AMOUNT", {}},
        {"W<>AMOUNT", {0, 1, 2}},
    };
    Check(t, std::begin(cases), std::end(cases));
}

TEST(FilterEvaluation, OnlyMemoTestsReadMemos) {
    FakeTable t = People();
    // Counts getValueCalls while every slot's buffer goes through one compiled filter, so it shows
    // which conditions make the table fetch a value.
    auto run = [&](const char* text) {
        t.getValueCalls = 0;
        auto filter = engine::CompileFilter(text, "Data", t.FilterFields(), t, {}, 0);
        for (uint32_t s = 0; s < t.SlotCount(); ++s) {
            auto b = t.Buffer(s);
            filter->Passes(b.data());
        }
        return t.getValueCalls;
    };
    // Texts, numbers, blank tests on non-memo fields and field comparisons all read from the
    // record buffer alone.
    EXPECT_EQ(run("CITY='x*' OR AGE>1 AND NAME<>NULL OR CITY>NAME"), 0);
    // A blank test reads the one memo that is stored, to see if it is empty.
    EXPECT_EQ(run("NOTES=NULL"), 1);
}

// Empty memo text, memo text of blanks and empty blob bytes are all treated like a missing value
// by the blank test.
TEST(FilterEvaluation, EmptyStoredMemosAreBlank) {
    FakeTable t({Def("NOTES", engine::ftMemo), Def("PIC", engine::ftBlob)});
    t.Add({T(""), Value::MakeBytes("")});
    t.Add({T("   "), N()});
    t.Add({T("x"), Value::MakeBytes("\x01")});
    t.Add({N(), N()});
    EXPECT_EQ(t.Passing("NOTES=NULL"), (Rows{0, 1, 3}));
    EXPECT_EQ(t.Passing("NOTES<>NULL"), (Rows{2}));
    EXPECT_EQ(t.Passing("PIC=NULL"), (Rows{0, 1, 3}));
}

TEST(FilterEvaluation, RefusalsCarryTheComponentName) {
    FakeTable t = People();
    try {
        // The second argument is the component name that prefixes the error text.
        engine::CompileFilter("XYZ='1'", "Orders", t.FilterFields(), t, {}, 0);
        // Reached only if CompileFilter returns for an unknown field instead of throwing.
        FAIL();
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), "Orders: Field 'XYZ' not found");
    }
}
