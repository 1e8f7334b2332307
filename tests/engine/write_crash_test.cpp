// Crash safety of dBASE / FoxPro / Visual FoxPro writes: for every kind of
// change, each file-changing call in turn fails (ENOSPC, EIO, EROFS) or ends
// the process (also in the middle of a write, at a 4 KiB page boundary).
// A failed change reports an error and leaves every file byte-identical; a
// killed one leaves, after the next open, the old state or the new one, and
// python3-dbfread reads the table (checked at one kill point per change).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;
using dbftest::Rows;

namespace {

using Folder = std::map<std::string, std::string>;
using Op = std::function<void(TableDriver&)>;

struct Change {
    const char* name;
    Op op;
};

void ResetFolder(const std::string& dir, const Folder& files) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir + "/" + name, bytes);
}

// Runs one change against a copy of `base` at every call it makes.
// Peer: what python3-dbfread is expected to do with the table.
enum class Peer { None, SameRows };
void CheckEveryCall(const std::string& label, const Folder& base, const std::string& table, DbfFamily family,
                    const Op& op, Peer peerCheck) {
    SCOPED_TRACE(label);
    testutil::TempDir dir;
    const std::string path = dir.File(table);
    ResetFolder(dir.Path(), base);
    const Rows before = dbftest::ReadRows(path, family);

    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    op(*OpenDbf(path, family));
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    const Rows after = dbftest::ReadRows(path, family);
    ASSERT_NE(before, after);
    ASSERT_GT(calls, 3u);

    for (int err : {ENOSPC, EIO, EROFS}) {
        for (uint64_t k = 0; k < calls; ++k) {
            ResetFolder(dir.Path(), base);
            ArmFaultsForTesting({FaultPlan::Fail, k, err, false});
            bool failed = false;
            try {
                op(*OpenDbf(path, family));
            } catch (const Error&) {
                failed = true;
            }
            DisarmFaultsForTesting();
            EXPECT_TRUE(failed) << "errno " << err << " at call " << k << " of " << calls;
            EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == base) << "errno " << err << " at call " << k;
        }
    }

    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        for (uint64_t k = 0; k < calls; ++k) {
            ResetFolder(dir.Path(), base);
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, k, 0, false});
                op(*OpenDbf(path, family));
            });
            ASSERT_EQ(code, kFaultExitCode) << "kill at call " << k;
            ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});  // no real fsync in the recovery either
            Rows now = dbftest::ReadRows(path, family);                // the open rolls back
            DisarmFaultsForTesting();
            const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
            EXPECT_TRUE(now == before || now == after) << how << " at call " << k << " of " << calls;
            Folder files = testutil::FolderBytes(dir.Path());
            EXPECT_EQ(files.size(), base.size()) << how << " at call " << k << ": a journal or temporary file stayed";
            if (peerCheck != Peer::None && act == FaultPlan::CutAndExit && k == calls / 2) {
                Rows peer;
                std::string perr;
                ASSERT_TRUE(dbftest::DbfreadRows(path, 1251, peer, &perr)) << how << " at call " << k << ": " << perr;
                if (peerCheck == Peer::SameRows) {
                    EXPECT_TRUE(peer == before || peer == after) << "dbfread after " << how << " at call " << k;
                }
            }
        }
    }
}

FieldChanges Set(TableDriver& d, std::initializer_list<std::pair<int, Value>> values) {
    FieldChanges ch(d.Fields().size());
    for (const auto& [f, v] : values) ch[size_t(f)] = v;
    return ch;
}

// The changes every peer-written "people" table goes through (fields NAME,
// AGE, SAL, BORN, OK, NOTE; record 0 has a long memo, record 2 a short one).
std::vector<Change> PeopleChanges() {
    return {
        {"edit", [](TableDriver& d) { d.Update(1, Set(d, {{0, Value::MakeText("Другой")}, {1, Value::MakeInt(5)}})); }},
        {"memo grow", [](TableDriver& d) { d.Update(2, Set(d, {{5, Value::MakeText(std::string(5000, 'm'))}})); }},
        {"memo shrink", [](TableDriver& d) { d.Update(0, Set(d, {{5, Value::MakeText("short")}})); }},
        {"memo remove", [](TableDriver& d) { d.Update(0, Set(d, {{5, Value::MakeNull()}})); }},
        {"append", [](TableDriver& d) {
             d.Append(Set(d, {{0, Value::MakeText("Добавлен")}, {5, Value::MakeText(std::string(700, 'n'))}}));
         }},
        {"delete", [](TableDriver& d) { d.Delete(1); }},
    };
}

TEST(DbfWriteCrash, EveryChangeOfPeerTablesAtEveryCall) {
    struct Format {
        const char* name;
        const char* kind;
        DbfFamily family;
    } formats[] = {
        {"dBASE III with .dbt", "db3", DbfFamily::dBASE},
        {"dBASE IV with .dbt", "perl4", DbfFamily::dBASE},
        {"FoxPro with .fpt", "fp", DbfFamily::FoxPro},
        {"Visual FoxPro", "vfp", DbfFamily::FoxPro},
    };
    for (const auto& f : formats) {
        dbftest::Fixture fx;
        dbftest::MakePeerTable(f.kind, "cp1251", fx);
        Folder base = testutil::FolderBytes(fx.dir.Path());
        auto changes = PeopleChanges();
        if (std::string(f.kind) == "vfp")
            changes.push_back({"null", [](TableDriver& d) { d.Update(1, Set(d, {{10, Value::MakeNull()}})); }});
        for (const auto& c : changes)
            CheckEveryCall(std::string(f.name) + ": " + c.name, base, "people.dbf", f.family, c.op, Peer::SameRows);
    }
}

TEST(DbfWriteCrash, VisualFoxProAutoincrementAndVarchar) {
    VARNOCK_REQUIRE_CORPUS();
    // Autoincrement (0), text (1), a binary memo (12), varbinary (13), a
    // nullable varchar (14), a varchar (15).
    Folder base = {
        {"TEST.DBF", testutil::ReadFileBytes(testutil::CorpusPath("dbf/Valentin-Kaiser-go-dbase/TEST.DBF"))},
        {"TEST.FPT", testutil::ReadFileBytes(testutil::CorpusPath("dbf/Valentin-Kaiser-go-dbase/TEST.FPT"))},
    };
    Change changes[] = {
        {"append with autoincrement", [](TableDriver& d) {
             d.Append(Set(d, {{1, Value::MakeText("NEW")},
                              {12, Value::MakeBytes(std::string(300, '\xAB'))},
                              {14, Value::MakeText("short")}}));
         }},
        {"edit varchar", [](TableDriver& d) {
             d.Update(0, Set(d, {{14, Value::MakeNull()}, {15, Value::MakeText("0123456789")}}));
         }},
        {"delete", [](TableDriver& d) { d.Delete(0); }},
    };
    for (const auto& c : changes)
        // dbfread knows no W (blob) fields: no peer check here.
        CheckEveryCall(std::string("VFP: ") + c.name, base, "TEST.DBF", DbfFamily::FoxPro, c.op, Peer::None);
}

TEST(DbfWriteCrash, RecordsAcrossAPageBoundary) {
    // 100-byte records after a 65-byte header: record 40 spans 4065..4165 and
    // an appended record 60 spans 6065..6165, both across a 4 KiB boundary.
    std::vector<std::string> records;
    for (int i = 0; i < 60; ++i) records.push_back(" " + std::string(99, char('a' + i % 26)));
    Folder base = {{"wide.dbf", dbftest::MakeTable(0x03, {{"TEXT", 'C', 99}}, records)}};
    Change changes[] = {
        {"edit", [](TableDriver& d) { d.Update(40, Set(d, {{0, Value::MakeText(std::string(99, 'Z'))}})); }},
        {"append", [](TableDriver& d) { d.Append(Set(d, {{0, Value::MakeText(std::string(99, 'Y'))}})); }},
    };
    for (const auto& c : changes)
        CheckEveryCall(std::string("page boundary: ") + c.name, base, "wide.dbf", DbfFamily::dBASE, c.op, Peer::SameRows);
}

}  // namespace
