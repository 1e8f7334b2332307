// Creating and dropping index orders of dBASE / FoxPro tables: tags of the
// structural .cdx/.mdx and single-key .ndx/.ntx/.idx files. Each new order
// checks clean, lists the records as a sort of its key does and follows
// later changes; bad names and expressions are refused with nothing
// written; every write call of a create or a drop may fail or end the
// process and the table keeps its old set of files or the new one; another
// process's open refuses the change.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "engine/io/fault_env.h"
#include "engine/io/file.h"
#include "engine/table/create.h"
#include "engine/table/driver.h"
#include "engine/table/progress.h"
#include "tests/engine/dbf_test_util.h"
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
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir + "/" + name, bytes);
}

// "people.dbf" (NAME C10, AGE N3, BORN D) without index files, 40 records
// with repeated names and ages, two of them deleted.
struct Kind {
    std::string label;
    DbfFamily family;
    Folder files;
};

constexpr int kRows = 40;

std::string NameOf(int i) { return "p" + std::to_string((i * 7) % 13); }
int AgeOf(int i) { return (i * 11) % 17; }

Kind MakeKind(const std::string& label) {
    testutil::TempDir dir;
    const std::string table = dir.File("people.dbf");
    Kind k{label, label == "dBASE" ? DbfFamily::dBASE : DbfFamily::FoxPro, {}};
    if (label == "Visual FoxPro") {
        NewTableDefinition def;
        def.Format = NewTableFormat::VisualFoxPro;
        def.Fields = {{"NAME", 'C', 10, 0, false}, {"AGE", 'N', 3, 0, false}, {"BORN", 'D', 8, 0, false}};
        CreateTable(table, def);
    } else {
        testutil::WriteFileBytes(table, dbftest::MakeTable(0x03,
                                                           {{"NAME", 'C', 10}, {"AGE", 'N', 3}, {"BORN", 'D', 8}}, {}));
    }
    {
        auto d = OpenDbf(table, k.family);
        for (int i = 0; i < kRows; ++i) {
            FieldChanges ch(3);
            ch[0] = Value::MakeText(NameOf(i));
            ch[1] = Value::MakeInt(AgeOf(i));
            ch[2] = Value::MakeDate(DayNumber(1990 + i % 7, 1 + i % 12, 1 + i % 28));
            d->Append(ch);
        }
        d->Delete(5);
        d->Delete(17);
    }
    k.files = testutil::FolderBytes(dir.Path());
    return k;
}

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = [] {
        std::vector<Kind> out;
        for (const char* label : {"dBASE", "FoxPro 2", "Visual FoxPro"}) out.push_back(MakeKind(label));
        return out;
    }();
    return kinds;
}

const Kind& KindNamed(const std::string& label) {
    for (const Kind& k : Kinds())
        if (k.label == label) return k;
    throw Error("no kind " + label);
}

std::unique_ptr<TableDriver> Open(const testutil::TempDir& dir, const Kind& k) {
    return OpenDbf(dir.File("people.dbf"), k.family);
}

IndexDefinition Def(const std::string& file, const std::string& tag, const std::string& key,
                    const std::string& forExpr = "", bool unique = false, bool descending = false,
                    bool candidate = false) {
    IndexDefinition d;
    d.File = file;
    d.Tag = tag;
    d.KeyExpression = key;
    d.ForExpression = forExpr;
    d.Unique = unique;
    d.Descending = descending;
    d.Candidate = candidate;
    return d;
}

size_t OrderIndex(TableDriver& d, const std::string& file, const std::string& name) {
    const auto orders = d.Orders();
    for (size_t i = 0; i < orders.size(); ++i)
        if (orders[i].IndexFile == file && orders[i].Name == name) return i;
    ADD_FAILURE() << "no order " << file << ":" << name;
    return 0;
}

std::vector<uint32_t> Slots(TableDriver& d, size_t order) {
    std::vector<uint32_t> out;
    d.ForEachInOrder(order, [&](uint32_t slot) { return out.push_back(slot), true; });
    return out;
}

// The slots a sort of the records by `key` gives (ties by record number),
// those `keep` leaves out removed; reversed for a descending order.
std::vector<uint32_t> Sorted(TableDriver& d, const std::function<std::string(int name, const std::vector<std::string>&)>& key,
                             const std::function<bool(const std::vector<std::string>&, bool deleted)>& keep,
                             bool descending, bool unique) {
    std::vector<std::pair<std::string, uint32_t>> all;
    std::vector<uint8_t> rec(d.RecordSize());
    for (uint32_t s = 0; s < d.SlotCount(); ++s) {
        bool deleted = false;
        if (!d.ReadSlot(s, rec.data(), deleted)) continue;
        std::vector<std::string> row;
        for (size_t f = 0; f < d.Fields().size(); ++f) row.push_back(dbftest::Canon(d.GetValue(rec.data(), int(f))));
        if (keep && !keep(row, deleted)) continue;
        all.emplace_back(key(0, row), s);
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (unique)
        all.erase(std::unique(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  all.end());
    std::vector<uint32_t> out;
    for (const auto& e : all) out.push_back(e.second);
    if (descending) std::reverse(out.begin(), out.end());
    return out;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Canon gives "T:text", "N:number", "D:date": the value after the colon.
std::string Plain(const std::string& canon) { return canon.substr(canon.find(':') + 1); }
std::string Padded(const std::string& n, size_t w) { return std::string(w - std::min(w, n.size()), ' ') + n; }

uint8_t HeaderFlag(const testutil::TempDir& dir) { return uint8_t(testutil::ReadFileBytes(dir.File("people.dbf"))[28]); }

// Every kind of new order, on the formats that hold it: the file appears
// (the structural one with the header's flag), the index checks clean, the
// order lists the records as a sort of its key, and a later post keeps it so.
TEST(IndexCreate, EveryKindOfOrderIsASortOfItsKeyAndFollowsLaterChanges) {
    auto upperName = [](int, const std::vector<std::string>& r) { return Upper(Plain(r[0])); };
    auto ageName = [](int, const std::vector<std::string>& r) { return Padded(Plain(r[1]), 3) + Plain(r[0]); };
    auto born = [](int, const std::vector<std::string>& r) { return Plain(r[2]); };
    auto live = [](const std::vector<std::string>& r, bool deleted) { return !deleted && std::stoi(Plain(r[1])) >= 5; };
    struct Case {
        const char* kind;
        IndexDefinition def;
        const char* file;  // the file the order lives in
        const char* order; // its name there
        std::function<std::string(int, const std::vector<std::string>&)> key;
        std::function<bool(const std::vector<std::string>&, bool)> keep;
        bool structural;
    };
    const std::vector<Case> cases = {
        {"dBASE", Def("", "byname", "UPPER(NAME)"), "people.mdx", "BYNAME", upperName, nullptr, true},
        {"dBASE", Def("", "AGES", "STR(AGE,3)+NAME", "AGE >= 5 .AND. .NOT. DELETED()", false, true), "people.mdx", "AGES",
         ageName, live, true},
        {"dBASE", Def("", "BORN", "BORN", "", true), "people.mdx", "BORN", born, nullptr, true},
        {"dBASE", Def("names.ndx", "", "UPPER(NAME)"), "names.ndx", "names", upperName, nullptr, false},
        {"dBASE", Def("born.ndx", "", "BORN"), "born.ndx", "born", born, nullptr, false},
        {"dBASE", Def("ages.ntx", "", "STR(AGE,3)+NAME"), "ages.ntx", "ages", ageName, nullptr, false},
        {"FoxPro 2", Def("", "NAME", "UPPER(NAME)"), "people.cdx", "NAME", upperName, nullptr, true},
        {"FoxPro 2", Def("", "AGES", "STR(AGE,3)+NAME", "AGE >= 5 .AND. !DELETED()", false, true), "people.cdx", "AGES",
         ageName, live, true},
        {"FoxPro 2", Def("", "uname", "UPPER(NAME)", "", true), "people.cdx", "UNAME", upperName, nullptr, true},
        {"FoxPro 2", Def("born.idx", "", "DTOS(BORN)", "", false, true), "born.idx", "BORN", born, nullptr, false},
        {"Visual FoxPro", Def("", "AGENAME", "STR(AGE,3)+NAME", "", false, false, true), "people.cdx", "AGENAME",
         ageName, nullptr, true},
        {"Visual FoxPro", Def("", "BORN", "BORN", "!DELETED()", false, true), "people.cdx", "BORN", born,
         [](const std::vector<std::string>&, bool deleted) { return !deleted; }, true},
    };
    for (const Case& c : cases) {
        const Kind& k = KindNamed(c.kind);
        SCOPED_TRACE(std::string(c.kind) + " " + c.file + ":" + c.order);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        Progress progress;
        Open(dir, k)->CreateIndex(c.def, &progress);
        EXPECT_EQ(progress.Fraction(), 1.0);
        EXPECT_TRUE(PathExists(dir.File(c.file)));
        EXPECT_EQ(HeaderFlag(dir) & 1, c.structural ? 1 : 0);
        OpenOptions options;
        if (!c.structural) options.Indexes = {dir.File(c.file)};
        auto d = OpenDbf(dir.File("people.dbf"), k.family, options);
        ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        const size_t o = OrderIndex(*d, c.file, c.order);
        d->SetIncludeDeleted(true);
        const bool unique = c.def.Unique && std::string(c.file).find(".ndx") == std::string::npos;
        EXPECT_EQ(Slots(*d, o), Sorted(*d, c.key, c.keep, c.def.Descending, unique));
        // A post, a key change and a deletion later the order still is one.
        if (!c.def.Candidate) {
            FieldChanges ch(3);
            ch[0] = Value::MakeText("a new one");
            ch[1] = Value::MakeInt(9);
            ch[2] = Value::MakeDate(DayNumber(2001, 2, 3));
            d->Append(ch);
        }
        FieldChanges change(3);
        change[1] = Value::MakeInt(99);
        d->Update(3, change);
        d->Delete(8);
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        EXPECT_EQ(Slots(*d, o), Sorted(*d, c.key, c.keep, c.def.Descending, unique));
    }
}

// Tags are added to a structural file that has some, dropped one by one; the
// last one takes the file and the header's flag with it. A single-key file
// is dropped whole.
TEST(IndexCreate, DropTakesATagOutAndTheLastTagTheFileAndTheFlag) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.label);
        const std::string file = k.family == DbfFamily::FoxPro ? "people.cdx" : "people.mdx";
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        auto d = Open(dir, k);
        d->CreateIndex(Def("", "NAME", "NAME"), nullptr);
        d->CreateIndex(Def("", "AGE", "AGE"), nullptr);
        d->CreateIndex(Def("", "BORN", "BORN"), nullptr);
        ASSERT_EQ(d->Orders().size(), 3u);
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        d->DropIndex(Def("", "age", ""));
        ASSERT_EQ(d->Orders().size(), 2u);
        EXPECT_EQ(d->Orders()[0].Name, "NAME");
        EXPECT_EQ(d->Orders()[1].Name, "BORN");
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        EXPECT_EQ(Slots(*d, 1),
                  Sorted(*d, [](int, const std::vector<std::string>& r) { return Plain(r[2]); }, nullptr, false, false));
        try {
            d->DropIndex(Def("", "AGE", ""));
            ADD_FAILURE() << "a dropped tag dropped again";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("its tags: NAME, BORN"), std::string::npos) << e.what();
        }
        d->DropIndex(Def("", "NAME", ""));
        d->DropIndex(Def("", "BORN", ""));
        EXPECT_TRUE(d->Orders().empty());
        EXPECT_FALSE(PathExists(dir.File(file)));
        EXPECT_EQ(HeaderFlag(dir) & 1, 0);
        // The table without them: writes go on, a new open sees no index.
        FieldChanges ch(3);
        ch[0] = Value::MakeText("later");
        d->Append(ch);
        d.reset();
        auto again = Open(dir, k);
        EXPECT_FALSE(again->ReadOnly()) << Joined(again->ReadOnlyReasons());
        EXPECT_TRUE(again->Orders().empty());
        const Folder left = testutil::FolderBytes(dir.Path());
        EXPECT_EQ(left.size(), k.files.size());  // nothing set aside stays behind

        if (k.family == DbfFamily::dBASE) {
            again->CreateIndex(Def("people.ndx", "", "NAME"), nullptr);
            EXPECT_EQ(again->Orders().size(), 1u);
            again->DropIndex(Def("people.ndx", "", ""));
            EXPECT_FALSE(PathExists(dir.File("people.ndx")));
            EXPECT_TRUE(again->Orders().empty());
        }
    }
}

// Definitions the formats cannot hold are refused with the reason, before a
// byte is written.
TEST(IndexCreate, BadNamesExpressionsAndOptionsAreRefusedWithNothingWritten) {
    struct Case {
        const char* kind;
        IndexDefinition def;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"FoxPro 2", Def("", "BAD", "UPPER(NAME"), "at its end"},
        {"FoxPro 2", Def("", "BAD", "NAME + * AGE"), "at position 8"},
        {"FoxPro 2", Def("", "BAD", "NAMEX"), "no field NAMEX"},
        {"FoxPro 2", Def("", "BAD", "NAME + AGE"), "operands of different types"},
        {"FoxPro 2", Def("", "BAD", "  "), "the key expression is empty"},
        {"FoxPro 2", Def("", "BAD", "NAME", "AGE + 1"), "is not a condition"},
        {"FoxPro 2", Def("", "BAD", "NAME", "AGE >"), "the FOR condition"},
        {"FoxPro 2", Def("", "", "NAME"), "a tag needs a name"},
        {"FoxPro 2", Def("", "ELEVENCHARS", "NAME"), "longer than the 10 characters"},
        {"FoxPro 2", Def("", "1NAME", "NAME"), "must begin with a Latin letter"},
        {"FoxPro 2", Def("", "NA-ME", "NAME"), "only Latin letters, digits and _"},
        {"FoxPro 2", Def("", "NAME", "NAME", "", false, false, true), "only a tag of a Visual FoxPro .cdx"},
        {"FoxPro 2", Def("", "NAME", "TRIM(NAME)"), "depends on the data"},
        {"Visual FoxPro", Def("", "NAME", "NAME", "", true, false, true), "either unique"},
        {"dBASE", Def("names.ndx", "", "NAME", "AGE > 3"), "holds no FOR condition"},
        {"dBASE", Def("names.ntx", "", "NAME", "", false, true), "ascending order only"},
        {"dBASE", Def("names.ndx", "OTHER", "NAME"), "named after its file"},
        {"dBASE", Def("names.txt", "", "NAME"), "names no index format"},
        {"dBASE", Def("/tmp/names.ndx", "", "NAME"), "must lie in the table's folder"},
        {"dBASE", Def("other.mdx", "A", "NAME"), "must be attached to the table first"},
        {"dBASE", Def("", "X", "NAME", "", false, false, true), "only a tag of a Visual FoxPro .cdx"},
    };
    for (const Case& c : cases) {
        const Kind& k = KindNamed(c.kind);
        SCOPED_TRACE(std::string(c.kind) + " " + c.def.File + ":" + c.def.Tag + " " + c.def.KeyExpression);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        try {
            Open(dir, k)->CreateIndex(c.def, nullptr);
            ADD_FAILURE() << "went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    }

    // Against what the file has: a tag name in any letter case, a file that
    // exists, the 48th tag of an .mdx.
    {
        const Kind& k = KindNamed("dBASE");
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        auto d = Open(dir, k);
        d->CreateIndex(Def("", "NAME", "NAME"), nullptr);
        d->CreateIndex(Def("names.ndx", "", "NAME"), nullptr);
        const Folder now = testutil::FolderBytes(dir.Path());
        for (const auto& [def, says] : std::vector<std::pair<IndexDefinition, std::string>>{
                 {Def("", "name", "AGE"), "has a tag of that name already"},
                 {Def("names.ndx", "", "AGE"), "a file of that name exists"}}) {
            try {
                d->CreateIndex(def, nullptr);
                ADD_FAILURE() << def.Tag << " went ahead";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
            }
            EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == now);
        }
        for (int i = 1; i < 47; ++i) d->CreateIndex(Def("", "T" + std::to_string(i), "AGE"), nullptr);
        EXPECT_EQ(d->Orders().size(), 48u);  // 47 tags and names.ndx
        try {
            d->CreateIndex(Def("", "T47", "AGE"), nullptr);
            ADD_FAILURE() << "a 48th tag went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("at most 47 tags"), std::string::npos) << e.what();
        }
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
    }
}

// A candidate tag refuses a table whose keys repeat, and a later post that
// would repeat one.
TEST(IndexCreate, ACandidateTagRefusesRepeatedKeys) {
    const Kind& k = KindNamed("Visual FoxPro");
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    auto d = Open(dir, k);
    EXPECT_THROW(d->CreateIndex(Def("", "NAME", "NAME", "", false, false, true), nullptr), Error);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    d->CreateIndex(Def("", "KEY", "NAME+STR(AGE,3)+DTOS(BORN)", "", false, false, true), nullptr);
    EXPECT_TRUE(d->Orders()[0].Unique);
    std::vector<uint8_t> rec(d->RecordSize());
    ASSERT_TRUE(d->ReadRecord(0, rec.data()));
    FieldChanges same(3);
    for (int f = 0; f < 3; ++f) same[size_t(f)] = d->GetValue(rec.data(), f);
    EXPECT_THROW(d->Append(same), Error);
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
}

// Perl's XBase::Index reads the new tags of a .cdx and an .mdx, and a new
// .ndx, in the order our checker and our reader give.
TEST(IndexCreatePeer, PerlXBaseReadsTheNewOrders) {
    if (testutil::RunCommand("perl -MXBase::Index -e 1 2>/dev/null") != 0)
        GTEST_SKIP() << "Perl XBase (libdbd-xbase-perl) is not installed";
    struct Case {
        const char* kind;
        IndexDefinition def;
        const char* file;
        const char* tag;
    };
    for (const Case& c : std::vector<Case>{{"FoxPro 2", Def("", "UNAME", "UPPER(NAME)"), "people.cdx", "UNAME"},
                                           {"dBASE", Def("", "UNAME", "UPPER(NAME)"), "people.mdx", "UNAME"},
                                           {"dBASE", Def("names.ndx", "", "UPPER(NAME)"), "names.ndx", ""}}) {
        SCOPED_TRACE(c.file);
        const Kind& k = KindNamed(c.kind);
        testutil::TempDir dir;
        ResetFolder(dir.Path(), k.files);
        auto d = Open(dir, k);
        d->CreateIndex(c.def, nullptr);
        d->SetIncludeDeleted(true);
        std::string ours;
        for (uint32_t slot : Slots(*d, 0)) ours += std::to_string(slot + 1) + "\n";
        std::string out;
        const std::string tag = *c.tag ? std::string(", tag => \"") + c.tag + "\"" : "";
        ASSERT_EQ(testutil::RunCommand("perl -MXBase::Index -e '$i = XBase::Index->new(\"" + dir.File(c.file) + "\"" +
                                           tag + ", type => \"C\") or die XBase::Index->errstr; $i->prepare_select; "
                                                 "while (my ($k, $r) = $i->fetch) { print \"$r\\n\" }'",
                                       &out),
                  0)
            << out;
        EXPECT_EQ(out, ours);
    }
}

// Every write call of each create and drop in turn fails with ENOSPC, ends
// the process, or ends it in the middle of its write: afterwards the table
// has its old set of index files or the new one, each checking clean, and
// no journal or file set aside stays.
using Op = std::function<void(TableDriver&)>;

std::string State(const testutil::TempDir& dir, const Kind& k) {
    OpenDbf(dir.File("people.dbf"), k.family);  // a change left half done is undone first
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        // A file set aside and not yet removed by a change that committed
        // (its removal failed, or the process ended) is no file of the set.
        const std::string name = e.path().filename().string();
        if (name[0] != '.' && name != "people.dbf" && name != "names.ndx" && name != "names.idx" && name != "people.cdx" &&
            name != "people.mdx")
            out += "stray " + name + "\n";
    }
    OpenOptions options;
    if (PathExists(dir.File("names.ndx"))) options.Indexes = {dir.File("names.ndx")};
    auto d = OpenDbf(dir.File("people.dbf"), k.family, options);
    out += "flag " + std::to_string(HeaderFlag(dir) & 1) + (d->ReadOnly() ? " read-only " + Joined(d->ReadOnlyReasons()) : "") + "\n";
    d->SetIncludeDeleted(true);
    for (size_t o = 0; o < d->Orders().size(); ++o) {
        out += d->Orders()[o].IndexFile + ":" + d->Orders()[o].Name + ":";
        for (uint32_t s : Slots(*d, o)) out += " " + std::to_string(s);
        out += "\n";
    }
    out += Joined(d->CheckIndexes());
    return out;
}

void CheckEveryCall(const Kind& k, const char* change, const Op& setup, const Op& op) {
    SCOPED_TRACE(k.label + ": " + change);
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    if (setup) setup(*Open(dir, k));
    const Folder start = testutil::FolderBytes(dir.Path());
    auto openTable = [&] {
        OpenOptions options;
        if (PathExists(dir.File("names.ndx"))) options.Indexes = {dir.File("names.ndx")};
        return OpenDbf(dir.File("people.dbf"), k.family, options);
    };
    const std::string before = State(dir, k);
    ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});
    op(*openTable());
    const uint64_t calls = FaultCallsForTesting();
    DisarmFaultsForTesting();
    const std::string after = State(dir, k);
    ASSERT_NE(before, after);
    ASSERT_GT(calls, 2u);

    for (uint64_t c = 0; c < calls; ++c) {
        ResetFolder(dir.Path(), start);
        ArmFaultsForTesting({FaultPlan::Fail, c, ENOSPC, false});
        bool failed = false;
        try {
            op(*openTable());
        } catch (const Error&) {
            failed = true;
        }
        DisarmFaultsForTesting();
        const std::string now = State(dir, k);
        if (failed) {
            EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == start) << "ENOSPC at call " << c << " of " << calls;
        } else {
            // Only the removal of a file set aside after the commit may fail unseen.
            EXPECT_EQ(now, after) << "ENOSPC at call " << c;
        }
    }
    for (auto act : {FaultPlan::Exit, FaultPlan::CutAndExit}) {
        const char* how = act == FaultPlan::Exit ? "kill" : "page-cut kill";
        for (uint64_t c = 0; c < calls; ++c) {
            ResetFolder(dir.Path(), start);
            int code = testutil::RunInChild([&] {
                ArmFaultsForTesting({act, c, 0, false});
                op(*openTable());
            });
            ASSERT_EQ(code, kFaultExitCode) << how << " at call " << c;
            ArmFaultsForTesting({FaultPlan::Count, 0, 0, false});  // no real fsync in the recovery either
            const std::string now = State(dir, k);                  // the open rolls back
            DisarmFaultsForTesting();
            const std::string& seen = now;
            EXPECT_TRUE(seen == before || seen == after) << how << " at call " << c << " of " << calls << ":\n" << now;
            EXPECT_FALSE(PathExists(dir.File("people.dbf-journal"))) << how << " at call " << c;
            if (seen == before) {
                EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == start) << how << " at call " << c;
            }
        }
    }
}

TEST(IndexCreateCrash, CreateAndDropAtEveryWriteCall) {
    for (const Kind& k : Kinds()) {
        const bool fox = k.family == DbfFamily::FoxPro;
        const std::string single = fox ? "names.idx" : "names.ndx";
        auto twoTags = [](TableDriver& d) {
            d.CreateIndex(Def("", "NAME", "UPPER(NAME)"), nullptr);
            d.CreateIndex(Def("", "AGE", "AGE", "!DELETED()"), nullptr);
        };
        CheckEveryCall(k, "a new structural file", nullptr,
                       [](TableDriver& d) { d.CreateIndex(Def("", "NAME", "UPPER(NAME)"), nullptr); });
        CheckEveryCall(k, "a tag added", twoTags,
                       [](TableDriver& d) { d.CreateIndex(Def("", "BORN", "BORN"), nullptr); });
        CheckEveryCall(k, "a tag dropped", twoTags, [](TableDriver& d) { d.DropIndex(Def("", "NAME", "")); });
        CheckEveryCall(
            k, "the last tag dropped", [](TableDriver& d) { d.CreateIndex(Def("", "NAME", "NAME"), nullptr); },
            [](TableDriver& d) { d.DropIndex(Def("", "NAME", "")); });
        if (!fox) {
            CheckEveryCall(k, "a new single-key file", nullptr,
                           [&](TableDriver& d) { d.CreateIndex(Def(single, "", "UPPER(NAME)"), nullptr); });
            CheckEveryCall(
                k, "a single-key file dropped",
                [&](TableDriver& d) { d.CreateIndex(Def(single, "", "UPPER(NAME)"), nullptr); },
                [&](TableDriver& d) { d.DropIndex(Def(single, "", "")); });
        }
    }
}

// A create or a drop changes the files every open of the table keeps: while
// another process has the table open it is refused and nothing is written.
TEST(IndexCreateTwoProcesses, RefusedWhileAnotherProcessHasTheTableOpen) {
    const Kind& k = KindNamed("FoxPro 2");
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto held = Open(dir, k);
        char c = 1;
        if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    auto d = Open(dir, k);
    for (const auto& [name, op] : std::vector<std::pair<const char*, Op>>{
             {"create", [](TableDriver& t) { t.CreateIndex(Def("", "NAME", "NAME"), nullptr); }},
             {"drop", [](TableDriver& t) { t.DropIndex(Def("", "NAME", "")); }}}) {
        try {
            op(*d);
            ADD_FAILURE() << name << " went ahead";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("open in another window or program"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
    c = 1;
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    d->CreateIndex(Def("", "NAME", "NAME"), nullptr);
    auto other = Open(dir, k);  // an open after it sees the new tag
    ASSERT_EQ(other->Orders().size(), 1u);
    EXPECT_EQ(Joined(other->CheckIndexes()), "");
}

// Cancelled while building: every file as it was.
TEST(IndexCreate, ACancelledBuildLeavesEveryFileAsItWas) {
    const Kind& k = KindNamed("FoxPro 2");
    testutil::TempDir dir;
    ResetFolder(dir.Path(), k.files);
    Progress progress;
    progress.Cancel();
    EXPECT_THROW(Open(dir, k)->CreateIndex(Def("", "NAME", "NAME"), &progress), Cancelled);
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == k.files);
}

}  // namespace
