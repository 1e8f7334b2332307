// One change in a 1,000,000-record dBASE table's single-key indexes (.ndx and
// .ntx on SALARY), against rebuilding the whole index:
//   Change/ntx:0/journal:1   plan the pages for a record whose key changes,
//                            write them through the journal and commit;
//   Change/.../journal:0     the plan alone;
//   Rebuild/ntx:N            plan the index anew from the table (no writes).
// The table and indexes are written once per run under
// /tmp/varnock_bench_single_key.
//
// With VARNOCK_PLAN_DIGEST=1 in the environment the binary instead plans and
// applies a fixed run of changes (splits, pages emptied and given up, unique
// keys) on a 20,000-record table and prints one digest of every planned byte
// per index, so that two builds can be shown to write the same bytes.
// Run: build-dir/bench_single_key_change   and compare the rows of one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_tables.h"
#include "engine/core/codepage.h"
#include "engine/io/change.h"
#include "engine/table/driver.h"
#include "engine/xbase/index/index_file.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"

namespace {

constexpr uint32_t kRecords = 1000000;
const std::string kDir = "/tmp/varnock_bench_single_key";

engine::IndexContext ContextOf(const engine::TableDriver& table) {
    engine::IndexContext ctx;
    ctx.Fields = engine::XbaseFieldsOf(table);
    ctx.Alias = "PEOPLE";
    ctx.Codepage = &table.Codepage();
    ctx.Writable = true;
    return ctx;
}

std::unique_ptr<engine::IndexFile> Open(bool ntx, const std::string& path, const engine::IndexContext& ctx) {
    return ntx ? engine::OpenNtxFile(path, ctx) : engine::OpenNdxFile(path, ctx);
}

void Commit(const std::string& dbf, engine::IndexFile& index, const engine::IndexPlan& plan) {
    engine::File table;
    table.Open(dbf, true);
    engine::Change change(table, dbf);
    engine::ApplyIndexPlan(change, index, plan);
    change.Commit();
}

// A new index file at `path` over `key`, filled from the table.
void Build(bool ntx, const std::string& path, const std::string& key, bool unique, const std::string& dbf,
           engine::TableDriver& table, const engine::IndexContext& ctx) {
    std::filesystem::remove(path);
    if (ntx)
        engine::CreateNtx(path, key, ctx, unique);
    else
        engine::CreateNdx(path, key, ctx, unique);
    auto index = Open(ntx, path, ctx);
    engine::IndexPlan plan;
    engine::PlanIndexRebuild(*index, table, plan);
    Commit(dbf, *index, plan);
}

struct Fixture {
    std::string dbf = kDir + "/people.dbf";
    std::string ndx = kDir + "/salary.ndx";
    std::string ntx = kDir + "/salary.ntx";
    std::unique_ptr<engine::TableDriver> table;
    engine::IndexContext ctx;
};

Fixture& Setup() {
    static Fixture f;
    if (f.table) return f;
    std::filesystem::create_directories(kDir);
    std::filesystem::copy_file(bench::Table(kRecords), f.dbf, std::filesystem::copy_options::overwrite_existing);
    f.table = engine::OpenDbf(f.dbf, engine::DbfFamily::dBASE);
    f.ctx = ContextOf(*f.table);
    Build(false, f.ndx, "SALARY", false, f.dbf, *f.table, f.ctx);
    Build(true, f.ntx, "SALARY", false, f.dbf, *f.table, f.ctx);
    return f;
}

// A record with another SALARY (field 3) and, optionally, NAME (field 0).
class Changed : public engine::XbaseRecord {
public:
    Changed(const engine::XbaseRecord& base, double salary, const std::string& name = {})
        : base_(base), salary_(salary), name_(name) {}
    engine::XbaseValue Field(int index) const override {
        if (index == 3) return engine::XbaseValue::Num(salary_);
        if (index == 0 && !name_.empty()) return engine::XbaseValue::Char(name_);
        return base_.Field(index);
    }
    bool Deleted() const override { return base_.Deleted(); }
    uint32_t RecNo() const override { return base_.RecNo(); }

private:
    const engine::XbaseRecord& base_;
    double salary_;
    std::string name_;
};

void Change(benchmark::State& state) {
    Fixture& f = Setup();
    const bool ntx = state.range(0) != 0;
    auto index = Open(ntx, ntx ? f.ntx : f.ndx, f.ctx);
    engine::DriverRecord base(*f.table);
    int64_t n = 0;
    for (auto _ : state) {
        ++n;
        uint32_t recno = uint32_t((n * 7919) % kRecords) + 1;
        base.Read(recno - 1);
        Changed after(base, double(n % 50000) * 0.25 + 0.125);
        engine::IndexPlan plan;
        index->PlanChange(recno, &base, &after, plan);
        if (state.range(1)) {
            Commit(f.dbf, *index, plan);
            // Put the record's key back so that the index keeps matching the table.
            state.PauseTiming();
            engine::IndexPlan back;
            index->PlanChange(recno, &after, &base, back);
            Commit(f.dbf, *index, back);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(plan.Writes.size());
    }
}

void Rebuild(benchmark::State& state) {
    Fixture& f = Setup();
    const bool ntx = state.range(0) != 0;
    auto index = Open(ntx, ntx ? f.ntx : f.ndx, f.ctx);
    for (auto _ : state) {
        engine::IndexPlan plan;
        engine::PlanIndexRebuild(*index, *f.table, plan);
        benchmark::DoNotOptimize(plan.Writes.size());
    }
}

// ---------------------------------------------------------------- digest

struct Digest {
    uint64_t h = 14695981039346656037ull;
    void Add(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
    }
    // The writes in offset order: what lands in the file, whatever order
    // a plan lists it in.
    void Add(const engine::IndexPlan& plan) {
        std::vector<engine::PageWrites::Write> writes = plan.Writes;
        std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
        for (const auto& w : writes) {
            Add(&w.Offset, sizeof w.Offset);
            Add(w.Bytes.data(), w.Bytes.size());
        }
        uint64_t cut = plan.NewLength.value_or(~0ull);
        Add(&cut, sizeof cut);
    }
};

// Writes a plan straight into the file (the digest run needs no journal).
void Write(engine::IndexFile& index, const engine::IndexPlan& plan) {
    for (const auto& w : plan.Writes) index.Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
    if (plan.NewLength) index.Handle().Truncate(*plan.NewLength);
}

int PrintDigests() {
    constexpr uint32_t kSmall = 20000;
    const std::string dir = kDir + "/digest";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string dbf = dir + "/people.dbf";
    bench::WritePeople(dbf, kSmall, false, 0xC9);
    auto table = engine::OpenDbf(dbf, engine::DbfFamily::dBASE);
    engine::IndexContext ctx = ContextOf(*table);
    struct Case {
        bool ntx;
        const char* key;
        bool unique;
    };
    const Case cases[] = {{false, "SALARY", false}, {false, "NAME+CITY", false}, {false, "NAME", true},
                          {true, "SALARY", false},  {true, "NAME+CITY", false},  {true, "NAME", true}};
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = dir + "/i" + std::to_string(k++) + (c.ntx ? ".ntx" : ".ndx");
        Digest d;
        if (c.ntx)
            engine::CreateNtx(path, c.key, ctx, c.unique);
        else
            engine::CreateNdx(path, c.key, ctx, c.unique);
        auto index = Open(c.ntx, path, ctx);
        {
            engine::IndexPlan plan;
            engine::PlanIndexRebuild(*index, *table, plan);
            d.Add(plan);
            Write(*index, plan);
        }
        engine::DriverRecord base(*table);
        // Moves the first 6,000 records into a narrow band of keys and back:
        // the band's pages split, the emptied ranges give up their pages.
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t recno = 1; recno <= 6000; ++recno) {
                base.Read(recno - 1);
                Changed moved(base, 1.0 + double(recno % 37) * 0.5,
                              "Band" + std::to_string(recno % 41) + "   ");
                engine::IndexPlan plan;
                if (pass == 0)
                    index->PlanChange(recno, &base, &moved, plan);
                else
                    index->PlanChange(recno, &moved, &base, plan);
                d.Add(plan);
                Write(*index, plan);
            }
        }
        // New records and records that leave the index.
        for (uint32_t recno = 1; recno <= 500; ++recno) {
            base.Read(recno * 13 - 1);
            engine::IndexPlan plan;
            index->PlanChange(kSmall + recno, nullptr, &base, plan);
            d.Add(plan);
            Write(*index, plan);
        }
        for (uint32_t recno = 1; recno <= 500; ++recno) {
            base.Read(recno * 13 - 1);
            engine::IndexPlan plan;
            index->PlanChange(kSmall + recno, &base, nullptr, plan);
            d.Add(plan);
            Write(*index, plan);
        }
        std::printf("%s %s%s %016llx\n", c.ntx ? "ntx" : "ndx", c.key, c.unique ? " unique" : "",
                    static_cast<unsigned long long>(d.h));
    }
    return 0;
}

}  // namespace

BENCHMARK(Change)->ArgNames({"ntx", "journal"})->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(Rebuild)->ArgName("ntx")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    if (std::getenv("VARNOCK_PLAN_DIGEST")) return PrintDigests();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
