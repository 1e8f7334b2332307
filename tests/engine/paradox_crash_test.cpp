// Paradox changes survive failures whole: every kind of change is failed
// (ENOSPC, EIO, EROFS) and killed (also in the middle of a multi-page write)
// at each of its write calls in turn. A failed change reports an error and
// leaves every file byte for byte as it was; after a kill the table opens
// here and in pxlib with the old state or the new one, nothing else.
#include <gtest/gtest.h>

#include <cerrno>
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
using engine::Value;
using pxtest::BlobRef;
using pxtest::PutLe;
using testutil::TempDir;
namespace px = engine::paradox;

namespace {

using Folder = std::map<std::string, std::string>;

// Fields: Key A8 (the key of keyed tables), Val I, Note M (10-byte leader),
// Pad A 200 (so that 17 records fill a 4 KB block), and in unkeyed tables
// an autoincrement Id first. Records 0-3 have memos in the .MB.
struct Fixture {
    pxtest::MemoryDir dir;
    std::string path;
    bool keyed;

    Fixture(bool keyedTable, int records, int perBlock) : keyed(keyedTable) {
        std::vector<pxtest::MiniField> fields;
        if (!keyed) fields.push_back({px::pxAutoInc, 4, "Id"});
        fields.push_back({px::pxAlpha, 8, "Key"});
        fields.push_back({px::pxLong, 4, "Val"});
        fields.push_back({px::pxMemo, 20, "Note"});
        fields.push_back({px::pxAlpha, 200, "Pad"});
        std::string mbBlocks;
        std::vector<std::string> recs;
        for (int i = 0; i < records; ++i) {
            std::string r;
            if (!keyed) {
                r.resize(4);
                px::EncodeInt(i + 1, reinterpret_cast<uint8_t*>(&r[0]), 4);
            }
            std::string key = "K" + std::to_string(10000 + (i + 1) * 10).substr(1);
            key.resize(8, '\0');
            r += key;
            std::string val(4, '\0');
            px::EncodeInt(i, reinterpret_cast<uint8_t*>(&val[0]), 4);
            r += val;
            if (i < 4) {
                std::string memo = Memo(i, 100);
                uint32_t off = uint32_t(4096 * (1 + i));
                std::string b(4096, '\0');
                b[0] = 2;
                PutLe(b, 1, 1, 2);
                PutLe(b, 3, uint32_t(memo.size()), 4);
                PutLe(b, 7, 1, 2);
                b.replace(9, memo.size(), memo);
                mbBlocks += b;
                r += BlobRef(off | 0xFF, uint32_t(memo.size()), memo, 10);
            } else {
                r += BlobRef(0, 0, "", 10);
            }
            r += std::string(200, '\0');
            recs.push_back(r);
        }
        path = dir.File(keyed ? "k.db" : "u.db");
        testutil::WriteFileBytes(path, pxtest::MiniTable(fields, recs, 1252, perBlock, keyed ? 1 : 0));
        testutil::WriteFileBytes(dir.File(keyed ? "k.mb" : "u.mb"), pxtest::MiniMb(mbBlocks));
        if (keyed) testutil::WriteFileBytes(dir.File("k.px"), pxtest::MiniPx(8));
        // A first change writes the index the way the driver keeps it.
        if (keyed) engine::OpenParadox(path)->Update(0, Field(1, Value::MakeInt(0)));
        if (!keyed) PutAutoIncCounter(records);
    }
    void PutAutoIncCounter(int value) {
        std::string b = testutil::ReadFileBytes(path);
        PutLe(b, 0x49, uint32_t(value), 4);
        testutil::WriteFileBytes(path, b);
    }
    int Col(int keyedIndex) const { return keyed ? keyedIndex : keyedIndex + 1; }
    FieldChanges Field(int keyedIndex, Value v) const {
        FieldChanges c(keyed ? 4 : 5);
        c[size_t(Col(keyedIndex))] = std::move(v);
        return c;
    }
    static std::string Memo(int seed, size_t n) {
        std::string s = "memo " + std::to_string(seed) + ": ";
        while (s.size() < n) s += char('a' + (s.size() * 7 + size_t(seed)) % 26);
        return s;
    }
    void Restore(const Folder& files) const {
        for (const auto& e : testutil::FolderBytes(dir.Path()))
            if (!files.count(e.first)) std::filesystem::remove(dir.File(e.first));
        for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir.File(name), bytes);
    }
};

struct Change {
    const char* name;
    bool keyed;
    int records, perBlock;
    std::function<void(engine::TableDriver&, const Fixture&)> apply;
};

TEST(ParadoxCrash, EveryChangeFailsOrDiesWhole) {
    const Change changes[] = {
        {"edit", true, 20, 10, [](auto& d, auto& fx) { d.Update(5, fx.Field(1, Value::MakeInt(555))); }},
        {"append with a memo", true, 20, 10,
         [](auto& d, auto& fx) {
             FieldChanges c = fx.Field(0, Value::MakeText("K0055"));
             c[size_t(fx.Col(2))] = Value::MakeText(Fixture::Memo(9, 5000));
             d.Append(c);
         }},
        {"delete with a memo", true, 20, 10, [](auto& d, auto&) { d.Delete(2); }},
        {"memo grows", true, 20, 10,
         [](auto& d, auto& fx) { d.Update(1, fx.Field(2, Value::MakeText(Fixture::Memo(7, 9000)))); }},
        {"memo shrinks", true, 20, 10, [](auto& d, auto& fx) { d.Update(1, fx.Field(2, Value::MakeText("tiny"))); }},
        {"memo removed", true, 20, 10, [](auto& d, auto& fx) { d.Update(3, fx.Field(2, Value())); }},
        {"keyed insert splits a block", true, 34, 17,
         [](auto& d, auto& fx) { d.Append(fx.Field(0, Value::MakeText("K0005"))); }},
        {"key change", true, 34, 17, [](auto& d, auto& fx) { d.Update(30, fx.Field(0, Value::MakeText("A"))); }},
        {"delete empties a block", true, 11, 10, [](auto& d, auto&) { d.Delete(10); }},
        {"autoincrement append", false, 20, 10,
         [](auto& d, auto& fx) { d.Append(fx.Field(1, Value::MakeInt(77))); }},
        {"unkeyed delete", false, 20, 10, [](auto& d, auto&) { d.Delete(0); }},
        {"pack", true, 30, 10, [](auto& d, auto&) { d.Pack(nullptr); }},
        {"unkeyed pack", false, 20, 10, [](auto& d, auto&) { d.Pack(nullptr); }},
        {"zap with memos", true, 30, 10, [](auto& d, auto&) { d.Zap(); }},
        {"unkeyed zap", false, 20, 10, [](auto& d, auto&) { d.Zap(); }},
    };
    const int errnos[] = {ENOSPC, EIO, EROFS};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        Fixture fx(change.keyed, change.records, change.perBlock);
        const Folder before = testutil::FolderBytes(fx.dir.Path());
        const std::string oldContents = pxtest::Contents(fx.path);
        uint64_t calls;
        {
            auto d = engine::OpenParadox(fx.path);
            ASSERT_FALSE(d->ReadOnly());
            engine::ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
            change.apply(*d, fx);
            calls = engine::FaultCallsForTesting();
            engine::DisarmFaultsForTesting();
        }
        const Folder after = testutil::FolderBytes(fx.dir.Path());
        const std::string newContents = pxtest::Contents(fx.path);
        ASSERT_NE(after, before);
        ASSERT_GT(calls, 2u);
        for (const Folder* state : {&before, &after}) {
            fx.Restore(*state);
            std::string theirs = pxtest::PxlibDump(fx.path);
            EXPECT_TRUE(theirs.compare(0, 8, "records ") == 0 && theirs.find("ERR") == std::string::npos) << theirs;
        }

        for (uint64_t k = 0; k < calls; ++k) {
            // A failed call: an error, and every file as it was.
            fx.Restore(before);
            {
                auto d = engine::OpenParadox(fx.path);
                engine::ArmFaultsForTesting({FaultPlan::Fail, k, errnos[k % 3], false});
                EXPECT_THROW(change.apply(*d, fx), engine::Error) << "call " << k;
                engine::DisarmFaultsForTesting();
                EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), before) << "failed call " << k << " of " << calls;
            }
            // Killed there, or in the middle of the pages of that write.
            for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
                fx.Restore(before);
                int code = testutil::RunInChild([&] {
                    auto d = engine::OpenParadox(fx.path);
                    engine::ArmFaultsForTesting({act, k, 0, false});
                    change.apply(*d, fx);
                    _exit(0);
                });
                ASSERT_EQ(code, engine::kFaultExitCode) << "call " << k;
                std::string now = pxtest::Contents(fx.path);  // opening undoes a half-done change
                EXPECT_TRUE(now == oldContents || now == newContents)
                    << "kill " << int(act) << " at call " << k << " of " << calls << ":\n" << now;
                // Byte for byte the old or the new files, which pxlib reads.
                Folder files = testutil::FolderBytes(fx.dir.Path());
                EXPECT_TRUE(files == before || files == after) << "kill at call " << k;
            }
        }
    }
}

TEST(ParadoxCrash, AnIndexHeaderDamagedWhileOpenIsNotTrusted) {
    // Another program leaves the .PX with a zero block size, a wrong record
    // size or a header longer than the file after the table was opened: the
    // next change that rewrites the index is refused and changes nothing.
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        int bytes;
    } cases[] = {{"zero block size", 0x05, 0, 1}, {"record size", 0x00, 99, 2}, {"header size", 0x02, 0xF000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx(true, 20, 10);
        auto d = engine::OpenParadox(fx.path);
        ASSERT_FALSE(d->ReadOnly());
        std::string pxBytes = testutil::ReadFileBytes(fx.dir.File("k.px"));
        PutLe(pxBytes, c.offset, c.value, c.bytes);
        testutil::WriteFileBytes(fx.dir.File("k.px"), pxBytes);
        const Folder before = testutil::FolderBytes(fx.dir.Path());
        EXPECT_THROW(d->Append(fx.Field(0, Value::MakeText("K0055"))), engine::Error);
        EXPECT_THROW(d->Delete(3), engine::Error);
        EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), before);
        // A change that leaves the index alone still works.
        d->Update(3, fx.Field(1, Value::MakeInt(42)));
        EXPECT_EQ(pxtest::Get(*d, 3, 1).i, 42);
    }
}

// Process A holds the table open while process B dies at each write call
// of an insert that splits a block (the last one is the removal of its
// journal, the commit); A's next edit first undoes what B left and applies
// to the old state.
TEST(ParadoxCrash, AChangeOfATableHeldOpenFirstUndoesWhatADeadProcessLeft) {
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
        Fixture fx(keyed, 34, 17);
        const Folder base = testutil::FolderBytes(fx.dir.Path());
        // Theirs: an append, or a zap of every record, blobs and indexes.
        const std::function<void(engine::TableDriver&)> theirChanges[] = {
            [&](engine::TableDriver& d) {
                d.Append(keyed ? fx.Field(0, Value::MakeText("K0005")) : fx.Field(1, Value::MakeInt(77)));
            },
            [](engine::TableDriver& d) { d.Zap(); },
        };
        auto ours = [&](engine::TableDriver& d) { d.Update(2, fx.Field(1, Value::MakeInt(999))); };
        ours(*engine::OpenParadox(fx.path));
        const std::string want = pxtest::Contents(fx.path);
        for (const auto& theirs : theirChanges) {
            SCOPED_TRACE(&theirs == &theirChanges[0] ? "their append" : "their zap");
            fx.Restore(base);
            engine::ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
            theirs(*engine::OpenParadox(fx.path));
            const uint64_t calls = engine::FaultCallsForTesting();
            engine::DisarmFaultsForTesting();
            for (uint64_t k = 0; k < calls; ++k) {
                fx.Restore(base);
                auto held = engine::OpenParadox(fx.path);
                int code = testutil::RunInChild([&] {
                    auto other = engine::OpenParadox(fx.path);
                    engine::ArmFaultsForTesting({FaultPlan::CutAndExit, k, 0, false});
                    theirs(*other);
                });
                ASSERT_EQ(code, engine::kFaultExitCode) << "call " << k;
                ours(*held);
                held.reset();
                EXPECT_EQ(pxtest::Contents(fx.path), want) << "kill at call " << k << " of " << calls;
                std::string theirDump = pxtest::PxlibDump(fx.path);
                EXPECT_EQ(theirDump.find("ERR"), std::string::npos) << theirDump;
            }
        }
    }
}

// AREACODES (keyed on AC, a maintained secondary index on State), with the
// sort order "ascii" in every file: its digits and capitals sort the same.
std::string AsciiAreaCodes(const std::string& folder) {
    auto replaceAll = [](std::string& bytes, const std::string& from, const std::string& to) {
        for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
            bytes.replace(at, from.size(), to);
    };
    for (const char* ext : {".DB", ".PX", ".XG0", ".YG0"}) {
        std::string bytes = testutil::ReadFileBytes(testutil::CorpusPath("paradox/leonhad-paradoxdriver/AREACODES") + ext);
        bytes[0x29] = 0;
        std::string head = bytes.substr(0, 0x800);
        replaceAll(head, std::string("DBWINUS0\0ste", 12), std::string("ascii\0ste\0\0\0", 12));
        replaceAll(head, std::string("DBWINUS0", 8), std::string("ascii\0\0\0", 8));
        bytes.replace(0, 0x800, head);
        testutil::WriteFileBytes(folder + "/AREACODES" + ext, bytes);
    }
    return folder + "/AREACODES.DB";
}

// The same with a secondary index: B dies at each write call of a change
// to the indexed field; A's edit of another record first undoes B's.
TEST(ParadoxCrash, ATableWithASecondaryIndexHeldOpenFirstUndoesWhatADeadProcessLeft) {
    VARNOCK_REQUIRE_CORPUS();
    pxtest::MemoryDir dir;
    const std::string db = AsciiAreaCodes(dir.Path());
    const Folder base = testutil::FolderBytes(dir.Path());
    auto restore = [&] {
        for (const auto& e : testutil::FolderBytes(dir.Path()))
            if (!base.count(e.first)) std::filesystem::remove(dir.File(e.first));
        for (const auto& [name, bytes] : base) testutil::WriteFileBytes(dir.File(name), bytes);
    };
    auto set = [](engine::TableDriver& d, int field, const char* text) {
        FieldChanges c(d.Fields().size());
        c[size_t(field)] = Value::MakeText(text);
        return c;
    };
    // Theirs: one change, or a batch of several.
    const std::function<void(engine::TableDriver&)> theirChanges[] = {
        [&](engine::TableDriver& d) { d.Update(4, set(d, 1, "ZZ")); },
        [&](engine::TableDriver& d) {
            engine::WriteBatch batch(d);
            d.Update(4, set(d, 1, "ZZ"));
            d.Append(set(d, 0, "556"));
            d.Update(9, set(d, 1, "QQ"));
            d.Delete(2);
            batch.Commit();
        },
    };
    auto ours = [&](engine::TableDriver& d) { d.Update(7, set(d, 1, "AA")); };
    ours(*engine::OpenParadox(db));
    const std::string want = pxtest::Contents(db);
    for (const auto& theirs : theirChanges) {
        restore();
        engine::ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
        theirs(*engine::OpenParadox(db));
        const uint64_t calls = engine::FaultCallsForTesting();
        engine::DisarmFaultsForTesting();
        for (uint64_t k = 0; k < calls; ++k) {
            restore();
            auto held = engine::OpenParadox(db);
            int code = testutil::RunInChild([&] {
                auto other = engine::OpenParadox(db);
                engine::ArmFaultsForTesting({FaultPlan::CutAndExit, k, 0, false});
                theirs(*other);
            });
            ASSERT_EQ(code, engine::kFaultExitCode) << "call " << k;
            ours(*held);
            held.reset();
            EXPECT_EQ(pxtest::Contents(db), want) << "kill at call " << k << " of " << calls;
            std::string faults;
            for (const auto& f : px::CheckParadoxIndexes(db)) faults += f + "\n";
            EXPECT_EQ(faults, "") << "kill at call " << k;
        }
    }
}

// Whether a keyed table has its .PX is decided at each change: an index
// another program built since the open is used, and a change that fails
// leaves it byte for byte; a link at the missing index's name is refused.
TEST(ParadoxCrash, TheMissingPrimaryIndexIsDecidedAtEachChange) {
    Fixture fx(true, 20, 10);
    std::filesystem::remove(fx.dir.File("k.px"));
    auto a = engine::OpenParadox(fx.path);
    auto b = engine::OpenParadox(fx.path);
    ASSERT_FALSE(a->ReadOnly());
    b->Update(4, fx.Field(1, Value::MakeInt(40)));  // builds k.px
    const Folder built = testutil::FolderBytes(fx.dir.Path());
    ASSERT_GT(built.at("k.px").size(), 0u);
    uint64_t calls;
    {
        auto probe = engine::OpenParadox(fx.path);
        engine::ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
        probe->Update(6, fx.Field(1, Value::MakeInt(60)));
        calls = engine::FaultCallsForTesting();
        engine::DisarmFaultsForTesting();
        fx.Restore(built);
    }
    for (uint64_t k = 0; k < calls; ++k) {
        engine::ArmFaultsForTesting({FaultPlan::Fail, k, ENOSPC, false});
        EXPECT_THROW(a->Update(6, fx.Field(1, Value::MakeInt(60))), engine::Error) << "call " << k;
        engine::DisarmFaultsForTesting();
        EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), built) << "failed call " << k;
    }
    a->Update(6, fx.Field(1, Value::MakeInt(60)));
    EXPECT_EQ(pxtest::Get(*engine::OpenParadox(fx.path), 6, 1).i, 60);
    EXPECT_EQ(pxtest::Get(*engine::OpenParadox(fx.path), 4, 1).i, 40);
    std::string theirs = pxtest::PxlibDump(fx.path);
    EXPECT_EQ(theirs.find("ERR"), std::string::npos) << theirs;

    // A dangling link where the index is to be built: nothing is created
    // at its target.
    Fixture linked(true, 20, 10);
    std::filesystem::remove(linked.dir.File("k.px"));
    testutil::TempDir elsewhere;
    std::filesystem::create_symlink(elsewhere.File("target"), linked.dir.File("k.px"));
    auto d = engine::OpenParadox(linked.path);
    try {
        d->Update(4, linked.Field(1, Value::MakeInt(40)));
        ADD_FAILURE() << "built through a link";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("k.px is a link; nothing was changed"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere.File("target")));
    EXPECT_TRUE(std::filesystem::is_symlink(linked.dir.File("k.px")));
}

}  // namespace
