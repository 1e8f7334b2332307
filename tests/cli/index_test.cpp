// reindex, check-index, --index and --order: what they report, and the
// errors for index files that cannot be used.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/table/driver.h"
#include "engine/xbase/index_keys.h"
#include "engine/xbase/index/single_key_index.h"
#include "tests/cli/cli_util.h"

using clitest::Cli;
using clitest::CliRun;
using testutil::TempDir;

namespace {

// The second folder places cities.ntx outside the table's folder. The file exists, so the error
// can only be about where it lies.
TEST(CliIndex, IndexFilesThatCannotBeUsedAreNamedInTheError) {
    TempDir dir, other;
    const std::string table = dir.File("cities.dbf");
    clitest::Cities().Write(table);
    testutil::WriteFileBytes(other.File("cities.ntx"), "");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"reindex", table}, 1, "", "Cannot reindex " + table + ": the table has no index files\n"},
        {{"check-index", table}, 0, table + " has no index files\n", ""},
        {{"dump", "--order", "CITY", table}, 1, "", "The table has no index order CITY (it has no index files)\n"},
        {{"count", "--index", dir.File("gone.cdx"), table}, 1, "",
         "Cannot open the index " + dir.File("gone.cdx") + ": there is no such file\n"},
        {{"info", "--index", other.File("cities.ntx"), table}, 1, "",
         "Cannot attach the index " + other.File("cities.ntx") + " to " + table +
             ": an index file must lie in the table's folder\n"},
    };
    // out and err are compared whole, so each message, including the paths it names, is fixed by
    // these cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // --order goes with the commands that list records only.
    CliRun r = Cli({"count", "--order", "CITY", table});
    // Status 2 marks wrong options, as in the other option refusals below; 1 marks a command that
    // ran and failed.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("count takes no --order"), std::string::npos);
}

TEST(CliIndex, AnIndexTheTableCannotKeepRightIsAFaultAndLeavesTheTableReadOnly) {
    TempDir dir;
    const std::string table = dir.File("cities.dbf");
    clitest::Cities().Write(table);
    // The file takes the table's own name, so it is found without --index and turns the table
    // read-only.
    testutil::WriteFileBytes(dir.File("cities.ndx"), std::string(1024, '\xFF'));  // no index of any kind
    CliRun check = Cli({"check-index", table});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("cities.ndx"), std::string::npos) << check.out;
    CliRun info = Cli({"info", table});
    EXPECT_NE(info.out.find("index-file: cities.ndx\n"), std::string::npos);
    EXPECT_NE(info.out.find("read-only: yes\n"), std::string::npos);
    CliRun reindex = Cli({"reindex", table});
    EXPECT_EQ(reindex.status, 1);
    // reindex must give both the read-only reason and the file behind it.
    EXPECT_NE(reindex.err.find("the table is read-only ("), std::string::npos) << reindex.err;
    EXPECT_NE(reindex.err.find("cities.ndx"), std::string::npos) << reindex.err;
    const std::string before = testutil::ReadFileBytes(table);
    EXPECT_EQ(Cli({"delete", "--all", table}).status, 1);
    // The refused delete is checked at the byte level, so a partial write would also fail the
    // test.
    EXPECT_EQ(testutil::ReadFileBytes(table), before);
}

// cities.dbf with an empty cities.ndx (its own name) on UPPER(CITY) and
// an empty ages.ntx (another name) on AGE.
void IndexedCities(const TempDir& dir) {
    clitest::Cities().Write(dir.File("cities.dbf"));
    // The table is opened only to supply its fields and code page to the index context. Both files
    // are built without a single record, although the table holds three.
    auto d = engine::OpenDbf(dir.File("cities.dbf"), engine::DbfFamily::dBASE);
    engine::IndexContext ctx;
    ctx.Fields = engine::XbaseFieldsOf(*d);
    ctx.Alias = "cities";
    ctx.Codepage = &d->Codepage();
    ctx.Writable = true;
    // The .ndx shares the table's name and is found by itself; ages.ntx must be named with --index
    // on every command that should see or keep it.
    engine::CreateNdx(dir.File("cities.ndx"), "UPPER(CITY)", ctx, false);
    engine::CreateNtx(dir.File("ages.ntx"), "AGE", ctx, false);
}

TEST(CliIndex, ReindexCheckAndListInIndexOrder) {
    TempDir dir;
    IndexedCities(dir);
    const std::string table = dir.File("cities.dbf"), ntx = dir.File("ages.ntx");
    // Empty indexes beside records: faulty until rebuilt.
    CliRun check = Cli({"check-index", "--index", ntx, table});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("cities.ndx: "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("ages.ntx: "), std::string::npos) << check.out;

    CliRun reindex = Cli({"reindex", "--index", ntx, table});
    EXPECT_EQ(reindex.status, 0) << reindex.err;
    // Each line names the file and its one tag. The tag takes the file's base name: cities.ndx
    // gives cities and ages.ntx gives ages.
    EXPECT_EQ(reindex.out, "rebuilt cities.ndx: cities\nrebuilt ages.ntx: ages\n");
    check = Cli({"check-index", "--index", ntx, table});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "no faults in cities.ndx ages.ntx\n");

    // Changes keep both right when the .ntx is named; the .ndx of the
    // table's own name is always kept right.
    EXPECT_EQ(Cli({"append", "--index", ntx, table}, "{\"CITY\": \"Berlin\", \"AGE\": 5}\n").status, 0);
    // The update moves Odesa's AGE key from 61 to 1, so the check that follows proves the .ntx
    // entry moved.
    EXPECT_EQ(Cli({"update", "--index", ntx, "--filter", "CITY='Odesa'", "--set", "{\"AGE\": 1}", table}).status, 0);
    EXPECT_EQ(Cli({"check-index", "--index", ntx, table}).status, 0);

    // The lambda collects each CITY value from dump lines. It skips the 8 characters of "CITY":"
    // and cuts at the next quote. An escaped quote ends the value early: Lviv \"old\" becomes Lviv
    // \, which is what the expected strings hold.
    auto cities = [](const std::string& jsonl) {
        std::string out;
        for (size_t at = 0; (at = jsonl.find("\"CITY\":\"", at)) != std::string::npos;) {
            at += 8;
            out += jsonl.substr(at, jsonl.find('"', at) - at) + ",";
        }
        return out;
    };
    // The order is asked for as CITIES while reindex listed the tag as cities, so the lookup here
    // does not depend on letter case.
    CliRun byName = Cli({"dump", "--order", "CITIES", table});
    EXPECT_EQ(byName.status, 0) << byName.err;
    // UPPER(CITY) order puts Berlin, Lviv and Odesa first. The last name's bytes lie above ASCII,
    // so it sorts after them.
    EXPECT_EQ(cities(byName.out), "Berlin,Lviv \\,Odesa,\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2,") << byName.out;
    // An order can be named as file:tag, the same form that info prints.
    CliRun byAge = Cli({"export", "--index", ntx, "--order", "ages.ntx:ages", "--format", "jsonl", table, "-"});
    EXPECT_EQ(byAge.status, 0) << byAge.err;
    // AGE order after the changes: Lviv (blank AGE), Odesa (1), Berlin (5), then the record with
    // AGE 30.
    EXPECT_EQ(cities(byAge.out), "Lviv \\,Odesa,Berlin,\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2,") << byAge.out;
    CliRun info = Cli({"info", "--index", ntx, table});
    // info gives the order as file:tag, then a tab, then the key expression. Without --order, the
    // default is the tag of the table's own .ndx.
    EXPECT_NE(info.out.find("order: cities.ndx:cities\tUPPER(CITY)\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("read-only: no\n"), std::string::npos) << info.out;
}

}  // namespace

namespace {

// index create and drop: a tag of the structural index and a single-key
// file, their lines, the order they give, and the refusals.
TEST(CliIndex, CreateAndDropTagsAndFiles) {
    TempDir dir;
    const std::string table = dir.File("cities.dbf");
    clitest::Cities().Write(table);
    // The tag name byage is given in lower case and reported as BYAGE. A dBASE table with no
    // structural index gets cities.mdx made for the tag.
    CliRun r = Cli({"index", "create", table, "--tag", "byage", "--key", "STR(AGE,3)+CITY", "--descending"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created cities.mdx:BYAGE\n");
    EXPECT_EQ(Cli({"check-index", table}).out, "no faults in cities.mdx\n");
    // With --file, the new single-key file's tag takes the file's base name, names.
    r = Cli({"index", "create", table, "--file", "names.ndx", "--key", "UPPER(CITY)"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created names.ndx:names\n");
    CliRun byAge = Cli({"dump", "--order", "BYAGE", table});
    EXPECT_EQ(byAge.status, 0) << byAge.err;
    CliRun byAgeNdx = Cli({"dump", "--index", dir.File("names.ndx"), "--order", "names", table});
    EXPECT_EQ(byAgeNdx.status, 0) << byAgeNdx.err;

    struct Case {
        std::vector<std::string> args;
        int status;
        // The expected message is only a fragment. Status 1 marks a key or tag that is refused;
        // status 2 marks an option set that the command does not accept.
        std::string err;  // a part of it
    } cases[] = {
        {{"index", "create", table, "--tag", "X", "--key", "UPPER(CITY"}, 1, "at its end"},
        {{"index", "create", table, "--tag", "BYAGE", "--key", "CITY"}, 1, "has a tag of that name already"},
        {{"index", "create", table, "--key", "CITY"}, 2, "needs --tag"},
        {{"index", "create", table, "--tag", "X"}, 2, "needs --key"},
        {{"index", "drop", table, "--tag", "X", "--unique"}, 2, "takes only --tag and --file"},
        {{"index", "rename", table}, 2, "create or drop"},
        {{"index", "drop", table, "--tag", "NOPE"}, 1, "its tags: BYAGE"},
    };
    for (const auto& c : cases) {
        // Each case is labelled by its last argument.
        SCOPED_TRACE(c.args.back());
        CliRun x = Cli(c.args);
        EXPECT_EQ(x.status, c.status);
        EXPECT_NE(x.err.find(c.err), std::string::npos) << x.err;
    }
    // byage in lower case finds BYAGE. Dropping the only tag removes cities.mdx altogether, as the
    // next check shows.
    r = Cli({"index", "drop", table, "--tag", "byage"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dropped cities.mdx:BYAGE\n");
    EXPECT_FALSE(engine::PathExists(dir.File("cities.mdx")));
    r = Cli({"index", "drop", table, "--file", "names.ndx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dropped names.ndx:names\n");
    EXPECT_FALSE(engine::PathExists(dir.File("names.ndx")));
    // Once both are dropped, the table has no index files left.
    EXPECT_EQ(Cli({"check-index", table}).out, table + " has no index files\n");
}

}  // namespace

namespace {

// create --index: the new table has its structural index with the tags;
// a refused tag leaves no table behind.
TEST(CliIndex, CreateWithAStructuralIndex) {
    TempDir dir;
    struct Case {
        const char* format;
        const char* index;
    } cases[] = {{"foxpro2", "people.cdx"}, {"vfp", "people.cdx"}, {"dbase4", "people.mdx"}, {"dbase7", "people.mdx"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The folder is emptied between formats because each case writes people.dbf and its index
        // under the same names.
        for (const auto& e : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(e.path());
        const std::string table = dir.File("people.dbf");
        // --index takes NAME=EXPR pairs separated by ";", and blanks around "=" are accepted
        // ("UNAME = UPPER(NAME)").
        CliRun r = Cli({"create", "--format", c.format, "--fields", "ID N(6,0); NAME C(20)", "--index",
                        "ID=ID; UNAME = UPPER(NAME)", table});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(engine::PathExists(dir.File(c.index)));
        EXPECT_EQ(Cli({"append", table}, "{\"ID\": 2, \"NAME\": \"b\"}\n{\"ID\": 1, \"NAME\": \"A\"}\n").status, 0);
        EXPECT_EQ(Cli({"check-index", table}).out, std::string("no faults in ") + c.index + "\n");
        CliRun byName = Cli({"dump", "--order", "UNAME", table});
        // "b" is appended before "A". UPPER makes the keys "B" and "A", so A comes first.
        EXPECT_EQ(byName.out, "{\"ID\":1,\"NAME\":\"A\"}\n{\"ID\":2,\"NAME\":\"b\"}\n") << byName.err;
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove(e.path());
    CliRun bad = Cli({"create", "--format", "vfp", "--fields", "ID N(6,0)", "--index", "ID=ID; X=NOFIELD",
                      dir.File("people.dbf")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("no field NOFIELD"), std::string::npos) << bad.err;
    // A tag on a missing field refuses the whole create: neither the table nor an index file is
    // left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    CliRun paradox = Cli({"create", "--format", "paradox7", "--fields", "ID I", "--index", "ID=ID", dir.File("p.db")});
    EXPECT_EQ(paradox.status, 1);
    // A Paradox table with --index is refused with status 1 and leaves nothing behind; its message
    // is not checked.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace

namespace {

// A keyed Paradox table from the command line, its secondary indexes made,
// used for an order, checked and dropped.
TEST(CliIndex, ParadoxSecondaryIndexesCreatedUsedAndDropped) {
    TempDir dir;
    const std::string table = dir.File("towns.db");
    ASSERT_EQ(Cli({"create", "--format", "paradox7", "--fields", "ID I; CITY A(12); QTY I", "--key", "ID", table}).status, 0);
    ASSERT_EQ(Cli({"append", table}, "{\"ID\": 1, \"CITY\": \"Oslo\", \"QTY\": 3}\n"
                                     "{\"ID\": 2, \"CITY\": \"Bergen\", \"QTY\": 1}\n"
                                     "{\"ID\": 3, \"CITY\": \"Aalborg\", \"QTY\": 2}\n")
                  .status,
              0);
    // --fields without --tag makes a single-field secondary index, named after the field CITY.
    CliRun made = Cli({"index", "create", table, "--fields", "CITY"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "created towns.x02:CITY\n");
    // An index on more than one field takes its name from --tag. The one at "QTY, ID" below has no
    // --tag and is refused with "needs a name".
    made = Cli({"index", "create", table, "--fields", "QTY, CITY", "--tag", "ByQty"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "created towns.xg0:ByQty\n");
    CliRun ordered = Cli({"dump", "--order", "CITY", table});
    EXPECT_EQ(ordered.status, 0) << ordered.err;
    EXPECT_LT(ordered.out.find("Aalborg"), ordered.out.find("Bergen"));
    // The records were appended as Oslo, Bergen, Aalborg (ID 1, 2, 3), so the alphabetical result
    // comes from the CITY index and not from the key.
    EXPECT_LT(ordered.out.find("Bergen"), ordered.out.find("Oslo"));
    EXPECT_EQ(Cli({"check-index", table}).status, 0);
    CliRun refused = Cli({"index", "create", table, "--fields", "QTY, ID"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("needs a name"), std::string::npos) << refused.err;
    CliRun dropped = Cli({"index", "drop", table, "--tag", "ByQty"});
    EXPECT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_EQ(dropped.out, "dropped towns.xg0:ByQty\n");
    dropped = Cli({"index", "drop", table, "--file", "towns.x02"});
    EXPECT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("towns.x02")));
    // After the drop, both towns.x02 and towns.y02 must be absent.
    EXPECT_FALSE(std::filesystem::exists(dir.File("towns.y02")));
}

}  // namespace

namespace {

// create --tag: a tag with FOR, UNIQUE and DESCENDING built with the table;
// a tag that cannot be read or built leaves nothing behind.
TEST(CliIndex, CreateWithTagsOfEveryKind) {
    for (const char* format : {"dbase4", "foxpro2", "vfp"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        const std::string table = dir.File("people.dbf");
        // BIG keeps only IDs above 1, with one record per key. "descending" is written in lower
        // case and is still read as the option.
        CliRun r = Cli({"create", "--format", format, "--fields", "ID N(6,0); NAME C(20)", "--tag",
                        "BIG=ID FOR ID > 1 UNIQUE", "--tag", "dname = UPPER(NAME) descending", table});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Cli({"append", table}, "{\"ID\": 2, \"NAME\": \"b\"}\n{\"ID\": 1, \"NAME\": \"A\"}\n"
                                         "{\"ID\": 3, \"NAME\": \"c\"}\n{\"ID\": 3, \"NAME\": \"d\"}\n")
                      .status,
                  0);
        EXPECT_EQ(Cli({"check-index", table}).status, 0);
        // ID 1 fails the FOR condition. Of the two ID 3 records, only the first appended (c) stays
        // under UNIQUE, which leaves b then c.
        EXPECT_EQ(Cli({"dump", "--order", "BIG", table}).out,
                  "{\"ID\":2,\"NAME\":\"b\"}\n{\"ID\":3,\"NAME\":\"c\"}\n");
        // DNAME is asked for in upper case although dname was given. Keys D, C, B, A are listed in
        // descending order.
        EXPECT_EQ(Cli({"dump", "--order", "DNAME", table}).out,
                  "{\"ID\":3,\"NAME\":\"d\"}\n{\"ID\":3,\"NAME\":\"c\"}\n{\"ID\":2,\"NAME\":\"b\"}\n{\"ID\":1,\"NAME\":\"A\"}\n");
    }
    const struct {
        const char* format;
        const char* tag;
        const char* says;
    } refused[] = {
        {"dbase4", "X=NOFIELD", "NOFIELD"},
        {"dbase4", "NOEQUALS", "NAME=EXPR"},
        {"dbase4", "TOOLONGTAGNAME=ID", "up to 10"},
        {"dbase4", "C=ID CANDIDATE", "candidate"},
        {"dbase3", "ID=ID", "no structural index"},
        {"vfp", "X=ID FOR NAME", "true or false"},
    };
    // Each refusal's message must carry its fragment. Examples: the tag name TOOLONGTAGNAME has 14
    // characters against "up to 10", dbase3 has no structural index, and FOR NAME is not true or
    // false.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.tag);
        TempDir dir;
        CliRun r = Cli({"create", "--format", c.format, "--fields", "ID N(6,0); NAME C(20)", "--tag", c.tag,
                        dir.File("people.dbf")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // An empty folder shows that a refused tag leaves no table and no partial index.
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    }
}

}  // namespace
