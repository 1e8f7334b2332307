// Alter of a FoxPro table of 1,000,000 records (a memo on every fifth
// record in its .fpt, every tenth record deleted, a structural .cdx of three
// tags: UPPER(NAME), SALARY, DTOS(HIRED)): a field N(5,0) added after NAME,
// side by side with what bounds it:
//   CopyFloor  the table's three files copied once, each made durable: the
//              bytes an alter could not write fewer of;
//   Reindex    the three tags rebuilt from the records (part of an alter);
//   Alter      the alter itself: every record converted into a new table in a
//              working folder, its index rebuilt, then the new files written
//              over the old ones through the journal, one change.
// The folder is built once under /tmp/varnock_bench_alter/base and copied to
// /tmp/varnock_bench_alter/work before each run (not timed).
// Run: build-dir/bench_alter   and compare the rows of one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/io/journal.h"
#include "engine/table/alter.h"
#include "engine/table/driver.h"
#include "bench/people_table.h"
#include "tests/support/testutil.h"

namespace {

const std::string kBase = "/tmp/varnock_bench_alter/base";
const std::string kWork = "/tmp/varnock_bench_alter/work";

void BuildBase() { bench::people::BuildBase(kBase); }
void CopyFiles(const std::string& to) { bench::people::CopyFiles(kBase, to); }
uint64_t BaseBytes() { return bench::people::BaseBytes(kBase); }

void CopyFloor(benchmark::State& state) {
    BuildBase();
    for (auto _ : state) CopyFiles(kWork + "-copy");
    state.counters["MB"] = double(BaseBytes()) / 1e6;
}

void Reindex(benchmark::State& state) {
    BuildBase();
    for (auto _ : state) {
        state.PauseTiming();
        CopyFiles(kWork);
        auto d = engine::OpenDbf(kWork + "/people.dbf", engine::DbfFamily::FoxPro);
        state.ResumeTiming();
        d->Reindex();
    }
}

void Alter(benchmark::State& state) {
    BuildBase();
    for (auto _ : state) {
        state.PauseTiming();
        CopyFiles(kWork);
        engine::AlterPlan plan;
        {
            auto d = engine::OpenDbf(kWork + "/people.dbf", engine::DbfFamily::FoxPro);
            plan = engine::CurrentStructure(*d);
        }
        engine::AlterEdit add;
        add.What = engine::AlterEdit::Add;
        add.Field = engine::NewField{"RANK", 'N', 5, 0, false};
        add.After = "NAME";
        engine::ApplyEdits(plan, {add});
        state.ResumeTiming();
        engine::AlterOptions options;
        const engine::AlterReport r = engine::AlterTable(kWork + "/people.dbf", plan, options);
        benchmark::DoNotOptimize(r.Records);
    }
    uint64_t after = 0;
    for (const char* name : bench::people::kFiles) after += std::filesystem::file_size(kWork + "/" + name);
    state.counters["MB_after"] = double(after) / 1e6;
}

}  // namespace

BENCHMARK(CopyFloor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Reindex)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Alter)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyFloor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
