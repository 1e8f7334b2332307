// import: CSV, JSON Lines and another table appended to a dBASE table and
// read back value by value (here and by python3-dbfread); refusals that
// write nothing; a kill at any moment of a large import leaves the table
// without any of its records or with all of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/io/file.h"
#include "engine/table/driver.h"
#include "tests/cli/cli_util.h"
#include "tests/engine/paradox_test_util.h"

using clitest::Cli;
using clitest::CliRun;
using clitest::Quote;
using testutil::TempDir;

namespace {

const char* kFields = "NAME C(20); AGE N(3,0); PRICE N(8,2); BORN D; OK L; NOTES M";

std::string NewTarget(const TempDir& dir, const std::string& name = "t.dbf") {
    const std::string t = dir.File(name);
    // dBASE III: python3-dbfread reads the length of a dBASE IV memo block
    // as the length of its text (eight bytes too many).
    CliRun r = Cli({"create", "--format", "dbase3", "--fields", kFields, "--codepage", "cp1251", t});
    EXPECT_EQ(r.status, 0) << r.err;
    return t;
}

// What dump prints for the records the CSV and JSON Lines sources below hold.
const char* kImported =
    "{\"NAME\":\"Київ; \\\"старий\\\"\",\"AGE\":30,\"PRICE\":9.99,\"BORN\":\"1990-02-01\",\"OK\":true,"
    "\"NOTES\":\"two\\nlines\"}\n"
    "{\"NAME\":\"Lviv\",\"AGE\":null,\"PRICE\":null,\"BORN\":null,\"OK\":null,\"NOTES\":null}\n"
    "{\"NAME\":\"Odesa\",\"AGE\":-61,\"PRICE\":-1.50,\"BORN\":\"2000-12-31\",\"OK\":false,\"NOTES\":\"m\"}\n";

// The records as python3-dbfread reads them, one line each.
std::string DbfreadDump(const std::string& path) {
    std::string script = "import dbfread, json, sys\n"
                         "for r in dbfread.DBF(sys.argv[1], encoding='cp1251'):\n"
                         "    print(json.dumps(r, ensure_ascii=False, default=str))\n";
    std::string out;
    EXPECT_EQ(testutil::RunCommand(testutil::SystemPython() + " -c " + Quote(script) + " " + Quote(path) + " 2>&1", &out), 0)
        << out;
    return out;
}

// A value in a form both formats give alike: numbers as numbers, text
// without trailing blanks, dates as day numbers.
std::string Norm(const engine::Value& v) {
    char b[64];
    switch (v.kind) {
    case engine::Value::Null: return "null";
    case engine::Value::Bool: return v.b ? "T" : "F";
    case engine::Value::Int: std::snprintf(b, sizeof b, "%.10g", double(v.i)); return b;
    case engine::Value::Float: std::snprintf(b, sizeof b, "%.10g", v.d); return b;
    case engine::Value::Date: return "D" + std::to_string(v.i);
    default: {
        std::string s = v.s;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    }
}

std::vector<std::vector<std::string>> Records(const std::string& path, const std::vector<std::string>& fields) {
    auto d = engine::OpenDriver(engine::DirOf(path) + "/", engine::BaseName(path));
    std::vector<int> at;
    for (const auto& name : fields)
        for (size_t f = 0; f < d->Fields().size(); ++f)
            if (d->Fields()[f].Name == name) at.push_back(int(f));
    EXPECT_EQ(at.size(), fields.size());
    std::vector<std::vector<std::string>> rows;
    d->Scan([&](uint32_t, const uint8_t* rec) {
        rows.emplace_back();
        for (int f : at) rows.back().push_back(Norm(d->GetValue(rec, f)));
        return true;
    });
    return rows;
}

}  // namespace

TEST(CliImport, CsvAndJsonLinesReadBackValueByValueHereAndInDbfread) {
    // The CSV: a byte order mark, header names in another letter case, a
    // separator and a quote inside a quoted cell, a line end inside one,
    // CR LF and LF, empty cells for blanks, logicals spelled two ways.
    const std::string csv = "\xEF\xBB\xBFname;Age;PRICE;born;ok;NOTES\r\n"
                            "\"Київ; \"\"старий\"\"\";30;9.99;1990-02-01;T;\"two\nlines\"\r\n"
                            "Lviv;;;;;\n"
                            "\n"
                            "Odesa;-61;-1.50;2000-12-31;no;m\n";
    const std::string jsonl =
        "{\"NAME\":\"Київ; \\\"старий\\\"\",\"AGE\":30,\"PRICE\":9.99,\"BORN\":\"1990-02-01\",\"OK\":true,"
        "\"NOTES\":\"two\\nlines\"}\n"
        "{\"NAME\":\"Lviv\"}\n"
        "{\"name\":\"Odesa\",\"AGE\":-61,\"PRICE\":\"-1.50\",\"BORN\":\"2000-12-31\",\"OK\":false,\"NOTES\":\"m\"}\n";
    struct Case {
        const char* name;
        std::string file, bytes;
        std::vector<std::string> options;
    } cases[] = {
        {"csv", "in.csv", csv, {"--separator", ";"}},
        {"csv in cp1251 named by --format", "in.txt", "", {"--format", "csv", "--separator", ";", "--codepage", "cp1251"}},
        {"jsonl", "in.jsonl", jsonl, {}},
    };
    // The same CSV in cp1251, without its byte order mark.
    cases[1].bytes = "name;Age;PRICE;born;ok;NOTES\r\n"
                     "\"\xCA\xE8\xBF\xE2; \"\"\xF1\xF2\xE0\xF0\xE8\xE9\"\"\";30;9.99;1990-02-01;T;\"two\nlines\"\r\n"
                     "Lviv;;;;;\n"
                     "Odesa;-61;-1.50;2000-12-31;no;m\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string t = NewTarget(dir);
        testutil::WriteFileBytes(dir.File(c.file), c.bytes);
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.File(c.file));
        args.push_back(t);
        CliRun r = Cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(Cli({"dump", t}).out, kImported);
        EXPECT_EQ(Cli({"check-index", t}).status, 0);
        EXPECT_EQ(DbfreadDump(t),
                  "{\"NAME\": \"Київ; \\\"старий\\\"\", \"AGE\": 30, \"PRICE\": 9.99, \"BORN\": \"1990-02-01\", "
                  "\"OK\": true, \"NOTES\": \"two\\nlines\"}\n"
                  "{\"NAME\": \"Lviv\", \"AGE\": null, \"PRICE\": null, \"BORN\": null, \"OK\": null, \"NOTES\": null}\n"
                  "{\"NAME\": \"Odesa\", \"AGE\": -61, \"PRICE\": -1.5, \"BORN\": \"2000-12-31\", \"OK\": false, "
                  "\"NOTES\": \"m\"}\n");
    }
}

TEST(CliImport, AParadoxTableAndADbfTableValueByValue) {
    TempDir dir;
    const std::string db = dir.File("src.db");
    pxtest::PxlibWrite(db, 1251, 40);
    const std::string t = dir.File("t.dbf");
    ASSERT_EQ(Cli({"create", "--format", "foxpro2", "--fields", "NAME C(40); SHORT N(6,0); AMOUNT N(14,4); DAY D; FLAG L",
                   "--codepage", "cp1251", t})
                  .status,
              0);
    // Money, Long, At and Stamp have no field in the target.
    CliRun refused = Cli({"import", "--map", "Num=AMOUNT", db, t});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Money"), std::string::npos) << refused.err;
    EXPECT_EQ(Cli({"count", t}).out, "0\n");

    CliRun r = Cli({"import", "--map", "Num=AMOUNT", "--ignore-extra", db, t});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto imported = Records(t, {"NAME", "SHORT", "AMOUNT", "DAY", "FLAG"});
    EXPECT_EQ(imported, Records(db, {"Name", "Short", "Num", "Day", "Flag"}));
    EXPECT_EQ(imported.size(), 40u);

    // A table into a table of another format: the dBASE table just filled
    // into a new one, twice over (the second run appends).
    const std::string copy = dir.File("copy.dbf");
    ASSERT_EQ(Cli({"create", "--format", "dbase3", "--fields", "NAME C(40); SHORT N(6,0); AMOUNT N(14,4); DAY D; FLAG L",
                   "--codepage", "cp1251", copy})
                  .status,
              0);
    ASSERT_EQ(Cli({"import", "--format", "dbf", t, copy}).status, 0);
    ASSERT_EQ(Cli({"import", t, copy}).status, 0);
    auto twice = imported;
    twice.insert(twice.end(), imported.begin(), imported.end());
    EXPECT_EQ(Records(copy, {"NAME", "SHORT", "AMOUNT", "DAY", "FLAG"}), twice);
}

TEST(CliImport, ARefusedRecordOrSourceWritesNothing) {
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        std::vector<std::string> options;
        const char* message;  // a part of the one line on stderr
        int status = 1;
    } cases[] = {
        {"a value that does not fit", "a.csv", "NAME,AGE\nAnna,5\nBoris,12345\nC,1\n", {}, "line 3: "},
        {"a cell count", "b.csv", "NAME,AGE\nAnna,5\nBoris\n", {}, "line 3: 1 cells where the header names 2"},
        {"a quote never closed", "c.csv", "NAME,AGE\nAnna,5\n\"Boris,6\n", {}, "quote that is never closed"},
        {"a field the table lacks", "d.csv", "NAME,CITY\nAnna,Kyiv\n", {}, "no field for CITY"},
        {"a map from a field the source lacks", "e.csv", "NAME\nAnna\n", {"--map", "CITY=NAME"}, "no field 'CITY'"},
        {"a field given twice", "f.csv", "NAME,N\nAnna,B\n", {"--map", "N=NAME"}, "given twice"},
        {"a JSON line that is not an object", "g.jsonl", "{\"NAME\":\"a\"}\n[1]\n", {}, "line 2: Expected a JSON object"},
        {"broken JSON", "h.jsonl", "{\"NAME\":\"a\"}\n{\"NAME\":\n", {}, "line 2: "},
        {"a date in another form", "i.jsonl", "{\"BORN\":\"31.12.2000\"}\n", {}, "BORN"},
        {"an unknown --format", "j.csv", "NAME\nA\n", {"--format", "xls"}, "--format is csv", 2},
        {"no file", "k.csv", "", {"--format", "csv"}, "header line", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string t = NewTarget(dir);
        ASSERT_EQ(Cli({"append", t}, "{\"NAME\":\"Seed\"}\n").status, 0);
        const auto before = testutil::FolderBytes(dir.Path());
        testutil::WriteFileBytes(dir.File(c.file), c.bytes);
        std::vector<std::string> args = {"import"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.File(c.file));
        args.push_back(t);
        CliRun r = Cli(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 1) {
            EXPECT_EQ(clitest::Lines(r.err), 1u) << r.err;
        }
        auto after = testutil::FolderBytes(dir.Path());
        after.erase(c.file);
        EXPECT_TRUE(after == before);
    }
}

// A kill -9 at any moment of a large import: the table holds none of the
// imported records or all of them, and reads clean.
TEST(CliImport, AKilledImportLeavesNoneOrAll) {
    TempDir dir;
    std::string csv = "NAME,AGE,PRICE\n";
    const int rows = 20000;
    for (int i = 0; i < rows; ++i) csv += "n" + std::to_string(i) + "," + std::to_string(i % 900) + "," + std::to_string(i) + ".25\n";
    testutil::WriteFileBytes(dir.File("in.csv"), csv);
    const std::string t = NewTarget(dir);
    ASSERT_EQ(Cli({"append", t}, "{\"NAME\":\"Seed\"}\n").status, 0);
    const auto base = testutil::FolderBytes(dir.Path());
    bool sawNone = false, sawAll = false;
    for (int delay : {0, 5, 20, 50, 100, 150, 250, 400, 700, 1200, 2500}) {
        SCOPED_TRACE(delay);
        for (const auto& [name, bytes] : base) testutil::WriteFileBytes(dir.File(name), bytes);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string cli = clitest::CliPath();
            execl(cli.c_str(), cli.c_str(), "import", dir.File("in.csv").c_str(), t.c_str(), (char*)nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        CliRun count = Cli({"count", t});  // the open undoes what a killed import left
        ASSERT_EQ(count.status, 0) << count.err;
        EXPECT_TRUE(count.out == "1\n" || count.out == std::to_string(rows + 1) + "\n") << count.out;
        sawNone = sawNone || count.out == "1\n";
        sawAll = sawAll || count.out != "1\n";
        EXPECT_EQ(Cli({"check-index", t}).status, 0);
        EXPECT_FALSE(testutil::FolderBytes(dir.Path()).count("t.dbf-journal"));
    }
    EXPECT_TRUE(sawNone);
}

// Sources are read in pieces of 1 MiB: a record whose quoted cell, doubled
// quote, CR LF or JSON line is cut by a piece's end reads as a whole one,
// and line numbers stay right after it.
TEST(CliImport, RecordsCutByTheEndOfAReadPieceReadWhole) {
    const size_t kPiece = size_t(1) << 20;
    struct Case {
        const char* name;
        const char* file;
        std::string header, row;  // `row` is placed so that its byte `at` begins the second piece
        size_t at;
        const char* name1;        // NAME of that row as dump writes it
        std::string padRow(size_t n) const {
            return std::string(file).ends_with(".csv") ? "A," + std::string(n, 'p') + "\n"
                                                       : "{\"NAME\":\"A\",\"NOTES\":\"" + std::string(n, 'p') + "\"}\n";
        }
        std::string tail() const {
            return std::string(file).ends_with(".csv") ? "Tail,t\n" : "{\"NAME\":\"Tail\"}\n";
        }
        std::string broken() const { return std::string(file).ends_with(".csv") ? "x\n" : "[1]\n"; }
    } cases[] = {
        {"a doubled quote", "a.csv", "NAME,NOTES\n", "\"ab\"\"cd\",m\n", 4, "ab\\\"cd"},
        {"CR LF", "b.csv", "NAME,NOTES\n", "Bb,m\r\n", 5, "Bb"},
        {"a line end in quotes", "c.csv", "NAME,NOTES\n", "\"a\nb\",m\n", 2, "a\\nb"},
        {"a plain cell", "d.csv", "NAME,NOTES\n", "Plain,m\n", 2, "Plain"},
        {"a JSON line", "e.jsonl", "", "{\"NAME\":\"Jj\"}\n", 5, "Jj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string t = NewTarget(dir);
        const size_t padLength = kPiece - c.at - c.header.size() - c.padRow(0).size();
        const std::string text = c.header + c.padRow(padLength) + c.row + c.tail();
        ASSERT_EQ(text.substr(kPiece - c.at, c.row.size()), c.row);
        testutil::WriteFileBytes(dir.File(c.file), text);
        CliRun r = Cli({"import", dir.File(c.file), t});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string dump = Cli({"dump", t}).out;
        const size_t second = dump.find('\n') + 1;
        EXPECT_EQ(dump.substr(second, dump.find('\n', second) - second).rfind("{\"NAME\":\"" + std::string(c.name1) + "\",", 0), 0u);
        EXPECT_EQ(clitest::Lines(dump), 3u);
        // A broken record after them names its own line.
        testutil::WriteFileBytes(dir.File(c.file), text + c.broken());
        const size_t line = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
        CliRun refused = Cli({"import", dir.File(c.file), t});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("line " + std::to_string(line) + ":"), std::string::npos) << refused.err;
    }
}
