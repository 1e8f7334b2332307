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

#include "engine/driver.h"
#include "engine/file.h"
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
};

std::unique_ptr<TableDriver> Open(const testutil::TempDir& dir, const IndexedFolder& f) {
    OpenOptions o;
    for (const auto& a : f.attached) o.Indexes.push_back(dir.File(a));
    return OpenDbf(dir.File(f.table), DbfFamily::FoxPro, o);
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

void CheckEveryCall(const IndexedFolder& f, const char* change, const Op& op) {
    SCOPED_TRACE(f.label + ": " + change);
    testutil::TempDir dir;
    ResetFolder(dir.Path(), f.files);
    std::string before;
    {
        auto d = Open(dir, f);
        ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
        ASSERT_EQ(Joined(d->CheckIndexes()), "");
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
        ResetFolder(dir.Path(), f.files);
        ArmFaultsForTesting({FaultPlan::Fail, k, ENOSPC, false});
        bool failed = false;
        try {
            op(*Open(dir, f));
        } catch (const Error&) {
            failed = true;
        }
        DisarmFaultsForTesting();
        EXPECT_TRUE(failed) << "ENOSPC at call " << k << " of " << calls;
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == f.files) << "ENOSPC at call " << k;
    }
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
        for (uint64_t k = 0; k < calls; ++k) {
            ResetFolder(dir.Path(), f.files);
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
            EXPECT_EQ(faults, "") << how << " at call " << k;
            EXPECT_EQ(testutil::FolderBytes(dir.Path()).size(), f.files.size())
                << how << " at call " << k << ": a journal or temporary file stayed";
        }
    }
}

FieldChanges Set(TableDriver& d, std::initializer_list<std::pair<int, Value>> values) {
    FieldChanges ch(d.Fields().size());
    for (const auto& [i, v] : values) ch[size_t(i)] = v;
    return ch;
}

// people.dbf (NAME C10, AGE N3, NOTE M) with a memo and two flat indexes,
// one with a FOR clause, filled by Reindex.
IndexedFolder FlatPeople() {
    testutil::TempDir dir;
    std::string table = dbftest::MakeTable(0xF5, {{"NAME", 'C', 10}, {"AGE", 'N', 3}, {"NOTE", 'M', 10}}, {});
    testutil::WriteFileBytes(dir.File("people.dbf"), table);
    std::string fpt(512, '\0');
    fpt[3] = 8;   // next free block
    fpt[7] = 64;  // block size
    testutil::WriteFileBytes(dir.File("people.fpt"), fpt);
    testutil::WriteFileBytes(dir.File("names.tix"), FlatIndex::Make("UPPER(NAME)", 10));
    testutil::WriteFileBytes(dir.File("adults.tix"), FlatIndex::Make("STR(AGE,3)+NAME", 13, false, "AGE >= 18"));
    IndexedFolder f{"flat indexes", {}, "people.dbf", {"names.tix", "adults.tix"}};
    {
        auto d = Open(dir, f);
        // Enough keys for a change to touch several pieces of the index.
        for (int i = 0; i < 40; ++i)
            d->Append(Set(*d, {{0, Value::MakeText("P" + std::to_string(1000 + i * 7 % 40))}, {1, Value::MakeInt(i)}}));
        d->Reindex();
    }
    f.files = testutil::FolderBytes(dir.Path());
    return f;
}

TEST(DbfIndexCrash, EveryChangeAtEveryWriteCall) {
    dbfindex::FlatIndexes opener;
    IndexedFolder f = FlatPeople();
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
        {"reindex of a changed table", [](TableDriver& d) {
             d.Update(1, Set(d, {{0, Value::MakeText("B")}}));
             d.Reindex();
         }},
    };
    for (const auto& c : changes) CheckEveryCall(f, c.name, c.op);
}

// Two processes append and edit one indexed table at once, each through
// its own open; afterwards every record is in each index exactly once.
TEST(DbfIndexTwoProcesses, AppendsAndEditsFromTwoProcessesKeepTheIndexesRight) {
    dbfindex::FlatIndexes opener;
    IndexedFolder f = FlatPeople();
    testutil::TempDir dir;
    ResetFolder(dir.Path(), f.files);
    auto work = [&](int who) {
        auto d = Open(dir, f);
        for (int i = 0; i < 25; ++i) {
            d->Append(Set(*d, {{0, Value::MakeText("W" + std::to_string(who) + "-" + std::to_string(i))},
                               {1, Value::MakeInt(i)}}));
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
    EXPECT_EQ(d->SlotCount(), 90u);
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
    std::multiset<uint32_t> seen;
    d->ForEachInOrder(0, [&](uint32_t slot) { return seen.insert(slot), true; });
    EXPECT_EQ(seen.size(), 90u);
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), 90u);
}

}  // namespace
