// The cost of one change in a 1,000,000-record dBASE table, fsyncs included,
// with the rollback journal and without it (the plain ordered writes):
//   Post/journal:1|0    lock, post one changed record, unlock;
//   Append/journal:1|0  append one record.
// The table is copied once per run to /tmp/varnock_bench_write/post.dbf.
// Run: build-dir/bench_write_post   and compare the rows of one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "engine/table/driver.h"
#include "bench/bench_tables.h"
#include "engine/io/journal.h"

namespace {

constexpr uint32_t kRecords = 1000000;

// A copy of the shared 1,000,000-record table (NAME C20, CITY C15, AGE N3,
// SALARY N10.2, HIRED D, ACTIVE L), since the appends grow it.
const std::string& Table() {
    static std::string path;
    if (!path.empty()) return path;
    std::filesystem::create_directories("/tmp/varnock_bench_write");
    path = "/tmp/varnock_bench_write/post.dbf";
    std::filesystem::copy_file(bench::Table(kRecords), path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

void Post(benchmark::State& state) {
    engine::SetJournalEnabledForBenchmark(state.range(0) != 0);
    auto d = engine::OpenDbf(Table(), engine::DbfFamily::dBASE);
    engine::FieldChanges ch(d->Fields().size());
    uint32_t slot = kRecords / 2;
    int64_t n = 0;
    for (auto _ : state) {
        ch[2] = engine::Value::MakeInt(n++ % 100);
        d->Lock(slot);
        d->Update(slot, ch);
        d->Unlock(slot);
    }
    engine::SetJournalEnabledForBenchmark(true);
}

void Append(benchmark::State& state) {
    engine::SetJournalEnabledForBenchmark(state.range(0) != 0);
    auto d = engine::OpenDbf(Table(), engine::DbfFamily::dBASE);
    engine::FieldChanges ch(d->Fields().size());
    ch[0] = engine::Value::MakeText("Appended");
    for (auto _ : state) d->Append(ch);
    engine::SetJournalEnabledForBenchmark(true);
}

}  // namespace

BENCHMARK(Post)->ArgName("journal")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Append)->ArgName("journal")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
