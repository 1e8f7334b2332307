// Sorting a table's view by a field and finding text in it, over real dBASE
// files: the order of each type class, the order's life across filters and
// writes, and finding as the grid shows the values.
#include <gtest/gtest.h>

#include "engine/table.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using engine::FindOptions;
using engine::SortOrder;
using engine::Table;
using testutil::DbfFixture;
using testutil::TempDir;

namespace {

// Texts are stored in code page 1251 (the fixture's language driver).
std::string Cp1251(const std::string& utf8) {
    std::string out;
    engine::CodePage::Get(1251).FromUtf8(utf8, out);
    return out;
}

// Seven records, one deleted; ID names each in the expected orders below.
DbfFixture Mixed() {
    DbfFixture f;
    f.columns = {{"ID", 'C', 2}, {"NAME", 'C', 12}, {"AMOUNT", 'N', 8, 2}, {"BORN", 'D', 8}, {"OK", 'L', 1}};
    f.records = {{"a", Cp1251("борис"), "10.50", "20010203", "T"},
                 {"b", "Zoe", "-3.00", "19991231", "F"},
                 {"c", "", "", "", " "},
                 {"x", "Gone", "0", "20200101", "T"},
                 {"d", Cp1251("Анна"), "10.50", "20010203", "F"},
                 {"e", "anna", "200.00", "18500101", "T"},
                 {"f", "Zoe", "9.99", "20010202", "F"}};
    f.deleted = {false, false, false, true, false, false, false};
    return f;
}

struct Opened {
    TempDir dir;
    Table t;
    explicit Opened(const DbfFixture& fx, const std::string& memoFile = {}) {
        fx.Write(dir.File("t.dbf"));
        if (!memoFile.empty()) testutil::WriteFileBytes(dir.File("t.dbt"), memoFile);
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName("t.dbf");
        t.Settings = engine::RegionalSettings();  // comma, dd.MM.yyyy
        t.Open();
    }
    std::string Column(int field) {
        std::string s;
        for (int r = 0; r < t.RecordCount(); ++r) s += (r ? " " : "") + t.GetText(r, field);
        return s;
    }
};

}  // namespace

TEST(TableSort, EachTypeClassInItsOwnOrderBlanksFirstTiesInTableOrder) {
    struct Case {
        const char* field;
        const char* ascending;   // IDs in row order
        const char* descending;
    } cases[] = {
        // By code point without a collation: Latin capitals, small, Cyrillic.
        {"NAME", "c b f e d a", "a d e b f c"},
        {"AMOUNT", "c b f a d e", "e a d f b c"},  // numerically, not as text
        {"BORN", "c e b f a d", "a d f b e c"},
        {"OK", "c b d f a e", "a e b d f c"},  // False before True
    };
    Opened o(Mixed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        int field = o.t.FindField(c.field);
        o.t.Sort(field, SortOrder::Ascending);
        EXPECT_EQ(o.Column(0), c.ascending);
        EXPECT_EQ(o.t.SortField(), field);
        o.t.Sort(field, SortOrder::Descending);
        EXPECT_EQ(o.Column(0), c.descending);
        o.t.Sort(field, SortOrder::None);
        EXPECT_EQ(o.Column(0), "a b c d e f");
        EXPECT_EQ(o.t.SortField(), -1);
    }
}

TEST(TableSort, TheCollationDecidesTheOrderOfTexts) {
    Opened o(Mixed());
    size_t seen = 0;
    // Case-blind, Latin before Cyrillic, as a user's collation may put them.
    o.t.SetTextCollation([&](const std::vector<std::string_view>& texts) {
        seen = texts.size();
        std::vector<uint32_t> ranks;
        for (std::string_view s : texts) {
            if (s == "anna") ranks.push_back(0);
            else if (s == "Zoe") ranks.push_back(1);
            else if (s == "Анна") ranks.push_back(2);
            else ranks.push_back(3);  // борис
        }
        return ranks;
    });
    o.t.Sort(1, SortOrder::Ascending);
    EXPECT_EQ(o.Column(0), "c e b f d a");
    EXPECT_EQ(seen, 4u);  // each distinct text once, blanks not at all
    o.t.SetTextCollation([](const std::vector<std::string_view>&) { return std::vector<uint32_t>{}; });
    EXPECT_THROW(o.t.Sort(1, SortOrder::Ascending), engine::Error);
}

TEST(TableSort, TheOrderHoldsAcrossFiltersAndWritesStayPutUntilTheNextSort) {
    Opened o(Mixed());
    Table& t = o.t;
    t.Sort(2, SortOrder::Ascending);  // AMOUNT: c b f a d e
    t.MoveTo(3);                      // a
    EXPECT_EQ(t.GetText(0), "a");
    t.SetFilter("AMOUNT > '5'");
    t.SetFiltered(true);
    EXPECT_EQ(o.Column(0), "f a d e");
    t.SetFiltered(false);
    EXPECT_EQ(o.Column(0), "c b f a d e");

    // An edit that would move the record keeps it in its row.
    t.MoveTo(1);  // b, -3
    t.SetText(2, "500");
    t.Post();
    EXPECT_EQ(o.Column(0), "c b f a d e");
    // A new record shows last; a deleted one goes.
    t.Insert();
    t.SetText(0, "g");
    t.SetText(2, "-100");
    t.Post();
    EXPECT_EQ(o.Column(0), "c b f a d e g");
    EXPECT_EQ(t.GetText(0), "g");
    t.MoveTo(4);
    t.Delete();
    EXPECT_EQ(o.Column(0), "c b f a e g");
    // The next sort puts them in place; the current record stays current.
    t.MoveTo(1);
    t.Sort(2, SortOrder::Ascending);
    EXPECT_EQ(o.Column(0), "c g f a e b");
    EXPECT_EQ(t.GetText(0), "b");
    EXPECT_EQ(t.RecNo(), 5);
    t.Refresh();
    EXPECT_EQ(o.Column(0), "c g f a e b");
    t.Close();
    t.Open();
    EXPECT_EQ(t.SortField(), -1);
    EXPECT_EQ(o.Column(0), "a b c e f g");
}

TEST(TableSort, MemoAndUnknownFieldsCannotBeSortedBy) {
    DbfFixture f;
    f.columns = {{"NOTE", 'M', 10}, {"N", 'N', 3}};
    f.records = {{"", "1"}};
    f.version = 0x83;
    std::string dbt(512, '\0');
    dbt[0] = 1;  // the next free block
    Opened o(f, dbt);
    EXPECT_FALSE(o.t.CanSort(0));
    EXPECT_TRUE(o.t.CanSort(1));
    EXPECT_FALSE(o.t.CanSort(2));
    EXPECT_THROW(o.t.Sort(0, SortOrder::Ascending), engine::Error);
    EXPECT_THROW(o.t.Sort(7, SortOrder::Descending), engine::Error);
    EXPECT_EQ(o.t.SortField(), -1);
}

TEST(TableFind, ComparesValuesAsShownInViewOrderAndWrapsRound) {
    Opened o(Mixed());
    Table& t = o.t;  // rows: a b c d e f
    struct Case {
        const char* text;
        int field;
        bool matchCase, whole, forward;
        int from;
        int expected;
    } cases[] = {
        {"anna", 1, false, false, true, -1, 4},   // Latin only: "Анна" is Cyrillic
        {"ANNA", 1, false, true, true, 0, 4},     // case-blind, whole value
        {"ANNA", 1, true, false, true, 0, -1},    // match case: nothing
        {"АННА", 1, false, false, true, 0, 3},    // Cyrillic folds too
        {"zoe", 1, false, false, true, 1, 5},     // the next one after row 1
        {"zoe", 1, false, false, true, 5, 1},     // wraps round
        {"zoe", 1, false, false, false, 5, 1},    // backwards
        {"zoe", 1, false, false, false, 1, 5},    // backwards, wrapping
        {"10,5", 2, false, false, true, -1, 0},   // numbers as displayed: "10,50"
        {"10.5", 2, false, false, true, -1, -1},
        {"03.02.2001", -1, false, true, true, 0, 3},  // every field, whole value
        {"True", 4, false, true, true, 0, 4},
        {"", -1, false, false, true, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.from));
        FindOptions opt;
        opt.Field = c.field;
        opt.MatchCase = c.matchCase;
        opt.WholeValue = c.whole;
        opt.Forward = c.forward;
        EXPECT_EQ(t.Find(c.text, opt, c.from), c.expected);
    }
    // In a sorted view rows are looked at in their shown order.
    t.Sort(2, SortOrder::Descending);  // e a d f b c
    FindOptions opt;
    opt.Field = 1;
    EXPECT_EQ(t.Find("anna", opt, 0), 0);  // row 0 itself ("anna") is looked at last
    EXPECT_EQ(t.Find("zoe", opt, 0), 3);
    opt.Forward = false;
    EXPECT_EQ(t.Find("zoe", opt, 3), 4);  // backwards wraps round to the other Zoe
    // Stopping gives up.
    EXPECT_EQ(t.Find("Zoe", opt, 0, [] { return true; }), -1);
}
