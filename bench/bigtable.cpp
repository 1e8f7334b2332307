// Tables of the formats' own size: a dBASE table of 25,000,000 records of 82
// bytes (about 2 GB) beside one of 1,000,000 records of the same layout, and
// a 1,000,000-line CSV text table.
//
// Run: build/bench_bigtable [folder [small|text]]     (default: $TMPDIR or /tmp;
//      "small": the 1,000,000-record tables only; "text": the CSV only)
// The CSV is also read by the former whole-file text reader, side by side
// with the reader by offsets, through the driver alone.
// The tables are written into the folder once and reused while their size is
// right; the large one only when the folder has room for it (else the run
// says so and measures the others). Each step prints its wall time, the CPU
// time of the process (both cores count), the most heap memory held at once
// during the step beyond what was held before it, and what stays held
// after it (the view a sort leaves, for one), each also per record.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_tables.h"
#include "engine/table/table.h"
#include "tests/support/text_wholefile.h"
#ifdef VARNOCK_BENCH_QT
#include "tables/collation.h"
#endif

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

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs one step and prints its figures; `records` scales the per-record ones.
void Step(const char* what, uint64_t records, const std::function<void()>& fn) {
    const long before = heldBytes.load();
    peakBytes.store(before);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double peak = double(peakBytes.load() - before), kept = double(heldBytes.load() - before);
    std::printf("  %-34s %8.3f s wall %8.3f s cpu   peak %9.1f MB (%6.2f B/rec)   kept %9.1f MB (%6.2f B/rec)\n", what,
                wall, cpu, peak / 1e6, peak / double(records), kept / 1e6, kept / double(records));
    std::fflush(stdout);
}

// 82 bytes a record: NAME C30 (a different text in nearly every record),
// CITY C15 (seven), AMOUNT N12.2, BORN D, CODE N10, ACTIVE L, NOTE C5.
// Every 1000th record is deleted.
void WriteBig(const std::string& path, uint32_t records) {
    std::vector<bench::Column> columns = {{"NAME", 'C', 30, 0}, {"CITY", 'C', 15, 0}, {"AMOUNT", 'N', 12, 2},
                                          {"BORN", 'D', 8, 0},  {"CODE", 'N', 10, 0}, {"ACTIVE", 'L', 1, 0},
                                          {"NOTE", 'C', 5, 0}};
    bench::WriteTable(path, records, columns, 0xC9, [](uint32_t i, char* rec) {
        static const char* const cities[] = {"Kiev", "Moscow", "Minsk", "Riga", "Tallinn", "Vilnius", "Omsk"};
        uint32_t h = i * 2654435761u;
        h ^= h >> 15;
        char line[128];
        int n = std::snprintf(line, sizeof line, "%c%-30s%-15s%12.2f%04u%02u%02u%10u%c%-5s", i % 1000 == 7 ? '*' : ' ',
                              (std::string("Name ") + std::to_string(h % 100000000u) + " " + std::to_string(i % 977)).c_str(),
                              cities[(i / 7) % 7], double(h % 10000000u) / 100.0, 1950 + h % 60, 1 + i % 12, 1 + i % 28,
                              h % 1000000000u, i % 2 ? 'T' : 'F', "x");
        std::memcpy(rec, line, size_t(n));
    });
}

void MeasureDbf(const std::string& path, uint32_t records) {
    std::printf("dBASE table, %u records of 82 bytes (%s)\n", records, path.c_str());
    engine::Table t;
    t.SetDatabaseName("");
    t.SetTableName(path);
    Step("open to first screen", records, [&] {
        t.Open();
        for (int r = 0; r < 40; ++r)
            for (int f = 0; f < t.FieldCount(); ++f) (void)t.GetText(r, f);
    });
    Step("count of deleted records", records, [&] {
        int n = t.RecordCount();
        std::printf("  (%d live records)\n", n);
    });
    const int name = t.FindField("NAME"), amount = t.FindField("AMOUNT");
    Step("sort by text (NAME)", records, [&] { t.Sort(name, engine::SortOrder::Ascending); });
    Step("sort by text (NAME) descending", records, [&] { t.Sort(name, engine::SortOrder::Descending); });
#ifdef VARNOCK_BENCH_QT
    // The window's sort: the locale's collation (LANG) through its keys, and
    // as before through the ranks of the distinct texts.
    t.SetTextSortKey(LocaleSortKey());
    Step("sort by text (NAME), locale keys", records, [&] { t.Sort(name, engine::SortOrder::Ascending); });
    t.SetTextSortKey({});
    t.SetTextCollation(LocaleCollation());
    Step("sort by text (NAME), locale ranks", records, [&] { t.Sort(name, engine::SortOrder::Ascending); });
    t.SetTextCollation({});
#endif
    Step("sort by text (CITY, seven texts)", records, [&] { t.Sort(t.FindField("CITY"), engine::SortOrder::Ascending); });
    Step("sort by number (AMOUNT)", records, [&] { t.Sort(amount, engine::SortOrder::Ascending); });
    Step("table order again", records, [&] { t.Sort(-1, engine::SortOrder::None); });
    Step("filter CITY='Omsk'", records, [&] {
        t.SetFilter("CITY='Omsk'");
        t.SetFiltered(true);
        std::printf("  (%d records pass)\n", t.RecordCount());
    });
    Step("filter off", records, [&] { t.SetFiltered(false); });
    Step("find a text no record holds", records, [&] {
        engine::FindOptions o;
        o.Field = name;
        if (t.Find("no such name", o, 0) != -1) std::printf("  (found?)\n");
    });
    Step("close", records, [&] { t.Close(); });
}

// A CSV of 1,000,000 lines of about 55 bytes, one in every 1000 with a quoted
// line break.
void WriteCsv(const std::string& path, uint32_t lines) {
    struct stat st;
    std::string tmp = path + ".part";
    if (stat(path.c_str(), &st) == 0 && st.st_size > int64_t(lines) * 40) return;
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) std::abort();
    std::fputs("ID,NAME,CITY,AMOUNT\r\n", f);
    for (uint32_t i = 0; i < lines; ++i) {
        if (i % 1000 == 3)
            std::fprintf(f, "%u,\"Name %u\r\nsecond line\",Omsk,%u.%02u\r\n", i, i * 7919u, i % 5000, i % 100);
        else
            std::fprintf(f, "%u,Name of record %u,Kiev-%u,%u.%02u\r\n", i, i * 7919u, i % 50, i % 5000, i % 100);
    }
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// One text-table driver: open and the first screen, then a scan of one
// field of every record, then the table let go.
void MeasureTextDriver(const char* who, const std::string& path, uint32_t lines,
                       const std::function<std::unique_ptr<engine::TableDriver>()>& open) {
    std::printf(" %s\n", who);
    std::unique_ptr<engine::TableDriver> d;
    Step("open to first screen", lines, [&] {
        d = open();
        std::vector<uint8_t> rec(d->RecordSize());
        for (uint32_t r = 0; r < 40; ++r)
            if (d->ReadRecord(r, rec.data()))
                for (size_t f = 0; f < d->Fields().size(); ++f) (void)d->GetValue(rec.data(), int(f));
    });
    Step("scan: a field of every record", lines, [&] {
        size_t bytes = 0;
        d->Scan([&](uint32_t, const uint8_t* rec) {
            engine::RawValue v;
            d->GetRaw(rec, 1, v);
            bytes += v.n;
            return true;
        });
        std::printf("  (%zu bytes of NAME)\n", bytes);
    });
    Step("close", lines, [&] { d.reset(); });
    (void)path;
}

void MeasureCsv(const std::string& path, uint32_t lines) {
    std::printf("CSV text table, %u lines (%s), drivers side by side\n", lines, path.c_str());
    MeasureTextDriver("whole-file reader (before)", path, lines, [&] { return engine::OpenWholeFileTextTable(path); });
    MeasureTextDriver("reader by offsets (now)", path, lines, [&] { return engine::OpenTextTable(path); });
    MeasureTextDriver("whole-file reader (before), again", path, lines,
                      [&] { return engine::OpenWholeFileTextTable(path); });
    MeasureTextDriver("reader by offsets (now), again", path, lines, [&] { return engine::OpenTextTable(path); });
    std::printf("CSV text table, %u lines, in the data set\n", lines);
    engine::Table t;
    t.SetDatabaseName("");
    t.SetTableName(path);
    Step("open to first screen", lines, [&] {
        t.Open();
        for (int r = 0; r < 40; ++r)
            for (int f = 0; f < t.FieldCount(); ++f) (void)t.GetText(r, f);
    });
    Step("scroll: 1000 screens through it", lines, [&] {
        const int n = t.RecordCount();
        for (int s = 0; s < 1000; ++s)
            for (int r = 0; r < 40; ++r) (void)t.GetText(int(int64_t(n - 40) * s / 999) + r, 1);
    });
    Step("close", lines, [&] { t.Close(); });
}

bool HasRoom(const std::string& folder, uint64_t bytes) {
    struct statvfs v{};
    if (statvfs(folder.c_str(), &v) != 0) return false;
    return uint64_t(v.f_bavail) * v.f_frsize > bytes + (uint64_t(1) << 30);
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 1 ? argv[1] : tmp && *tmp ? tmp : "/tmp";
    constexpr uint32_t kSmall = 1000000, kLarge = 25000000;
    const std::string csv = folder + "/varnock_bench_big_1m.csv";
    if (argc > 2 && std::string(argv[2]) == "text") {
        WriteCsv(csv, kSmall);
        MeasureCsv(csv, kSmall);
        return 0;
    }
    const std::string small = folder + "/varnock_bench_big_1m.dbf";
    const std::string large = folder + "/varnock_bench_big_25m.dbf";
    WriteBig(small, kSmall);
    MeasureDbf(small, kSmall);
    struct stat st;
    const bool written = stat(large.c_str(), &st) == 0 && uint64_t(st.st_size) > uint64_t(kLarge) * 82;
    const bool smallOnly = argc > 2 && std::string(argv[2]) == "small";
    if (smallOnly) {
        std::printf("the 25,000,000-record table left out, as asked\n");
    } else if (written || HasRoom(folder, uint64_t(kLarge) * 82)) {
        std::printf("writing the large table...\n");
        std::fflush(stdout);
        WriteBig(large, kLarge);
        MeasureDbf(large, kLarge);
    } else {
        std::printf("skipped the 25,000,000-record table: %s has no room for its 2 GB\n", folder.c_str());
    }
    WriteCsv(csv, kSmall);
    MeasureCsv(csv, kSmall);
    return 0;
}
