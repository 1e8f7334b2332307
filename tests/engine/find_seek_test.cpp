// A find of a whole value in the key field of the index order shown goes
// through the order instead of reading every record, and finds the row a
// look at every row in view order finds: first, middle and last keys, keys
// that are absent (below, between and above the others), repeated keys,
// finds that ignore case over UPPER(...) keys, forwards and backwards from
// any row, in .cdx (ascending and descending tags), .mdx, .ndx and .ntx.
#include <gtest/gtest.h>

#include <cctype>

#include "engine/table/table.h"
#include "engine/xbase/index/mdx.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

// Names in no order, with repeats that differ in letter case.
std::vector<std::string> Names() {
    static const char* const kStems[] = {"Lee", "Smith", "jones", "Brown", "Kim", "olsen", "Ng"};
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) names.push_back(std::string(kStems[(i * 5) % 7]) + std::to_string((i * 37) % 61));
    names[17] = "Adam";   // the first key
    names[250] = "Zoe";   // the last key
    names[3] = "lee7";    // a repeat of "Lee7" in other letters
    names[399] = "LEE7";
    names[100] = "";      // a blank key
    return names;
}

IndexContext ContextOf(const TableDriver& d, bool writable = true) {
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(d);
    ctx.Alias = "PEOPLE";
    ctx.Codepage = &d.Codepage();
    ctx.Writable = writable;
    return ctx;
}

// PEOPLE.DBF in `dir` with an index file of the format holding NAME and
// UPPER(NAME) orders (one file for each with .ndx and .ntx); returns the
// index files to open beside it.
std::vector<std::string> MakeTable(const testutil::TempDir& dir, const std::string& format) {
    testutil::DbfFixture fx;
    fx.columns = {{"NAME", 'C', 10}, {"N", 'N', 4}};
    const std::vector<std::string> names = Names();
    for (size_t i = 0; i < names.size(); ++i) fx.records.push_back({names[i], std::to_string(i)});
    fx.languageDriver = 0x57;  // cp1252
    std::string bytes = fx.Bytes();
    if (format == "mdx") bytes[28] = 1;  // a production index
    const std::string table = dir.File("PEOPLE.DBF");
    testutil::WriteFileBytes(table, bytes);
    auto driver = OpenDbf(table, DbfFamily::dBASE);
    const IndexContext ctx = ContextOf(*driver);
    if (format == "cdx") {
        testutil::WriteFileBytes(dir.File("names.cdx"),
                                 testutil::EmptyCdx({{"NAME", "NAME", "", 10},
                                                     {"UNAME", "UPPER(NAME)", "", 10},
                                                     {"DNAME", "UPPER(NAME)", "", 10, 0, true}}));
        return {dir.File("names.cdx")};
    }
    if (format == "mdx") {
        MdxTagDef plain, upper;
        plain.Name = "NAME";
        plain.KeyExpression = "NAME";
        upper.Name = "UNAME";
        upper.KeyExpression = "upper( name )";
        CreateMdx(dir.File("PEOPLE.MDX"), "PEOPLE", {plain, upper}, ctx);
        return {};
    }
    auto create = format == "ndx" ? CreateNdx : CreateNtx;
    create(dir.File("plain." + format), "NAME", ctx, false);
    create(dir.File("upper." + format), "UPPER(NAME)", ctx, false);
    return {dir.File("plain." + format), dir.File("upper." + format)};
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The row a look at every row in view order finds.
int Expected(Table& t, const std::string& text, const FindOptions& o, int from) {
    const int n = t.RecordCount();
    const int start = std::clamp(from, -1, n);
    for (int k = 0; k < n; ++k) {
        long r = o.Forward ? long(start) + 1 + k : long(start) - 1 - k;
        int row = int(((r % n) + n) % n);
        std::string v = t.GetText(row, 0);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        if (o.MatchCase ? v == text : Lower(v) == Lower(text)) return row;
    }
    return -1;
}

class FindSeek : public ::testing::TestWithParam<const char*> {};

TEST_P(FindSeek, FindsTheRowAScanFinds) {
    testutil::TempDir dir;
    OpenOptions options;
    options.Indexes = MakeTable(dir, GetParam());
    Table t;
    t.SetDatabaseName(dir.Path() + "/");
    t.SetTableName("PEOPLE.DBF");
    t.SetOpenOptions(options);
    t.Open();
    t.Reindex();
    ASSERT_GE(t.Orders().size(), 2u);
    const char* const needles[] = {"Adam", "Zoe", "Lee7", "lee7", "Smith3", "jones4", "Brown",
                                   "AAA", "Kim30x", "zzz", "Nobody", "Zoe       x"};
    for (int order = 0; order < int(t.Orders().size()); ++order) {
        t.SetOrder(order);
        const TableOrder& o = t.Orders()[size_t(order)];
        const bool upperKey = o.KeyExpression.find_first_of("uU") == 0;
        SCOPED_TRACE(o.Name + " " + o.KeyExpression + (o.Descending ? " descending" : ""));
        for (const char* needle : needles)
            for (bool matchCase : {true, false})
                for (bool forward : {true, false})
                    for (int from : {-1, 0, 57, 199, int(t.RecordCount()) - 1}) {
                        SCOPED_TRACE(std::string("'") + needle + "' from " + std::to_string(from) +
                                     (matchCase ? " match case" : "") + (forward ? "" : " backwards"));
                        FindOptions f;
                        f.Field = 0;
                        f.WholeValue = true;
                        f.MatchCase = matchCase;
                        f.Forward = forward;
                        int polls = 0;  // a scan asks whether to stop; a seek reads a few records
                        const int got = t.Find(needle, f, from, [&] {
                            ++polls;
                            return false;
                        });
                        EXPECT_EQ(got, Expected(t, needle, f, from));
                        if (upperKey || matchCase) {
                            EXPECT_EQ(polls, 0);
                        }
                    }
    }
    // Finds the order cannot answer still look at every row: a part of a
    // value, and another field.
    t.SetOrder(0);
    FindOptions part;
    part.Field = 0;
    const int lee = t.Find("ee7", part, -1);
    ASSERT_GE(lee, 0);
    EXPECT_EQ(Lower(t.GetText(lee, 0)).substr(0, 4), "lee7");
    FindOptions other;
    other.Field = 1;
    other.WholeValue = true;
    const int row = t.Find("250", other, -1);
    ASSERT_GE(row, 0);
    EXPECT_EQ(t.GetText(row, 0), "Zoe");
}

INSTANTIATE_TEST_SUITE_P(Formats, FindSeek, ::testing::Values("cdx", "mdx", "ndx", "ntx"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
