// Two processes on one dBASE / FoxPro table (fork: real processes with their
// own open files and locks), and files replaced under an open table.
#include <gtest/gtest.h>

#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "engine/table/driver.h"
#include "engine/core/coding.h"
#include "engine/io/file.h"
#include "engine/io/journal.h"
#include "engine/core/messages.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;

namespace {

FieldChanges Name(TableDriver& d, const std::string& name) {
    FieldChanges ch(d.Fields().size());
    ch[0] = Value::MakeText(name);
    return ch;
}

// The message a call throws, or "" when it succeeds.
std::string MessageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

// Runs fn in a child; the child's exit code is 0 when fn's message is `want`.
int ChildExpects(const std::string& want, const std::function<void()>& fn) {
    return testutil::RunInChild([&] {
        if (MessageOf(fn) != want) _exit(7);
    });
}

TEST(DbfTwoProcesses, ALockedRecordIsRefusedToTheOtherProcessAndAPostChecksTheRecord) {
    for (const char* kind : {"db3", "fp"}) {
        SCOPED_TRACE(kind);
        dbftest::Fixture fx;
        dbftest::MakePeerTable(kind, "cp1251", fx);
        auto mine = OpenDbf(fx.path, DbfFamily::dBASE);
        mine->Lock(1);
        // Same record: edit and delete are refused; another record is free.
        EXPECT_EQ(ChildExpects(kRecordLocked, [&] { OpenDbf(fx.path, DbfFamily::dBASE)->Lock(1); }), 0);
        EXPECT_EQ(ChildExpects("", [&] {
                      auto d = OpenDbf(fx.path, DbfFamily::dBASE);
                      d->Lock(2);
                      d->Update(2, Name(*d, "Other"));
                  }),
                  0);
        mine->Update(1, Name(*mine, "Mine"));
        mine->Unlock(1);

        // Edit against delete: the other process deletes the record first;
        // the post is refused and writes nothing.
        mine->Lock(0);
        mine->Unlock(0);
        EXPECT_EQ(ChildExpects("", [&] {
                      auto d = OpenDbf(fx.path, DbfFamily::dBASE);
                      d->Lock(0);
                      d->Delete(0);
                  }),
                  0);
        std::string before = testutil::ReadFileBytes(fx.path);
        mine->Lock(0);
        EXPECT_EQ(MessageOf([&] { mine->Update(0, Name(*mine, "Lost")); }), kRecordDeleted);
        mine->Unlock(0);

        // A program that ignores the locks rewrites a record this one holds:
        // the post is refused rather than undoing that change unseen.
        mine->Lock(2);
        EXPECT_EQ(ChildExpects("", [&] {
                      File raw;
                      raw.Open(fx.path, true);
                      raw.WriteAt(raw.Size() - 1 - mine->RecordSize() + 1, "X", 1);  // record 2, first name byte
                  }),
                  0);
        before = testutil::ReadFileBytes(fx.path);
        EXPECT_EQ(MessageOf([&] { mine->Update(2, Name(*mine, "Late")); }), kRecordChanged);
        EXPECT_EQ(testutil::ReadFileBytes(fx.path), before);
        mine->Unlock(2);
        auto peerRows = dbftest::ReadRows(fx.path);
        EXPECT_EQ(peerRows.size(), 2u);  // record 0 deleted
    }
}

TEST(DbfTwoProcesses, ConcurrentAppendsLoseAndDuplicateNothing) {
    dbftest::Fixture fx;
    dbftest::MakePeerTable("fp", "cp1251", fx);
    constexpr int kEach = 1000;
    std::vector<pid_t> pids;
    for (char who : {'A', 'B'}) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                // Locks and ordering are under test here, not durability.
                ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
                auto d = OpenDbf(fx.path, DbfFamily::FoxPro);
                for (int i = 0; i < kEach; ++i) {
                    FieldChanges ch = Name(*d, std::string(1, who) + std::to_string(i));
                    if (i % 10 == 0) ch[5] = Value::MakeText(std::string(600, who));  // memo blocks too
                    d->Append(ch);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %c: %s\n", who, e.what());
                code = 1;
            }
            _exit(code);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto rows = dbftest::ReadRows(fx.path, DbfFamily::FoxPro);
    ASSERT_EQ(rows.size(), 3u + 2 * kEach);
    std::set<std::string> names;
    for (size_t r = 3; r < rows.size(); ++r) {
        names.insert(rows[r][0]);
        const std::string& name = rows[r][0];
        if (std::stoi(name.substr(3)) % 10 == 0) {
            EXPECT_EQ(rows[r][5], "s:" + std::string(600, name[2])) << name;
        }
    }
    EXPECT_EQ(names.size(), size_t(2 * kEach));
    dbftest::Rows peer;
    std::string err;
    ASSERT_TRUE(dbftest::DbfreadRows(fx.path, 1251, peer, &err)) << err;
    EXPECT_EQ(peer, rows);
}

TEST(DbfTwoProcesses, AnOpenWaitsForAChangeInProgressAndNeverUndoesIt) {
    dbftest::Fixture fx;
    dbftest::MakePeerTable("db3", "cp1251", fx);
    std::string bytes = testutil::ReadFileBytes(fx.path);
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint64_t nameOfRecord1 = Le16(h + 8) + Le16(h + 10) + 1;
    // This process is in the middle of a change: its journal exists.
    File table;
    table.Open(fx.path, true);
    auto lock = std::make_unique<ChangeLock>(table);
    auto change = std::make_unique<Journal>(fx.path);
    change->Write(table, nameOfRecord1, "Q", 1);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opening sees the journal, waits for the change lock, and then finds
        // the change committed, not a crash to undo.
        int code = 5;
        try {
            auto rows = dbftest::ReadRows(fx.path);
            if (rows.size() == 3 && rows[1][0].rfind("s:Q", 0) == 0) code = 0;
        } catch (...) {
        }
        _exit(code);
    }
    ::usleep(300 * 1000);  // let the other process reach the lock first
    change->Commit();
    change.reset();
    lock.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DbfReplacedFiles, WritesIntoAFileReplacedWhileOpenAreRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string& table, const std::string& memo, const std::string& other)> replace;
    } cases[] = {
        {"table renamed over", [](const std::string& t, const std::string&, const std::string&) {
             testutil::CopyFile(t, t + ".new");
             std::filesystem::rename(t + ".new", t);
         }},
        {"another table copied over in place", [](const std::string& t, const std::string&, const std::string& o) {
             testutil::WriteFileBytes(t, testutil::ReadFileBytes(o));  // same inode, another layout
         }},
        {"memo renamed over", [](const std::string&, const std::string& m, const std::string&) {
             testutil::CopyFile(m, m + ".new");
             std::filesystem::rename(m + ".new", m);
         }},
        {"memo deleted", [](const std::string&, const std::string& m, const std::string&) { std::filesystem::remove(m); }},
        {"table deleted", [](const std::string& t, const std::string&, const std::string&) { std::filesystem::remove(t); }},
    };
    dbftest::Fixture other, base;
    dbftest::MakePeerTable("perl4", "cp1251", other);
    dbftest::MakePeerTable("db3", "cp1251", base);
    std::map<std::string, std::function<void(TableDriver&)>> ops = {
        {"edit", [](TableDriver& d) { d.Update(1, Name(d, "Changed")); }},
        {"append", [](TableDriver& d) { d.Append(Name(d, "Added")); }},
        {"delete", [](TableDriver& d) { d.Delete(1); }},
    };
    for (const auto& c : cases) {
        for (const auto& entry : ops) {
            const std::string& opName = entry.first;
            const auto& op = entry.second;  // a plain reference: lambdas may not capture structured bindings here
            SCOPED_TRACE(std::string(c.what) + ", " + opName);
            dbftest::Fixture fx;
            fx.path = fx.dir.File("people.dbf");
            std::string memo = fx.dir.File("people.dbt");
            testutil::CopyFile(base.path, fx.path);
            testutil::CopyFile(base.dir.File("people.dbt"), memo);
            auto d = OpenDbf(fx.path, DbfFamily::dBASE);
            c.replace(fx.path, memo, other.path);
            auto files = testutil::FolderBytes(fx.dir.Path());
            std::string message = MessageOf([&] { op(*d); });
            EXPECT_NE(message.find("reopen the table"), std::string::npos) << message;
            EXPECT_EQ(testutil::FolderBytes(fx.dir.Path()), files);
        }
    }
}

}  // namespace
