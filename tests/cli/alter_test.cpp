// alter from the command line: the dry run's report, the refusals of a lossy
// alter without --yes and of tags on changed fields without --drop-tags, the
// question on a terminal, the usage errors, and the table the peers read.
#include <gtest/gtest.h>

#include "engine/io/file.h"
#include "tests/cli/cli_util.h"
#include "tests/support/cdxwriter.h"

using clitest::Cli;
using clitest::Quote;
using testutil::TempDir;

namespace {

// people.dbf (FoxPro 2): ID N(4,0), NAME C(16), AGE C(3) holding numbers as
// text and one that is not a number, NOTE M; a .cdx tag on UPPER(NAME).
std::string WritePeople(const TempDir& dir) {
    // The helper returns a string, and gtest's ASSERT_* macros only work in functions returning
    // void, so each step here is checked with EXPECT_* and a failure does not stop the test.
    const std::string t = dir.File("people.dbf");
    EXPECT_EQ(Cli({"create", "--format", "foxpro2", "--fields", "ID N(4,0); NAME C(16); AGE C(3); NOTE M", t}).status, 0);
    // append reads one JSON object per line from standard input. Record 1's NAME has 15
    // characters, so only it is cut by NAME C(5), since the others have 4 and 5. AGE "n/a" in
    // record 2 is the one value that will not convert to a number, and record 2 has no NOTE, so
    // only records 1 and 3 hold memo text.
    const auto r = Cli({"append", t}, "{\"ID\":1,\"NAME\":\"Olena Kovalenko\",\"AGE\":\"41\",\"NOTE\":\"first\"}\n"
                                      "{\"ID\":2,\"NAME\":\"Ivan\",\"AGE\":\"n/a\"}\n"
                                      "{\"ID\":3,\"NAME\":\"Petro\",\"AGE\":\"7\",\"NOTE\":\"third\"}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return t;
}

// Reads the table with Python's dbfread package, a reader apart from the engine, and prints the
// field names on one line and then each record's values as a Python list. Stderr is merged into
// the output so a failing read shows up in the message.
std::string Dbfread(const std::string& path) {
    const std::string script = "import dbfread, sys\n"
                               "t = dbfread.DBF(sys.argv[1])\n"
                               "print(' '.join(t.field_names))\n"
                               "for r in t: print(list(r.values()))\n";
    std::string out;
    EXPECT_EQ(testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " " + Quote(path) + " 2>&1", &out), 0)
        << out;
    return out;
}

}  // namespace

TEST(CliAlter, DryRunReportsTheLossAndWritesNothing) {
    TempDir dir;
    const std::string t = WritePeople(dir);
    // Taken before the dry run and compared byte for byte at the end to show that nothing was
    // written.
    const std::string before = testutil::ReadFileBytes(t);
    const auto r = Cli({"alter", "--retype", "NAME C(5)", "--retype", "AGE N(3,0)", "--drop", "NOTE", "--dry-run", t});
    ASSERT_EQ(r.status, 0) << r.err;
    // "3 fields" is the four fields less NOTE. Each loss traces to WritePeople's data: record 1's
    // name is cut, record 2's "n/a" is blank, and NOTE's text is lost in records 1 and 3.
    EXPECT_EQ(r.out, "would alter " + t + ": 3 records, 3 fields; it would lose:\n"
                     "  Field 'NAME': 1 value cut; record 1\n"
                     "  Field 'AGE': 1 value not convertible (left blank); record 2\n"
                     "  Field 'NOTE': 2 values removed with the field; records 1, 3\n"
                     "nothing was written\n");
    EXPECT_EQ(testutil::ReadFileBytes(t), before);
}

TEST(CliAlter, AddRenameRetypeAndThePeersReadTheNewTable) {
    TempDir dir;
    const std::string t = WritePeople(dir);
    // --after places the --add just before it, and the second --retype names the field by its new
    // name YEARS. --yes is needed because record 2's AGE would be lost.
    const auto r = Cli({"alter", "--add", "CITY C(10)", "--after", "NAME", "--rename", "AGE=YEARS", "--retype",
                        "YEARS N(3,0)", "--retype", "NAME C(20)", "--yes", t});
    ASSERT_EQ(r.status, 0) << r.err;
    // Five fields are the four plus CITY. Widening NAME from 16 to 20 loses nothing, so only YEARS
    // is listed.
    EXPECT_EQ(r.out, "altered " + t + ": 3 records, 5 fields\n"
                     "  Field 'YEARS': 1 value not convertible (left blank); record 2\n");
    // The new CITY reads as an empty string, YEARS as whole numbers, and record 2's unconvertible
    // age and its missing memo as None.
    EXPECT_EQ(Dbfread(t), "ID NAME CITY YEARS NOTE\n"
                          "[1, 'Olena Kovalenko', '', 41, 'first']\n"
                          "[2, 'Ivan', '', None, None]\n"
                          "[3, 'Petro', '', 7, 'third']\n");
    const auto fields = Cli({"fields", t});
    // N(4,0) and N(3,0) both list as ftSmallint of size 0 here.
    EXPECT_EQ(fields.out, "ID\tftSmallint\t0\nNAME\tftString\t20\nCITY\tftString\t10\nYEARS\tftSmallint\t0\n"
                          "NOTE\tftMemo\t0\n");
}

TEST(CliAlter, RefusesALossWithoutYesAndTagsWithoutDropTags) {
    TempDir dir;
    const std::string t = WritePeople(dir);
    const std::string before = testutil::ReadFileBytes(t);
    // With no terminal and no --yes there is no one to ask, so the alter is refused with exit 1,
    // and the loss report goes to stderr.
    auto r = Cli({"alter", "--retype", "NAME C(5)", t});  // no terminal
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("values would be lost (listed above); --yes goes ahead"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Field 'NAME': 1 value cut; record 1"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::ReadFileBytes(t), before);

    // A structural .cdx with a tag on NAME: renaming NAME takes it away,
    // only with --drop-tags.
    testutil::WriteFileBytes(dir.File("people.cdx"), testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 16, 0}}));
    std::string bytes = testutil::ReadFileBytes(t);
    // In the dbf header byte 28 holds the table flags, and its lowest bit marks a structural .cdx.
    // The reindex then fills the empty tag so the table has a working index.
    bytes[28] = char(bytes[28] | 1);
    testutil::WriteFileBytes(t, bytes);
    ASSERT_EQ(Cli({"reindex", t}).status, 0);
    const std::string indexed = testutil::ReadFileBytes(t);
    // Renaming loses no value, but the tag's key would name a field that no longer exists, so this
    // too is refused without --drop-tags.
    r = Cli({"alter", "--rename", "NAME=FULLNAME", t});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Index tag people.cdx:NAME goes: its key names NAME, which is renamed to FULLNAME"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--drop-tags lets them go"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::ReadFileBytes(t), indexed);
    r = Cli({"alter", "--rename", "NAME=FULLNAME", "--drop-tags", t});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "altered " + t + ": 3 records, 4 fields\n"
                     "  Index tag people.cdx:NAME goes: its key names NAME, which is renamed to FULLNAME\n");
    // The .cdx held only the NAME tag, so once it goes the file is removed, and check-index still
    // passes on the table without it.
    EXPECT_FALSE(engine::PathExists(dir.File("people.cdx")));
    EXPECT_EQ(Cli({"check-index", t}).status, 0);
}

TEST(CliAlter, UsageErrors) {
    TempDir dir;
    const std::string t = WritePeople(dir);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"alter", t}, "alter needs at least one of --add, --drop, --rename, --retype"},
        {{"alter", "--after", "ID", t}, "--after follows the --add it places"},
        {{"alter", "--rename", "AGE", t}, "--rename takes OLD=NEW"},
        {{"alter", "--add", "X N(5,0); Y C(2)", t}, "--add takes one field"},
        {{"alter", "--add", "X", t}, "--add: Field 1 (\"X\"): a type is missing after the name"},
        {{"alter", "--filter", "ID=1", "--drop", "ID", t}, "alter takes no --filter"},
    };
    // Usage errors exit 2. The unknown field below is a failure of the table itself and exits 1.
    for (const auto& [args, message] : cases) {
        const auto r = Cli(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    const auto r = Cli({"alter", "--drop", "NOPE", t});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot remove the field 'NOPE': the table has no such field"), std::string::npos) << r.err;
}

// On a terminal a lossy alter asks first: "n" leaves the table, "y" alters it.
TEST(CliAlter, AsksOnATerminal) {
    VARNOCK_REQUIRE_PTY();
    // pty.fork gives the CLI a terminal, so it asks before a lossy alter. The script waits up to
    // 20 seconds for the prompt and types the answer. It then waits on a pattern that never
    // appears, which just collects output until the child closes the terminal or 5 seconds pass.
    // Carriage returns added by the terminal are stripped, and the child's exit code is printed
    // last.
    const std::string script = R"PY(
import os, pty, select, sys, time
cli, table, answer = sys.argv[1], sys.argv[2], sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    os.execv(cli, [cli, 'alter', '--drop', 'NOTE', table])
buf = b''
def until(pattern, seconds=20):
    global buf
    end = time.time() + seconds
    while pattern not in buf and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                data = os.read(fd, 1024)
            except OSError:
                break
            if not data:
                break
            buf += data
    return pattern in buf
if until(b'[y/N] '):
    os.write(fd, answer.encode() + b'\n')
until(b'never', 5)
_, status = os.waitpid(pid, 0)
sys.stdout.write(buf.decode('utf-8', 'replace').replace('\r', ''))
sys.stdout.write('exit %d\n' % os.waitstatus_to_exitcode(status))
)PY";
    TempDir dir;
    const std::string t = WritePeople(dir);
    const std::string before = testutil::ReadFileBytes(t);
    auto run = [&](const char* answer) {
        std::string out;
        // RunCommand's own status is not checked. The CLI's exit code is read from the "exit N"
        // line the script prints.
        testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " " + Quote(clitest::CliPath()) + " " +
                                 Quote(t) + " " + answer,
                             &out);
        return out;
    };
    // "n" refuses with exit 1 and leaves the file unchanged. "y" then drops NOTE, leaving three
    // fields with NAME and AGE as they were.
    const std::string no = run("n");
    EXPECT_NE(no.find("Field 'NOTE': 2 values removed with the field; records 1, 3\nGo ahead? [y/N] "), std::string::npos)
        << no;
    EXPECT_NE(no.find("Nothing was altered"), std::string::npos) << no;
    EXPECT_NE(no.find("exit 1"), std::string::npos) << no;
    EXPECT_EQ(testutil::ReadFileBytes(t), before);
    const std::string yes = run("y");
    EXPECT_NE(yes.find("altered " + t + ": 3 records, 3 fields"), std::string::npos) << yes;
    EXPECT_NE(yes.find("exit 0"), std::string::npos) << yes;
    EXPECT_EQ(Cli({"fields", t}).out, "ID\tftSmallint\t0\nNAME\tftString\t16\nAGE\tftString\t3\n");
}

// Paradox and text tables go through the same dry run, refusal and alter:
// the Paradox table stays keyed and pxlib-free readers aside, dump shows the
// converted values; the CSV file keeps its separator.
TEST(CliAlter, ParadoxAndTextTables) {
    TempDir dir;
    const std::string db = dir.File("items.db");
    // --key ID makes the table keyed, so records are kept in ID order whatever the order of
    // appending.
    ASSERT_EQ(Cli({"create", "--format", "paradox7", "--fields", "ID I; NAME A(16); QTY A(4); NOTE M(10)", "--key",
                   "ID", db})
                  .status,
              0);
    // Bolt (ID 2) is appended before Nut (ID 1). The reports below number the records in key
    // order: "many" is Nut's QTY, record 1, and the only memo is Bolt's, record 2.
    auto r = Cli({"append", db}, "{\"ID\":2,\"NAME\":\"Bolt\",\"QTY\":\"12\",\"NOTE\":\"steel\"}\n"
                                 "{\"ID\":1,\"NAME\":\"Nut\",\"QTY\":\"many\"}\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Cli({"alter", "--retype", "QTY S", "--drop", "NOTE", "--add", "PRICE $", "--dry-run", db});
    ASSERT_EQ(r.status, 0) << r.err;
    // Four fields are ID, NAME, QTY and the added PRICE, since NOTE is dropped.
    EXPECT_EQ(r.out, "would alter " + db + ": 2 records, 4 fields; it would lose:\n"
                     "  Field 'QTY': 1 value not convertible (left blank); record 1\n"
                     "  Field 'NOTE': 1 value removed with the field; record 2\n"
                     "nothing was written\n");
    r = Cli({"alter", "--drop", "ID", db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Key field 'ID' cannot be removed"), std::string::npos) << r.err;
    r = Cli({"alter", "--retype", "QTY S", "--drop", "NOTE", "--add", "PRICE $", "--yes", db});
    ASSERT_EQ(r.status, 0) << r.err;
    // Nut's "many" becomes null and Bolt's "12" becomes 12. The new PRICE is null in both records.
    EXPECT_EQ(Cli({"dump", db}).out, "{\"ID\":1,\"NAME\":\"Nut\",\"QTY\":null,\"PRICE\":null}\n"
                                     "{\"ID\":2,\"NAME\":\"Bolt\",\"QTY\":12,\"PRICE\":null}\n");
    // No memo field is left, so the memo file items.mb is gone.
    EXPECT_FALSE(engine::PathExists(dir.File("items.mb")));
    EXPECT_EQ(Cli({"check-index", db}).status, 0);

    const std::string csv = dir.File("list.csv");
    // A ';'-separated CSV with CRLF line ends and one quoted value that holds the separator.
    testutil::WriteFileBytes(csv, "NAME;CITY;NOTE\r\nAnna;Kyiv;\"a; b\"\r\nPetro;Lviv;\r\n");
    r = Cli({"alter", "--drop", "CITY", "--rename", "NOTE=REMARK", "--add", "AGE C(3)", "--after", "NAME", "--yes", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    // The separator, the CRLF line ends and the quoting of "a; b" all survive. The added AGE sits
    // after NAME and is empty in every row.
    EXPECT_EQ(testutil::ReadFileBytes(csv), "NAME;AGE;REMARK\r\nAnna;;\"a; b\"\r\nPetro;;\r\n");
}

// Of a .cdx with two tags only the one on the renamed field is listed and
// goes; the other stays, rebuilt.
TEST(CliAlter, OnlyTheTagsOnChangedFieldsGo) {
    TempDir dir;
    const std::string t = WritePeople(dir);
    ASSERT_EQ(Cli({"index", "create", t, "--tag", "NAME", "--key", "UPPER(NAME)"}).status, 0);
    ASSERT_EQ(Cli({"index", "create", t, "--tag", "BYID", "--key", "ID", "--descending"}).status, 0);
    auto r = Cli({"alter", "--rename", "NAME=FULLNAME", "--dry-run", t});
    ASSERT_EQ(r.status, 0) << r.err;
    // BYID's key uses only ID, so it is not listed. The extra line says the tag loss would still
    // need --drop-tags even with nothing else lost.
    EXPECT_EQ(r.out, "would alter " + t + ": 3 records, 4 fields; it would lose:\n"
                     "  Index tag people.cdx:NAME goes: its key names NAME, which is renamed to FULLNAME\n"
                     "the index tags would go only with --drop-tags\n"
                     "nothing was written\n");
    r = Cli({"alter", "--rename", "NAME=FULLNAME", "--drop-tags", t});
    ASSERT_EQ(r.status, 0) << r.err;
    // The .cdx stays because BYID remains in it, and check-index shows it was rebuilt to match.
    EXPECT_TRUE(engine::PathExists(dir.File("people.cdx")));
    EXPECT_EQ(Cli({"check-index", t}).status, 0);
    r = Cli({"dump", "--order", "BYID", t});
    ASSERT_EQ(r.status, 0) << r.err;
    // BYID is descending, so the first record dumped is ID 3. The 9 characters {"ID":3," show
    // that.
    EXPECT_EQ(r.out.substr(0, 9), "{\"ID\":3,\"");
}
