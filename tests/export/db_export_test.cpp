// Export into SQLite and PostgreSQL: what the tables hold, read back through
// each database's own client library, equals what dump shows; column types;
// existing tables refused, appended to or replaced; quoted names; a cancelled
// export leaves nothing. PostgreSQL tests run against a throw-away cluster.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "export/export.h"
#include "tests/export/export_support.h"
#include "tests/support/pgcluster.h"
#include "tests/support/dbfwriter.h"
#include "tests/support/testutil.h"

using engine::Table;
using exporting::Format;
using exporting::IfExists;
using exporttest::Rows;
using testutil::TempDir;

namespace {

// ---- reading back -------------------------------------------------------

Rows SqliteRows(const std::string& path, const std::string& tableName, const Table& table) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string sql = "SELECT * FROM \"" + tableName + "\" ORDER BY rowid";
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    Rows rows;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const bool logical = table.Fields(c).DataType == engine::ftBoolean;
            switch (sqlite3_column_type(st, c)) {
            case SQLITE_NULL: row.push_back("null"); break;
            case SQLITE_INTEGER:
                row.push_back(logical ? (sqlite3_column_int64(st, c) ? "b:true" : "b:false")
                                      : exporttest::Number(double(sqlite3_column_int64(st, c))));
                break;
            case SQLITE_FLOAT: row.push_back(exporttest::Number(sqlite3_column_double(st, c))); break;
            case SQLITE_TEXT: {
                std::string s(reinterpret_cast<const char*>(sqlite3_column_text(st, c)), size_t(sqlite3_column_bytes(st, c)));
                engine::FieldType t = table.Fields(c).DataType;
                row.push_back("s:" + (t == engine::ftTime || t == engine::ftDateTime ? exporttest::TrimFraction(s) : s));
                break;
            }
            case SQLITE_BLOB: row.push_back(exporttest::Hex(sqlite3_column_blob(st, c), size_t(sqlite3_column_bytes(st, c)))); break;
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string SqliteScalar(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out = "(error)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        int rc = sqlite3_step(st);
        out = rc == SQLITE_ROW && sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
              : rc == SQLITE_ROW                             ? "(null)"
                                                             : "(none)";
    } else {
        out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// PostgreSQL writes years before 1 as "0002-12-31 BC"; dump as the
// astronomical year, "-001-12-31".
std::string AstronomicalYear(std::string v) {
    if (v.size() < 3 || v.compare(v.size() - 3, 3, " BC") != 0) return v;
    v.resize(v.size() - 3);
    int year = 1 - std::stoi(v.substr(0, 4));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", year);
    return buf + v.substr(4);
}

struct PgConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

class PgClient {
public:
    explicit PgClient(const std::string& connection) : conn_(PQconnectdb(connection.c_str())) {
        EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
        PQsetClientEncoding(conn_.get(), "UTF8");
    }
    PgResult Query(const std::string& sql) {
        PgResult r(PQexec(conn_.get(), sql.c_str()));
        ExecStatusType st = PQresultStatus(r.get());
        EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r.get());
        return r;
    }
    std::string Scalar(const std::string& sql) {
        PgResult r = Query(sql);
        if (PQntuples(r.get()) == 0) return "(none)";
        return PQgetisnull(r.get(), 0, 0) ? "(null)" : PQgetvalue(r.get(), 0, 0);
    }
    Rows TableRows(const std::string& tableName) {
        PgResult r = Query("SELECT * FROM \"" + tableName + "\" ORDER BY ctid");
        Rows rows;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(r.get()); ++c) {
                if (PQgetisnull(r.get(), i, c)) {
                    row.push_back("null");
                    continue;
                }
                std::string v = PQgetvalue(r.get(), i, c);
                switch (PQftype(r.get(), c)) {
                case 16: row.push_back(v == "t" ? "b:true" : "b:false"); break;   // boolean
                case 20: case 21: case 23: case 700: case 701: case 1700:         // numbers
                    row.push_back(exporttest::Number(std::strtod(v.c_str(), nullptr)));
                    break;
                case 1083: row.push_back("s:" + exporttest::TrimFraction(v)); break;  // time
                case 1114:                                                           // timestamp
                    v = AstronomicalYear(v);
                    v[v.find(' ')] = 'T';
                    row.push_back("s:" + exporttest::TrimFraction(v));
                    break;
                case 17: {  // bytea, hex output: \x0aff
                    std::string bytes;
                    for (size_t k = 2; k + 1 < v.size(); k += 2) bytes += char(std::stoi(v.substr(k, 2), nullptr, 16));
                    row.push_back(exporttest::Hex(bytes.data(), bytes.size()));
                    break;
                }
                case 1082: row.push_back("s:" + AstronomicalYear(v)); break;  // date
                default: row.push_back("s:" + v);
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    std::unique_ptr<PGconn, PgConnDeleter> conn_;
};

// ---- fixtures -----------------------------------------------------------

// The tables every round trip goes through: the peer-written dBASE and VFP
// tables, and from the corpus a VFP 9 table with every field type and a
// Paradox 7 table with every field type.
struct Sources {
    TempDir dir;
    std::vector<std::string> paths;
    Sources() {
        exporttest::MakePeerTables(dir.Path());
        paths = {dir.File("people.dbf"), dir.File("goods.dbf")};
        if (testutil::CorpusAvailable()) {
            paths.push_back(exporttest::CopyFromCorpus("dbf/Valentin-Kaiser-go-dbase/TEST.DBF", dir.Path()));
            paths.push_back(exporttest::CopyFromCorpus("paradox/steinm-pxlib/TypSammlung.DB", dir.Path()));
            paths.push_back(exporttest::CopyFromCorpus("paradox/nilsfr-python-pxlib/LAND.DB", dir.Path()));
        }
    }
};

// A table whose field names are keywords or not identifiers in SQL.
testutil::DbfFixture OddNames() {
    testutil::DbfFixture f;
    f.columns = {{"ORDER", 'C', 5}, {"select", 'N', 4}, {"A-B", 'C', 3}, {"Mixed", 'C', 3}, {"2ND", 'L', 1}};
    f.records = {{"x", "1", "y", "z", "T"}, {"p", "-2", "q", "\"", "F"}};
    return f;
}

}  // namespace

// ---- SQLite ---------------------------------------------------------------

TEST(SqliteExport, RoundTripEqualsDump) {
    Sources src;
    for (const std::string& path : src.paths) {
        SCOPED_TRACE(path);
        Table t;
        exporttest::Open(t, path);
        exporting::Options o;
        o.Kind = Format::Sqlite;
        o.Target = src.dir.File("all.sqlite");  // one database, one table per source
        uint64_t n = exporting::Export(t, o);
        EXPECT_EQ(n, uint64_t(t.RecordCount()));
        const std::string name = exporting::DefaultTableName(t);
        EXPECT_EQ(SqliteRows(o.Target, name, t), exporttest::TableRows(t));
    }
    // Typed columns.
    const std::string db = src.dir.File("all.sqlite");
    EXPECT_EQ(SqliteScalar(db, "SELECT typeof(born) || typeof(active) || typeof(note) || typeof(qty) FROM people LIMIT 1"),
              "textintegertextinteger");
    EXPECT_EQ(SqliteScalar(db, "SELECT typeof(pic) || typeof(price) || typeof(ratio) FROM goods LIMIT 1"), "blobrealreal");
    EXPECT_EQ(SqliteScalar(db, "SELECT count(*) FROM people WHERE name IS NULL AND born IS NULL AND active IS NULL"), "1");
}

TEST(SqliteExport, HonoursTheFilter) {
    Sources src;
    Table t;
    exporttest::Open(t, src.dir.File("people.dbf"), "QTY > 10");
    exporting::Options o;
    o.Kind = Format::Sqlite;
    o.Target = src.dir.File("f.sqlite");
    EXPECT_EQ(exporting::Export(t, o), 1u);
    EXPECT_EQ(SqliteRows(o.Target, "people", t), exporttest::TableRows(t));
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT name FROM people"), "a,b;c");
}

TEST(SqliteExport, ExistingTableIsRefusedAppendedToOrReplaced) {
    TempDir dir;
    OddNames().Write(dir.File("odd.dbf"));
    Table t;
    exporttest::Open(t, dir.File("odd.dbf"));
    exporting::Options o;
    o.Kind = Format::Sqlite;
    o.Target = dir.File("db.sqlite");
    exporting::Export(t, o);
    // Names kept exactly, letter case too, although they are keywords or no identifiers.
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT group_concat(name, '|') FROM pragma_table_info('odd')"),
              "ORDER|select|A-B|Mixed|2ND");
    try {
        exporting::Export(t, o);
        FAIL() << "a second export into the same table must be refused";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("already has a table \"odd\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT count(*) FROM odd"), "2");
    o.Existing = IfExists::Append;
    exporting::Export(t, o);
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT count(*) FROM odd"), "4");
    o.Existing = IfExists::Replace;
    exporting::Export(t, o);
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT count(*) FROM odd"), "2");
    o.TableName = "Other Name";
    exporting::Export(t, o);
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT sum(\"select\") FROM \"Other Name\""), "-1");
}

TEST(SqliteExport, CancelledExportLeavesNoTableAndNoNewFile) {
    TempDir dir;
    OddNames().Write(dir.File("odd.dbf"));
    Table t;
    exporttest::Open(t, dir.File("odd.dbf"));
    exporting::Options o;
    o.Kind = Format::Sqlite;
    o.Target = dir.File("new.sqlite");
    auto cancelAtEnd = [](uint64_t done, uint64_t total) { return done < total; };
    EXPECT_THROW(exporting::Export(t, o, cancelAtEnd), exporting::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(o.Target));
    EXPECT_FALSE(std::filesystem::exists(o.Target + "-journal"));

    // An existing database keeps its tables; a replace that is cancelled
    // keeps the old table whole.
    exporting::Export(t, o);
    o.Existing = IfExists::Replace;
    o.TableName = "second";
    EXPECT_THROW(exporting::Export(t, o, cancelAtEnd), exporting::Cancelled);
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT count(*) FROM sqlite_master WHERE name = 'second'"), "0");
    o.TableName.clear();
    EXPECT_THROW(exporting::Export(t, o, cancelAtEnd), exporting::Cancelled);
    EXPECT_EQ(SqliteScalar(o.Target, "SELECT count(*) FROM odd"), "2");

    // Not a database at all: a clear error, the file untouched.
    testutil::WriteFileBytes(dir.File("text.sqlite"), std::string(4096, 'x'));
    o.Target = dir.File("text.sqlite");
    EXPECT_THROW(exporting::Export(t, o), engine::Error);
    EXPECT_EQ(testutil::ReadFileBytes(o.Target), std::string(4096, 'x'));
}

// ---- PostgreSQL -----------------------------------------------------------

class PostgresExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testutil::PgCluster::BinDir().empty()) return;
        cluster_ = new testutil::PgCluster;
        if (!cluster_->Start(startError_)) {
            delete cluster_;
            cluster_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        VARNOCK_REQUIRE_POSTGRES_BINARIES();
        ASSERT_NE(cluster_, nullptr) << "the throw-away PostgreSQL cluster did not start: " << startError_;
    }
    exporting::Options Options() const {
        exporting::Options o;
        o.Kind = Format::PostgreSql;
        o.Target = cluster_->Connection();
        return o;
    }
    static testutil::PgCluster* cluster_;
    static std::string startError_;
};

testutil::PgCluster* PostgresExport::cluster_ = nullptr;
std::string PostgresExport::startError_;

TEST_F(PostgresExport, RoundTripEqualsDumpWithFaithfulTypes) {
    Sources src;
    PgClient pg(cluster_->Connection());
    for (const std::string& path : src.paths) {
        SCOPED_TRACE(path);
        Table t;
        exporttest::Open(t, path);
        uint64_t n = exporting::Export(t, Options());
        EXPECT_EQ(n, uint64_t(t.RecordCount()));
        Rows expected = exporttest::TableRows(t);
        EXPECT_EQ(pg.TableRows(exporting::DefaultTableName(t)), expected);
        // Appending sends text rows (a table of other columns must convert
        // them itself); they read back the same.
        exporting::Options append = Options();
        append.Existing = IfExists::Append;
        exporting::Export(t, append);
        Rows twice = expected;
        twice.insert(twice.end(), expected.begin(), expected.end());
        EXPECT_EQ(pg.TableRows(exporting::DefaultTableName(t)), twice);
    }
    auto typeOf = [&](const std::string& table, const std::string& column) {
        return pg.Scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '\"" + table +
                         "\"'::regclass AND attname = '" + column + "'");
    };
    EXPECT_EQ(typeOf("people", "NAME"), "text");
    EXPECT_EQ(typeOf("people", "BORN"), "date");
    EXPECT_EQ(typeOf("people", "ACTIVE"), "boolean");
    EXPECT_EQ(typeOf("people", "NOTE"), "text");
    EXPECT_EQ(typeOf("people", "AMOUNT").substr(0, 7), "numeric");
    EXPECT_EQ(typeOf("goods", "ID"), "integer");
    EXPECT_EQ(typeOf("goods", "STAMP"), "timestamp without time zone");
    EXPECT_EQ(typeOf("goods", "PIC"), "bytea");
    EXPECT_EQ(pg.Scalar("SELECT \"NOTE\" FROM people WHERE \"QTY\" = 7"), "line one\nline two\t\"quoted\" back\\slash");
}

TEST_F(PostgresExport, DecimalDigitsArriveExactly) {
    // Base-10000 groups on both sides of the point, zeros inside, signs,
    // more digits than a double keeps.
    const std::vector<std::string> numbers = {"123456789012.3456", "-0.0001", "10000", "0.5", "-99999999.99",
                                              "0", "1.0001", "9999.9999", "100000000.0001", "-1"};
    testutil::DbfFixture f;
    f.columns = {{"N", 'N', 20, 4}};
    for (const std::string& n : numbers) f.records.push_back({n});
    TempDir dir;
    f.Write(dir.File("digits.dbf"));
    Table t;
    exporttest::Open(t, dir.File("digits.dbf"));
    exporting::Export(t, Options());
    PgClient pg(cluster_->Connection());
    PgResult r = pg.Query("SELECT \"N\"::text FROM digits ORDER BY ctid");
    ASSERT_EQ(PQntuples(r.get()), int(numbers.size()));
    auto plain = [](std::string s) {  // 10000.0000 and 10000 are the same number
        if (s.find('.') != std::string::npos) {
            while (s.back() == '0') s.pop_back();
            if (s.back() == '.') s.pop_back();
        }
        return s;
    };
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(plain(PQgetvalue(r.get(), int(i), 0)), numbers[i]);
}

TEST_F(PostgresExport, ExistingTableIsRefusedAppendedToOrReplacedAndNamesAreKept) {
    TempDir dir;
    OddNames().Write(dir.File("odd.dbf"));
    Table t;
    exporttest::Open(t, dir.File("odd.dbf"), "select > 0");
    PgClient pg(cluster_->Connection());
    exporting::Options o = Options();
    EXPECT_EQ(exporting::Export(t, o), 1u);
    EXPECT_EQ(pg.Scalar("SELECT string_agg(attname, '|' ORDER BY attnum) FROM pg_attribute "
                        "WHERE attrelid = 'odd'::regclass AND attnum > 0"),
              "ORDER|select|A-B|Mixed|2ND");
    try {
        exporting::Export(t, o);
        FAIL() << "a second export into the same table must be refused";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("already has a table \"odd\""), std::string::npos) << e.what();
    }
    o.Existing = IfExists::Append;
    exporting::Export(t, o);
    EXPECT_EQ(pg.Scalar("SELECT count(*) FROM odd"), "2");
    t.SetFiltered(false);
    o.Existing = IfExists::Replace;
    exporting::Export(t, o);
    EXPECT_EQ(pg.Scalar("SELECT string_agg(\"ORDER\", ',' ORDER BY ctid) FROM odd"), "x,p");
}

TEST_F(PostgresExport, CancelledOrRefusedExportLeavesNothing) {
    TempDir dir;
    OddNames().Write(dir.File("odd.dbf"));
    Table t;
    exporttest::Open(t, dir.File("odd.dbf"));
    PgClient pg(cluster_->Connection());
    exporting::Options o = Options();
    o.TableName = "cancelled";
    auto cancelAtEnd = [](uint64_t done, uint64_t total) { return done < total; };
    EXPECT_THROW(exporting::Export(t, o, cancelAtEnd), exporting::Cancelled);
    EXPECT_EQ(pg.Scalar("SELECT to_regclass('cancelled') IS NULL"), "t");

    // A cancelled replace keeps the old table and its rows.
    o.TableName = "kept";
    exporting::Export(t, o);
    o.Existing = IfExists::Replace;
    EXPECT_THROW(exporting::Export(t, o, cancelAtEnd), exporting::Cancelled);
    EXPECT_EQ(pg.Scalar("SELECT count(*) FROM kept"), "2");

    // Data the server refuses (a text with a NUL) rolls the whole export back.
    testutil::DbfFixture nul;
    nul.columns = {{"T", 'C', 4}};
    nul.records = {{"ok"}, {std::string("a\0b", 3)}};
    nul.Write(dir.File("nul.dbf"));
    Table n;
    exporttest::Open(n, dir.File("nul.dbf"));
    if (n.GetValue(1, 0).s.find('\0') != std::string::npos) {
        exporting::Options bad = Options();
        EXPECT_THROW(exporting::Export(n, bad), engine::Error);
        EXPECT_EQ(pg.Scalar("SELECT to_regclass('nul') IS NULL"), "t");
    }
}

TEST_F(PostgresExport, ConnectionProblemsAreClearAndNeverShowThePassword) {
    TempDir dir;
    OddNames().Write(dir.File("odd.dbf"));
    Table t;
    exporttest::Open(t, dir.File("odd.dbf"));
    struct Case {
        std::string target;
        std::string message;  // part of the error
    };
    const Case cases[] = {
        {cluster_->Connection() + " password=s3cret", "not in the connection string"},
        {"postgresql://postgres:s3cret@/postgres?host=" + cluster_->SocketDir(), "not in the connection string"},
        {"host=" + dir.Path() + " user=postgres dbname=postgres", "Cannot connect to PostgreSQL"},
        {"host=" + cluster_->SocketDir() + " port=5432 user=postgres dbname=nosuchdb", "nosuchdb"},
        {"this is = not valid", "not valid"},
    };
    for (const Case& c : cases) {
        exporting::Options o = Options();
        o.Target = c.target;
        try {
            exporting::Export(t, o);
            ADD_FAILURE() << c.target << " must fail";
        } catch (const engine::Error& e) {
            std::string m = e.what();
            EXPECT_NE(m.find(c.message), std::string::npos) << m;
            EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
        }
    }
    std::string shown = exporting::RedactConnection("host=/tmp password=s3cret user=u");
    EXPECT_NE(shown.find("host=/tmp"), std::string::npos) << shown;
    EXPECT_NE(shown.find("user=u"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
}

namespace {

// Every place a password may hide in what a user types as the target: each is
// refused before libpq sees it, and no message or shown form carries it.
TEST(PostgresTarget, PasswordsAnywhereAreRefusedAndNeverShown) {
    struct Case {
        std::string target;
        bool hasPassword;
    };
    const Case cases[] = {
        {"host=/tmp password=s3cret", true},
        {"host=/tmp PASSWORD = 's3cret x'", true},
        {"postgresql://u:s3cret@localhost/db", true},
        {"postgresql://u:s3cret@localhost:notaport/db", true},        // malformed: libpq would quote it
        {"postgresql://u:s3/cr@et@localhost/db", true},               // a slash and an @ in the password
        {"postgresql:///db?pass%77ord=s3cret", true},                 // percent-encoded keyword
        {"dbname='host=/tmp password=s3cret'", true},                  // a connection string as dbname
        {"dbname=postgresql://u:s3cret@/postgres", true},              // a URI as dbname
        {"host=/tmp dbname=passwords user=u", false},
        {"postgresql://u@localhost:5432/db", false},
        {"dbname='host=/tmp user=u'", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exporting::ConnectionHasPassword(c.target), c.hasPassword) << c.target;
        for (const std::string& shown : {exporting::MaskPasswords(c.target), exporting::RedactConnection(c.target)})
            EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.target << " -> " << shown;
    }
    // The export refuses them up front, whether libpq could parse them or not.
    testutil::TempDir dir;
    OddNames().Write(dir.File("odd.dbf"));
    engine::Table t;
    exporttest::Open(t, dir.File("odd.dbf"));
    for (const Case& c : cases) {
        if (!c.hasPassword) continue;
        exporting::Options o;
        o.Kind = exporting::Format::PostgreSql;
        o.Target = c.target;
        try {
            exporting::Export(t, o);
            ADD_FAILURE() << c.target << " must be refused";
        } catch (const engine::Error& e) {
            std::string m = e.what();
            EXPECT_NE(m.find("not in the connection string"), std::string::npos) << m;
            EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
        }
    }
    // A string libpq cannot read: its message is shown masked.
    EXPECT_EQ(exporting::MaskPasswords("invalid URI \"postgresql://u:s3cret@h:x/d\""),
              "invalid URI \"postgresql://u:****@h:x/d\"");
}

}  // namespace

namespace {

TEST(SqliteExport, ATableWithoutFieldsIsRefusedAndNothingIsWritten) {
    testutil::TempDir dir;
    // A header of the terminator alone and two records of the deletion byte.
    std::string bytes(32, '\0');
    bytes[0] = 0x03;
    bytes[4] = 2;
    bytes[8] = 33;
    bytes[10] = 1;
    bytes += "\x0D  \x1A";
    testutil::WriteFileBytes(dir.File("bare.dbf"), bytes);
    engine::Table t;
    exporttest::Open(t, dir.File("bare.dbf"));
    EXPECT_EQ(t.RecordCount(), 2);
    exporting::Options o;
    o.Kind = exporting::Format::Sqlite;
    o.Target = dir.File("bare.sqlite");
    try {
        exporting::Export(t, o);
        ADD_FAILURE() << "exported";
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), "A table without fields cannot be exported to SQLite");
    }
    EXPECT_FALSE(std::filesystem::exists(o.Target));
}

}  // namespace
