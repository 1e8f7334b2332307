// Paradox secondary indexes created and dropped: the files a keyed table's
// index takes (.Xnn/.Ynn for one field, .XGn/.YGn for several), built from
// the records and kept right by later changes; refusals; each change whole
// after a failure or a kill at any of its writes; a second process on the
// table; and an index that lacks an entry refusing the change that needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/paradox/paradox_format.h"
#include "engine/paradox/paradox_secondary.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using engine::FaultPlan;
using engine::FieldChanges;
using engine::IndexDefinition;
using engine::Value;
namespace px = engine::paradox;

namespace {

using Folder = std::map<std::string, std::string>;

// The table's own files: a dropped file moved aside (".name.dropped") that
// a change could not remove after its commit is no part of the table.
Folder Tidy(Folder files) {
    // Any name that begins with a dot is dropped, so a file moved aside and left over after a
    // commit does not make two folders compare unequal.
    std::erase_if(files, [](const auto& e) { return e.first[0] == '.'; });
    return files;
}

std::string Faults(const std::string& db) {
    // Each fault that CheckParadoxIndexes reports becomes one line, so an empty result means the
    // check found nothing wrong with any index.
    std::string out;
    for (const auto& f : px::CheckParadoxIndexes(db, true)) out += f + "\n";
    return out;
}

// Keyed on Key A8; City A10 repeats (one record lies in "Lonely"), Val I,
// Note M; 10 records a block.
struct Table {
    pxtest::MemoryDir dir;
    std::string path;
    // Every test builds this table fresh in memory, so each case starts from the same bytes; most
    // use 45 records, and the refusal cases use 20.
    explicit Table(int records = 45, bool keyed = true) {
        std::vector<pxtest::MiniField> fields = {{px::pxAlpha, 8, "Key"},
                                                 {px::pxAlpha, 10, "City"},
                                                 {px::pxLong, 4, "Val"},
                                                 {px::pxMemo, 11, "Note"}};
        std::vector<std::string> recs;
        for (int i = 0; i < records; ++i) {
            std::string r = "K" + std::to_string(1000 + i);
            // Text fields are padded with NULs to their full width (8 for Key, 10 for City),
            // because each record is just the field bytes one after another.
            r.resize(8, '\0');
            // City cycles through Town0..Town6 by (i*5)%7. For example, i=3 gives 15%7=1, which is
            // "Town1". Record i=7 alone gets "Lonely", so one index entry has a value no other
            // record shares.
            std::string city = i == 7 ? "Lonely" : "Town" + std::to_string((i * 5) % 7);
            city.resize(10, '\0');
            r += city;
            std::string val(4, '\0');
            // Val is (i*37)%11, so it stays in 0..10. For example, i=3 gives 111%11=1, which makes
            // later values such as -5 sort ahead of every stored one.
            px::EncodeInt((i * 37) % 11, reinterpret_cast<uint8_t*>(&val[0]), 4);
            r += val + pxtest::BlobRef(0, 0, "", 1);
            recs.push_back(r);
        }
        path = dir.File("t.db");
        // The MiniTable arguments after the records are code page 1252, 10 records a block, and
        // the keyed flag as 1 or 0.
        testutil::WriteFileBytes(path, pxtest::MiniTable(fields, recs, 1252, 10, keyed ? 1 : 0));
        testutil::WriteFileBytes(dir.File("t.mb"), pxtest::MiniMb(""));
        if (keyed) {
            // A placeholder .PX from MiniPx(8) goes down first, and the Reindex on the opened
            // table then rebuilds it from the records.
            testutil::WriteFileBytes(dir.File("t.px"), pxtest::MiniPx(8));
            engine::OpenParadox(path)->Reindex();  // writes the .PX
        }
    }
    static FieldChanges Set(int field, Value v) {
        // The change list has one entry per field (four here), and only `field` is given a value.
        FieldChanges c(4);
        c[size_t(field)] = std::move(v);
        return c;
    }
    void Restore(const Folder& files) const {
        // Files the snapshot lacks are removed first, for example index files or aside files a
        // change created. Then every snapshot file is written back, so the folder ends byte for
        // byte as captured.
        for (const auto& e : testutil::FolderBytes(dir.Path()))
            if (!files.count(e.first)) std::filesystem::remove(dir.File(e.first));
        for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir.File(name), bytes);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        // FolderBytes is keyed by name, so the list comes out sorted; that is why the expected
        // list in the create test is sorted before the comparison.
        for (const auto& e : testutil::FolderBytes(dir.Path())) out.push_back(e.first);
        return out;
    }
};

IndexDefinition Fields(const std::string& fields, const std::string& name = "") {
    IndexDefinition d;
    d.KeyExpression = fields;
    // An empty name leaves Tag empty. Drops pass an empty field list and give only the name.
    d.Tag = name;
    return d;
}

std::string Orders(engine::TableDriver& d) {
    std::string out;
    // Each order ends in a space, and the primary key comes first, which is why every expected
    // string ends in " ".
    for (const auto& o : d.Orders()) out += o.Name + "=" + o.IndexFile + "(" + o.KeyExpression + ") ";
    return out;
}

// The values of `field` in the order `order` gives.
std::string InOrder(engine::TableDriver& d, size_t order, int field) {
    std::string out;
    d.ForEachInOrder(order, [&](uint32_t slot) {
        Value v = pxtest::Get(d, slot, field);
        // A null becomes "-", an integer its decimal digits, and anything else its text. The
        // callback returns true to keep walking.
        out += (v.IsNull() ? std::string("-") : v.kind == Value::Int ? std::to_string(v.i) : v.s) + ",";
        return true;
    });
    return out;
}

bool Sorted(const std::string& list, bool numeric) {
    std::vector<std::string> parts;
    // Each piece runs up to the next comma, and the trailing comma that InOrder writes ends the
    // last piece. For example, "1,3,5," splits into "1", "3", "5" with no empty tail.
    for (size_t at = 0, end; (end = list.find(',', at)) != std::string::npos; at = end + 1)
        parts.push_back(list.substr(at, end - at));
    if (numeric)
        return std::is_sorted(parts.begin(), parts.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); });
    return std::is_sorted(parts.begin(), parts.end());
}

TEST(ParadoxIndexChange, CreatedIndexesAreKeptRightReadByPeersAndDropped) {
    struct Case {
        const char* name;
        IndexDefinition def;
        std::vector<std::string> files;  // the index's files
        const char* order;               // as the table lists it
        int sortedField;                 // the field the order sorts first
    };
    const Case cases[] = {
        {"one field", Fields("City"), {"t.x02", "t.y02"}, "City=t.x02(City) ", 1},
        {"one field under its own name", Fields("val", "VAL"), {"t.x03", "t.y03"}, "Val=t.x03(Val) ", 2},
        {"several fields", Fields("Val, City", "ByVal"), {"t.xg0", "t.yg0"}, "ByVal=t.xg0(Val, City) ", 2},
        {"one field under another name", Fields("City", "Where"), {"t.xg0", "t.yg0"}, "Where=t.xg0(City) ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        const auto before = t.Names();
        {
            auto d = engine::OpenParadox(t.path);
            d->CreateIndex(c.def, nullptr);
            EXPECT_EQ(Orders(*d), "Primary key=t.px(Key) " + std::string(c.order));
            // Order 1 is the new index, since order 0 is always the primary key here.
            EXPECT_TRUE(Sorted(InOrder(*d, 1, c.sortedField), c.sortedField == 2));
        }
        std::vector<std::string> want = before;
        // The create must add exactly the index's two files and nothing else.
        want.insert(want.end(), c.files.begin(), c.files.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(t.Names(), want);
        EXPECT_EQ(Faults(t.path), "");
        const std::string theirs = pxtest::PxlibDump(t.path);
        EXPECT_EQ(theirs.compare(0, 11, "records 45\n"), 0) << theirs;
        EXPECT_EQ(theirs.find("ERR"), std::string::npos) << theirs;
        // The .X is a Paradox table of its own: pxlib reads its entries too.
        testutil::WriteFileBytes(t.dir.File("peer.db"), testutil::ReadFileBytes(t.dir.File(c.files[0])));
        const std::string entries = pxtest::PxlibDump(t.dir.File("peer.db"));
        // The copy is removed so the later name comparisons see only the table's files.
        std::filesystem::remove(t.dir.File("peer.db"));
        EXPECT_EQ(entries.compare(0, 11, "records 45\n"), 0) << entries;
        {
            // Opened again it is an order, kept right by every kind of change.
            auto d = engine::OpenParadox(t.path);
            EXPECT_EQ(Orders(*d), "Primary key=t.px(Key) " + std::string(c.order));
            EXPECT_FALSE(d->ReadOnly());
            // Record 3 moves to "Aachen", which sorts ahead of every Town, and record 4 gets Val
            // -5, below every stored value.
            d->Update(3, Table::Set(1, Value::MakeText("Aachen")));
            d->Update(4, Table::Set(2, Value::MakeInt(-5)));
            FieldChanges add = Table::Set(0, Value::MakeText("K0500"));
            add[1] = Value::MakeText("Zwickau");
            for (int i = 0; i < 30; ++i) {
                // The first key set on `add` is overwritten on every pass, so the 30 appends carry
                // K0500..K0529, all in city "Zwickau".
                add[0] = Value::MakeText("K0" + std::to_string(500 + i));
                d->Append(add);
            }
            d->Delete(10);
            EXPECT_EQ(Faults(t.path), "");
            const std::string order = c.order;
            // The order's name is the text before '='. For example, "ByVal=t.xg0(Val, City) "
            // yields "ByVal".
            d->DropIndex(Fields("", order.substr(0, order.find('='))));
            EXPECT_EQ(Orders(*d), "Primary key=t.px(Key) ");
        }
        // After the drop, the folder has the same names as before the create, so both index files
        // are gone.
        EXPECT_EQ(t.Names(), before);
        EXPECT_EQ(Faults(t.path), "");
    }
}

TEST(ParadoxIndexChange, DropNamesTheIndexOrItsFile) {
    Table t;
    auto d = engine::OpenParadox(t.path);
    d->CreateIndex(Fields("City"), nullptr);
    d->CreateIndex(Fields("City, Val", "Both"), nullptr);
    IndexDefinition byFile;
    // The file is named in capitals while the table wrote t.xg0, so a drop by file name matches
    // regardless of case.
    byFile.File = "T.XG0";
    d->DropIndex(byFile);
    EXPECT_EQ(Orders(*d), "Primary key=t.px(Key) City=t.x02(City) ");
    try {
        d->DropIndex(Fields("", "Nowhere"));
        ADD_FAILURE() << "dropped an index that is not there";
    } catch (const engine::Error& e) {
        // The refusal lists the indexes that remain, here only City.
        EXPECT_NE(std::string(e.what()).find("its indexes: City"), std::string::npos) << e.what();
    }
}

TEST(ParadoxIndexChange, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        bool keyed;
        IndexDefinition def;
        const char* says;
    };
    IndexDefinition withFor = Fields("City");
    withFor.ForExpression = "Val > 1";
    const Case cases[] = {
        {"a table without a primary key", false, Fields("City"), "primary key"},
        {"a field that is not there", true, Fields("Town"), "no field Town"},
        {"a memo", true, Fields("Note"), "memo or BLOb"},
        {"several fields without a name", true, Fields("City, Val"), "needs a name"},
        {"a field named twice", true, Fields("City, city", "Twice"), "named twice"},
        {"a composite index named as a field", true, Fields("City, Val", "Val"), "name of a field"},
        {"no fields", true, Fields(" , "), "name the fields"},
        {"a FOR condition", true, withFor, "list of fields"},
        {"the field's index again", true, Fields("City"), "already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Table(20, false) writes no .PX, which gives the unkeyed case.
        Table t(20, c.keyed);
        auto d = engine::OpenParadox(t.path);
        // The index is created before the snapshot, so only the second, refused create is
        // compared.
        if (std::string(c.name) == "the field's index again") d->CreateIndex(Fields("City"), nullptr);
        const Folder before = testutil::FolderBytes(t.dir.Path());
        try {
            d->CreateIndex(c.def, nullptr);
            ADD_FAILURE() << "created";
        } catch (const engine::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        // The whole folder is compared byte for byte, not just the list of names.
        EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == before);
    }
}

TEST(ParadoxIndexChange, CreateAndDropFailOrDieWhole) {
    const int errnos[] = {ENOSPC, EIO, EROFS};
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "create");
        Table t(45);
        // The drop case first needs the ByVal index in place; it is made here, before the
        // snapshot.
        if (drop) engine::OpenParadox(t.path)->CreateIndex(Fields("Val, City", "ByVal"), nullptr);
        auto change = [&](engine::TableDriver& d) {
            if (drop) d.DropIndex(Fields("", "ByVal"));
            else d.CreateIndex(Fields("Val, City", "ByVal"), nullptr);
        };
        const Folder before = testutil::FolderBytes(t.dir.Path());
        // An unfaulted run in Count mode counts every call the change makes that a fault can hit,
        // so each k below names one of them.
        engine::ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
        change(*engine::OpenParadox(t.path));
        const uint64_t calls = engine::FaultCallsForTesting();
        engine::DisarmFaultsForTesting();
        const Folder after = testutil::FolderBytes(t.dir.Path());
        ASSERT_NE(before, after);
        ASSERT_GT(calls, 2u);
        for (uint64_t k = 0; k < calls; ++k) {
            t.Restore(before);
            {
                // A failed call before the commit: an error and every file
                // as it was; after it (the removal of a dropped file moved
                // aside): the change stands, the aside file is left over.
                auto d = engine::OpenParadox(t.path);
                // The errno cycles by k%3. For example, k=4 picks EIO.
                engine::ArmFaultsForTesting({FaultPlan::Fail, k, errnos[k % 3], false});
                bool failed = false;
                try {
                    change(*d);
                } catch (const engine::Error&) {
                    failed = true;
                }
                engine::DisarmFaultsForTesting();
                // A fault that throws must leave every file as it was. One that lands after the
                // commit throws nothing, and the folder must then match the finished change once
                // Tidy drops the aside file.
                EXPECT_TRUE(Tidy(testutil::FolderBytes(t.dir.Path())) == (failed ? before : after))
                    << "failed call " << k << " of " << calls;
            }
            for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
                t.Restore(before);
                const int code = testutil::RunInChild([&] {
                    auto d = engine::OpenParadox(t.path);
                    // Exit and CutAndExit end the child at call k, and the exit-code check below
                    // confirms that the fault fired before the child's own _exit(0).
                    engine::ArmFaultsForTesting({act, k, 0, false});
                    change(*d);
                    _exit(0);
                });
                ASSERT_EQ(code, engine::kFaultExitCode) << "call " << k;
                engine::OpenParadox(t.path);  // opening undoes a half-done change
                const Folder files = Tidy(testutil::FolderBytes(t.dir.Path()));
                // The survivors must be either the whole old folder or the whole new one; anything
                // in between fails.
                EXPECT_TRUE(files == before || files == after) << "kill " << int(act) << " at call " << k << " of " << calls;
                EXPECT_EQ(Faults(t.path), "") << "kill at call " << k;
            }
        }
    }
}

TEST(ParadoxIndexChange, AnotherProcessOnTheTable) {
    Table t(45);
    const Folder base = testutil::FolderBytes(t.dir.Path());
    auto create = [&](engine::TableDriver& d) { d.CreateIndex(Fields("City"), nullptr); };
    {
        // B creates the index while A holds the table open: A's next change
        // is refused (its picture of the indexes is old) and writes nothing;
        // opened again, A sees the index and keeps it right.
        auto a = engine::OpenParadox(t.path);
        // The child's exit code 0 shows that B's create finished.
        ASSERT_EQ(testutil::RunInChild([&] {
                      create(*engine::OpenParadox(t.path));
                      _exit(0);
                  }),
                  0);
        const Folder withIndex = testutil::FolderBytes(t.dir.Path());
        // A's update targets City, the very field B indexed, and A's open driver does not yet know
        // that index.
        EXPECT_THROW(a->Update(2, Table::Set(1, Value::MakeText("Bremen"))), engine::Error);
        EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == withIndex);
        // Reopening replaces the stale driver, and the same update then succeeds and keeps t.x02
        // right.
        a = engine::OpenParadox(t.path);
        EXPECT_NE(Orders(*a).find("City=t.x02"), std::string::npos);
        a->Update(2, Table::Set(1, Value::MakeText("Bremen")));
        EXPECT_EQ(Faults(t.path), "");
    }
    // B dies at each write of the create while A holds the table open: A's
    // next change undoes B's first and lands on the table without the index.
    t.Restore(base);
    // The calls are counted on a table without the index. The count run creates the index, so the
    // folder is restored afterwards.
    engine::ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    create(*engine::OpenParadox(t.path));
    const uint64_t calls = engine::FaultCallsForTesting();
    engine::DisarmFaultsForTesting();
    t.Restore(base);
    // The expected end state is the base table plus A's one update, with no index files at all.
    engine::OpenParadox(t.path)->Update(2, Table::Set(1, Value::MakeText("Bremen")));
    const Folder want = testutil::FolderBytes(t.dir.Path());
    for (uint64_t k = 0; k < calls; ++k) {
        t.Restore(base);
        // A opens the table before B starts, so B's half-done create happens under an already-open
        // driver.
        auto a = engine::OpenParadox(t.path);
        const int code = testutil::RunInChild([&] {
            auto b = engine::OpenParadox(t.path);
            engine::ArmFaultsForTesting({FaultPlan::CutAndExit, k, 0, false});
            create(*b);
        });
        ASSERT_EQ(code, engine::kFaultExitCode) << "call " << k;
        a->Update(2, Table::Set(1, Value::MakeText("Bremen")));
        // The driver is released before the snapshot so that everything it wrote is on disk. The
        // folder must then equal `want` exactly, which means none of B's partial files may remain.
        a.reset();
        EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == want) << "kill at call " << k << " of " << calls;
    }
}

TEST(ParadoxIndexChange, AnIndexThatLacksAnEntryRefusesTheChangeUntilAReindex) {
    // Another program moved record 8 to another city and left the index as
    // it was: the index lacks the record's entry.
    Table t(45);
    engine::OpenParadox(t.path)->CreateIndex(Fields("City"), nullptr);
    std::string db = testutil::ReadFileBytes(t.path);
    // The search starts at 0x800 to look past the first 2048 bytes, so the match is record 7's
    // City. The replacement is the same length, so the record keeps its size.
    const size_t at = db.find("Lonely", 0x800);
    ASSERT_NE(at, std::string::npos);
    db.replace(at, 6, "Single");
    testutil::WriteFileBytes(t.path, db);
    const Folder stale = testutil::FolderBytes(t.dir.Path());
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "edit" : "delete");
        // Each kind opens the table afresh. The read-only state from the previous pass is not on
        // disk, so the table starts writable again.
        auto d = engine::OpenParadox(t.path);
        ASSERT_FALSE(d->ReadOnly());
        try {
            // Slot 7 is the "Lonely" record, whose entry the index now lacks. Both editing and
            // deleting it need that entry.
            if (kind == 0) d->Update(7, Table::Set(1, Value::MakeText("Paris")));
            else d->Delete(7);
            ADD_FAILURE() << "changed";
        } catch (const engine::Error& e) {
            EXPECT_NE(std::string(e.what()).find("needs a reindex"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("t.x02"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == stale);
        ASSERT_TRUE(d->ReadOnly());
        EXPECT_NE(d->ReadOnlyReasons()[0].find("needs a reindex"), std::string::npos);
        // Once the table is read-only, even a change to Val, which no index covers, on another
        // record is refused.
        EXPECT_THROW(d->Update(9, Table::Set(2, Value::MakeInt(1))), engine::Error);
        EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == stale);
    }
    // A reindex mends it.
    engine::OpenParadox(t.path)->Reindex();
    EXPECT_EQ(Faults(t.path), "");
    auto d = engine::OpenParadox(t.path);
    d->Update(7, Table::Set(1, Value::MakeText("Paris")));
    EXPECT_EQ(Faults(t.path), "");
}

}  // namespace
