// What the user waits for after "Ок" in the filter dialog, on a table of
// 1,000,000 records: the table window's apply step (Filter, then Filtered,
// then the first passing record current) through engine::Table, followed by
// reading the grid's first screen (30 rows), in the states a user meets:
//
//   ApplyFirst     one condition on an unfiltered table
//   ApplyAgain     another condition on a table already filtered
//   Refused        a text the engine refuses, on a filtered table: the
//                  filter is dropped and switched off again
//   Remove         an empty text on a filtered table (every record shows)
//   PostThenApply  a changed record pending, posted before the filter applies
//   RawRead        reading the file's bytes from the page cache (the floor)
//
// The table is written once to /tmp/varnock_bench_filter_apply_1m.dbf
// (45 MB) and reused. Run:
//   build/bench_filter_apply
// and compare the rows of one run with each other, RawRead as the unit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/table/table.h"

namespace {

constexpr uint32_t kRecords = 1000000;
const char* const kDir = "/tmp/";
const char* const kFile = "varnock_bench_filter_apply_1m.dbf";

// NAME C(20), CITY C(20), AGE N(3); one record in seven is in Kiev.
void WriteTable(const std::string& path) {
    const int reclen = 1 + 20 + 20 + 3;
    const int hdrlen = 32 + 32 * 3 + 1;
    std::vector<uint8_t> hdr(size_t(hdrlen), 0);
    hdr[0] = 0x03;
    hdr[1] = 126;
    hdr[2] = 1;
    hdr[3] = 1;
    for (int i = 0; i < 4; ++i) hdr[4 + size_t(i)] = uint8_t(kRecords >> (8 * i));
    hdr[8] = uint8_t(hdrlen);
    hdr[9] = uint8_t(hdrlen >> 8);
    hdr[10] = uint8_t(reclen);
    hdr[29] = 0xC9;
    struct Col {
        const char* name;
        char type;
        int len;
    } cols[] = {{"NAME", 'C', 20}, {"CITY", 'C', 20}, {"AGE", 'N', 3}};
    for (int c = 0; c < 3; ++c) {
        uint8_t* d = &hdr[32 + 32 * size_t(c)];
        std::memcpy(d, cols[c].name, std::strlen(cols[c].name));
        d[11] = uint8_t(cols[c].type);
        d[16] = uint8_t(cols[c].len);
    }
    hdr[size_t(hdrlen) - 1] = 0x0D;

    const char* cities[] = {"Kiev", "Lviv", "Odessa", "Kharkiv", "Dnipro", "Minsk", "Riga"};
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    std::fwrite(hdr.data(), 1, hdr.size(), f);
    std::vector<char> rec(static_cast<size_t>(reclen));
    for (uint32_t r = 0; r < kRecords; ++r) {
        std::memset(rec.data(), ' ', rec.size());
        char name[21];
        int n = std::snprintf(name, sizeof name, "Person %u", r);
        std::memcpy(&rec[1], name, size_t(n));
        const char* city = cities[r % 7];
        std::memcpy(&rec[21], city, std::strlen(city));
        char age[4];
        std::snprintf(age, sizeof age, "%3u", 18 + r % 70);
        std::memcpy(&rec[41], age, 3);
        std::fwrite(rec.data(), 1, rec.size(), f);
    }
    std::fputc(0x1A, f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

void EnsureTable() {
    std::string path = std::string(kDir) + kFile;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > off_t(kRecords) * 44) return;
    WriteTable(path);
}

void OpenTable(engine::Table& t) {
    EnsureTable();
    t.SetDatabaseName(kDir);
    t.SetTableName(kFile);
    t.Open();
}

// The filter command's apply step, as the table window runs it.
void Apply(engine::Table& t, const std::string& text) {
    try {
        t.SetFilter(text);
        t.SetFiltered(true);
        if (t.Active() && t.RecNo() > 0) t.First();
    } catch (...) {
        t.SetFiltered(false);
        t.SetFilter(std::string());
    }
}

// The grid's first screen.
void FirstScreen(engine::Table& t, benchmark::State& state) {
    int rows = std::min(t.RecordCount(), 30);
    for (int r = 0; r < rows; ++r)
        for (int f = 0; f < t.FieldCount(); ++f) benchmark::DoNotOptimize(t.GetText(r, f));
    state.counters["rows"] = double(t.RecordCount());
}

void ApplyFirst(benchmark::State& state) {
    engine::Table t;
    OpenTable(t);
    for (auto _ : state) {
        state.PauseTiming();
        t.SetFiltered(false);
        t.SetFilter(std::string());
        state.ResumeTiming();
        Apply(t, "CITY='Kiev'");
        FirstScreen(t, state);
    }
}

void ApplyAgain(benchmark::State& state) {
    engine::Table t;
    OpenTable(t);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        Apply(t, flip ? "CITY='Kiev'" : "CITY='Lviv' AND AGE>'40'");
        FirstScreen(t, state);
    }
}

void Refused(benchmark::State& state) {
    engine::Table t;
    OpenTable(t);
    for (auto _ : state) {
        state.PauseTiming();
        Apply(t, "CITY='Kiev'");
        state.ResumeTiming();
        Apply(t, "TOWN='Kiev'");
        FirstScreen(t, state);
    }
}

void Remove(benchmark::State& state) {
    engine::Table t;
    OpenTable(t);
    for (auto _ : state) {
        state.PauseTiming();
        Apply(t, "CITY='Kiev'");
        state.ResumeTiming();
        Apply(t, std::string());
        FirstScreen(t, state);
    }
}

void PostThenApply(benchmark::State& state) {
    engine::Table t;
    OpenTable(t);
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        t.SetFiltered(false);
        t.SetFilter(std::string());
        t.MoveTo(1);
        flip = !flip;
        t.SetText(0, flip ? "Person 1 (edited)" : "Person 1");
        state.ResumeTiming();
        Apply(t, "CITY='Kiev'");
        FirstScreen(t, state);
    }
}

void RawRead(benchmark::State& state) {
    EnsureTable();
    std::string path = std::string(kDir) + kFile;
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        off_t at = 0;
        ssize_t n;
        uint64_t sum = 0;
        while ((n = ::pread(fd, buf.data(), buf.size(), at)) > 0) {
            at += n;
            sum += uint8_t(buf[size_t(n) - 1]);
        }
        ::close(fd);
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

BENCHMARK(RawRead)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(Refused)->Unit(benchmark::kMillisecond);
BENCHMARK(Remove)->Unit(benchmark::kMillisecond);
BENCHMARK(PostThenApply)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
