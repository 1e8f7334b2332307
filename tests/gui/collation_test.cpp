// The locale's collation of a table's texts: the ranks it gives must put the
// texts in QCollator's order, with one rank for texts it holds equal, also
// for sets large enough to be keyed in two threads, keys that agree over
// many bytes, and keys longer than the texts suggest. A table sorted through
// the locale's keys (the window's sort) gets the order the ranks give.
#include <QCollator>
#include <QTest>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "engine/core/codepage.h"
#include "guitest.h"
#include "tables/collation.h"

namespace {

// Texts that agree at the first level and differ in accents or case, ones
// that share long beginnings, a character whose key is many times its
// length, characters beyond 16 bits, and repeats.
std::vector<std::string> Texts(int count) {
    const char* const words[] = {"resume", "Resume", "résumé", "RÉSUMÉ", "åsa", "Åsa", "zebra", "ёж", "еж", "Ёж",
                                 "\uFDFA", "\uFDFA\uFDFA", "😀", "a😀", "ﬃ", "ffi", "", "Иванов Иван Иванович"};
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string t = words[i % std::size(words)];
        if (i % 3 == 0) t += " Константинопольский переулок, дом " + std::to_string(i % 997);
        else if (i % 3 == 1) t += " " + std::to_string(i / 7);
        texts.push_back(t);
    }
    return texts;
}

}  // namespace

class CollationTest : public QObject {
    Q_OBJECT

private slots:
    void ranksFollowQCollator_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("count");
        QTest::newRow("ru, few") << "ru_RU" << 300;
        QTest::newRow("ru, two threads") << "ru_RU" << 40000;
        QTest::newRow("sv, two threads") << "sv_SE" << 40000;
        QTest::newRow("en") << "en_US" << 3000;
    }
    void ranksFollowQCollator() {
        QFETCH(QString, locale);
        QFETCH(int, count);
        // The same text lies in both halves of the set.
        const std::vector<std::string> texts = Texts(count);
        std::vector<std::string_view> views(texts.begin(), texts.end());
        const QLocale qlocale(locale);
        const std::vector<uint32_t> ranks = LocaleCollation(qlocale)(views);
        QCOMPARE(ranks.size(), texts.size());

        QCollator collator(qlocale);
        std::vector<QString> q;
        for (const std::string& t : texts) q.push_back(QString::fromStdString(t));
        std::vector<size_t> order(texts.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return collator.compare(q[a], q[b]) < 0; });
        QCOMPARE(ranks[order[0]], 0u);
        for (size_t k = 1; k < order.size(); ++k) {
            const size_t a = order[k - 1], b = order[k];
            const uint32_t expected = ranks[a] + (collator.compare(q[a], q[b]) == 0 ? 0 : 1);
            if (ranks[b] != expected)
                QFAIL(qPrintable(QString("'%1' (rank %2) after '%3' (rank %4)")
                                     .arg(q[b]).arg(ranks[b]).arg(q[a]).arg(ranks[a])));
        }
    }

    void aSortThroughKeysGivesTheOrderOfTheRanks_data() {
        QTest::addColumn<QString>("locale");
        QTest::newRow("ru") << "ru_RU";
        QTest::newRow("sv") << "sv_SE";
        QTest::newRow("C") << "C";
    }
    void aSortThroughKeysGivesTheOrderOfTheRanks() {
        QFETCH(QString, locale);
        testutil::TempDir dir;
        const std::vector<std::string> texts = Texts(20000);  // long enough for the sort's two cores
        std::string lines = "NAME,ID\n";
        for (size_t i = 0; i < texts.size(); ++i) lines += "\"" + texts[i] + "\"," + std::to_string(i) + "\n";
        testutil::WriteFileBytes(dir.File("t.csv"), lines);
        engine::Table t;
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName("t.csv");
        t.Open();
        QCOMPARE(t.RecordCount(), int(texts.size()));
        const int name = t.FindField("NAME"), id = t.FindField("ID");
        auto ids = [&] {
            std::vector<std::string> out;
            for (int r = 0; r < t.RecordCount(); ++r) out.push_back(t.GetText(r, id));
            return out;
        };
        const QLocale qlocale(locale);
        for (engine::SortOrder order : {engine::SortOrder::Ascending, engine::SortOrder::Descending}) {
            t.SetTextSortKey({});
            t.SetTextCollation(LocaleCollation(qlocale));
            t.Sort(name, order);
            const std::vector<std::string> byRanks = ids();
            t.Sort(name, engine::SortOrder::None);
            t.SetTextSortKey(LocaleSortKey(qlocale));
            t.Sort(name, order);
            QVERIFY(ids() == byRanks);
            t.Sort(name, engine::SortOrder::None);
        }
    }

    // A dBASE table in a Cyrillic code page sorted through the locale's keys
    // (the window's sort) is in the order of a stable sort of the shown
    // texts by QCollator: texts it holds equal and blanks in table order,
    // blanks first going up and last going down. Nearly every text starts
    // alike; some leave that beginning, some end in it, many tie on the
    // keys' first bytes after it.
    void aDbaseTableSortedThroughTheLocaleKeysIsInQCollatorsOrder_data() {
        QTest::addColumn<int>("codePage");
        QTest::addColumn<int>("languageDriver");
        QTest::addColumn<int>("count");
        QTest::newRow("cp1251, both cores") << 1251 << 0xC9 << 70000;
        QTest::newRow("cp866, both cores") << 866 << 0x26 << 70000;
        QTest::newRow("cp866, few") << 866 << 0x26 << 3000;
    }
    void aDbaseTableSortedThroughTheLocaleKeysIsInQCollatorsOrder() {
        QFETCH(int, codePage);
        QFETCH(int, languageDriver);
        QFETCH(int, count);
        const engine::CodePage& cp = engine::CodePage::Get(codePage);
        auto encode = [&](const std::string& utf8) {
            std::string out;
            cp.FromUtf8(utf8, out);
            return out;
        };
        const char* const outside[] = {"", "Петров-Водкин", "Петров-Водкин!", "петров-водкина", "ПЕТРОВ", "Ёлкин",
                                       "ёлкин", "Елкин", "яблоко", "Apple", "apple"};
        std::vector<std::string> names;
        uint32_t x = uint32_t(count);
        auto next = [&](uint32_t below) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % below;
        };
        for (int i = 0; i < count; ++i) {
            if (next(200) == 0) names.push_back(encode(outside[next(uint32_t(std::size(outside)))]));
            else if (next(2)) names.push_back(encode("Петров-Водкин " + std::to_string(next(40000)) + " Кузьма"));
            else names.push_back(encode("Петров-Водкин " + std::to_string(next(300)) + (next(2) ? " ё" : " Е")));
        }
        testutil::TempDir dir;
        testutil::DbfFixture f;
        f.languageDriver = uint8_t(languageDriver);
        f.columns = {{"NAME", 'C', 40}, {"ID", 'N', 8}};
        for (size_t i = 0; i < names.size(); ++i) f.records.push_back({names[i], std::to_string(i)});
        f.Write(dir.File("t.dbf"));
        engine::Table t;
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName("t.dbf");
        t.Open();
        const int name = t.FindField("NAME"), id = t.FindField("ID");
        std::vector<QString> shown;
        for (int r = 0; r < t.RecordCount(); ++r) shown.push_back(QString::fromStdString(t.GetText(r, name)));
        const QLocale qlocale("ru_RU");
        QCollator collator(qlocale);
        t.SetTextSortKey(LocaleSortKey(qlocale));
        for (engine::SortOrder order : {engine::SortOrder::Ascending, engine::SortOrder::Descending}) {
            const bool down = order == engine::SortOrder::Descending;
            std::vector<size_t> expected(shown.size());
            std::iota(expected.begin(), expected.end(), 0);
            std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
                return down ? collator.compare(shown[b], shown[a]) < 0 : collator.compare(shown[a], shown[b]) < 0;
            });
            t.Sort(name, order);
            for (int r = 0; r < t.RecordCount(); ++r) {
                const size_t want = expected[size_t(r)];
                if (t.GetText(r, id) != std::to_string(want))
                    QFAIL(qPrintable(QString("row %1: '%2' (record %3), expected '%4' (record %5)")
                                         .arg(r).arg(t.GetText(r, name).c_str()).arg(t.GetText(r, id).c_str())
                                         .arg(shown[want]).arg(want)));
            }
        }
    }
};

VARNOCK_GUI_TEST_MAIN(CollationTest)
#include "collation_test.moc"
