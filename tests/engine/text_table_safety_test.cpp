// Text tables under failure and concurrency: a failed write call leaves the
// files as they were, a process killed at any write call leaves the old table
// or the new one, and two processes writing one table lose nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <set>

#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/table/table.h"
#include "tests/support/testutil.h"

using engine::FieldChanges;
using engine::Value;

namespace {

// The tables under test: comma-separated text, and the same kind of data
// under a delimited and a fixed-width schema. Each is big enough that the
// file spans several pages.
struct Layout {
    const char* name;
    const char* schema;  // nullptr: none
    std::function<std::string(int)> line;
};

const Layout kLayouts[] = {
    {"csv", nullptr, [](int i) { return "r" + std::to_string(i) + ",\"Анна, " + std::to_string(i * 7) + "\""; }},
    {"delimited", "[T]\nFILETYPE=VARYING\nCHARSET=1251\nDELIMITER=\"\nSEPARATOR=;\nField1=Code,CHAR,10,00,00\n"
                  "Field2=Note,CHAR,20,00,10\n",
     [](int i) { return "\"r" + std::to_string(i) + "\";\"n" + std::to_string(i * 7) + "\""; }},
    {"fixed", "[T]\nFILETYPE=FIXED\nCHARSET=UTF-8\nField1=Code,CHAR,10,00,0\nField2=Note,CHAR,20,00,10\n",
     [](int i) {
         std::string code = "r" + std::to_string(i), note = "ж" + std::to_string(i * 7);
         return code + std::string(10 - code.size(), ' ') + note + std::string(20 - (note.size() - 1), ' ');
     }},
};

// A scratch folder in memory (/dev/shm) where there is one: these tests are
// about locks, kills and failed calls, not about the disk, and thousands of
// fsyncs on a disk would make them slow.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/varnock-test-XXXXXX");
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Fixture {
    ScratchDir dir;
    std::string path;
    std::string original;
};

void MakeTable(Fixture& f, const Layout& layout, int rows) {
    f.path = f.dir.File("t.txt");
    if (layout.schema) testutil::WriteFileBytes(f.dir.File("t.sch"), layout.schema);
    std::string text = layout.schema ? "" : "Code,Note\r\n";
    for (int i = 0; i < rows; ++i) text += layout.line(i) + "\r\n";
    testutil::WriteFileBytes(f.path, text);
    f.original = text;
}

// Names in the folder other than the table and its schema.
std::vector<std::string> Leftovers(const ScratchDir& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.Path().c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "t.txt" && n != "t.sch") names.push_back(n);
    }
    closedir(d);
    return names;
}

FieldChanges Changes(size_t fields, std::initializer_list<std::pair<int, Value>> list) {
    FieldChanges c(fields);
    for (const auto& [f, v] : list) c[size_t(f)] = v;
    return c;
}

// The kinds of change, each applied to a freshly opened table.
struct Change {
    const char* name;
    std::function<void(engine::TableDriver&)> apply;
};

const Change kChanges[] = {
    {"edit", [](engine::TableDriver& d) { d.Update(5, Changes(2, {{1, Value::MakeText("changed")}})); }},
    {"append", [](engine::TableDriver& d) { d.Append(Changes(2, {{0, Value::MakeText("new")}})); }},
    {"delete", [](engine::TableDriver& d) { d.Delete(7); }},
    {"batch of writes",
     [](engine::TableDriver& d) {
         engine::WriteBatch batch(d);
         d.Update(5, Changes(2, {{1, Value::MakeText("changed")}}));
         d.Append(Changes(2, {{0, Value::MakeText("new")}}));
         d.Delete(7);
         d.Update(140, Changes(2, {{0, Value::MakeText("r140b")}}));
         d.Append(Changes(2, {{0, Value::MakeText("newer")}, {1, Value::MakeText("x")}}));
         batch.Commit();
     }},
};

// Faults armed for the length of a scope.
class Faults {
public:
    explicit Faults(const engine::FaultPlan& plan) { engine::ArmFaultsForTesting(plan); }
    ~Faults() { engine::DisarmFaultsForTesting(); }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
};

// The file after a change that went through, made without any hook.
std::string Expected(const Layout& layout, const Change& change) {
    Fixture f;
    MakeTable(f, layout, 150);
    auto d = engine::OpenTextTable(f.path);
    change.apply(*d);
    return testutil::ReadFileBytes(f.path);
}

TEST(TextTableSafety, FailedWriteCallLeavesFilesAsTheyWere) {
    const int errors[] = {ENOSPC, EIO, EROFS};
    for (const Layout& layout : kLayouts) {
        for (const Change& change : kChanges) {
            SCOPED_TRACE(std::string(layout.name) + " " + change.name);
            std::string after = Expected(layout, change);
            bool finished = false;
            for (uint64_t failAt = 0; !finished && failAt < 20; ++failAt) {
                SCOPED_TRACE("failing call " + std::to_string(failAt));
                Fixture f;
                MakeTable(f, layout, 150);
                auto d = engine::OpenTextTable(f.path);
                int err = errors[failAt % 3];
                bool threw = false;
                {
                    Faults faults({engine::FaultPlan::Fail, failAt, err});
                    try {
                        change.apply(*d);
                    } catch (const engine::Error& e) {
                        threw = true;
                        EXPECT_NE(std::string(e.what()).find(std::strerror(err)), std::string::npos) << e.what();
                    }
                    finished = engine::FaultCallsForTesting() <= failAt;
                }
                if (threw) {
                    EXPECT_EQ(testutil::ReadFileBytes(f.path), f.original);
                    EXPECT_EQ(Leftovers(f.dir), std::vector<std::string>{".t.txt.vk-lock"});
                    // The table still works: the same change goes through now.
                    change.apply(*d);
                }
                // Otherwise the failed call was one after the change was made
                // (dropping the old file's second name).
                EXPECT_EQ(testutil::ReadFileBytes(f.path), after);
                d.reset();
                engine::OpenTextTable(f.path).reset();
                EXPECT_TRUE(Leftovers(f.dir).empty());
            }
            EXPECT_TRUE(finished);
        }
    }
}

TEST(TextTableSafety, KilledAtAnyWriteCallLeavesOldOrNewTable) {
    for (const Layout& layout : kLayouts) {
        for (const Change& change : kChanges) {
            std::string after = Expected(layout, change);
            bool finished = false;
            // Each call is killed once; the change's one write, its first
            // call, is also cut at a page boundary.
            for (uint64_t killAt = 0; !finished && killAt < 20; ++killAt) {
                for (auto act : {engine::FaultPlan::Exit, engine::FaultPlan::CutAndExit}) {
                    if (act == engine::FaultPlan::CutAndExit && killAt != 0) continue;
                    SCOPED_TRACE(std::string(layout.name) + " " + change.name + " kill at " + std::to_string(killAt) +
                                 (act == engine::FaultPlan::CutAndExit ? " (write cut)" : ""));
                    Fixture f;
                    MakeTable(f, layout, 150);
                    int code = testutil::RunInChild([&]() {
                        auto d = engine::OpenTextTable(f.path);
                        engine::ArmFaultsForTesting({act, killAt, 0, false});
                        change.apply(*d);
                    });
                    ASSERT_TRUE(code == engine::kFaultExitCode || code == 0) << code;
                    finished = code == 0;
                    std::string now = testutil::ReadFileBytes(f.path);
                    EXPECT_TRUE(now == f.original || now == after);
                    engine::OpenTextTable(f.path).reset();  // clears what the killed writer left
                    EXPECT_EQ(testutil::ReadFileBytes(f.path), now);
                    EXPECT_TRUE(Leftovers(f.dir).empty());
                }
            }
            EXPECT_TRUE(finished);
        }
    }
}

// Runs fn(0) and fn(1) in two processes at once; their exit codes (an
// exception: 98).
std::vector<int> InTwoProcesses(const std::function<int(int)>& fn) {
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            int code = 98;
            try {
                code = fn(p);
            } catch (...) {
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

// Values of field 0 of every record.
std::vector<std::string> Codes(const std::string& path) {
    auto d = engine::OpenTextTable(path);
    std::vector<std::string> codes;
    std::vector<uint8_t> rec(d->RecordSize());
    for (uint32_t s = 0; s < d->SlotCount(); ++s) {
        if (!d->ReadRecord(s, rec.data())) continue;
        codes.push_back(d->GetValue(rec.data(), 0).s);
    }
    return codes;
}

// A batch holds the table's write lock until it ends; another open of the
// table in this process is refused at once instead of waiting for it.
TEST(TextTableSafety, AnotherOpenInThisProcessIsRefusedWhileABatchIsOpen) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Fixture f;
        MakeTable(f, layout, 20);
        auto a = engine::OpenTextTable(f.path);
        auto b = engine::OpenTextTable(f.path);
        a->BeginBatch();
        a->Update(3, Changes(2, {{1, Value::MakeText("batch")}}));
        EXPECT_THROW(b->Append(Changes(2, {{0, Value::MakeText("other")}})), engine::Error);
        EXPECT_EQ(testutil::ReadFileBytes(f.path), f.original);
        a->CommitBatch();
        b->Append(Changes(2, {{0, Value::MakeText("other")}}));
        b->Refresh();
        EXPECT_EQ(b->SlotCount(), 21u);
        std::vector<uint8_t> rec(b->RecordSize());
        ASSERT_TRUE(b->ReadRecord(3, rec.data()));
        EXPECT_EQ(b->GetValue(rec.data(), 1).s, "batch");
    }
}

TEST(TextTableSafety, TwoProcessesAppendingLoseNothing) {
    constexpr int kEach = 1000;
    for (const Layout& layout : {kLayouts[0], kLayouts[1]}) {  // without and with a schema
        SCOPED_TRACE(layout.name);
        Fixture f;
        MakeTable(f, layout, 10);
        std::vector<int> codes = InTwoProcesses([&](int p) {
            auto d = engine::OpenTextTable(f.path);
            for (int k = 0; k < kEach; ++k)
                d->Append(Changes(2, {{0, Value::MakeText("p" + std::to_string(p) + "-" + std::to_string(k))}}));
            return 0;
        });
        EXPECT_EQ(codes, (std::vector<int>{0, 0}));
        std::vector<std::string> values = Codes(f.path);
        ASSERT_EQ(values.size(), 10u + 2 * kEach);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(values[size_t(i)], "r" + std::to_string(i));
        std::set<std::string> unique(values.begin() + 10, values.end());
        EXPECT_EQ(unique.size(), size_t(2 * kEach));
        EXPECT_EQ(testutil::ReadFileBytes(f.path).substr(0, f.original.size()), f.original);
        EXPECT_TRUE(Leftovers(f.dir).empty());
    }
}

// Counts up field 1 of the record whose code is "r3", through the data set,
// retrying when the other process holds or has just changed it.
int CountUp(const std::string& folder, int times) {
    engine::Table t;
    t.SetDatabaseName(folder + "/");
    t.SetTableName("t.txt");
    t.Open();
    int done = 0, refused = 0;
    while (done < times) {
        t.Refresh();
        t.First();
        while (!t.Eof() && t.GetText(0) != "r3") t.Next();
        if (t.GetText(0) != "r3") return 2;
        try {
            t.Edit();
            int64_t n = 0;
            engine::ParseInteger(t.GetText(1), n);
            t.SetText(1, std::to_string(n + 1));
            t.Post();
            ++done;
        } catch (const engine::Error& e) {
            std::string m = e.what();
            if (m != engine::kRecordLocked && m != "The record has been changed by another user.") return 3;
            t.Cancel();
            ++refused;
        }
    }
    return 0;
}

TEST(TextTableSafety, TwoProcessesEditingOneRecordLoseNoUpdate) {
    constexpr int kEach = 150;
    Fixture f;
    MakeTable(f, kLayouts[0], 10);
    testutil::WriteFileBytes(f.path, "Code,Count\r\nr1,0\r\nr2,0\r\nr3,0\r\nr4,0\r\n");
    EXPECT_EQ(InTwoProcesses([&](int) { return CountUp(f.dir.Path(), kEach); }), (std::vector<int>{0, 0}));
    EXPECT_EQ(testutil::ReadFileBytes(f.path),
              "Code,Count\r\nr1,0\r\nr2,0\r\nr3," + std::to_string(2 * kEach) + "\r\nr4,0\r\n");
}

TEST(TextTableSafety, EditAgainstDeleteInTwoProcesses) {
    // One process keeps editing record r5 while the other deletes it: every
    // edit lands on r5 or is refused; no other record is touched.
    Fixture f;
    MakeTable(f, kLayouts[0], 20);
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t editor = fork();
    if (editor == 0) {
        close(pipeFd[0]);
        int code = 0;
        try {
            auto d = engine::OpenTextTable(f.path);
            for (int k = 0; k < 200; ++k) {
                if (k == 20) (void)!write(pipeFd[1], "x", 1);  // the other one may delete now
                try {
                    d->Lock(5);
                    d->Update(5, Changes(2, {{1, Value::MakeText("e" + std::to_string(k))}}));
                    d->Unlock(5);
                } catch (const engine::Error& e) {
                    d->Unlock(5);
                    std::string m = e.what();
                    if (m == "The record has been deleted by another user.") break;
                    if (m != engine::kRecordLocked) code = 2;
                }
            }
        } catch (...) {
            code = 3;
        }
        _exit(code);
    }
    close(pipeFd[1]);
    char c;
    ASSERT_EQ(read(pipeFd[0], &c, 1), 1);
    close(pipeFd[0]);
    int deletes = 0;
    {
        auto d = engine::OpenTextTable(f.path);
        for (int attempt = 0; attempt < 1000 && deletes == 0; ++attempt) {
            d->Refresh();
            std::vector<uint8_t> rec(d->RecordSize());
            ASSERT_TRUE(d->ReadRecord(5, rec.data()));
            ASSERT_EQ(d->GetValue(rec.data(), 0).s, "r5");
            try {
                d->Lock(5);
                d->Delete(5);
                d->Unlock(5);
                ++deletes;
            } catch (const engine::Error& e) {
                d->Unlock(5);
                std::string m = e.what();
                ASSERT_TRUE(m == engine::kRecordLocked || m == "The record has been changed by another user.") << m;
            }
        }
    }
    int status = 0;
    waitpid(editor, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(deletes, 1);
    std::vector<std::string> codes = Codes(f.path);
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i)
        if (i != 5) want.push_back("r" + std::to_string(i));
    EXPECT_EQ(codes, want);
    // The others keep their notes.
    std::string text = testutil::ReadFileBytes(f.path);
    for (int i = 0; i < 20; ++i)
        if (i != 5) {
            EXPECT_NE(text.find(kLayouts[0].line(i) + "\r\n"), std::string::npos) << i;
        }
}

}  // namespace
