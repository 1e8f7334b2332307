// varnock-cli as a Unix tool: help and version on stdout with status 0,
// wrong usage on stderr with status 2, the work's own failures status 1.
#include <gtest/gtest.h>

#include <regex>

#include "tests/cli/cli_util.h"

using clitest::Cli;
using clitest::CliRun;
using testutil::TempDir;

namespace {

// These are the commands the help text must list. Each is matched with two spaces before it and
// one after, as a line of the command list.
const char* const kCommands[] = {"fields", "dump", "count", "info", "append", "update", "delete", "export"};

}  // namespace

TEST(CliUsage, HelpGoesToStandardOutputWithEveryCommand) {
    TempDir dir;
    clitest::Cities().Write(dir.File("c.dbf"));
    // Help is reached as a global flag, as a help command, or as a flag after a command, even when
    // a file precedes it, as in the update case.
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"help"}, {"help", "dump"}, {"dump", "--help"},
        {"append", "--help"}, {"update", dir.File("c.dbf"), "--help"}, {"export", "-h"},
    };
    for (const auto& args : cases) {
        // The trace shows the first two arguments, enough to tell the cases apart.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        CliRun r = Cli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind from position 0 only tests that the output starts with the usage line.
        EXPECT_EQ(r.out.rfind("usage: varnock-cli", 0), 0u) << r.out;
        for (const char* c : kCommands) EXPECT_NE(r.out.find(std::string("  ") + c + " "), std::string::npos) << c;
    }
    // Asking for help changes nothing: the table is left alone.
    EXPECT_EQ(Cli({"count", dir.File("c.dbf")}).out, "3\n");
}

TEST(CliUsage, VersionPrintsTheProgramsVersion) {
    CliRun r = Cli({"--version"});
    EXPECT_EQ(r.status, 0);
    // The whole output must be exactly three dot-separated numbers and a newline.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("varnock-cli [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(CliUsage, WrongUsageExitsTwoWithTheUsageOnStandardError) {
    TempDir dir;
    std::string f = dir.File("c.dbf");
    clitest::Cities().Write(f);
    const std::string before = testutil::ReadFileBytes(f);
    struct Case {
        std::vector<std::string> args;
        const char* says;  // the first line names what is wrong
    };
    // Columns are 1-based and count characters of the --set text. For example, in {"AGE":01} the
    // seven characters {"AGE": come first, so the 0 is at column 8 and the refused 1 at column 9.
    const Case cases[] = {
        {{}, "a command is missing"},
        {{"frobnicate", f}, "unknown command 'frobnicate'"},
        {{"fields"}, "fields takes one FILE"},
        {{"dump", f, f}, "dump takes one FILE"},
        {{"export", "--format", "csv", f}, "export takes FILE and TARGET"},
        {{"dump", "--filter"}, "--filter needs a value"},
        {{"dump", "--filter", "A='1'", "--filter", "A='2'", f}, "--filter is given twice"},
        {{"fields", "--filter", "A='1'", f}, "fields takes no --filter"},
        {{"info", "--all", f}, "info takes no --all"},
        {{"dump", "--bogus", f}, "unknown option '--bogus'"},
        {{"count", "--encoding", "no-such-page", f}, "unknown code page 'no-such-page'"},
        {{"count", "--encoding=cp99999", f}, "unknown code page 'cp99999'"},
        {{"delete", f}, "delete takes either --filter TEXT or --all"},
        {{"delete", "--all", "--filter", "AGE>'1'", f}, "delete takes either --filter TEXT or --all"},
        {{"update", f}, "update needs --set JSON"},
        {{"update", "--set", "{\"AGE\":", f}, "--set: Invalid JSON at column 8: a value is missing"},
        {{"update", "--set", "[1]", f}, "--set takes a JSON object naming at least one field"},
        // The JSON reader is strict and says where the fault is.
        {{"update", "--set", "{\"AGE\":01}", f}, "--set: Invalid JSON at column 9: leading zeros are not allowed"},
        {{"update", "--set", "{\"AGE\":1.}", f}, "--set: Invalid JSON at column 10: a digit is missing after '.'"},
        {{"update", "--set", "{\"AGE\":-}", f}, "--set: Invalid JSON at column 9: a digit is missing"},
        {{"update", "--set", "{\"AGE\":tru}", f}, "--set: Invalid JSON at column 8: unknown word"},
        {{"update", "--set", "{\"AGE\":1} x", f}, "--set: Invalid JSON at column 11: unexpected text after the JSON value"},
        {{"update", "--set", "{'AGE':1}", f}, "--set: Invalid JSON at column 2: expected a name in double quotes"},
        {{"update", "--set", "{\"CITY\":\"a\\qb\"}", f}, "--set: Invalid JSON at column 12: unknown escape"},
        {{"update", "--set", "{\"CITY\":\"a", f}, "--set: Invalid JSON at column 11: the string is not closed"},
        {{"update", "--set", std::string(100, '['), f}, "--set: Invalid JSON at column 66: too deeply nested"},
        {{"update", "--set", "{}", f}, "--set takes a JSON object naming at least one field"},
        {{"export", f, "out.csv"}, "export needs --format"},
        {{"export", "--format", "xml", f, "out"}, "unknown export format 'xml'"},
        {{"export", "--format", "sqlite", f, "-"}, "only csv and jsonl go to standard output"},
        {{"export", "--format", "jsonl", "--separator", ";", f, "-"}, "--separator takes one character and goes with --format csv"},
        {{"export", "--format", "csv", "--if-exists", "append", f, "-"},
         "--if-exists is fail, append or replace and goes with sqlite or postgresql"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        CliRun r = Cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Only the first line of standard error is compared: the program-name prefix and the
        // message. The usage text follows it.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), std::string("varnock-cli: ") + c.says);
        EXPECT_NE(r.err.find("\nusage: varnock-cli"), std::string::npos);
    }
    // None of the cases may touch the table, whichever argument is wrong.
    EXPECT_EQ(testutil::ReadFileBytes(f), before);
}

TEST(CliUsage, OptionsMayFollowTheFileAndTakeTheirValueAfterAnEqualsSign) {
    TempDir dir;
    std::string f = dir.File("c.dbf");
    clitest::Cities().Write(f);
    // The filter before the file, after it, and in --name=value form must give the same count of
    // 1.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"count", "--filter", "AGE>'40'", f}, {"count", f, "--filter", "AGE>'40'"}, {"count", "--filter=AGE>'40'", f}}) {
        CliRun r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "1\n");
    }
    // After "--" everything is a file, even what looks like an option.
    CliRun r = Cli({"count", "--", "--filter"});
    // Here "--filter" is taken as a file name that cannot be opened. That is a failure of the
    // work, status 1, not a usage error, and the message names it.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--filter"), std::string::npos) << r.err;
}
