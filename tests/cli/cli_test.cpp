// varnock-cli's contract: output formats, exit status and the one-line error.
#include <gtest/gtest.h>

#include "tests/cli/cli_util.h"

using testutil::TempDir;

using clitest::Cli;
using clitest::CliRun;
using clitest::Cities;

TEST(Cli, FieldsListsNameTypeAndSize) {
    TempDir dir;
    Cities().Write(dir.File("c.dbf"));
    CliRun r = Cli({"fields", dir.File("c.dbf")});
    ASSERT_EQ(r.status, 0) << r.err;
    // N(3) with no decimals lists as ftSmallint and N(8,2) as ftFloat, both with size 0. Only the
    // character field reports its width.
    EXPECT_EQ(r.out, "CITY\tftString\t20\nAGE\tftSmallint\t0\nPRICE\tftFloat\t0\nBORN\tftDate\t0\nOK\tftBoolean\t0\n");
    EXPECT_EQ(r.err, "");
}

TEST(Cli, DumpWritesJsonLinesInFieldOrder) {
    TempDir dir;
    Cities().Write(dir.File("c.dbf"));
    CliRun r = Cli({"dump", dir.File("c.dbf")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The cp1251 bytes of the first CITY come out as UTF-8. Blank values and a blank logical
    // become null, and the embedded quotes are escaped for JSON.
    EXPECT_EQ(r.out,
              "{\"CITY\":\"Киев\",\"AGE\":30,\"PRICE\":9.99,\"BORN\":\"1990-02-01\",\"OK\":true}\n"
              "{\"CITY\":\"Lviv \\\"old\\\"\",\"AGE\":null,\"PRICE\":null,\"BORN\":null,\"OK\":null}\n"
              "{\"CITY\":\"Odesa\",\"AGE\":61,\"PRICE\":-1.50,\"BORN\":\"2000-12-31\",\"OK\":false}\n");
}

TEST(Cli, FailuresExitOneWithOneLineOnStderr) {
    TempDir dir;
    testutil::WriteFileBytes(dir.File("junk.dbf"), std::string(100, '\x07'));
    // A missing file, a file of junk bytes and a directory each make the command fail.
    std::vector<std::vector<std::string>> cases = {
        {"fields", dir.File("missing.dbf")},
        {"dump", dir.File("junk.dbf")},
        {"count", dir.File("missing.dbf")},
        {"info", dir.File("junk.dbf")},
        {"count", dir.Path()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        CliRun r = Cli(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        // The only newline is the last character, so the error is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST(Cli, RefusedFilterPrintsTheReadersMessage) {
    TempDir dir;
    Cities().Write(dir.File("c.dbf"));
    CliRun r = Cli({"dump", "--filter", "CITY='Kiev' AND", dir.File("c.dbf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Expression expected but nothing found\n");
    r = Cli({"dump", "--filter", "XYZ='1'", dir.File("c.dbf")});
    EXPECT_EQ(r.err, "Data: Field 'XYZ' not found\n");
}

TEST(Cli, FilterSelectsRecordsUnderTheLocalesSettings) {
    TempDir dir;
    Cities().Write(dir.File("c.dbf"));
    // Under a Russian locale the decimal separator is a comma, so '9,99' parses. Odesa's -1.50
    // passes the PRICE test and Киев passes by name.
    CliRun r = Cli({"dump", "--filter", "PRICE<'9,99' OR [CITY]='Киев'", dir.File("c.dbf")}, "", "LANG=ru_RU.UTF-8 LC_ALL=");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"CITY\":\"Киев\",\"AGE\":30,\"PRICE\":9.99,\"BORN\":\"1990-02-01\",\"OK\":true}\n"
              "{\"CITY\":\"Odesa\",\"AGE\":61,\"PRICE\":-1.50,\"BORN\":\"2000-12-31\",\"OK\":false}\n");
    // The same locale refuses a dot as the decimal separator.
    r = Cli({"dump", "--filter", "PRICE<'9.99'", dir.File("c.dbf")}, "", "LANG=ru_RU.UTF-8 LC_ALL=");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "'9.99' is not a valid floating point value\n");
    // Under a German locale the date literal is read day first, so only the record born in 2000
    // matches.
    r = Cli({"dump", "--filter", "BORN>=01.01.2000", dir.File("c.dbf")}, "", "LANG=de_DE.UTF-8 LC_ALL=");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"CITY\":\"Odesa\",\"AGE\":61,\"PRICE\":-1.50,\"BORN\":\"2000-12-31\",\"OK\":false}\n");
}

TEST(Cli, DumpWritesNumbersWithTheDigitsTheFileHolds) {
    TempDir dir;
    testutil::DbfFixture f;
    f.version = 0x03;
    f.columns = {{"F", 'F', 20, 18}, {"N", 'N', 12, 2}, {"S", 'N', 6, 3}};
    f.records = {{"1.234567890123460000", "      -12.50", "  .500"}, {"", "0.10", "-0.000"}};
    f.Write(dir.File("n.dbf"));
    CliRun r = Cli({"dump", dir.File("n.dbf")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Valid JSON numbers that keep every stored digit, trailing zeros too.
    EXPECT_EQ(r.out,
              "{\"F\":1.234567890123460000,\"N\":-12.50,\"S\":0.500}\n"
              "{\"F\":null,\"N\":0.10,\"S\":0.000}\n");
}
