// count, info and --encoding.
#include <gtest/gtest.h>

#include <map>

#include "tests/cli/cli_util.h"
#include "tests/engine/paradox_test_util.h"

using clitest::Cli;
using clitest::CliRun;
using testutil::TempDir;

namespace {

// info's lines as key -> values (a key may repeat).
std::multimap<std::string, std::string> InfoOf(const std::string& out) {
    std::multimap<std::string, std::string> m;
    size_t pos = 0;
    // Each line splits at its first ": ", so a value may contain ": " itself. A last line without
    // a newline is taken whole, because find gives npos and substr then runs to the end.
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        size_t colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << "not a KEY: value line: " << line;
        // A line without ": " fails the test and is skipped, so the parse goes on.
        if (colon != std::string::npos) m.emplace(line.substr(0, colon), line.substr(colon + 2));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return m;
}

std::string One(const std::multimap<std::string, std::string>& m, const std::string& key) {
    EXPECT_EQ(m.count(key), 1u) << key;
    auto it = m.find(key);
    // An absent key returns "" after failing the count check, so later comparisons fail instead of
    // dereferencing end().
    return it == m.end() ? "" : it->second;
}

}  // namespace

TEST(CliCount, SaysWhatDumpWouldListLineByLine) {
    TempDir dir;
    testutil::DbfFixture f = clitest::Cities();
    f.records.push_back({"Kharkiv", "40", "1.00", "19800101", "T"});
    // Kharkiv is the deleted fourth record, so c.dbf counts 3 without a filter. AGE>'40' leaves
    // only Odesa (61), and 'OK=True OR CITY='Odesa'' leaves two.
    f.deleted = {false, false, false, true};  // a deleted record is not counted
    f.Write(dir.File("c.dbf"));
    pxtest::PxlibWrite(dir.File("p.db"), 1251, 25);
    struct Case {
        std::string file, filter;
        size_t expect;
    } cases[] = {
        {dir.File("c.dbf"), "", 3},
        {dir.File("c.dbf"), "AGE>'40'", 1},
        {dir.File("c.dbf"), "OK=True OR CITY='Odesa'", 2},
        {dir.File("c.dbf"), "AGE>'400'", 0},
        {dir.File("p.db"), "", 25},
        {dir.File("p.db"), "Short>'50'", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.filter);
        std::vector<std::string> args = {"count", c.file};
        std::vector<std::string> dump = {"dump", c.file};
        if (!c.filter.empty()) {
            // Inserting at begin()+1 puts the filter right after the command name, the same place
            // for both commands.
            args.insert(args.begin() + 1, {"--filter", c.filter});
            dump.insert(dump.begin() + 1, {"--filter", c.filter});
        }
        CliRun r = Cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(c.expect) + "\n");
        // dump writes one line per record, so its line count must equal the number that count
        // printed.
        EXPECT_EQ(clitest::Lines(Cli(dump).out), c.expect);
    }
}

TEST(CliInfo, DbaseTableFactsAsKeyValueLines) {
    TempDir dir;
    testutil::DbfFixture f = clitest::Cities();
    // With the second record deleted, records is 2, records-present is 3 and records-deleted is 1.
    f.deleted = {false, true, false};
    f.Write(dir.File("c.dbf"));
    // Only the name of this file is checked, through the index-file line below.
    testutil::WriteFileBytes(dir.File("c.mdx"), std::string(1024, '\0'));  // an index beside it
    CliRun r = Cli({"info", dir.File("c.dbf")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = InfoOf(r.out);
    EXPECT_EQ(One(m, "file"), dir.File("c.dbf"));
    EXPECT_EQ(One(m, "records"), "2");
    EXPECT_EQ(One(m, "records-present"), "3");
    EXPECT_EQ(One(m, "records-deleted"), "1");
    EXPECT_EQ(One(m, "code-page"), "1251");
    EXPECT_EQ(One(m, "fields"), "5");
    auto fields = m.equal_range("field");
    ASSERT_EQ(std::distance(fields.first, fields.second), 5);
    // A field line begins with name, type and width separated by tabs. Only its first 16
    // characters are fixed here.
    EXPECT_EQ(fields.first->second.substr(0, 16), "CITY\tftString\t20");
    for (const char* key : {"format", "code-page-source", "records-announced", "read-only", "damage"}) EXPECT_EQ(m.count(key), 1u) << key;
    // Every reason the table is read-only is given, or none when it is not.
    EXPECT_EQ(One(m, "read-only") == "yes", m.count("read-only-reason") > 0);

    EXPECT_EQ(One(m, "format").substr(0, 5), "dBASE");
    EXPECT_EQ(One(m, "version"), "3");
    EXPECT_EQ(One(m, "code-page-source"), "marked");
    EXPECT_EQ(One(m, "records-announced"), "3");
    EXPECT_EQ(One(m, "index-file"), "c.mdx");
}

TEST(CliInfo, ParadoxTableFactsAndWhyItIsReadOnly) {
    TempDir dir;
    pxtest::PxlibWrite(dir.File("p.db"), 866, 4);
    CliRun r = Cli({"info", dir.File("p.db")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto m = InfoOf(r.out);
    EXPECT_EQ(One(m, "records"), "4");
    EXPECT_EQ(One(m, "records-deleted"), "0");
    EXPECT_EQ(One(m, "fields"), "9");
    EXPECT_EQ(One(m, "code-page"), "866");
    EXPECT_EQ(One(m, "read-only"), "no");
    EXPECT_EQ(m.count("read-only-reason"), 0u);

    // A secondary index the program does not maintain makes it read-only, and info says why.
    testutil::WriteFileBytes(dir.File("p.X02"), std::string(2048, '\0'));
    r = Cli({"info", dir.File("p.db")});
    ASSERT_EQ(r.status, 0) << r.err;
    m = InfoOf(r.out);
    EXPECT_EQ(One(m, "read-only"), "yes");
    EXPECT_GE(m.count("read-only-reason"), 1u);
    // And the write commands refuse with the reason, changing nothing.
    std::string before = testutil::ReadFileBytes(dir.File("p.db"));
    r = Cli({"delete", "--all", dir.File("p.db")});
    EXPECT_EQ(r.status, 1);
    // multimap::find returns the first of equal keys in insertion order, so the refusal must carry
    // the first reason that info printed.
    EXPECT_NE(r.err.find("read-only (" + m.find("read-only-reason")->second), std::string::npos) << r.err;
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("p.db")), before);

    EXPECT_EQ(One(m, "format").substr(0, 7), "Paradox");
    EXPECT_EQ(One(m, "records-announced"), "4");
    EXPECT_EQ(One(m, "index-file"), "p.X02");
}

TEST(CliEncoding, NamesAndNumbersChooseTheSameCodePage) {
    TempDir dir;
    testutil::DbfFixture f;
    f.columns = {{"NAME", 'C', 10}};
    f.records = {{"\x8A\xA8\xA5\xA2"}};  // "Киев" in cp866, in a table marked cp1251
    f.Write(dir.File("t.dbf"));
    const std::string expect = "{\"NAME\":\"Киев\"}\n";
    CliRun plain = Cli({"dump", dir.File("t.dbf")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    CliRun chosen = Cli({"dump", "--encoding", "866", dir.File("t.dbf")});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    // Every spelling of this code page must give the same bytes as the number 866.
    for (const char* name : {"cp866", "CP866", "ibm866", "IBM-866", "dos866"}) {
        SCOPED_TRACE(name);
        CliRun r = Cli({"dump", "--encoding", name, dir.File("t.dbf")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, chosen.out);
    }
    for (const auto& [name, same] : std::vector<std::pair<std::string, std::string>>{
             {"windows-1251", "1251"}, {"Win1251", "1251"}, {"utf-8", "65001"}, {"UTF8", "65001"}, {"koi8-r", "20866"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Cli({"dump", "--encoding", name, dir.File("t.dbf")}).out, Cli({"dump", "--encoding", same, dir.File("t.dbf")}).out);
    }
    // The plain dump is only required to succeed. The table's own mark is not the code page of its
    // text, so only the chosen one is compared.
    EXPECT_EQ(chosen.out, expect);
    CliRun info = Cli({"info", "--encoding", "cp866", dir.File("t.dbf")});
    // The leading "\n" makes each match a whole line, not the tail of another key.
    EXPECT_NE(info.out.find("\ncode-page: 866\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\ncode-page-source: chosen\n"), std::string::npos) << info.out;
    // Written text goes into the file in the chosen code page; the header's mark stays.
    CliRun a = Cli({"append", "--encoding", "cp866", dir.File("t.dbf")}, "{\"NAME\":\"Львов\"}\n");
    ASSERT_EQ(a.status, 0) << a.err;
    std::string bytes = testutil::ReadFileBytes(dir.File("t.dbf"));
    EXPECT_NE(bytes.find("\x8B\xEC\xA2\xAE\xA2"), std::string::npos);
    // Offset 29 of an xBase header holds its code-page mark. append under --encoding must leave it
    // as the fixture wrote it.
    EXPECT_EQ(uint8_t(bytes[29]), 0xC9);
}
