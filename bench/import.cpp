// Import of ROWS CSV rows (default 1,000,000) into an empty dBASE table,
// side by side in one run with what a user would otherwise reach for:
//   library        importing::Import in this process (one batch);
//   varnock-cli    `varnock-cli import` of the same file (process start-up included);
//   sqlite3        the sqlite3 shell's `.import` of the same file into a new database;
//   python3-dbf    python3-dbf appending the same rows to the same empty table
//                  (PYTHON_ROWS of them, default ROWS, scaled to ROWS when fewer);
//   floor          a plain copy of the imported table's bytes (`cp`).
// Every contender writes to the same folder; each starts from the same empty
// table. Prints seconds and the ratio to the floor and to varnock-cli.
//   build/bench_import [ROWS] [PYTHON_ROWS] [FOLDER]
// (VARNOCK_CLI=path: the varnock-cli to run instead of this build's)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench/bench_tables.h"
#include "engine/table/table.h"
#include "import/import.h"
#include "tests/support/testutil.h"

namespace {

double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t rows = argc > 1 ? uint32_t(std::atoi(argv[1])) : 1000000;
    const uint32_t pyRows = argc > 2 ? uint32_t(std::atoi(argv[2])) : rows;
    const std::string dir = argc > 3 ? argv[3] : "/tmp/varnock_bench_import";
    Run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    const std::string csv = dir + "/in.csv", pyCsv = dir + "/py.csv", empty = dir + "/empty.dbf",
                      target = dir + "/target.dbf";
    {
        std::string text = "NAME,CITY,AGE,SALARY,HIRED,ACTIVE\n", py = text;
        static const char* const cities[] = {"Kiev", "Moscow", "Minsk", "Riga", "Tallinn", "Vilnius", "Omsk"};
        for (uint32_t i = 0; i < rows; ++i) {
            char line[128];
            std::snprintf(line, sizeof line, "Name%u,%s,%u,%.2f,%04u-%02u-%02u,%c\n", i, cities[i % 7], 18 + i % 60,
                          1000.0 + (i % 10000) * 1.25, 1950 + i % 60, 1 + i % 12, 1 + i % 28, i % 3 ? 'T' : 'F');
            text += line;
            if (i < pyRows) py += line;
        }
        testutil::WriteFileBytes(csv, text);
        testutil::WriteFileBytes(pyCsv, py);
    }
    bench::WritePeople(empty, 0, false, 0x57);
    auto fresh = [&] { Run("cp '" + empty + "' '" + target + "' && rm -f '" + dir + "/db.sqlite'"); };

    fresh();
    const double tLibrary = Seconds([&] {
        engine::Table t;
        t.SetDatabaseName(dir + "/");
        t.SetTableName("target.dbf");
        t.Open();
        importing::SourceOptions o;
        auto source = importing::OpenSource(csv, o);
        engine::Progress progress;
        importing::Import(t, *source, {}, &progress, target);
    });
    const double tCopy = Seconds([&] { Run("cp '" + target + "' '" + dir + "/copy.dbf' && sync -f '" + dir + "/copy.dbf'"); });

    fresh();
    // VARNOCK_CLI: another build's varnock-cli, to set two builds side by side.
    const char* otherCli = std::getenv("VARNOCK_CLI");
    const std::string cli = otherCli && *otherCli ? otherCli : std::string(VARNOCK_BINARY_DIR) + "/varnock-cli";
    const double tCli = Seconds([&] { Run("'" + cli + "' import '" + csv + "' '" + target + "'"); });

    fresh();
    const double tSqlite = Seconds([&] {
        Run("sqlite3 '" + dir + "/db.sqlite' '.mode csv' '.import " + csv + " people'");
    });

    fresh();
    const std::string script =
        "import csv, datetime, dbf, sys\n"
        "t = dbf.Table(sys.argv[1]); t.open(dbf.READ_WRITE)\n"
        "with open(sys.argv[2], newline='') as f:\n"
        "    r = csv.reader(f); next(r)\n"
        "    for n, c, a, s, h, ok in r:\n"
        "        y, m, d = h.split('-')\n"
        "        t.append((n, c, int(a), float(s), datetime.date(int(y), int(m), int(d)), ok == 'T'))\n"
        "t.close()\n";
    testutil::WriteFileBytes(dir + "/append.py", script);
    const double tPython = Seconds([&] {
        Run(testutil::SystemPython() + " '" + dir + "/append.py' '" + target + "' '" + pyCsv + "'");
    }) * (double(rows) / double(pyRows ? pyRows : 1));

    std::printf("import of %u CSV rows into an empty dBASE table (%s)\n", rows, dir.c_str());
    std::printf("%-28s %9s %9s %12s\n", "", "seconds", "x floor", "x cli");
    auto line = [&](const char* what, double s) { std::printf("%-28s %9.3f %9.2f %12.2f\n", what, s, s / tCopy, s / tCli); };
    line("floor: cp of the table", tCopy);
    line("library (in process)", tLibrary);
    line("varnock-cli import", tCli);
    line("sqlite3 .import", tSqlite);
    line(pyRows < rows ? "python3-dbf append (scaled)" : "python3-dbf append", tPython);
    Run("rm -rf '" + dir + "'");
    return 0;
}
