// SQL over a 1,000,000-record dBASE table, side by side in one run: this
// module, the same records in a native SQLite table, SpatiaLite's VirtualDbf
// (when mod_spatialite loads) and GDAL's SQLite dialect (when ogrinfo is
// there). Prints seconds per statement and each peer's time as a multiple
// of ours. The big table has an .ndx on ID, which this module seeks in
// (the peers read the same .dbf without it; the native table has no index).
//   build/bench_sql [RECORDS] [quick]   (quick: this module and native SQLite,
//                                       reading statements only)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_tables.h"
#include "engine/table/driver.h"
#include "engine/table/table.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"
#include "export/export.h"
#include "sql/module.h"

namespace {

// Wall-clock time of one call of fn, in seconds. It uses the monotonic steady_clock, so a change
// of the system clock cannot skew it.
double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Steps through every row; returns the rows' count.
long long Run(sqlite3* db, const std::string& sql) {
    long long rows = 0;
    // The string may hold several statements. Each pass prepares from offset at, and tail moves at
    // past the statement just prepared. So the three CREATE VIRTUAL TABLE statements for
    // SpatiaLite run one after another, and their row counts, zero here, add up.
    for (size_t at = 0; at < sql.size();) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str() + at, int(sql.size() - at), &st, &tail) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
            std::exit(1);
        }
        at = size_t(tail - sql.c_str());
        // A null statement comes from a remainder with no SQL in it, only blanks or a comment; the
        // loop ends once at reaches the end.
        if (!st) continue;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
        // Any failure ends the whole benchmark with exit status 1, so a printed time always
        // belongs to a statement that ran to its end.
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
            std::exit(1);
        }
        sqlite3_finalize(st);
    }
    return rows;
}

// Copies one dBASE table into the table name of the SQLite file db, replacing one already there.
// The path is split at its last '/': "/tmp/varnock_bench_sql/big.dbf" gives the database
// "/tmp/varnock_bench_sql/" and the table "big.dbf". With no '/', npos + 1 wraps to 0 and the
// whole path is the table name.
void Export(const std::string& table, const std::string& db, const std::string& name) {
    engine::Table t;
    auto slash = table.rfind('/');
    t.SetDatabaseName(table.substr(0, slash + 1));
    t.SetTableName(table.substr(slash + 1));
    t.Open();
    exporting::Options o;
    o.Kind = exporting::Format::Sqlite;
    o.Target = db;
    o.TableName = name;
    o.Existing = exporting::IfExists::Replace;
    exporting::Export(t, o);
}

// Copies through the shell's cp and returns the destination; a failed copy ends the program with
// status 1.
std::string Copy(const std::string& from, const std::string& to) {
    std::string cmd = "cp '" + from + "' '" + to + "'";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    return to;
}

}  // namespace

int main(int argc, char** argv) {
    // RECORDS defaults to 1,000,000. quick is recognised only as the second argument, so it needs
    // a record count before it.
    const uint32_t records = argc > 1 ? uint32_t(std::atoi(argv[1])) : 1000000;
    const bool quick = argc > 2 && std::string(argv[2]) == "quick";
    const std::string dir = "/tmp/varnock_bench_sql";
    std::system(("mkdir -p " + dir).c_str());
    const std::string big = dir + "/big.dbf";
    const std::string towns = dir + "/towns.dbf";
    bench::WritePeople(bench::TablePath(records), records, true, 0xC9);
    // The generated table is copied next to towns and orders, so all three sit in dir, the one
    // directory ogrinfo is given, and the UPDATE statement changes only the copy.
    Copy(bench::TablePath(records), big);
    bench::WriteTable(towns, 7, {{"CITY", 'C', 15, 0}, {"REGION", 'C', 10, 0}}, 0xC9, [](uint32_t i, char* rec) {
        static const char* const cities[] = {"Kiev", "Moscow", "Minsk", "Riga", "Tallinn", "Vilnius", "Omsk"};
        char line[40];
        // The leading blank fills the record's deletion flag byte, and the widths 15 and 10 match
        // CITY and REGION. Odd i gives north, so Moscow, Riga and Vilnius are north and the other
        // four south. Only the 26 characters are copied, never the terminating NUL.
        int n = std::snprintf(line, sizeof line, " %-15s%-10s", cities[i], i % 2 ? "north" : "south");
        std::memcpy(rec, line, size_t(n));
    });
    // ORDERS: 10,000 orders of customers spread over the big table.
    const std::string orders = dir + "/orders.dbf";
    bench::WriteTable(orders, 10000, {{"ID", 'N', 8, 0}, {"QTY", 'N', 4, 0}}, 0xC9, [&](uint32_t i, char* rec) {
        char line[40];
        // ID is 1 + (i * 7919) mod records, always within 1..records, so every order names an
        // existing person. With 1,000,000 records, i = 2 gives 15,838 + 1 = 15,839. QTY cycles
        // through 0..49.
        int n = std::snprintf(line, sizeof line, " %8u%4u", 1 + uint32_t((uint64_t(i) * 7919) % records), i % 50);
        std::memcpy(rec, line, size_t(n));
    });
    const std::string ndx = dir + "/big_id.ndx";
    // The old index is removed so that CreateNdx makes a new one; the second open, with the index
    // attached, fills it through Reindex.
    std::remove(ndx.c_str());
    {
        auto d = engine::OpenDriver(dir + "/", "big.dbf");
        engine::IndexContext ctx;
        ctx.Fields = engine::XbaseFieldsOf(*d);
        ctx.Alias = "big";
        ctx.Codepage = &d->Codepage();
        ctx.Writable = true;
        engine::CreateNdx(ndx, "ID", ctx, false);
        engine::OpenOptions o;
        o.Indexes = {ndx};
        engine::OpenDriver(dir + "/", "big.dbf", o)->Reindex();
    }
    const std::string native = dir + "/native.sqlite";
    std::remove(native.c_str());
    Export(big, native, "big");
    Export(towns, native, "towns");
    Export(orders, native, "orders");

    // The peers answer a join by reading the inner table once for each
    // outer row (no constraint reaches their tables): the join on a key
    // would read 1,000,000 records 10,000 times, so it runs here and in the
    // native table only.
    struct Statement {
        const char* name;
        std::string sql;
        bool write;
        // write keeps a statement out of quick runs and away from both peers; peers = false keeps
        // only SpatiaLite and GDAL off it.
        bool peers = true;
    } statements[] = {
        {"group by", "SELECT CITY, COUNT(*), AVG(AGE) FROM big GROUP BY CITY", false},
        {"filter", "SELECT * FROM big WHERE CITY = 'Riga' AND AGE > 70", false},
        {"join", "SELECT t.REGION, COUNT(*) FROM big b JOIN towns t ON t.CITY = b.CITY GROUP BY t.REGION", false},
        {"join on key", "SELECT SUM(o.QTY * b.AGE) FROM orders o JOIN big b ON b.ID = o.ID", false, false},
        {"key lookup", "SELECT * FROM big WHERE ID = 765432", false},
        {"order by key", "SELECT ID, NAME FROM big WHERE ID > 500000 ORDER BY ID DESC LIMIT 20", false},
        {"update 10000", "UPDATE big SET AGE = AGE + 1 WHERE ID <= 10000", true},
    };

    vksql::Connection ours;
    ours.AddFile(towns);
    ours.AddFile(orders);
    // big is a virtual table of this module in the temp schema, attached with the .ndx so that
    // statements on ID can seek; towns and orders come in through AddFile.
    if (sqlite3_exec(ours.Handle(),
                     ("CREATE VIRTUAL TABLE temp.big USING varnock('" + big + "', 'index=big_id.ndx')").c_str(),
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(ours.Handle()));
        return 1;
    }
    sqlite3* nat = nullptr;
    sqlite3_open(native.c_str(), &nat);
    sqlite3* spl = nullptr;
    sqlite3_open(":memory:", &spl);
    sqlite3_enable_load_extension(spl, 1);
    // Both peers are skipped in quick runs. SpatiaLite is also skipped when mod_spatialite cannot
    // be loaded, and GDAL when the shell finds no ogrinfo.
    bool spatialite = !quick && sqlite3_load_extension(spl, "mod_spatialite", nullptr, nullptr) == SQLITE_OK;
    if (spatialite) {
        Run(spl, "CREATE VIRTUAL TABLE big USING VirtualDbf('" + big + "', 'CP1251');"
                 "CREATE VIRTUAL TABLE towns USING VirtualDbf('" + towns + "', 'CP1251');"
                 "CREATE VIRTUAL TABLE orders USING VirtualDbf('" + orders + "', 'CP1251')");
    }
    bool gdal = !quick && std::system("command -v ogrinfo >/dev/null") == 0;

    std::printf("%u records\n%-14s %10s %10s %10s %10s   %s\n", records, "statement", "varnock", "native",
                "spatialite", "gdal", "peer / varnock");
    // The UPDATE is last in the list, so every reading statement before it sees the same AGE
    // values here and in the native table. It then runs once on each side: on big.dbf and on
    // native.sqlite.
    for (const Statement& s : statements) {
        if (quick && s.write) continue;
        long long a = 0, b = 0;
        double tOurs = Seconds([&] {
            vksql::Connection& c = ours;
            std::string sql = s.sql;
            for (size_t at = 0; at < sql.size();) {
                size_t tail = 0;
                // Prepare reports tail as a count of characters consumed from the remaining text,
                // not the pointer Run gets, so at moves forward by it.
                sqlite3_stmt* st = c.Prepare(std::string_view(sql).substr(at), &tail);
                at += tail;
                if (!st) continue;
                int rc;
                while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++a;
                if (rc != SQLITE_DONE) {
                    std::fprintf(stderr, "%s\n", sqlite3_errmsg(c.Handle()));
                    std::exit(1);
                }
                sqlite3_finalize(st);
            }
        });
        double tNative = Seconds([&] { b = Run(nat, s.sql); });
        if (a != b) std::fprintf(stderr, "%s: %lld rows here, %lld in the native table\n", s.name, a, b);
        // -1 marks a peer that did not run; cell and ratio both print it as '-'.
        double tSpl = -1, tGdal = -1;
        if (spatialite && !s.write && s.peers) tSpl = Seconds([&] { Run(spl, s.sql); });
        if (gdal && !s.write && s.peers) {
            std::string sql = s.sql;
            // ogrinfo gets the whole directory as its data source and its output is discarded, so
            // only the statement and the process start are timed.
            std::string cmd = "ogrinfo -q -ro -dialect SQLite -sql \"" + sql + "\" " + dir + " >/dev/null 2>&1";
            tGdal = Seconds([&] {
                if (std::system(cmd.c_str()) != 0) tGdal = -2;
            });
        }
        auto cell = [](double t) {
            char buf[32];
            if (t < 0) std::snprintf(buf, sizeof buf, "%10s", "-");
            else std::snprintf(buf, sizeof buf, "%10.3f", t);
            return std::string(buf);
        };
        // Peer time over ours: a native time of 2.5 s against 0.5 s here prints 5.0x.
        auto ratio = [&](double t) {
            char buf[32];
            if (t < 0) return std::string("-");
            std::snprintf(buf, sizeof buf, "%.1fx", t / tOurs);
            return std::string(buf);
        };
        std::printf("%-14s %s %s %s %s   native %s, spatialite %s, gdal %s\n", s.name, cell(tOurs).c_str(),
                    cell(tNative).c_str(), cell(tSpl).c_str(), cell(tGdal).c_str(), ratio(tNative).c_str(),
                    ratio(tSpl).c_str(), ratio(tGdal).c_str());
    }
    sqlite3_close(spl);
    sqlite3_close(nat);
    return 0;
}
