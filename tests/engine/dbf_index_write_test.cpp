// Index files kept right by the dBASE / FoxPro driver: every post, append
// and delete plans the pages of every index before writing anything and
// writes them in the record's journaled change; a key an index refuses
// changes nothing; a file replaced while open refuses the post; files that
// cannot be kept right leave the table read-only with the reason. The flat
// test index (dbf_index_test_util.h) shows the wiring on a file whose truth
// is easy to see.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/table/driver.h"
#include "engine/io/journal.h"
#include "engine/core/messages.h"
#include "engine/table/table.h"
#include "tests/engine/dbf_index_test_util.h"
#include "tests/engine/dbf_test_util.h"
#include "tests/support/cdxwriter.h"

using namespace engine;
using dbfindex::FlatIndex;

namespace {

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

using IndexList = std::vector<std::pair<std::string, std::string>>;  // file name, bytes

// people.dbf (FoxPro 2: NAME C10, AGE N3) with flat indexes beside it.
struct Indexed {
    dbfindex::FlatIndexes opener;
    testutil::TempDir dir;
    std::string path = dir.File("people.dbf");
    OpenOptions options;

    explicit Indexed(const IndexList& indexes = {
                         {"names.tix", FlatIndex::Make("UPPER(NAME)", 10)}}) {
        testutil::WriteFileBytes(path, dbftest::MakeTable(0x03, {{"NAME", 'C', 10}, {"AGE", 'N', 3}},
                                                          {" Mike       40", " anna       17", " Zoe        33",
                                                           " bob        25", " Carl       61"}));
        for (const auto& [name, bytes] : indexes) {
            testutil::WriteFileBytes(dir.File(name), bytes);
            options.Indexes.push_back(dir.File(name));
        }
        if (!indexes.empty()) Open()->Reindex();
    }
    std::unique_ptr<TableDriver> Open() const { return OpenDbf(path, DbfFamily::FoxPro, options); }
};

FieldChanges Row(TableDriver& d, std::optional<std::string> name, std::optional<int> age = std::nullopt) {
    FieldChanges ch(d.Fields().size());
    if (name) ch[0] = Value::MakeText(*name);
    if (age) ch[1] = Value::MakeInt(*age);
    return ch;
}

// The NAME of every slot of order `order`, in index order.
std::vector<std::string> NamesInOrder(TableDriver& d, size_t order) {
    std::vector<std::string> out;
    std::vector<uint8_t> rec(d.RecordSize());
    d.ForEachInOrder(order, [&](uint32_t slot) {
        d.ReadRecord(slot, rec.data());  // deleted records are read too
        out.push_back(d.GetValue(rec.data(), 0).s);
        return true;
    });
    return out;
}

TEST(DbfIndexWrites, PostsAppendsAndDeletesKeepEveryIndexRight) {
    // A plain key, a FOR clause on a field and one on DELETED().
    Indexed t({{"names.tix", FlatIndex::Make("UPPER(NAME)", 10)},
               {"adults.tix", FlatIndex::Make("NAME", 10, false, "AGE >= 18")},
               {"live.tix", FlatIndex::Make("STR(AGE,3)", 3, false, ".NOT.DELETED()")}});
    auto d = t.Open();
    ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    ASSERT_EQ(d->Orders().size(), 3u);
    EXPECT_EQ(d->Orders()[1].Name, "adults");
    EXPECT_EQ(d->Orders()[1].IndexFile, "adults.tix");
    EXPECT_EQ(d->Orders()[1].ForExpression, "AGE >= 18");
    auto companions = d->Facts().Companions;
    EXPECT_NE(std::find(companions.begin(), companions.end(), "live.tix"), companions.end());
    EXPECT_EQ(NamesInOrder(*d, 0), (std::vector<std::string>{"anna", "bob", "Carl", "Mike", "Zoe"}));

    struct Step {
        const char* what;
        std::function<void(TableDriver&)> change;
        std::vector<std::string> names, adults;
    } steps[] = {
        {"key change across the order", [](TableDriver& d) { d.Update(4, Row(d, "Aaron")); },
         {"Aaron", "anna", "bob", "Mike", "Zoe"}, {"Aaron", "Mike", "Zoe", "bob"}},
        {"into a FOR clause", [](TableDriver& d) { d.Update(1, Row(d, std::nullopt, 18)); },
         {"Aaron", "anna", "bob", "Mike", "Zoe"}, {"Aaron", "Mike", "Zoe", "anna", "bob"}},
        {"out of a FOR clause", [](TableDriver& d) { d.Update(0, Row(d, std::nullopt, 9)); },
         {"Aaron", "anna", "bob", "Mike", "Zoe"}, {"Aaron", "Zoe", "anna", "bob"}},
        {"append", [](TableDriver& d) { d.Append(Row(d, "Beth", 50)); },
         {"Aaron", "anna", "Beth", "bob", "Mike", "Zoe"}, {"Aaron", "Beth", "Zoe", "anna", "bob"}},
        {"delete: the record stays unless the FOR clause drops it", [](TableDriver& d) { d.Delete(2); },
         {"Aaron", "anna", "Beth", "bob", "Mike", "Zoe"}, {"Aaron", "Beth", "Zoe", "anna", "bob"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change(*d);
        EXPECT_EQ(Joined(d->CheckIndexes()), "");
        EXPECT_EQ(NamesInOrder(*d, 0), s.names);
        EXPECT_EQ(NamesInOrder(*d, 1), s.adults);
        // Another open sees the same: nothing is kept in memory only.
        EXPECT_EQ(Joined(t.Open()->CheckIndexes()), "");
    }
    std::vector<std::string> live;
    d->ForEachInOrder(2, [&](uint32_t slot) { return live.push_back(std::to_string(slot)), true; });
    EXPECT_EQ(live, (std::vector<std::string>{"0", "1", "3", "5", "4"}));  // by age; slot 2 deleted

    // A change that touches no key writes no index page.
    const std::string before = testutil::ReadFileBytes(t.dir.File("names.tix"));
    d->Update(3, Row(*d, std::nullopt, 26));
    EXPECT_EQ(testutil::ReadFileBytes(t.dir.File("names.tix")), before);
}

TEST(DbfIndexWrites, AKeyTheIndexRefusesChangesNoFile) {
    Indexed t({{"names.tix", FlatIndex::Make("UPPER(NAME)", 10)},
               {"unique.tix", FlatIndex::Make("UPPER(NAME)", 10, true)}});
    auto d = t.Open();
    const auto folder = testutil::FolderBytes(t.dir.Path());
    // The second index refuses after the first has planned its change.
    EXPECT_THROW(d->Update(0, Row(*d, "ZOE")), Error);
    EXPECT_THROW(d->Append(Row(*d, "bob", 1)), Error);
    EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == folder);
    d->Update(0, Row(*d, "Mikey"));
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
}

TEST(DbfIndexWrites, AnIndexFileReplacedWhileOpenRefusesThePost) {
    Indexed t;
    auto d = t.Open();
    const std::string index = t.dir.File("names.tix");
    const std::string bytes = testutil::ReadFileBytes(index);
    std::filesystem::remove(index);
    testutil::WriteFileBytes(index, bytes);  // same bytes, another file
    const auto folder = testutil::FolderBytes(t.dir.Path());
    try {
        d->Update(0, Row(*d, "Other"));
        ADD_FAILURE() << "the post went ahead";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), TableReplacedMessage(index));
    }
    EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == folder);
}

TEST(DbfIndexWrites, ReindexWritesEveryIndexFromTheRecords) {
    Indexed t;
    const std::string index = t.dir.File("names.tix");
    const std::string good = testutil::ReadFileBytes(index);
    testutil::WriteFileBytes(index, FlatIndex::Make("UPPER(NAME)", 10));  // no keys at all
    auto d = t.Open();
    EXPECT_NE(Joined(d->CheckIndexes()), "");
    EXPECT_EQ(Joined(d->CheckIndexes()).rfind("names.tix: ", 0), 0u);  // sentences name the file
    d->Reindex();
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
    EXPECT_EQ(testutil::ReadFileBytes(index), good);
}

TEST(DbfIndexOpen, AttachedFilesMustExistAndLieInTheTablesFolder) {
    Indexed t(IndexList{});
    testutil::TempDir other;
    testutil::WriteFileBytes(other.File("names.tix"), FlatIndex::Make("NAME", 10));
    struct Case {
        std::string file, message;
    } cases[] = {
        {t.dir.File("gone.tix"), "Cannot open the index " + t.dir.File("gone.tix") + ": there is no such file"},
        {other.File("names.tix"), "Cannot attach the index " + other.File("names.tix") + " to " + t.path +
                                      ": an index file must lie in the table's folder"},
    };
    for (const auto& c : cases) {
        OpenOptions o;
        o.Indexes = {c.file};
        try {
            OpenDbf(t.path, DbfFamily::FoxPro, o);
            ADD_FAILURE() << c.file << " was attached";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The same folder by another path is the table's folder.
    testutil::WriteFileBytes(t.dir.File("names.tix"), FlatIndex::Make("NAME", 10));
    std::filesystem::create_directory(t.dir.File("sub"));
    OpenOptions o;
    o.Indexes = {t.dir.File("sub/../names.tix")};
    auto d = OpenDbf(t.path, DbfFamily::FoxPro, o);
    d->Reindex();  // the journal names the file from the table's folder
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
}

TEST(DbfIndexOpen, IndexesThatCannotBeKeptRightLeaveTheTableReadOnlyWithTheReason) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;  // a part of the one reason given
    } cases[] = {
        {"a function the evaluator does not know", FlatIndex::Make("MYKEY(NAME)", 10), "names.tix, tag names:"},
        {"a field the table lacks", FlatIndex::Make("UPPER(SURNAME)", 10), "SURNAME"},
        {"a damaged header", std::string(200, 'x'), "names.tix is not a flat index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Indexed t(IndexList{});
        testutil::WriteFileBytes(t.dir.File("names.tix"), c.bytes);
        t.options.Indexes = {t.dir.File("names.tix")};
        auto d = t.Open();
        EXPECT_TRUE(d->ReadOnly());
        ASSERT_EQ(d->ReadOnlyReasons().size(), 1u) << Joined(d->ReadOnlyReasons());
        EXPECT_NE(d->ReadOnlyReasons()[0].find(c.reason), std::string::npos) << d->ReadOnlyReasons()[0];
        EXPECT_TRUE(d->Orders().empty());
        EXPECT_THROW(d->Update(0, Row(*d, "x")), Error);
    }
}

// The same with the formats' own files beside a FoxPro or dBASE table.
TEST(DbfIndexOpen, FormatFilesThatCannotBeKeptRightLeaveTheTableReadOnlyNamingThem) {
    const std::string cdx = testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10}, {"ODD", "MYUDF(NAME)", "", 10}});
    // The second tag's header (after the file header and the first tag's
    // header and root) names a collation sequence, as Visual FoxPro writes it.
    std::string collated = testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 10}, {"GEN", "NAME", "", 10}});
    collated.replace(5 * 512 + 200, 7, "GENERAL");
    struct Case {
        const char* what;
        std::string file, bytes;
        std::vector<std::string> named;  // parts of the one reason
    } cases[] = {
        {"a user-defined function in a .cdx tag", "people.cdx", cdx, {"people.cdx", "ODD", "MYUDF"}},
        {"a collation other than byte order", "people.cdx", collated, {"people.cdx", "GEN", "GENERAL"}},
        {"a .cdx cut short", "people.cdx", cdx.substr(0, 700), {"people.cdx"}},
        {"a .cdx of garbage", "people.cdx", std::string(4096, '\x5A'), {"people.cdx"}},
        {"an .mdx of garbage", "people.mdx", std::string(4096, '\x5A'), {"people.mdx"}},
        {"an empty .ntx", "people.ntx", "", {"people.ntx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Indexed t(IndexList{});
        if (c.file != "people.ntx") {
            std::string bytes = testutil::ReadFileBytes(t.path);
            bytes[28] = 1;  // a structural index
            testutil::WriteFileBytes(t.path, bytes);
        }
        testutil::WriteFileBytes(t.dir.File(c.file), c.bytes);
        const auto folder = testutil::FolderBytes(t.dir.Path());
        auto d = t.Open();
        EXPECT_TRUE(d->ReadOnly());
        ASSERT_EQ(d->ReadOnlyReasons().size(), 1u) << Joined(d->ReadOnlyReasons());
        for (const auto& part : c.named)
            EXPECT_NE(d->ReadOnlyReasons()[0].find(part), std::string::npos) << d->ReadOnlyReasons()[0];
        EXPECT_EQ(Joined(d->CheckIndexes()), Joined(d->ReadOnlyReasons()));  // check-index names it too
        EXPECT_THROW(d->Append(Row(*d, "x")), Error);
        EXPECT_TRUE(testutil::FolderBytes(t.dir.Path()) == folder);
    }
}

TEST(DbfIndexOpen, AStructuralIndexAnnouncedButMissingLeavesTheTableReadOnly) {
    testutil::TempDir dir;
    std::string bytes = dbftest::MakeTable(0x30, {{"NAME", 'C', 10}}, {" a"}, 0x03, true);
    bytes[28] = 0x01;
    testutil::WriteFileBytes(dir.File("PEOPLE.DBF"), bytes);
    auto d = OpenDbf(dir.File("PEOPLE.DBF"), DbfFamily::FoxPro);
    EXPECT_EQ(Joined(d->ReadOnlyReasons()), "the header announces a structural index PEOPLE.CDX, which is missing\n");
}

TEST(DbfIndexOpen, AnIndexFileThatCannotBeWrittenLeavesTheTableReadOnly) {
    Indexed t;
    // Run as an ordinary user, for whom permissions count.
    ::chmod(t.dir.Path().c_str(), 0755);
    ::chmod(t.path.c_str(), 0666);
    ::chmod(t.dir.File("names.tix").c_str(), 0444);
    int code = testutil::RunInChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
        auto d = t.Open();
        if (!d->ReadOnly() || Joined(d->ReadOnlyReasons()) != "names.tix is not writable\n") _exit(3);
        if (d->Orders().size() != 1) _exit(4);  // still offered for browsing
    });
    EXPECT_EQ(code, 0);
}

// FoxPro locks records of a table with a structural .cdx at 0x7FFFFFFE
// minus the record number; its programs and ours must see each other's.
TEST(DbfIndexOpen, AFoxProTableWithAStructuralIndexLocksRecordsAsFoxProDoes) {
    testutil::TempDir dir;
    std::string bytes = dbftest::MakeTable(0x30, {{"NAME", 'C', 10}}, {" a", " b"}, 0x03, true);
    bytes[28] = 0x01;
    testutil::WriteFileBytes(dir.File("t.dbf"), bytes);
    testutil::WriteFileBytes(dir.File("t.cdx"), testutil::EmptyCdx({{"NAME", "NAME", "", 10}}));
    auto d = OpenDbf(dir.File("t.dbf"), DbfFamily::FoxPro);
    ASSERT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    File other;
    other.Open(dir.File("t.dbf"), true);
    ASSERT_TRUE(other.TryLock(0x7FFFFFFEull - 2, 1, true));  // record 2
    EXPECT_NO_THROW(d->Lock(0));
    try {
        d->Lock(1);
        ADD_FAILURE() << "record 2 was locked twice";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), kRecordLocked);
    }
    EXPECT_FALSE(other.TryLock(0x7FFFFFFEull - 1, 1, true));  // ours, as FoxPro sees it
    d->Reindex();
    EXPECT_EQ(Joined(d->CheckIndexes()), "");
}

// Table: records in index order, also under a filter; a posted record moves
// to the row of its new key and stays current.
TEST(DbfIndexOrder, TheTableShowsRecordsInIndexOrder) {
    Indexed t;
    Table table;
    table.SetDatabaseName(t.dir.Path() + "/");
    table.SetTableName("people.dbf");
    table.SetOpenOptions(t.options);
    table.Open();
    ASSERT_EQ(table.Orders().size(), 1u);
    auto names = [&] {
        std::vector<std::string> out;
        for (int r = 0; r < table.RecordCount(); ++r) out.push_back(table.GetText(r, 0));
        return out;
    };
    table.SetOrder(0);
    EXPECT_EQ(names(), (std::vector<std::string>{"anna", "bob", "Carl", "Mike", "Zoe"}));
    table.SetFilter("AGE>'20'");
    table.SetFiltered(true);
    EXPECT_EQ(names(), (std::vector<std::string>{"bob", "Carl", "Mike", "Zoe"}));
    table.MoveTo(2);  // Mike
    table.Edit();
    table.SetText(0, "Adam");
    table.Post();
    EXPECT_EQ(names(), (std::vector<std::string>{"Adam", "bob", "Carl", "Zoe"}));
    EXPECT_EQ(table.RecNo(), 0);  // the cursor stays on its record
    table.SetOrder(0);
    EXPECT_EQ(names(), (std::vector<std::string>{"Adam", "bob", "Carl", "Zoe"}));
    EXPECT_EQ(table.RecNo(), 0);
    table.Sort(1, SortOrder::Descending);
    EXPECT_EQ(table.CurrentOrder(), -1);
    EXPECT_EQ(Joined(table.CheckIndexes()), "");
}

}  // namespace
