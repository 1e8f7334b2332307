// A query's result as an export source: each column typed by its declared
// type unless that is missing or a value does not fit it, then by its values;
// and those types reach the SQLite table the export makes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "export/export.h"
#include "tests/support/testutil.h"

using engine::Value;
using exporting::ColumnClass;

namespace {

// Holds a result as plain vectors (names, declared types and rows indexed rows[r][c]). Set them
// before calling Source. The row callback captures this, so the fixture must outlive the source it
// returns.
struct Fixture {
    std::vector<std::string> names, declared;
    std::vector<std::vector<Value>> rows;  // rows[r][c]

    // The row count is rows.size() when Source is called, and each row is copied from rows[r] into
    // the caller's vector on demand. Rows added later are not counted.
    exporting::ResultSource Source() {
        return exporting::ResultSource("result", names, declared, rows.size(),
                                       [this](size_t r, std::vector<Value>& values) { values = rows[r]; });
    }
};

Value I(int64_t v) { return Value::MakeInt(v); }
Value F(double v) { return Value::MakeFloat(v); }
Value T(const char* v) { return Value::MakeText(v); }
Value B(const char* v) { return Value::MakeBytes(v); }
Value N() { return Value::MakeNull(); }

}  // namespace

// Each case becomes its own column, so one result checks every rule at once, and a failure names
// the case through its column name.
TEST(ResultExport, ColumnsFollowDeclaredTypesElseTheValues) {
    struct Case {
        const char* what;
        std::string declared;
        std::vector<Value> values;
        ColumnClass expected;
    };
    // Declared types win unless a value does not fit them. For example, INTEGER holding I(1) and
    // T("x") is typed by its values and reads as Text. Without a declared type, integers with a
    // real widen to Double, and any text makes the column Text.
    const Case cases[] = {
        {"INTEGER holding integers", "INTEGER", {I(1), N(), I(-5)}, ColumnClass::Integer},
        {"BIGINT reads as an integer", "BIGINT", {I(1)}, ColumnClass::Integer},
        {"VARCHAR(10) reads as text", "VARCHAR(10)", {T("a")}, ColumnClass::Text},
        {"REAL holding integers stays REAL", "REAL", {I(1), F(2.5)}, ColumnClass::Double},
        {"DOUBLE PRECISION", "DOUBLE PRECISION", {F(1)}, ColumnClass::Double},
        {"NUMERIC(10,2) is a decimal", "NUMERIC(10,2)", {F(1.25), I(3)}, ColumnClass::Decimal},
        {"BLOB holding bytes", "BLOB", {B("\x01\x02")}, ColumnClass::Binary},
        {"declared and every value blank", "INTEGER", {N(), N()}, ColumnClass::Integer},
        {"INTEGER holding a text falls back to the values", "INTEGER", {I(1), T("x")}, ColumnClass::Text},
        {"REAL holding bytes falls back to the values", "REAL", {B("b")}, ColumnClass::Binary},
        {"expression of integers", "", {I(1), N(), I(2)}, ColumnClass::Integer},
        {"expression of integers and reals", "", {I(1), F(0.5)}, ColumnClass::Double},
        {"expression of numbers and texts", "", {F(0.5), T("many"), I(2)}, ColumnClass::Text},
        {"expression of bytes and a text", "", {B("b"), T("t")}, ColumnClass::Text},
        {"expression of blanks alone", "", {N(), N()}, ColumnClass::Text},
        {"no rows, no declared type", "", {}, ColumnClass::Text},
    };
    Fixture fx;
    for (const Case& c : cases) {
        fx.names.push_back(c.what);
        fx.declared.push_back(c.declared);
    }
    // The row count is the length of the longest case (three values). Shorter cases are padded
    // with default-constructed Values below their own.
    size_t rows = 0;
    for (const Case& c : cases) rows = std::max(rows, c.values.size());
    // The expectations, such as the empty case reading as Text, rely on the padding Values not
    // deciding a column's class.
    fx.rows.assign(rows, std::vector<Value>(std::size(cases)));
    for (size_t c = 0; c < std::size(cases); ++c)
        for (size_t r = 0; r < cases[c].values.size(); ++r) fx.rows[r][c] = cases[c].values[r];
    const std::vector<exporting::Column> columns = fx.Source().Columns();
    ASSERT_EQ(columns.size(), std::size(cases));
    for (size_t c = 0; c < columns.size(); ++c) {
        EXPECT_EQ(columns[c].Name, cases[c].what);
        // Comparing as int makes a mismatch print numbers, and the streamed text names the failing
        // case.
        EXPECT_EQ(int(columns[c].Class), int(cases[c].expected)) << cases[c].what;
    }
}

TEST(ResultExport, SqliteTableKeepsTheResultsTypesAndValues) {
    testutil::TempDir dir;
    Fixture fx;
    fx.names = {"ID", "PRICE", "MIXED", "RAW", "EMPTY"};
    // Only ID carries a declared type; the others are typed by their values. PRICE holds a real
    // and an integer, so it becomes REAL. MIXED holds an integer and a text, so TEXT. RAW holds
    // bytes, so BLOB. EMPTY holds only blanks, so TEXT.
    fx.declared = {"INTEGER", "", "", "", ""};
    fx.rows = {{I(1), F(2.5), I(7), N(), N()},
               {I(2), I(3), T("seven"), B("zz"), N()},
               {N(), N(), N(), N(), N()}};
    // The explicit length keeps the zero byte, which a plain C string would end at. It reads back
    // below as hex 00FF.
    fx.rows[0][3] = Value::MakeBytes(std::string("\0\xff", 2));  // bytes with a zero in them
    exporting::ResultSource source = fx.Source();
    exporting::Options o;
    o.Kind = exporting::Format::Sqlite;
    o.Target = dir.File("out.sqlite");
    // The export returns the number of rows written: three, including the all-blank one.
    EXPECT_EQ(exporting::Export(source, o), 3u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(o.Target.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Each row is joined with "|", and a SQL NULL becomes the word NULL. For the third row, hex of
    // a NULL RAW is the empty text, which is why "||" appears there.
    auto lines = [db](const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                line += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(line);
        }
        sqlite3_finalize(st);
        return out;
    };
    EXPECT_EQ(lines("SELECT name, type FROM pragma_table_info('result')"),
              (std::vector<std::string>{"ID|INTEGER", "PRICE|REAL", "MIXED|TEXT", "RAW|BLOB", "EMPTY|TEXT"}));
    // The integer 3 stored in the REAL column PRICE comes back with typeof real and prints as 3.0.
    // The integer 7 in the TEXT column MIXED prints as 7.
    EXPECT_EQ(lines("SELECT ID, typeof(PRICE), PRICE, MIXED, hex(RAW), EMPTY FROM result ORDER BY rowid"),
              (std::vector<std::string>{"1|real|2.5|7|00FF|NULL", "2|real|3.0|seven|7A7A|NULL",
                                        "NULL|null|NULL|NULL||NULL"}));
    sqlite3_close(db);
}
