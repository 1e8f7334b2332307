// Sorting a table's view by a field and finding text in it, over real dBASE
// files: the order of each type class, the order's life across filters and
// writes, and finding as the grid shows the values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/table/table.h"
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
    // A collation that answers with too few ranks, or a rank beyond the
    // texts: an error, and every record still shown, in table order.
    const std::vector<uint32_t> badRanks[] = {{}, {0, 1, 2, 4}};
    for (const std::vector<uint32_t>& ranks : badRanks) {
        o.t.SetTextCollation([&](const std::vector<std::string_view>&) { return ranks; });
        EXPECT_THROW(o.t.Sort(1, SortOrder::Ascending), engine::Error);
        EXPECT_EQ(o.Column(0), "a b c d e f");
        EXPECT_EQ(o.t.SortField(), -1);
    }
}

// Enough records that the set of texts grows from its first guess and their
// UTF-8 (over 1 MB) is converted piece by piece: the order must still be the
// texts' order with blanks first and equal texts in table order, both ways,
// and the collation gets every distinct text once, in one block.
TEST(TableSort, ManyTextsInCodePointOrderOrTheCollationsOrder) {
    DbfFixture f;
    f.columns = {{"NAME", 'C', 24}, {"ID", 'C', 5}};
    struct Row {
        std::string name, id;  // UTF-8, as the grid shows them
    };
    std::vector<Row> table;
    uint32_t x = 7;
    for (int r = 0; r < 60000; ++r) {
        x = x * 1103515245u + 12345u;
        uint32_t v = x >> 8;
        // Mostly different texts, some repeated, some blank; Cyrillic takes
        // two bytes a letter in UTF-8.
        std::string name = v % 50 == 0 ? "" : (v % 3 ? "Щукин " : "Smith ") + std::to_string(v % 40000);
        std::string id = std::to_string(100000 + r).substr(1);
        table.push_back({name, id});
        f.records.push_back({Cp1251(name), id});
    }
    Opened o(f);
    auto expected = [&](bool descending, bool blanksFirst) {
        std::vector<Row> rows = table;
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            if (a.name.empty() != b.name.empty()) return a.name.empty() == blanksFirst;
            return descending ? b.name < a.name : a.name < b.name;
        });
        std::string s;
        for (const Row& r : rows) s += r.name + "/" + r.id + "|";
        return s;
    };
    auto shown = [&] {
        std::string s;
        for (int r = 0; r < o.t.RecordCount(); ++r) s += o.t.GetText(r, 0) + "/" + o.t.GetText(r, 1) + "|";
        return s;
    };
    o.t.Sort(0, SortOrder::Ascending);
    EXPECT_EQ(shown(), expected(false, true));
    o.t.Sort(0, SortOrder::Descending);
    EXPECT_EQ(shown(), expected(true, false));

    // A collation that reverses code point order: its order, blanks first.
    size_t distinct = 0;
    bool oneBlock = true;
    o.t.SetTextCollation([&](const std::vector<std::string_view>& texts) {
        distinct = texts.size();
        std::vector<uint32_t> order(texts.size()), ranks(texts.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return texts[b] < texts[a]; });
        for (uint32_t k = 0; k < order.size(); ++k) ranks[order[k]] = k;
        for (size_t i = 1; i < texts.size(); ++i)
            oneBlock = oneBlock && texts[i].data() == texts[i - 1].data() + texts[i - 1].size();
        return ranks;
    });
    o.t.Sort(0, SortOrder::Ascending);
    EXPECT_EQ(shown(), expected(true, true));
    std::set<std::string> names;
    for (const Row& r : table)
        if (!r.name.empty()) names.insert(r.name);
    EXPECT_EQ(distinct, names.size());
    EXPECT_TRUE(oneBlock);
}

TEST(TableSort, TheOrderHoldsAcrossFiltersAndPostedRecordsTakeTheirPlace) {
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

    // An edit of the sort field moves the record to its new row; it stays current.
    t.MoveTo(1);  // b, -3
    t.SetText(2, "500");
    t.Post();
    EXPECT_EQ(o.Column(0), "c f a d e b");
    EXPECT_EQ(t.GetText(0), "b");
    EXPECT_EQ(t.RecNo(), 5);
    // A new record takes its place too; a deleted one goes.
    t.Insert();
    t.SetText(0, "g");
    t.SetText(2, "-100");
    t.Post();
    EXPECT_EQ(o.Column(0), "c g f a d e b");
    EXPECT_EQ(t.GetText(0), "g");
    EXPECT_EQ(t.RecNo(), 1);
    t.MoveTo(4);
    t.Delete();
    EXPECT_EQ(o.Column(0), "c g f a e b");
    // Sorting again changes nothing; the current record stays current.
    t.MoveTo(5);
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

// A record posted or added in a sorted view is put in its row without
// sorting the view again: after every write the rows must be those a fresh
// sort of the file gives, in every kind of order the view keeps.
TEST(TableSort, APostedRecordLandsWhereAFreshSortPutsIt) {
    DbfFixture f;
    f.columns = {{"ID", 'C', 4}, {"NAME", 'C', 10}, {"AMOUNT", 'N', 8, 2}, {"BORN", 'D', 8}};
    uint32_t x = 11;
    auto next = [&] { return (x = x * 1103515245u + 12345u) >> 8; };
    const char* names[] = {"", "anna", "Anna", "Zoe", "борис", "Борис", "zed", "abc"};
    auto name = [&] { return std::string(names[next() % 8]); };
    auto amount = [&] { return next() % 7 == 0 ? std::string() : std::to_string(int(next() % 200) - 100) + ".50"; };
    auto born = [&] {
        if (next() % 9 == 0) return std::string();
        return std::to_string(1950 + next() % 70) + std::to_string(10000 + (1 + next() % 12) * 100 + 1 + next() % 28).substr(1);
    };
    for (int r = 0; r < 400; ++r) f.records.push_back({std::to_string(r), Cp1251(name()), amount(), born()});
    // A collation key that ignores letter case (for Latin letters), and a
    // collation that ranks texts by their reversed bytes.
    auto caseBlind = [](std::string_view text, std::string& key) {
        key.assign(text);
        for (char& c : key) c = char(std::tolower(uint8_t(c)));
    };
    auto reversed = [](const std::vector<std::string_view>& texts) {
        std::vector<uint32_t> order(texts.size()), ranks(texts.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        auto rev = [](std::string_view s) { return std::string(s.rbegin(), s.rend()); };
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return rev(texts[a]) < rev(texts[b]); });
        for (uint32_t k = 0; k < order.size(); ++k)
            ranks[order[k]] = k > 0 && texts[order[k]] == texts[order[k - 1]] ? ranks[order[k - 1]] : k;
        return ranks;
    };
    struct Case {
        const char* field;
        SortOrder order;
        int text;  // 0: code point order, 1: collation key, 2: collation ranks
    } cases[] = {{"AMOUNT", SortOrder::Ascending, 0}, {"BORN", SortOrder::Descending, 0},
                 {"NAME", SortOrder::Ascending, 0},   {"NAME", SortOrder::Descending, 0},
                 {"NAME", SortOrder::Ascending, 1},   {"NAME", SortOrder::Descending, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + (c.order == SortOrder::Descending ? " descending " : " ascending ") +
                     std::to_string(c.text));
        Opened o(f);
        auto sortAs = [&](Table& t) {
            if (c.text == 1) t.SetTextSortKey(caseBlind);
            if (c.text == 2) t.SetTextCollation(reversed);
            t.Sort(t.FindField(c.field), c.order);
        };
        sortAs(o.t);
        const int field = o.t.FindField(c.field);
        for (int step = 0; step < 25; ++step) {
            const std::string value = std::string(c.field) == "NAME" ? name() : std::string(c.field) == "AMOUNT" ? amount() : born();
            std::string shownValue = value;
            if (std::string(c.field) == "BORN" && !value.empty())
                shownValue = value.substr(6, 2) + "." + value.substr(4, 2) + "." + value.substr(0, 4);
            if (std::string(c.field) == "AMOUNT") std::replace(shownValue.begin(), shownValue.end(), '.', ',');
            if (step % 4 == 3) {
                o.t.Insert();
                o.t.SetText(0, "n" + std::to_string(step));
            } else {
                o.t.MoveTo(int(next() % uint32_t(o.t.RecordCount())));
            }
            const std::string id = o.t.GetText(0);
            o.t.SetText(field, shownValue);
            o.t.Post();
            EXPECT_EQ(o.t.GetText(0), id);  // the record stays current
            Table fresh;
            fresh.SetDatabaseName(o.dir.Path() + "/");
            fresh.SetTableName("t.dbf");
            fresh.Settings = engine::RegionalSettings();
            fresh.Open();
            sortAs(fresh);
            std::string want;
            for (int r = 0; r < fresh.RecordCount(); ++r) want += fresh.GetText(r, 0) + " ";
            ASSERT_EQ(o.Column(0) + " ", want) << "after step " << step;
        }
    }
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

// Memos are looked at after the records, in the memo file's order: a find
// gives the same row as looking at each record's memo in turn would, with
// the memos lying in the file against the records' order, two records on
// one block, blank memos, a match in another field, in table order and in a
// sorted view (rows scattered over the file), both ways and wrapping round.
TEST(TableFind, MemosGiveTheSameRowsReadInTheirFilesOrder) {
    const int n = 9000;  // more rows than the first piece a find looks at
    DbfFixture f;
    f.columns = {{"N", 'N', 5}, {"NAME", 'C', 8}, {"NOTE", 'M', 10}};
    f.version = 0x83;
    std::vector<std::string> memos(size_t(n) + 1);  // by block; record i's block is n - i
    for (int i = 0; i < n; ++i)
        memos[size_t(n - i)] = "memo " + std::to_string(i) + (i % 1777 == 5 ? " with the Needle inside" : "");
    std::vector<std::string> notes(static_cast<size_t>(n)), names(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        names[size_t(i)] = i == 4321 ? "needle" : "r" + std::to_string(i);
        // Some blank, some on record 5's block (shared), the rest on their own.
        const int block = i % 997 == 3 ? 0 : i % 1500 == 7 ? n - 5 : n - i;
        const std::string ref = block ? std::to_string(block) : "";
        notes[size_t(i)] = block ? memos[size_t(block)] : "";
        f.records.push_back({std::to_string(i), names[size_t(i)], std::string(10 - ref.size(), ' ') + ref});
    }
    std::string dbt(512, '\0');
    const uint32_t next = uint32_t(n) + 1;
    std::memcpy(dbt.data(), &next, 4);
    for (int b = 1; b <= n; ++b) {
        std::string block = memos[size_t(b)] + "\x1A\x1A";
        block.resize(512, '\0');
        dbt += block;
    }
    Opened o(f, dbt);
    Table& t = o.t;
    ASSERT_EQ(t.RecordCount(), n);
    const int note = t.FindField("NOTE"), number = t.FindField("N");
    auto lower = [](std::string s) {
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (bool sorted : {false, true}) {
        if (sorted) t.Sort(number, SortOrder::Descending);
        std::vector<int> recordOfRow(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r) recordOfRow[size_t(r)] = std::stoi(t.GetText(r, number));
        for (int field : {-1, note}) {
            for (bool forward : {true, false}) {
                for (int from : {-1, 0, 17, 4000, 5000, n - 1}) {
                    SCOPED_TRACE(std::string(sorted ? "sorted" : "table order") + " field " + std::to_string(field) +
                                 (forward ? " forward" : " backward") + " from " + std::to_string(from));
                    int expected = -1;
                    for (int k = 0; k < n && expected < 0; ++k) {
                        const long r = forward ? long(from) + 1 + k : long(from) - 1 - k;
                        const int row = int(((r % n) + n) % n);
                        const size_t rec = size_t(recordOfRow[size_t(row)]);
                        if (lower(notes[rec]).find("needle") != std::string::npos ||
                            (field == -1 && names[rec].find("needle") != std::string::npos))
                            expected = row;
                    }
                    FindOptions opt;
                    opt.Field = field;
                    opt.Forward = forward;
                    ASSERT_EQ(t.Find("NEEDLE", opt, from), expected);
                }
            }
        }
    }
}
