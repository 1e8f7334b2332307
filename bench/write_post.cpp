// The cost of one change in a 1,000,000-record dBASE table, fsyncs included,
// with the rollback journal and without it (the plain ordered writes):
//   Post/journal:1|0    lock, post one changed record, unlock;
//   Append/journal:1|0  append one record.
// The table is written once per run to /tmp/varnock_bench_write/post.dbf.
// Run: build-dir/bench_write_post   and compare the rows of one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/driver.h"
#include "engine/journal.h"

namespace {

constexpr uint32_t kRecords = 1000000;

// NAME C20, CITY C15, AGE N3, SALARY N10.2, HIRED D, ACTIVE L: 58-byte records.
const std::string& Table() {
    static std::string path;
    if (!path.empty()) return path;
    std::filesystem::create_directories("/tmp/varnock_bench_write");
    path = "/tmp/varnock_bench_write/post.dbf";
    struct F {
        const char* name;
        char type;
        int len, dec;
    } fields[] = {{"NAME", 'C', 20, 0}, {"CITY", 'C', 15, 0}, {"AGE", 'N', 3, 0},
                  {"SALARY", 'N', 10, 2}, {"HIRED", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0}};
    const int n = 6, reclen = 58, hlen = 32 + 32 * n + 1;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::string h(size_t(hlen), '\0');
    h[0] = 0x03;
    h[1] = 124;
    h[2] = 1;
    h[3] = 1;
    uint32_t records = kRecords;
    std::memcpy(&h[4], &records, 4);
    h[8] = char(hlen & 0xFF);
    h[9] = char(hlen >> 8);
    h[10] = char(reclen);
    h[29] = char(0xC9);
    for (int i = 0; i < n; ++i) {
        std::memcpy(&h[size_t(32 + 32 * i)], fields[i].name, std::strlen(fields[i].name));
        h[size_t(32 + 32 * i + 11)] = fields[i].type;
        h[size_t(32 + 32 * i + 16)] = char(fields[i].len);
        h[size_t(32 + 32 * i + 17)] = char(fields[i].dec);
    }
    h[size_t(hlen - 1)] = 0x0D;
    std::fwrite(h.data(), 1, h.size(), f);
    std::string rec = " Name                Town           42    1234.5620200101T";
    std::string chunk;
    for (int i = 0; i < 10000; ++i) chunk += rec;
    for (uint32_t i = 0; i < kRecords / 10000; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fputc(0x1A, f);
    std::fclose(f);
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
