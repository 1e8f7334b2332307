// Export to CSV and JSON Lines: RFC 4180 quoting, grid and neutral forms, the
// view (filter, deleted records) as it is shown, and nothing left behind on
// cancel or failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "export/export.h"
#include "tests/export/export_support.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using engine::Table;
using exporting::CsvQuoting;
using exporting::Format;
using testutil::DbfFixture;
using testutil::ReadFileBytes;
using testutil::TempDir;

namespace {

// Texts that need quoting, Cyrillic in cp1251, numbers, dates, logicals,
// blanks, and a deleted record that must not show.
DbfFixture Awkward() {
    DbfFixture f;
    f.columns = {{"NAME", 'C', 20}, {"AMOUNT", 'N', 8, 1}, {"BORN", 'D', 8}, {"OK", 'L', 1}};
    f.records = {{"plain", "1.5", "19700102", "T"},
                 {"a,b", "-12.5", "", "F"},
                 {"say \"hi\"", "", "20201231", " "},
                 {"gone", "1", "", "T"},
                 {"two\nlines", "0.5", "", "F"},
                 {"\xC8\xE2\xE0\xED;x", "100", "20000229", "T"}};  // "Иван;x" in cp1251
    f.deleted = {false, false, false, true, false, false};
    return f;
}

struct Fixture {
    TempDir dir;
    Table table;
    explicit Fixture(const std::string& filter = {}) {
        Awkward().Write(dir.File("awkward.dbf"));
        table.Settings = engine::RegionalSettings();  // comma decimals, dd.MM.yyyy
        exporttest::Open(table, dir.File("awkward.dbf"), filter);
    }
    std::string Csv(exporting::Options o) {
        o.Kind = Format::Csv;
        o.Target = dir.File("out.csv");
        exporting::Export(table, o);
        return ReadFileBytes(o.Target);
    }
};

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(CsvExport, QuotesWhatNeedsQuotingUnderEachSeparatorAndMode) {
    struct Case {
        const char* what;
        std::string separator;
        CsvQuoting quoting;
        bool crlf;
        std::string expected;
    };
    const Case cases[] = {
        {"comma, quotes only where needed", ",", CsvQuoting::Needed, true,
         "NAME,AMOUNT,BORN,OK\r\n"
         "plain,1.5,1970-01-02,true\r\n"
         "\"a,b\",-12.5,,false\r\n"
         "\"say \"\"hi\"\"\",,2020-12-31,\r\n"
         "\"two\nlines\",0.5,,false\r\n"
         "Иван;x,100,2000-02-29,true\r\n"},
        {"semicolon: the comma is plain, the semicolon quoted, LF ends", ";", CsvQuoting::Needed, false,
         "NAME;AMOUNT;BORN;OK\n"
         "plain;1.5;1970-01-02;true\n"
         "a,b;-12.5;;false\n"
         "\"say \"\"hi\"\"\";;2020-12-31;\n"
         "\"two\nlines\";0.5;;false\n"
         "\"Иван;x\";100;2000-02-29;true\n"},
        {"tab, every value quoted", "\t", CsvQuoting::All, true,
         "\"NAME\"\t\"AMOUNT\"\t\"BORN\"\t\"OK\"\r\n"
         "\"plain\"\t\"1.5\"\t\"1970-01-02\"\t\"true\"\r\n"
         "\"a,b\"\t\"-12.5\"\t\"\"\t\"false\"\r\n"
         "\"say \"\"hi\"\"\"\t\"\"\t\"2020-12-31\"\t\"\"\r\n"
         "\"two\nlines\"\t\"0.5\"\t\"\"\t\"false\"\r\n"
         "\"Иван;x\"\t\"100\"\t\"2000-02-29\"\t\"true\"\r\n"},
        {"a multi-byte separator", "§", CsvQuoting::Needed, false,
         "NAME§AMOUNT§BORN§OK\n"
         "plain§1.5§1970-01-02§true\n"
         "a,b§-12.5§§false\n"
         "\"say \"\"hi\"\"\"§§2020-12-31§\n"
         "\"two\nlines\"§0.5§§false\n"
         "Иван;x§100§2000-02-29§true\n"},
    };
    Fixture fx;
    for (const Case& c : cases) {
        exporting::Options o;
        o.Separator = c.separator;
        o.Quoting = c.quoting;
        o.CrLf = c.crlf;
        o.Neutral = true;
        EXPECT_EQ(fx.Csv(o), c.expected) << c.what;
    }
}

TEST(CsvExport, EveryWrittenFileOpensAgainAsATable) {
    struct Case {
        std::string separator;
        CsvQuoting quoting;
        bool crlf;
    } cases[] = {{",", CsvQuoting::Needed, true},
                 {";", CsvQuoting::Needed, false},
                 {"\t", CsvQuoting::All, true},
                 {"|", CsvQuoting::Needed, false},
                 {"\xC2\xA7", CsvQuoting::Needed, false},  // §
                 {";", CsvQuoting::All, false}};
    const std::vector<std::vector<std::string>> expected = {{"plain", "1.5", "1970-01-02", "true"},
                                                            {"a,b", "-12.5", "", "false"},
                                                            {"say \"hi\"", "", "2020-12-31", ""},
                                                            {"two\nlines", "0.5", "", "false"},
                                                            {"Иван;x", "100", "2000-02-29", "true"}};
    Fixture fx;
    for (const Case& c : cases) {
        SCOPED_TRACE("separator '" + c.separator + "'");
        exporting::Options o;
        o.Separator = c.separator;
        o.Quoting = c.quoting;
        o.CrLf = c.crlf;
        o.Neutral = true;
        fx.Csv(o);
        Table again;
        again.SetDatabaseName(fx.dir.Path() + "/");
        again.SetTableName("out.csv");
        again.Open();
        ASSERT_EQ(again.FieldCount(), 4);
        EXPECT_EQ(again.Fields(0).FieldName, "NAME");
        EXPECT_EQ(again.Fields(3).FieldName, "OK");
        ASSERT_EQ(again.RecordCount(), int(expected.size()));
        for (int r = 0; r < again.RecordCount(); ++r)
            for (int f = 0; f < 4; ++f) EXPECT_EQ(again.GetText(r, f), expected[size_t(r)][size_t(f)]) << r << "," << f;
    }
}

TEST(CsvExport, GridFormsFollowTheRegionalSettingsNeutralFormsDoNot) {
    Fixture fx;
    exporting::Options o;
    o.TitleLine = false;
    o.CrLf = false;
    std::string grid = fx.Csv(o);
    // Comma decimals collide with the comma separator and get quoted.
    EXPECT_EQ(grid.substr(0, grid.find('\n')), "plain,\"1,5\",02.01.1970,True");
    o.Separator = ";";
    grid = fx.Csv(o);
    EXPECT_EQ(grid.substr(0, grid.find('\n')), "plain;1,5;02.01.1970;True");
    o.Neutral = true;
    std::string neutral = fx.Csv(o);
    EXPECT_EQ(neutral.substr(0, neutral.find('\n')), "plain;1.5;1970-01-02;true");
}

TEST(CsvExport, RefusesSeparatorsThatCannotWork) {
    Fixture fx;
    for (const char* bad : {"", "\"", "\n"}) {
        exporting::Options o;
        o.Separator = bad;
        EXPECT_THROW(fx.Csv(o), engine::Error) << "separator '" << bad << "'";
    }
    EXPECT_EQ(Entries(fx.dir.Path()), std::vector<std::string>{"awkward.dbf"});
}

TEST(JsonLinesExport, WritesDumpsLinesForTheFilteredView) {
    // The filter leaves out rows 2 and 4 of the view, and the deleted record
    // lies between them: the export must walk exactly the rows shown.
    for (const std::string filter : {"", "AMOUNT > 1", "OK = True"}) {
        Fixture fx(filter);
        std::string expected;
        for (int r = 0; r < fx.table.RecordCount(); ++r) exporting::AppendJsonRecord(fx.table, r, expected);
        exporting::Options o;
        o.Kind = Format::JsonLines;
        o.Target = fx.dir.File("out.jsonl");
        uint64_t written = exporting::Export(fx.table, o);
        EXPECT_EQ(written, uint64_t(fx.table.RecordCount())) << filter;
        EXPECT_EQ(ReadFileBytes(o.Target), expected) << filter;
    }
    Fixture fx;
    std::string first;
    exporting::AppendJsonRecord(fx.table, 0, first);
    EXPECT_EQ(first, "{\"NAME\":\"plain\",\"AMOUNT\":1.5,\"BORN\":\"1970-01-02\",\"OK\":true}\n");
}

TEST(JsonLinesExport, ValueFormsMatchDump) {
    using engine::Value;
    struct Case {
        Value value;
        const char* json;
    };
    Value digits = Value::MakeFloat(-12.5);
    digits.s = "-12.50";
    Value noLeadingZero = Value::MakeFloat(0.5);
    noLeadingZero.s = ".50";
    Value notDigits = Value::MakeFloat(2.25);
    notDigits.s = "1e5";  // not plain digits: the double is used
    const Case cases[] = {
        {Value::MakeNull(), "null"},
        {Value::MakeBool(false), "false"},
        {Value::MakeInt(-9007199254740993), "-9007199254740993"},
        {Value::MakeFloat(0.1), "0.1"},
        {digits, "-12.50"},
        {noLeadingZero, "0.50"},
        {notDigits, "2.25"},
        {Value::MakeFloat(std::numeric_limits<double>::infinity()), "null"},
        {Value::MakeText("tab\tquote\"back\\ \x01   "), "\"tab\\tquote\\\"back\\\\ \\u0001\""},
        {Value::MakeDate(engine::DayNumber(2024, 2, 29)), "\"2024-02-29\""},
        {Value::MakeTime(3723004), "\"01:02:03.004\""},
        {Value::MakeDateTime(int64_t(engine::DayNumber(1999, 12, 31)) * engine::kMsPerDay + 1000),
         "\"1999-12-31T00:00:01\""},
        {Value::MakeBytes(std::string("\x00\xff\x10\x20", 4)), "\"AP8QIA==\""},
    };
    for (const Case& c : cases) {
        std::string out;
        exporting::AppendJsonValue(c.value, out);
        EXPECT_EQ(out, c.json);
    }
}

TEST(FileExport, CancelledOrFailedExportLeavesNothingAndKeepsTheOldFile) {
    for (Format kind : {Format::Csv, Format::JsonLines}) {
        Fixture fx;
        exporting::Options o;
        o.Kind = kind;
        o.Target = fx.dir.File("out.txt");
        // Cancelled at the last moment, with every row written: no new file.
        auto cancelAtEnd = [](uint64_t done, uint64_t total) { return done < total; };
        EXPECT_THROW(exporting::Export(fx.table, o, cancelAtEnd), exporting::Cancelled);
        EXPECT_EQ(Entries(fx.dir.Path()), std::vector<std::string>{"awkward.dbf"});

        // An earlier file of that name stays as it was.
        testutil::WriteFileBytes(o.Target, "keep me");
        EXPECT_THROW(exporting::Export(fx.table, o, cancelAtEnd), exporting::Cancelled);
        EXPECT_EQ(ReadFileBytes(o.Target), "keep me");
        EXPECT_EQ(Entries(fx.dir.Path()), (std::vector<std::string>{"awkward.dbf", "out.txt"}));

        // A finished export replaces it and reports its progress up to the total.
        std::vector<uint64_t> seen;
        exporting::Export(fx.table, o, [&](uint64_t done, uint64_t total) {
            EXPECT_EQ(total, 5u);
            seen.push_back(done);
            return true;
        });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), 0u);
        EXPECT_EQ(seen.back(), 5u);
        EXPECT_NE(ReadFileBytes(o.Target), "keep me");
    }
    Fixture fx;
    exporting::Options o;
    o.Target = fx.dir.File("no/such/folder/out.csv");
    try {
        exporting::Export(fx.table, o);
        FAIL() << "an export into a missing folder must fail";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find(o.Target), std::string::npos) << e.what();
    }
}

TEST(FileExport, ProgressComesEveryFewThousandRowsAndCancelsMidway) {
    DbfFixture f;
    f.columns = {{"N", 'N', 6}};
    for (int i = 0; i < 10000; ++i) f.records.push_back({std::to_string(i)});
    TempDir dir;
    f.Write(dir.File("many.dbf"));
    Table t;
    exporttest::Open(t, dir.File("many.dbf"));
    exporting::Options o;
    o.Kind = Format::JsonLines;
    o.Target = dir.File("many.jsonl");
    uint64_t last = 0;
    int calls = 0;
    EXPECT_THROW(exporting::Export(t, o,
                                   [&](uint64_t done, uint64_t) {
                                       EXPECT_GE(done, last);
                                       last = done;
                                       return ++calls < 2;
                                   }),
                 exporting::Cancelled);
    EXPECT_GT(last, 0u);
    EXPECT_LT(last, 10000u);
    EXPECT_FALSE(std::filesystem::exists(o.Target));
    EXPECT_EQ(exporting::Export(t, o), 10000u);
}
