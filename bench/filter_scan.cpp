// Filtering a 1,000,000-record dBASE table, side by side with reading the
// file's bytes raw and with python3-dbfread applying the same condition.
//
// The table is written once to /tmp/varnock_bench_filter_1m.dbf (about 62 MB)
// by a small writer below and reused by later runs. Run:
//   build/bench_filter_scan
// and compare the times of the rows in the one run: Filter*/Table* against
// RawRead, and Python* against Filter*.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/table/filtering.h"
#include "engine/table/table.h"
#include "tests/support/testutil.h"

namespace {

constexpr uint32_t kRecords = 1000000;
const char* const kPath = "/tmp/varnock_bench_filter_1m.dbf";

const char* const kOne = "CITY='Kiev'";
const char* const kChain = "NAME='Smith' AND AGE>'30' OR CITY='Kiev'";
const char* const kPyOne = "r['CITY'] == 'Kiev'";
const char* const kPyChain = "(r['NAME'] == 'Smith' and r['AGE'] is not None and r['AGE'] > 30) or r['CITY'] == 'Kiev'";

struct Column {
    const char* name;
    char type;
    int len, dec;
};
const Column kColumns[] = {{"NAME", 'C', 20, 0},  {"CITY", 'C', 20, 0}, {"AGE", 'N', 3, 0},
                           {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8, 0},  {"ACTIVE", 'L', 1, 0}};

// A plain dBASE III table: header, descriptors, records, end marker.
void WriteTable(const char* path) {
    const int ncol = int(sizeof kColumns / sizeof kColumns[0]);
    int reclen = 1;
    for (const Column& c : kColumns) reclen += c.len;
    const int hdrlen = 32 + 32 * ncol + 1;
    std::vector<uint8_t> hdr(size_t(hdrlen), 0);
    hdr[0] = 0x03;
    hdr[1] = 124;
    hdr[2] = 1;
    hdr[3] = 1;
    for (int i = 0; i < 4; ++i) hdr[4 + i] = uint8_t(kRecords >> (8 * i));
    hdr[8] = uint8_t(hdrlen);
    hdr[9] = uint8_t(hdrlen >> 8);
    hdr[10] = uint8_t(reclen);
    hdr[11] = uint8_t(reclen >> 8);
    hdr[29] = 0xC9;  // code page 1251
    for (int i = 0; i < ncol; ++i) {
        uint8_t* d = &hdr[size_t(32 + 32 * i)];
        std::memcpy(d, kColumns[i].name, std::strlen(kColumns[i].name));
        d[11] = uint8_t(kColumns[i].type);
        d[16] = uint8_t(kColumns[i].len);
        d[17] = uint8_t(kColumns[i].dec);
    }
    hdr[size_t(hdrlen - 1)] = 0x0D;

    std::string tmp = std::string(path) + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    std::fwrite(hdr.data(), 1, hdr.size(), f);
    static const char* const names[] = {"Smith", "Jones", "Brown", "Taylor", "Wilson", "Иванов", "Петров", "O'Brien"};
    static const char* const cities[] = {"Kiev", "Lviv", "Kharkiv", "Odesa", "Dnipro", "Москва", "kiev", "KIEV"};
    std::vector<char> rec(static_cast<size_t>(reclen));
    uint32_t x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (uint32_t r = 0; r < kRecords; ++r) {
        std::memset(rec.data(), ' ', rec.size());
        char* p = rec.data() + 1;
        auto text = [&](const char* utf8, int len) {
            // Cyrillic names are written in code page 1251.
            std::string s;
            for (size_t i = 0; utf8[i];) {
                unsigned char c = uint8_t(utf8[i]);
                if (c < 0x80) {
                    s += char(c);
                    ++i;
                } else {
                    unsigned cp = (c & 0x1F) << 6 | (uint8_t(utf8[i + 1]) & 0x3F);
                    s += char(cp == 0x401 ? 0xA8 : cp == 0x451 ? 0xB8 : cp - 0x410 + 0xC0);
                    i += 2;
                }
            }
            std::memcpy(p, s.data(), std::min<size_t>(s.size(), size_t(len)));
            p += len;
        };
        text(names[next() % 8], 20);
        text(cities[next() % 8], 20);
        if (next() % 50 == 0) {
            p += 3;  // a blank age
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "%3u", 18 + next() % 73);
            std::memcpy(p, b, 3);
            p += 3;
        }
        char b[16];
        unsigned cents = next() % 10000000;
        std::snprintf(b, sizeof b, "%5u.%02u", cents / 100 % 100000, cents % 100);
        std::memcpy(p, b, 8);
        p += 8;
        std::snprintf(b, sizeof b, "%04u%02u%02u", 1940 + next() % 80, 1 + next() % 12, 1 + next() % 28);
        std::memcpy(p, b, 8);
        p += 8;
        *p = next() % 2 ? 'T' : 'F';
        std::fwrite(rec.data(), 1, rec.size(), f);
    }
    std::fputc(0x1A, f);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
}

void EnsureTable() {
    struct stat st;
    if (stat(kPath, &st) == 0 && st.st_size > 1000000) return;
    WriteTable(kPath);
}

// The file's bytes, read in 1 MiB pieces, with one look at every record so
// the reading cannot be skipped.
void RawRead(benchmark::State& state) {
    EnsureTable();
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        int fd = ::open(kPath, O_RDONLY);
        off_t pos = 0;
        uint64_t live = 0;
        for (;;) {
            ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i += 61) live += buf[size_t(i)] == ' ';
            pos += n;
        }
        ::close(fd);
        benchmark::DoNotOptimize(live);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

// The driver's scan with a compiled filter: what a filtered view costs.
void DriverFilter(benchmark::State& state, const char* text) {
    EnsureTable();
    auto driver = engine::OpenDbf(kPath, engine::DbfFamily::dBASE);
    std::vector<engine::FilterField> fields;
    for (size_t i = 0; i < driver->Fields().size(); ++i)
        fields.push_back({driver->Fields()[i].Name, driver->Fields()[i].Type, driver->Fields()[i].Decimals, int(i)});
    engine::RegionalSettings rs;
    auto filter = engine::CompileFilter(text, "Data", fields, *driver, rs, 0);
    uint32_t passing = 0;
    for (auto _ : state) {
        passing = 0;
        driver->Scan([&](uint32_t, const uint8_t* rec) {
            passing += filter->Passes(rec);
            return true;
        });
        benchmark::DoNotOptimize(passing);
    }
    state.counters["passing"] = passing;
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

// The driver's scan alone, every record handed to a callback that looks at it.
void DriverScan(benchmark::State& state) {
    EnsureTable();
    auto driver = engine::OpenDbf(kPath, engine::DbfFamily::dBASE);
    uint32_t seen = 0;
    for (auto _ : state) {
        seen = 0;
        driver->Scan([&](uint32_t, const uint8_t* rec) {
            seen += rec[1] == 'S';
            return true;
        });
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

// The same through engine::Table: read the text and build the filtered view.
void TableFilter(benchmark::State& state, const char* text) {
    EnsureTable();
    engine::Table table;
    table.SetDatabaseName("/tmp/");
    table.SetTableName("varnock_bench_filter_1m.dbf");
    table.Open();
    // Two spellings of the same filter, so that every setting reads the text
    // and rebuilds the view once.
    const std::string spellings[2] = {text, std::string(text) + " "};
    table.SetFilter(spellings[1]);
    table.SetFiltered(true);
    int rows = 0;
    int k = 0;
    for (auto _ : state) {
        table.SetFilter(spellings[k ^= 1]);
        rows = table.RecordCount();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["passing"] = rows;
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

// python3-dbfread reading the table and applying the same condition.
void Python(benchmark::State& state, const char* condition) {
    EnsureTable();
    std::string script = std::string(
                             "import dbfread\n"
                             "n = 0\n"
                             "for r in dbfread.DBF('") +
                         kPath + "', encoding='cp1251'):\n    if " + condition + ":\n        n += 1\nprint(n)\n";
    std::string py = "/tmp/varnock_bench_filter.py";
    testutil::WriteFileBytes(py, script);
    std::string out;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        testutil::RunCommand(testutil::SystemPython() + " " + py, &out);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["passing"] = std::atof(out.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}

}  // namespace

BENCHMARK(RawRead)->Unit(benchmark::kMillisecond);
BENCHMARK(DriverScan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DriverFilter, one_condition, kOne)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DriverFilter, and_or_chain, kChain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TableFilter, one_condition, kOne)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TableFilter, and_or_chain, kChain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Python, one_condition, kPyOne)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(Python, and_or_chain, kPyChain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
