// varnock-cli create: a new table of every format filled by append and
// listed by dump, and the command line's refusals.
#include <gtest/gtest.h>

#include "tests/cli/cli_util.h"

using clitest::Cli;

namespace {

TEST(CliCreate, EveryFormatThenAppendThenDump) {
    struct Case {
        const char* format;
        const char* file;
        const char* fields;
        const char* key;
        const char* input;
        const char* dump;  // what dump lists afterwards
    };
    // Input and expected dump are the same text, so every dbf format must round-trip Cyrillic
    // text, the memo, the date, the logical and nulls unchanged.
    const char* dbfIn =
        "{\"ID\":7,\"NAME\":\"Пётр\",\"NOTE\":\"длинная заметка\",\"BORN\":\"2001-02-03\",\"OK\":true}\n"
        "{\"ID\":null,\"NAME\":\"Ann\",\"NOTE\":null,\"BORN\":null,\"OK\":false}\n";
    const char* dbfOut =
        "{\"ID\":7,\"NAME\":\"Пётр\",\"NOTE\":\"длинная заметка\",\"BORN\":\"2001-02-03\",\"OK\":true}\n"
        "{\"ID\":null,\"NAME\":\"Ann\",\"NOTE\":null,\"BORN\":null,\"OK\":false}\n";
    const char* dbfFields = "ID N(8,0); NAME C(30); NOTE M; BORN D; OK L";
    const char* pxIn =
        "{\"ID\":9,\"Имя\":\"Пётр\",\"NOTE\":\"длинная заметка, длиннее начала\"}\n"
        "{\"ID\":2,\"Имя\":\"Ann\",\"NOTE\":null}\n";
    // paradox4 and paradox7 are keyed on ID, so dump lists ID 2 before 9. paradox5 has no key and
    // keeps append order.
    const Case cases[] = {
        {"dbase3", "t.dbf", dbfFields, nullptr, dbfIn, dbfOut},
        {"dbase4", "t.dbf", dbfFields, nullptr, dbfIn, dbfOut},
        {"dbase7", "t.dbf", dbfFields, nullptr, dbfIn, dbfOut},
        {"foxpro2", "t.dbf", dbfFields, nullptr, dbfIn, dbfOut},
        {"vfp", "t.dbf", dbfFields, nullptr, dbfIn, dbfOut},
        {"paradox4", "t.db", "ID S; \"Имя\" A(20); NOTE M(10)", "ID", pxIn,
         "{\"ID\":2,\"Имя\":\"Ann\",\"NOTE\":null}\n"
         "{\"ID\":9,\"Имя\":\"Пётр\",\"NOTE\":\"длинная заметка, длиннее начала\"}\n"},
        {"paradox5", "t.db", "ID I; \"Имя\" A(20); NOTE M(10)", nullptr, pxIn,
         "{\"ID\":9,\"Имя\":\"Пётр\",\"NOTE\":\"длинная заметка, длиннее начала\"}\n"
         "{\"ID\":2,\"Имя\":\"Ann\",\"NOTE\":null}\n"},
        {"paradox7", "t.db", "ID I; \"Имя\" A(20); NOTE M(10)", "ID", pxIn,
         "{\"ID\":2,\"Имя\":\"Ann\",\"NOTE\":null}\n"
         "{\"ID\":9,\"Имя\":\"Пётр\",\"NOTE\":\"длинная заметка, длиннее начала\"}\n"},
        {"csv", "t.csv", "ID C; \"FULL NAME\" C", nullptr, "{\"ID\":\"1\",\"FULL NAME\":\"Ann, B\"}\n",
         "{\"ID\":\"1\",\"FULL NAME\":\"Ann, B\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        testutil::TempDir dir;
        const std::string file = dir.File(c.file);
        std::vector<std::string> args = {"create", "--format", c.format, "--fields", c.fields};
        // Only the non-CSV formats get a code page, and info must then report 1251.
        if (std::string(c.format) != "csv") args.insert(args.end(), {"--codepage", "cp1251"});
        if (c.key) args.insert(args.end(), {"--key", c.key});
        args.push_back(file);
        auto made = Cli(args);
        ASSERT_EQ(made.status, 0) << made.err;
        // A successful create prints nothing on stdout.
        EXPECT_EQ(made.out, "");
        auto appended = Cli({"append", file}, c.input);
        ASSERT_EQ(appended.status, 0) << appended.err;
        auto dumped = Cli({"dump", file});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        EXPECT_EQ(dumped.out, c.dump);
        if (std::string(c.format) != "csv") {
            auto info = Cli({"info", file});
            EXPECT_NE(info.out.find("1251"), std::string::npos) << info.out;
        }
        // A second create at the same name is refused and changes nothing.
        auto again = Cli(args);
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
        EXPECT_EQ(Cli({"dump", file}).out, c.dump);
    }
}

TEST(CliCreate, RefusalsOfTheCommandLineAndOfTheDefinition) {
    testutil::TempDir dir;
    const std::string file = dir.File("t.dbf");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Command-line mistakes exit 2, while a definition the table cannot take exits 1.
    const Case cases[] = {
        {{"create", "--fields", "A C(3)", file}, 2, "create needs --format"},
        {{"create", "--format", "dbase3", file}, 2, "create needs --fields"},
        {{"create", "--format", "dbase9", "--fields", "A C(3)", file}, 2, "unknown table format 'dbase9'"},
        {{"create", "--format", "dbase3", "--fields", "A C(3)", "--codepage", "klingon", file}, 2,
         "unknown code page 'klingon'"},
        {{"dump", "--fields", "A C(3)", file}, 2, "dump takes no --fields"},
        {{"create", "--format", "dbase3", "--fields", "A C(3)"}, 2, "create takes one FILE"},
        {{"create", "--format", "dbase3", "--fields", "1A C(3); B C(300)", file}, 1,
         "Field '1A': a name starts with a letter"},
        {{"create", "--format", "paradox7", "--fields", "A A(3); B A(3)", "--key", "A,B", "--key", "C",
          dir.File("k.db")},
         1, "Key field 'C'"},
        {{"create", "--format", "dbase3", "--fields", "A C(3", file}, 1, "closing ')'"},
    };
    for (const Case& c : cases) {
        auto r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 1) {
            // A definition failure must come as a one-line message.
            EXPECT_EQ(clitest::Lines(r.err), 1u) << r.err;
        }
    }
    // No case may leave a file behind, k.db included, so a refused create writes nothing.
    EXPECT_TRUE(testutil::FolderBytes(dir.Path()).empty());
}

}  // namespace
