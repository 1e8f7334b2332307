// append, update and delete: round trips read back with dump and with the
// peers (python3-dbfread, pxlib), the report of the first refused record,
// locks held by another process; and opening what must not block or loop
// (FIFOs, a wrong VARNOCK_PASSWORD).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/cli/cli_util.h"
#include "tests/engine/paradox_test_util.h"

using clitest::Cli;
using clitest::CliRun;
using clitest::Quote;
using testutil::TempDir;

namespace {

// A dBASE III table with a memo, written by python3-dbf.
void PeerDbfWithMemo(const std::string& path) {
    // python3-dbf writes the table, so the tests start from a file this program did not write. Its
    // one seed record with a memo is the first record every dump shows.
    std::string script = "import dbf\n"
                         "t = dbf.Table(" + Quote(path) + ", 'NAME C(20); AGE N(3,0); PRICE N(8,2); BORN D; OK L; NOTES M',"
                         " codepage='cp1251', dbf_type='db3')\n"
                         "t.open(dbf.READ_WRITE)\n"
                         "t.append(('Seed', 1, 0.5, dbf.Date(2000, 1, 1), True, 'seed memo'))\n"
                         "t.close()\n";
    std::string out;
    // An ASSERT in a void helper only returns from the helper; callers check HasFailure before
    // going on.
    ASSERT_EQ(testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " 2>&1", &out), 0) << out;
}

// The records as python3-dbfread reads them, one JSON object per line.
std::string DbfreadDump(const std::string& path) {
    // default=str turns dates into ISO strings, and ensure_ascii=False keeps Cyrillic text as
    // UTF-8, so each line compares directly with a literal.
    std::string script = "import dbfread, json, sys\n"
                         "for r in dbfread.DBF(sys.argv[1], encoding='cp1251'):\n"
                         "    print(json.dumps(r, ensure_ascii=False, default=str))\n";
    std::string out;
    EXPECT_EQ(testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " " + Quote(path) + " 2>&1", &out), 0)
        << out;
    return out;
}

// Holds a record lock in another process for as long as it lives.
class LockHolder {
public:
    // A ready file left in the same directory by an earlier holder is removed first, so it cannot
    // be mistaken for this lock.
    LockHolder(const std::string& table, int row, const TempDir& dir) {
        std::string ready = dir.File("locked");
        std::filesystem::remove(ready);
        std::string cmd = Quote(std::string(VARNOCK_BINARY_DIR) + "/cli_lock_holder") + " " + Quote(table) + " " +
                          std::to_string(row) + " " + Quote(ready);
        pipe_ = popen(cmd.c_str(), "w");
        // The wait lasts up to about 10 seconds. If popen failed or the file never appears, Held()
        // stays false for the caller to assert on.
        for (int i = 0; i < 200 && pipe_ && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held_ = std::filesystem::exists(ready);
    }
    // pclose closes the holder's standard input, which ends its loop, and waits for it to exit.
    // The lock is released by the time the destructor returns.
    ~LockHolder() {
        if (pipe_) pclose(pipe_);
    }
    bool Held() const { return held_; }

private:
    FILE* pipe_ = nullptr;
    bool held_ = false;
};

}  // namespace

TEST(CliAppend, DbaseRecordsInDumpFormsReadBackHereAndInDbfread) {
    TempDir dir;
    std::string t = dir.File("t.dbf");
    PeerDbfWithMemo(t);
    // This stops if the python3-dbf seed could not be written.
    if (HasFailure()) return;
    // Full records exactly as dump writes them, escapes and a missing field.
    const std::string full =
        "{\"NAME\":\"Ґанок \\\"q\\\" \\u0416\",\"AGE\":-42,\"PRICE\":1234.56,\"BORN\":\"1999-12-31\",\"OK\":false,"
        "\"NOTES\":\"line1\\nline2 \\u0457\"}";
    // Beyond the full record, the input has a blank line (skipped) and a lower-case field name
    // with a price given as a string and a CRLF ending. It also has a line padded with spaces
    // holding nulls. Three records are written in all.
    const std::string input = full + "\n"
                              "\n"
                              "{\"name\":\"Partly\",\"PRICE\":\"-0.50\"}\r\n"
                              "  {\"NAME\":null,\"AGE\":7,\"OK\":null,\"BORN\":null}  \n";
    // On success, append prints nothing on either stream.
    CliRun r = Cli({"append", t}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    CliRun d = Cli({"dump", t});
    EXPECT_EQ(d.out,
              "{\"NAME\":\"Seed\",\"AGE\":1,\"PRICE\":0.50,\"BORN\":\"2000-01-01\",\"OK\":true,\"NOTES\":\"seed memo\"}\n"
              "{\"NAME\":\"Ґанок \\\"q\\\" Ж\",\"AGE\":-42,\"PRICE\":1234.56,\"BORN\":\"1999-12-31\",\"OK\":false,"
              "\"NOTES\":\"line1\\nline2 ї\"}\n"
              "{\"NAME\":\"Partly\",\"AGE\":null,\"PRICE\":-0.50,\"BORN\":null,\"OK\":null,\"NOTES\":null}\n"
              "{\"NAME\":null,\"AGE\":7,\"PRICE\":null,\"BORN\":null,\"OK\":null,\"NOTES\":null}\n");
    // dbfread reads the null NAME as an empty string, where dump shows null. It returns prices as
    // Python floats, hence 0.5 and -0.5.
    EXPECT_EQ(DbfreadDump(t),
              "{\"NAME\": \"Seed\", \"AGE\": 1, \"PRICE\": 0.5, \"BORN\": \"2000-01-01\", \"OK\": true, \"NOTES\": \"seed memo\"}\n"
              "{\"NAME\": \"Ґанок \\\"q\\\" Ж\", \"AGE\": -42, \"PRICE\": 1234.56, \"BORN\": \"1999-12-31\", \"OK\": false, "
              "\"NOTES\": \"line1\\nline2 ї\"}\n"
              "{\"NAME\": \"Partly\", \"AGE\": null, \"PRICE\": -0.5, \"BORN\": null, \"OK\": null, \"NOTES\": null}\n"
              "{\"NAME\": \"\", \"AGE\": 7, \"PRICE\": null, \"BORN\": null, \"OK\": null, \"NOTES\": null}\n");
    // What dump writes, append takes: a copy built from the dump dumps the same.
    std::string copy = dir.File("copy.dbf");
    // The copy starts from its own seed, deleted with --all, so the appended records follow a
    // deleted one. Its dump skips that record and must equal the original dump.
    PeerDbfWithMemo(copy);
    ASSERT_EQ(Cli({"delete", "--all", copy}).status, 0);
    r = Cli({"append", copy}, d.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cli({"dump", copy}).out, d.out);
}

TEST(CliAppend, ParadoxRecordReadsBackHereAndInPxlib) {
    TempDir dir;
    std::string t = dir.File("p.db");
    // The pxlib-written table uses code page 1251 and holds three records, so the appended line
    // makes four.
    pxtest::PxlibWrite(t, 1251, 3);
    const std::string line =
        "{\"Name\":\"Привет\",\"Short\":-12,\"Num\":2.75,\"Money\":100.25,\"Day\":\"2024-02-29\",\"Long\":123456,"
        "\"Flag\":true,\"At\":\"13:45:30.250\",\"Stamp\":\"2001-02-03T04:05:06\"}\n";
    CliRun r = Cli({"append", t}, line);
    ASSERT_EQ(r.status, 0) << r.err;
    CliRun d = Cli({"dump", t});
    ASSERT_EQ(clitest::Lines(d.out), 4u);
    // Money comes back with its four decimals, as stored.
    std::string stored = line;
    // Money is stored with four decimals, so dump writes 100.2500; the expected line is the input
    // with only that value changed.
    stored.replace(stored.find("100.25"), 6, "100.2500");
    // rfind('{') finds the start of the last line, the appended record.
    EXPECT_EQ(d.out.substr(d.out.rfind('{')), stored);
    std::string px = pxtest::PxlibDump(t);
    EXPECT_EQ(px.substr(0, px.find('\n')), "records 4");
    // pxlib's dump shows the name as the hex of its stored bytes, followed by the numbers in
    // tab-separated order. pxlib writes 100.25 where dump writes 100.2500.
    EXPECT_NE(px.find(pxtest::Hex("\xCF\xF0\xE8\xE2\xE5\xF2", 6) + "\t-12\t2.75\t100.25\t"), std::string::npos) << px;
}

TEST(CliUpdateDelete, FilteredChangesOnDbaseReadBackInDbfread) {
    TempDir dir;
    std::string t = dir.File("t.dbf");
    PeerDbfWithMemo(t);
    if (HasFailure()) return;
    std::string rows;
    // Six records, R0 to R5, with AGE 0, 10, …, 50 and a short memo each.
    for (int i = 0; i < 6; ++i)
        rows += "{\"NAME\":\"R" + std::to_string(i) + "\",\"AGE\":" + std::to_string(i * 10) + ",\"NOTES\":\"m" +
                std::to_string(i) + "\"}\n";
    ASSERT_EQ(Cli({"append", t}, rows).status, 0);
    // The records that pass the filter get the values, the memo grows; a
    // record that no longer passes after its change is still written once.
    CliRun r = Cli({"update", "--filter", "AGE>='20' AND AGE<'50'", "--set",
                    "{\"AGE\":99,\"NOTES\":\"changed and longer than before\",\"BORN\":\"2020-05-06\"}", t});
    ASSERT_EQ(r.status, 0) << r.err;
    // AGE 20, 30 and 40 pass the filter, so three records become 99. None of them passes the
    // filter afterwards, since 99 lies outside it.
    EXPECT_EQ(Cli({"count", "--filter", "AGE='99'", t}).out, "3\n");
    EXPECT_EQ(Cli({"count", "--filter", "AGE>='20' AND AGE<'50'", t}).out, "0\n");
    // This removes the three changed records and the seed, leaving R0, R1 and R5.
    r = Cli({"delete", "--filter", "AGE='99' OR NAME='Seed'", t});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expect =
        "{\"NAME\": \"R0\", \"AGE\": 0, \"PRICE\": null, \"BORN\": null, \"OK\": null, \"NOTES\": \"m0\"}\n"
        "{\"NAME\": \"R1\", \"AGE\": 10, \"PRICE\": null, \"BORN\": null, \"OK\": null, \"NOTES\": \"m1\"}\n"
        "{\"NAME\": \"R5\", \"AGE\": 50, \"PRICE\": null, \"BORN\": null, \"OK\": null, \"NOTES\": \"m5\"}\n";
    EXPECT_EQ(DbfreadDump(t), expect);
    EXPECT_EQ(Cli({"dump", t}).out,
              "{\"NAME\":\"R0\",\"AGE\":0,\"PRICE\":null,\"BORN\":null,\"OK\":null,\"NOTES\":\"m0\"}\n"
              "{\"NAME\":\"R1\",\"AGE\":10,\"PRICE\":null,\"BORN\":null,\"OK\":null,\"NOTES\":\"m1\"}\n"
              "{\"NAME\":\"R5\",\"AGE\":50,\"PRICE\":null,\"BORN\":null,\"OK\":null,\"NOTES\":\"m5\"}\n");
    // An update that selects nothing changes nothing and succeeds.
    std::string before = testutil::ReadFileBytes(t);
    // The live ages are 0, 10 and 50, and the deleted records with AGE 99 are not selected either,
    // as the unchanged bytes show.
    r = Cli({"update", "--filter", "AGE>'90'", "--set", "{\"AGE\":1}", t});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::ReadFileBytes(t), before);
    // After deleting every record, dbfread prints nothing.
    ASSERT_EQ(Cli({"delete", "--all", t}).status, 0);
    EXPECT_EQ(DbfreadDump(t), "");
}

TEST(CliUpdateDelete, KeyedParadoxRecordsThatMoveAreWrittenOnce) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string t = testutil::CopyCorpusTable("paradox/nilsfr-python-pxlib/LAND.DB", dir);
    // The EUR count is kept as printed text, so it can be compared with later counts and then
    // parsed for the arithmetic below.
    const std::string eur = Cli({"count", "--filter", "Reg_kode='EUR'", t}).out;
    ASSERT_NE(eur, "0\n");
    // A change of other fields in every record the filter selects.
    CliRun r = Cli({"update", "--filter", "Reg_kode='EUR'", "--set", "{\"Maj_Rel\":\"X\"}", t});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cli({"count", "--filter", "Maj_Rel='X'", t}).out, eur);
    // A key change moves the first record past the second, which then
    // wants the same key: it is refused, the first stays written, once.
    r = Cli({"update", "--filter", "Land_kode='ALB' OR Land_kode='AND'", "--set", "{\"Land_kode\":\"ZZQ\",\"Pop-2000\":1.5}", t});
    // Both selected records are asked to take key ZZQ. The first is written and moves in key
    // order; the second would duplicate that key and is refused. The run ends there with status 1,
    // reporting how many records were written before.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "record 2: Key violation. (1 record written before it)\n");
    CliRun d = Cli({"dump", t});
    // The key change moved one record and added none: 216 lines before and after.
    EXPECT_EQ(clitest::Lines(d.out), 216u);
    EXPECT_EQ(d.out.find("\"ALB\""), std::string::npos);
    EXPECT_NE(d.out.find("\"AND\""), std::string::npos);
    // The first 40 characters show that the moved record, formerly ALB, kept its other fields,
    // Reg_kode EUR among them.
    EXPECT_EQ(Cli({"dump", "--filter", "Land_kode='ZZQ'", t}).out.substr(0, 40), "{\"Land_kode\":\"ZZQ\",\"Reg_kode\":\"EUR\",\"Lan");
    // Brackets let the filter name a field that contains a hyphen.
    EXPECT_EQ(Cli({"count", "--filter", "[Pop-2000]=1.5", t}).out, "1\n");
    r = Cli({"delete", "--filter", "Reg_kode='EUR'", t});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cli({"count", "--filter", "Reg_kode='EUR'", t}).out, "0\n");
    // The delete removes every EUR record, the moved ZZQ record included, so the table keeps 216
    // minus the EUR count.
    int left = 216 - std::stoi(eur);
    EXPECT_EQ(Cli({"count", t}).out, std::to_string(left) + "\n");
    std::string px = pxtest::PxlibDump(t);
    EXPECT_EQ(px.substr(0, px.find('\n')), "records " + std::to_string(left));
}

TEST(CliRefusals, TheFirstRefusedRecordEndsTheRunWithOneLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the table is added at the end
        std::string input;
        std::string err;     // the whole line, or its start when `prefix`
        bool prefix;
        int countAfter;      // records in the table afterwards (3 before)
    };
    const std::string ok = "{\"CITY\":\"Ok\"}\n";
    const Case cases[] = {
        {"bad JSON", {"append"}, ok + "{\"CITY\":\"x\",}\n" + ok,
         "line 2: Invalid JSON at column 13: expected a name in double quotes (1 record written before it)\n", false, 4},
        {"not an object", {"append"}, ok + ok + "[1,2]\n", "line 3: Expected a JSON object, not an array (2 records written before it)\n",
         false, 5},
        {"unknown field", {"append"}, "\n" + ok + "{\"TOWN\":\"x\"}\n", "line 3: Field 'TOWN' not found (1 record written before it)\n",
         false, 4},
        {"field twice", {"append"}, "{\"CITY\":\"a\",\"city\":\"b\"}\n", "line 1: Field 'CITY' is given twice (0 records written before it)\n",
         false, 3},
        {"wrong kind", {"append"}, "{\"AGE\":\"old\"}\n", "line 1: Field 'AGE' takes numbers, not \"old\" (0 records written before it)\n",
         false, 3},
        {"bad date", {"append"}, "{\"BORN\":\"31.12.1999\"}\n",
         "line 1: Field 'BORN' takes dates as \"YYYY-MM-DD\", not \"31.12.1999\" (0 records written before it)\n", false, 3},
        {"logical", {"append"}, "{\"OK\":1}\n", "line 1: Field 'OK' takes true or false, not a number (0 records written before it)\n",
         false, 3},
        {"invalid UTF-8", {"append"}, ok + "{\"CITY\":\"\xC3\x28\"}\n", "line 2: Invalid JSON at column 12: the string is not valid UTF-8", true, 4},
        {"lone surrogate", {"append"}, "{\"CITY\":\"\\ud800x\"}\n", "line 1: Invalid JSON at column 16: a high surrogate without a low one", true, 3},
        {"too long", {"append"}, ok + std::string("{\"CITY\":\"") + std::string(21, 'x') + "\"}\n", "line 2: ", true, 4},
        {"number out of range", {"update", "--filter", "AGE>'0'", "--set", "{\"AGE\":1000}"}, "", "record 1: ", true, 3},
        {"no such field", {"update", "--set", "{\"TOWN\":\"x\"}"}, "", "Field 'TOWN' not found\n", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string t = dir.File("c.dbf");
        // Each case gets a fresh table, so one case's writes cannot change another's counts.
        clitest::Cities().Write(t);
        std::string before = Cli({"dump", t}).out;
        std::vector<std::string> args = c.args;
        args.push_back(t);
        CliRun r = Cli(args, c.input);
        EXPECT_EQ(r.status, 1);
        // Every refusal is reported on exactly one line of standard error.
        EXPECT_EQ(clitest::Lines(r.err), 1u) << r.err;
        if (c.prefix) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(Cli({"count", t}).out, std::to_string(c.countAfter) + "\n");
        // The records before the refused one are there, the others as they were.
        std::string after = Cli({"dump", t}).out;
        // The dump before must be a prefix of the dump after: the three original records are
        // unchanged, and any records written before the refusal follow them.
        EXPECT_EQ(after.substr(0, before.size()), before);
    }
}

TEST(CliRefusals, ARecordLockedByAnotherProcessIsRefused) {
    // The same checks run on a dBASE and on a Paradox table, each with three records and a numeric
    // field that the update sets to 5.
    for (const std::string& kind : {std::string("dbf"), std::string("db")}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        std::string t = dir.File("t." + kind);
        if (kind == "dbf") clitest::Cities().Write(t);
        else pxtest::PxlibWrite(t, 1251, 3);
        std::string field = kind == "dbf" ? "AGE" : "Short";
        {
            // The lock is on row 1, the second record, so the first record is written before the
            // run reaches it.
            LockHolder holder(t, 1, dir);  // the second record
            ASSERT_TRUE(holder.Held());
            // update and delete both write record 1, then stop at record 2 with status 1.
            CliRun r = Cli({"update", "--set", "{\"" + field + "\":5}", t});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "record 2: Record locked by another user. (1 record written before it)\n");
            r = Cli({"delete", "--all", t});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "record 2: Record locked by another user. (1 record written before it)\n");
        }
        // The lock is gone with its holder.
        EXPECT_EQ(Cli({"count", t}).out, "2\n");
        // The earlier delete removed only the first record, hence 2 left. With the holder's pipe
        // closed at the end of the block, delete --all now removes the rest.
        CliRun r = Cli({"delete", "--all", t});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Cli({"count", t}).out, "0\n");
    }
}

TEST(CliOpen, AFifoIsRefusedWithoutBlocking) {
    TempDir dir;
    std::string fifo = dir.File("pipe.dbf");
    ASSERT_EQ(testutil::RunCommand("mkfifo " + Quote(fifo)), 0);
    for (const char* command : {"count", "info", "dump"}) {
        SCOPED_TRACE(command);
        std::string out;
        // timeout 20 caps the run, so a blocking open of the FIFO would end with status 124.
        // Standard input from /dev/null keeps the program off the test's input.
        int status = testutil::RunCommand("timeout 20 " + Quote(clitest::CliPath()) + " " + command + " " + Quote(fifo) +
                                              " 2>&1 </dev/null",
                                          &out);
        EXPECT_EQ(status, 1);  // 124 would be the timeout
        // The refusal is the whole output: standard error is folded into out.
        EXPECT_EQ(out, "Cannot open " + fifo + ": not a regular file\n");
    }
}

TEST(CliOpen, AWrongEnvironmentPasswordIsTriedOnceThenTheTerminalIsAsked) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string t = testutil::CopyCorpusTable("paradox/leonhad-paradoxdriver/encrypted.db", dir);
    // Without a terminal: a clear refusal, at once.
    std::string out;
    // setsid -w runs the program in a new session without a controlling terminal and waits for its
    // exit status. With no terminal to ask on, the wrong VARNOCK_PASSWORD must give one line and
    // status 1.
    int status = testutil::RunCommand("VARNOCK_PASSWORD=wrong setsid -w " + Quote(clitest::CliPath()) + " count " + Quote(t) +
                                          " 2>&1 </dev/null",
                                      &out);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("protected by a password"), std::string::npos) << out;
    EXPECT_EQ(clitest::Lines(out), 1u) << out;
    // On a terminal: the prompt says the environment's password failed, the
    // right one typed there opens the table.
    VARNOCK_REQUIRE_PTY();
    // The script puts the wrong password in the child's environment and runs count on a
    // pseudo-terminal. It answers the first "Password for" prompt with 123 after a short pause,
    // then collects output until the child ends.
    const std::string script = R"PY(
import os, pty, select, sys, time
cli, table = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.environ['VARNOCK_PASSWORD'] = 'wrong'
    os.execv(cli, [cli, 'count', table])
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
prompts = 0
if until(b'Password for'):
    prompts = 1
    time.sleep(0.2)
    os.write(fd, b'123\n')
until(b'never', 10)
_, status = os.waitpid(pid, 0)
sys.stdout.write(buf.decode('utf-8', 'replace').replace('\r', ''))
sys.stdout.write('exit %d\n' % os.waitstatus_to_exitcode(status))
)PY";
    out.clear();
    testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " " + Quote(clitest::CliPath()) + " " + Quote(t), &out);
    // The notice about VARNOCK_PASSWORD comes first, directly followed by the prompt on the
    // terminal.
    EXPECT_NE(out.find("The password in VARNOCK_PASSWORD does not open this table.\nPassword for " + t + ": "),
              std::string::npos)
        << out;
    // The typed password opens the table, count prints 4, and the exit status is 0.
    EXPECT_NE(out.find("\n4\nexit 0\n"), std::string::npos) << out;
    // A second search, started just past the first prompt, must find nothing: the prompt appears
    // only once.
    EXPECT_EQ(out.find("Password for", out.find("Password for") + 1), std::string::npos) << out;
}
