// Filters on real dBASE tables, written by python3-dbf, through engine::Table:
// the filtered view, refusals that keep the previous filter, Cyrillic data in
// two code pages, memo fields.
#include <gtest/gtest.h>

#include "engine/table/table.h"
#include "tests/support/testutil.h"

namespace {

// Python script run by People: it takes the table path and code page from its arguments, creates a
// db3 table with eight fields, including the memo NOTES and the Cyrillic GOROD, and appends six
// rows, the last of them blank in every field.
const char* kWriter = R"PY(
import sys, dbf, datetime
path, cp = sys.argv[1:3]
t = dbf.Table(path, 'NAME C(20); CITY C(20); AGE N(3,0); PRICE N(8,2); BORN D; ACTIVE L; NOTES M; GOROD C(15)',
              dbf_type='db3', codepage=cp)
t.open(dbf.READ_WRITE)
rows = [
    ('Smith', 'Kiev', 35, 9.99, datetime.date(1985,3,1), True, 'first', 'Киев'),
    ('Smith', 'Lviv', 25, 19.5, datetime.date(1990,2,1), False, '', 'Львов'),
    ('Jones', 'kiev', 40, 5, datetime.date(1990,2,2), True, '', 'киев'),
    ("O'Brien", 'KIEV', 70, 100, datetime.date(1950,1,1), False, '', 'КИЕВ'),
    ('Brown', 'Kharkiv', 55, 9.98, datetime.date(2001,9,11), True, '', 'Харьков'),
    ('', '', None, None, None, None, '', ''),
]
for r in rows:
    t.append(r)
t.close()
)PY";

// Fixture that builds a fresh people.dbf in its own temporary directory and opens it through
// engine::Table, using Cp1251 unless another code page is given.
struct People {
    testutil::TempDir dir;
    engine::Table table;
    explicit People(const char* codepage = "cp1251") {
        std::string script = dir.File("w.py");
        testutil::WriteFileBytes(script, kWriter);
        std::string out;
        // stderr is sent into the same output, so a failing script shows its Python error in the
        // EXPECT message below.
        int rc = testutil::RunCommand(testutil::SystemPython() + " " + script + " " + dir.File("people.dbf") + " " +
                                          codepage + " 2>&1",
                                      &out);
        // A failed script is only reported here, and the constructor still goes on to open the
        // table.
        EXPECT_EQ(rc, 0) << out;
        // The database name is the directory with a trailing slash, and it is set before the table
        // name and Open.
        table.SetDatabaseName(dir.Path() + "/");
        table.SetTableName("people.dbf");
        table.Open();
    }
    // The NAME/CITY of every visible row.
    std::vector<std::string> Rows() {
        std::vector<std::string> out;
        // RecordCount counts only the rows that pass while filtering is on, so this walks the
        // filtered view; column 0 is NAME and column 1 is CITY.
        for (int r = 0; r < table.RecordCount(); ++r)
            out.push_back(table.GetText(r, 0) + "/" + table.GetText(r, 1));
        return out;
    }
    // Sets the text before turning filtering on and returns the visible count; an empty text gives
    // all 6 rows.
    int Count(const std::string& text) {
        table.SetFilter(text);
        table.SetFiltered(true);
        return table.RecordCount();
    }
};

using V = std::vector<std::string>;

}  // namespace

// Worked cases: 'Kiev' matches only the exact case, so 'kiev' and 'KIEV' are left out. AND binds
// tighter than OR, so "CITY='KIEV' OR AGE<'60' AND NAME='Smith'" gives row 3 plus the Smiths aged
// 35 and 25, which is 3. The blank row passes AGE<>30, so all 6 pass. 'K*' takes Kiev, KIEV and
// Kharkiv but not kiev.
TEST(TableFilter, FilteredViewsOfADbaseTable) {
    People p;
    struct C {
        const char* text;
        int count;
    } cases[] = {
        {"CITY='Kiev'", 1},
        {"AGE>'30'", 4},
        {"AGE>30", 4},
        {"NAME='Smith' AND AGE>'30' OR CITY='Kiev'", 1},
        {"CITY='KIEV' OR AGE<'60' AND NAME='Smith'", 3},
        {"CITY=''", 1},
        {"CITY=NULL", 1},
        {"AGE=NULL", 1},
        {"AGE<>30", 6},
        {"CITY='K*'", 3},
        {"ACTIVE", 4},  // the blank logical counts as not False
        {"NOT ACTIVE", 2},
        {"PRICE<'9,99'", 2},
        {"BORN>'01.02.1990'", 2},
        {"NOTES<>NULL", 1},
        {"[GOROD]='Киев'", 1},
        {"[gorod]>'Киев'", 3},
        {"", 6},
    };
    // SCOPED_TRACE tags any failure with the filter text.
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(p.Count(c.text), c.count);
    }
    // Kiev and Lviv are both Smith rows, and the view keeps them in table order.
    EXPECT_EQ(p.Count("CITY='Kiev' OR CITY='Lviv'"), 2);
    EXPECT_EQ(p.Rows(), (V{"Smith/Kiev", "Smith/Lviv"}));
}

// AGE>50 passes the rows aged 70 and 55. Each bad text must throw, leaving that filter and its
// count of 2 in place.
TEST(TableFilter, RefusedTextsKeepThePreviousFilter) {
    People p;
    EXPECT_EQ(p.Count("AGE>50"), 2);
    struct C {
        const char* text;
        const char* message;
    } cases[] = {
        {"XYZ='1'", "Data: Field 'XYZ' not found"},
        {"AGE>'40000'", "Constant out of range"},  // N(3,0) is a 16-bit integer
        {"NOTES='x'", "Field 'NOTES' cannot be used in a filter expression"},
        {"CITY='Kiev' AND", "Expression expected but nothing found"},
        {"PRICE<'9.99'", "'9.99' is not a valid floating point value"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            p.table.SetFilter(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const engine::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Checked after every refusal, not only once at the end.
        EXPECT_EQ(p.table.Filter(), "AGE>50");
        EXPECT_EQ(p.table.RecordCount(), 2);
    }
    // The error message starts with the table's Name, which was "Data" in the cases above.
    p.table.Name = "Orders";
    EXPECT_THROW(p.table.SetFilter("XYZ='1'"), engine::Error);
    try {
        p.table.SetFilter("XYZ='1'");
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), "Orders: Field 'XYZ' not found");
    }
}

TEST(TableFilter, SettingsWithAFullStop) {
    People p;
    p.table.Settings = engine::RegionalSettings::Dot();
    // With a full stop as the decimal sign, 9.99 parses and the rows priced 5 and 9.98 pass.
    EXPECT_EQ(p.Count("PRICE<9.99"), 2);
    // Only the 1990-02-01 row matches, so this setting reads the date as month/day/year.
    EXPECT_EQ(p.Count("BORN='2/1/1990'"), 1);
}

TEST(TableFilter, CyrillicInADosCodePage) {
    // The same data written in cp866 must give the same answers as in cp1251.
    People p("cp866");
    EXPECT_EQ(p.Count("[GOROD]='Киев'"), 1);
    // 'Киев' and 'КИЕВ' pass, while 'Харьков' and lower-case 'киев' do not.
    EXPECT_EQ(p.Count("[GOROD]='К*'"), 2);
    EXPECT_EQ(p.Count("[GOROD]>'Киев'"), 3);
    EXPECT_EQ(p.Count("[GOROD]='киев'"), 1);
}

TEST(TableFilter, MemoComparedWithAField) {
    People p;
    // Row 0 holds 'first' against 'Smith'; rows 1-4 an empty memo against a
    // name; row 5 an empty memo against an empty name.
    EXPECT_EQ(p.Count("NOTES=NAME"), 1);
    EXPECT_EQ(p.Count("NOTES<NAME"), 4);
    // Only row 0 passes, where 'first' is compared with 'Smith'.
    EXPECT_EQ(p.Count("NOTES>NAME"), 1);
}
