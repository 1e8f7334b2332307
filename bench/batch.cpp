// Many records as one change against one change per record, side by side in
// one run, on a dBASE table on disk:
//   - an UPDATE of UPDATES records: record by record through the driver (each
//     record its own change, as SQL statements wrote before) against the SQL
//     statement (one batch);
//   - an import of IMPORT CSV lines: one Append per record, each its own
//     change, against the same Appends in one batch, and the real
//     `varnock-cli import` of the same lines against `varnock-cli append`.
// Prints seconds, fsync calls and the other file-changing calls of each.
//   build/bench_batch [UPDATES] [TABLE_RECORDS] [IMPORT] [PER_RECORD_LIMIT]
// PER_RECORD_LIMIT (default 10000) bounds the record-by-record runs, which
// take seconds per thousand records on a disk; their figures are then also
// given per record.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_tables.h"
#include "engine/io/env.h"
#include "engine/table/driver.h"
#include "sql/module.h"

namespace {

// Counts the calls that change files, and the fsync calls among them (an
// environment is asked whether to make the real fsync right before each).
class CountingEnv : public engine::Env {
public:
    int BeforeChange(int, uint64_t, const void* buf, size_t) override {
        ++(buf ? writes : others);
        return 0;
    }
    bool RealSyncs() const override {
        ++syncs;
        return true;
    }
    mutable uint64_t syncs = 0;
    uint64_t writes = 0, others = 0;
};

struct Figures {
    double seconds = 0;
    uint64_t syncs = 0, writes = 0, others = 0;
};

Figures Measure(const std::function<void()>& fn) {
    CountingEnv env;
    engine::InstallEnv(&env);
    auto t0 = std::chrono::steady_clock::now();
    fn();
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    engine::InstallEnv(nullptr);
    f.syncs = env.syncs;
    f.writes = env.writes;
    f.others = env.others - env.syncs;  // creates, cuts, renames, removals
    return f;
}

double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Print(const char* what, uint64_t records, const Figures& f) {
    std::printf("%-34s %8llu %9.3f s %9.3f ms/rec %9llu fsync %9llu writes %7llu other\n", what,
                (unsigned long long)records, f.seconds, 1000.0 * f.seconds / double(records ? records : 1),
                (unsigned long long)f.syncs, (unsigned long long)f.writes, (unsigned long long)f.others);
}

void Copy(const std::string& from, const std::string& to) {
    if (std::system(("cp '" + from + "' '" + to + "'").c_str()) != 0) std::exit(1);
}

std::unique_ptr<engine::TableDriver> Open(const std::string& dir, const std::string& name) {
    return engine::OpenDriver(dir + "/", name);
}

engine::FieldChanges Person(const engine::TableDriver& d, uint32_t i) {
    engine::FieldChanges c(d.Fields().size());
    c[0] = engine::Value::MakeInt(i + 1);
    c[1] = engine::Value::MakeText("New" + std::to_string(i));
    c[2] = engine::Value::MakeText("Lviv");
    c[3] = engine::Value::MakeInt(18 + i % 60);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t updates = argc > 1 ? uint32_t(std::atoi(argv[1])) : 10000;
    const uint32_t records = argc > 2 ? uint32_t(std::atoi(argv[2])) : 1000000;
    const uint32_t imports = argc > 3 ? uint32_t(std::atoi(argv[3])) : 100000;
    const uint32_t limit = argc > 4 ? uint32_t(std::atoi(argv[4])) : 10000;
    const std::string dir = "/tmp/varnock_bench_batch";
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    const std::string source = dir + "/source.dbf";
    bench::WritePeople(source, records, true, 0xC9);
    std::printf("%u records in the table\n", records);

    // UPDATE: the driver record by record, as the SQL module wrote before.
    const uint32_t perRecord = std::min(updates, limit);
    Copy(source, dir + "/big.dbf");
    Figures old = Measure([&] {
        auto d = Open(dir, "big.dbf");
        for (uint32_t slot = 0; slot < perRecord; ++slot) {
            engine::FieldChanges c(d->Fields().size());
            c[3] = engine::Value::MakeInt(18 + (slot + 1) % 60);
            d->Lock(slot);
            d->Update(slot, c);
            d->Unlock(slot);
        }
    });
    Print("update, a change per record", perRecord, old);
    Copy(source, dir + "/big.dbf");
    Figures sql = Measure([&] {
        vksql::Connection c;
        c.AddFile(dir + "/big.dbf");
        sqlite3_stmt* st = c.Prepare("UPDATE big SET AGE = AGE + 1 WHERE ID <= " + std::to_string(updates));
        if (sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "%s\n", sqlite3_errmsg(c.Handle()));
            std::exit(1);
        }
        sqlite3_finalize(st);
    });
    Print("update, one SQL statement (batch)", updates, sql);
    std::printf("  per record: %.0fx faster, %.0fx fewer fsync calls\n",
                (old.seconds / perRecord) / (sql.seconds / updates),
                (double(old.syncs) / perRecord) / (double(sql.syncs ? sql.syncs : 1) / updates));

    // Import: Append per record, each its own change, against one batch.
    const std::string empty = dir + "/empty.dbf";
    bench::WritePeople(empty, 0, true, 0xC9);
    const uint32_t perAppend = std::min(imports, limit);
    Copy(empty, dir + "/target.dbf");
    Figures appends = Measure([&] {
        auto d = Open(dir, "target.dbf");
        for (uint32_t i = 0; i < perAppend; ++i) d->Append(Person(*d, i));
    });
    Print("append, a change per record", perAppend, appends);
    Copy(empty, dir + "/target.dbf");
    Figures batch = Measure([&] {
        auto d = Open(dir, "target.dbf");
        engine::WriteBatch b(*d);
        for (uint32_t i = 0; i < imports; ++i) d->Append(Person(*d, i));
        b.Commit();
    });
    Print("append, one batch", imports, batch);
    std::printf("  per record: %.0fx faster, %.0fx fewer fsync calls\n",
                (appends.seconds / perAppend) / (batch.seconds / imports),
                (double(appends.syncs) / perAppend) / (double(batch.syncs ? batch.syncs : 1) / imports));

    // The commands themselves, on the same lines.
    const std::string cli = std::string(VARNOCK_BINARY_DIR) + "/varnock-cli";
    std::string csv = "ID,NAME,CITY,AGE,SALARY,HIRED,ACTIVE\n", jsonl;
    for (uint32_t i = 0; i < imports; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "%u,New%u,Lviv,%u,%.2f,2001-02-03,T\n", i + 1, i, 18 + i % 60, 1000 + i * 0.25);
        csv += line;
        if (i < perAppend) {
            std::snprintf(line, sizeof line,
                          "{\"ID\":%u,\"NAME\":\"New%u\",\"CITY\":\"Lviv\",\"AGE\":%u,\"SALARY\":%.2f,"
                          "\"HIRED\":\"2001-02-03\",\"ACTIVE\":true}\n",
                          i + 1, i, 18 + i % 60, 1000 + i * 0.25);
            jsonl += line;
        }
    }
    std::FILE* f = std::fopen((dir + "/in.csv").c_str(), "w");
    std::fwrite(csv.data(), 1, csv.size(), f);
    std::fclose(f);
    f = std::fopen((dir + "/in.jsonl").c_str(), "w");
    std::fwrite(jsonl.data(), 1, jsonl.size(), f);
    std::fclose(f);
    Copy(empty, dir + "/target.dbf");
    const double tAppend = Seconds([&] {
        if (std::system(("'" + cli + "' append " + dir + "/target.dbf < " + dir + "/in.jsonl").c_str()) != 0) std::exit(1);
    });
    Copy(empty, dir + "/target.dbf");
    const double tImport = Seconds([&] {
        if (std::system(("'" + cli + "' import " + dir + "/in.csv " + dir + "/target.dbf").c_str()) != 0) std::exit(1);
    });
    std::printf("%-34s %8u %9.3f s %9.3f ms/rec\n", "varnock-cli append (JSON Lines)", perAppend, tAppend,
                1000.0 * tAppend / perAppend);
    std::printf("%-34s %8u %9.3f s %9.3f ms/rec\n", "varnock-cli import (CSV)", imports, tImport,
                1000.0 * tImport / imports);
    std::printf("  per record: %.0fx faster\n", (tAppend / perAppend) / (tImport / imports));
    return 0;
}
