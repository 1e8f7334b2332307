// dBASE production indexes (.mdx): keys equal the ones other programs
// stored, and the pages stay sound through long runs of changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "engine/core/codepage.h"
#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/xbase/index_keys.h"
#include "engine/io/change.h"
#include "engine/io/journal.h"
#include "engine/xbase/index/mdx.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

struct Key {
    std::string key;
    uint32_t recno;
};

std::vector<Key> StoredKeys(IndexFile& index, size_t order) {
    std::vector<Key> out;
    index.ForEachKey(order, [&](std::string_view k, uint32_t r) {
        out.push_back({std::string(k), r});
        return true;
    });
    return out;
}

// Levels of tag `tag`'s tree, read from the file's bytes.
int Depth(const std::string& mdx, size_t tag) {
    // Reads the whole file from disk; the u32 lambda assembles four bytes, lowest first.
    std::string b = testutil::ReadFileBytes(mdx);
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 |
                        uint32_t(uint8_t(b[at + 3])) << 24);
    };
    // The page number stored at 0x220 + tag * 32, times 512, is the tag header's offset; for tag 1
    // that value sits at 0x240. The 16-bit value at header offset 18 is taken as the size of one
    // entry, and the header's first four bytes as the root page.
    size_t header = size_t(u32(0x220 + tag * 32)) * 512;
    size_t item = uint8_t(b[header + 18]) | uint8_t(b[header + 19]) << 8;
    size_t page = size_t(u32(header)) * 512;
    // Each pass counts one level. A page's entry count is its first four bytes and its entries
    // start at byte 8. A zero in the pointer slot after the last entry ends the walk; otherwise
    // the walk descends through the first entry's pointer. The depth > 10 stop keeps a looping,
    // damaged file from hanging the test.
    for (int depth = 1;; ++depth) {
        uint32_t child = u32(page + 8 + u32(page) * item);
        if (child == 0 || depth > 10) return depth;
        page = size_t(u32(page + 8)) * 512;
    }
}

IndexContext ContextOf(const TableDriver& table, const std::string& alias, bool writable) {
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(table);
    ctx.Alias = alias;
    ctx.Codepage = &table.Codepage();
    ctx.Writable = writable;
    return ctx;
}

// Writes each planned byte range at its offset straight through the handle, then truncates if the
// plan sets a new length; no journal is involved, unlike ApplyIndexPlan in the kill test.
void Apply(IndexFile& index, const IndexPlan& plan) {
    for (const auto& w : plan.Writes) index.Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
    if (plan.NewLength) index.Handle().Truncate(*plan.NewLength);
}

// The order a tag keeps: its key order (numbers and dates by value), then
// record numbers.
bool InOrder(const IndexOrder& o, const Key& a, const Key& b) {
    // A three-way compare, then a tie-break. Numeric keys are decoded with MdxNumberValue, date
    // keys compared as the raw 8-byte double they hold, and other keys byte by byte, each result
    // reduced to -1, 0 or 1.
    int c = 0;
    if (o.KeyType == XbaseValue::Numeric) {
        double x = MdxNumberValue(a.key), y = MdxNumberValue(b.key);
        c = x < y ? -1 : x > y;
    } else if (o.KeyType == XbaseValue::Date) {
        double x, y;
        std::memcpy(&x, a.key.data(), 8);
        std::memcpy(&y, b.key.data(), 8);
        c = x < y ? -1 : x > y;
    } else {
        c = a.key.compare(b.key);
        c = c < 0 ? -1 : c > 0;
    }
    // Descending flips only the key order; equal keys still go by ascending record number. Keys 5
    // (rec 2) and 5 (rec 1) put rec 1 first either way, while 3 and 5 swap.
    if (o.Descending) c = -c;
    return c != 0 ? c < 0 : a.recno < b.recno;
}

TEST(MdxCorpus, StoredKeysEqualComputedKeysInOrder) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    // Works on a copy in a temporary directory, so the corpus files are never changed; the index
    // is opened with writable false.
    std::string dbf = testutil::CopyCorpusTable("dbf/idataconnect-jdbfdriver/TEST.DBF", dir);
    auto table = OpenDbf(dbf, DbfFamily::dBASE);
    auto index = OpenMdxFile(dir.File("TEST.MDX"), ContextOf(*table, "TEST", false));
    ASSERT_EQ(index->Orders().size(), 2u);
    EXPECT_EQ(index->Orders()[0].Name, "TEST1");
    EXPECT_EQ(index->Orders()[0].KeyType, XbaseValue::Character);
    EXPECT_EQ(index->Orders()[0].KeyLength, 50);
    EXPECT_EQ(index->Orders()[1].Name, "TEST2");
    EXPECT_EQ(index->Orders()[1].KeyType, XbaseValue::Numeric);

    for (size_t o = 0; o < 2; ++o) {
        SCOPED_TRACE(index->Orders()[o].Name);
        std::vector<Key> computed;
        // Computes each tag's keys from the records themselves. Slot is 0-based, so the record
        // number is slot + 1; a record whose KeyOf is empty adds nothing, and a false Read ends
        // the scan.
        DriverRecordSource records(*table);
        SourceRecord rec(records);
        for (uint32_t slot = 0; rec.Read(slot); ++slot)
            if (auto k = index->KeyOf(o, rec)) computed.push_back({*k, slot + 1});
        // Sorting in the order the tag keeps gives the sequence the stored tree must yield.
        std::stable_sort(computed.begin(), computed.end(),
                         [&](const Key& a, const Key& b) { return InOrder(index->Orders()[o], a, b); });
        std::vector<Key> stored = StoredKeys(*index, o);
        ASSERT_EQ(stored.size(), computed.size());
        // Exactly three keys per tag, so two empty scans cannot pass.
        ASSERT_EQ(stored.size(), 3u);
        for (size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].recno, computed[i].recno) << "key " << i;
            if (o == 0) {
                EXPECT_EQ(stored[i].key, computed[i].key) << "key " << i;
            } else {
                // The writer of this file stored the field width where dBASE
                // keeps the count of digits; the value and the digits agree.
                EXPECT_EQ(MdxNumberValue(stored[i].key), MdxNumberValue(computed[i].key)) << "key " << i;
                // Byte 0 and everything from byte 2 on must match; only byte 1 may differ.
                EXPECT_EQ(stored[i].key[0], computed[i].key[0]);
                EXPECT_EQ(stored[i].key.substr(2), computed[i].key.substr(2));
            }
        }
    }
    EXPECT_EQ(CheckIndexFile(*index, table.get()), std::vector<std::string>{});
}

TEST(MdxCorpus, RebuildKeepsTheKeySequenceAndTagDefinitions) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    std::string dbf = testutil::CopyCorpusTable("dbf/idataconnect-jdbfdriver/TEST.DBF", dir);
    auto table = OpenDbf(dbf, DbfFamily::dBASE);
    IndexContext ctx = ContextOf(*table, "TEST", true);
    std::vector<std::vector<Key>> before;
    {
        // The first handle lives only inside this block, so it is closed before the file is
        // reopened to read what the rebuild wrote.
        auto index = OpenMdxFile(dir.File("TEST.MDX"), ctx);
        for (size_t o = 0; o < 2; ++o) before.push_back(StoredKeys(*index, o));
        IndexPlan plan;
        PlanIndexRebuild(*index, *table, plan);
        Apply(*index, plan);
    }
    auto index = OpenMdxFile(dir.File("TEST.MDX"), ctx);
    ASSERT_EQ(index->Orders().size(), 2u);
    // The key expressions keep their stored spelling, upper and lower case alike, through the
    // rebuild.
    EXPECT_EQ(index->Orders()[0].KeyExpression, "TEST1");
    EXPECT_EQ(index->Orders()[1].KeyExpression, "test2");
    for (size_t o = 0; o < 2; ++o) {
        std::vector<Key> after = StoredKeys(*index, o);
        ASSERT_EQ(after.size(), before[o].size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].recno, before[o][i].recno);
            // Character keys must be byte-equal; numeric keys need only equal values, since the
            // byte the corpus writer filled differently may change.
            if (o == 0) EXPECT_EQ(after[i].key, before[o][i].key);
            else EXPECT_EQ(MdxNumberValue(after[i].key), MdxNumberValue(before[o][i].key));
        }
    }
    EXPECT_EQ(CheckIndexFile(*index, table.get()), std::vector<std::string>{});
}

TEST(MdxKeys, NumbersAsTwelveByteDecimalKeys) {
    struct Case {
        double value;
        std::vector<uint8_t> bytes;  // leading bytes; the rest are zero
    } cases[] = {
        {10, {0x36, 0x09, 0x10}},
        {15, {0x36, 0x09, 0x15}},
        {0, {0x34, 0x01}},
        {-2.5, {0x35, 0x89, 0x25}},
        {0.05, {0x33, 0x05, 0x50}},
        {123456, {0x3A, 0x19, 0x12, 0x34, 0x56}},
        {1234.5, {0x38, 0x15, 0x12, 0x34, 0x50}},
        {-0.125, {0x34, 0x8D, 0x12, 0x50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The key must be exactly the expected leading bytes padded with zeros to 12, and
        // MdxNumberValue must turn it back into the same number.
        std::string key = MdxNumberKey(c.value);
        ASSERT_EQ(key.size(), 12u);
        std::string want(12, '\0');
        for (size_t i = 0; i < c.bytes.size(); ++i) want[i] = char(c.bytes[i]);
        EXPECT_EQ(key, want);
        EXPECT_DOUBLE_EQ(MdxNumberValue(key), c.value);
    }
}

// A table in memory with its index: each change goes through PlanChange and
// the written pages, and the tags are compared with the records after each.
struct Row {
    std::string name;
    std::string city;
    // Whole cents, so no rounding enters the row: -250 means -2.50.
    int64_t cents = 0;
    int32_t day = 0;
    bool deleted = false;
};

// Lets a Row be read as an XbaseRecord by KeyOf and PlanChange. It keeps a reference, so the Row
// must outlive it; a reference into rows_ is only good until the next push_back can move the
// vector.
class RowRecord : public XbaseRecord {
public:
    RowRecord(const Row& row, uint32_t recno) : row_(row), recno_(recno) {}
    // Field numbers follow Fields(): 0 is NAME padded to 12, 1 is CITY padded to 40, 2 is AMOUNT
    // as cents / 100 (12345 gives 123.45), and any other index is BORN.
    XbaseValue Field(int index) const override {
        switch (index) {
        case 0: return XbaseValue::Char(Padded(row_.name, 12));
        case 1: return XbaseValue::Char(Padded(row_.city, 40));
        case 2: return XbaseValue::Num(double(row_.cents) / 100.0);
        default: return XbaseValue::Dat(row_.day);
        }
    }
    bool Deleted() const override { return row_.deleted; }
    uint32_t RecNo() const override { return recno_; }
    // resize both pads with blanks and cuts longer text, so the result is always n bytes: "Nash3"
    // gains seven blanks for width 12.
    static std::string Padded(std::string s, size_t n) {
        s.resize(n, ' ');
        return s;
    }

private:
    const Row& row_;
    uint32_t recno_;
};

// Must match Fields() in name, type and width, since the index reads Fields() while the checks
// read this table file.
std::vector<testutil::DbfColumn> Columns() {
    return {{"NAME", 'C', 12}, {"CITY", 'C', 40}, {"AMOUNT", 'N', 10, 2}, {"BORN", 'D', 8}};
}

std::vector<XbaseField> Fields() {
    return {{"NAME", XbaseValue::Character, 12, 0, false},
            {"CITY", XbaseValue::Character, 40, 0, false},
            {"AMOUNT", XbaseValue::Numeric, 10, 2, false},
            {"BORN", XbaseValue::Date, 8, 0, false}};
}

// Field text as the .dbf stores it. AMOUNT is right-aligned in 10 characters with two decimals:
// cents -5 gives a = 5, s = "-0.05", and five blanks before it. RandomRow's largest magnitude,
// 1000000 cents, gives "-10000.00", nine characters, so the padding count stays non-negative.
std::string Text(const Row& r, int field) {
    switch (field) {
    case 0: return r.name;
    case 1: return r.city;
    case 2: {
        int64_t a = r.cents < 0 ? -r.cents : r.cents;
        std::string s = (r.cents < 0 ? "-" : "") + std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") +
                        std::to_string(a % 100);
        return std::string(10 - s.size(), ' ') + s;
    }
    default: {
        int y, m, d;
        CivilFromDayNumber(r.day, y, m, d);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
        return buf;
    }
    }
}

void WriteTable(const std::string& path, const std::vector<Row>& rows) {
    testutil::DbfFixture fx;
    fx.columns = Columns();
    fx.languageDriver = 0x57;  // cp1252
    // One record per row, in row order, so row i is record i + 1; each row's delete flag is
    // carried over.
    for (const Row& r : rows) {
        fx.records.push_back({Text(r, 0), Text(r, 1), Text(r, 2), Text(r, 3)});
        fx.deleted.push_back(r.deleted);
    }
    std::string bytes = fx.Bytes();
    bytes[28] = 1;  // a production .mdx belongs to the table
    testutil::WriteFileBytes(path, bytes);
}

class MdxMaintenance : public ::testing::Test {
protected:
    // It takes its fields from Fields() instead of the table, and uses code page 1252, the one
    // WriteTable's language driver stands for.
    IndexContext Context() const {
        IndexContext ctx;
        ctx.Fields = Fields();
        ctx.Alias = "PEOPLE";
        ctx.Codepage = &CodePage::Get(1252);
        ctx.Writable = true;
        return ctx;
    }

    // Builds PEOPLE.DBF with `rows` and a fresh PEOPLE.MDX filled by PlanRebuild.
    std::unique_ptr<IndexFile> Build(const std::vector<MdxTagDef>& tags, int blockSize = 1024) {
        // The table comes first, then an empty index with the tags at blockSize, then a rebuild
        // from that table. The table handle closes on return; only the index is handed back.
        WriteTable(dir_.File("PEOPLE.DBF"), rows_);
        CreateMdx(dir_.File("PEOPLE.MDX"), "PEOPLE", tags, Context(), blockSize);
        auto index = OpenMdxFile(dir_.File("PEOPLE.MDX"), Context());
        auto table = OpenDbf(dir_.File("PEOPLE.DBF"), DbfFamily::dBASE);
        IndexPlan plan;
        PlanIndexRebuild(*index, *table, plan);
        Apply(*index, plan);
        return index;
    }

    // The keys each tag should hold for the rows now, in order.
    std::vector<Key> Expected(IndexFile& index, size_t o) {
        // Rows whose key KeyOf leaves out are skipped; the rest are sorted as the tag keeps them.
        std::vector<Key> out;
        for (size_t i = 0; i < rows_.size(); ++i)
            if (auto k = index.KeyOf(o, RowRecord(rows_[i], uint32_t(i + 1)))) out.push_back({*k, uint32_t(i + 1)});
        std::stable_sort(out.begin(), out.end(),
                         [&](const Key& a, const Key& b) { return InOrder(index.Orders()[o], a, b); });
        return out;
    }

    void ExpectTagsMatchRows(IndexFile& index) {
        for (size_t o = 0; o < index.Orders().size(); ++o) {
            const IndexOrder& order = index.Orders()[o];
            std::vector<Key> have = StoredKeys(index, o);
            // Which record of a shared key a unique tag keeps isn't fixed here, so each entry is
            // only compared with its own record's key, and neighbouring keys must differ.
            if (order.Unique) {
                // One record per key; each entry is its record's key.
                for (size_t i = 0; i < have.size(); ++i) {
                    auto k = index.KeyOf(o, RowRecord(rows_[have[i].recno - 1], have[i].recno));
                    ASSERT_TRUE(k && *k == have[i].key) << order.Name << " entry " << i;
                    if (i > 0) {
                        ASSERT_NE(have[i].key, have[i - 1].key) << order.Name;
                    }
                }
                continue;
            }
            std::vector<Key> want = Expected(index, o);
            ASSERT_EQ(have.size(), want.size()) << order.Name;
            for (size_t i = 0; i < have.size(); ++i) {
                ASSERT_EQ(have[i].recno, want[i].recno) << order.Name << " entry " << i;
                ASSERT_EQ(have[i].key, want[i].key) << order.Name << " entry " << i;
            }
        }
    }

    // Plans and writes one change of record `recno`.
    void Change(IndexFile& index, uint32_t recno, const Row* before, const Row* after) {
        // A null before means a new record, a null after means the record leaves every tag, and
        // both set is an edit. The optionals keep the RowRecords alive until PlanChange has read
        // them.
        IndexPlan plan;
        std::optional<RowRecord> b, a;
        if (before) b.emplace(*before, recno);
        if (after) a.emplace(*after, recno);
        index.PlanChange(recno, b ? &*b : nullptr, a ? &*a : nullptr, plan);
        // Only the pages on the paths: never a rewrite of the file.
        size_t bytes = 0;
        for (const auto& w : plan.Writes) bytes += w.Bytes.size();
        // The cap is 64 blocks of 1024 bytes, or 128 of 512.
        ASSERT_LT(bytes, 64u * 1024u);
        Apply(index, plan);
    }

    Row RandomRow(std::mt19937& rng) {
        // Sixteen mixed-case names, each with a digit from 0 to 6, give 112 names, so equal NAME
        // keys, and names that UPPER makes equal, are common.
        static const char* names[] = {"ADAMS", "Baker", "CLARK", "davis", "EVANS", "Frank", "GREEN", "harris",
                                      "IRWIN", "JONES", "KING",  "Lewis", "MOORE", "Nash",  "OWEN",  "Price"};
        Row r;
        r.name = names[rng() % 16] + std::to_string(rng() % 7);
        r.city = "City " + std::to_string(rng() % 500) + std::string(rng() % 20, 'x');
        // rng() % 2000001 spans 0 to 2000000, so amounts run from -10000.00 to 10000.00, and about
        // half fail the FOR clause AMOUNT > 0.
        r.cents = int64_t(rng() % 2000001) - 1000000;
        // Days 1 to 28 make every drawn month and day a real date.
        r.day = DayNumber(1950 + int(rng() % 70), 1 + int(rng() % 12), 1 + int(rng() % 28));
        if (rng() % 50 == 0) r.day = 0;  // blank date
        return r;
    }

    void RandomRun(IndexFile& index, std::mt19937& rng, int steps) {
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // op is one of 20 values: 0 to 6 append a row, 7 to 14 edit one, and 15 to 19 flip its
            // delete flag. With no rows it always appends, since no record number can be drawn.
            unsigned op = rng() % 20;
            if (op < 7 || rows_.empty()) {
                rows_.push_back(RandomRow(rng));
                Change(index, uint32_t(rows_.size()), nullptr, &rows_.back());
            } else {
                uint32_t recno = uint32_t(rng() % rows_.size()) + 1;
                // The copy is taken before the edit, because row is a reference into rows_ and
                // changes with it.
                Row before = rows_[recno - 1];
                Row& row = rows_[recno - 1];
                if (op < 15) {
                    Row fresh = RandomRow(rng);
                    // Either one keyed field changes, or the whole row is replaced with its delete
                    // flag kept, so deletion only changes through the toggle.
                    switch (rng() % 4) {
                    case 0: row.name = fresh.name; break;
                    case 1: row.cents = fresh.cents; break;
                    case 2: row.day = fresh.day; break;
                    default: row = fresh; row.deleted = before.deleted;
                    }
                } else {
                    row.deleted = !row.deleted;
                }
                Change(index, recno, &before, &row);
            }
            // Check(nullptr) looks at the index alone after every step; the slower comparison with
            // the rows runs every tenth step and on the last.
            std::vector<std::string> faults = index.Check(nullptr);
            ASSERT_EQ(faults, std::vector<std::string>{});
            if (step % 10 == 0 || step + 1 == steps) ExpectTagsMatchRows(index);
            // A fatal ASSERT in a helper returns only from that helper, so the run stops here.
            if (HasFatalFailure()) return;
        }
    }

    // The whole check, records included, against the table on disk.
    std::vector<std::string> CheckWithTable(IndexFile& index) {
        // Changes reached only the index, so the table file is rewritten from rows_ before the
        // check reads its records.
        WriteTable(dir_.File("PEOPLE.DBF"), rows_);
        auto table = OpenDbf(dir_.File("PEOPLE.DBF"), DbfFamily::dBASE);
        return CheckIndexFile(index, table.get());
    }

    testutil::TempDir dir_;
    std::vector<Row> rows_;
};

// Covers a plain character key, a concatenation, a numeric key, a date key under a FOR clause, an
// UPPER() key on a unique tag, and a FOR clause on deletion.
std::vector<MdxTagDef> AllKindsOfTags() {
    return {
        {"NAME", "NAME", "", false, false},
        {"NAMECITY", "NAME+CITY", "", false, false},  // long keys: 18 to a page, a deep tree
        {"AMOUNT", "AMOUNT", "", false, true},
        {"BORN", "BORN", "AMOUNT > 0", false, false},
        {"UNAME", "UPPER(NAME)", "", true, false},
        {"LIVE", "NAME", ".NOT. DELETED()", false, false},
    };
}

TEST(MdxKeys, KeysOfEachTypeAsStored) {
    // One record, one tag per key type: the bytes KeyOf gives.
    struct Rec : XbaseRecord {
        XbaseValue Field(int index) const override {
            switch (index) {
            case 0: return XbaseValue::Char("Smith       ");
            case 1: return XbaseValue::Char(std::string(40, ' '));
            case 2: return XbaseValue::Num(-7.25);
            default: return XbaseValue::Dat(day);
            }
        }
        bool Deleted() const override { return false; }
        uint32_t RecNo() const override { return 1; }
        int32_t day = DayNumber(2000, 1, 1);
    } rec;
    testutil::TempDir dir;
    IndexContext ctx;
    ctx.Fields = Fields();
    ctx.Alias = "PEOPLE";
    ctx.Codepage = &CodePage::Get(1252);
    CreateMdx(dir.File("PEOPLE.MDX"), "PEOPLE",
              {{"NAME", "TRIM(NAME)+\"!\"", "", false, false, 13},  // a key shorter than the tag's: blanks follow
               {"UNAME", "UPPER(NAME)", "", false, false},
               {"AMOUNT", "AMOUNT", "", false, false},
               {"BORN", "BORN", "", false, false},
               {"RICH", "NAME", "AMOUNT > 0", false, false}},
              ctx);
    auto index = OpenMdxFile(dir.File("PEOPLE.MDX"), ctx);
    ASSERT_EQ(index->Orders().size(), 5u);
    // TRIM drops the seven trailing blanks, so "Smith!" is six bytes and the other seven of the 13
    // are blanks.
    EXPECT_EQ(index->KeyOf(0, rec), std::optional<std::string>("Smith!" + std::string(7, ' ')));
    EXPECT_EQ(index->Orders()[0].KeyLength, 13);
    EXPECT_EQ(index->KeyOf(1, rec), std::optional<std::string>("SMITH       "));
    EXPECT_EQ(index->KeyOf(2, rec), std::optional<std::string>(MdxNumberKey(-7.25)));
    double julian = 2451545;  // 2000-01-01
    // A date key is the day's Julian number as a raw 8-byte double in host byte order, as InOrder
    // reads it.
    std::string date(8, '\0');
    std::memcpy(date.data(), &julian, 8);
    EXPECT_EQ(index->KeyOf(3, rec), std::optional<std::string>(date));
    EXPECT_EQ(index->Orders()[3].KeyType, XbaseValue::Date);
    EXPECT_EQ(index->KeyOf(4, rec), std::nullopt);  // left out by the FOR clause
}

TEST_F(MdxMaintenance, LongRandomRunKeepsEveryTagRight) {
    std::mt19937 rng(20261215);
    for (int i = 0; i < 700; ++i) rows_.push_back(RandomRow(rng));
    auto index = Build(AllKindsOfTags());
    EXPECT_EQ(CheckWithTable(*index), std::vector<std::string>{});
    ExpectTagsMatchRows(*index);
    // Tag 1 is NAMECITY; with 700 rows its tree must already have two levels before the changes
    // start.
    EXPECT_GE(Depth(dir_.File("PEOPLE.MDX"), 1), 2);
    RandomRun(*index, rng, 700);
    if (HasFatalFailure()) return;
    EXPECT_EQ(CheckWithTable(*index), std::vector<std::string>{});
}

TEST_F(MdxMaintenance, GrowsFromEmptyAndShrinksToEmpty) {
    // Every key goes in and out through PlanChange alone: leaf and root
    // splits on the way up, freed pages and root collapses on the way down.
    auto index = Build(AllKindsOfTags(), 512);
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        rows_.push_back(RandomRow(rng));
        Change(*index, uint32_t(rows_.size()), nullptr, &rows_.back());
        // The check runs after every append, so the first change that leaves a fault is named.
        ASSERT_EQ(index->Check(nullptr), std::vector<std::string>{}) << "append " << i;
    }
    ExpectTagsMatchRows(*index);
    EXPECT_EQ(CheckWithTable(*index), std::vector<std::string>{});
    EXPECT_GE(Depth(dir_.File("PEOPLE.MDX"), 1), 3);  // NAMECITY: splits went up two levels
    uint64_t grown = index->Handle().Size();
    // Take every key out (a FOR clause that no record meets after the change).
    std::vector<size_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
        IndexPlan plan;
        RowRecord before(rows_[i], uint32_t(i + 1));
        // A null after removes the record's keys from every tag.
        index->PlanChange(uint32_t(i + 1), &before, nullptr, plan);
        Apply(*index, plan);
        ASSERT_EQ(index->Check(nullptr), std::vector<std::string>{}) << "removal of " << i + 1;
    }
    for (size_t o = 0; o < index->Orders().size(); ++o) EXPECT_TRUE(StoredKeys(*index, o).empty());
    // The pages went to the free list and come back before the file grows.
    for (int i = 0; i < 300; ++i) {
        IndexPlan plan;
        RowRecord rec(rows_[size_t(i)], uint32_t(i + 1));
        index->PlanChange(uint32_t(i + 1), nullptr, &rec, plan);
        Apply(*index, plan);
    }
    EXPECT_EQ(index->Check(nullptr), std::vector<std::string>{});
    // The refill of 300 records must leave the file exactly as long as at its peak.
    EXPECT_EQ(index->Handle().Size(), grown);
}

TEST_F(MdxMaintenance, DuplicateKeysAcrossPagesStayInRecordOrder) {
    // Few distinct keys, so that equal keys fill many pages and a change
    // has to find its record among them.
    std::mt19937 rng(99);
    // Odd records are SAME and even ones OTHER, and amounts cycle through 0.00, 1.00 and 2.00, so
    // each key is held by hundreds of records.
    for (int i = 0; i < 800; ++i) {
        Row r = RandomRow(rng);
        r.name = i % 2 ? "SAME" : "OTHER";
        r.cents = (i % 3) * 100;
        rows_.push_back(r);
    }
    auto index = Build({{"NAME", "NAME", "", false, false}, {"AMOUNT", "AMOUNT", "", false, false}});
    for (int step = 0; step < 600; ++step) {
        uint32_t recno = uint32_t(rng() % rows_.size()) + 1;
        Row before = rows_[recno - 1];
        // New values come from the same few keys, so a change often keeps its key or moves the
        // record from one long run of equal keys to another.
        rows_[recno - 1].name = rng() % 2 ? "SAME" : "OTHER";
        rows_[recno - 1].cents = int64_t(rng() % 3) * 100;
        Change(*index, recno, &before, &rows_[recno - 1]);
        ASSERT_EQ(index->Check(nullptr), std::vector<std::string>{}) << "step " << step;
    }
    ExpectTagsMatchRows(*index);
    EXPECT_EQ(CheckWithTable(*index), std::vector<std::string>{});
}

TEST_F(MdxMaintenance, UniqueTagKeepsTheFirstRecordOfAKey) {
    // UPPER gives records 1 and 2 the same key, SMITH.
    rows_ = {{"smith", "", 100, 0, false}, {"SMITH", "", 200, 0, false}, {"jones", "", 300, 0, false}};
    auto index = Build({{"UNAME", "UPPER(NAME)", "", true, false}});
    std::vector<Key> keys = StoredKeys(*index, 0);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].recno, 3u);  // JONES
    EXPECT_EQ(keys[1].recno, 1u);  // SMITH, the first record with it
    // A new record with a key already there adds nothing.
    rows_.push_back({"Smith", "", 400, 0, false});
    Change(*index, 4, nullptr, &rows_.back());
    EXPECT_EQ(StoredKeys(*index, 0).size(), 2u);
    // The full check accepts a unique tag that leaves out records 2 and 4.
    EXPECT_EQ(CheckWithTable(*index), std::vector<std::string>{});
}

TEST_F(MdxMaintenance, UnreadableExpressionsNameFileTagAndExpression) {
    rows_ = {{"a", "", 1, 0, false}};
    struct Case {
        MdxTagDef tag;
        size_t offset;  // where in the tag header the text is replaced
        std::string text;
    } cases[] = {
        {{"BYUDF", "NAME", "", false, false}, 24, "MYUDF(NAME)"},
        {{"BYFOR", "NAME", "AMOUNT > 0", false, false}, 762, "NOSUCH > 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag.Name);
        // The handle Build returns is dropped at once, so none is open while the bytes are
        // patched.
        Build({c.tag});
        std::string path = dir_.File("PEOPLE.MDX");
        std::string bytes = testutil::ReadFileBytes(path);
        uint32_t headerPage = uint8_t(bytes[0x220]) | uint8_t(bytes[0x221]) << 8;
        std::string text = c.text;
        // Zero padding to 50 bytes clears the rest of the old text.
        text.resize(50, '\0');
        bytes.replace(size_t(headerPage) * 512 + c.offset, text.size(), text);
        testutil::WriteFileBytes(path, bytes);
        try {
            OpenMdxFile(path, Context());
            ADD_FAILURE() << "opened";
        } catch (const Error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(path), std::string::npos) << what;
            EXPECT_NE(what.find(c.tag.Name), std::string::npos) << what;
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
        }
    }
}

TEST_F(MdxMaintenance, DamagedPagesAreReportedWithFileAndTag) {
    std::mt19937 rng(3);
    for (int i = 0; i < 400; ++i) rows_.push_back(RandomRow(rng));
    auto index = Build({{"NAMECITY", "NAME+CITY", "", false, false}});
    std::string path = dir_.File("PEOPLE.MDX");
    std::string bytes = testutil::ReadFileBytes(path);
    uint32_t headerPage = uint8_t(bytes[0x220]) | uint8_t(bytes[0x221]) << 8;
    // The root page number is read from the first two bytes of the tag header. The root page
    // starts with its key count, and its first child pointer sits at byte 8.
    uint32_t root = uint8_t(bytes[headerPage * 512]) | uint8_t(bytes[headerPage * 512 + 1]) << 8;
    struct Case {
        const char* what;
        uint32_t count;  // written over the root's key count
        bool childOutside;
    } cases[] = {{"impossible key count", 5000, false}, {"child beyond the file", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh copy of the intact bytes, so the cases don't add up.
        std::string damaged = bytes;
        if (c.childOutside) {
            damaged[root * 512 + 8] = char(0xF0);
            damaged[root * 512 + 9] = char(0xFF);
        } else {
            std::memcpy(damaged.data() + root * 512, &c.count, 4);
        }
        testutil::WriteFileBytes(path, damaged);
        // Opening still succeeds; the damage only shows once pages are read.
        auto reopened = OpenMdxFile(path, Context());
        try {
            StoredKeys(*reopened, 0);
            ADD_FAILURE() << "read a damaged tag";
        } catch (const Error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(path), std::string::npos) << what;
            EXPECT_NE(what.find("NAMECITY"), std::string::npos) << what;
        }
        EXPECT_FALSE(reopened->Check(nullptr).empty());
    }
}

// Damage a change meets on its way refuses the change before anything is
// planned, as damage, naming the file and the page: a block the file's end
// cuts short, a child pointer to the tag's own header (a split would write
// a tree block over it) and a header whose next free page lies inside the
// blocks in use (a split would hand out a live block).
TEST_F(MdxMaintenance, DamageOnAChangesWayIsRefusedNamingFileAndPage) {
    std::mt19937 rng(23);
    for (int i = 0; i < 400; ++i) rows_.push_back(RandomRow(rng));
    // The 512-byte blocks and 400 rows give a tree of two or more levels whose root is the file's
    // last block, which the cut-short case needs.
    Build({{"NAMECITY", "NAME+CITY", "", false, false}}, 512);
    const std::string path = dir_.File("PEOPLE.MDX");
    const std::string bytes = testutil::ReadFileBytes(path);
    auto u32 = [](const std::string& b, size_t at) {
        return uint32_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 |
                        uint32_t(uint8_t(b[at + 3])) << 24);
    };
    auto put32 = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
    };
    const uint32_t headerPage = u32(bytes, 0x220), root = u32(bytes, size_t(headerPage) * 512);
    ASSERT_EQ(size_t(root + 1) * 512, bytes.size());  // the root is the last block
    ASSERT_GE(Depth(path, 0), 2);
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        uint32_t page;      // the page the refusal names
        bool firstChange;   // met by every change, not only by a split
    } cases[] = {
        {"the root cut short by the file's end", [&](std::string& b) { b.resize(size_t(root) * 512 + 100); }, root,
         true},
        {"a child pointer to the tag's header", [&](std::string& b) { put32(b, size_t(root) * 512 + 8, headerPage); },
         headerPage, true},
        {"the next free page inside the tree", [&](std::string& b) { put32(b, 32, root); }, root, false},
        {"the next free page in the tag table", [&](std::string& b) { put32(b, 32, 1); }, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = bytes;
        c.damage(damaged);
        testutil::WriteFileBytes(path, damaged);
        auto index = OpenMdxFile(path, Context());
        // The same seed for every case, so every case offers the same records.
        std::mt19937 more(29);
        int changes = 0;
        for (; changes < 200; ++changes) {
            Row row = RandomRow(more);
            // Each attempt offers record number rows_.size() + 1; rows_ doesn't grow, only the
            // index does.
            RowRecord rec(row, uint32_t(rows_.size() + 1));
            IndexPlan plan;
            try {
                index->PlanChange(uint32_t(rows_.size() + 1), nullptr, &rec, plan);
            } catch (const IndexDamaged& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find(path), std::string::npos) << what;
                EXPECT_NE(what.find("page " + std::to_string(c.page)), std::string::npos) << what;
                break;
            }
            // Planned changes are written, so later changes meet fuller pages and, in time, a
            // split that asks for a new block.
            Apply(*index, plan);
        }
        EXPECT_LT(changes, 200) << "every change was planned";
        if (c.firstChange) {
            EXPECT_EQ(changes, 0);
        }
    }
}

TEST_F(MdxMaintenance, TwoHandlesTakingTurnsSeeEachOthersPages) {
    // Another process's change between two of ours: each plan reads the
    // pages fresh, so neither handle writes over the other's splits.
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) rows_.push_back(RandomRow(rng));
    auto first = Build(AllKindsOfTags());
    auto second = OpenMdxFile(dir_.File("PEOPLE.MDX"), Context());
    for (int step = 0; step < 400; ++step) {
        // The handles take turns, so every plan follows a change made through the other handle.
        IndexFile& index = step % 2 ? *second : *first;
        if (rng() % 2) {
            rows_.push_back(RandomRow(rng));
            Change(index, uint32_t(rows_.size()), nullptr, &rows_.back());
        } else {
            uint32_t recno = uint32_t(rng() % rows_.size()) + 1;
            Row before = rows_[recno - 1];
            rows_[recno - 1] = RandomRow(rng);
            Change(index, recno, &before, &rows_[recno - 1]);
        }
        // The check runs through the first handle even after steps the second handle made.
        ASSERT_EQ(first->Check(nullptr), std::vector<std::string>{}) << "step " << step;
    }
    ExpectTagsMatchRows(*second);
    EXPECT_EQ(CheckWithTable(*first), std::vector<std::string>{});
}

TEST_F(MdxMaintenance, KilledAtEveryWriteTheJournalLeavesOldOrNewPages) {
    std::mt19937 rng(17);
    for (int i = 0; i < 200; ++i) rows_.push_back(RandomRow(rng));
    Build({{"NAMECITY", "NAME+CITY", "", false, false}, {"AMOUNT", "AMOUNT", "", false, true}}, 512);
    std::string dbf = dir_.File("PEOPLE.DBF"), mdx = dir_.File("PEOPLE.MDX");
    const std::string original = testutil::ReadFileBytes(mdx);
    // A new record whose keys split pages: the change writes several blocks.
    Row added;
    IndexPlan plan;
    // Draws rows until a plan writes at least four whole 512-byte blocks; each try opens a new
    // handle, clears the plan and writes nothing. If no row gets there in 1000 tries, the last
    // plan is kept.
    for (int tries = 0; tries < 1000; ++tries) {
        added = RandomRow(rng);
        auto index = OpenMdxFile(mdx, Context());
        RowRecord rec(added, uint32_t(rows_.size() + 1));
        plan = {};
        index->PlanChange(uint32_t(rows_.size() + 1), nullptr, &rec, plan);
        size_t blocks = 0;
        for (const auto& w : plan.Writes) blocks += w.Bytes.size() == 512;
        if (blocks >= 4) break;
    }
    // Each call reads both tags through a new handle and requires Check to find no fault, so it
    // sees the file as it now stands.
    auto keysNow = [&]() {
        auto index = OpenMdxFile(mdx, Context());
        std::vector<std::vector<Key>> all;
        for (size_t o = 0; o < 2; ++o) all.push_back(StoredKeys(*index, o));
        EXPECT_EQ(index->Check(nullptr), std::vector<std::string>{});
        return all;
    };
    auto sameKeys = [](const std::vector<std::vector<Key>>& a, const std::vector<std::vector<Key>>& b) {
        if (a.size() != b.size()) return false;
        for (size_t o = 0; o < a.size(); ++o) {
            if (a[o].size() != b[o].size()) return false;
            for (size_t i = 0; i < a[o].size(); ++i)
                if (a[o][i].key != b[o][i].key || a[o][i].recno != b[o][i].recno) return false;
        }
        return true;
    };
    // The plan goes through a Change on the table file, so the index pages pass through the
    // table's journal and Commit.
    auto applyInJournal = [&]() {
        auto index = OpenMdxFile(mdx, Context());
        File table;
        table.Open(dbf, true);
        engine::Change change(table, dbf);
        ApplyIndexPlan(change, *index, plan);
        change.Commit();
    };
    auto oldKeys = keysNow();
    // A counting run applies the change for real and records how many write calls it makes: the
    // range of kill points.
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    applyInJournal();
    uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    auto newKeys = keysNow();
    // The change must alter the keys, or "old or new" would hold trivially.
    ASSERT_FALSE(sameKeys(oldKeys, newKeys));
    ASSERT_GT(calls, 3u);
    // For each write call k, the old bytes are restored and any journal from the last round
    // removed; the change then runs in a child that is cut at call k and exits, and is recovered
    // here.
    for (uint64_t k = 0; k < calls; ++k) {
        SCOPED_TRACE("killed at write call " + std::to_string(k));
        testutil::WriteFileBytes(mdx, original);
        RemoveFile(JournalPath(dbf));
        int code = testutil::RunInChild([&] {
            ArmFaultsForTesting({FaultPlan::CutAndExit, k, 0, false});
            applyInJournal();
        });
        ASSERT_EQ(code, kFaultExitCode);
        RecoverJournal(dbf);
        auto keys = keysNow();
        // After recovery the keys must be exactly the old set or the new one, never a mix.
        EXPECT_TRUE(sameKeys(keys, oldKeys) || sameKeys(keys, newKeys));
    }
}

// Perl's XBase::Index reads .mdx files: our maintained file must give it the
// same records in the same order.
TEST_F(MdxMaintenance, PerlXBaseReadsOurTagsInOurOrder) {
    if (testutil::RunCommand("perl -MXBase::Index -e 1 2>/dev/null") != 0)
        GTEST_SKIP() << "Perl XBase (libdbd-xbase-perl) is not installed";
    std::mt19937 rng(11);
    for (int i = 0; i < 600; ++i) rows_.push_back(RandomRow(rng));
    auto index = Build({{"NAMECITY", "NAME+CITY", "", false, false},
                        {"NAME", "NAME", "", false, false},
                        {"AMOUNT", "AMOUNT", "", false, true},
                        {"BORN", "BORN", "", false, false}});
    // The random changes make Perl read a maintained file, not only a freshly built one.
    RandomRun(*index, rng, 200);
    if (HasFatalFailure()) return;
    for (size_t o = 0; o < index->Orders().size(); ++o) {
        std::string tag = index->Orders()[o].Name;
        std::string out;
        // The one-liner opens the file at the named tag, walks it and prints the second value of
        // each fetch, which the test takes as the record number.
        std::string cmd = "perl -MXBase::Index -e '$i = XBase::Index->new(shift, tag => shift) or die XBase::Index->errstr;"
                          " $i->prepare_select; while (my @r = $i->fetch) { print \"$r[1]\\n\" }' " +
                          dir_.File("PEOPLE.MDX") + " " + tag;
        ASSERT_EQ(testutil::RunCommand(cmd, &out), 0) << out;
        std::string want;
        // The record numbers in our tag's order, one per line.
        for (const Key& k : StoredKeys(*index, o)) want += std::to_string(k.recno) + "\n";
        EXPECT_EQ(out, want) << tag;
    }
}

}  // namespace
