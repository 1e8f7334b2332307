// One change at a time through the driver interface, on tables that
// bench/core_compare.sh builds and copies for each run:
//   DbfPost/<kind>   lock, post one changed record, unlock, in a
//                    1,000,000-record FoxPro table with a 3-tag structural
//                    .cdx (UPPER(NAME), SALARY, DTOS(HIRED)); kind 0 changes
//                    a field no tag holds, 1 the SALARY of the last record
//                    of a run of equal salaries by one cent (its key keeps
//                    its place: one leaf of one tag), 2 a NAME key between
//                    both ends of its order;
//   DbfAppend        one new record (a key in each tag);
//   PxPost/<kind>    the same in a 100,000-record keyed Paradox table with a
//                    secondary index on State: kind 0 changes Cities, 1 the
//                    State of the record (its secondary entry moves);
//   PxAppend         one new record whose key lands inside the table.
// Only the driver interface is used, so that this file builds against older
// trees of this engine too (the include paths are found by __has_include).
//
// Environment: CORE_DBF and CORE_PX name the tables (a benchmark whose table
// is not named is not registered); CORE_ITERS fixes the number of changes per
// benchmark (0 or unset: Google Benchmark chooses). With bench/iocount.so
// preloaded, every change is counted apart (one change made before the loop
// is not counted) and the totals per change and file are written, one line
// each, to the file CORE_IOCOUNT_OUT.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#if __has_include("engine/table/driver.h")
#include "engine/table/driver.h"
#define CORE_TREE "new"
#else
#include "engine/driver.h"
#define CORE_TREE "old"
#endif

namespace {

// The counter preload's entry points, null when it is not loaded.
struct Counter {
    void (*begin)() = nullptr;
    void (*end)() = nullptr;
    void (*reset)() = nullptr;
    size_t (*report)(char*, size_t) = nullptr;
    Counter() {
        begin = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "iocount_begin"));
        end = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "iocount_end"));
        reset = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "iocount_reset"));
        report = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(RTLD_DEFAULT, "iocount_report"));
        if (!begin || !end || !reset || !report) begin = nullptr;
    }
    bool On() const { return begin != nullptr; }
};

const Counter& Io() {
    static Counter c;
    return c;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs `change` once untimed, then once per iteration; with the counter
// loaded each iteration is a window of its own, and the per-change figures
// go to CORE_IOCOUNT_OUT and into the benchmark's counters.
void Measure(benchmark::State& state, const std::string& label, const std::function<void(int64_t)>& change) {
    int64_t n = 0;
    change(n++);
    const Counter& io = Io();
    if (io.On()) io.reset();
    for (auto _ : state) {
        if (io.On()) io.begin();
        change(n++);
        if (io.On()) io.end();
    }
    if (!io.On()) return;
    std::string text(1 << 16, '\0');
    text.resize(io.report(text.data(), text.size()));
    const double iters = double(state.iterations());
    double syncs = 0, rbytes = 0, wbytes = 0;
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        char name[128];
        unsigned long long v[9];
        if (std::sscanf(line.c_str(), "%127[^\t]\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu", name, &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) != 10)
            continue;
        rbytes += double(v[1]);
        wbytes += double(v[4]);
        syncs += double(v[6]);
        char row[512];
        std::snprintf(row, sizeof row, "%s\t%s\t%s", CORE_TREE, label.c_str(), name);
        out += row;
        for (unsigned long long x : v) {
            std::snprintf(row, sizeof row, "\t%.2f", double(x) / iters);
            out += row;
        }
        out += '\n';
    }
    state.counters["fsyncs"] = syncs / iters;
    state.counters["rd_bytes"] = rbytes / iters;
    state.counters["wr_bytes"] = wbytes / iters;
    if (FILE* f = std::fopen(Env("CORE_IOCOUNT_OUT").c_str(), "a")) {
        std::fputs(out.c_str(), f);
        std::fclose(f);
    }
}

std::unique_ptr<engine::TableDriver> OpenWritable(const std::string& path, bool paradox) {
    auto d = paradox ? engine::OpenParadox(path) : engine::OpenDbf(path, engine::DbfFamily::FoxPro);
    if (d->ReadOnly()) {
        std::string why;
        for (const auto& r : d->ReadOnlyReasons()) why += " " + r;
        std::fprintf(stderr, "%s opens read-only:%s\n", path.c_str(), why.c_str());
        std::exit(1);
    }
    return d;
}

// dBASE table fields: NAME C20, CITY C15, AGE N3, SALARY N10.2, HIRED D, ACTIVE L.
void DbfPost(benchmark::State& state, const std::string& path, int kind) {
    auto d = OpenWritable(path, false);
    // Record 990001 has the salary 1001.25, as every 10,000th record from
    // record 1 on, and is the last of them; 1001.26 sorts right after it.
    const uint32_t slot = kind == 1 ? 990001 : d->SlotCount() / 2 + 1;
    Measure(state, "DbfPost/" + std::to_string(kind), [&](int64_t n) {
        engine::FieldChanges ch(d->Fields().size());
        if (kind == 0) ch[2] = engine::Value::MakeInt(18 + n % 60);
        if (kind == 1) ch[3] = engine::Value::MakeFloat(n % 2 ? 1001.26 : 1001.25);
        if (kind == 2) ch[0] = engine::Value::MakeText(n % 2 ? "AAAA Moved here" : "ZZZZ Moved there");
        d->Lock(slot);
        d->Update(slot, ch);
        d->Unlock(slot);
    });
}

void DbfAppend(benchmark::State& state, const std::string& path) {
    auto d = OpenWritable(path, false);
    Measure(state, "DbfAppend", [&](int64_t n) {
        static const char* const names[] = {"Kowalski", "Brown", "Novak", "Ivanova", "Smith", "Petrova"};
        engine::FieldChanges ch(d->Fields().size());
        ch[0] = engine::Value::MakeText(names[n % 6]);
        ch[1] = engine::Value::MakeText("Lviv");
        ch[2] = engine::Value::MakeInt(30);
        ch[3] = engine::Value::MakeFloat(1000.0 + double(n % 9973) * 1.25);
        ch[4] = engine::Value::MakeDate(engine::DayNumber(1995 + int(n % 20), 1 + int(n % 12), 1 + int(n % 28)));
        d->Append(ch);
    });
}

// Paradox table fields: AC A5 (the key), State A3, Cities A157; the
// secondary index is on State.
void PxPost(benchmark::State& state, const std::string& path, int kind) {
    auto d = OpenWritable(path, true);
    const uint32_t slot = d->SlotCount() / 2 + 1;
    Measure(state, "PxPost/" + std::to_string(kind), [&](int64_t n) {
        engine::FieldChanges ch(d->Fields().size());
        if (kind == 0) ch[2] = engine::Value::MakeText("Edited city list " + std::to_string(n));
        if (kind == 1) ch[1] = engine::Value::MakeText(n % 2 ? "AK" : "WY");
        d->Lock(slot);
        d->Update(slot, ch);
        d->Unlock(slot);
    });
}

void PxAppend(benchmark::State& state, const std::string& path) {
    auto d = OpenWritable(path, true);
    static int64_t appended = 0;  // the table keeps its records from one run of this to the next
    Measure(state, "PxAppend", [&](int64_t n) {
        // Keys of the table run A0000..J9999; these fall between them and
        // never repeat: A000a lies between A0009 and A0010.
        const int64_t k = appended++;
        char key[8];
        std::snprintf(key, sizeof key, "%c%03d", char('A' + k % 10), int((k / 10 * 7919) % 1000));
        engine::FieldChanges ch(d->Fields().size());
        ch[0] = engine::Value::MakeText(std::string(key) + char('a' + k / 10000 % 26));
        ch[1] = engine::Value::MakeText(n % 2 ? "NY" : "TX");
        ch[2] = engine::Value::MakeText("Appended");
        d->Append(ch);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dbf = Env("CORE_DBF"), px = Env("CORE_PX");
    const int64_t iters = std::atoll(Env("CORE_ITERS").c_str());
    std::vector<benchmark::internal::Benchmark*> all;
    if (!dbf.empty()) {
        for (int kind : {0, 1, 2})
            all.push_back(benchmark::RegisterBenchmark(("DbfPost/" + std::to_string(kind)).c_str(),
                                                       [=](benchmark::State& s) { DbfPost(s, dbf, kind); }));
        all.push_back(benchmark::RegisterBenchmark("DbfAppend", [=](benchmark::State& s) { DbfAppend(s, dbf); }));
    }
    if (!px.empty()) {
        for (int kind : {0, 1})
            all.push_back(benchmark::RegisterBenchmark(("PxPost/" + std::to_string(kind)).c_str(),
                                                       [=](benchmark::State& s) { PxPost(s, px, kind); }));
        all.push_back(benchmark::RegisterBenchmark("PxAppend", [=](benchmark::State& s) { PxAppend(s, px); }));
    }
    for (auto* b : all) {
        b->Unit(benchmark::kMillisecond);
        if (iters > 0) b->Iterations(iters);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
