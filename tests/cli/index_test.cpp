// reindex, check-index, --index and --order: what they report, and the
// errors for index files that cannot be used.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/cli_util.h"

using clitest::Cli;
using clitest::CliRun;
using testutil::TempDir;

namespace {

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // --order goes with the commands that list records only.
    CliRun r = Cli({"count", "--order", "CITY", table});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("count takes no --order"), std::string::npos);
}

TEST(CliIndex, AnIndexTheTableCannotKeepRightIsAFaultAndLeavesTheTableReadOnly) {
    TempDir dir;
    const std::string table = dir.File("cities.dbf");
    clitest::Cities().Write(table);
    testutil::WriteFileBytes(dir.File("cities.ndx"), std::string(1024, '\xFF'));  // no index of any kind
    CliRun check = Cli({"check-index", table});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("cities.ndx"), std::string::npos) << check.out;
    CliRun info = Cli({"info", table});
    EXPECT_NE(info.out.find("index-file: cities.ndx\n"), std::string::npos);
    EXPECT_NE(info.out.find("read-only: yes\n"), std::string::npos);
    CliRun reindex = Cli({"reindex", table});
    EXPECT_EQ(reindex.status, 1);
    EXPECT_NE(reindex.err.find("the table is read-only ("), std::string::npos) << reindex.err;
    EXPECT_NE(reindex.err.find("cities.ndx"), std::string::npos) << reindex.err;
    const std::string before = testutil::ReadFileBytes(table);
    EXPECT_EQ(Cli({"delete", "--all", table}).status, 1);
    EXPECT_EQ(testutil::ReadFileBytes(table), before);
}

}  // namespace
