// Pack of a FoxPro table of 1,000,000 records, every tenth deleted, with a
// memo on every fifth record (.fpt, 64-byte blocks, old values left as dead
// blocks) and a structural .cdx of three tags (UPPER(NAME), SALARY,
// DTOS(HIRED)), side by side with what bounds it:
//   CopyFloor    the table's three files copied once, each made durable: the
//                bytes a pack could not write fewer of;
//   Reindex      the three tags rebuilt from the records (part of a pack);
//   Pack         the pack itself: records moved, memo compacted, indexes
//                rebuilt, one journaled change;
//   PackNoJournal the same with the journal switched off (the cost of
//                keeping the old bytes for a rollback).
// The folder is built once under /tmp/varnock_bench_pack/base and copied to
// /tmp/varnock_bench_pack/work before each run (not timed).
// Run: build-dir/bench_pack   and compare the rows of one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/io/journal.h"
#include "engine/table/driver.h"
#include "bench/people_table.h"
#include "tests/support/testutil.h"

namespace {

const std::string kBase = "/tmp/varnock_bench_pack/base";
const std::string kWork = "/tmp/varnock_bench_pack/work";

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

void Pack(benchmark::State& state) {
    BuildBase();
    engine::SetJournalEnabledForBenchmark(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        CopyFiles(kWork);
        auto d = engine::OpenDbf(kWork + "/people.dbf", engine::DbfFamily::FoxPro);
        state.ResumeTiming();
        d->Pack(nullptr);
        benchmark::DoNotOptimize(d->SlotCount());
    }
    engine::SetJournalEnabledForBenchmark(true);
    uint64_t after = 0;
    for (const char* name : bench::people::kFiles) after += std::filesystem::file_size(kWork + "/" + name);
    state.counters["MB_after"] = double(after) / 1e6;
}

}  // namespace

BENCHMARK(CopyFloor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Reindex)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Pack)->ArgName("journal")->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyFloor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
