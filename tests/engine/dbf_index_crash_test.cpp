// Crash safety and two processes for indexed xBase tables: the index pages
// are part of the record's journaled change. For every change, each
// file-changing call in turn fails or ends the process (also in the middle
// of a write); afterwards the table holds its old records or its new ones,
// every index agrees with them (the index's own check), and no journal
// stays behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/xbase/index_keys.h"
#include "engine/xbase/index/mdx.h"
#include "engine/xbase/index/single_key_index.h"
#include "tests/support/cdxwriter.h"
#include "tests/engine/dbf_index_test_util.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;
using dbfindex::FlatIndex;
using dbftest::Rows;

namespace {

using Folder = std::map<std::string, std::string>;
using Op = std::function<void(TableDriver&)>;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

void ResetFolder(const std::string& dir, const Folder& files) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir + "/" + name, bytes);
}

// An indexed table as a folder of files: the table, its memo and index
// files; `attached` names index files opened by name (OpenOptions::Indexes).
struct IndexedFolder {
    std::string label;
    Folder files;
    std::string table;
    std::vector<std::string> attached;
    DbfFamily family = DbfFamily::FoxPro;
    Folder unfilled;  // the same with the index files not filled yet
};

std::unique_ptr<TableDriver> Open(const testutil::TempDir& dir, const IndexedFolder& f) {
    OpenOptions o;
    for (const auto& a : f.attached) o.Indexes.push_back(dir.File(a));
    return OpenDbf(dir.File(f.table), f.family, o);
}

// Every record's values and every index's keys in order, as one text: a
// table whose records and indexes are old or new whole reads as one of two.
std::string State(TableDriver& d) {
    std::string out;
    for (const auto& row : dbftest::ReadRows(d)) {
        for (const auto& v : row) out += v + "|";
        out += "\n";
    }
    for (size_t o = 0; o < d.Orders().size(); ++o) {
        out += "order " + std::to_string(o) + ":";
        d.ForEachInOrder(o, [&](uint32_t slot) { return out += " " + std::to_string(slot), true; });
        out += "\n";
    }
    return out;
}

// From `base`, whose indexes are right unless they are unfilled.
void CheckEveryCall(const IndexedFolder& f, const Folder& base, const char* change, const Op& op) {
    SCOPED_TRACE(f.label + ": " + change);
    testutil::TempDir dir;
    ResetFolder(dir.Path(), base);
    std::string before, beforeFaults;
    {
        auto d = Open(dir, f);
        ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
        beforeFaults = Joined(d->CheckIndexes());
        ASSERT_TRUE(beforeFaults.empty() || &base == &f.unfilled) << beforeFaults;
        before = State(*d);
    }
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    op(*Open(dir, f));
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    const std::string after = State(*Open(dir, f));
    ASSERT_NE(before, after);
    ASSERT_EQ(Joined(Open(dir, f)->CheckIndexes()), "");

    for (uint64_t k = 0; k < calls; ++k) {
        ResetFolder(dir.Path(), base);
        ArmFaultsForTesting({FaultPlan::Fail, k, ENOSPC, false});
        bool failed = false;
        try {
            op(*Open(dir, f));
        } catch (const Error&) {
            failed = true;
        }
        DisarmFaultsForTesting();
        EXPECT_TRUE(failed) << "ENOSPC at call " << k << " of " << calls;
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == base) << "ENOSPC at call " << k;
    }
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
        for (uint64_t k = 0; k < calls; ++k) {
            ResetFolder(dir.Path(), base);
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, k, 0, false});
                op(*Open(dir, f));
            });
            ASSERT_EQ(code, kFaultExitCode) << how << " at call " << k;
            ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});  // no real fsync in the recovery either
            auto d = Open(dir, f);                                  // the open rolls back
            const std::string now = State(*d);
            const std::string faults = Joined(d->CheckIndexes());
            DisarmFaultsForTesting();
            EXPECT_TRUE(now == before || now == after) << how << " at call " << k << " of " << calls << ":\n" << now;
            EXPECT_EQ(faults, now == before ? beforeFaults : "") << how << " at call " << k;
            EXPECT_EQ(testutil::FolderBytes(dir.Path()).size(), base.size())
                << how << " at call " << k << ": a journal or temporary file stayed";
        }
    }
}

FieldChanges Set(TableDriver& d, std::initializer_list<std::pair<int, Value>> values) {
    FieldChanges ch(d.Fields().size());
    for (const auto& [i, v] : values) ch[size_t(i)] = v;
    return ch;
}

// people.dbf (NAME C10, AGE N3, NOTE M) with a memo; `indexes` writes the
// empty index files beside it, which Reindex fills after the records are in.
IndexedFolder People(IndexedFolder f, int records, const std::function<void(const testutil::TempDir&)>& indexes,
                     bool dbase3 = false) {
    testutil::TempDir dir;
    const bool fox = f.family == DbfFamily::FoxPro;
    std::string table = dbftest::MakeTable(fox ? 0xF5 : dbase3 ? 0x83 : 0x8B,
                                           {{"NAME", 'C', 10}, {"AGE", 'N', 3}, {"NOTE", 'M', 10}}, {});
    testutil::WriteFileBytes(dir.File("people.dbf"), table);
    std::string memo(512, '\0');
    if (fox) {
        memo[3] = 8;   // next free block
        memo[7] = 64;  // block size
    } else {
        memo[0] = 1;                // next free block
        if (!dbase3) memo[21] = 2;  // block size 512
    }
    testutil::WriteFileBytes(dir.File(fox ? "people.fpt" : "people.dbt"), memo);
    {
        // Enough keys for a change to touch several pages of an index.
        auto d = OpenDbf(dir.File("people.dbf"), f.family);
        for (int i = 0; i < records; ++i)
            d->Append(Set(*d, {{0, Value::MakeText("P" + std::to_string(1000 + i * 7 % records))}, {1, Value::MakeInt(i % 90)}}));
    }
    indexes(dir);
    f.unfilled = testutil::FolderBytes(dir.Path());
    Open(dir, f)->Reindex();
    f.files = testutil::FolderBytes(dir.Path());
    return f;
}

// Two flat indexes, one with a FOR clause.
IndexedFolder FlatPeople() {
    return People({"flat indexes", {}, "people.dbf", {"names.tix", "adults.tix"}, DbfFamily::FoxPro, {}}, 40, [](const testutil::TempDir& dir) {
        testutil::WriteFileBytes(dir.File("names.tix"), FlatIndex::Make("UPPER(NAME)", 10));
        testutil::WriteFileBytes(dir.File("adults.tix"), FlatIndex::Make("STR(AGE,3)+NAME", 13, false, "AGE >= 18"));
    });
}

// The table's context for the index creators of the formats.
IndexContext ContextOf(const std::string& table, DbfFamily family) {
    auto d = OpenDbf(table, family);
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(*d);
    ctx.Alias = "people";
    ctx.Codepage = &d->Codepage();
    ctx.Writable = true;
    return ctx;
}

// A dBASE IV table with a production .mdx of three tags (character,
// numeric, and one with a FOR clause) in small blocks, so that a few
// hundred records fill several levels.
IndexedFolder MdxPeople() {
    IndexedFolder f{"dBASE IV .mdx", {}, "people.dbf", {}, DbfFamily::dBASE, {}};
    return People(f, 150, [](const testutil::TempDir& dir) {
        CreateMdx(dir.File("people.mdx"), "people",
                  {{"NAME", "UPPER(NAME)", "", false, false, 0},
                   {"AGE", "AGE", "", false, true, 0},
                   {"ADULT", "NAME", "AGE >= 18 .AND. .NOT. DELETED()", false, false, 0}},
                  ContextOf(dir.File("people.dbf"), DbfFamily::dBASE), 512);
        std::string bytes = testutil::ReadFileBytes(dir.File("people.dbf"));
        bytes[28] = 1;  // the table's production index
        testutil::WriteFileBytes(dir.File("people.dbf"), bytes);
    });
}

// A dBASE III table with the .ndx of its own name and an attached Clipper
// .ntx of another name.
IndexedFolder SingleKeyPeople() {
    IndexedFolder f{"dBASE III .ndx and Clipper .ntx", {}, "people.dbf", {"ages.ntx"}, DbfFamily::dBASE, {}};
    return People(
        f, 150,
        [](const testutil::TempDir& dir) {
            const IndexContext ctx = ContextOf(dir.File("people.dbf"), DbfFamily::dBASE);
            CreateNdx(dir.File("people.ndx"), "UPPER(NAME)", ctx, false);
            CreateNtx(dir.File("ages.ntx"), "STR(AGE,3)+NAME", ctx, false);
        },
        true);
}

// A FoxPro table with a structural .cdx of three tags: a descending
// character key, a numeric one and one with a FOR clause on DELETED().
IndexedFolder CdxPeople() {
    IndexedFolder f{"FoxPro structural .cdx", {}, "people.dbf", {}, DbfFamily::FoxPro, {}};
    return People(f, 150, [](const testutil::TempDir& dir) {
        testutil::WriteFileBytes(dir.File("people.cdx"),
                                 testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10, 0, true},
                                                     {"AGE", "AGE", "", 8, 0, false, false},
                                                     {"ADULT", "NAME", "AGE >= 18 .AND. !DELETED()", 10}}));
        std::string bytes = testutil::ReadFileBytes(dir.File("people.dbf"));
        bytes[28] = 1;  // the table's structural index
        testutil::WriteFileBytes(dir.File("people.dbf"), bytes);
    });
}

std::vector<IndexedFolder> Folders() { return {FlatPeople(), MdxPeople(), SingleKeyPeople(), CdxPeople()}; }

TEST(DbfIndexCrash, EveryChangeAtEveryWriteCall) {
    dbfindex::FlatIndexes opener;
    struct {
        const char* name;
        Op op;
    } changes[] = {
        {"key change to the other end of the order",
         [](TableDriver& d) { d.Update(3, Set(d, {{0, Value::MakeText("A")}})); }},
        {"key change with a memo", [](TableDriver& d) {
             d.Update(20, Set(d, {{0, Value::MakeText("Q")}, {1, Value::MakeInt(5)}, {2, Value::MakeText("note")}}));
         }},
        {"append", [](TableDriver& d) { d.Append(Set(d, {{0, Value::MakeText("M")}, {1, Value::MakeInt(30)}})); }},
        {"delete", [](TableDriver& d) { d.Delete(7); }},
    };
    for (const IndexedFolder& f : Folders()) {
        for (const auto& c : changes) CheckEveryCall(f, f.files, c.name, c.op);
        CheckEveryCall(f, f.unfilled, "reindex", [](TableDriver& d) { d.Reindex(); });
    }
}

// Process A holds the table open while process B dies at each write call
// of its change in turn (the last one is the removal of its journal, the
// commit). A's next change must first undo B's half-done change, then apply
// to the old state: no phantom record at a torn count, no index that keeps
// a key B's change put in.
void HeldOpenWhileAnotherDies(const IndexedFolder& f, const char* theirName, const Op& theirs) {
    SCOPED_TRACE(f.label + ": the other process dies in " + theirName);
    const std::vector<std::pair<const char*, Op>> ours = {
        {"append", [](TableDriver& d) { d.Append(Set(d, {{0, Value::MakeText("OURS")}, {1, Value::MakeInt(44)}})); }},
        {"key change", [](TableDriver& d) { d.Update(5, Set(d, {{0, Value::MakeText("B5")}, {1, Value::MakeInt(19)}})); }},
        {"delete", [](TableDriver& d) { d.Delete(11); }},
        {"reindex", [](TableDriver& d) { d.Reindex(); }},
    };
    testutil::TempDir dir;
    const std::string journal = dir.File(f.table + "-journal");
    std::vector<std::string> want;  // the state after our change alone
    for (const auto& [name, op] : ours) {
        ResetFolder(dir.Path(), f.files);
        op(*Open(dir, f));
        want.push_back(State(*Open(dir, f)));
    }
    ResetFolder(dir.Path(), f.files);
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    theirs(*Open(dir, f));
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    for (uint64_t k = 0; k < calls; ++k) {
        const size_t o = k % ours.size();
        ResetFolder(dir.Path(), f.files);
        auto held = Open(dir, f);
        int code = testutil::RunInChild([&] {
            auto other = Open(dir, f);
            ArmFaultsForTesting({FaultPlan::CutAndExit, k, 0, false});
            theirs(*other);
        });
        ASSERT_EQ(code, kFaultExitCode) << "call " << k;
        ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});  // no real fsync
        try {
            ours[o].second(*held);
        } catch (const Error& e) {
            ADD_FAILURE() << ours[o].first << " after a kill at call " << k << ": " << e.what();
        }
        DisarmFaultsForTesting();
        held.reset();
        auto d = Open(dir, f);
        EXPECT_EQ(State(*d), want[o])
            << ours[o].first << " after a kill at call " << k << " of " << calls;
        EXPECT_EQ(Joined(d->CheckIndexes()), "") << ours[o].first << " after a kill at call " << k;
        EXPECT_FALSE(PathExists(journal));
    }
}

TEST(DbfIndexCrash, AChangeOfATableHeldOpenFirstUndoesWhatADeadProcessLeft) {
    dbfindex::FlatIndexes opener;
    struct {
        const char* name;
        Op op;
    } theirs[] = {
        {"a key change with a memo",
         [](TableDriver& d) {
             d.Update(20, Set(d, {{0, Value::MakeText("Q")}, {1, Value::MakeInt(5)}, {2, Value::MakeText("note")}}));
         }},
        {"an append", [](TableDriver& d) { d.Append(Set(d, {{0, Value::MakeText("M")}, {1, Value::MakeInt(30)}})); }},
        {"a delete", [](TableDriver& d) { d.Delete(7); }},
    };
    for (const IndexedFolder& f : Folders())
        for (const auto& t : theirs) HeldOpenWhileAnotherDies(f, t.name, t.op);
}

void TwoProcesses(const IndexedFolder& f) {
    SCOPED_TRACE(f.label);
    testutil::TempDir dir;
    ResetFolder(dir.Path(), f.files);
    const uint32_t records = Open(dir, f)->SlotCount();
    auto work = [&](int who) {
        auto d = Open(dir, f);
        for (int i = 0; i < 25; ++i) {
            const uint32_t appended = d->Append(Set(
                *d, {{0, Value::MakeText("W" + std::to_string(who) + "-" + std::to_string(i))}, {1, Value::MakeInt(i)}}));
            // Each process deletes some of its own new records (the edits
            // below stay among the first 40), and one rebuilds every index
            // while the other goes on changing the table.
            if (i % 5 == 4) d->Delete(appended);
            if (who == 1 && i == 12) d->Reindex();
            const uint32_t slot = uint32_t((i * 13 + who * 5) % 40);
            for (;;) {
                try {
                    d->Lock(slot);
                    break;
                } catch (const Error&) {
                    usleep(1000);  // the other process holds it
                }
            }
            d->Update(slot, Set(*d, {{0, Value::MakeText("E" + std::to_string(who) + std::to_string(i))},
                                     {1, Value::MakeInt(18 + i)}}));
            d->Unlock(slot);
        }
    };
    pid_t a = fork();
    if (a == 0) {
        work(1);
        _exit(0);
    }
    int code = testutil::RunInChild([&] { work(2); });
    int status = 0;
    waitpid(a, &status, 0);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto d = Open(dir, f);
    EXPECT_EQ(d->SlotCount(), records + 50);
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
    std::multiset<uint32_t> seen;
    d->ForEachInOrder(0, [&](uint32_t slot) { return seen.insert(slot), true; });
    EXPECT_EQ(seen.size(), records + 50);
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), records + 50);
    std::vector<uint8_t> rec(d->RecordSize());
    uint32_t deleted = 0;
    for (uint32_t slot = records; slot < d->SlotCount(); ++slot) deleted += !d->ReadRecord(slot, rec.data());
    EXPECT_EQ(deleted, 10u);  // deleted records stay in the index, as the formats keep them
}


// Copies of tables with the .cdx Visual FoxPro wrote, unbound from their
// database container (a bound table stays read-only).
IndexedFolder CorpusFolder(const std::string& label, const std::string& relative, const std::string& table) {
    IndexedFolder f{label, {}, table, {}, DbfFamily::FoxPro, {}};
    const std::string dir = testutil::CorpusPath(relative);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(table.substr(0, table.size() - 4), 0) == 0) f.files[name] = testutil::ReadFileBytes(e.path().string());
    }
    std::string& bytes = f.files[table];
    size_t terminator = 32;
    while (terminator < bytes.size() && bytes[terminator] != 0x0D) terminator += 32;
    for (size_t k = terminator + 1; k < terminator + 264 && k < bytes.size(); ++k) bytes[k] = 0;
    return f;
}

TEST(DbfIndexCrash, AnIndexVisualFoxProWroteAtEveryWriteCall) {
    VARNOCK_REQUIRE_CORPUS();
    // calls: CALL_ID I, CONTACT_ID I (a tag each), NOTES M.
    IndexedFolder calls = CorpusFolder("calls.CDX", "dbf/infused-dbf/foxprodb", "calls.dbf");
    CheckEveryCall(calls, calls.files, "integer key change",
                   [](TableDriver& d) { d.Update(2, Set(d, {{1, Value::MakeInt(-5)}, {5, Value::MakeText("memo")}})); });
    CheckEveryCall(calls, calls.files, "append",
                   [](TableDriver& d) { d.Append(Set(d, {{0, Value::MakeInt(100)}, {1, Value::MakeInt(7)}})); });
}

// Many writes as one batch: key changes across the orders, a memo, appends
// and deletes, some of them touching records the batch wrote before.
void ManyWrites(TableDriver& d) {
    for (uint32_t i = 0; i < 12; ++i)
        d.Update(i * 3, Set(d, {{0, Value::MakeText("B" + std::to_string(40 - i))}, {1, Value::MakeInt(int(i) * 7)}}));
    d.Update(20, Set(d, {{2, Value::MakeText("note")}}));
    for (int i = 0; i < 8; ++i)
        d.Append(Set(d, {{0, Value::MakeText("N" + std::to_string(i))}, {1, Value::MakeInt(10 + i)}}));
    d.Update(d.SlotCount() - 2, Set(d, {{0, Value::MakeText("AA")}, {2, Value::MakeText("memo of a new record")}}));
    d.Delete(7);
    d.Delete(3);
    d.Delete(7);  // deleted already: nothing to write, and a batch goes on
    d.Recall(3);
    d.Delete(3);
    d.Delete(d.SlotCount() - 1);
}

void Batched(TableDriver& d) {
    WriteBatch batch(d);
    ManyWrites(d);
    batch.Commit();
}

TEST(DbfIndexBatch, ABatchEndsAsTheSameWritesOneByOneOrAsNothing) {
    dbfindex::FlatIndexes opener;
    for (const IndexedFolder& f : Folders()) {
        SCOPED_TRACE(f.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), f.files);
        ManyWrites(*Open(dir, f));
        const std::string oneByOne = State(*Open(dir, f));

        ResetFolder(dir.Path(), f.files);
        {
            auto d = Open(dir, f);
            WriteBatch batch(*d);
            ManyWrites(*d);
            // The batch's own reads see its writes; the files and another
            // open of the table do not until the commit.
            EXPECT_EQ(State(*d), oneByOne);
            EXPECT_EQ(Joined(d->CheckIndexes()), "");
            for (const auto& [name, bytes] : testutil::FolderBytes(dir.Path()))
                EXPECT_TRUE(f.files.count(name) && f.files.at(name) == bytes) << name << " written before the commit";
            batch.Commit();
        }
        EXPECT_EQ(State(*Open(dir, f)), oneByOne);
        EXPECT_EQ(Joined(Open(dir, f)->CheckIndexes()), "");

        ResetFolder(dir.Path(), f.files);
        const std::string before = State(*Open(dir, f));
        auto d = Open(dir, f);
        d->BeginBatch();
        ManyWrites(*d);
        d->RollbackBatch();
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == f.files);
        EXPECT_EQ(State(*d), before);  // the driver reads the files as they are again
        d->Delete(1);                  // and writes on its own after the batch
        EXPECT_NE(State(*Open(dir, f)), before);
    }
}

TEST(DbfIndexBatch, AFailedWriteBreaksTheBatchAndNothingIsWritten) {
    dbfindex::FlatIndexes opener;
    const IndexedFolder f = CdxPeople();
    testutil::TempDir dir;
    ResetFolder(dir.Path(), f.files);
    // Another process holds a record lock: the write that needs it fails,
    // and with it the whole batch.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        auto other = Open(dir, f);
        other->Lock(9);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    {
        auto d = Open(dir, f);
        d->BeginBatch();
        d->Update(0, Set(*d, {{0, Value::MakeText("FIRST")}}));
        d->Append(Set(*d, {{0, Value::MakeText("NEW")}}));
        try {
            d->Lock(9);
            ADD_FAILURE() << "the lock held by the other process was taken";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), kRecordLocked);
        }
        d->RollbackBatch();
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == f.files);
        // A write refused inside a batch breaks it: later writes and the
        // commit are refused, and the commit rolls it back.
        d->BeginBatch();
        d->Update(0, Set(*d, {{0, Value::MakeText("FIRST")}}));
        EXPECT_THROW(d->Update(100000, Set(*d, {{0, Value::MakeText("X")}})), Error);
        EXPECT_THROW(d->Update(1, Set(*d, {{0, Value::MakeText("Y")}})), Error);
        EXPECT_THROW(d->CommitBatch(), Error);
        EXPECT_FALSE(d->InBatch());
    }
    (void)!write(done[1], &c, 1);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == f.files);
}

// An open batch holds the change lock until it ends; another open of the
// table in this process that would wait for it on the same thread (a table
// window while an SQL transaction is open) is refused at once instead.
TEST(DbfIndexBatch, AnotherOpenInThisProcessIsRefusedWhileABatchIsOpen) {
    const IndexedFolder f = CdxPeople();
    testutil::TempDir dir;
    ResetFolder(dir.Path(), f.files);
    auto a = Open(dir, f);
    auto b = Open(dir, f);
    a->BeginBatch();
    a->Update(4, Set(*a, {{0, Value::MakeText("BATCH")}}));
    try {
        b->Update(5, Set(*b, {{0, Value::MakeText("OTHER")}}));
        ADD_FAILURE() << "the other open changed the table";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("batch that is still open"), std::string::npos) << e.what();
    }
    EXPECT_THROW(b->ForEachInOrder(0, [](uint32_t) { return true; }), Error);
    a->CommitBatch();
    b->Update(5, Set(*b, {{0, Value::MakeText("OTHER")}}));
    b->Refresh();
    std::vector<uint8_t> rec(b->RecordSize());
    ASSERT_TRUE(b->ReadRecord(4, rec.data()));
    EXPECT_EQ(b->GetValue(rec.data(), 0).s, "BATCH");
    EXPECT_EQ(Joined(b->CheckIndexes()), "");
}

// A batch checks that its files are the ones opened at its first write and
// again at its commit, not at every write: a table that a program taking
// no lock replaced meanwhile gets nothing of the batch, and the file now
// at its name stays as that program left it.
TEST(DbfIndexBatch, ATableReplacedWhileABatchRunsIsRefusedAtTheCommit) {
    const IndexedFolder f = CdxPeople();
    testutil::TempDir dir;
    ResetFolder(dir.Path(), f.files);
    auto d = Open(dir, f);
    d->BeginBatch();
    d->Update(0, Set(*d, {{0, Value::MakeText("FIRST")}}));
    const std::string table = dir.Path() + "/" + f.table;
    const std::string replacement = testutil::ReadFileBytes(table);
    testutil::WriteFileBytes(table + ".new", replacement);
    ASSERT_EQ(std::rename((table + ".new").c_str(), table.c_str()), 0);
    d->Append(Set(*d, {{0, Value::MakeText("NEW")}}));
    try {
        d->CommitBatch();
        ADD_FAILURE() << "a batch was committed into a replaced table";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(f.table), std::string::npos) << e.what();
    }
    EXPECT_FALSE(d->InBatch());
    EXPECT_EQ(testutil::ReadFileBytes(table), replacement);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == f.files);
}

TEST(DbfIndexBatch, ABatchAtEveryWriteCall) {
    dbfindex::FlatIndexes opener;
    for (const IndexedFolder& f : Folders()) CheckEveryCall(f, f.files, "a batch of writes", Batched);
}

TEST(DbfIndexBatch, AChangeOfATableHeldOpenFirstUndoesTheBatchADeadProcessLeft) {
    dbfindex::FlatIndexes opener;
    for (const IndexedFolder& f : Folders()) HeldOpenWhileAnotherDies(f, "a batch of writes", Batched);
}

// Two processes append, edit, delete and reindex one indexed table at once,
// each through its own open; afterwards every record is in each index
// exactly once.
TEST(DbfIndexTwoProcesses, EveryKindOfChangeFromTwoProcessesKeepsTheIndexesRight) {
    dbfindex::FlatIndexes opener;
    for (const IndexedFolder& f : Folders()) TwoProcesses(f);
}

}  // namespace
