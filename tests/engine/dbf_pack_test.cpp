// Deleted records of dBASE / FoxPro tables: reading them, recall, pack and
// zap, over a table of every index and memo kind (dBASE III .ndx + .dbt,
// dBASE IV .mdx + .dbt, FoxPro 2 .cdx + .fpt, Visual FoxPro .cdx + .fpt).
// Each change is checked by the indexes' own check, by the peers, and at
// each of its write calls (error, kill, kill in the middle of a write).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/io/fault_env.h"
#include "engine/io/file.h"
#include "engine/io/locks.h"
#include "engine/table/create.h"
#include "engine/table/driver.h"
#include "engine/table/table.h"
#include "engine/xbase/index/mdx.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"
#include "tests/engine/dbf_test_util.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/testutil.h"

using namespace engine;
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

FieldChanges Set(TableDriver& d, std::initializer_list<std::pair<int, Value>> values) {
    FieldChanges ch(d.Fields().size());
    for (const auto& [i, v] : values) ch[size_t(i)] = v;
    return ch;
}

// A table "people.dbf" (NAME C10, AGE N3, NOTE M) with its memo and index
// files, 60 records: memos on every third record, some rewritten (their old
// blocks are dead space), every fourth and every seventh record deleted.
struct Kind {
    std::string label;
    DbfFamily family;
    std::string memoName;
    Folder files;
};

IndexContext ContextOf(TableDriver& d) {
    IndexContext ctx;
    ctx.Fields = XbaseFieldsOf(d);
    ctx.Alias = "people";
    ctx.Codepage = &d.Codepage();
    ctx.Writable = true;
    return ctx;
}

void SetStructuralFlag(const std::string& table) {
    std::string bytes = testutil::ReadFileBytes(table);
    bytes[28] = char(bytes[28] | 1);
    testutil::WriteFileBytes(table, bytes);
}

Kind MakeKind(const std::string& label) {
    testutil::TempDir dir;
    const std::string table = dir.File("people.dbf");
    Kind k{label, DbfFamily::dBASE, "people.dbt", {}};
    if (label == "Visual FoxPro") {
        NewTableDefinition def;
        def.Format = NewTableFormat::VisualFoxPro;
        def.Fields = {{"NAME", 'C', 10, 0, false}, {"AGE", 'N', 3, 0, false}, {"NOTE", 'M', 0, 0, false}};
        CreateTable(table, def);
        k.family = DbfFamily::FoxPro;
        k.memoName = "people.fpt";
    } else {
        const bool fox = label == "FoxPro 2";
        const bool dbase3 = label == "dBASE III";
        testutil::WriteFileBytes(table, dbftest::MakeTable(fox ? 0xF5 : dbase3 ? 0x83 : 0x8B,
                                                           {{"NAME", 'C', 10}, {"AGE", 'N', 3}, {"NOTE", 'M', 10}}, {}));
        std::string memo(512, '\0');
        if (fox) {
            memo[3] = 8;   // next free block
            memo[7] = 64;  // block size
            k.family = DbfFamily::FoxPro;
            k.memoName = "people.fpt";
        } else {
            memo[0] = 1;
            if (!dbase3) memo[21] = 2;  // blocks of 512 bytes
        }
        testutil::WriteFileBytes(dir.File(k.memoName), memo);
    }
    {
        auto d = OpenDbf(table, k.family);
        for (int i = 0; i < 60; ++i) {
            FieldChanges ch = Set(*d, {{0, Value::MakeText("P" + std::to_string(100 + (i * 7) % 60))},
                                       {1, Value::MakeInt(i % 40)}});
            if (i % 3 == 0) ch[2] = Value::MakeText("note " + std::to_string(i) + std::string(size_t(i * 13), 'x'));
            d->Append(ch);
        }
        for (int i = 0; i < 60; i += 9) d->Update(uint32_t(i), Set(*d, {{2, Value::MakeText("again " + std::to_string(i))}}));
        const IndexContext ctx = ContextOf(*d);
        if (label == "dBASE III") {
            CreateNdx(dir.File("people.ndx"), "UPPER(NAME)", ctx, false);
        } else if (label == "dBASE IV") {
            CreateMdx(dir.File("people.mdx"), "people",
                      {{"NAME", "UPPER(NAME)", "", false, false, 0},
                       {"AGE", "AGE", "", false, true, 0},
                       {"LIVE", "NAME", "AGE >= 10 .AND. .NOT. DELETED()", false, false, 0}},
                      ctx, 512);
        } else {
            testutil::WriteFileBytes(dir.File("people.cdx"),
                                     testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10, 0, true},
                                                         {"AGE", "AGE", "", 8, 0, false, false},
                                                         {"LIVE", "NAME", "AGE >= 10 .AND. !DELETED()", 10}}));
        }
    }
    if (label != "dBASE III") SetStructuralFlag(table);
    auto d = OpenDbf(table, k.family);
    EXPECT_FALSE(d->ReadOnly()) << label << ": " << Joined(d->ReadOnlyReasons());
    d->Reindex();  // fills the new index files
    for (uint32_t i = 0; i < 60; ++i)
        if (i % 4 == 0 || i % 7 == 0) d->Delete(i);
    d.reset();
    k.files = testutil::FolderBytes(dir.Path());
    return k;
}

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> out;
        for (const char* label : {"dBASE III", "dBASE IV", "FoxPro 2", "Visual FoxPro"}) out.push_back(MakeKind(label));
        return out;
    }();
    return kinds;
}

std::unique_ptr<TableDriver> Open(const testutil::TempDir& dir, const Kind& k) {
    return OpenDbf(dir.File("people.dbf"), k.family);
}

// Every live record's values and every order's slots, as one text.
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

// The names of the live records in the order's sequence (slot numbers
// change in a pack; the names do not).
std::vector<std::string> OrderNames(TableDriver& d, size_t order) {
    std::vector<std::string> names;
    std::vector<uint8_t> rec(d.RecordSize());
    d.ForEachInOrder(order, [&](uint32_t slot) {
        bool deleted = false;
        EXPECT_TRUE(d.ReadSlot(slot, rec.data(), deleted));
        if (!deleted) names.push_back(dbftest::Canon(d.GetValue(rec.data(), 0)) + "/" + std::to_string(slot));
        return true;
    });
    return names;
}

TEST(DbfDeleted, ReadSlotAndIncludeDeletedShowTheMarkedRecords) {
    const Kind& k = Kinds()[0];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    auto d = Open(dir, k);
    EXPECT_TRUE(d->SupportsDeleted());
    EXPECT_EQ(d->DeletedCount(), 21u);  // 15 fourths and 9 sevenths, 0, 28 and 56 among both
    std::vector<uint8_t> rec(d->RecordSize());
    bool deleted = false;
    ASSERT_TRUE(d->ReadSlot(4, rec.data(), deleted));
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(d->ReadRecord(4, rec.data()));
    ASSERT_TRUE(d->ReadSlot(5, rec.data(), deleted));
    EXPECT_FALSE(deleted);
    EXPECT_FALSE(d->ReadSlot(60, rec.data(), deleted));

    uint32_t seen = 0, marked = 0;
    d->SetIncludeDeleted(true);
    EXPECT_FALSE(d->MayHaveDeletedSlots());
    EXPECT_TRUE(d->ReadRecord(4, rec.data()));
    d->Scan([&](uint32_t, const uint8_t* r) { return ++seen, marked += d->RecordDeleted(r), true; });
    EXPECT_EQ(seen, 60u);
    EXPECT_EQ(marked, 21u);
    d->SetIncludeDeleted(false);
    seen = 0;
    d->Scan([&](uint32_t, const uint8_t*) { return ++seen, true; });
    EXPECT_EQ(seen, 39u);
}

// Recall is Delete in reverse: the record is live again, and a tag whose
// FOR clause leaves deleted records out takes it back in.
TEST(DbfDeleted, RecallTakesTheMarkOffAndTheIndexesFollow) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        auto d = Open(dir, k);
        const size_t live = d->Orders().size() > 1 ? 2 : 0;  // the FOR tag
        auto inOrder = [&](uint32_t slot) {
            bool found = false;
            d->ForEachInOrder(live, [&](uint32_t s) { return !(found = s == slot); });
            return found;
        };
        std::vector<uint8_t> rec(d->RecordSize());
        ASSERT_FALSE(d->ReadRecord(12, rec.data()));
        if (live) {
            EXPECT_FALSE(inOrder(12));  // AGE 12, deleted
        }
        d->Recall(12);
        EXPECT_TRUE(d->ReadRecord(12, rec.data()));
        if (live) {
            EXPECT_TRUE(inOrder(12));
        }
        d->Recall(13);  // live already: nothing happens
        EXPECT_EQ(d->DeletedCount(), 20u);
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        d.reset();
        EXPECT_EQ(Open(dir, k)->DeletedCount(), 20u);
    }
}

// Pack keeps the live records in their order with their memos, drops the
// memo blocks only deleted records or old values used, and leaves indexes
// that check clean and list the same records in the same sequence.
TEST(DbfPack, KeepsTheLiveRecordsAndTheirMemosAndRebuildsEveryIndex) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        Rows before;
        std::vector<std::vector<std::string>> orders;
        {
            auto d = Open(dir, k);
            before = dbftest::ReadRows(*d);
            for (size_t o = 0; o < d->Orders().size(); ++o) {
                std::vector<std::string> names;
                for (auto& n : OrderNames(*d, o)) names.push_back(n.substr(0, n.find('/')));
                orders.push_back(names);
            }
            d->Pack(nullptr);
            EXPECT_EQ(d->SlotCount(), 39u);
            EXPECT_EQ(d->DeletedCount(), 0u);
            EXPECT_EQ(dbftest::ReadRows(*d), before);
        }
        auto d = Open(dir, k);
        EXPECT_EQ(dbftest::ReadRows(*d), before);
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        for (size_t o = 0; o < d->Orders().size(); ++o) {
            std::vector<std::string> names;
            for (auto& n : OrderNames(*d, o)) names.push_back(n.substr(0, n.find('/')));
            EXPECT_EQ(names, orders[o]) << "order " << o;
        }
        const std::string table = testutil::ReadFileBytes(dir.File("people.dbf"));
        const uint32_t hlen = uint8_t(table[8]) | uint32_t(uint8_t(table[9])) << 8;
        const uint32_t reclen = uint8_t(table[10]) | uint32_t(uint8_t(table[11])) << 8;
        EXPECT_EQ(table.size(), hlen + 39u * reclen + 1);
        EXPECT_EQ(table.back(), '\x1A');
        const size_t memoBefore = k.files.at(k.memoName).size();
        const size_t memoAfter = testutil::ReadFileBytes(dir.File(k.memoName)).size();
        EXPECT_LT(memoAfter, memoBefore);
        EXPECT_FALSE(PathExists(dir.File("people.dbf-journal")));

        // A second pack has nothing to remove: the records and memos stay
        // byte for byte (the date aside); the indexes are rebuilt all the same.
        Folder packed = testutil::FolderBytes(dir.Path());
        d->Pack(nullptr);
        Folder again = testutil::FolderBytes(dir.Path());
        again["people.dbf"].replace(1, 3, packed["people.dbf"].substr(1, 3));
        EXPECT_TRUE(again["people.dbf"] == packed["people.dbf"]);
        EXPECT_TRUE(again[k.memoName] == packed[k.memoName]);
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
    }
}

// The peers read the packed table with the same live records.
TEST(DbfPack, PeersReadThePackedTable) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        Open(dir, k)->Pack(nullptr);
        const Rows ours = dbftest::ReadRows(*Open(dir, k));
        Rows theirs;
        std::string err;
        ASSERT_TRUE(dbftest::DbfreadRows(dir.File("people.dbf"), 1252, theirs, &err)) << err;
        EXPECT_EQ(theirs, ours);
        // python3-dbf: the names and memos of the records, deleted ones
        // counted (it reads no dBASE IV table with a memo).
        if (k.label == "dBASE IV") continue;
        std::string out;
        const char* script = R"PY(
import sys, dbf
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
print(len(t), sum(1 for r in t if dbf.is_deleted(r)))
for r in t: print(r.name.strip(), len(r.note.strip()))
t.close()
)PY";
        ASSERT_EQ(dbftest::RunScript(testutil::SystemPython(), script, &out, dir.File("people.dbf")), 0) << out;
        std::string want = "39 0\n";
        for (const auto& row : ours) {
            const std::string note = row[2] == "~" ? "" : row[2].substr(2);
            want += row[0].substr(2) + " " + std::to_string(note.size()) + "\n";
        }
        EXPECT_EQ(out, want);
    }
}

TEST(DbfPack, ZapLeavesAnEmptyTableMemoAndIndexes) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        Open(dir, k)->Zap();
        auto d = Open(dir, k);
        EXPECT_EQ(d->SlotCount(), 0u);
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        for (size_t o = 0; o < d->Orders().size(); ++o) EXPECT_TRUE(OrderNames(*d, o).empty());
        EXPECT_EQ(testutil::ReadFileBytes(dir.File(k.memoName)).size(), 512u);
        // The table takes records again, memos included.
        d->Append(Set(*d, {{0, Value::MakeText("NEW")}, {1, Value::MakeInt(30)}, {2, Value::MakeText("memo")}}));
        d.reset();
        d = Open(dir, k);
        EXPECT_EQ(dbftest::ReadRows(*d), (Rows{{"s:NEW", "n:30", "s:memo"}}));
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        Rows theirs;
        std::string err;
        ASSERT_TRUE(dbftest::DbfreadRows(dir.File("people.dbf"), 1252, theirs, &err)) << err;
        EXPECT_EQ(theirs, dbftest::ReadRows(*d));
    }
}

// Memo references as other programs leave them: two records sharing a
// block, a block no record uses, one only a deleted record uses, and a
// reference past the end of the file. The shared memo is copied once, the
// others are dropped, and the dangling reference becomes blank (it read as
// empty before and does after).
TEST(DbfPack, MemoReferencesOtherProgramsLeave) {
    testutil::TempDir dir;
    auto rec = [](char flag, const std::string& name, const std::string& ref) {
        std::string r(1, flag);
        r += name + std::string(8 - name.size(), ' ');
        r += std::string(10 - ref.size(), ' ') + ref;
        return r;
    };
    testutil::WriteFileBytes(dir.File("m.dbf"),
                             dbftest::MakeTable(0x83, {{"NAME", 'C', 8}, {"NOTE", 'M', 10}},
                                                {rec(' ', "first", "1"), rec(' ', "shared1", "3"), rec('*', "gone", "4"),
                                                 rec(' ', "shared2", "3"), rec(' ', "dangling", "99"), rec(' ', "blank", "")}));
    std::string memo(512, '\0');
    memo[0] = 5;  // next free block
    for (const char* text : {"first memo", "dead space", "shared memo", "only the deleted one's"}) {
        std::string block = std::string(text) + "\x1A\x1A";
        block.resize(512, '\0');
        memo += block;
    }
    testutil::WriteFileBytes(dir.File("m.dbt"), memo);
    const Rows before = dbftest::ReadRows(dir.File("m.dbf"));
    ASSERT_EQ(before.size(), 5u);
    OpenDbf(dir.File("m.dbf"), DbfFamily::dBASE)->Pack(nullptr);
    EXPECT_EQ(dbftest::ReadRows(dir.File("m.dbf")), before);
    const std::string packed = testutil::ReadFileBytes(dir.File("m.dbt"));
    ASSERT_EQ(packed.size(), 3u * 512);
    EXPECT_EQ(packed[0], 3);  // next free block
    EXPECT_EQ(packed.substr(512, 12), "first memo\x1A\x1A");
    EXPECT_EQ(packed.substr(1024, 13), "shared memo\x1A\x1A");
    const std::string table = testutil::ReadFileBytes(dir.File("m.dbf"));
    const size_t data = 32 + 2 * 32 + 1;
    EXPECT_EQ(table.substr(data + 1 * 19 + 9, 10), "         2");
    EXPECT_EQ(table.substr(data + 2 * 19 + 9, 10), "         2");
    EXPECT_EQ(table.substr(data + 3 * 19 + 9, 10), std::string(10, ' '));
    Rows theirs;
    std::string err;
    ASSERT_TRUE(dbftest::DbfreadRows(dir.File("m.dbf"), 1252, theirs, &err)) << err;
    EXPECT_EQ(theirs, before);
}

// A cancelled pack leaves every byte of every file as it was.
TEST(DbfPack, ACancelledPackLeavesEveryFileAsItWas) {
    const Kind& k = Kinds()[2];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    auto d = Open(dir, k);
    Progress progress;
    progress.Cancel();
    EXPECT_THROW(d->Pack(&progress), Cancelled);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    EXPECT_EQ(d->SlotCount(), 60u);
    progress.Reset();
    d->Pack(&progress);
    EXPECT_EQ(progress.Fraction(), 1.0);
    EXPECT_EQ(d->SlotCount(), 39u);
}

// Every write call of recall, pack and zap in turn fails with ENOSPC, ends
// the process, or ends it in the middle of its write: afterwards the table
// is the old one or the new one whole, its indexes check clean, and no
// journal stays.
void CheckEveryCall(const Kind& k, const char* change, const Op& op) {
    SCOPED_TRACE(k.label + ": " + change);
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    const std::string before = State(*Open(dir, k));
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    op(*Open(dir, k));
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    const std::string after = State(*Open(dir, k));
    ASSERT_NE(before, after);
    ASSERT_EQ(Joined(Open(dir, k)->CheckIndexes()), "");
    ASSERT_GT(calls, 3u);

    for (uint64_t c = 0; c < calls; ++c) {
        ResetFolder(dir.Path(), k.files);
        ArmFaultsForTesting({FaultPlan::Fail, c, ENOSPC, false});
        bool failed = false;
        try {
            op(*Open(dir, k));
        } catch (const Error&) {
            failed = true;
        }
        DisarmFaultsForTesting();
        EXPECT_TRUE(failed) << "ENOSPC at call " << c << " of " << calls;
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files) << "ENOSPC at call " << c;
    }
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
        for (uint64_t c = 0; c < calls; ++c) {
            ResetFolder(dir.Path(), k.files);
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, c, 0, false});
                op(*Open(dir, k));
            });
            ASSERT_EQ(code, kFaultExitCode) << how << " at call " << c;
            ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});  // no real fsync in the recovery either
            auto d = Open(dir, k);                                  // the open rolls back
            const std::string now = State(*d);
            const std::string faults = Joined(d->CheckIndexes());
            DisarmFaultsForTesting();
            EXPECT_TRUE(now == before || now == after) << how << " at call " << c << " of " << calls << ":\n" << now;
            EXPECT_EQ(faults, "") << how << " at call " << c;
            EXPECT_FALSE(PathExists(dir.File("people.dbf-journal"))) << how << " at call " << c;
            if (now == before) {
                EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files) << how << " at call " << c;
            }
        }
    }
}

TEST(DbfPackCrash, RecallPackAndZapAtEveryWriteCall) {
    for (const Kind& k : Kinds()) {
        CheckEveryCall(k, "recall", [](TableDriver& d) { d.Recall(12); });
        CheckEveryCall(k, "pack", [](TableDriver& d) { d.Pack(nullptr); });
        CheckEveryCall(k, "zap", [](TableDriver& d) { d.Zap(); });
    }
}

// Pack moves records under other readers: while another process has the
// table open, or another program holds a record lock, it is refused and
// nothing is written. The other process's own changes go on afterwards.
TEST(DbfPackTwoProcesses, RefusedWhileAnotherProcessHasTheTableOpenOrARecordLocked) {
    const Kind& k = Kinds()[2];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    auto holdInChild = [&](const std::function<void()>& hold) {
        pid_t pid = fork();
        if (pid == 0) {
            hold();
            char c = 1;
            if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(read(toParent[0], &c, 1), 1);
        return pid;
    };
    auto release = [&](pid_t pid) {
        char c = 1;
        EXPECT_EQ(write(toChild[1], &c, 1), 1);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };

    std::unique_ptr<TableDriver> held;
    pid_t pid = holdInChild([&] { held = Open(dir, k); });
    auto d = Open(dir, k);
    for (const auto& [name, op] : std::vector<std::pair<const char*, Op>>{
             {"pack", [](TableDriver& t) { t.Pack(nullptr); }}, {"zap", [](TableDriver& t) { t.Zap(); }}}) {
        try {
            op(*d);
            ADD_FAILURE() << name << " went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("open in another window or program"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    release(pid);

    // Another program (no open of ours): a record lock alone, as FoxPro takes it.
    pid = holdInChild([&] {
        File* f = new File;  // kept open until the child ends
        f->Open(dir.File("people.dbf"), true);
        if (!f->TryLock(locks::kCdxHeaderLock - 5, 1, true)) _exit(3);
    });
    try {
        d->Pack(nullptr);
        ADD_FAILURE() << "pack went ahead";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(kRecordLocked), std::string::npos) << e.what();
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    release(pid);
    d->Pack(nullptr);
    EXPECT_EQ(d->SlotCount(), 39u);
    // An open made after the pack sees the packed table; the record locks
    // work as before.
    auto other = Open(dir, k);
    EXPECT_EQ(other->SlotCount(), 39u);
    other->Lock(3);
    EXPECT_THROW(d->Lock(3), Error);
    other->Unlock(3);
}

// The data set: deleted rows shown with a mark, recall of the current row,
// Delete keeps the shown row, a deleted row cannot be edited, pack and zap.
TEST(TableDeleted, ShowDeletedRecallPackAndZapThroughTheTable) {
    const Kind& k = Kinds()[1];
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    Table t;
    t.SetDatabaseName(dir.Path() + "/");
    t.SetTableName("people.dbf");
    t.Open();
    ASSERT_TRUE(t.SupportsDeleted());
    EXPECT_EQ(t.RecordCount(), 39);
    EXPECT_EQ(t.DeletedCount(), 21);
    EXPECT_FALSE(t.RowDeleted(0));
    t.SetShowDeleted(true);
    EXPECT_EQ(t.RecordCount(), 60);
    EXPECT_TRUE(t.RowDeleted(0));
    EXPECT_FALSE(t.RowDeleted(1));
    t.MoveTo(4);
    EXPECT_THROW(t.Edit(), Error);
    EXPECT_EQ(t.State(), dsBrowse);
    t.Recall();
    EXPECT_FALSE(t.RowDeleted(4));
    EXPECT_EQ(t.DeletedCount(), 20);
    t.MoveTo(5);
    t.Delete();
    EXPECT_EQ(t.RecordCount(), 60);  // the row stays, marked
    EXPECT_TRUE(t.RowDeleted(5));
    // A filter applies to deleted rows as well.
    t.SetFilter("AGE = 5");
    t.SetFiltered(true);
    EXPECT_EQ(t.RecordCount(), 2);  // slots 5 (deleted) and 45
    t.SetFiltered(false);
    t.SetShowDeleted(false);
    EXPECT_EQ(t.RecordCount(), 39);

    t.MoveTo(10);
    t.Pack();
    EXPECT_EQ(t.RecordCount(), 39);
    EXPECT_EQ(t.DeletedCount(), 0);
    EXPECT_EQ(t.RecNo(), 10);
    EXPECT_EQ(Joined(t.CheckIndexes()), "");
    t.Zap();
    EXPECT_EQ(t.RecordCount(), 0);
    EXPECT_TRUE(t.IsEmpty());
}

TEST(TableDeleted, FormatsWithoutDeletedRecordsRefuseAllButAParadoxPackAndZap) {
    testutil::TempDir dir;
    for (auto format : {NewTableFormat::Paradox7, NewTableFormat::Csv}) {
        const std::string name = std::string("t") + NewTableExtension(format);
        NewTableDefinition def;
        def.Format = format;
        def.Fields = {{"NAME", format == NewTableFormat::Csv ? 'C' : 'A', 10, 0, false}};
        CreateTable(dir.File(name), def);
        Table t;
        t.SetDatabaseName(dir.Path() + "/");
        t.SetTableName(name);
        t.Open();
        EXPECT_FALSE(t.SupportsDeleted()) << name;
        EXPECT_EQ(t.DeletedCount(), 0);
        if (format == NewTableFormat::Paradox7) {
            EXPECT_TRUE(t.CanPack());  // its blocks, filled
            t.Pack();
            EXPECT_TRUE(t.CanZap());
            t.Zap();
        } else {
            EXPECT_FALSE(t.CanPack());
            EXPECT_THROW(t.Pack(), Error) << name;
            EXPECT_FALSE(t.CanZap());
            EXPECT_THROW(t.Zap(), Error) << name;
        }
    }
}

}  // namespace
