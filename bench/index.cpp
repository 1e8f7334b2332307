// Index files at the scale of a 1,000,000-record FoxPro table with a
// structural .cdx of three tags (UPPER(NAME), CITY+DTOS(HIRED), SALARY),
// built once per run by Reindex:
//   PostKey/indexes:1|0   lock, post a record whose NAME key changes, unlock
//                         (fsyncs included), with the .cdx and on the same
//                         table without it;
//   OpenLast/order:1|0    open the table, show it in the NAME order (or in
//                         record order) and go to the last record;
//   FindWhole/order:1|0   find a name that no record has, as a whole value
//                         ignoring case, in the NAME order (which answers it
//                         without a scan) or in record order.
// The tables live in /tmp/varnock_bench_index. Run: build-dir/bench_index
// and compare the rows of one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_tables.h"
#include "engine/table/driver.h"
#include "engine/io/file.h"
#include "engine/table/table.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/testutil.h"

namespace {

constexpr uint32_t kRecords = 1000000;
const std::string kDir = "/tmp/varnock_bench_index";

// indexed.dbf with indexed.cdx, and plain.dbf: copies of the shared table.
const std::string& Tables() {
    static bool ready = false;
    if (ready) return kDir;
    std::filesystem::create_directories(kDir);
    const std::string& source = bench::Table(kRecords);
    for (const char* name : {"/indexed.dbf", "/plain.dbf"})
        std::filesystem::copy_file(source, kDir + name, std::filesystem::copy_options::overwrite_existing);
    std::string head = testutil::ReadFileBytes(kDir + "/indexed.dbf").substr(0, 32);
    head[28] = 1;  // the structural index
    engine::File f;
    f.Open(kDir + "/indexed.dbf", true);
    f.WriteAt(0, head.data(), head.size());
    f.Close();
    testutil::WriteFileBytes(kDir + "/indexed.cdx",
                             testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 20},
                                                 {"CITY", "CITY+DTOS(HIRED)", "", 23},
                                                 {"SALARY", "SALARY", "", 8, 0, false, false}}));
    engine::OpenDbf(kDir + "/indexed.dbf", engine::DbfFamily::FoxPro)->Reindex();
    ready = true;
    return kDir;
}

void PostKey(benchmark::State& state) {
    const std::string path = Tables() + (state.range(0) ? "/indexed.dbf" : "/plain.dbf");
    auto d = engine::OpenDbf(path, engine::DbfFamily::FoxPro);
    if (d->ReadOnly()) {
        state.SkipWithError("the table opened read-only");
        return;
    }
    engine::FieldChanges ch(d->Fields().size());
    const uint32_t slot = kRecords / 2 + 1;
    int64_t n = 0;
    for (auto _ : state) {
        // Across the order: from one end of the names to the other.
        ch[0] = engine::Value::MakeText(n++ % 2 ? "Aalto" : "Zyryanov");
        d->Lock(slot);
        d->Update(slot, ch);
        d->Unlock(slot);
    }
}

void OpenLast(benchmark::State& state) {
    const std::string dir = Tables();
    for (auto _ : state) {
        engine::Table t;
        t.SetDatabaseName(dir + "/");
        t.SetTableName("indexed.dbf");
        t.Open();
        if (state.range(0)) t.SetOrder(0);
        t.Last();
        benchmark::DoNotOptimize(t.GetText(0));
    }
}

void FindWhole(benchmark::State& state) {
    engine::Table t;
    t.SetDatabaseName(Tables() + "/");
    t.SetTableName("indexed.dbf");
    t.Open();
    if (state.range(0)) t.SetOrder(0);
    engine::FindOptions o;
    o.Field = 0;
    o.WholeValue = true;
    for (auto _ : state) benchmark::DoNotOptimize(t.Find("Nobody", o, 0));
}

}  // namespace

BENCHMARK(PostKey)->ArgName("indexes")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenLast)->ArgName("order")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(FindWhole)->ArgName("order")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
