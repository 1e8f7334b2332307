// Opening a table and showing its first screen through engine::Table, for a
// small and a large table side by side: the time should not grow with size
// beyond the one pass over the deletion flags that builds the view.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "engine/table/table.h"
#include "tests/support/dbfwriter.h"

namespace {

std::string TablePath(int records) {
    std::string path = "/tmp/varnock-bench-open-" + std::to_string(records) + ".dbf";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
    testutil::DbfFixture f;
    f.columns = {{"ID", 'N', 9}, {"NAME", 'C', 30}, {"CITY", 'C', 20}, {"AGE", 'N', 3}, {"BORN", 'D', 8}};
    f.records.reserve(size_t(records));
    static const char* cities[] = {"Kiev", "Lviv", "Odesa", "Kharkiv", "Dnipro"};
    for (int i = 0; i < records; ++i) {
        char born[16];
        std::snprintf(born, sizeof born, "%04d%02d%02d", 1940 + i % 60, 1 + i % 12, 1 + i % 28);
        f.records.push_back({std::to_string(i + 1), "Person " + std::to_string(i), cities[i % 5],
                             std::to_string(18 + i % 70), born});
    }
    f.Write(path + ".tmp");
    std::rename((path + ".tmp").c_str(), path.c_str());
    return path;
}

void OpenFirstScreen(benchmark::State& state) {
    std::string path = TablePath(int(state.range(0)));
    for (auto _ : state) {
        engine::Table t;
        t.SetDatabaseName("/tmp/");
        t.SetTableName(path.substr(5));
        t.Open();
        size_t chars = 0;
        for (int row = 0; row < 50; ++row)
            for (int f = 0; f < t.FieldCount(); ++f) chars += t.GetText(row, f).size();
        benchmark::DoNotOptimize(chars);
    }
}
BENCHMARK(OpenFirstScreen)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Jumping to the end of a large table, as dragging the scroll bar does.
void ShowLastScreen(benchmark::State& state) {
    std::string path = TablePath(int(state.range(0)));
    engine::Table t;
    t.SetDatabaseName("/tmp/");
    t.SetTableName(path.substr(5));
    t.Open();
    for (auto _ : state) {
        size_t chars = 0;
        int n = t.RecordCount();
        for (int row = n - 50; row < n; ++row)
            for (int f = 0; f < t.FieldCount(); ++f) chars += t.GetText(row, f).size();
        benchmark::DoNotOptimize(chars);
    }
}
BENCHMARK(ShowLastScreen)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
