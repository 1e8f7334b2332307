// Sorting and finding in a 1,000,000-record dBASE table.
//
// The table is written once to /tmp/varnock_bench_sort_1m.dbf (about 60 MB)
// and reused. NAME holds a different text in nearly every record (Latin and
// Cyrillic), CITY a few hundred texts, PRICE a number. Run:
//   build/bench_sort
// Each sort row reports, besides its time, `bytes/rec`: the most memory the
// sort held at once beyond what the table held before, per record; a sort by
// text also `beyond keys/rec`: that less the distinct texts' own share (their
// UTF-8, its views and the collation's peak: keys and work, the `keys/rec`
// of DistinctKeys). The sorts by text run with the locale's collation
// (QCollator) when the program is built with its GUI. CPU times are the
// whole process's: the collation makes keys in two threads.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_tables.h"
#include "engine/core/codepage.h"
#include "engine/table/table.h"

#ifdef VARNOCK_BENCH_QT
#include "tables/collation.h"
#endif

// Counting every allocation of the program, to find the most held at once.
namespace {
std::atomic<long> heldBytes{0}, peakBytes{0};
void Count(long delta) {
    long now = heldBytes += delta;
    long peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    Count(long(malloc_usable_size(p)));
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    Count(-long(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr uint32_t kRecords = 1000000;
const char* const kPath = "/tmp/varnock_bench_sort_1m.dbf";

void WriteTable() {
    const std::vector<bench::Column> columns = {{"NAME", 'C', 30, 0}, {"CITY", 'C', 20, 0}, {"PRICE", 'N', 10, 2}};
    static const char* const surnames[] = {"Smith", "jones", "Brown", "Ёлкин", "Иванов", "петров", "Åberg", "Zimmer",
                                           "Ústí", "Щукин", "O'Brien", "Ярцев"};
    const engine::CodePage& cp = engine::CodePage::Get(1251);
    uint32_t x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    bench::WriteTable(kPath, kRecords, columns, 0xC9, [&](uint32_t, char* rec) {  // code page 1251
        std::string name, city;
        cp.FromUtf8(std::string(surnames[next() % 12]) + " " + std::to_string(next() % 10000000), name);
        cp.FromUtf8((next() % 2 ? "Город " : "Town ") + std::to_string(next() % 300), city);
        std::memcpy(&rec[1], name.data(), std::min<size_t>(name.size(), 30));
        std::memcpy(&rec[31], city.data(), std::min<size_t>(city.size(), 20));
        char b[16];
        unsigned cents = next() % 100000000;
        std::snprintf(b, sizeof b, "%7u.%02u", cents / 100, cents % 100);
        std::memcpy(&rec[51], b, 10);
    });
}

void Open(engine::Table& t) {
    WriteTable();
    t.SetDatabaseName("/tmp/");
    t.SetTableName(kPath + 5);
    t.Open();
#ifdef VARNOCK_BENCH_QT
    t.SetTextCollation(LocaleCollation());
#endif
}

// The distinct texts' own share of a sort by the text field: their UTF-8,
// the views of it handed to the collation and the most the collation holds
// at once (their keys and its work on them), in bytes. With a state, only
// the collation is timed.
double DistinctTextBytes(engine::Table& t, int field, benchmark::State* timed = nullptr) {
    if (timed) timed->PauseTiming();
    std::vector<std::string> values;
    t.Driver()->Scan([&](uint32_t, const uint8_t* rec) {
        engine::RawValue raw;
        t.Driver()->GetRaw(rec, field, raw);
        if (raw.n > 0) values.push_back(t.Driver()->Codepage().ToUtf8(std::string_view(raw.p, raw.n)));
        return true;
    });
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    size_t bytes = 0;
    for (const std::string& v : values) bytes += v.size();
    std::string block;
    block.reserve(bytes);
    for (const std::string& v : values) block += v;
    std::vector<std::string_view> texts(values.size());
    for (size_t i = 0, at = 0; i < values.size(); at += values[i].size(), ++i)
        texts[i] = std::string_view(block).substr(at, values[i].size());
    std::vector<std::string>().swap(values);
    long before = heldBytes;
    peakBytes = before;
    if (timed) timed->ResumeTiming();
#ifdef VARNOCK_BENCH_QT
    LocaleCollation()(texts);
#endif
    return double(block.size() + texts.size() * sizeof(std::string_view) + size_t(peakBytes - before));
}

void SortBy(benchmark::State& state, const char* field) {
    engine::Table t;
    Open(t);
    int f = t.FindField(field);
    t.RecordCount();  // the view read before timing
    long before = 0;
    bool descending = false;
    for (auto _ : state) {
        before = heldBytes;
        peakBytes = before;
        t.Sort(f, descending ? engine::SortOrder::Descending : engine::SortOrder::Ascending);
        descending = !descending;
    }
    double bytes = double(peakBytes - before);
    state.counters["bytes/rec"] = bytes / kRecords;
    if (t.Fields(f).DataType == engine::ftString)
        state.counters["beyond keys/rec"] = (bytes - DistinctTextBytes(t, f)) / kRecords;
}

#ifdef VARNOCK_BENCH_QT
// The window's sort: the locale's collation through its keys.
void SortByUniqueTextKeys(benchmark::State& state) {
    engine::Table t;
    Open(t);
    t.SetTextSortKey(LocaleSortKey());
    const int f = t.FindField("NAME");
    t.RecordCount();
    long before = 0;
    bool descending = false;
    for (auto _ : state) {
        before = heldBytes;
        peakBytes = before;
        t.Sort(f, descending ? engine::SortOrder::Descending : engine::SortOrder::Ascending);
        descending = !descending;
    }
    state.counters["bytes/rec"] = double(peakBytes - before) / kRecords;
}
BENCHMARK(SortByUniqueTextKeys)->Unit(benchmark::kMillisecond)->Iterations(4)->MeasureProcessCPUTime();
#endif

void SortByNumber(benchmark::State& state) { SortBy(state, "PRICE"); }
void SortByUniqueText(benchmark::State& state) { SortBy(state, "NAME"); }
void SortByRepeatedText(benchmark::State& state) { SortBy(state, "CITY"); }

void DistinctKeys(benchmark::State& state) {
    engine::Table t;
    Open(t);
    double keys = 0;
    for (auto _ : state) keys = DistinctTextBytes(t, 0, &state);
    state.counters["keys/rec"] = keys / kRecords;
}

void FindNothing(benchmark::State& state) {
    engine::Table t;
    Open(t);
    t.Settings = engine::RegionalSettings();
    engine::FindOptions o;
    o.Field = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(t.Find("no such text", o, 0));
}

void FindInSortedView(benchmark::State& state) {
    engine::Table t;
    Open(t);
    t.Sort(2, engine::SortOrder::Ascending);
    engine::FindOptions o;
    o.Field = 0;
    for (auto _ : state) benchmark::DoNotOptimize(t.Find("no such text", o, 0));
}

// A post in a view sorted by the field it changes (0: PRICE, 1: NAME): the
// record is put in its row without sorting the view again. Compare with the
// SortBy rows, which is what every such post cost before. Works on a copy.
void PostInSortedView(benchmark::State& state) {
    WriteTable();
    const char* copy = "/tmp/varnock_bench_sort_post.dbf";
    if (std::system((std::string("cp ") + kPath + " " + copy).c_str()) != 0) {
        state.SkipWithError("cannot copy the table");
        return;
    }
    engine::Table t;
    t.SetDatabaseName("/tmp/");
    t.SetTableName(copy + 5);
    t.Open();
#ifdef VARNOCK_BENCH_QT
    t.SetTextCollation(LocaleCollation());
#endif
    const bool name = state.range(0) == 1;
    const int f = t.FindField(name ? "NAME" : "PRICE");
    t.Sort(f, engine::SortOrder::Ascending);
    uint32_t x = 99;
    for (auto _ : state) {
        x = x * 1103515245u + 12345u;
        t.MoveTo(int((x >> 8) % uint32_t(t.RecordCount())));
        t.SetText(f, name ? "Post " + std::to_string(x % 100000) : std::to_string(x % 100000));
        t.Post();
    }
    std::remove(copy);
}

// A post in a view in an index order (a tag of the structural index, .mdx
// for this dBASE table, on NAME, 0, or on PRICE, 1): the record moves to the
// row its new key gives it. Works on a copy with an index made for it.
void PostInIndexOrder(benchmark::State& state) {
    WriteTable();
    const char* copy = "/tmp/varnock_bench_sort_order.dbf";
    if (std::system((std::string("cp ") + kPath + " " + copy).c_str()) != 0) {
        state.SkipWithError("cannot copy the table");
        return;
    }
    std::remove("/tmp/varnock_bench_sort_order.mdx");
    engine::Table t;
    t.SetDatabaseName("/tmp/");
    t.SetTableName(copy + 5);
    t.Open();
    const bool name = state.range(0) == 0;
    engine::IndexDefinition def;
    def.Tag = name ? "NAME" : "PRICE";
    def.KeyExpression = def.Tag;
    t.CreateIndex(def);
    t.SetOrder(0);
    const int f = t.FindField(def.Tag);
    uint32_t x = 99;
    for (auto _ : state) {
        x = x * 1103515245u + 12345u;
        t.MoveTo(int((x >> 8) % uint32_t(t.RecordCount())));
        t.SetText(f, name ? "Post " + std::to_string(x % 100000) : std::to_string(x % 100000));
        t.Post();
    }
    t.Close();
    std::remove(copy);
    std::remove("/tmp/varnock_bench_sort_order.mdx");
}

}  // namespace

BENCHMARK(PostInIndexOrder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(PostInSortedView)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SortByNumber)->Unit(benchmark::kMillisecond)->Iterations(4)->MeasureProcessCPUTime();
BENCHMARK(SortByUniqueText)->Unit(benchmark::kMillisecond)->Iterations(4)->MeasureProcessCPUTime();
BENCHMARK(SortByRepeatedText)->Unit(benchmark::kMillisecond)->Iterations(4)->MeasureProcessCPUTime();
BENCHMARK(DistinctKeys)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(FindNothing)->Arg(0)->Arg(2)->Arg(-1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FindInSortedView)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
