// Export of a 1,000,000-record dBASE table into SQLite and PostgreSQL, side
// by side in one run with the tools a user would otherwise reach for:
//   VarnockSqlite          exporting::Export into a new SQLite database;
//   Ogr2ogrSqlite          GDAL's `ogr2ogr -f SQLite` of the same file;
//   Sqlite3ImportCsv       floor: the sqlite3 shell's .import of the same rows as CSV;
//   VarnockPostgres        exporting::Export into PostgreSQL (COPY), replacing the table;
//   VarnockPostgresFiltered the same with a filter that keeps half the records;
//   Ogr2ogrPostgres        `ogr2ogr -f PostgreSQL` (COPY mode, its default);
//   Pgdbf                  Debian's pgdbf piped into psql;
//   PsqlCopyCsv            floor: psql's \copy of the same rows as CSV into a
//                          table of the same types.
// PostgreSQL is a throw-away cluster started for the run (Unix socket only,
// fsync off for every contender alike). The external tools run as
// subprocesses; their start-up is part of their time. Missing tools are
// reported as skipped.
// Run: build-dir/bench_export   and compare the rows of one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_tables.h"
#include "engine/table/table.h"
#include "export/export.h"
#include "tests/support/pgcluster.h"
#include "tests/support/testutil.h"

namespace {

constexpr uint32_t kRecords = 1000000;
const std::string kTable = "/tmp/varnock_bench_export.dbf";
const std::string kCsv = "/tmp/varnock_bench_export.csv";

struct World {
    testutil::PgCluster cluster;
    std::string pgError;
    bool pg = false;
    std::string psql;
    World() {
        bench::WritePeople(kTable, kRecords, true, 0x57);  // ANSI (cp1252)
        pg = cluster.Start(pgError);
        std::string bin = testutil::PgCluster::BinDir();
        psql = bin.empty() ? "psql" : bin + "/psql";
        // The CSV for the floors: the same rows in neutral forms.
        engine::Table t;
        OpenTable(t);
        exporting::Options o;
        o.Target = kCsv;
        o.Neutral = true;
        o.CrLf = false;
        exporting::Export(t, o);
    }
    static void OpenTable(engine::Table& t) {
        t.SetDatabaseName("/tmp/");
        t.SetTableName("varnock_bench_export.dbf");
        t.Open();
    }
    std::string Conn() const { return cluster.Connection(); }
    std::string Psql(const std::string& args) const {
        return psql + " -X -q -v ON_ERROR_STOP=1 \"" + Conn() + "\" " + args;
    }
};

World& Get() {
    static World w;
    return w;
}

bool Have(const char* tool) { return testutil::RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

void Run(benchmark::State& state, const std::string& before, const std::string& command) {
    for (auto _ : state) {
        state.PauseTiming();
        if (!before.empty()) testutil::RunCommand(before);
        state.ResumeTiming();
        std::string out;
        if (testutil::RunCommand(command + " 2>&1", &out) != 0) {
            state.SkipWithError(("failed: " + out.substr(0, 300)).c_str());
            return;
        }
    }
    state.counters["records/s"] = benchmark::Counter(double(kRecords), benchmark::Counter::kIsIterationInvariantRate);
}

void VarnockSqlite(benchmark::State& state) {
    Get();
    for (auto _ : state) {
        state.PauseTiming();
        std::remove("/tmp/varnock_bench_vk.sqlite");
        state.ResumeTiming();
        engine::Table t;
        World::OpenTable(t);
        exporting::Options o;
        o.Kind = exporting::Format::Sqlite;
        o.Target = "/tmp/varnock_bench_vk.sqlite";
        benchmark::DoNotOptimize(exporting::Export(t, o));
    }
    state.counters["records/s"] = benchmark::Counter(double(kRecords), benchmark::Counter::kIsIterationInvariantRate);
}

void Ogr2ogrSqlite(benchmark::State& state) {
    Get();
    if (!Have("ogr2ogr")) return state.SkipWithError("ogr2ogr not installed (Debian's gdal-bin)");
    Run(state, "rm -f /tmp/varnock_bench_ogr.sqlite",
        "ogr2ogr -f SQLite /tmp/varnock_bench_ogr.sqlite " + kTable);
}

void Sqlite3ImportCsv(benchmark::State& state) {
    Get();
    if (!Have("sqlite3")) return state.SkipWithError("sqlite3 not installed");
    testutil::WriteFileBytes("/tmp/varnock_bench_import.sql",
                             "CREATE TABLE t (ID INTEGER, NAME TEXT, CITY TEXT, AGE INTEGER, SALARY NUMERIC, "
                             "HIRED TEXT, ACTIVE TEXT);\n.import --csv --skip 1 " + kCsv + " t\n");
    Run(state, "rm -f /tmp/varnock_bench_floor.sqlite",
        "sqlite3 /tmp/varnock_bench_floor.sqlite < /tmp/varnock_bench_import.sql");
}

void VarnockPostgres(benchmark::State& state, const std::string& filter) {
    World& w = Get();
    if (!w.pg) return state.SkipWithError(("no PostgreSQL cluster: " + w.pgError).c_str());
    uint64_t rows = 0;
    for (auto _ : state) {
        engine::Table t;
        World::OpenTable(t);
        if (!filter.empty()) {
            t.SetFilter(filter);
            t.SetFiltered(true);
        }
        exporting::Options o;
        o.Kind = exporting::Format::PostgreSql;
        o.Target = w.Conn();
        o.TableName = "vk";
        o.Existing = exporting::IfExists::Replace;
        rows = exporting::Export(t, o);
    }
    state.counters["rows"] = double(rows);
    state.counters["records/s"] = benchmark::Counter(double(kRecords), benchmark::Counter::kIsIterationInvariantRate);
}

void VarnockPostgresAll(benchmark::State& state) { VarnockPostgres(state, ""); }
void VarnockPostgresFiltered(benchmark::State& state) { VarnockPostgres(state, "ACTIVE = True"); }

void Ogr2ogrPostgres(benchmark::State& state) {
    World& w = Get();
    if (!w.pg) return state.SkipWithError(("no PostgreSQL cluster: " + w.pgError).c_str());
    if (!Have("ogr2ogr")) return state.SkipWithError("ogr2ogr not installed (Debian's gdal-bin)");
    Run(state, w.Psql("-c 'DROP TABLE IF EXISTS ogr'"),
        "ogr2ogr -f PostgreSQL \"PG:" + w.Conn() + "\" " + kTable + " -nln ogr -overwrite");
}

void Pgdbf(benchmark::State& state) {
    World& w = Get();
    if (!w.pg) return state.SkipWithError(("no PostgreSQL cluster: " + w.pgError).c_str());
    if (!Have("pgdbf")) return state.SkipWithError("pgdbf not installed (Debian's pgdbf)");
    // pgdbf names the table after the file and drops it first itself.
    Run(state, "", "pgdbf " + kTable + " | " + w.Psql("-f -") + " >/dev/null");
}

void PsqlCopyCsv(benchmark::State& state) {
    World& w = Get();
    if (!w.pg) return state.SkipWithError(("no PostgreSQL cluster: " + w.pgError).c_str());
    testutil::WriteFileBytes("/tmp/varnock_bench_copy.sql",
                             "BEGIN;\nDROP TABLE IF EXISTS floor;\n"
                             "CREATE TABLE floor (\"ID\" integer, \"NAME\" text, \"CITY\" text, \"AGE\" smallint, "
                             "\"SALARY\" numeric(10,2), \"HIRED\" date, \"ACTIVE\" boolean);\n"
                             "\\copy floor FROM '" + kCsv + "' WITH (FORMAT csv, HEADER true)\nCOMMIT;\n");
    Run(state, "", w.Psql("-f /tmp/varnock_bench_copy.sql"));
}

}  // namespace

BENCHMARK(VarnockSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Ogr2ogrSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Sqlite3ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(VarnockPostgresAll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(VarnockPostgresFiltered)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Ogr2ogrPostgres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Pgdbf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PsqlCopyCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
