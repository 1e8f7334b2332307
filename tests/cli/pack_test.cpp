// --deleted, recall, pack and zap from the command line: what each prints,
// the files they leave (read back by python3-dbfread), their refusals and
// their usage errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/cli/cli_util.h"
#include "tests/engine/paradox_test_util.h"

using clitest::Cli;
using clitest::Quote;
using testutil::TempDir;

namespace {

// Cities() with its second record (Lviv) deleted.
std::string WriteCities(const TempDir& dir) {
    // The deleted vector lines up with the fixture's records by position, so exactly one of three
    // is marked: count gives 2 live records, and 3 with --deleted.
    testutil::DbfFixture f = clitest::Cities();
    f.deleted = {false, true, false};
    const std::string path = dir.File("cities.dbf");
    f.Write(path);
    return path;
}

// python3-dbfread skips records marked deleted when iterating, so the result lists only the live
// cities, one per line, in file order. A nonzero interpreter exit fails the calling test with the
// captured text.
std::string DbfreadCities(const std::string& path) {
    const std::string script = "import dbfread, sys\n"
                               "for r in dbfread.DBF(sys.argv[1], encoding='cp1251'): print(r['CITY'])\n";
    std::string out;
    // The 2>&1 folds Python's error output into out, so a failed import or read shows up in the
    // assertion message.
    EXPECT_EQ(testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " " + Quote(path) + " 2>&1", &out), 0)
        << out;
    return out;
}

TEST(CliDeleted, DumpCountAndExportListDeletedRecordsOnlyWhenAsked) {
    TempDir dir;
    const std::string t = WriteCities(dir);
    // The marked Lviv drops out of the plain count.
    EXPECT_EQ(Cli({"count", t}).out, "2\n");
    EXPECT_EQ(Cli({"count", "--deleted", t}).out, "3\n");
    // With --deleted the filter still narrows the set: the marked record is only included, not
    // forced through.
    EXPECT_EQ(Cli({"count", "--deleted", "--filter", "AGE>'40'", t}).out, "1\n");
    const auto dump = Cli({"dump", "--deleted", t});
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::vector<std::string> lines;
    // This splits the output on newlines; a trailing piece without '\n' would be dropped, so three
    // lines means three complete JSON records.
    for (size_t at = 0, nl; (nl = dump.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(dump.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u);
    // Position 1 means CITY is the first key, right after the opening brace. The escaped quotes
    // show that dump applies JSON escaping to the name.
    EXPECT_EQ(lines[1].find("\"CITY\":\"Lviv \\\"old\\\"\""), 1u) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(",\"_deleted\":true}")) << lines[1];
    EXPECT_EQ(lines[0].find("_deleted"), std::string::npos);
    // Without --deleted, dump leaves the marked record out entirely.
    EXPECT_EQ(Cli({"dump", t}).out.find("Lviv"), std::string::npos);

    // The target '-' sends the CSV to standard output.
    const auto csv = Cli({"export", "--deleted", "--format", "csv", t, "-"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(clitest::Lines(csv.out), 4u);  // the header and three records
    EXPECT_NE(csv.out.find("Lviv"), std::string::npos);
}

TEST(CliDeleted, RecallTakesTheMarkOffTheRecordsThatPass) {
    TempDir dir;
    const std::string t = WriteCities(dir);
    // The count in the message is of marks taken off, not of records that pass the filter. So a
    // filter matching only a live record recalls 0 and still exits 0.
    auto none = Cli({"recall", "--filter", "CITY='Odesa'", t});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "recalled 0 records\n");  // Odesa is live
    // --all passes every record, but only the one marked record changes, hence the singular
    // "record".
    auto one = Cli({"recall", "--all", t});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "recalled 1 record\n");
    // After the recall, a plain count and dbfread both see Lviv again, still in its original
    // place.
    EXPECT_EQ(Cli({"count", t}).out, "3\n");
    EXPECT_EQ(DbfreadCities(t), "Киев\nLviv \"old\"\nOdesa\n");
}

TEST(CliDeleted, PackRemovesTheDeletedRecordsAndPeersReadTheResult) {
    TempDir dir;
    const std::string t = WriteCities(dir);
    const auto r = Cli({"pack", t});  // no terminal: no question
    ASSERT_EQ(r.status, 0) << r.err;
    // The message reports kept and removed records separately: 3 records minus 1 marked gives 2
    // kept.
    EXPECT_EQ(r.out, "packed " + t + ": 2 records kept, 1 record removed\n");
    // Even with --deleted only 2 remain, so the marked record is gone from the file, not merely
    // hidden.
    EXPECT_EQ(Cli({"count", "--deleted", t}).out, "2\n");
    EXPECT_EQ(DbfreadCities(t), "Киев\nOdesa\n");
    // This is the expected size in the dBASE layout: a 32-byte header, one 32-byte descriptor per
    // field (five here), a terminator byte, two kept records of 41 bytes and an end-of-file byte,
    // 276 bytes in all.
    EXPECT_EQ(std::filesystem::file_size(t), 32u + 5 * 32 + 1 + 2 * 41 + 1);
}

TEST(CliDeleted, ZapNeedsYes) {
    TempDir dir;
    const std::string t = WriteCities(dir);
    const std::string before = testutil::ReadFileBytes(t);
    // Without --yes, zap exits 2 (the usage-error status) and must leave every byte of the file as
    // it was.
    const auto refused = Cli({"zap", t});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
    EXPECT_TRUE(testutil::ReadFileBytes(t) == before);
    const auto done = Cli({"zap", "--yes", t});
    ASSERT_EQ(done.status, 0) << done.err;
    // Zap counts every record, the marked Lviv included, so 3 are removed.
    EXPECT_EQ(done.out, "zapped " + t + ": 3 records removed\n");
    EXPECT_EQ(Cli({"count", "--deleted", t}).out, "0\n");
    // dbfread reads the emptied table as no lines at all.
    EXPECT_EQ(DbfreadCities(t), "");
}

TEST(CliDeleted, RefusalsAndUsageErrors) {
    TempDir dir;
    const std::string t = WriteCities(dir);
    // Each case is a usage error: status 2, with the named fragment somewhere on standard error.
    struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"recall", t}, 2, "either --filter TEXT or --all"},
        {{"recall", "--all", "--filter", "AGE>1", t}, 2, "either --filter TEXT or --all"},
        {{"pack", "--deleted", t}, 2, "takes no --deleted"},
        {{"info", "--yes", t}, 2, "takes no --yes"},
        {{"fields", "--deleted", t}, 2, "takes no --deleted"},
    };
    for (const auto& c : cases) {
        const auto r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A CSV file opens as a table, but it has no deletion marks and cannot be packed. Those
    // refusals are failures of the work, status 1, not usage errors.
    const std::string csv = dir.File("t.csv");
    testutil::WriteFileBytes(csv, "A,B\n1,2\n");
    const auto recall = Cli({"recall", "--all", csv});
    EXPECT_EQ(recall.status, 1);
    EXPECT_NE(recall.err.find("only dBASE and FoxPro tables keep deleted records"), std::string::npos) << recall.err;
    const auto pack = Cli({"pack", csv});
    EXPECT_EQ(pack.status, 1);
    EXPECT_NE(pack.err.find("only dBASE, FoxPro and Paradox tables can be packed"), std::string::npos) << pack.err;
}

// A Paradox table packs its blocks: every record stays, pxlib reads it.
TEST(CliDeleted, PackOfAParadoxTableFillsItsBlocks) {
    TempDir dir;
    const std::string t = dir.File("p.db");
    // The key on ID keeps records in ID order. The 200-character NAME makes each record wide, so
    // few fit in a block.
    ASSERT_EQ(Cli({"create", "--format", "paradox7", "--fields", "ID I; NAME A(200)", "--key", "ID", t}).status, 0);
    std::string input;
    for (int i = 0; i < 60; ++i) input += "{\"ID\":" + std::to_string(i) + ",\"NAME\":\"n" + std::to_string(i) + "\"}\n";
    ASSERT_EQ(Cli({"append", t}, input).status, 0);
    // Deleting IDs 0 to 39 leaves 20 records thinly spread over the blocks they had used. Packing
    // has no deletion marks to drop here; it moves records together.
    ASSERT_EQ(Cli({"delete", "--filter", "ID<'40'", t}).status, 0);
    // The dump before packing is the reference: packing must not change any record or its key
    // order.
    const std::string dump = Cli({"dump", t}).out;
    const auto before = std::filesystem::file_size(t);
    const auto r = Cli({"pack", t});
    ASSERT_EQ(r.status, 0) << r.err;
    // For Paradox the message gives only the record count, since no record is removed.
    EXPECT_EQ(r.out, "packed " + t + ": 20 records\n");
    EXPECT_EQ(Cli({"dump", t}).out, dump);
    // check-index exiting 0 shows the index still agrees with the records after they moved between
    // blocks.
    EXPECT_EQ(Cli({"check-index", t}).status, 0);
    EXPECT_EQ(std::filesystem::file_size(t), before);  // freed blocks stay, on the free list
    // pxlib reads every record of the packed blocks.
    const std::string theirs = pxtest::PxlibDump(t);
    // 11 is the length of "records 20\n", so this checks that pxlib's dump starts with that line.
    EXPECT_EQ(theirs.compare(0, 11, "records 20\n"), 0) << theirs;
    EXPECT_EQ(theirs.find("ERR"), std::string::npos) << theirs;
}

// Zap of a Paradox table with a memo: every record and blob gone, pxlib
// reads the empty table, and it takes records again. Another process that
// holds a record lock refuses the zap, and nothing is written.
TEST(CliDeleted, ZapOfAParadoxTableAndItsRefusalWhileARecordIsLocked) {
    TempDir dir;
    const std::string t = dir.File("p.db");
    ASSERT_EQ(Cli({"create", "--format", "paradox7", "--fields", "ID I; NAME A(20); NOTE M", "--key", "ID", t}).status, 0);
    std::string input;
    // The 300 notes run from 100 to 2193 characters (100 + 299 * 7), with the letter cycling
    // through a to z, so the blobs come in many sizes.
    for (int i = 0; i < 300; ++i)
        input += "{\"ID\":" + std::to_string(i) + ",\"NAME\":\"n" + std::to_string(i) + "\",\"NOTE\":\"" +
                 std::string(size_t(100 + i * 7), char('a' + i % 26)) + "\"}\n";
    ASSERT_EQ(Cli({"append", t}, input).status, 0);

    // FolderBytes covers every file in the directory, so the later comparison takes in the memo
    // file as well as the table.
    const auto before = testutil::FolderBytes(dir.Path());
    const std::string ready = dir.File("locked");
    // The holder edits row 5, creates the ready file once the lock is taken, and keeps the lock
    // until its standard input ends.
    const std::string cmd = Quote(std::string(VARNOCK_BINARY_DIR) + "/cli_lock_holder") + " " + Quote(t) + " 5 " + Quote(ready);
    // The pipe is opened for writing so that pclose closes the holder's standard input, which ends
    // its wait and releases the lock.
    FILE* holder = popen(cmd.c_str(), "w");
    ASSERT_TRUE(holder);
    // This polls up to 200 times at 50 ms, about 10 seconds, for the ready file.
    for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(ready));
    // The zap runs while the lock is held; pclose comes only after it.
    const auto refused = Cli({"zap", "--yes", t});
    pclose(holder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("locked in another window or program"), std::string::npos) << refused.err;
    auto now = testutil::FolderBytes(dir.Path());
    // The ready file is the only file the holder adds, so with it dropped any difference would
    // have been written by the refused zap.
    now.erase("locked");
    EXPECT_TRUE(now == before);

    // With the holder gone, the same command goes through.
    const auto r = Cli({"zap", "--yes", t});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "zapped " + t + ": 300 records removed\n");
    EXPECT_EQ(Cli({"count", t}).out, "0\n");
    EXPECT_EQ(Cli({"check-index", t}).status, 0);
    const std::string theirs = pxtest::PxlibDump(t);
    // 10 is the length of "records 0\n".
    EXPECT_EQ(theirs.compare(0, 10, "records 0\n"), 0) << theirs;
    EXPECT_EQ(theirs.find("ERR"), std::string::npos) << theirs;
    // The zapped table takes a record with a 500-byte memo again, and both dump and pxlib see
    // exactly that one record.
    ASSERT_EQ(Cli({"append", t}, "{\"ID\":7,\"NAME\":\"again\",\"NOTE\":\"" + std::string(500, 'z') + "\"}\n").status, 0);
    EXPECT_EQ(Cli({"dump", t}).out, "{\"ID\":7,\"NAME\":\"again\",\"NOTE\":\"" + std::string(500, 'z') + "\"}\n");
    EXPECT_EQ(pxtest::PxlibDump(t).compare(0, 10, "records 1\n"), 0);
}

// Another process with the table open (here holding a record lock, as a
// table window being edited does): pack refuses and writes nothing.
TEST(CliDeleted, PackIsRefusedWhileAnotherProcessHasTheTableOpen) {
    TempDir dir;
    const std::string t = WriteCities(dir);
    const std::string before = testutil::ReadFileBytes(t);
    const std::string ready = dir.File("locked");
    // Row 0 is locked here, but pack refuses because the table is open in another process at all,
    // and its message says "open" rather than "locked".
    const std::string cmd = Quote(std::string(VARNOCK_BINARY_DIR) + "/cli_lock_holder") + " " + Quote(t) + " 0 " + Quote(ready);
    FILE* holder = popen(cmd.c_str(), "w");
    ASSERT_TRUE(holder);
    for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(ready));
    const auto r = Cli({"pack", "--yes", t});
    pclose(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open in another window or program"), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::ReadFileBytes(t) == before);
    // pclose waited for the holder to exit, so a second pack on the unchanged table succeeds.
    EXPECT_EQ(Cli({"pack", "--yes", t}).status, 0);  // the holder is gone
}

}  // namespace

namespace {

// On a terminal, pack asks first: "n" leaves the table, "y" packs it.
TEST(CliDeleted, PackAsksOnATerminal) {
    VARNOCK_REQUIRE_PTY();
    // The script runs pack as the child of pty.fork, so its standard input is a terminal. It waits
    // up to 20 seconds for "[y/N] " and types the answer. It then reads until the child closes the
    // terminal or 5 seconds pass ("never" is never printed). It prints the transcript without
    // carriage returns, followed by the exit code.
    const std::string script = R"PY(
import os, pty, select, sys, time
cli, table, answer = sys.argv[1], sys.argv[2], sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    os.execv(cli, [cli, 'pack', table])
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
    const std::string t = WriteCities(dir);
    const std::string before = testutil::ReadFileBytes(t);
    // RunCommand's status is ignored: the script writes the child's exit code into out, and that
    // is what the checks read.
    auto run = [&](const char* answer) {
        std::string out;
        testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " " + Quote(clitest::CliPath()) + " " +
                                 Quote(t) + " " + answer,
                             &out);
        return out;
    };
    // Answering "n" must name the one marked record in the question, print "Nothing was packed",
    // exit 1 and leave every byte in place.
    std::string out = run("n");
    EXPECT_NE(out.find("Remove the 1 record marked deleted in " + t + " for good? [y/N] "), std::string::npos) << out;
    EXPECT_NE(out.find("Nothing was packed\nexit 1\n"), std::string::npos) << out;
    EXPECT_TRUE(testutil::ReadFileBytes(t) == before);
    // Answering "y" packs the same unchanged table, with the same message as a run without a
    // terminal.
    out = run("y");
    EXPECT_NE(out.find("packed " + t + ": 2 records kept, 1 record removed\nexit 0\n"), std::string::npos) << out;
    EXPECT_EQ(DbfreadCities(t), "Киев\nOdesa\n");
}

}  // namespace
