// Changing the structure of Paradox tables: values converted through the
// same rules as for xBase tables, the key kept (a change to a key field
// refused), the blob file and the primary index rebuilt, secondary indexes
// kept or dropped one by one, checked by pxlib, at each write call and
// against another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/io/fault_env.h"
#include "engine/io/file.h"
#include "engine/core/session.h"
#include "engine/io/locks.h"
#include "engine/paradox/paradox_secondary.h"
#include "engine/table/alter.h"
#include "engine/table/create.h"
#include "engine/table/driver.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using namespace engine;

namespace {

using Folder = std::map<std::string, std::string>;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

void ResetFolder(const std::string& dir, const Folder& files) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
    for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir + "/" + name, bytes);
}

bool OnlyFiles(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (!e.is_regular_file() || e.path().filename().string()[0] == '.') return false;
    return true;
}

NewField Field(const char* name, char type, int width = 0) { return NewField{name, type, width, 0, false}; }

AlterEdit Add(NewField f, const char* after = "") {
    AlterEdit e;
    e.What = AlterEdit::Add;
    e.Field = f;
    e.After = after;
    return e;
}
AlterEdit Drop(const char* name) {
    AlterEdit e;
    e.What = AlterEdit::Drop;
    e.Name = name;
    return e;
}
AlterEdit Rename(const char* from, const char* to) {
    AlterEdit e;
    e.What = AlterEdit::Rename;
    e.Name = from;
    e.NewName = to;
    return e;
}
AlterEdit Retype(NewField f) {
    AlterEdit e;
    e.What = AlterEdit::Retype;
    e.Field = f;
    return e;
}

AlterPlan PlanFor(const std::string& path, const std::vector<AlterEdit>& edits) {
    auto d = OpenParadox(path);
    AlterPlan plan = CurrentStructure(*d);
    ApplyEdits(plan, edits);
    return plan;
}

// Every record's values, the fields' names and types, and the order of
// each index.
std::string State(const std::string& path) {
    auto d = OpenParadox(path);
    std::string out;
    for (const FieldDef& f : d->Fields()) out += f.Name + ":" + f.StoredType.substr(0, 1) + std::to_string(f.Width) + " ";
    out += "\n" + pxtest::Contents(path);
    for (size_t o = 0; o < d->Orders().size(); ++o) {
        out += "order " + d->Orders()[o].Name + ":";
        d->ForEachInOrder(o, [&](uint32_t slot) { return out += " " + std::to_string(slot), true; });
        out += "\n";
    }
    return out;
}

// "people.db", Paradox 7, keyed on ID (an autoincrement): NAME A(12), AGE
// S, PRICE N, BORN D, NOTE M(10) (blobs long enough for the .MB on every
// third record), CODE A(8) holding numbers as text, some not numbers.
Folder People() {
    static const Folder files = [] {
        testutil::TempDir dir;
        const std::string path = dir.File("people.db");
        NewTableDefinition def;
        def.Format = NewTableFormat::Paradox7;
        def.Fields = {Field("ID", '+'),   Field("NAME", 'A', 12), Field("AGE", 'S'),      Field("PRICE", 'N'),
                      Field("BORN", 'D'), Field("NOTE", 'M', 10), Field("CODE", 'A', 8)};
        def.KeyFields = {"ID"};
        CreateTable(path, def);
        auto d = OpenParadox(path);
        for (int i = 0; i < 40; ++i) {
            FieldChanges ch(d->Fields().size());
            ch[1] = Value::MakeText("Name" + std::to_string(100 + (i * 7) % 40));
            ch[2] = Value::MakeInt(i * 3 % 50);
            ch[3] = Value::MakeFloat(i * 1.25);
            ch[4] = Value::MakeDate(DayNumber(1990 + i % 30, 1 + i % 12, 1 + i % 28));
            if (i % 3 == 0) ch[5] = Value::MakeText("note " + std::to_string(i) + std::string(size_t(i * 11), 'x'));
            if (i % 4 != 1) ch[6] = Value::MakeText(i % 6 == 2 ? "n/a" : std::to_string(i * 25) + ".5");
            d->Append(ch);
        }
        // A gap in the autoincrement values: they must stay as they are.
        for (uint32_t s : {7u, 3u}) {
            d->Lock(s);
            d->Delete(s);
        }
        d.reset();
        return testutil::FolderBytes(dir.Path());
    }();
    return files;
}

// The alter most tests make: CITY added after NAME, AGE to text, CODE from
// text to a number, NAME cut to 6, PRICE removed, BORN moved to the end.
std::vector<AlterEdit> CommonEdits() {
    return {Add(Field("CITY", 'A', 10), "NAME"), Retype(Field("AGE", 'A', 3)), Retype(Field("CODE", 'N')),
            Retype(Field("NAME", 'A', 6)),       Drop("PRICE"),                 Drop("BORN"),
            Add(Field("BORN", 'D'))};
}

}  // namespace

// The values come over converted, the autoincrement values and counter
// stay, the key and its .PX are kept, and pxlib reads the new table with the
// same fields and values as this engine.
TEST(ParadoxAlter, ConvertsEveryValueAndPxlibReadsTheResult) {
    testutil::TempDir dir;
    ResetFolder(dir.Path(), People());
    const std::string path = dir.File("people.db");
    AlterPlan plan = PlanFor(path, CommonEdits());
    EXPECT_EQ(plan.KeyFields, 1);
    // BORN is a new field: its values are not carried over by name.
    plan.Fields.back().From = 4;
    AlterOptions options;
    const AlterReport dry = DryRunAlter(path, plan, options);
    EXPECT_EQ(dry.Records, 38u);
    EXPECT_EQ(Joined(DescribeAlterReport(dry)),
              "Field 'NAME': 38 values cut; first records 1, 2, 3, 4, 5\n"
              "Field 'CODE': 7 values not convertible (left blank); first records 3, 7, 13, 19, 25\n"
              "Field 'PRICE': 38 values removed with the field; first records 1, 2, 3, 4, 5\n");
    EXPECT_THROW(AlterTable(path, plan, options), Error);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == People());
    options.AllowLoss = true;
    const AlterReport done = AlterTable(path, plan, options);
    EXPECT_EQ(Joined(DescribeAlterReport(done)), Joined(DescribeAlterReport(dry)));
    EXPECT_EQ(done.RebuiltIndexes, std::vector<std::string>{"people.px"});

    auto d = OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
    std::string fields;
    for (const FieldDef& f : d->Fields()) fields += f.Name + ":" + f.StoredType.substr(0, 1) + " ";
    EXPECT_EQ(fields, "ID:+ NAME:A CITY:A AGE:A NOTE:M CODE:N BORN:D ");
    const std::string rows = pxtest::Contents(path);
    EXPECT_EQ(rows.substr(0, rows.find('\n', rows.find('\n') + 1) + 1), "1|Name10|-|0|note 0|0.5||\n2|Name10|-|3|-|-||\n");
    EXPECT_EQ(pxtest::Get(*d, 1, 6).i, DayNumber(1991, 2, 2));
    // Records 4 and 8 were deleted before: the numbers keep their gap, and
    // the next record takes the number after the old counter.
    EXPECT_NE(rows.find("\n9|"), std::string::npos);
    EXPECT_EQ(rows.find("\n4|"), std::string::npos);
    FieldChanges ch(d->Fields().size());
    ch[1] = Value::MakeText("New");
    const uint32_t slot = d->Append(ch);
    EXPECT_EQ(pxtest::Get(*d, slot, 0).i, 41);
    d.reset();
    pxtest::ExpectSameDump(pxtest::EngineDump(*OpenParadox(path)), pxtest::PxlibDump(path));
    EXPECT_TRUE(OnlyFiles(dir.Path()));
}

// A change to a key field is refused by the plan's check, before anything
// is read; a rename keeps the key.
TEST(ParadoxAlter, KeyFieldsStayAsTheyAre) {
    testutil::TempDir dir;
    ResetFolder(dir.Path(), People());
    const std::string path = dir.File("people.db");
    const struct {
        std::vector<AlterEdit> edits;
        std::string fault;
    } cases[] = {
        {{Drop("ID")}, "Key field 'ID' cannot be removed"},
        {{Add(Field("FIRST", 'A', 3), "")}, ""},
        {{Drop("ID"), Add(Field("ID", '+'))}, "Key field 'ID' cannot be removed"},
        {{Retype(Field("ID", 'I'))}, "Key field 'ID' keeps its type and width"},
        {{Rename("ID", "NO")}, ""},
    };
    for (const auto& c : cases) {
        AlterPlan plan = PlanFor(path, c.edits);
        const std::string faults = Joined(CheckAlterPlan(plan));
        if (c.fault.empty()) EXPECT_EQ(faults, "");
        else EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
    }
    // A new first field moves the key from its place.
    AlterPlan plan = PlanFor(path, {});
    plan.Fields.insert(plan.Fields.begin(), AlterField{Field("FIRST", 'A', 3), -1});
    EXPECT_NE(Joined(CheckAlterPlan(plan)).find("Key field 'ID' cannot be moved"), std::string::npos);
    EXPECT_THROW(AlterTable(path, plan, {}), Error);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == People());
    AlterOptions options;
    AlterTable(path, PlanFor(path, {Rename("ID", "NO")}), options);
    auto d = OpenParadox(path);
    EXPECT_EQ(d->Orders().at(0).KeyExpression, "NO");
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
}

// The blob file goes with the last blob field and comes with the first.
TEST(ParadoxAlter, TheBlobFileFollowsTheBlobFields) {
    testutil::TempDir dir;
    ResetFolder(dir.Path(), People());
    const std::string path = dir.File("people.db");
    AlterOptions options;
    options.AllowLoss = true;
    AlterTable(path, PlanFor(path, {Drop("NOTE")}), options);
    EXPECT_FALSE(PathExists(dir.File("people.mb")));
    EXPECT_TRUE(OnlyFiles(dir.Path()));
    AlterTable(path, PlanFor(path, {Add(Field("MORE", 'M', 5)), Retype(Field("CODE", 'M', 4))}), options);
    EXPECT_TRUE(PathExists(dir.File("people.mb")));
    auto d = OpenParadox(path);
    EXPECT_EQ(pxtest::Get(*d, 0, 5).s, "0.5");
    d.reset();
    pxtest::ExpectSameDump(pxtest::EngineDump(*OpenParadox(path)), pxtest::PxlibDump(path));
}

// Secondary indexes go one by one: the one on a field that is removed (its
// .X and .Y) is listed and dropped, the other one kept and rebuilt; without
// leave to drop, the alter is refused.
TEST(ParadoxAlter, DropsOnlyTheSecondaryIndexesOnChangedFields) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    testutil::CopyCorpusTable("paradox/steinm-pxlib/TypSammlung.DB", dir);
    const Folder original = testutil::FolderBytes(dir.Path());
    const std::string path = dir.File("TypSammlung.DB");
    auto d = OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    std::vector<std::string> names;
    for (const FieldDef& f : d->Fields()) names.push_back(f.Name);
    std::string orders;
    for (const TableOrder& o : d->Orders()) orders += o.Name + "@" + o.IndexFile + "=" + o.KeyExpression + "\n";
    d.reset();
    ASSERT_GT(names.size(), 12u);
    // .X02 indexes the second field, .X0C the twelfth: the last field
    // goes, and the twelfth is renamed.
    AlterPlan plan = PlanFor(path, {Drop(names.back().c_str()), Rename(names[11].c_str(), "Renamed")});
    AlterOptions options;
    options.AllowLoss = true;
    const AlterReport dry = DryRunAlter(path, plan, options);
    ASSERT_EQ(dry.DroppedTags.size(), 1u) << orders;
    EXPECT_EQ(dry.DroppedTags[0].IndexFile, "TypSammlung.X0C");
    EXPECT_NE(dry.DroppedTags[0].Why.find("renamed to Renamed"), std::string::npos) << dry.DroppedTags[0].Why;
    try {
        AlterTable(path, plan, options);
        ADD_FAILURE() << "the alter went ahead";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("index tag TypSammlung.X0C:"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == original);
    options.DropTags = true;
    const AlterReport done = AlterTable(path, plan, options);
    EXPECT_EQ(done.DroppedTags.size(), 1u);
    EXPECT_FALSE(PathExists(dir.File("TypSammlung.X0C")));
    EXPECT_FALSE(PathExists(dir.File("TypSammlung.Y0C")));
    EXPECT_TRUE(PathExists(dir.File("TypSammlung.X02")));
    EXPECT_TRUE(OnlyFiles(dir.Path()));
    d = OpenParadox(path);
    EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    EXPECT_EQ(d->Orders().size(), 2u);
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
}

// A composite index names its fields by name: it stays when they move.
TEST(ParadoxAlter, KeepsACompositeIndexWhoseFieldsMove) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    // AREACODES with its sort order set to "ascii" (its digits and capital
    // letters sort the same either way), as the secondary index tests do.
    for (const char* ext : {".DB", ".PX", ".XG0", ".YG0"}) {
        std::string bytes =
            testutil::ReadFileBytes(testutil::CorpusPath("paradox/leonhad-paradoxdriver/AREACODES") + ext);
        bytes[0x29] = 0;
        std::string head = bytes.substr(0, 0x800);
        auto replace = [&](const std::string& from, const std::string& to) {
            for (size_t at = head.find(from); at != std::string::npos; at = head.find(from, at + to.size()))
                head.replace(at, from.size(), to);
        };
        replace(std::string("DBWINUS0\0ste", 12), std::string("ascii\0ste\0\0\0", 12));
        replace(std::string("DBWINUS0", 8), std::string("ascii\0\0\0", 8));
        bytes.replace(0, 0x800, head);
        testutil::WriteFileBytes(dir.File(std::string("AREACODES") + ext), bytes);
    }
    const std::string path = dir.File("AREACODES.DB");
    auto d = OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    ASSERT_EQ(d->Orders().size(), 2u);
    const std::string indexed = d->Orders()[1].KeyExpression;
    std::vector<std::string> names;
    for (const FieldDef& f : d->Fields()) names.push_back(f.Name);
    d.reset();
    ASSERT_GE(names.size(), 3u);
    // The last field moves to the second place; a new field goes at the end.
    AlterPlan plan = PlanFor(path, {Add(Field("Extra", 'A', 4))});
    const AlterField last = plan.Fields[names.size() - 1];
    plan.Fields.erase(plan.Fields.begin() + long(names.size() - 1));
    plan.Fields.insert(plan.Fields.begin() + 1, last);
    const AlterReport done = AlterTable(path, plan, {});
    EXPECT_TRUE(done.DroppedTags.empty());
    d = OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    ASSERT_EQ(d->Orders().size(), 2u);
    EXPECT_EQ(d->Orders()[1].KeyExpression, indexed);
    EXPECT_EQ(d->Fields()[1].Name, names.back());
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
    EXPECT_TRUE(OnlyFiles(dir.Path()));
}

// Every write call of the alter in turn fails with ENOSPC, ends the process,
// or ends it in the middle of its write: afterwards the table is the old
// one or the new one whole, its indexes check clean, no journal stays, and
// a dropped file is back or gone with the rest.
TEST(ParadoxAlterCrash, AtEveryWriteCall) {
    pxtest::MemoryDir dir;
    Folder files = People();
    const std::string path = dir.File("people.db");
    ResetFolder(dir.Path(), files);
    const AlterPlan plan = PlanFor(path, CommonEdits());
    AlterOptions options;
    options.AllowLoss = true;
    const std::string before = State(path);
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    AlterTable(path, plan, options);
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    const std::string after = State(path);
    ASSERT_NE(before, after);
    ASSERT_GT(calls, 5u);
    for (uint64_t c = 0; c < calls; ++c) {
        ResetFolder(dir.Path(), files);
        ArmFaultsForTesting({FaultPlan::Fail, c, ENOSPC, false});
        bool failed = false;
        try {
            AlterTable(path, plan, options);
        } catch (const Error&) {
            failed = true;
        }
        DisarmFaultsForTesting();
        if (failed) {
            EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == files) << "ENOSPC at call " << c;
            EXPECT_TRUE(OnlyFiles(dir.Path())) << "ENOSPC at call " << c;
        } else {
            EXPECT_EQ(State(path), after) << "ENOSPC at call " << c;
        }
    }
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
        for (uint64_t c = 0; c < calls; ++c) {
            ResetFolder(dir.Path(), files);
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, c, 0, false});
                AlterTable(path, plan, options);
            });
            ASSERT_EQ(code, kFaultExitCode) << how << " at call " << c;
            ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
            const std::string now = State(path);  // the open rolls back
            const std::string faults = Joined(OpenParadox(path)->CheckIndexes());
            DisarmFaultsForTesting();
            EXPECT_TRUE(now == before || now == after) << how << " at call " << c << " of " << calls << ":\n" << now;
            EXPECT_EQ(faults, "") << how << " at call " << c;
            EXPECT_FALSE(PathExists(path + "-journal")) << how << " at call " << c;
            if (now == before) {
                Folder left = testutil::FolderBytes(dir.Path());
                EXPECT_TRUE(left == files) << how << " at call " << c;
            }
        }
    }
}

// While another process has the table open, or holds a record lock, the
// alter is refused and nothing is written. A process that dies in the
// middle of an alter leaves the old table to the next one that opens it.
TEST(ParadoxAlterTwoProcesses, RefusedWhileOpenElsewhereAndUndoneAfterADeath) {
    pxtest::MemoryDir dir;
    const Folder files = People();
    ResetFolder(dir.Path(), files);
    const std::string path = dir.File("people.db");
    const AlterPlan plan = PlanFor(path, CommonEdits());
    AlterOptions options;
    options.AllowLoss = true;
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
    pid_t pid = holdInChild([&] { held = OpenParadox(path); });
    try {
        AlterTable(path, plan, options);
        ADD_FAILURE() << "the alter went ahead";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("open in another window or program"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == files);
    release(pid);

    pid = holdInChild([&] {
        File* f = new File;  // a record lock as another program takes it, kept until the child ends
        f->Open(path, true);
        if (!f->TryLock(locks::kParadoxRecordLockBase + 77, 1, true)) _exit(3);
    });
    try {
        AlterTable(path, plan, options);
        ADD_FAILURE() << "the alter went ahead";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(kRecordLocked), std::string::npos) << e.what();
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == files);
    release(pid);

    // A peer dies with its journal half applied: the table opened here
    // after it is the old one, and its next change goes ahead on it.
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    AlterTable(path, plan, options);
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    ResetFolder(dir.Path(), files);
    const std::string before = State(path);
    const int code = testutil::RunInChild([&] {
        ArmFaultsForTesting({FaultPlan::Exit, calls - 4, 0, false});
        AlterTable(path, plan, options);
    });
    ASSERT_EQ(code, kFaultExitCode);
    ASSERT_TRUE(PathExists(path + "-journal"));
    auto d = OpenParadox(path);
    EXPECT_FALSE(PathExists(path + "-journal"));
    FieldChanges ch(d->Fields().size());
    ch[1] = Value::MakeText("After");
    d->Append(ch);
    d.reset();
    EXPECT_NE(State(path).find("After"), std::string::npos);
    EXPECT_EQ(State(path).substr(0, before.find('\n')), before.substr(0, before.find('\n')));
    AlterTable(path, plan, options);
    EXPECT_EQ(Joined(OpenParadox(path)->CheckIndexes()), "");
}

// A table protected by a password is refused with the reason, before
// anything is written.
TEST(ParadoxAlter, APasswordProtectedTableIsRefused) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    testutil::WriteFileBytes(dir.File("encrypted.db"),
                             testutil::ReadFileBytes(testutil::CorpusPath("paradox/leonhad-paradoxdriver/encrypted.db")));
    const Folder files = testutil::FolderBytes(dir.Path());
    Session::Default().AddPassword("123");
    struct Forget {
        ~Forget() { Session::Default().RemoveAll(); }
    } forget;
    const std::string path = dir.File("encrypted.db");
    const AlterPlan plan = PlanFor(path, {Add(Field("More", 'A', 3))});
    for (bool dry : {true, false}) {
        try {
            if (dry) DryRunAlter(path, plan, {});
            else AlterTable(path, plan, {});
            ADD_FAILURE() << "the alter went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("protected by a password"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == files);
}
