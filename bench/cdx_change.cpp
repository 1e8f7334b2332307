// A structural .cdx with three tags (UPPER(NAME) C20, SALARY N, DTOS(HIRED))
// over the shared 1,000,000-record table:
//   CdxRebuild          every tag written anew from the table, pages packed;
//   CdxPlanKeyChange    planning one record's NAME change (pages read, none written);
//   CdxKeyChange/journal:1|0  planning it and writing it, through the
//                       journal with its fsyncs, or with plain writes.
//   CdxKeyChangeInChange  the same as a post makes it: planned inside the
//                       table's change (its lock, its page cache) and
//                       written and committed by it.
//   CdxWalkOrder        every key of the NAME tag in index order.
// The index is written once per run beside the table (the journal keeps
// files of the table's folder only): /tmp/varnock_bench_dbf_1000000.cdx.
// Run: build-dir/bench_cdx_change   and compare the rows of one run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_tables.h"
#include "engine/table/driver.h"
#include "engine/xbase/index/index_file.h"
#include "engine/xbase/index_keys.h"
#include "engine/io/change.h"
#include "engine/io/journal.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/testutil.h"

namespace {

constexpr uint32_t kRecords = 1000000;

struct Setup {
    std::unique_ptr<engine::TableDriver> table;
    std::unique_ptr<engine::IndexFile> index;
};

// The table and its index, the index rebuilt when `rebuild` or missing.
Setup& Open(bool rebuild) {
    static Setup s;
    const std::string table = bench::Table(kRecords);
    const std::string cdx = table.substr(0, table.rfind('.')) + ".cdx";
    if (!s.table) {
        s.table = engine::OpenDbf(bench::Table(kRecords), engine::DbfFamily::FoxPro);
        testutil::WriteFileBytes(cdx, testutil::EmptyCdx({{"NAME", "UPPER(NAME)", "", 20},
                                                          {"SALARY", "SALARY", "", 8, 0, false, false},
                                                          {"HIRED", "DTOS(HIRED)", "", 8}}));
        rebuild = true;
    }
    if (rebuild) {
        engine::IndexContext ctx;
        ctx.Fields = engine::XbaseFieldsOf(*s.table);
        ctx.Alias = "people";
        ctx.Codepage = &s.table->Codepage();
        ctx.Writable = true;
        s.index = engine::OpenCdxFile(cdx, ctx);
        engine::IndexPlan plan;
        engine::PlanIndexRebuild(*s.index, *s.table, plan);
        for (const auto& w : plan.Writes) s.index->Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
        if (plan.NewLength) s.index->Handle().Truncate(*plan.NewLength);
    }
    return s;
}

// A record with another NAME than the one read.
class Renamed : public engine::XbaseRecord {
public:
    Renamed(const engine::XbaseRecord& base, std::string name) : base_(base), name_(std::move(name)) {}
    engine::XbaseValue Field(int index) const override {
        return index == 0 ? engine::XbaseValue::Char(name_) : base_.Field(index);
    }
    bool Deleted() const override { return base_.Deleted(); }
    uint32_t RecNo() const override { return base_.RecNo(); }

private:
    const engine::XbaseRecord& base_;
    std::string name_;
};

void CdxRebuild(benchmark::State& state) {
    for (auto _ : state) Open(true);
}

// Alternates record kRecords/2 between two names far apart in the order.
void KeyChange(benchmark::State& state, bool write, bool journal, bool inChange = false) {
    Setup& s = Open(false);
    engine::DriverRecord rec(*s.table);
    rec.Read(kRecords / 2);
    Renamed a(rec, "AAAA Moved here      "), b(rec, "ZZZZ Moved there     ");
    static bool moved = false;  // the record's key is a's from the first run on
    if (!moved) {
        engine::IndexPlan first;
        s.index->PlanChange(rec.RecNo(), &rec, &a, first);
        for (const auto& w : first.Writes) s.index->Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
        moved = true;
    }
    bool there = false;
    engine::File table;
    if (inChange || journal) table.Open(bench::Table(kRecords), true);
    for (auto _ : state) {
        if (inChange) {
            engine::Change change(table, bench::Table(kRecords));
            s.index->UseChange(&change);
            engine::IndexPlan plan;
            s.index->PlanChange(rec.RecNo(), there ? static_cast<engine::XbaseRecord*>(&b) : &a, there ? &a : &b,
                                plan);
            s.index->UseChange(nullptr);
            change.Apply(s.index->Handle(), plan);
            change.Commit();
            there = !there;
            continue;
        }
        engine::IndexPlan plan;
        s.index->PlanChange(rec.RecNo(), there ? static_cast<engine::XbaseRecord*>(&b) : &a, there ? &a : &b, plan);
        if (!write) {
            // Nothing is written: each iteration plans the same move.
            benchmark::DoNotOptimize(plan.Writes.data());
            continue;
        }
        if (journal) {
            engine::Change c(table, bench::Table(kRecords));
            engine::ApplyIndexPlan(c, *s.index, plan);
            c.Commit();
        } else {
            for (const auto& w : plan.Writes) s.index->Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
        }
        there = !there;
    }
    // Leave the key at a's for the next benchmark.
    if (there) {
        engine::IndexPlan back;
        s.index->PlanChange(rec.RecNo(), &b, &a, back);
        for (const auto& w : back.Writes) s.index->Handle().WriteAt(w.Offset, w.Bytes.data(), w.Bytes.size());
    }
}

void CdxPlanKeyChange(benchmark::State& state) { KeyChange(state, false, false); }
void CdxKeyChange(benchmark::State& state) { KeyChange(state, true, state.range(0) != 0); }
void CdxKeyChangeInChange(benchmark::State& state) { KeyChange(state, true, true, true); }

void CdxWalkOrder(benchmark::State& state) {
    Setup& s = Open(false);
    for (auto _ : state) {
        uint64_t n = 0;
        s.index->ForEachKey(0, [&](std::string_view, uint32_t) { return ++n, true; });
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

BENCHMARK(CdxRebuild)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CdxPlanKeyChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(CdxKeyChange)->ArgName("journal")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(CdxKeyChangeInChange)->Unit(benchmark::kMillisecond);
BENCHMARK(CdxWalkOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
