// Constraints and ORDER BY answered through index orders: the rows equal
// those of the same statement over a native copy made by reading every
// record, for keys present, absent, repeated, blank and differing in letter
// case, in .cdx (ascending and descending tags), .mdx, .ndx, .ntx and a
// keyed Paradox table; the plan shows the seek (for xBase orders, which
// are walked once per statement, where the value is not known when the
// statement is planned: a join, a subquery); an index that no longer
// matches the table, or cannot be read, leaves the statement to a scan with
// the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/messages.h"
#include "engine/table/create.h"
#include "engine/table/driver.h"
#include "engine/xbase/index/mdx.h"
#include "engine/xbase/index/single_key_index.h"
#include "engine/xbase/index_keys.h"
#include "sql/module.h"
#include "tests/support/cdxwriter.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string Cell(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
    case SQLITE_NULL: return "null";
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.12g", sqlite3_column_double(st, c));
        return std::string("n:") + buf;
    }
    default: return "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
    }
}

Rows Query(vksql::Connection& db, const std::string& sql) {
    sqlite3_stmt* st = db.Prepare(sql);
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(st); ++c) rows.back().push_back(Cell(st, c));
    }
    std::string msg = sqlite3_errmsg(db.Handle());
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw engine::Error(msg);
    return rows;
}

std::string Plan(vksql::Connection& db, const std::string& sql) {
    std::string plan;
    for (const auto& row : Query(db, "EXPLAIN QUERY PLAN " + sql)) plan += row.back() + "\n";
    return plan;
}

Rows Sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Names in no order, with repeats that differ in letter case, a blank and
// a name as long as the field.
std::string NameOf(int i) {
    static const char* const kStems[] = {"Lee", "Smith", "jones", "Brown", "Kim", "olsen", "Ng"};
    if (i == 17) return "Adam";
    if (i == 250) return "Zoe";
    if (i == 3) return "lee7";
    if (i == 399) return "LEE7";
    if (i == 100 || i == 101) return "";
    if (i == 200) return "Kimberlyxx";
    return std::string(kStems[(i * 5) % 7]) + std::to_string((i * 37) % 61);
}

constexpr int kRecords = 1500;  // more than a statement keeps in memory

// PEOPLE.DBF: NAME C(10), CITY C(8), AMT N(7,2), BORN D; blanks, zeros,
// negatives and repeats in every field, a few records deleted.
testutil::DbfFixture People(int records = kRecords) {
    testutil::DbfFixture fx;
    fx.columns = {{"NAME", 'C', 10}, {"CITY", 'C', 8}, {"AMT", 'N', 7, 2}, {"BORN", 'D', 8}};
    fx.languageDriver = 0x57;  // cp1252
    static const char* const kCities[] = {"Kiev", "KIEV", "kiev", "Lviv", "Odesa", ""};
    for (int i = 0; i < records; ++i) {
        char amt[16] = "       ";
        if (i % 11 != 5) std::snprintf(amt, sizeof amt, "%7.2f", double((i * 53) % 97 - 30) / 4);
        char born[16] = "        ";
        if (i % 13 != 4) std::snprintf(born, sizeof born, "%04d%02d%02d", 1950 + (i * 7) % 70, 1 + i % 12, 1 + i % 28);
        fx.records.push_back({NameOf(i), kCities[(i * 3) % 6], amt, born});
        fx.deleted.push_back(i % 29 == 8);
    }
    return fx;
}

engine::IndexContext ContextOf(const engine::TableDriver& d) {
    engine::IndexContext ctx;
    ctx.Fields = engine::XbaseFieldsOf(d);
    ctx.Alias = "PEOPLE";
    ctx.Codepage = &d.Codepage();
    ctx.Writable = true;
    return ctx;
}

// The table in `dir` with index files of the format (each order filled
// from the records); returns the module arguments that open it.
std::string MakeTable(const testutil::TempDir& dir, const std::string& format) {
    if (format == "db") {
        using engine::NewTableFormat;
        engine::NewTableDefinition def;
        def.Format = NewTableFormat::Paradox7;
        def.Fields = engine::ParseFieldList("ID I; NAME A(10); AMT N");
        def.KeyFields = {"ID"};
        const std::string path = dir.File("PEOPLE.DB");
        engine::CreateTable(path, def);
        auto d = engine::OpenDriver(dir.Path() + "/", "PEOPLE.DB");
        engine::WriteBatch batch(*d);
        for (int i = 0; i < kRecords; ++i) {
            engine::FieldChanges ch(3);
            // Keys spread out of order, with gaps, negatives and a blank.
            if (i != 7) ch[0] = engine::Value::MakeInt((i * 211) % 2003 - 300);
            ch[1] = engine::Value::MakeText(NameOf(i));
            if (i % 5) ch[2] = engine::Value::MakeFloat(i / 8.0);
            d->Append(ch);
        }
        batch.Commit();
        return "'" + path + "'";
    }
    std::string bytes = People().Bytes();
    if (format == "mdx") bytes[28] = 1;  // a production index
    const std::string table = dir.File("PEOPLE.DBF");
    testutil::WriteFileBytes(table, bytes);
    std::vector<std::string> files;
    {
        auto driver = engine::OpenDbf(table, engine::DbfFamily::dBASE);
        const engine::IndexContext ctx = ContextOf(*driver);
        if (format == "cdx") {
            testutil::WriteFileBytes(dir.File("people.cdx"),
                                     testutil::EmptyCdx({{"NAME", "NAME", "", 10},
                                                         {"UCITY", "UPPER(CITY)", "", 8},
                                                         {"AMT", "AMT", "", 8, 0, true, false},
                                                         {"BORN", "BORN", "", 8, 0, false, false}}));
            files = {"people.cdx"};
        } else if (format == "mdx") {
            std::vector<engine::MdxTagDef> tags(4);
            tags[0].Name = "NAME", tags[0].KeyExpression = "NAME";
            tags[1].Name = "UCITY", tags[1].KeyExpression = "upper( city )";
            tags[2].Name = "AMT", tags[2].KeyExpression = "AMT", tags[2].Descending = true;
            tags[3].Name = "BORN", tags[3].KeyExpression = "BORN";
            engine::CreateMdx(dir.File("PEOPLE.MDX"), "PEOPLE", tags, ctx);
        } else {
            auto create = format == "ndx" ? engine::CreateNdx : engine::CreateNtx;
            for (const char* key : {"NAME", "UPPER(CITY)", "AMT", "BORN"}) {
                std::string file = std::string(key[0] == 'U' ? "ucity" : key) + "." + format;
                create(dir.File(file), key, ctx, false);
                files.push_back(file);
            }
        }
    }
    engine::OpenOptions options;
    for (const auto& f : files) options.Indexes.push_back(dir.File(f));
    auto driver = engine::OpenDriver(dir.Path() + "/", "PEOPLE.DBF", options);
    for (const std::string& why : driver->ReadOnlyReasons()) ADD_FAILURE() << why;
    driver->Reindex();
    std::string args = "'" + table + "'";
    for (const auto& f : files) args += ", 'index=" + f + "'";
    return args;
}

struct Case {
    const char* where;
    const char* seek;  // what the plan shows, or nullptr when no seek is expected
};

// Every statement's rows over the table and over its native copy.
void ExpectSameAsScan(vksql::Connection& db, const std::vector<Case>& cases, const std::string& columns) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string where = c.where;
        // With ORDER BY, its field comes first: its values in the same
        // order, ties in any (and, cut by a LIMIT, any of the tied rows).
        const size_t by = where.find("ORDER BY ");
        std::string selected = columns;
        if (by != std::string::npos) {
            const std::string rest = where.substr(by + 9);
            selected = rest.substr(0, rest.find(' ')) + ", " + columns;
        }
        const std::string ours = "SELECT " + selected + " FROM t " + where;
        std::string copied = selected;  // the copy keeps the record number as rid
        if (auto at = copied.find("rowid"); at != std::string::npos) copied.replace(at, 5, "rid");
        const std::string theirs = "SELECT " + copied + " FROM n " + where;
        if (c.seek) {
            EXPECT_NE(Plan(db, ours).find(c.seek), std::string::npos) << Plan(db, ours);
        }
        const Rows got = Query(db, ours), want = Query(db, theirs);
        if (by != std::string::npos) {
            ASSERT_EQ(got.size(), want.size());
            for (size_t r = 0; r < got.size(); ++r) EXPECT_EQ(got[r][0], want[r][0]) << "row " << r;
            if (where.find("LIMIT") == std::string::npos) {
                EXPECT_EQ(Sorted(got), Sorted(want));
            }
        } else {
            EXPECT_EQ(Sorted(got), Sorted(want));
        }
    }
}

class SqlSeek : public ::testing::TestWithParam<const char*> {};

TEST_P(SqlSeek, AnswersAsAScanDoes) {
    testutil::TempDir dir;
    const std::string format = GetParam();
    const std::string args = MakeTable(dir, format);
    vksql::Connection db;
    ASSERT_EQ(sqlite3_exec(db.Handle(), ("CREATE VIRTUAL TABLE temp.t USING varnock(" + args + ")").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db.Handle());
    // The copy is read record by record: no constraint, no order.
    ASSERT_EQ(sqlite3_exec(db.Handle(), "CREATE TABLE main.n AS SELECT rowid AS rid, * FROM t", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    if (format == "db") {
        ExpectSameAsScan(db,
                         {{"WHERE ID = 0", "seek ID"},
                          {"WHERE ID = -300", "seek ID"},
                          {"WHERE ID = 708", "seek ID"},
                          {"WHERE ID = 5000", "seek ID"},
                          {"WHERE ID = 12.5", "seek ID"},
                          {"WHERE ID > 600", "seek ID"},
                          {"WHERE ID >= -10 AND ID < 40", "seek ID"},
                          {"WHERE ID <= -290", "seek ID"},
                          {"WHERE ID IS NULL", nullptr},
                          {"ORDER BY ID", "order by ID through"},
                          {"ORDER BY ID DESC", "order by ID desc"},
                          {"WHERE ID > 100 ORDER BY ID DESC LIMIT 7", "order by ID desc"},
                          {"WHERE AMT > 10 ORDER BY ID DESC", "order by ID desc"},
                          {"WHERE NAME = 'Zoe'", nullptr}},
                         "ID, NAME, AMT");
        const std::string join = "SELECT a.ID, b.NAME FROM n a CROSS JOIN t b ON b.ID = a.ID + 211";
        EXPECT_NE(Plan(db, join).find("seek ID"), std::string::npos) << Plan(db, join);
        EXPECT_EQ(Sorted(Query(db, join)), Sorted(Query(db, "SELECT a.ID, b.NAME FROM n a JOIN n b ON b.ID = a.ID + 211")));
        return;
    }
    ExpectSameAsScan(db,
                     {{"WHERE NAME = (SELECT 'Adam')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'Zoe')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'Lee7')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'lee7')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'LEE7')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'Smith3')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'Kimberlyxx')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'Kimberlyxxx')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'AAA')", "seek NAME"},
                      {"WHERE NAME = (SELECT 'zzz')", "seek NAME"},
                      {"WHERE NAME = (SELECT '')", "seek NAME"},
                      {"WHERE NAME IS NULL", nullptr},
                      {"WHERE NAME = 'Lee7'", nullptr},
                      {"WHERE AMT > 10", nullptr},
                      {"WHERE CITY = (SELECT 'Kiev')", "seek CITY through"},
                      {"WHERE CITY = (SELECT 'kiev')", "seek CITY"},
                      {"WHERE CITY = (SELECT 'Odesa') AND NAME = (SELECT 'Ng10')", "seek"},
                      {"WHERE AMT = (SELECT 0)", "seek AMT"},
                      {"WHERE AMT = (SELECT -7.5)", "seek AMT"},
                      {"WHERE AMT = (SELECT 16.5)", "seek AMT"},
                      {"WHERE AMT = (SELECT 1000)", "seek AMT"},
                      {"WHERE AMT > (SELECT 10)", "seek AMT"},
                      {"WHERE AMT >= (SELECT -2) AND AMT < (SELECT 3.25)", "seek AMT"},
                      {"WHERE AMT <= (SELECT -1)", "seek AMT"},
                      {"WHERE BORN = (SELECT '2000-05-06')", "seek BORN"},
                      {"WHERE BORN < (SELECT '1960-01-01')", "seek BORN"},
                      {"WHERE BORN >= (SELECT '2015-03-01')", "seek BORN"},
                      {"WHERE BORN = '2000-5-6'", nullptr},
                      {"ORDER BY AMT", "order by AMT through"},
                      {"ORDER BY AMT DESC", "order by AMT desc"},
                      {"WHERE AMT > 5 ORDER BY AMT DESC LIMIT 9", "order by AMT desc"},
                      {"WHERE AMT < 0 ORDER BY AMT", "order by AMT"},
                      {"ORDER BY BORN", "order by BORN"},
                      {"ORDER BY BORN DESC", "order by BORN desc"},
                      {"WHERE NAME = 'Lee7' ORDER BY AMT", nullptr},
                      {"WHERE NAME = (SELECT 'Lee7') ORDER BY AMT", "seek NAME"}},
                     "AMT, NAME, CITY, BORN, rowid");
    // A constraint on another field leaves SQLite a few rows to sort: the
    // order is not walked for them.
    EXPECT_EQ(Plan(db, "SELECT * FROM t WHERE CITY = 'Kiev' ORDER BY AMT").find("order by"), std::string::npos);
    // Text is left to SQLite's sort: the code page's byte order is not UTF-8's.
    EXPECT_EQ(Plan(db, "SELECT * FROM t ORDER BY NAME").find("order by"), std::string::npos);
    EXPECT_EQ(Query(db, "SELECT NAME FROM t ORDER BY NAME"), Query(db, "SELECT NAME FROM n ORDER BY NAME"));
    // The inner side of a join seeks for each row of the outer side.
    const std::string join = "SELECT a.rid, b.rowid FROM n a CROSS JOIN t b ON b.NAME = a.NAME";
    EXPECT_NE(Plan(db, join).find("seek NAME"), std::string::npos) << Plan(db, join);
    EXPECT_EQ(Sorted(Query(db, join)), Sorted(Query(db, "SELECT a.rid, b.rid FROM n a JOIN n b ON b.NAME = a.NAME")));
}

INSTANTIATE_TEST_SUITE_P(Formats, SqlSeek, ::testing::Values("cdx", "mdx", "ndx", "ntx", "db"),
                         [](const auto& info) { return std::string(info.param); });

// An index that misses records appended behind its back, and one whose
// pages are garbage: the statement reads every record and finds them all.
TEST(SqlSeekFallback, AnIndexThatNoLongerMatchesIsNotFollowed) {
    for (const char* fault : {"stale", "damaged"}) {
        SCOPED_TRACE(fault);
        testutil::TempDir dir;
        const std::string args = MakeTable(dir, "ntx");
        if (std::string(fault) == "stale") {
            testutil::DbfFixture more = People(kRecords + 30);
            testutil::WriteFileBytes(dir.File("PEOPLE.DBF"), more.Bytes());
        } else {
            std::string bytes(4096, '\x5A');
            testutil::WriteFileBytes(dir.File("NAME.ntx"), bytes);
        }
        vksql::Connection db;
        char* err = nullptr;
        if (sqlite3_exec(db.Handle(), ("CREATE VIRTUAL TABLE temp.t USING varnock(" + args + ")").c_str(), nullptr,
                         nullptr, &err) != SQLITE_OK) {
            // Refusing the table outright is sound too; answering wrongly is not.
            SCOPED_TRACE(err ? err : "");
            sqlite3_free(err);
            continue;
        }
        ASSERT_EQ(sqlite3_exec(db.Handle(), "CREATE TABLE main.n AS SELECT rowid AS rid, * FROM t", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        // The stale index opens and is planned with, then not followed; the
        // damaged one is refused at the open.
        const bool stale = std::string(fault) == "stale";
        ExpectSameAsScan(db,
                         {{"WHERE NAME = (SELECT 'Lee7')", stale ? "seek NAME" : nullptr},
                          {"WHERE NAME = (SELECT 'Zoe')", stale ? "seek NAME" : nullptr},
                          {"WHERE AMT = (SELECT 0)", "seek AMT"},
                          {"WHERE AMT > (SELECT 20)", "seek AMT"},
                          {"ORDER BY AMT DESC", "order by AMT"}},
                         "AMT, NAME, rowid");
    }
}

// An equality on an order found sound is answered by descending the index
// (the pages on one path); records written behind the index's back after
// that are not missed: the files' change sends the statement back to
// reading the whole order, which finds the index stale and scans.
TEST(SqlSeekFallback, RecordsAppendedAfterASoundReadAreFound) {
    for (const char* format : {"ndx", "cdx", "ntx"}) {
        SCOPED_TRACE(format);
        testutil::TempDir dir;
        const std::string args = MakeTable(dir, format);
        vksql::Connection db;
        ASSERT_EQ(sqlite3_exec(db.Handle(), ("CREATE VIRTUAL TABLE temp.t USING varnock(" + args + ")").c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        auto scan = [&](const std::string& where) {
            return Sorted(Query(db, "SELECT rowid, NAME, AMT FROM t WHERE +" + where));
        };
        const std::string extra = NameOf(kRecords + 3);
        const std::vector<std::string> wheres = {"NAME = " + vksql::QuoteLiteral(extra), "NAME = 'Zoe'",
                                                 "AMT = 0", "BORN = '2000-05-06'"};
        for (int round = 0; round < 2; ++round)  // the first reads the orders whole, the second descends
            for (const std::string& w : wheres) {
                if (w.rfind("NAME", 0) == 0) {  // (the .cdx keeps AMT descending: read whole)
                    EXPECT_NE(Plan(db, "SELECT * FROM t WHERE " + w).find("seek"), std::string::npos) << w;
                }
                EXPECT_EQ(Sorted(Query(db, "SELECT rowid, NAME, AMT FROM t WHERE " + w)), scan(w)) << w;
            }
        testutil::WriteFileBytes(dir.File("PEOPLE.DBF"), People(kRecords + 30).Bytes());
        for (const std::string& w : wheres) {
            const Rows got = Sorted(Query(db, "SELECT rowid, NAME, AMT FROM t WHERE " + w));
            EXPECT_EQ(got, scan(w)) << w;
            if (w.find(extra) != std::string::npos) {
                EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& r) { return r[0] == "n:1504"; })) << w;
            }
        }
    }
}

}  // namespace

namespace {

// A Paradox secondary index on a number field answers the inner side of a
// join (its order is computed from the records once for the statement); a
// single value is still looked for by reading the records.
TEST(SqlSeekParadox, ASecondaryIndexAnswersTheInnerSideOfAJoin) {
    VARNOCK_REQUIRE_CORPUS();
    vksql::Connection db;
    db.Attach("t", testutil::CorpusPath("paradox/steinm-pxlib/TypSammlung.DB"));
    ASSERT_EQ(sqlite3_exec(db.Handle(), "CREATE TABLE main.n AS SELECT rowid AS rid, * FROM t", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    for (const char* field : {"Numerisch", "\"Zähler\""}) {
        SCOPED_TRACE(field);
        const std::string f = field;
        const std::string join = "SELECT a.rid, b.rowid FROM n a CROSS JOIN t b ON b." + f + " = a." + f;
        EXPECT_NE(Plan(db, join).find("seek"), std::string::npos) << Plan(db, join);
        EXPECT_EQ(Sorted(Query(db, join)),
                  Sorted(Query(db, "SELECT a.rid, b.rid FROM n a JOIN n b ON b." + f + " = a." + f)));
        EXPECT_EQ(Plan(db, "SELECT * FROM t WHERE " + f + " = 3").find("seek"), std::string::npos);
    }
    EXPECT_EQ(Query(db, "SELECT count(*) FROM t WHERE Numerisch IS NOT NULL"),
              Query(db, "SELECT count(*) FROM n WHERE Numerisch IS NOT NULL"));
}

}  // namespace
