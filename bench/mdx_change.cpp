// One change in a 1,000,000-record dBASE table's production index (.mdx with
// three tags: NAME, SALARY, HIRED), against rebuilding the whole index:
//   Change/journal:1   plan the pages for a record whose three keys change,
//                      write them through the journal and commit (fsyncs);
//   Change/journal:0   the plan alone;
//   Change/journal:2   as :1, but planned in the table's change (the pages
//                      read through it) and written by it, as the driver does;
//   FirstKey           open the index and read the first key of a tag;
//   Rebuild            plan every tag anew from the table (no writes).
// The table and index are written once per run under /tmp/varnock_bench_mdx.
// Run: build-dir/bench_mdx_change   and compare the rows of one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_tables.h"
#include "engine/core/codepage.h"
#include "engine/table/driver.h"
#include "engine/xbase/index_keys.h"
#include "engine/io/change.h"
#include "engine/io/journal.h"
#include "engine/xbase/index/mdx.h"

namespace {

constexpr uint32_t kRecords = 1000000;
const std::string kDir = "/tmp/varnock_bench_mdx";

struct Fixture {
    std::string dbf = kDir + "/people.dbf";
    std::string mdx = kDir + "/people.mdx";
    std::unique_ptr<engine::TableDriver> table;
    engine::File tableFile;  // the change lock's file
    engine::IndexContext ctx;
};

engine::IndexContext ContextOf(const engine::TableDriver& table) {
    engine::IndexContext ctx;
    ctx.Fields = engine::XbaseFieldsOf(table);
    ctx.Alias = "PEOPLE";
    ctx.Codepage = &table.Codepage();
    ctx.Writable = true;
    return ctx;
}

Fixture& Setup() {
    static Fixture f;
    if (f.table) return f;
    std::filesystem::create_directories(kDir);
    std::filesystem::remove(f.mdx);
    std::filesystem::copy_file(bench::Table(kRecords), f.dbf, std::filesystem::copy_options::overwrite_existing);
    f.table = engine::OpenDbf(f.dbf, engine::DbfFamily::dBASE);
    f.tableFile.Open(f.dbf, true);
    f.ctx = ContextOf(*f.table);
    engine::CreateMdx(f.mdx, "PEOPLE",
                      {{"NAME", "NAME", "", false, false},
                       {"SALARY", "SALARY", "", false, false},
                       {"HIRED", "HIRED", "", false, false}},
                      f.ctx);
    auto index = engine::OpenMdxFile(f.mdx, f.ctx);
    engine::IndexPlan plan;
    engine::PlanIndexRebuild(*index, *f.table, plan);
    engine::Change change(f.tableFile, f.dbf);
    engine::ApplyIndexPlan(change, *index, plan);
    change.Commit();
    return f;
}

// A record with other values in NAME, SALARY and HIRED.
class Changed : public engine::XbaseRecord {
public:
    Changed(const engine::XbaseRecord& base, int64_t n) : base_(base), n_(n) {}
    engine::XbaseValue Field(int index) const override {
        switch (index) {
        case 0: return engine::XbaseValue::Char(("Name" + std::to_string(n_ % 1000)).append(13, ' ').substr(0, 20));
        case 3: return engine::XbaseValue::Num(double(n_ % 50000) * 0.25);
        case 4: return engine::XbaseValue::Dat(730000 + int32_t(n_ % 9000));
        default: return base_.Field(index);
        }
    }
    bool Deleted() const override { return base_.Deleted(); }
    uint32_t RecNo() const override { return base_.RecNo(); }

private:
    const engine::XbaseRecord& base_;
    int64_t n_;
};

void Change(benchmark::State& state) {
    Fixture& f = Setup();
    auto index = engine::OpenMdxFile(f.mdx, f.ctx);
    engine::DriverRecord base(*f.table);
    int64_t n = 0;
    for (auto _ : state) {
        ++n;
        uint32_t recno = uint32_t((n * 7919) % kRecords) + 1;
        base.Read(recno - 1);
        Changed after(base, n);
        engine::IndexPlan plan;
        if (state.range(0) == 2) {
            {
                engine::Change change(f.tableFile, f.dbf);
                index->UseChange(&change);
                index->PlanChange(recno, &base, &after, plan);
                change.Apply(index->Handle(), plan);
                change.Commit();
                index->UseChange(nullptr);
            }
            state.PauseTiming();
            engine::Change undo(f.tableFile, f.dbf);
            index->UseChange(&undo);
            engine::IndexPlan back;
            index->PlanChange(recno, &after, &base, back);
            undo.Apply(index->Handle(), back);
            undo.Commit();
            index->UseChange(nullptr);
            state.ResumeTiming();
            benchmark::DoNotOptimize(plan.Writes.size());
            continue;
        }
        index->PlanChange(recno, &base, &after, plan);
        if (state.range(0)) {
            engine::Change change(f.tableFile, f.dbf);
            engine::ApplyIndexPlan(change, *index, plan);
            change.Commit();
            // Put the record's keys back so that the index keeps matching the table.
            state.PauseTiming();
            engine::IndexPlan back;
            index->PlanChange(recno, &after, &base, back);
            engine::Change undo(f.tableFile, f.dbf);
            engine::ApplyIndexPlan(undo, *index, back);
            undo.Commit();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(plan.Writes.size());
    }
}

void FirstKey(benchmark::State& state) {
    Fixture& f = Setup();
    for (auto _ : state) {
        auto index = engine::OpenMdxFile(f.mdx, f.ctx);
        std::string first;
        index->ForEachKey(0, [&](std::string_view key, uint32_t) {
            first = key;
            return false;
        });
        benchmark::DoNotOptimize(first);
    }
}

void Rebuild(benchmark::State& state) {
    Fixture& f = Setup();
    auto index = engine::OpenMdxFile(f.mdx, f.ctx);
    for (auto _ : state) {
        engine::IndexPlan plan;
        engine::PlanIndexRebuild(*index, *f.table, plan);
        benchmark::DoNotOptimize(plan.Writes.size());
    }
}

}  // namespace

BENCHMARK(Change)->ArgName("journal")->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstKey)->Unit(benchmark::kMillisecond);
BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
