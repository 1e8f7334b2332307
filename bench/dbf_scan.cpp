// The dBASE driver on a 1,000,000-record table, in one run:
//   OpenFirst50/<records>  open + read the first 50 records (all values),
//                          1,000,000 against 10,000 records: should not grow;
//   ScanGetRaw             every record through Scan + GetRaw of three fields;
//   RawPread               the same file's bytes read with pread, 1 MiB at a time;
//   Dbfread                Debian's python3-dbfread iterating the same file
//                          (a subprocess; includes the interpreter's start-up).
// The tables are written once to /tmp/varnock_bench_dbf_<records>.dbf and reused.
// Run: build-dir/bench_dbf_scan   and compare the rows of one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "bench/bench_tables.h"
#include "tests/support/testutil.h"

namespace {

using bench::Table;

void OpenFirst50(benchmark::State& state) {
    const std::string& path = Table(uint32_t(state.range(0)));
    for (auto _ : state) {
        auto d = engine::OpenDbf(path, engine::DbfFamily::dBASE);
        std::vector<uint8_t> rec(d->RecordSize());
        int shown = 0;
        for (uint32_t s = 0; s < d->SlotCount() && shown < 50; ++s) {
            if (!d->ReadRecord(s, rec.data())) continue;
            ++shown;
            for (int f = 0; f < int(d->Fields().size()); ++f) benchmark::DoNotOptimize(d->GetValue(rec.data(), f));
        }
    }
}
BENCHMARK(OpenFirst50)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void ScanGetRaw(benchmark::State& state) {
    const std::string& path = Table(1000000);
    auto d = engine::OpenDbf(path, engine::DbfFamily::dBASE);
    for (auto _ : state) {
        uint64_t hits = 0;
        d->Scan([&](uint32_t, const uint8_t* rec) {
            engine::RawValue city, age, hired;
            d->GetRaw(rec, 1, city);
            d->GetRaw(rec, 2, age);
            d->GetRaw(rec, 4, hired);
            if (city.n == 4 && std::memcmp(city.p, "Kiev", 4) == 0 && age.i > 30) ++hits;
            hits += hired.i & 1;
            return true;
        });
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 58 * 1000000);
}
BENCHMARK(ScanGetRaw)->Unit(benchmark::kMillisecond);

void RawPread(benchmark::State& state) {
    const std::string& path = Table(1000000);
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(size_t(1) << 20);
    for (auto _ : state) {
        uint64_t sum = 0;
        off_t off = 0;
        ssize_t n;
        while ((n = ::pread(fd, buf.data(), buf.size(), off)) > 0) {
            for (ssize_t i = 0; i < n; i += 58) sum += buf[size_t(i)];
            off += n;
        }
        benchmark::DoNotOptimize(sum);
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * 58 * 1000000);
}
BENCHMARK(RawPread)->Unit(benchmark::kMillisecond);

void Dbfread(benchmark::State& state) {
    const std::string& path = Table(1000000);
    std::string cmd = testutil::SystemPython() +
                      " -c \"import sys; from dbfread import DBF\n"
                      "n = 0\n"
                      "for r in DBF(sys.argv[1], encoding='cp1251', load=False):\n"
                      "    n += r['CITY'] == 'Kiev' and r['AGE'] > 30\n"
                      "print(n)\" " + path;
    for (auto _ : state) {
        std::string out;
        if (testutil::RunCommand(cmd, &out) != 0) state.SkipWithError("python3-dbfread failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(Dbfread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
