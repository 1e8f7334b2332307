// Paradox secondary indexes (.Xnn/.Ynn, .XGn/.YGn) and the primary index:
// the corpus indexes read and checked against their tables, edited copies
// checked after every change, indexes this engine cannot keep right left
// read-only with the reason, every change whole after a kill at any of its
// writes, two processes on one table, and a keyed table without a .PX.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "engine/core/coding.h"
#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/paradox/paradox_format.h"
#include "engine/paradox/paradox_secondary.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using engine::FaultPlan;
using engine::FieldChanges;
using engine::Value;
using testutil::TempDir;
namespace px = engine::paradox;

namespace {

std::string Faults(const std::string& db, bool exactHints = false) {
    std::string out;
    for (const auto& f : px::CheckParadoxIndexes(db, exactHints)) out += f + "\n";
    return out;
}

void ReplaceAll(std::string& bytes, const std::string& from, const std::string& to) {
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
}

// AREACODES (keyed on AC, a maintained composite index on State) copied,
// with its sort order set to "ascii" in every file: its data (digits and
// capital letters) sorts the same either way.
std::string AsciiAreaCodes(const std::string& folder) {
    for (const char* ext : {".DB", ".PX", ".XG0", ".YG0"}) {
        std::string bytes = testutil::ReadFileBytes(testutil::CorpusPath("paradox/leonhad-paradoxdriver/AREACODES") + ext);
        bytes[0x29] = 0;
        std::string head = bytes.substr(0, 0x800);
        ReplaceAll(head, std::string("DBWINUS0\0ste", 12), std::string("ascii\0ste\0\0\0", 12));  // the index's name follows
        ReplaceAll(head, std::string("DBWINUS0", 8), std::string("ascii\0\0\0", 8));
        bytes.replace(0, 0x800, head);
        testutil::WriteFileBytes(folder + "/AREACODES" + ext, bytes);
    }
    return folder + "/AREACODES.DB";
}

FieldChanges Set(const engine::TableDriver& d, std::initializer_list<std::pair<int, Value>> values) {
    FieldChanges c(d.Fields().size());
    for (const auto& [f, v] : values) c[size_t(f)] = v;
    return c;
}

std::string Text(engine::TableDriver& d, uint32_t slot, int field) {
    Value v = pxtest::Get(d, slot, field);
    return v.IsNull() ? "" : v.s;
}

TEST(ParadoxSecondaryCorpus, StoredIndexesAgreeRecordForRecordWithTheirTables) {
    VARNOCK_REQUIRE_CORPUS();
    // The entries computed here for every record (keys, record numbers,
    // blocks, offsets, hints) equal the stored ones in the stored order, and
    // each tree lists the first keys of its file's blocks.
    for (const char* table : {"paradox/leonhad-paradoxdriver/AREACODES.DB", "paradox/leonhad-paradoxdriver/County.DB",
                              "paradox/nilsfr-python-pxlib/LAND.DB", "paradox/nilsfr-python-pxlib/KOMMENT.DB"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(Faults(testutil::CorpusPath(table), true), "");
    }
    // TypSammlung's non-maintained indexes: the one on the number agrees; the
    // one on the autoincrement is out of date (its first entry, value 1,
    // names record 3, which holds 5), as such an index may be until its
    // owner rebuilds it. A first change here rewrites it (below).
    EXPECT_EQ(Faults(testutil::CorpusPath("paradox/steinm-pxlib/TypSammlung.DB"), true),
              "TypSammlung.X0C: record 1 is not what the table calls for\n");
    // Non-maintained single-field indexes over a number and an autoincrement:
    // no text in their keys, so any sort order is reproduced; the table is
    // writable. The composite index sorts text by a national order: read-only.
    TempDir dir;
    std::string typPath = testutil::CopyCorpusTable("paradox/steinm-pxlib/TypSammlung.DB", dir);
    auto typ = engine::OpenParadox(typPath);
    EXPECT_EQ(typ->ReadOnlyReasons(), std::vector<std::string>{});
    typ->Update(0, Set(*typ, {{6, Value::MakeDate(730000)}}));  // a field outside both indexes
    EXPECT_EQ(Faults(typPath), "");
    auto area = engine::OpenParadox(testutil::CopyCorpusTable("paradox/leonhad-paradoxdriver/AREACODES.DB", dir));
    EXPECT_EQ(area->ReadOnlyReasons(),
              std::vector<std::string>{
                  "AREACODES.XG0 sorts text by the sort order 'DBWINUS0' (0x4C), which Varnock cannot reproduce"});
}

TEST(ParadoxSecondaryCorpus, IndexesThatCannotBeKeptRightLeaveTheTableReadOnly) {
    VARNOCK_REQUIRE_CORPUS();
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> spoil;
        const char* reason;
    } cases[] = {
        {"descending", [](const std::string& f) {
             std::string b = testutil::ReadFileBytes(f + "/AREACODES.XG0");
             b[0x55] = 0x11;
             testutil::WriteFileBytes(f + "/AREACODES.XG0", b);
         }, "AREACODES.XG0 is a descending secondary index, which Varnock does not maintain"},
        {"stored out of byte order (an index that ignores case, say)", [](const std::string& f) {
             std::string b = testutil::ReadFileBytes(f + "/AREACODES.XG0");
             std::swap_ranges(b.begin() + 0x806, b.begin() + 0x806 + 10, b.begin() + 0x806 + 40 * 10);
             testutil::WriteFileBytes(f + "/AREACODES.XG0", b);
         }, "AREACODES.XG0 is sorted in an order Varnock cannot reproduce (sort order 'ascii' 0x00)"},
        {"tree missing", [](const std::string& f) { std::filesystem::remove(f + "/AREACODES.YG0"); },
         "AREACODES.XG0 is a secondary index without its tree file .YG0"},
        {"tree of another key length", [](const std::string& f) {
             std::string b = testutil::ReadFileBytes(f + "/AREACODES.YG0");
             b[0] = 9;
             testutil::WriteFileBytes(f + "/AREACODES.YG0", b);
         }, "AREACODES.XG0 is a secondary index whose tree file AREACODES.YG0 is damaged"},
        {"a field the table lacks", [](const std::string& f) {
             std::string b = testutil::ReadFileBytes(f + "/AREACODES.XG0");
             ReplaceAll(b, std::string("State\0", 6), std::string("Stadt\0", 6));
             testutil::WriteFileBytes(f + "/AREACODES.XG0", b);
         }, "AREACODES.XG0 is a secondary index whose layout Varnock does not know"},
        {"encrypted", [](const std::string& f) {
             std::string b = testutil::ReadFileBytes(f + "/AREACODES.XG0");
             pxtest::PutLe(b, 0x5C, 0x0A25E09A, 4);
             testutil::WriteFileBytes(f + "/AREACODES.XG0", b);
         }, "AREACODES.XG0 is an encrypted secondary index, which Varnock does not maintain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string db = AsciiAreaCodes(dir.Path());
        ASSERT_FALSE(engine::OpenParadox(db)->ReadOnly());
        c.spoil(dir.Path());
        auto d = engine::OpenParadox(db);
        EXPECT_EQ(d->ReadOnlyReasons(), std::vector<std::string>{c.reason});
        EXPECT_EQ(pxtest::Get(*d, 0, 0).s, "201");  // still read
    }
}

TEST(ParadoxSecondaryEdit, EditsKeepTheCompositeIndexRight) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string db = AsciiAreaCodes(dir.Path());
    ASSERT_EQ(Faults(db), "");
    auto d = engine::OpenParadox(db);
    ASSERT_FALSE(d->ReadOnly());
    const std::string before = testutil::ReadFileBytes(dir.File("AREACODES.XG0"));
    // A field outside the index: the index files stay as they were.
    d->Update(0, Set(*d, {{2, Value::MakeText("Hackensack")}}));
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("AREACODES.XG0")), before);
    struct Step {
        const char* what;
        std::function<void()> apply;
    } steps[] = {
        {"append", [&] { d->Append(Set(*d, {{0, Value::MakeText("000")}, {1, Value::MakeText("ZZ")}})); }},
        {"append in the middle", [&] { d->Append(Set(*d, {{0, Value::MakeText("555")}, {1, Value::MakeText("AA")}})); }},
        {"indexed field changed", [&] { d->Update(5, Set(*d, {{1, Value::MakeText("AB")}})); }},
        {"indexed field blanked", [&] { d->Update(6, Set(*d, {{1, Value()}})); }},
        {"key changed", [&] { d->Update(7, Set(*d, {{0, Value::MakeText("999")}})); }},
        {"delete", [&] { d->Delete(3); }},
        {"delete the first", [&] { d->Delete(0); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.apply();
        EXPECT_EQ(Faults(db), "");
    }
    // The owner's counts: the header of the .XG0 tells its records.
    std::string x = testutil::ReadFileBytes(dir.File("AREACODES.XG0"));
    EXPECT_EQ(engine::Le32(reinterpret_cast<const uint8_t*>(x.data()) + 6), d->SlotCount());
    EXPECT_TRUE(pxtest::PxlibDump(db).compare(0, 12, "records 370\n") == 0);
}

TEST(ParadoxSecondaryEdit, ManyRandomChangesKeepEveryIndexRight) {
    VARNOCK_REQUIRE_CORPUS();
    // Both corpus kinds: the maintained composite index of AREACODES and the
    // two non-maintained indexes of TypSammlung (record numbers, blocks and
    // offsets that move with every keyed insert).
    pxtest::MemoryDir dir;
    TempDir scratch;
    std::string area = AsciiAreaCodes(dir.Path());
    testutil::CopyCorpusTable("paradox/steinm-pxlib/TypSammlung.DB", scratch);
    for (const auto& [name, bytes] : testutil::FolderBytes(scratch.Path())) testutil::WriteFileBytes(dir.File(name), bytes);
    std::string typ = dir.File("TypSammlung.DB");
    // And the same table unkeyed (non-maintained indexes are what unkeyed
    // tables can have): records stay where they are, deletes renumber them.
    std::string unkeyed = dir.File("Unkeyed.DB");
    for (const char* ext : {".DB", ".MB", ".X02", ".Y02", ".X0C", ".Y0C"}) {
        std::string b = testutil::ReadFileBytes(dir.File(std::string("TypSammlung") + ext));
        if (std::string(ext) == ".DB") {
            b[0x04] = 2;
            pxtest::PutLe(b, 0x23, 0, 2);
        }
        testutil::WriteFileBytes(dir.File(std::string("Unkeyed") + ext), b);
    }
    std::mt19937 rng(15);
    for (const std::string& db : {area, typ, unkeyed}) {
        SCOPED_TRACE(db);
        auto d = engine::OpenParadox(db);
        ASSERT_FALSE(d->ReadOnly());
        const bool isArea = db == area;
        int appended = 0;
        for (int i = 0; i < 150; ++i) {
            uint32_t n = d->SlotCount();
            int op = int(rng() % 4);
            std::string key = std::to_string(100 + rng() % 900);
            try {
                if (op == 0 || n < 3) {
                    if (isArea)
                        d->Append(Set(*d, {{0, Value::MakeText(key)}, {1, Value::MakeText(std::string(1, char('A' + rng() % 26)))}}));
                    else
                        d->Append(Set(*d, {{0, Value::MakeText("R" + key)}, {1, Value::MakeFloat(double(rng() % 50) - 25)}}));
                    ++appended;
                } else if (op == 1) {
                    d->Delete(rng() % n);
                } else if (op == 2) {
                    d->Update(rng() % n, isArea ? Set(*d, {{1, Value::MakeText(std::string(1, char('A' + rng() % 26)))}})
                                                : Set(*d, {{1, Value::MakeFloat(double(rng() % 7))}}));
                } else {
                    d->Update(rng() % n, Set(*d, {{0, Value::MakeText(isArea ? key : "Q" + key)}}));
                }
            } catch (const engine::Error& e) {
                ASSERT_EQ(std::string(e.what()), "Key violation.");  // a key drawn twice
            }
            ASSERT_EQ(Faults(db), "") << "after change " << i;
        }
        EXPECT_GT(appended, 10);
        std::string theirs = pxtest::PxlibDump(db);
        EXPECT_TRUE(theirs.compare(0, 8, "records ") == 0) << theirs.substr(0, 200);
        EXPECT_EQ(theirs.substr(0, theirs.find('\n')), "records " + std::to_string(d->SlotCount()));
    }
}

// AsciiAreaCodes with record 0 moved to NY and the .XG0 in 1 KB blocks
// (101 entries each), written whole by a reindex: 370 entries in 4 full
// blocks, no free list.
std::string SmallBlockAreaCodes(const std::string& folder) {
    std::string db = AsciiAreaCodes(folder);
    {
        auto d = engine::OpenParadox(db);
        d->Update(0, Set(*d, {{1, Value::MakeText("NY")}}));
    }
    std::string x = testutil::ReadFileBytes(folder + "/AREACODES.XG0").substr(0, 0x800);
    x[0x05] = 1;
    for (size_t at : {0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x3A}) pxtest::PutLe(x, at, 0, 2);
    testutil::WriteFileBytes(folder + "/AREACODES.XG0", x);
    engine::OpenParadox(db)->Reindex();
    return db;
}

// The values of field 0 of the records whose field 1 is one of `states`.
std::vector<std::string> KeysWhere(engine::TableDriver& d, const std::set<std::string>& states) {
    std::vector<std::string> keys;
    for (uint32_t s = 0; s < d.SlotCount(); ++s)
        if (states.count(Text(d, s, 1))) keys.push_back(Text(d, s, 0));
    return keys;
}

TEST(ParadoxSecondaryEdit, ChangesTouchOnlyTheBlocksTheyNeedSplittingAndFreeingBlocks) {
    VARNOCK_REQUIRE_CORPUS();
    pxtest::MemoryDir dir;
    std::string db = SmallBlockAreaCodes(dir.Path());
    auto d = engine::OpenParadox(db);
    ASSERT_FALSE(d->ReadOnly());
    ASSERT_EQ(Faults(db), "");
    const std::string xPath = dir.File("AREACODES.XG0");
    auto changedBlocks = [&](const std::string& a, const std::string& b) {
        int n = 0;
        for (size_t at = 0x800; at < std::max(a.size(), b.size()); at += 1024)
            n += a.substr(std::min(at, a.size()), 1024) != b.substr(std::min(at, b.size()), 1024);
        return n;
    };
    // An insert into a full block splits it: that block, the new one, and
    // the link of the block after them; the other blocks stay untouched.
    std::string before = testutil::ReadFileBytes(xPath);
    ASSERT_EQ(before.size(), 0x800u + 4 * 1024);
    d->Append(Set(*d, {{0, Value::MakeText("000")}, {1, Value::MakeText("CA")}}));
    std::string after = testutil::ReadFileBytes(xPath);
    EXPECT_EQ(after.size(), 0x800u + 5 * 1024);
    EXPECT_LE(changedBlocks(before, after), 3);
    EXPECT_EQ(Faults(db), "");
    // A second insert there: one block.
    before = after;
    d->Append(Set(*d, {{0, Value::MakeText("001")}, {1, Value::MakeText("CA")}}));
    EXPECT_EQ(changedBlocks(before, testutil::ReadFileBytes(xPath)), 1);
    // Deleting every record of the first states empties the first blocks:
    // they leave the chain for the free list, and new blocks reuse them.
    auto gone = KeysWhere(*d, {"--", "AB", "AK", "AL", "AR", "AZ", "BC", "CA", "CO", "CT", "DC", "DE", "FL", "GA"});
    ASSERT_GT(gone.size(), 130u);
    for (const auto& key : gone) {
        uint32_t slot = 0;
        while (Text(*d, slot, 0) != key) ++slot;
        d->Delete(slot);
        ASSERT_EQ(Faults(db), "") << "after deleting " << key;
    }
    std::string x = testutil::ReadFileBytes(xPath);
    EXPECT_NE(engine::Le16(reinterpret_cast<const uint8_t*>(x.data()) + 0x4D), 0);  // a free list
    for (int i = 0; i < 250; ++i) {
        d->Append(Set(*d, {{0, Value::MakeText("N" + std::to_string(1000 + i))}, {1, Value::MakeText(i % 2 ? "AA" : "ZZ")}}));
        ASSERT_EQ(Faults(db), "") << "after append " << i;
    }
    x = testutil::ReadFileBytes(xPath);
    EXPECT_EQ(engine::Le16(reinterpret_cast<const uint8_t*>(x.data()) + 0x4D), 0);  // the free blocks used again
    EXPECT_TRUE(pxtest::PxlibDump(db).compare(0, 8, "records ") == 0);
}

// An .X damaged by another program while the table is open: the change
// that meets the damage is refused with the file named, nothing is written,
// and the table stays read-only with that reason.
TEST(ParadoxSecondaryEdit, ADamagedChainOrFreeListRefusesTheChangeWritesNothingAndTurnsReadOnly) {
    VARNOCK_REQUIRE_CORPUS();
    struct Case {
        const char* name;
        std::function<void(std::string& x)> damage;
        const char* says;
    };
    const Case cases[] = {
        // The split of a full block takes the free list's head: block 2
        // holds entries, and would have been overwritten.
        {"free list names a live block", [](std::string& x) { pxtest::PutLe(x, 0x4D, 2, 2); },
         "its list of free blocks names block 2, which holds entries"},
        {"chain loops back", [](std::string& x) { pxtest::PutLe(x, 0x800 + 2 * 1024, 1, 2); }, "block chain of"},
        {"last block cut short", [](std::string& x) { x.resize(x.size() - 512); }, "block 4 is cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pxtest::MemoryDir dir;
        std::string db = SmallBlockAreaCodes(dir.Path());
        auto d = engine::OpenParadox(db);
        ASSERT_FALSE(d->ReadOnly());
        ASSERT_EQ(Faults(db), "");
        const std::string xPath = dir.File("AREACODES.XG0");
        std::string x = testutil::ReadFileBytes(xPath);
        ASSERT_EQ(x.size(), 0x800u + 4 * 1024);
        c.damage(x);
        testutil::WriteFileBytes(xPath, x);
        std::map<std::string, std::string> before;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            before[e.path().filename()] = testutil::ReadFileBytes(e.path());
        try {
            d->Append(Set(*d, {{0, Value::MakeText("000")}, {1, Value::MakeText("CA")}}));
            ADD_FAILURE() << "written into a damaged index";
        } catch (const engine::Error& e) {
            EXPECT_NE(std::string(e.what()).find("AREACODES.XG0"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        std::map<std::string, std::string> after;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            after[e.path().filename()] = testutil::ReadFileBytes(e.path());
        EXPECT_TRUE(after == before) << "a refused change wrote";
        EXPECT_TRUE(d->ReadOnly());
        const auto reasons = d->ReadOnlyReasons();
        EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(),
                                [&](const std::string& r) { return r.find(c.says) != std::string::npos; }));
        EXPECT_THROW(d->Update(1, Set(*d, {{1, Value::MakeText("NY")}})), engine::Error);
    }
}

TEST(ParadoxSecondaryEdit, OrdersBrowseReindexAndCheck) {
    VARNOCK_REQUIRE_CORPUS();
    pxtest::MemoryDir dir;
    std::string db = AsciiAreaCodes(dir.Path());
    auto d = engine::OpenParadox(db);
    auto orders = d->Orders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].IndexFile, "AREACODES.PX");
    EXPECT_EQ(orders[0].KeyExpression, "AC");
    EXPECT_EQ(orders[1].Name, "ste");  // the composite index's own name
    EXPECT_EQ(orders[1].IndexFile, "AREACODES.XG0");
    EXPECT_EQ(orders[1].KeyExpression, "State");
    // In the index's order: by State, then by the key; every record once.
    d->Append(Set(*d, {{0, Value::MakeText("000")}, {1, Value::MakeText("WY")}}));
    std::vector<std::pair<std::string, std::string>> seen;
    d->ForEachInOrder(1, [&](uint32_t slot) {
        seen.emplace_back(Text(*d, slot, 1), Text(*d, slot, 0));
        return true;
    });
    ASSERT_EQ(seen.size(), d->SlotCount());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"WY", "307"}));
    EXPECT_EQ(seen[seen.size() - 2], (std::pair<std::string, std::string>{"WY", "000"}));
    // A tree spoiled behind the table's back is found, and Reindex writes
    // every index again from the records.
    std::string y = testutil::ReadFileBytes(dir.File("AREACODES.YG0"));
    y[0x806] = 'Z';
    testutil::WriteFileBytes(dir.File("AREACODES.YG0"), y);
    EXPECT_EQ(d->CheckIndexes(), std::vector<std::string>{"AREACODES.YG0: entry 1 does not match data block 1"});
    d->Reindex();
    EXPECT_EQ(d->CheckIndexes(), std::vector<std::string>{});
    EXPECT_EQ(Faults(db, true), "");  // written whole: every hint exact
}

// pxlib reads a .PX and adds it to its table: prints "read R add A records N".
const char* kPxlibIndexReader = R"C(
#include <paradox.h>
#include <stdio.h>
static void err(pxdoc_t *p, int t, const char *m, void *d) { (void)p; (void)t; (void)d; fprintf(stderr, "pxlib: %s\n", m); }
int main(int argc, char **argv) {
  if (argc < 3) return 2;
  PX_boot();
  pxdoc_t *doc = PX_new2(err, NULL, NULL, NULL), *ix = PX_new2(err, NULL, NULL, NULL);
  if (PX_open_file(doc, argv[1]) < 0 || PX_open_file(ix, argv[2]) < 0) return 3;
  int r = PX_read_primary_index(ix);
  int a = r < 0 ? -9 : PX_add_primary_index(doc, ix);
  printf("read %d add %d records %d\n", r, a, PX_get_num_records(doc));
  return 0;
}
)C";

TEST(ParadoxPrimaryIndex, AKeyedTableWithoutItsIndexGetsOneWithItsFirstChange) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string db = testutil::CopyCorpusTable("paradox/leonhad-paradoxdriver/STATES.DB", dir);  // Paradox 3, no .PX
    {
        auto d = engine::OpenParadox(db);
        EXPECT_EQ(d->ReadOnlyReasons(), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(dir.File("STATES.PX")));  // opening alone writes nothing
        // A change that fails builds nothing either.
        EXPECT_THROW(d->Append(Set(*d, {{0, Value::MakeText("AL")}})), engine::Error);  // key violation
        d->Update(0, Set(*d, {{1, Value::MakeText("Alaska!")}}));  // in place: the index comes with it
        EXPECT_TRUE(std::filesystem::exists(dir.File("STATES.PX")));
        EXPECT_EQ(Faults(db), "");
        d->Append(Set(*d, {{0, Value::MakeText("ZZ")}, {1, Value::MakeText("Nowhere")}}));
        EXPECT_EQ(Faults(db), "");
    }
    auto again = engine::OpenParadox(db);
    EXPECT_FALSE(again->ReadOnly());
    EXPECT_EQ(again->Facts().Companions, std::vector<std::string>{"STATES.PX"});
    EXPECT_EQ(again->SlotCount(), 54u);
    EXPECT_EQ(Text(*again, 53, 0), "ZZ");
    EXPECT_TRUE(pxtest::PxlibDump(db).compare(0, 11, "records 54\n") == 0);
    std::string out;
    testutil::RunCommand(pxtest::BuildTool("pxindex", kPxlibIndexReader) + " '" + db + "' '" + dir.File("STATES.PX") + "'", &out);
    EXPECT_EQ(out, "read 0 add 0 records 54\n");
    // Many more records: the new index grows blocks and levels, checked.
    for (int i = 0; i < 250; ++i)
        again->Append(Set(*again, {{0, Value::MakeText(std::string{char('a' + i / 10), char('0' + i % 10)})}}));
    EXPECT_EQ(Faults(db), "");
}

// ---- crashes and two processes ---------------------------------------------

using Folder = std::map<std::string, std::string>;

void Restore(const std::string& folder, const Folder& files) {
    for (const auto& e : testutil::FolderBytes(folder))
        if (!files.count(e.first)) std::filesystem::remove(folder + "/" + e.first);
    for (const auto& [name, bytes] : files) testutil::WriteFileBytes(folder + "/" + name, bytes);
}

// A change undone may leave the .PX it was building as an empty file, which
// counts as missing.
Folder WithoutEmptyFiles(Folder f) {
    for (auto it = f.begin(); it != f.end();) it = it->second.empty() ? f.erase(it) : std::next(it);
    return f;
}

TEST(ParadoxSecondaryCrash, EveryChangeIsWholeAfterAKillAtAnyWrite) {
    VARNOCK_REQUIRE_CORPUS();
    struct Change {
        const char* name;
        const char* table;  // "area", "small" (1 KB index blocks, full) or the corpus table copied
        std::function<void(engine::TableDriver&)> apply;
    } changes[] = {
        {"an index block split", "small",
         [](auto& d) { d.Append(Set(d, {{0, Value::MakeText("000")}, {1, Value::MakeText("CA")}})); }},
        {"append", "area", [](auto& d) { d.Append(Set(d, {{0, Value::MakeText("555")}, {1, Value::MakeText("AA")}})); }},
        {"indexed field", "area", [](auto& d) { d.Update(4, Set(d, {{1, Value::MakeText("ZZ")}})); }},
        {"key change", "area", [](auto& d) { d.Update(4, Set(d, {{0, Value::MakeText("999")}})); }},
        {"delete", "area", [](auto& d) { d.Delete(2); }},
        {"a batch of writes", "area",
         [](auto& d) {
             engine::WriteBatch batch(d);
             d.Append(Set(d, {{0, Value::MakeText("555")}, {1, Value::MakeText("AA")}}));
             d.Update(4, Set(d, {{1, Value::MakeText("ZZ")}}));
             d.Append(Set(d, {{0, Value::MakeText("001")}, {1, Value::MakeText("QQ")}}));
             d.Update(6, Set(d, {{0, Value::MakeText("998")}}));
             d.Delete(2);
             batch.Commit();
         }},
        {"non-maintained indexes", "paradox/steinm-pxlib/TypSammlung.DB",
         [](auto& d) { d.Append(Set(d, {{0, Value::MakeText("BBB")}, {1, Value::MakeFloat(2.5)}})); }},
        {"the .PX built", "paradox/leonhad-paradoxdriver/STATES.DB",
         [](auto& d) { d.Append(Set(d, {{0, Value::MakeText("ZZ")}})); }},
    };
    const int errnos[] = {ENOSPC, EIO, EROFS};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        pxtest::MemoryDir dir;
        TempDir scratch;
        std::string db;
        if (std::string(change.table) == "area") {
            db = AsciiAreaCodes(dir.Path());
        } else if (std::string(change.table) == "small") {
            db = SmallBlockAreaCodes(dir.Path());
        } else {
            std::string copy = testutil::CopyCorpusTable(change.table, scratch);
            for (const auto& [name, bytes] : testutil::FolderBytes(scratch.Path()))
                testutil::WriteFileBytes(dir.File(name), bytes);
            db = dir.File(copy.substr(copy.find_last_of('/') + 1));
        }
        const Folder before = testutil::FolderBytes(dir.Path());
        const std::string oldContents = pxtest::Contents(db);
        uint64_t calls;
        {
            auto d = engine::OpenParadox(db);
            ASSERT_FALSE(d->ReadOnly());
            engine::ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
            change.apply(*d);
            calls = engine::FaultCallsForTesting();
            engine::DisarmFaultsForTesting();
        }
        const Folder after = testutil::FolderBytes(dir.Path());
        const std::string newContents = pxtest::Contents(db);
        ASSERT_EQ(Faults(db), "");
        ASSERT_NE(after, before);
        ASSERT_GT(calls, 3u);
        for (uint64_t k = 0; k < calls; ++k) {
            Restore(dir.Path(), before);
            {
                auto d = engine::OpenParadox(db);
                engine::ArmFaultsForTesting({FaultPlan::Fail, k, errnos[k % 3], false});
                EXPECT_THROW(change.apply(*d), engine::Error) << "call " << k;
                engine::DisarmFaultsForTesting();
                EXPECT_EQ(WithoutEmptyFiles(testutil::FolderBytes(dir.Path())), before) << "failed call " << k;
            }
            for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
                Restore(dir.Path(), before);
                int code = testutil::RunInChild([&] {
                    auto d = engine::OpenParadox(db);
                    engine::ArmFaultsForTesting({act, k, 0, false});
                    change.apply(*d);
                    _exit(0);
                });
                ASSERT_EQ(code, engine::kFaultExitCode) << "call " << k;
                std::string now = pxtest::Contents(db);  // opening undoes a half-done change
                EXPECT_TRUE(now == oldContents || now == newContents) << "kill at call " << k << " of " << calls;
                Folder files = WithoutEmptyFiles(testutil::FolderBytes(dir.Path()));
                EXPECT_TRUE(files == before || files == after) << "kill " << int(act) << " at call " << k << " of " << calls;
                if (files == after) {
                    EXPECT_EQ(Faults(db), "");
                }
            }
        }
    }
}

TEST(ParadoxSecondaryTwoProcesses, ChangesFromTwoProcessesKeepTheIndexesRight) {
    VARNOCK_REQUIRE_CORPUS();
    pxtest::MemoryDir dir;
    std::string db = AsciiAreaCodes(dir.Path());
    // The table stays open here while another process changes it.
    auto mine = engine::OpenParadox(db);
    mine->Update(1, Set(*mine, {{1, Value::MakeText("QQ")}}));
    int code = testutil::RunInChild([&] {
        auto other = engine::OpenParadox(db);
        other->Append(Set(*other, {{0, Value::MakeText("000")}, {1, Value::MakeText("ZZ")}}));
        other->Delete(100);
        _exit(0);
    });
    ASSERT_EQ(code, 0);
    mine->Append(Set(*mine, {{0, Value::MakeText("001")}, {1, Value::MakeText("AA")}}));
    EXPECT_EQ(Faults(db), "");
    // An index that another program adds while the table is open here is
    // not left behind: the change is refused until the table is opened again.
    testutil::CopyFile(dir.File("AREACODES.XG0"), dir.File("AREACODES.XG1"));
    EXPECT_THROW(mine->Append(Set(*mine, {{0, Value::MakeText("002")}})), engine::Error);
    std::filesystem::remove(dir.File("AREACODES.XG1"));
    EXPECT_EQ(mine->SlotCount(), 371u);
    EXPECT_EQ(Text(*mine, 0, 0), "000");
    EXPECT_EQ(Text(*mine, 1, 0), "001");
    // Two writers at once: their changes serialize; every one lands.
    auto writer = [&](int base) {
        return testutil::RunInChild([&, base] {
            auto d = engine::OpenParadox(db);
            for (int i = 0; i < 15; ++i)
                d->Append(Set(*d, {{0, Value::MakeText("W" + std::to_string(base + i))}, {1, Value::MakeText("WW")}}));
            _exit(0);
        });
    };
    pid_t first = fork();
    if (first == 0) _exit(writer(100));
    int second = writer(200);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Faults(db), "");
    EXPECT_EQ(engine::OpenParadox(db)->SlotCount(), 371u + 30u);
}

}  // namespace

namespace {

// Pack after many deletes: the records, in their order, fill the first
// blocks; the primary and the composite secondary index are rebuilt and
// check clean; pxlib reads the table.
TEST(ParadoxSecondaryEdit, PackFillsTheBlocksAndRebuildsEveryIndex) {
    VARNOCK_REQUIRE_CORPUS();
    pxtest::MemoryDir dir;
    std::string db = AsciiAreaCodes(dir.Path());
    auto d = engine::OpenParadox(db);
    for (uint32_t slot = d->SlotCount(); slot-- > 0;)
        if (slot % 3 != 0) d->Delete(slot);
    auto rows = [](engine::TableDriver& t) {
        std::vector<std::string> out;
        for (uint32_t s = 0; s < t.SlotCount(); ++s) out.push_back(Text(t, s, 0) + "/" + Text(t, s, 1));
        return out;
    };
    const std::vector<std::string> before = rows(*d);
    d->Pack(nullptr);
    EXPECT_EQ(rows(*d), before);
    EXPECT_EQ(d->CheckIndexes(), std::vector<std::string>{});
    d.reset();
    auto again = engine::OpenParadox(db);
    EXPECT_EQ(rows(*again), before);
    std::vector<std::pair<std::string, std::string>> seen;
    again->ForEachInOrder(1, [&](uint32_t slot) {
        seen.emplace_back(Text(*again, slot, 1), Text(*again, slot, 0));
        return true;
    });
    EXPECT_EQ(seen.size(), before.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    const std::string theirs = pxtest::PxlibDump(db);
    EXPECT_EQ(theirs.compare(0, 8 + std::to_string(before.size()).size() + 1, "records " + std::to_string(before.size()) + "\n"), 0)
        << theirs.substr(0, 200);
}

}  // namespace

namespace {

// Zap: no record left, the file back to its header, the primary and the
// composite secondary index empty and clean; records appended afterwards
// are found through both; pxlib reads the zapped table.
TEST(ParadoxSecondaryEdit, ZapEmptiesTheTableAndEveryIndex) {
    VARNOCK_REQUIRE_CORPUS();
    pxtest::MemoryDir dir;
    std::string db = AsciiAreaCodes(dir.Path());
    auto d = engine::OpenParadox(db);
    ASSERT_GT(d->SlotCount(), 100u);
    const std::vector<engine::FieldDef> fields = d->Fields();
    d->Zap();
    EXPECT_EQ(d->SlotCount(), 0u);
    EXPECT_EQ(d->CheckIndexes(), std::vector<std::string>{});
    d.reset();
    auto again = engine::OpenParadox(db);
    EXPECT_EQ(again->SlotCount(), 0u);
    EXPECT_EQ(again->CheckIndexes(), std::vector<std::string>{});
    const std::string theirs = pxtest::PxlibDump(db);
    EXPECT_EQ(theirs.compare(0, 10, "records 0\n"), 0) << theirs.substr(0, 200);
    EXPECT_EQ(theirs.find("ERR"), std::string::npos) << theirs.substr(0, 200);

    // The table takes records again, in fresh blocks.
    for (const auto& [code, state] : {std::pair{"201", "NY"}, {"907", "AK"}, {"512", "TX"}}) {
        engine::FieldChanges c(fields.size());
        c[0] = engine::Value::MakeText(code);
        c[1] = engine::Value::MakeText(state);
        again->Append(c);
    }
    EXPECT_EQ(again->SlotCount(), 3u);
    EXPECT_EQ(again->CheckIndexes(), std::vector<std::string>{});
    std::vector<std::string> seen;
    again->ForEachInOrder(1, [&](uint32_t slot) {
        seen.push_back(Text(*again, slot, 1));
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"AK", "NY", "TX"}));
    const std::string after = pxtest::PxlibDump(db);
    EXPECT_EQ(after.compare(0, 10, "records 3\n"), 0) << after.substr(0, 200);
}

}  // namespace
