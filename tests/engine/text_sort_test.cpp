// Sorting by a text field without a collation: the view's order must be the
// order of a plain stable sort of the values the grid shows (code point
// order of their UTF-8, blanks first going up and last going down, equal
// texts in table order), whatever the texts share at their start, whatever
// their code page, and however many records there are.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/table/table.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using engine::Progress;
using engine::ProgressScope;
using engine::SortOrder;
using engine::Table;
using testutil::DbfFixture;
using testutil::TempDir;

namespace {

struct Lcg {
    uint32_t x;
    uint32_t operator()(uint32_t below) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % below;
    }
};

std::string Encode(const std::string& utf8, int codePage) {
    std::string out;
    if (!engine::CodePage::Get(codePage).FromUtf8(utf8, out)) ADD_FAILURE() << "not in " << codePage << ": " << utf8;
    return out;
}

struct Case {
    const char* name;
    uint8_t languageDriver;    // the code page the header names
    int openAs;                // a code page chosen at open instead (0: none)
    int width;                 // of NAME
    std::vector<std::string> names;  // stored bytes, one a record
    std::vector<bool> deleted;       // optional
};

// NAME is the field sorted by; ID numbers the records so the order shows.
struct Opened {
    TempDir dir;
    Table t;
    explicit Opened(const Case& c) {
        DbfFixture f;
        f.languageDriver = c.languageDriver;
        f.columns = {{"NAME", 'C', c.width}, {"ID", 'N', 8}};
        for (size_t i = 0; i < c.names.size(); ++i) f.records.push_back({c.names[i], std::to_string(i)});
        f.deleted = c.deleted;
        f.Write(dir.File("t.dbf"));
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName("t.dbf");
        if (c.openAs) {
            engine::OpenOptions o;
            o.CodePage = c.openAs;
            t.SetOpenOptions(o);
        }
        t.Open();
    }
    // A text table of the given lines (its first line names the fields).
    Opened(const std::string& fileName, const std::string& lines) {
        testutil::WriteFileBytes(dir.File(fileName), lines);
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName(fileName);
        t.Open();
    }
    struct Row {
        std::string name;  // UTF-8, as shown
        long id;
    };
    std::vector<Row> Rows() {
        std::vector<Row> rows;
        const int name = t.FindField("NAME"), id = t.FindField("ID");
        t.ScanRows(0, t.RecordCount(), [&](int, const uint8_t* rec) {
            engine::Value n = t.Driver()->GetValue(rec, name);
            engine::Value i = t.Driver()->GetValue(rec, id);
            rows.push_back({n.kind == engine::Value::Null ? std::string() : n.s,
                            i.kind == engine::Value::Text ? std::stol(i.s) : long(i.i)});
            return true;
        });
        return rows;
    }
    std::vector<long> Ids(const std::vector<Row>& rows) {
        std::vector<long> ids;
        for (const Row& r : rows) ids.push_back(r.id);
        return ids;
    }
    std::vector<long> Expected(bool descending) {
        std::vector<Row> rows = Rows();
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });  // table order
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            if (a.name.empty() != b.name.empty()) return a.name.empty() != descending;
            return descending ? b.name < a.name : a.name < b.name;
        });
        return Ids(rows);
    }
};

// Texts that share long beginnings: the same street in every record, then a
// house number, some ending exactly where a key of the sort would, some
// going on beyond the next one, repeats, blanks.
std::vector<std::string> SharedBeginnings(int records, int codePage, uint32_t seed) {
    const std::string street = Encode("г. Москва, ул. Большая Якиманка, д. ", codePage);
    Lcg r{seed};
    std::vector<std::string> names;
    for (int i = 0; i < records; ++i) {
        switch (r(8)) {
        case 0: names.push_back(""); break;
        case 1: names.push_back(street.substr(0, 1 + r(unsigned(street.size())))); break;  // cut anywhere
        case 2: names.push_back(street); break;
        case 3: names.push_back(street + std::to_string(r(10)) + Encode(", кв. ", codePage) + std::to_string(r(30))); break;
        default: names.push_back(street + std::to_string(r(400))); break;
        }
    }
    return names;
}

// Every letter of the page, singly and in pairs: the code points' order is
// not the bytes' order (in cp866 the box drawing lies between the small
// letters, Ё comes after я; in cp1251 Ё and ё lie apart from the alphabet).
std::vector<std::string> EveryByte(uint32_t seed) {
    std::vector<std::string> names;
    Lcg r{seed};
    for (int b = 1; b < 256; ++b) {
        if (b == ' ') continue;
        names.push_back(std::string(1, char(b)));
        names.push_back(std::string(1, char(b)) + char(1 + r(255)) + "x");
    }
    for (int i = 0; i < 600; ++i) names.push_back(std::string(1, char(128 + r(128))) + char(128 + r(128)));
    return names;
}

std::vector<std::string> FewValues(int records) {
    const char* values[] = {"Omsk", "Kiev", "", "Omsk ", "Minsk", "K", "Kiev2", "A\x01", "A"};
    Lcg r{99};
    std::vector<std::string> names;
    for (int i = 0; i < records; ++i) names.push_back(values[r(9)]);
    return names;
}

// One beginning in nearly every record, then a number (long rests, that
// tie on their first weights past the beginning, or short ones), and now and
// then a text outside it: blank, shorter, the beginning itself, one that
// leaves it below or above, far below or above.
std::vector<std::string> OneBeginning(int records, int codePage, uint32_t seed, bool longRests) {
    const std::string begin = Encode("Иванов-Петров ", codePage);
    const std::vector<std::string> outside = {
        "", Encode("Иванов-Петров", codePage), Encode("Иванов-Петров!", codePage), Encode("Иванов-Петрова", codePage),
        Encode("Иванов", codePage), Encode("Ивановы", codePage), Encode("Я", codePage), "A", begin + "1",
        begin + "99999 49 and a tail that goes on beyond every key " + std::string(40, 'z')};
    Lcg r{seed};
    std::vector<std::string> names;
    for (int i = 0; i < records; ++i) {
        if (r(300) == 0) {
            std::string o = outside[r(unsigned(outside.size()))];
            if (o.size() > begin.size() && r(2)) o.resize(begin.size() + r(unsigned(o.size() - begin.size())));
            names.push_back(o);
        } else if (longRests) {
            names.push_back(begin + std::to_string(r(100000)) + " " + std::to_string(r(50)));
        } else {
            names.push_back(begin + std::to_string(r(500)));
        }
    }
    return names;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({"long shared beginnings, cp1251", 0xC9, 0, 60, SharedBeginnings(3000, 1251, 1), {}});
    cases.push_back({"long shared beginnings, cp866", 0x26, 0, 60, SharedBeginnings(3000, 866, 2), {}});
    // UTF-8 takes two bytes a Cyrillic letter: the keys hold half as many letters.
    cases.push_back({"long shared beginnings, UTF-8", 0x03, 65001, 100, SharedBeginnings(3000, 65001, 3), {}});
    cases.push_back({"every byte, cp866", 0x26, 0, 4, EveryByte(4), {}});
    cases.push_back({"every byte, cp1251", 0xC9, 0, 4, EveryByte(5), {}});
    cases.push_back({"every byte, cp437", 0x01, 0, 4, EveryByte(6), {}});
    cases.push_back({"few values, many repeats", 0xC9, 0, 10, FewValues(5000), {}});
    // Enough records for the work to be split between threads; some deleted.
    Case many{"many records, some deleted", 0xC9, 0, 60, SharedBeginnings(90000, 1251, 7), {}};
    for (size_t i = 0; i < many.names.size(); ++i) many.deleted.push_back(i % 89 == 3);
    cases.push_back(many);
    // Sorted on both cores, and past the beginning the sampled texts share.
    cases.push_back({"one beginning, long rests, cp1251", 0xC9, 0, 80, OneBeginning(70000, 1251, 21, true), {}});
    cases.push_back({"one beginning, long rests, cp866", 0x26, 0, 80, OneBeginning(5000, 866, 22, true), {}});
    cases.push_back({"one beginning, long rests, UTF-8", 0x03, 65001, 120, OneBeginning(70000, 65001, 23, true), {}});
    cases.push_back({"one beginning, short rests, cp1251", 0xC9, 0, 80, OneBeginning(70000, 1251, 24, false), {}});
    cases.push_back({"all blank", 0xC9, 0, 5, std::vector<std::string>(50, ""), {}});
    cases.push_back({"one record", 0xC9, 0, 5, {"x"}, {}});
    return cases;
}

}  // namespace

TEST(TextSort, TheOrderOfAStableSortOfTheShownTexts) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Opened o(c);
        const int name = o.t.FindField("NAME");
        for (SortOrder order : {SortOrder::Ascending, SortOrder::Descending}) {
            o.t.Sort(name, order);
            EXPECT_TRUE(o.Ids(o.Rows()) == o.Expected(order == SortOrder::Descending))
                << (order == SortOrder::Descending ? "descending" : "ascending");
        }
    }
}

// A text table reads its records by another driver, in UTF-8.
TEST(TextSort, TheSameOrderInATextTable) {
    std::string lines = "NAME,ID\n";
    const std::vector<std::string> names = SharedBeginnings(20000, 65001, 17);
    for (size_t i = 0; i < names.size(); ++i) lines += "\"" + names[i] + "\"," + std::to_string(i) + "\n";
    Opened o("t.txt", lines);
    ASSERT_EQ(o.t.RecordCount(), int(names.size()));
    for (SortOrder order : {SortOrder::Ascending, SortOrder::Descending}) {
        o.t.Sort(o.t.FindField("NAME"), order);
        EXPECT_TRUE(o.Ids(o.Rows()) == o.Expected(order == SortOrder::Descending));
    }
}

TEST(TextSort, AFilteredViewIsSortedAndKeepsItsRecords) {
    Opened o({"filtered", 0xC9, 0, 60, SharedBeginnings(4000, 1251, 11), {}});
    o.t.SetFilter("ID > '1000' AND ID < '3500'");
    o.t.SetFiltered(true);
    const int passing = o.t.RecordCount();
    ASSERT_GT(passing, 0);
    o.t.Sort(o.t.FindField("NAME"), SortOrder::Descending);
    EXPECT_EQ(o.t.RecordCount(), passing);
    EXPECT_TRUE(o.Ids(o.Rows()) == o.Expected(true));
}

// A sort cancelled from another thread while it runs leaves the view, the
// current record and the sort settings as they were; one that ends first
// gives the full order. The canceller waits for the records' keys to be read
// (half the steps), so the cancel lands in the sort or in the deciding of
// ties; the test tries until one is cancelled.
TEST(TextSort, ACancelledSortLeavesTheViewAsItWas) {
    Opened o({"cancel", 0xC9, 0, 60, SharedBeginnings(150000, 1251, 13), {}});
    Table& t = o.t;
    const int name = t.FindField("NAME");
    t.Sort(t.FindField("ID"), SortOrder::Descending);
    t.MoveTo(1234);
    const std::vector<long> before = o.Ids(o.Rows());
    const std::string current = t.GetText(t.FindField("ID"));
    const std::vector<long> sorted = o.Expected(false);
    bool cancelled = false;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
        Progress progress;
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            while (!stop && (progress.Total() == 0 || progress.Done() * 2 < progress.Total())) std::this_thread::yield();
            progress.Cancel();
        });
        try {
            ProgressScope scope(t, &progress);
            t.Sort(name, SortOrder::Ascending);
        } catch (const engine::Cancelled&) {
            cancelled = true;
        }
        stop = true;
        canceller.join();
        if (cancelled) {
            EXPECT_TRUE(o.Ids(o.Rows()) == before);
            EXPECT_EQ(t.GetText(t.FindField("ID")), current);
            EXPECT_EQ(t.SortField(), t.FindField("ID"));
            EXPECT_EQ(t.GetSortOrder(), SortOrder::Descending);
        } else {
            EXPECT_TRUE(o.Ids(o.Rows()) == sorted);
            t.Sort(t.FindField("ID"), SortOrder::Descending);
            t.MoveTo(1234);
        }
    }
    EXPECT_TRUE(cancelled);
}

// A collation given as keys sorts in the order the same collation gives as
// ranks of the distinct texts: texts with equal keys in table order, long
// shared beginnings decided past the first keys, both ways, in every case
// above. The collation here folds ASCII letters and holds all digits equal,
// so that different texts share keys; the keys of texts in UTF-8 are two
// bytes a Cyrillic letter, and a blank record has no key.
TEST(TextSort, CollationKeysGiveTheOrderOfTheCollationsRanks) {
    auto keyOf = [](std::string_view text, std::string& key) {
        key.assign(text);
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c >= '1' && c <= '9') c = '0';
        }
    };
    auto ranksOf = [&](const std::vector<std::string_view>& texts) {
        std::vector<std::string> keys(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) keyOf(texts[i], keys[i]);
        std::vector<uint32_t> order(texts.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        std::vector<uint32_t> ranks(texts.size());
        uint32_t rank = 0;
        for (size_t k = 0; k < order.size(); ++k) {
            if (k > 0 && keys[order[k]] != keys[order[k - 1]]) ++rank;
            ranks[order[k]] = rank;
        }
        return ranks;
    };
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Opened o(c);
        const int name = o.t.FindField("NAME");
        for (SortOrder order : {SortOrder::Ascending, SortOrder::Descending}) {
            SCOPED_TRACE(order == SortOrder::Descending ? "descending" : "ascending");
            o.t.SetTextSortKey({});
            o.t.SetTextCollation(ranksOf);
            o.t.Sort(name, order);
            const std::vector<long> byRanks = o.Ids(o.Rows());
            o.t.Sort(name, SortOrder::None);
            o.t.SetTextSortKey(keyOf);
            o.t.Sort(name, order);
            EXPECT_TRUE(o.Ids(o.Rows()) == byRanks);
            o.t.Sort(name, SortOrder::None);
        }
    }
}
