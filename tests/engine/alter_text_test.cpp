// Changing the structure of comma-separated text tables: the file written
// anew with the new header and cells, keeping its separator, quotes, line
// ends, byte order mark and code page; at each write call the old file or
// the new one, never a mix; refused while another process has it open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/io/fault_env.h"
#include "engine/io/file.h"
#include "engine/table/alter.h"
#include "engine/table/driver.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

AlterEdit Edit(AlterEdit::Kind kind, const char* name, const char* other = "") {
    AlterEdit e;
    e.What = kind;
    e.Name = name;
    e.Field = NewField{name, 'C', 0, 0, false};
    if (kind == AlterEdit::Rename) e.NewName = other;
    if (kind == AlterEdit::Add) e.After = other;
    return e;
}

AlterPlan PlanFor(const std::string& path, const std::vector<AlterEdit>& edits, int codePage = 0) {
    OpenOptions o;
    o.CodePage = codePage;
    auto d = OpenDriver(DirOf(path) + "/", BaseName(path), o);
    AlterPlan plan = CurrentStructure(*d);
    ApplyEdits(plan, edits);
    return plan;
}

// Files of the folder but the lock file a text table keeps beside it.
std::map<std::string, std::string> TableFiles(const std::string& dir) {
    std::map<std::string, std::string> files = testutil::FolderBytes(dir);
    std::erase_if(files, [](const auto& f) { return f.first.size() > 8 && f.first.ends_with(".vk-lock"); });
    return files;
}

// Drop CITY, rename NOTE to REMARK, add AGE after NAME.
std::vector<AlterEdit> CommonEdits() {
    return {Edit(AlterEdit::Drop, "CITY"), Edit(AlterEdit::Rename, "NOTE", "REMARK"), Edit(AlterEdit::Add, "AGE", "NAME")};
}

}  // namespace

// The file's own form stays: its separator, its line ends, a byte order
// mark, its code page; cells holding the separator, a quote or a line
// break are quoted.
TEST(TextAlter, KeepsTheFormOfTheFile) {
    const struct {
        const char* label;
        std::string before;
        int codePage;
        std::string after;
    } cases[] = {
        {"semicolons, CRLF", "NAME;CITY;NOTE\r\nAnna;Kyiv;\"a; b\"\r\nPetro;Lviv;\r\n", 0,
         "NAME;AGE;REMARK\r\nAnna;;\"a; b\"\r\nPetro;;\r\n"},
        {"tabs, LF, BOM", "\xEF\xBB\xBFNAME\tCITY\tNOTE\nОлена\tКиїв\t\"two\nlines\"\n", 0,
         "\xEF\xBB\xBFNAME\tAGE\tREMARK\nОлена\t\t\"two\nlines\"\n"},
        {"commas, cp1251, quotes", "NAME,CITY,NOTE\r\n\xCE\xEB\xE5\xED\xE0,X,\"say \"\"hi\"\"\"\r\n", 1251,
         "NAME,AGE,REMARK\r\n\xCE\xEB\xE5\xED\xE0,,\"say \"\"hi\"\"\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testutil::TempDir dir;
        const std::string path = dir.File("list.csv");
        testutil::WriteFileBytes(path, c.before);
        AlterOptions options;
        options.CodePage = c.codePage;
        const AlterPlan plan = PlanFor(path, CommonEdits(), c.codePage);
        const AlterReport dry = DryRunAlter(path, plan, options);
        ASSERT_EQ(dry.Losses.size(), 1u);
        EXPECT_EQ(dry.Losses[0].Field, "CITY");
        EXPECT_THROW(AlterTable(path, plan, options), Error);
        EXPECT_EQ(testutil::ReadFileBytes(path), c.before);
        options.AllowLoss = true;
        AlterTable(path, plan, options);
        EXPECT_EQ(testutil::ReadFileBytes(path), c.after);
        EXPECT_EQ(TableFiles(dir.Path()).size(), 1u);
    }
}

// A text table with a schema file keeps its fields there: refused.
TEST(TextAlter, ATableWithASchemaIsRefused) {
    testutil::TempDir dir;
    testutil::WriteFileBytes(dir.File("p.sch"), "[p]\r\nFILETYPE=VARYING\r\nCHARSET=ansi\r\nDELIMITER=\"\r\n"
                                                "SEPARATOR=,\r\nField1=Name,CHAR,10,00,0\r\n");
    testutil::WriteFileBytes(dir.File("p.txt"), "\"Anna\"\r\n");
    auto d = OpenDriver(dir.Path() + "/", "p.txt");
    EXPECT_THROW(CurrentStructure(*d), Error);
}

// Every write call in turn fails with ENOSPC, ends the process, or ends it
// in the middle of its write: the file holds the old bytes or the new ones.
TEST(TextAlterCrash, AtEveryWriteCall) {
    testutil::TempDir dir;
    const std::string path = dir.File("list.csv");
    std::string before = "NAME;CITY;NOTE\r\n";
    for (int i = 0; i < 200; ++i) before += "Name" + std::to_string(i) + ";City;\"note; " + std::to_string(i) + "\"\r\n";
    testutil::WriteFileBytes(path, before);
    const AlterPlan plan = PlanFor(path, CommonEdits());
    AlterOptions options;
    options.AllowLoss = true;
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    AlterTable(path, plan, options);
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    const std::string after = testutil::ReadFileBytes(path);
    ASSERT_NE(after, before);
    ASSERT_GT(calls, 2u);
    for (uint64_t c = 0; c < calls; ++c) {
        testutil::WriteFileBytes(path, before);
        ArmFaultsForTesting({FaultPlan::Fail, c, ENOSPC, false});
        bool failed = false;
        try {
            AlterTable(path, plan, options);
        } catch (const Error&) {
            failed = true;
        }
        DisarmFaultsForTesting();
        const std::string now = testutil::ReadFileBytes(path);
        EXPECT_EQ(now, failed ? before : after) << "ENOSPC at call " << c;
        if (failed) {
            EXPECT_EQ(TableFiles(dir.Path()).size(), 1u) << "ENOSPC at call " << c;
        }
    }
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        for (uint64_t c = 0; c < calls; ++c) {
            testutil::WriteFileBytes(path, before);
            const int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, c, 0, false});
                AlterTable(path, plan, options);
            });
            ASSERT_EQ(code, kFaultExitCode) << "kill at call " << c;
            const std::string now = testutil::ReadFileBytes(path);
            EXPECT_TRUE(now == before || now == after) << "kill at call " << c;
            // What the killed alter left beside it goes with the next one.
            testutil::WriteFileBytes(path, before);
            AlterTable(path, plan, options);
            EXPECT_EQ(testutil::ReadFileBytes(path), after);
            auto d = OpenDriver(dir.Path() + "/", "list.csv");
            EXPECT_EQ(d->Fields().size(), 3u);
            d.reset();
            for (const auto& [name, bytes] : TableFiles(dir.Path()))
                EXPECT_TRUE(name == "list.csv" || name.ends_with(".tmp")) << name << " after a kill at call " << c;
        }
    }
}

// Refused while another process has the table open or holds a record
// lock, nothing written; after that process ends the alter goes ahead.
TEST(TextAlterTwoProcesses, RefusedWhileAnotherProcessHasTheTableOpen) {
    testutil::TempDir dir;
    const std::string path = dir.File("list.csv");
    const std::string before = "NAME;CITY;NOTE\r\nAnna;Kyiv;x\r\nPetro;Lviv;y\r\n";
    testutil::WriteFileBytes(path, before);
    const AlterPlan plan = PlanFor(path, CommonEdits());
    AlterOptions options;
    options.AllowLoss = true;
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    for (bool lockRecord : {false, true}) {
        SCOPED_TRACE(lockRecord ? "a record locked" : "open");
        const pid_t pid = fork();
        if (pid == 0) {
            auto d = OpenDriver(dir.Path() + "/", "list.csv");
            if (lockRecord) d->Lock(1);
            char c = 1;
            if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(toParent[0], &c, 1), 1);
        try {
            AlterTable(path, plan, options);
            ADD_FAILURE() << "the alter went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("open in another window or program"), std::string::npos) << e.what();
        }
        EXPECT_EQ(testutil::ReadFileBytes(path), before);
        ASSERT_EQ(write(toChild[1], &c, 1), 1);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    AlterTable(path, plan, options);
    EXPECT_EQ(testutil::ReadFileBytes(path), "NAME;AGE;REMARK\r\nAnna;;x\r\nPetro;;y\r\n");
}
