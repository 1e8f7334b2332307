// varnock-cli export: the command line reaches the export library, honours
// --filter, and fails with one line.
#include <gtest/gtest.h>

#include "tests/cli/cli_util.h"

using testutil::TempDir;

using clitest::Cli;
using clitest::CliRun;
using clitest::Cities;

// Each case sends export to standard output ("-") and compares the bytes exactly. In the CSV case,
// Cities() holds three records: CR LF ends each line, a null cell is left empty, and a quote
// inside a quoted cell is doubled.
TEST(CliExport, WritesTheFilteredViewToEachFileFormat) {
    TempDir dir;
    Cities().Write(dir.File("c.dbf"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"export", "--format", "jsonl", "--filter", "AGE>'40'", dir.File("c.dbf"), "-"},
         "{\"CITY\":\"Odesa\",\"AGE\":61,\"PRICE\":-1.50,\"BORN\":\"2000-12-31\",\"OK\":false}\n"},
        {{"export", "--format", "csv", "--values", "neutral", "--separator", ";", dir.File("c.dbf"), "-"},
         "CITY;AGE;PRICE;BORN;OK\r\nКиев;30;9.99;1990-02-01;true\r\n\"Lviv \"\"old\"\"\";;;;\r\n"
         "Odesa;61;-1.50;2000-12-31;false\r\n"},
    };
    for (const Case& c : cases) {
        // c.args[2] is the format name, because every args list begins "export", "--format", so a
        // failure is labelled by its format.
        SCOPED_TRACE(c.args[2]);
        CliRun r = Cli(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // jsonl to standard output is what dump writes.
    EXPECT_EQ(Cli({"export", "--format", "jsonl", dir.File("c.dbf"), "-"}).out, Cli({"dump", dir.File("c.dbf")}).out);
}

TEST(CliExport, SqliteTargetHoldsTheRecordsAndAnExistingTableIsRefused) {
    TempDir dir;
    Cities().Write(dir.File("c.dbf"));
    std::string db = dir.File("out.sqlite");
    CliRun r = Cli({"export", "--format", "sqlite", dir.File("c.dbf"), db});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out;
    // The sqlite3 tool must be on the PATH. The table is named "c" after the source's base name,
    // order by rowid keeps the insertion order, and null values print as nothing between the bars.
    ASSERT_EQ(testutil::RunCommand("sqlite3 " + db + " 'select CITY, AGE, PRICE from c order by rowid'", &out), 0);
    EXPECT_EQ(out, "Киев|30|9.99\nLviv \"old\"||\nOdesa|61|-1.5\n");
    r = Cli({"export", "--format", "sqlite", dir.File("c.dbf"), db});
    EXPECT_EQ(r.status, 1);
    // The one newline in err must be its last character, so the refusal is a single line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    r = Cli({"export", "--format", "sqlite", "--if-exists", "append", dir.File("c.dbf"), db});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(testutil::RunCommand("sqlite3 " + db + " 'select count(*) from c'", &out), 0);
    // The append run adds the three records again: 3 + 3 = 6.
    EXPECT_EQ(out, "6\n");
}
