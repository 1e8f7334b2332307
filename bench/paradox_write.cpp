// One change to a 100,000-record keyed Paradox table with memos: a post of a
// changed record and a keyed append (which also rewrites the primary index),
// each with and without the journal, fsyncs included; and the same on a copy
// with a maintained secondary index on Name (PostIndexed moves the record's
// entry in it). The tables lie in /tmp (the machine's disk). Run:
//   build/bench_paradox_write (a build with -DVARNOCK_BENCH=ON)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "engine/table/driver.h"
#include "engine/io/journal.h"
#include "engine/paradox/paradox_format.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

namespace {

namespace px = engine::paradox;
constexpr int kRecords = 100000;
const std::string kDir = "/tmp/varnock-bench-paradox-write";

// "K" and six digits, then `last`.
std::string KeyOf(int i, char last) {
    char key[16];
    snprintf(key, sizeof key, "K%06d%c", i % 1000000, last);
    return std::string(key, 8);
}

// Key A8 (K000000...), Val I, Note M with a 20-byte leader, Name A40; every
// 10th record has a memo in the .MB.
std::string TablePath() {
    std::string path = kDir + "/big.db";
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(kDir);
    std::vector<std::string> recs;
    std::string mb;
    for (int i = 0; i < kRecords; ++i) {
        std::string key = KeyOf(i, '\0');
        std::string val(4, '\0');
        px::EncodeInt(i, reinterpret_cast<uint8_t*>(&val[0]), 4);
        std::string memo = "Memo of record " + std::to_string(i);
        uint32_t ptr = 0;
        if (i % 10 == 0) {
            memo += std::string(300, 'm');
            std::string b(4096, '\0');
            b[0] = 2;
            pxtest::PutLe(b, 1, 1, 2);
            pxtest::PutLe(b, 3, uint32_t(memo.size()), 4);
            pxtest::PutLe(b, 7, 1, 2);
            b.replace(9, memo.size(), memo);
            ptr = uint32_t(4096 * (1 + mb.size() / 4096)) | 0xFF;
            mb += b;
        }
        std::string name = "Person " + std::to_string(i);
        name.resize(40, '\0');
        recs.push_back(key + val + pxtest::BlobRef(ptr, uint32_t(memo.size()), memo, 20) + name);
    }
    std::vector<pxtest::MiniField> fields = {
        {px::pxAlpha, 8, "Key"}, {px::pxLong, 4, "Val"}, {px::pxMemo, 30, "Note"}, {px::pxAlpha, 40, "Name"}};
    testutil::WriteFileBytes(path + ".tmp", pxtest::MiniTable(fields, recs, 1252, 40, 1));
    testutil::WriteFileBytes(kDir + "/big.mb", pxtest::MiniMb(mb));
    testutil::WriteFileBytes(kDir + "/big.px", pxtest::MiniPx(8));
    std::filesystem::rename(path + ".tmp", path);
    // The first change writes the primary index.
    engine::FieldChanges c(4);
    c[1] = engine::Value::MakeInt(0);
    engine::OpenParadox(path)->Update(0, c);
    return path;
}

// The same table with a maintained secondary index on Name (.X04/.Y04),
// filled by a first reindex.
std::string IndexedPath() {
    std::string path = kDir + "/bigx.db";
    if (std::filesystem::exists(path)) return path;
    const std::string plain = TablePath();
    for (const char* ext : {".mb", ".px"})
        std::filesystem::copy_file(kDir + "/big" + ext, kDir + "/bigx" + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    std::string x = pxtest::MiniTable({{px::pxAlpha, 40, "Name"}, {px::pxAlpha, 8, "Key"}, {px::pxShort, 2, "Hint"}}, {},
                                      1252, 1000, 2);
    x[0x04] = 5;     // a maintained index of one field
    x[0x15] = 4;     // the table's fourth field
    std::string y = pxtest::MiniPx(48);
    y[0x04] = 4;
    testutil::WriteFileBytes(kDir + "/bigx.X04", x);
    testutil::WriteFileBytes(kDir + "/bigx.Y04", y);
    std::filesystem::copy_file(plain, path + ".tmp", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(path + ".tmp", path);
    engine::OpenParadox(path)->Reindex();
    return path;
}

void PostIndexed(benchmark::State& state) {
    auto d = engine::OpenParadox(IndexedPath());
    if (d->ReadOnly()) state.SkipWithError("the indexed table is read-only");
    std::mt19937 rng(17);
    int n = 0;
    for (auto _ : state) {
        uint32_t slot = rng() % d->SlotCount();
        engine::FieldChanges c(4);
        c[3] = engine::Value::MakeText("Moved " + std::to_string(rng() % 1000000) + " " + std::to_string(++n));
        d->Lock(slot);
        d->Update(slot, c);
        d->Unlock(slot);
    }
}

void AppendIndexed(benchmark::State& state) {
    auto d = engine::OpenParadox(IndexedPath());
    if (d->ReadOnly()) state.SkipWithError("the indexed table is read-only");
    std::mt19937 rng(19);
    static int n = 0;
    for (auto _ : state) {
        std::string key = KeyOf(int(rng() % kRecords), char('A' + n % 26));
        ++n;
        engine::FieldChanges c(4);
        c[0] = engine::Value::MakeText(key);
        c[3] = engine::Value::MakeText("New " + std::to_string(rng() % 1000000));
        try {
            d->Append(c);
        } catch (const engine::Error&) {  // the rare repeated key
        }
    }
}

void Post(benchmark::State& state) {
    engine::SetJournalEnabledForBenchmark(state.range(0) != 0);
    auto d = engine::OpenParadox(TablePath());
    std::mt19937 rng(7);
    int n = 0;
    for (auto _ : state) {
        uint32_t slot = rng() % d->SlotCount();
        engine::FieldChanges c(4);
        c[1] = engine::Value::MakeInt(++n);
        c[2] = engine::Value::MakeText("Edited " + std::to_string(n) + (n % 2 ? std::string(200, 'e') : ""));
        d->Lock(slot);
        d->Update(slot, c);
        d->Unlock(slot);
    }
    engine::SetJournalEnabledForBenchmark(true);
}

void Append(benchmark::State& state) {
    engine::SetJournalEnabledForBenchmark(state.range(0) != 0);
    auto d = engine::OpenParadox(TablePath());
    std::mt19937 rng(state.range(0) ? 11 : 13);
    static int n = 0;
    for (auto _ : state) {
        // A key right after an existing one: lands inside the table.
        std::string key = KeyOf(int(rng() % kRecords), char('a' + n % 26));
        ++n;
        engine::FieldChanges c(4);
        c[0] = engine::Value::MakeText(key);
        c[2] = engine::Value::MakeText("New memo " + key);
        try {
            d->Append(c);
        } catch (const engine::Error&) {  // the rare repeated key
        }
    }
    engine::SetJournalEnabledForBenchmark(true);
}

}  // namespace

BENCHMARK(Post)->ArgName("journal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Append)->ArgName("journal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(PostIndexed)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(AppendIndexed)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
