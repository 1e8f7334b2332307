// SQL over table files: queries compared with the same records exported to
// a native SQLite table, push-down of constraints against SQLite's own
// answers, writes, refusals, kills at every write call, a second process
// holding a record, varnock-cli sql and the extension in the sqlite3 shell.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/core/codepage.h"
#include "engine/core/messages.h"
#include "engine/io/file.h"
#include "engine/table/create.h"
#include "engine/table/table.h"
#include "export/export.h"
#include "sql/module.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

namespace {

namespace fs = std::filesystem;

// One result cell as a comparable text: its storage class (numbers as one
// class, since the export stores stored digits under NUMERIC) and its value.
std::string Cell(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
    case SQLITE_NULL: return "null";
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
        char buf[64];
        // Printing every number with %.12g puts integers and reals in one class: an exported
        // NUMERIC 30 and a field's integer 30 both give "n:30". The real 100.5 gives "n:100.5", so
        // the two sides compare equal whichever class each one stores.
        std::snprintf(buf, sizeof buf, "%.12g", sqlite3_column_double(st, c));
        return std::string("n:") + buf;
    }
    // A blob is kept as its full byte count, so any zero bytes inside it still take part in the
    // comparison.
    case SQLITE_BLOB:
        return "b:" + std::string(static_cast<const char*>(sqlite3_column_blob(st, c)),
                                  size_t(sqlite3_column_bytes(st, c)));
    default:
        // Text is marked with "t:" so that the text '30' never compares equal to the number 30
        // ("n:30").
        return "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
    }
}

using Rows = std::vector<std::vector<std::string>>;

// Each row becomes a vector of Cell texts in column order. The rows come in the order the
// statement yields them, so callers sort or add ORDER BY when the order of the two sides may
// differ.
Rows Query(vksql::Connection& db, const std::string& sql) {
    sqlite3_stmt* st = db.Prepare(sql);
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(st); ++c) rows.back().push_back(Cell(st, c));
    }
    // The message is copied before sqlite3_finalize, which can reset the connection's error state.
    // Any end but SQLITE_DONE becomes an engine::Error that carries SQLite's own text.
    std::string msg = sqlite3_errmsg(db.Handle());
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw engine::Error(msg);
    return rows;
}

// Runs a script of several statements one after another and discards their rows. The first one
// that fails throws, and the statements after it are not run, so a script that began with BEGIN
// leaves that transaction open.
void Exec(vksql::Connection& db, const std::string& sql) {
    char* err = nullptr;
    for (size_t at = 0; at < sql.size();) {
        size_t tail = 0;
        // Prepare reports through `tail` how many bytes of the rest it consumed. Adding that count
        // moves `at` to the next statement of the script.
        sqlite3_stmt* st = db.Prepare(std::string_view(sql).substr(at), &tail);
        at += tail;
        // A piece that prepares to no statement (only spaces or a comment) is skipped; `at` has
        // already moved past it.
        if (!st) continue;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        std::string msg = sqlite3_errmsg(db.Handle());
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw engine::Error(msg);
    }
    sqlite3_free(err);
}

// A statement another process's record lock must refuse whole: it fails
// with the record-locked message and leaves no transaction open.
void ExpectRefusedAsLocked(vksql::Connection& db, const std::string& statement) {
    // The statement must be refused, and the message must be exactly the engine's record-locked
    // text, not merely contain it.
    try {
        Exec(db, statement);
        ADD_FAILURE() << "accepted";
    } catch (const engine::Error& e) {
        EXPECT_EQ(std::string(e.what()), engine::kRecordLocked);
    }
    try {
        // COMMIT must fail here. If it succeeded, the refused script would have left its BEGIN
        // standing with some of its writes pending.
        Exec(db, "COMMIT");
        ADD_FAILURE() << "committed";
    } catch (const engine::Error&) {
    }
}

// The table's records exported into a native SQLite database by the export.
void ExportNative(const std::string& table, const std::string& database, const std::string& name) {
    engine::Table t;
    // The path is split at its last slash into the folder, slash included, and the file name:
    // "/tmp/d/people.dbf" gives "/tmp/d/" and "people.dbf". With no slash, rfind gives npos, npos
    // + 1 wraps to 0, and the whole path becomes the table name.
    auto slash = table.rfind('/');
    t.SetDatabaseName(table.substr(0, slash + 1));
    t.SetTableName(table.substr(slash + 1));
    t.Open();
    exporting::Options o;
    o.Kind = exporting::Format::Sqlite;
    o.Target = database;
    o.TableName = name;
    exporting::Export(t, o);
}

// Gives the code page 1251 bytes of a UTF-8 text, so the fixture holds Cyrillic in the form the
// file stores it.
std::string Cp1251(const std::string& utf8) {
    std::string out;
    engine::CodePage::Get(1251).FromUtf8(utf8, out);
    return out;
}

// A small dBASE III table with blanks, Cyrillic text, decimals and dates.
void WritePeople(const std::string& path) {
    testutil::DbfFixture f;
    // NAME C(20) and CITY C(15) give text. AGE N(3) has no decimals, SAL N(8,2) has two, BORN is a
    // date and OK a logical.
    f.columns = {{"NAME", 'C', 20}, {"CITY", 'C', 15}, {"AGE", 'N', 3}, {"SAL", 'N', 8, 2}, {"BORN", 'D', 8},
                 {"OK", 'L', 1}};
    // Each value is written as the record's raw field text. A blank SAL (Anna) and a blank BORN
    // (Петр) read as null, as does OK '?' (Anna) and Olga's empty CITY. Max's 'kiev' differs from
    // 'Kiev' only in letter case.
    f.records = {
        {"Ivan", "Kiev", " 30", "  100.50", "19900102", "T"},
        {Cp1251("Петр"), Cp1251("Москва"), " 41", " 2000.25", "        ", "F"},
        {"Anna", "Kiev", " 25", "        ", "20000506", "?"},
        {"Olga", "", "  7", "    0.00", "20191231", "T"},
        {"Gone", "Kiev", " 99", "    1.00", "20010101", "T"},
        {"Max", "kiev", "  0", "   -3.75", "19991231", "F"},
    };
    // Only the fifth record, Gone, is deleted. It keeps its record number but is in no result, so
    // the table answers with five rows.
    f.deleted = {false, false, false, false, true, false};
    f.Write(path);
}

// dir is declared before db. Members are destroyed in reverse order, so the connection closes
// before the folder holding its attached databases is removed.
struct Native {
    testutil::TempDir dir;
    vksql::Connection db;
    // Attaches a native database holding `table` exported under `name`.
    void Add(const std::string& table, const std::string& name) {
        // The export writes a fresh SQLite file per name. ATTACH then makes it reachable as
        // n_<name>.<name>, for example n_people.people.
        std::string file = dir.File(name + ".sqlite");
        ExportNative(table, file, name);
        Exec(db, "ATTACH " + vksql::QuoteLiteral(file) + " AS " + vksql::QuoteIdentifier("n_" + name));
    }
};

// ---- queries against the native table ------------------------------------

TEST(SqlQuery, ConstraintsHandedDownAnswerAsSqliteDoes) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.dbf");
    WritePeople(path);
    Native native;
    native.Add(path, "people");
    vksql::Connection db;
    // AddFile registers the file under its stem, so the statements below say "people".
    db.AddFile(path);
    // Each WHERE runs over the table file and over its native copy.
    const char* wheres[] = {
        "AGE > 26", "AGE >= 30 AND AGE < 41", "AGE = 30.0", "AGE > 26.5", "AGE > '26'", "AGE = '30'",
        "SAL = 100.5", "SAL < 0", "SAL >= 0", "SAL IS NULL", "AGE BETWEEN 0 AND 25", "AGE IN (7, 41)",
        "CITY = 'Kiev'", "CITY = 'Kiev '", "CITY = 'kiev'", "CITY = 'KIEV' COLLATE NOCASE",
        "CITY COLLATE NOCASE = 'kIEV'", "CITY = 'kiev' COLLATE RTRIM", "CITY = 'Москва'", "NAME = 'Петр'",
        "CITY = ''", "CITY IS NULL", "CITY = 'Ωmega'", "CITY = NULL", "CITY > 'K'",
        "BORN = '1990-01-02'", "BORN > '2000'", "BORN >= '1999-12-31'", "BORN < '2000-05-06'",
        "BORN = '1990-1-2'", "BORN IS NULL", "OK = 1", "OK = 0", "OK IS NULL", "OK = 'T'",
        "AGE > 26 AND CITY = 'Kiev'", "AGE = 30 OR CITY = 'Москва'", "rowid = 1",
    };
    // Each constraint runs over the file and over the export. ORDER BY NAME puts both results in
    // one order, and the names here are all different.
    for (const char* where : wheres) {
        SCOPED_TRACE(where);
        const std::string cols = "NAME, CITY, AGE, SAL, BORN, OK";
        Rows ours = Query(db, "SELECT " + cols + " FROM people WHERE " + where + " ORDER BY NAME");
        Rows theirs = Query(native.db, "SELECT " + cols + " FROM n_people.people WHERE " + where + " ORDER BY NAME");
        EXPECT_EQ(ours, theirs);
    }
}

// A table larger than the ones kept whole for a statement is read in
// pieces; the same questions, a self-join and a join with a small table
// answer as over the native copy.
TEST(SqlQuery, LargeTablesReadInPiecesAnswerAsSqliteDoes) {
    testutil::TempDir dir;
    const std::string path = dir.File("many.dbf");
    testutil::DbfFixture f;
    f.columns = {{"ID", 'N', 5}, {"CITY", 'C', 10}, {"AGE", 'N', 3}};
    const char* cities[] = {"Kiev", "Riga", "", "Omsk"};
    // 3001 records: ID i + 1 written as "%5d", and the CITY stems repeat every four records, one
    // of them empty. AGE is i % 90 but blank (null) on every 13th record, so count(AGE) differs
    // from count(*).
    for (int i = 0; i < 3001; ++i) {
        char id[8], age[8];
        std::snprintf(id, sizeof id, "%5d", i + 1);
        std::snprintf(age, sizeof age, "%3d", i % 90);
        f.records.push_back({id, cities[i % 4], i % 13 == 0 ? "   " : age});
        // i % 17 == 5 deletes 177 records (i = 5, 22, …, 2997). That leaves the 2824 rows the
        // count expects, and the last record, i = 3000, stays, so max(rowid) is 3001.
        f.deleted.push_back(i % 17 == 5);
    }
    f.Write(path);
    const std::string small = dir.File("towns.dbf");
    testutil::DbfFixture t;
    t.columns = {{"CITY", 'C', 10}, {"REGION", 'C', 6}};
    t.records = {{"Kiev", "south"}, {"Riga", "north"}, {"Omsk", "east"}};
    t.Write(small);
    Native native;
    native.Add(path, "many");
    native.Add(small, "towns");
    vksql::Connection db;
    db.AddFile(path);
    db.AddFile(small);
    const std::string queries[] = {
        "SELECT count(*), sum(AGE), count(AGE), count(CITY) FROM {many}",
        "SELECT ID, AGE FROM {many} WHERE AGE >= 88 ORDER BY ID",
        "SELECT ID FROM {many} WHERE CITY = 'Riga' AND AGE < 3 ORDER BY ID",
        "SELECT t.REGION, count(*), avg(m.AGE) FROM {many} m JOIN {towns} t ON t.CITY = m.CITY GROUP BY t.REGION "
        "ORDER BY 1",
        "SELECT count(*) FROM {many} a JOIN {many} b ON b.ID = a.ID + 1 WHERE a.AGE = 3",
    };
    // Every placeholder is replaced, since the self-join names {many} twice. 6 and 7 are the
    // lengths of "{many}" and "{towns}".
    auto named = [](std::string q, const std::string& many, const std::string& towns) {
        for (size_t at; (at = q.find("{many}")) != std::string::npos;) q.replace(at, 6, many);
        for (size_t at; (at = q.find("{towns}")) != std::string::npos;) q.replace(at, 7, towns);
        return q;
    };
    for (const std::string& q : queries) {
        SCOPED_TRACE(q);
        EXPECT_EQ(Query(db, named(q, "many", "towns")), Query(native.db, named(q, "n_many.many", "n_towns.towns")));
    }
    // The rowid is the record number, deleted records counted.
    EXPECT_EQ(Query(db, "SELECT count(*), sum(rowid <> ID), max(rowid) FROM many"),
              (Rows{{"n:2824", "n:0", "n:3001"}}));
    // rowid 2000 is record i = 1999, which is not deleted (1999 % 17 == 10), so it holds ID 2000.
    EXPECT_EQ(Query(db, "SELECT ID FROM many WHERE rowid = 2000"), (Rows{{"n:2000"}}));
}

TEST(SqlQuery, ColumnsTakeTheTypesOfTheirFields) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.dbf");
    WritePeople(path);
    vksql::Connection db;
    db.AddFile(path);
    // Olga's record shows each mapping. C becomes text, N without decimals integer, and N with
    // decimals real (0.00 is real). D becomes ISO text, L becomes 1 or 0, and an empty C field
    // becomes null.
    Rows r = Query(db, "SELECT typeof(NAME), typeof(AGE), typeof(SAL), typeof(BORN), BORN, OK, typeof(CITY) "
                       "FROM people WHERE NAME = 'Olga'");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (std::vector<std::string>{"t:text", "t:integer", "t:real", "t:text", "t:2019-12-31", "n:1",
                                               "t:null"}));
    // The deleted record is not there; the statement names the file by its name.
    EXPECT_EQ(Query(db, "SELECT count(*) FROM \"people.dbf\""), (Rows{{"n:5"}}));
    // Only Ivan and Anna match: Gone is deleted and Max's 'kiev' differs in case. They come in
    // record order.
    EXPECT_EQ(Query(db, "SELECT group_concat(NAME, ',') FROM people WHERE CITY = 'Kiev'"),
              (Rows{{"t:Ivan,Anna"}}));
}

// A number column gives the number; its hidden companion NAME_text gives
// the digits the file holds, for printing and text comparisons, follows
// the number through writes and cannot be set itself.
TEST(SqlQuery, NumbersKeepTheirStoredDigitsInACompanionColumn) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.dbf");
    WritePeople(path);
    const std::string clash = dir.File("clash.dbf");
    testutil::DbfFixture f;
    // A_TEXT already has the name A's companion would take, so the companion becomes A_text_2. F
    // is a float field, and its blank second value gives a null companion.
    f.columns = {{"A", 'N', 6, 1}, {"A_TEXT", 'C', 3}, {"F", 'F', 12, 4}};
    f.records = {{"  -0.5", "x", "   1.2500000"}, {"  12.0", "y", "        "}};
    f.Write(clash);
    vksql::Connection db;
    db.AddFile(path);
    db.AddFile(clash);
    // The companion shows the stored digits, while CAST shows SQLite's own form. Olga's stored
    // "0.00" becomes 0.0 as a number, and Anna's blank SAL gives null in both columns.
    EXPECT_EQ(Query(db, "SELECT NAME, SAL, SAL_text, printf('%s|%s', SAL_text, CAST(SAL AS TEXT)), typeof(SAL_text) "
                        "FROM people ORDER BY NAME"),
              (Rows{{"t:Anna", "null", "null", "t:|", "t:null"},
                    {"t:Ivan", "n:100.5", "t:100.50", "t:100.50|100.5", "t:text"},
                    {"t:Max", "n:-3.75", "t:-3.75", "t:-3.75|-3.75", "t:text"},
                    {"t:Olga", "n:0", "t:0.00", "t:0.00|0.0", "t:text"},
                    {"t:" + std::string("Петр"), "n:2000.25", "t:2000.25", "t:2000.25|2000.25", "t:text"}}));
    // SELECT * leaves the companions out; integers have none.
    sqlite3_stmt* st = db.Prepare("SELECT * FROM people");
    // Six columns, one for each field: the companions are hidden from SELECT *.
    EXPECT_EQ(sqlite3_column_count(st), 6);
    sqlite3_finalize(st);
    // AGE is N(3) without decimals, so it has no companion and naming one is an error.
    EXPECT_THROW(Query(db, "SELECT AGE_text FROM people"), engine::Error);
    // The companion compares as text against the digits: '0.00' finds Olga, which the number 0
    // would also match under another spelling.
    EXPECT_EQ(Query(db, "SELECT NAME FROM people WHERE SAL_text = '0.00'"), (Rows{{"t:Olga"}}));
    // A field already named like a companion keeps its name.
    EXPECT_EQ(Query(db, "SELECT A_TEXT, A_text_2, F_text FROM clash ORDER BY rowid"),
              (Rows{{"t:x", "t:-0.5", "t:1.2500000"}, {"t:y", "t:12.0", "null"}}));
    // Writes: the digits follow the number; the companion is not set itself.
    Exec(db, "UPDATE people SET SAL = 7.5 WHERE NAME = 'Olga'");
    // The new value is written with the field's two decimals, so 7.5 is stored and read back as
    // "7.50".
    EXPECT_EQ(Query(db, "SELECT SAL_text FROM people WHERE NAME = 'Olga'"), (Rows{{"t:7.50"}}));
    try {
        Exec(db, "UPDATE people SET SAL_text = '1.00' WHERE NAME = 'Olga'");
        ADD_FAILURE() << "the companion was set";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("set SAL itself"), std::string::npos) << e.what();
    }
    EXPECT_THROW(Exec(db, "INSERT INTO people (NAME, SAL_text) VALUES ('New', '5.00')"), engine::Error);
    // The refused writes left nothing behind. Still five rows, and SAL sums to 100.5 + 2000.25 +
    // 7.5 − 3.75 = 2104.5, with Anna's null left out.
    EXPECT_EQ(Query(db, "SELECT count(*), sum(SAL) FROM people"), (Rows{{"n:5", "n:2104.5"}}));
}

// Every corpus table that opens reads the same through SQL as through the
// export into a native table: the same rows, values and classes.
TEST(SqlQuery, CorpusTablesOfEveryFormatMatchTheirNativeCopies) {
    VARNOCK_REQUIRE_CORPUS();
    std::map<std::string, int> compared;
    for (const char* kind : {"dbf", "paradox"}) {
        for (const auto& e : fs::recursive_directory_iterator(testutil::CorpusPath(kind))) {
            std::string p = e.path().string();
            // Only files that the module would take as tables are tried.
            if (!e.is_regular_file() || !vksql::LooksLikeTableFile(p)) continue;
            engine::Table probe;
            probe.SetDatabaseName(e.path().parent_path().string() + "/");
            probe.SetTableName(e.path().filename().string());
            try {
                // The engine's own open decides which files count. A file it cannot open is
                // skipped rather than failed.
                probe.Open();
            } catch (const engine::Error&) {
                continue;  // encrypted or damaged beyond reading: the export cannot read it either
            }
            std::string columns;
            // The column list is built from the engine's field names, quoted. Both sides then
            // select the same columns in the same order, and hidden companions stay out.
            for (const engine::Field& f : probe.FieldList())
                columns += (columns.empty() ? "" : ", ") + vksql::QuoteIdentifier(f.FieldName);
            // The record count is kept before Close and is used for tables that have no fields.
            const int records = probe.RecordCount();
            probe.Close();
            SCOPED_TRACE(p);
            if (columns.empty()) {
                // A table without fields: nothing to export, but its records count.
                vksql::Connection db;
                db.Attach("t", p);
                EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM t"), (Rows{{"n:" + std::to_string(records)}}));
                continue;
            }
            Native native;
            try {
                native.Add(p, "t");
            } catch (const engine::Error& err) {
                ADD_FAILURE() << "export: " << err.what();
                continue;
            }
            vksql::Connection db;
            db.Attach("t", p);
            Rows ours = Query(db, "SELECT " + columns + " FROM t");
            Rows theirs = Query(native.db, "SELECT " + columns + " FROM n_t.t");
            ASSERT_EQ(ours.size(), theirs.size());
            // Neither side has ORDER BY. Both are read in record order, and the per-row assertion
            // names the first row that differs.
            for (size_t r = 0; r < ours.size(); ++r) ASSERT_EQ(ours[r], theirs[r]) << "row " << r;
            ++compared[kind];
        }
    }
    // The minimum counts keep a missing or unreadable corpus from passing with nothing compared.
    EXPECT_GE(compared["dbf"], 10);
    EXPECT_GE(compared["paradox"], 5);
}

TEST(SqlQuery, JoinsADbaseTableWithAParadoxTable) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    const std::string states = dir.File("wanted.dbf");
    testutil::DbfFixture f;
    f.columns = {{"ABV", 'C', 2}, {"RANK", 'N', 2}};
    // ZZ has no area codes, so the LEFT JOIN gives it count 0. Its RANK of 4 puts it last.
    f.records = {{"NJ", " 1"}, {"CT", " 2"}, {"TX", " 3"}, {"ZZ", " 4"}};
    f.Write(states);
    const std::string areas = testutil::CorpusPath("paradox/leonhad-paradoxdriver/AREACODES.DB");
    Native native;
    native.Add(states, "wanted");
    native.Add(areas, "areas");
    vksql::Connection db;
    db.AddFile(states);
    db.AddFile(areas, "areas");
    const std::string join =
        " w.ABV, w.RANK, count(a.AC), min(a.AC) FROM {w} w LEFT JOIN {a} a ON a.State = w.ABV "
        "GROUP BY w.ABV ORDER BY w.RANK";
    auto with = [&](std::string w, std::string a) {
        std::string s = "SELECT" + join;
        // Each placeholder appears once in the statement, so replacing the first occurrence is
        // enough.
        s.replace(s.find("{w}"), 3, w);
        s.replace(s.find("{a}"), 3, a);
        return s;
    };
    Rows ours = Query(db, with("wanted", "areas"));
    EXPECT_EQ(ours, Query(native.db, with("n_wanted.wanted", "n_areas.areas")));
    ASSERT_EQ(ours.size(), 4u);
    EXPECT_NE(ours[0][2], "n:0");  // New Jersey has area codes
    EXPECT_EQ(ours[3][2], "n:0");
}

// ---- writes --------------------------------------------------------------

// Each record's values as the engine reads them back, in slot order.
std::vector<std::string> EngineRows(const std::string& path) {
    engine::Table t;
    auto slash = path.rfind('/');
    t.SetDatabaseName(path.substr(0, slash + 1));
    t.SetTableName(path.substr(slash + 1));
    t.Open();
    std::vector<std::string> rows;
    // GetText returns each field as text, joined with '|'. The count checked after the writes
    // shows that deleted records are not among the rows.
    for (int r = 0; r < t.RecordCount(); ++r) {
        std::string line;
        for (int c = 0; c < t.FieldCount(); ++c) line += t.GetText(r, c) + "|";
        rows.push_back(line);
    }
    return rows;
}

TEST(SqlWrite, InsertUpdateDeleteReachTheFile) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.dbf");
    WritePeople(path);
    {
        vksql::Connection db;
        db.AddFile(path);
        // The three statements run in one script. The block closes the connection before the
        // second open, so that open reads what reached the file.
        Exec(db, "UPDATE people SET AGE = AGE + 1, CITY = 'Київ' WHERE CITY = 'Kiev';"
                 "INSERT INTO people (NAME, AGE, SAL, BORN, OK) VALUES ('Zed', 5, 1.25, '2020-02-29', 1);"
                 "DELETE FROM people WHERE NAME = 'Max'");
    }
    vksql::Connection db;
    db.AddFile(path);
    // 'Kiev' matched only Ivan and Anna, so each is a year older and in Київ. Max is gone, and Zed
    // is appended last with CITY null and OK 1.
    EXPECT_EQ(Query(db, "SELECT NAME, CITY, AGE, SAL, BORN, OK FROM people ORDER BY rowid"),
              (Rows{{"t:Ivan", "t:Київ", "n:31", "n:100.5", "t:1990-01-02", "n:1"},
                    {"t:Петр", "t:Москва", "n:41", "n:2000.25", "null", "n:0"},
                    {"t:Anna", "t:Київ", "n:26", "null", "t:2000-05-06", "null"},
                    {"t:Olga", "null", "n:7", "n:0", "t:2019-12-31", "n:1"},
                    {"t:Zed", "null", "n:5", "n:1.25", "t:2020-02-29", "n:1"}}));
    // The engine reads what SQL wrote, the deleted record gone.
    EXPECT_EQ(EngineRows(path).size(), 5u);
}

TEST(SqlWrite, RefusalsLeaveTheRecordAsItWas) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.dbf");
    WritePeople(path);
    const std::string before = testutil::ReadFileBytes(path);
    // Each case breaks one rule of the fields: AGE N(3) cannot hold 1000 or 2.5, BORN gets 30
    // February, and NAME gets more than 20 characters. CITY gets a blob, and rowid, the record
    // number, is given a value.
    struct Case {
        const char* sql;
        const char* message;  // a part of the error
    } cases[] = {
        {"UPDATE people SET AGE = 1000 WHERE NAME = 'Ivan'", "AGE"},
        {"UPDATE people SET AGE = 'many' WHERE NAME = 'Ivan'", "Type mismatch for field 'AGE'"},
        {"UPDATE people SET BORN = '2019-02-30' WHERE NAME = 'Ivan'", "Type mismatch for field 'BORN'"},
        {"UPDATE people SET NAME = 'a name far longer than twenty' WHERE NAME = 'Ivan'", "NAME"},
        {"UPDATE people SET CITY = x'00ff' WHERE NAME = 'Ivan'", "Type mismatch for field 'CITY'"},
        {"UPDATE people SET rowid = 40 WHERE NAME = 'Ivan'", "rowid"},
        {"INSERT INTO people (rowid, NAME) VALUES (9, 'x')", "rowid"},
        {"INSERT INTO people (NAME, AGE) VALUES ('x', 2.5)", "Type mismatch for field 'AGE'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Each case gets a fresh connection on the untouched file, so one refusal cannot change
        // what the next one sees.
        vksql::Connection db;
        db.AddFile(path);
        try {
            Exec(db, c.sql);
            ADD_FAILURE() << "accepted";
        } catch (const engine::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The file must be byte for byte what it was before, not merely read the same.
        EXPECT_TRUE(testutil::ReadFileBytes(path) == before);
    }
}

TEST(SqlWrite, ReadOnlyTablesRefuseWithTheirReason) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    // The table is copied into the temporary folder, so a write that got through would not reach
    // the corpus.
    const std::string path =
        testutil::CopyCorpusTable("paradox/leonhad-paradoxdriver/AREACODES.DB", dir);
    vksql::Connection db;
    db.AddFile(path, "areas");
    try {
        Exec(db, "UPDATE areas SET Cities = 'x' WHERE AC = '201'");
        ADD_FAILURE() << "accepted";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("read-only: AREACODES.XG0 sorts text"), std::string::npos) << e.what();
    }
}

// A record another process holds fails the whole statement with the lock
// message: no record keeps a value it wrote.
TEST(SqlWrite, ARecordLockedByAnotherProcessRefusesTheUpdate) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.dbf");
    WritePeople(path);
    // Two pipes order the processes. The child writes to `ready` once it holds the lock, and waits
    // on `done` until the parent has finished.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own driver. Lock takes the zero-based record index, so 1 is the
        // second record, Петр.
        auto d = engine::OpenDriver(dir.Path() + "/", "people.dbf");
        d->Lock(1);  // Петр
        char c = 1;
        // _exit leaves the forked child without running the parent's test teardown. Exit codes 3
        // and 4 tell which pipe step failed.
        if (::write(ready[1], &c, 1) != 1) _exit(3);
        if (::read(done[0], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    char c;
    // Nothing is tried until the child holds the lock.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    {
        const std::string before = testutil::ReadFileBytes(path);
        vksql::Connection db;
        db.AddFile(path);
        const Rows sals = Query(db, "SELECT SAL FROM people ORDER BY rowid");
        // Each statement writes Петр's record: the update of all rows, the delete of all but Olga,
        // and the transaction whose update covers every rowid from 1.
        for (const char* statement : {"UPDATE people SET SAL = 5", "DELETE FROM people WHERE NAME <> 'Olga'",
                                      "BEGIN; INSERT INTO people (NAME) VALUES ('new'); "
                                      "UPDATE people SET SAL = 7 WHERE rowid >= 1; COMMIT"}) {
            SCOPED_TRACE(statement);
            ExpectRefusedAsLocked(db, statement);
            EXPECT_TRUE(testutil::ReadFileBytes(path) == before);
            // SQL must read the old values too, not only the bytes of the file.
            EXPECT_EQ(Query(db, "SELECT SAL FROM people ORDER BY rowid"), sals);
        }
        // Other records are free.
        Exec(db, "UPDATE people SET SAL = 5 WHERE NAME = 'Anna'");
    }
    c = 1;
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A zero status means the child reached _exit(0), so both pipe steps worked.
    EXPECT_EQ(status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A write transaction holds the record locks of the whole table from its
// first record lock on (no one else held any), as a bulk replace locks the
// file, and gives them all back at its end, committed or rolled back.
TEST(SqlWrite, ATransactionHoldsEveryRecordLockUntilItEnds) {
    testutil::TempDir dir;
    const std::string path = dir.File("people.dbf");
    WritePeople(path);
    // A second open of the same file in this process stands in for a record lock taken by another
    // user.
    auto other = engine::OpenDriver(dir.Path() + "/", "people.dbf");  // a window's open of the table
    vksql::Connection db;
    db.AddFile(path);
    // The first round names the table first inside the transaction.
    for (const char* end : {"ROLLBACK", "COMMIT", "ROLLBACK"}) {
        SCOPED_TRACE(end);
        const std::string before = testutil::ReadFileBytes(path);
        // The script has no end, so the transaction stays open with its update pending.
        Exec(db, "BEGIN; UPDATE people SET SAL = SAL + 1 WHERE rowid <= 2");
        // Record index 2 is Anna, which the update of rowids 1 and 2 did not touch. It is still
        // held because the transaction locks every record.
        EXPECT_THROW(other->Lock(2), engine::Error);  // a record the statement did not touch
        EXPECT_TRUE(testutil::ReadFileBytes(path) == before);  // nothing written before the end
        Exec(db, end);
        // Only COMMIT changes the bytes; ROLLBACK leaves the file as it was.
        EXPECT_EQ(testutil::ReadFileBytes(path) == before, std::string(end) == "ROLLBACK");
        // After either end, every record lock is given back.
        EXPECT_NO_THROW(other->Lock(2));
        other->Unlock(2);
        EXPECT_NO_THROW(other->Lock(1));
        other->Unlock(1);
    }
}

// The records of a table file, as SQL reads them.
Rows SqlRows(const std::string& path) {
    // A fresh connection each time, so the rows come from the files as they are now.
    vksql::Connection db;
    db.Attach("t", path);
    return Query(db, "SELECT * FROM t ORDER BY rowid");
}

void ResetFolder(const std::string& dir, const std::map<std::string, std::string>& files) {
    // Everything in the folder is removed, including journals left by an earlier run, before the
    // base files are written again.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    for (const auto& [name, bytes] : files) testutil::WriteFileBytes(dir + "/" + name, bytes);
}

// One statement of many records (or one transaction), run with each of its
// file calls failing and then with the process killed there. The statement
// is one change: a failed call fails it and leaves the files as they were;
// a kill leaves the table before it or after it.
void CrashEveryCall(const std::string& table, const std::map<std::string, std::string>& base,
                    const std::string& statement) {
    SCOPED_TRACE(statement);
    testutil::TempDir dir;
    const std::string path = dir.File(table);
    ResetFolder(dir.Path(), base);
    const Rows before = SqlRows(path);
    // The Count plan fails nothing. It counts the file calls the statement makes, and that count
    // bounds the loops below.
    engine::ArmFaultsForTesting({engine::FaultPlan::Count, 0, 0, false});
    {
        vksql::Connection db;
        db.Attach("t", path);
        Exec(db, statement);
    }
    const uint64_t calls = engine::FaultCallsForTesting();
    engine::DisarmFaultsForTesting();
    const Rows after = SqlRows(path);
    // The statement must change the table. Otherwise "before or after" would hold trivially.
    ASSERT_NE(before, after);
    ASSERT_GT(calls, 3u);
    // The two states a kill may leave: before and after.
    std::set<Rows> states{before, after};
    // Call k fails with ENOSPC. The statement must fail, and the folder must be the base bytes
    // exactly, with no journal and no partial write.
    for (uint64_t k = 0; k < calls; ++k) {
        ResetFolder(dir.Path(), base);
        engine::ArmFaultsForTesting({engine::FaultPlan::Fail, k, ENOSPC, false});
        bool failed = false;
        try {
            vksql::Connection db;
            db.Attach("t", path);
            Exec(db, statement);
        } catch (const engine::Error&) {
            failed = true;
        }
        engine::DisarmFaultsForTesting();
        EXPECT_TRUE(failed) << "call " << k;
        EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == base) << "call " << k;
    }
    for (uint64_t k = 0; k < calls; ++k) {
        ResetFolder(dir.Path(), base);
        // The kill runs in a child process. CutAndExit ends it at call k, without any cleanup in
        // the process.
        int code = testutil::RunInChild([&] {
            engine::ArmFaultsForTesting({engine::FaultPlan::CutAndExit, k, 0, false});
            vksql::Connection db;
            db.Attach("t", path);
            Exec(db, statement);
        });
        // The exit code shows the child was killed at call k rather than finishing the statement
        // first.
        ASSERT_EQ(code, engine::kFaultExitCode) << "kill at call " << k;
        Rows now = SqlRows(path);  // the open rolls back the journal
        EXPECT_TRUE(states.count(now)) << "kill at call " << k;
    }
}

TEST(SqlWriteCrash, DbaseUpdateInsertDelete) {
    testutil::TempDir src;
    WritePeople(src.File("people.dbf"));
    auto base = testutil::FolderBytes(src.Path());
    // AGE < 50 matches every record still present (30, 41, 25, 7, 0), so the statement writes five
    // records.
    CrashEveryCall("people.dbf", base, "UPDATE t SET AGE = AGE + 1, CITY = 'Lviv' WHERE AGE < 50");
    // Anna's OK is null, so this deletes Ivan, Петр, Olga and Max.
    CrashEveryCall("people.dbf", base, "DELETE FROM t WHERE OK IS NOT NULL");
    CrashEveryCall("people.dbf", base,
                   "BEGIN; INSERT INTO t (NAME, AGE) VALUES ('a', 1), ('b', 2), ('c', 3); UPDATE t SET OK = 0; "
                   "COMMIT");
}

TEST(SqlWriteCrash, AnUpdateOfThousandsOfRecordsIsWholeOrNothing) {
    testutil::TempDir src;
    WritePeople(src.File("people.dbf"));
    {
        vksql::Connection db;
        db.Attach("t", src.File("people.dbf"));
        // 3000 records are appended before the base is taken, so the counted calls and the kill
        // points cover a table of thousands of records.
        Exec(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                 "INSERT INTO t (NAME, AGE, CITY) SELECT 'n' || x, x % 90, 'c' || (x % 7) FROM c");
    }
    auto base = testutil::FolderBytes(src.Path());
    CrashEveryCall("people.dbf", base, "UPDATE t SET AGE = AGE + 1, CITY = 'Lviv' WHERE CITY <> 'c3'");
    CrashEveryCall("people.dbf", base, "DELETE FROM t WHERE AGE > 40");
}

TEST(SqlWriteCrash, FoxProWithMemosAndParadox) {
    VARNOCK_REQUIRE_CORPUS();
    {
        testutil::TempDir src;
        testutil::CopyCorpusTable("dbf/infused-dbf/dbase_f5.dbf", src);
        auto base = testutil::FolderBytes(src.Path());
        vksql::Connection probe;
        probe.Attach("t", src.File("dbase_f5.dbf"));
        // The first TEXT column of the table, whatever its name, is the one the update writes.
        Rows cols = Query(probe, "SELECT name FROM pragma_table_info('t') WHERE type = 'TEXT' LIMIT 1");
        ASSERT_EQ(cols.size(), 1u);
        // substr(2) drops the "t:" that Cell adds, leaving the bare column name to quote.
        const std::string col = vksql::QuoteIdentifier(cols[0][0].substr(2));
        CrashEveryCall("dbase_f5.dbf", base, "UPDATE t SET " + col + " = 'x' WHERE rowid < 3");
    }
    {
        testutil::TempDir src;
        testutil::CopyCorpusTable("paradox/teverett-paradoxReader/PCL.DB", src);
        auto base = testutil::FolderBytes(src.Path());
        vksql::Connection probe;
        probe.Attach("t", src.File("PCL.DB"));
        Rows cols = Query(probe, "SELECT name FROM pragma_table_info('t') WHERE type = 'TEXT' LIMIT 1");
        ASSERT_EQ(cols.size(), 1u);
        const std::string col = vksql::QuoteIdentifier(cols[0][0].substr(2));
        CrashEveryCall("PCL.DB", base, "UPDATE t SET " + col + " = 'x' WHERE rowid < 3");
    }
}

// ---- keyed Paradox tables ------------------------------------------------

// KEYED.DB in `dir`: ID I (the key), NAME A(10), AMT N; `records` records
// added out of key order.
std::string MakeKeyed(const testutil::TempDir& dir, int records) {
    engine::NewTableDefinition def;
    def.Format = engine::NewTableFormat::Paradox7;
    def.Fields = engine::ParseFieldList("ID I; NAME A(10); AMT N");
    def.KeyFields = {"ID"};
    const std::string path = dir.File("KEYED.DB");
    engine::CreateTable(path, def);
    vksql::Connection db;
    db.Attach("t", path);
    // Since 37 divides none of the sizes used, x × 37 mod records takes every value below records
    // once. IDs are then 0, 2, …, 2 × (records − 1) in scrambled order; for 300 records x = 1
    // gives 74 and the largest is 598. AMT is null on every fourth record.
    Exec(db, "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                 std::to_string(records - 1) +
                 ") INSERT INTO t SELECT (x * 37) % " + std::to_string(records) +
                 " * 2, 'n' || x, CASE WHEN x % 4 = 0 THEN NULL ELSE x / 4.0 END FROM c");
    return path;
}

std::vector<std::string> IndexFaults(const std::string& path) {
    auto slash = path.rfind('/');
    // An empty list means the check found no fault in the table's indexes.
    return engine::OpenDriver(path.substr(0, slash + 1), path.substr(slash + 1))->CheckIndexes();
}

// Statements that move records (new keys, inserts, deletes), alone and in
// one transaction, leave the table as the same statements leave a native
// copy; the primary index stays right.
TEST(SqlWrite, KeyedParadoxTablesTakeWritesThatMoveRecords) {
    testutil::TempDir dir;
    const std::string path = MakeKeyed(dir, 300);
    vksql::Connection db;
    db.Attach("t", path);
    // The native copy in main takes the same statements and serves as the expected answer.
    Exec(db, "CREATE TABLE main.n AS SELECT * FROM t");
    EXPECT_EQ(Query(db, "SELECT count(*), min(ID), max(ID) FROM t"), (Rows{{"n:300", "n:0", "n:598"}}));
    // The rowid is the place in key order.
    EXPECT_EQ(Query(db, "SELECT count(*) FROM t a JOIN t b ON b.rowid = a.rowid + 1 WHERE b.ID <= a.ID"),
              (Rows{{"n:0"}}));
    const char* const statements[] = {
        "UPDATE {t} SET ID = ID + 1001 WHERE ID % 3 = 0",
        "UPDATE {t} SET ID = 2000 - ID, AMT = AMT * 2 WHERE ID BETWEEN 100 AND 200",
        "DELETE FROM {t} WHERE ID % 7 = 1",
        "INSERT INTO {t} (ID, NAME) VALUES (-5, 'first'), (5000, 'last'), (301, 'middle')",
        ("BEGIN; UPDATE {t} SET ID = ID - 3000 WHERE NAME LIKE 'n1%'; DELETE FROM {t} WHERE ID < -2990; "
         "INSERT INTO {t} (ID, NAME, AMT) VALUES (-4000, 'x', 1); UPDATE {t} SET AMT = -1 WHERE ID < 0; COMMIT"),
    };
    // Each statement runs on both tables. The file is read in rowid order, which is key order, and
    // the copy is read by ID.
    for (const char* statement : statements) {
        SCOPED_TRACE(statement);
        auto on = [&](const std::string& table) {
            std::string s = statement;
            for (size_t at; (at = s.find("{t}")) != std::string::npos;) s.replace(at, 3, table);
            return s;
        };
        Exec(db, on("t"));
        Exec(db, on("n"));
        EXPECT_EQ(Query(db, "SELECT * FROM t ORDER BY rowid"), Query(db, "SELECT * FROM n ORDER BY ID"));
        // After every statement the primary index must still pass the engine's check.
        EXPECT_EQ(IndexFaults(path), std::vector<std::string>{});
    }
    // Another open of the file reads what SQL wrote.
    EXPECT_EQ(SqlRows(path), Query(db, "SELECT * FROM n ORDER BY ID"));
}

// A key that would repeat refuses the statement whole: SQLite's constraint
// error with the engine's message, and not one record written.
TEST(SqlWrite, AKeyViolationRefusesTheWholeStatement) {
    testutil::TempDir dir;
    const std::string path = MakeKeyed(dir, 40);
    const std::string before = testutil::ReadFileBytes(path);
    vksql::Connection db;
    db.Attach("t", path);
    // Among these, ID 4 already exists, the inserts give 2 again, and two inserts without ID give
    // blank keys twice. In the transaction, 12 is still present after 10 is deleted.
    for (const char* statement : {"UPDATE t SET ID = 4 WHERE ID = 6", "INSERT INTO t (ID) VALUES (1), (3), (2)",
                                  "UPDATE t SET ID = ID + 2 WHERE ID >= 70",
                                  "INSERT INTO t (NAME) VALUES ('blank'), ('again')",
                                  "BEGIN; DELETE FROM t WHERE ID = 10; INSERT INTO t (ID) VALUES (12); COMMIT"}) {
        SCOPED_TRACE(statement);
        try {
            Exec(db, statement);
            ADD_FAILURE() << "accepted";
        } catch (const engine::Error& e) {
            // "ey" matches both "Key" and "key" in the engine's message.
            EXPECT_NE(std::string(e.what()).find("ey"), std::string::npos) << e.what();
            // The low byte of the extended code is the primary code, so any kind of constraint
            // error passes.
            EXPECT_EQ(sqlite3_extended_errcode(db.Handle()) & 0xFF, SQLITE_CONSTRAINT) << e.what();
        }
        try {
            // This ends a transaction the refused script may have left open. When none is open,
            // the failure is ignored.
            Exec(db, "COMMIT");
        } catch (const engine::Error&) {
        }
        EXPECT_TRUE(testutil::ReadFileBytes(path) == before);
    }
    EXPECT_EQ(Query(db, "SELECT count(*) FROM t"), (Rows{{"n:40"}}));
}

TEST(SqlWriteCrash, KeyedParadox) {
    testutil::TempDir src;
    MakeKeyed(src, 60);
    auto base = testutil::FolderBytes(src.Path());
    CrashEveryCall("KEYED.DB", base, "UPDATE t SET ID = ID + 501 WHERE ID < 30");
    CrashEveryCall("KEYED.DB", base, "DELETE FROM t WHERE ID % 4 = 0");
    CrashEveryCall("KEYED.DB", base,
                   "BEGIN; INSERT INTO t (ID, NAME) VALUES (-1, 'a'), (7, 'b'), (999, 'c'); "
                   "UPDATE t SET AMT = 5, ID = ID + 1 WHERE ID > 100; COMMIT");
}

// A record another process holds in a keyed table refuses the statement
// that writes it, whole.
TEST(SqlWrite, ARecordLockedInAKeyedTableRefusesTheStatement) {
    // Record index 10 holds ID 20, since IDs 0, 2, 4, … are stored in key order.
    testutil::TempDir dir;
    const std::string path = MakeKeyed(dir, 50);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto d = engine::OpenDriver(dir.Path() + "/", "KEYED.DB");
        d->Lock(10);  // ID 20
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) _exit(3);
        if (::read(done[0], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    {
        const std::string before = testutil::ReadFileBytes(path);
        vksql::Connection db;
        db.Attach("t", path);
        // Each statement writes ID 20: AMT for IDs from 10, every key moved, or the delete of IDs
        // below 30.
        for (const char* statement : {"UPDATE t SET AMT = 1 WHERE ID >= 10", "UPDATE t SET ID = ID + 1000",
                                      "DELETE FROM t WHERE ID < 30"}) {
            SCOPED_TRACE(statement);
            try {
                Exec(db, statement);
                ADD_FAILURE() << "accepted";
            } catch (const engine::Error& e) {
                EXPECT_EQ(std::string(e.what()), engine::kRecordLocked);
            }
            EXPECT_TRUE(testutil::ReadFileBytes(path) == before);
        }
        // Records the other process does not hold are free.
        Exec(db, "UPDATE t SET ID = 1001 WHERE ID = 22");
        EXPECT_EQ(Query(db, "SELECT NAME FROM t WHERE ID = 1001").size(), 1u);
    }
    c = 1;
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// ---- one transaction over several tables --------------------------------

// The records of two tables of one folder, reopened in the order given
// (each open finishes what a journal beside it left).
std::pair<Rows, Rows> BothRows(const std::string& a, const std::string& b, bool bFirst) {
    // Each open finishes what a journal beside its table left, so the opening order is a choice. b
    // is read first when asked, but the pair stays (a, b).
    if (bFirst) {
        Rows rb = SqlRows(b);
        return {SqlRows(a), rb};
    }
    Rows ra = SqlRows(a);
    return {ra, SqlRows(b)};
}

bool JournalLeft(const std::string& dir) {
    // Any file whose name holds "-journal" counts as a journal left behind.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find("-journal") != std::string::npos) return true;
    return false;
}

// A transaction that writes two tables (attached as a and b), run with each
// of its file calls failing and then with the process killed there: both
// tables old or both new, whichever table is opened first afterwards.
void CrashEveryCallOfTwo(const std::map<std::string, std::string>& base, const std::string& a,
                         const std::string& b, const std::string& statement) {
    SCOPED_TRACE(statement);
    testutil::TempDir dir;
    const std::string pa = dir.File(a), pb = dir.File(b);
    // Each run uses a fresh connection with both tables attached, so no state carries from one run
    // to the next.
    auto run = [&] {
        vksql::Connection db;
        db.Attach("a", pa);
        db.Attach("b", pb);
        Exec(db, statement);
    };
    ResetFolder(dir.Path(), base);
    const auto before = BothRows(pa, pb, false);
    engine::ArmFaultsForTesting({engine::FaultPlan::Count, 0, 0, false});
    run();
    const uint64_t calls = engine::FaultCallsForTesting();
    engine::DisarmFaultsForTesting();
    const auto after = BothRows(pa, pb, false);
    // Both tables must change, or "both old or both new" would not test anything.
    ASSERT_NE(before.first, after.first);
    ASSERT_NE(before.second, after.second);
    EXPECT_FALSE(JournalLeft(dir.Path()));
    for (uint64_t k = 0; k < calls; ++k) {
        ResetFolder(dir.Path(), base);
        engine::ArmFaultsForTesting({engine::FaultPlan::Fail, k, ENOSPC, false});
        bool failed = false;
        try {
            run();
        } catch (const engine::Error&) {
            failed = true;
        }
        engine::DisarmFaultsForTesting();
        // A call that fails after the decision (removing a journal) fails
        // nothing: the transaction is committed and the journal left counts so.
        if (failed) {
            EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == base) << "call " << k;
        }
        // Odd k opens b first and even k opens a first, so both orders are tried. A run that did
        // not fail must leave both tables new.
        EXPECT_EQ(BothRows(pa, pb, k % 2 == 1), failed ? before : after) << "call " << k;
        EXPECT_FALSE(JournalLeft(dir.Path())) << "call " << k;
    }
    for (uint64_t k = 0; k < calls; ++k) {
        // Every kill point is tried with each opening order, since finishing a journal may depend
        // on which table opens first.
        for (bool bFirst : {false, true}) {
            ResetFolder(dir.Path(), base);
            int code = testutil::RunInChild([&] {
                engine::ArmFaultsForTesting({engine::FaultPlan::CutAndExit, k, 0, false});
                run();
            });
            ASSERT_EQ(code, engine::kFaultExitCode) << "kill at call " << k;
            const auto now = BothRows(pa, pb, bFirst);
            EXPECT_TRUE(now == before || now == after) << "kill at call " << k << (bFirst ? ", b opened first" : "");
            EXPECT_FALSE(JournalLeft(dir.Path())) << "kill at call " << k;
        }
    }
}

TEST(SqlWriteCrash, ATransactionOverTwoTablesIsWholeOrNothing) {
    testutil::TempDir src;
    WritePeople(src.File("people.dbf"));
    WritePeople(src.File("other.dbf"));
    // KEYED.DB (40 records) lies in the same folder, so one base covers all three pairs.
    MakeKeyed(src, 40);
    auto base = testutil::FolderBytes(src.Path());
    CrashEveryCallOfTwo(base, "people.dbf", "other.dbf",
                        "BEGIN; UPDATE a SET AGE = AGE + 1 WHERE AGE < 50; DELETE FROM b WHERE NAME = 'Ivan'; COMMIT");
    CrashEveryCallOfTwo(base, "people.dbf", "KEYED.DB",
                        "BEGIN; UPDATE a SET CITY = 'Lviv'; INSERT INTO b (ID, NAME) VALUES (-3, 'x'), (1001, 'y'); "
                        "UPDATE b SET ID = ID + 1 WHERE ID > 60; COMMIT");
    // One statement that writes one table from another, then a second write.
    CrashEveryCallOfTwo(base, "KEYED.DB", "people.dbf",
                        "BEGIN; INSERT INTO b (NAME, AGE) SELECT NAME, ID FROM a WHERE ID < 10; "
                        "UPDATE a SET AMT = 0; COMMIT");
}

// A record another process holds in the second table refuses the whole
// transaction: the first table keeps its bytes too.
TEST(SqlWrite, ARecordLockedInOneTableRefusesTheTransactionOverBoth) {
    testutil::TempDir dir;
    const std::string pa = dir.File("people.dbf");
    WritePeople(pa);
    const std::string pb = MakeKeyed(dir, 30);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto d = engine::OpenDriver(dir.Path() + "/", "KEYED.DB");
        // The child holds record index 5 of KEYED.DB, which is ID 10.
        d->Lock(5);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) _exit(3);
        if (::read(done[0], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    {
        const auto before = testutil::FolderBytes(dir.Path());
        vksql::Connection db;
        db.Attach("a", pa);
        db.Attach("b", pb);
        // Both transactions write a to begin with, then a statement on b that includes ID 10. The
        // refusal must undo the writes to a as well.
        for (const char* statement : {"BEGIN; UPDATE a SET AGE = 1; UPDATE b SET AMT = 2; COMMIT",
                                      "BEGIN; DELETE FROM a; UPDATE b SET ID = ID + 100 WHERE ID >= 10; COMMIT"}) {
            SCOPED_TRACE(statement);
            ExpectRefusedAsLocked(db, statement);
            EXPECT_TRUE(testutil::FolderBytes(dir.Path()) == before);
        }
        // Without the held record both are written, together.
        Exec(db, "BEGIN; UPDATE a SET AGE = 1; UPDATE b SET AMT = 2 WHERE ID = 0; COMMIT");
        EXPECT_EQ(Query(db, "SELECT DISTINCT AGE FROM a"), (Rows{{"n:1"}}));
        EXPECT_EQ(Query(db, "SELECT AMT FROM b WHERE ID = 0"), (Rows{{"n:2"}}));
        EXPECT_FALSE(JournalLeft(dir.Path()));
    }
    c = 1;
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// ---- varnock-cli sql and the sqlite3 shell -------------------------------

const std::string kCli = std::string(VARNOCK_BINARY_DIR) + "/varnock-cli";

TEST(SqlCli, PrintsEachFormAndFailsWithSqlitesMessage) {
    testutil::TempDir dir;
    WritePeople(dir.File("people.dbf"));
    const std::string cd = "cd " + dir.Path() + " && ";
    // The statement is passed in double quotes to the shell, and inside it the table name
    // "people.dbf" is double-quoted for SQL, hence the escaped quotes.
    const std::string q = "\"SELECT NAME, AGE, SAL FROM \\\"people.dbf\\\" WHERE AGE > 26 ORDER BY AGE\"";
    struct Case {
        std::string args;
        std::string out;
    } cases[] = {
        {"sql " + q, "{\"NAME\":\"Ivan\",\"AGE\":30,\"SAL\":100.5}\n{\"NAME\":\"Петр\",\"AGE\":41,\"SAL\":2000.25}\n"},
        {"sql --format csv " + q, "NAME,AGE,SAL\r\nIvan,30,100.5\r\nПетр,41,2000.25\r\n"},
        {"sql --format=table " + q,
         "NAME | AGE | SAL\n-----+-----+--------\nIvan |  30 |   100.5\nПетр |  41 | 2000.25\n(2 rows)\n"},
        {"sql \"SELECT count(*) AS n FROM people; SELECT max(AGE) AS m FROM p\" people.dbf", ""},
    };
    // The fourth case runs two statements in one argument, and its rows come out one after the
    // other. The trailing people.dbf makes the plain name "people" refer to the file.
    cases[3].args = "sql \"SELECT count(*) AS n FROM people; SELECT max(AGE) AS m FROM people\" people.dbf";
    cases[3].out = "{\"n\":5}\n{\"m\":41}\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        // RunCommand gives the exit status and captures standard output.
        EXPECT_EQ(testutil::RunCommand(cd + kCli + " " + c.args, &out), 0);
        EXPECT_EQ(out, c.out);
    }
    std::string err;
    // 2>&1 captures SQLite's message as the program prints it. An SQL error exits with 1.
    EXPECT_EQ(testutil::RunCommand(cd + kCli + " sql \"SELECT nope FROM people\" people.dbf 2>&1", &err), 1);
    EXPECT_EQ(err, "no such column: nope\n");
    EXPECT_EQ(testutil::RunCommand(cd + kCli + " sql \"SELECT * FROM \\\"missing.dbf\\\"\" 2>&1", &err), 1);
    EXPECT_EQ(err, "no such table: missing.dbf\n");
    // An unknown format, or no statement at all, exits with 2, set apart from an SQL error.
    EXPECT_EQ(testutil::RunCommand(cd + kCli + " sql --format xml \"SELECT 1\" 2>/dev/null", &err), 2);
    EXPECT_EQ(testutil::RunCommand(cd + kCli + " sql 2>/dev/null", &err), 2);
}

// A file name from outside is a name, never SQL: quotes in it stay inside it.
TEST(SqlCli, FileNamesWithQuotesStayNames) {
    testutil::TempDir dir;
    WritePeople(dir.File("o'neil \"x\".dbf"));
    std::string out;
    // Shell quoting with '\'' passes the file name o'neil "x".dbf unchanged. In SQL the brackets
    // name the table by that stem, quotes and all.
    EXPECT_EQ(testutil::RunCommand("cd " + dir.Path() + " && " + kCli +
                                       " sql \"SELECT count(*) AS n FROM [o'neil \\\"x\\\"]\" 'o'\\''neil \"x\".dbf'",
                                   &out),
              0);
    EXPECT_EQ(out, "{\"n\":5}\n");
}

TEST(SqlExtension, LoadsIntoTheSqlite3Shell) {
    // The test is skipped, not failed, where the sqlite3 shell is not installed.
    if (testutil::RunCommand("command -v sqlite3 >/dev/null") != 0) GTEST_SKIP() << "sqlite3 is not installed";
    testutil::TempDir dir;
    WritePeople(dir.File("people.dbf"));
    const std::string script = dir.File("script.sql");
    testutil::WriteFileBytes(script, ".load " + std::string(VARNOCK_BINARY_DIR) +
                                         "/libvarnock_sql\n"
                                         "CREATE VIRTUAL TABLE p USING varnock('people.dbf');\n"
                                         "SELECT CITY, count(*) FROM p GROUP BY CITY ORDER BY CITY;\n"
                                         "UPDATE p SET AGE = 31 WHERE NAME = 'Ivan';\n"
                                         "SELECT AGE FROM p WHERE NAME = 'Ivan';\n");
    std::string out;
    // -bail stops the shell at the first error, so a failed .load would not let the later
    // statements run.
    EXPECT_EQ(testutil::RunCommand("cd " + dir.Path() + " && sqlite3 -bail < script.sql", &out), 0);
    // The empty CITY reads as null and sorts first, printed as nothing before the bar. Kiev counts
    // Ivan and Anna (Gone is deleted), kiev counts Max, and the update's 31 comes last.
    EXPECT_EQ(out, "|1\nKiev|2\nkiev|1\nМосква|1\n31\n");
    testutil::WriteFileBytes(script, ".load " + std::string(VARNOCK_BINARY_DIR) +
                                         "/libvarnock_sql\n"
                                         "CREATE VIRTUAL TABLE q USING varnock('none.dbf');\n");
    // A missing table file fails the CREATE, and the shell's message names the file.
    EXPECT_EQ(testutil::RunCommand("cd " + dir.Path() + " && sqlite3 -bail < script.sql 2>&1", &out), 1);
    EXPECT_NE(out.find("none.dbf"), std::string::npos) << out;
}

}  // namespace
