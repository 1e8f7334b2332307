// Real tables written by other programs: every one opens (or fails with a
// clear message where it must) and reads as python3-dbfread reads it, or as
// the corpus notes describe where dbfread cannot read it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testutil.h"

#include "engine/table/driver.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;
using dbftest::Rows;

namespace {

std::string Corpus(const std::string& rel) { return testutil::CorpusPath("dbf/" + rel); }

std::vector<std::string> FieldList(TableDriver& d) {
    std::vector<std::string> out;
    for (auto& f : d.Fields()) out.push_back(f.Name + ":" + FieldTypeName(f.Type));
    return out;
}

struct PeerCase {
    const char* file;
    DbfFamily family;
    int codePage;   // what the table's header (or its absence) gives
    bool readOnly;  // expected at open
    int ignoreColumn = -1;  // a column where the peer is known to read wrong (checked elsewhere)
};

class DbfCorpusAgainstDbfread : public ::testing::TestWithParam<PeerCase> {};

TEST_P(DbfCorpusAgainstDbfread, SameRecordsAsPeer) {
    VARNOCK_REQUIRE_CORPUS();
    const PeerCase& c = GetParam();
    std::string path = Corpus(c.file);
    auto d = OpenDbf(path, c.family);
    EXPECT_EQ(d->Codepage().Number(), c.codePage);
    EXPECT_EQ(d->ReadOnly(), c.readOnly);
    Rows ours = dbftest::ReadRows(*d);
    Rows peer;
    std::string err;
    ASSERT_TRUE(dbftest::DbfreadRows(path, c.codePage, peer, &err)) << err;
    ASSERT_EQ(ours.size(), peer.size());
    for (size_t r = 0; r < ours.size(); ++r) {
        if (c.ignoreColumn >= 0 && size_t(c.ignoreColumn) < ours[r].size() && size_t(c.ignoreColumn) < peer[r].size())
            ours[r][size_t(c.ignoreColumn)] = peer[r][size_t(c.ignoreColumn)] = "(ignored)";
        ASSERT_EQ(ours[r], peer[r]) << c.file << " record " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, DbfCorpusAgainstDbfread,
    ::testing::Values(
        PeerCase{"infused-dbf/dbase_83.dbf", DbfFamily::dBASE, 1251, false},         // dBASE III + .dbt
        PeerCase{"infused-dbf/dbase_8b.dbf", DbfFamily::dBASE, 1251, false, 5},      // dBASE IV + .dbt
        PeerCase{"infused-dbf/dbase_f5.dbf", DbfFamily::FoxPro, 850, false},  // FoxPro 2 + .fpt; unmarked DOS Latin text
        PeerCase{"infused-dbf/dbase_31.dbf", DbfFamily::dBASE, 1252, true},          // VFP autoinc, CDX flag
        PeerCase{"infused-dbf/cp1251.dbf", DbfFamily::dBASE, 1251, true},            // VFP Cyrillic, CDX flag
        PeerCase{"infused-dbf/dbase_03_cyrillic.dbf", DbfFamily::dBASE, 65001, false},  // UTF-8 names
        PeerCase{"infused-dbf/foxprodb/calls.dbf", DbfFamily::FoxPro, 1252, true},   // DBC-bound, CDX
        PeerCase{"harbour-core/test.dbf", DbfFamily::dBASE, 1251, false},            // Clipper header
        PeerCase{"emelhu-NDbfReaderEx/TEST3C.DBF", DbfFamily::dBASE, 1251, false},
        PeerCase{"emelhu-NDbfReaderEx/BDE_TEST_4_64.dbf", DbfFamily::dBASE, 852, false, 6},  // 64-byte blocks
        PeerCase{"idataconnect-jdbfdriver/TEST.DBF", DbfFamily::dBASE, 437, false},  // production .MDX, kept right
        PeerCase{"albfernandez-javadbf/gbk.dbf", DbfFamily::dBASE, 936, true},       // CDX flag
        PeerCase{"albfernandez-javadbf/testfile.dbf", DbfFamily::FoxPro, 1252, false},  // VFP nulls
        PeerCase{"luads-php-xbase/issue115.dbf", DbfFamily::FoxPro, 1250, true, 7},  // nullable C, .cdx
        PeerCase{"luads-php-xbase/cbrf_122019N1.dbf", DbfFamily::dBASE, 866, false},  // unmarked DOS Cyrillic
        // Unmarked Czech text: of the code pages guessed between, 1252 reads
        // most of its letters right. Trailing junk bytes.
        PeerCase{"eXavera-NDbfReader/CzechEncoding.dbf", DbfFamily::dBASE, 1252, true},
        PeerCase{"eXavera-NDbfReader/ZeroSizeColumn.dbf", DbfFamily::dBASE, 1251, true},
        PeerCase{"olemb-dbfread/invalid_value.dbf", DbfFamily::dBASE, 1251, false}));

TEST(DbfCorpus, KnownValuesWhereThePeerFails) {
    VARNOCK_REQUIRE_CORPUS();
    // dBASE II: read-only, 16-byte descriptors, data at 521.
    {
        auto d = OpenDbf(Corpus("infused-dbf/dbase_02.dbf"), DbfFamily::dBASE);
        EXPECT_TRUE(d->ReadOnly());
        ASSERT_EQ(d->Fields().size(), 14u);
        EXPECT_EQ(d->Fields()[0].Name, "EMP:NMBR");
        EXPECT_EQ(d->Fields()[13].Name, "START:PAY");
        Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), 9u);
        EXPECT_EQ(rows[0][1], "s:Stegman");
        EXPECT_EQ(rows[0][2], "s:Joe");
        EXPECT_EQ(rows[0][0], "n:2");
    }
    // dBASE 7 without memo: code page from the driver name, sortable doubles.
    {
        auto d = OpenDbf(Corpus("emelhu-NDbfReaderEx/Seged7.dbf"), DbfFamily::dBASE);
        EXPECT_EQ(d->Codepage().Number(), 852);
        Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), 12u);
        EXPECT_EQ(rows[1], (std::vector<std::string>{"s:1", "n:1", "n:-1"}));
        EXPECT_EQ(rows[3], (std::vector<std::string>{"s:3", "n:3", "n:-3"}));
        EXPECT_EQ(rows[10], (std::vector<std::string>{"s:0.1", "n:0.1", "n:-0.1"}));
        EXPECT_EQ(rows[11], (std::vector<std::string>{"s:1.1", "n:1.1", "n:-1.1"}));
    }
    // dBASE 7 with memo, cp866 from "DB866RU0", every level-7 type.
    {
        auto d = OpenDbf(Corpus("luads-php-xbase/dBaseVII.dbf"), DbfFamily::dBASE);
        EXPECT_EQ(d->Codepage().Number(), 866);
        EXPECT_EQ(FieldList(*d),
                  (std::vector<std::string>{"NAME:ftString", "BIRTHDAY:ftDate", "IS_MAN:ftBoolean", "BIO:ftMemo",
                                            "MONEY:ftFloat", "IMAGE:ftMemo", "AUTO_INC:ftAutoInc", "INTEGER:ftInteger",
                                            "LARGE_INT:ftFloat", "DATETIME:ftDateTime", "BLOB:ftBlob",
                                            "DBASE_OLE:ftDBaseOle"}));
        Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0][0], "s:Groot");
        EXPECT_EQ(rows[0][1], "d:1960-11-01");
        EXPECT_EQ(rows[0][4], "n:12.1235");
        EXPECT_EQ(rows[0][6], "n:0");
        EXPECT_EQ(rows[2][6], "n:2");
        EXPECT_EQ(rows[0][7], "n:1");
        EXPECT_EQ(rows[0][9], "t:1800-01-01T01:01:01");
        EXPECT_EQ(rows[2][9], "t:2020-02-20T20:20:20");
        EXPECT_EQ(rows[2][2], "b:T");
        EXPECT_EQ(rows[0][3].substr(0, 12), "s:Groot (/?r");
        EXPECT_EQ(rows[0][11], "~");
    }
    // VFP 9 with varchar, varbinary, blob, nulls and autoincrement.
    {
        auto d = OpenDbf(Corpus("Valentin-Kaiser-go-dbase/TEST.DBF"), DbfFamily::FoxPro);
        EXPECT_FALSE(d->ReadOnly());
        EXPECT_EQ(FieldList(*d),
                  (std::vector<std::string>{"PRODUCTID:ftAutoInc", "PRODNAME:ftString", "PRICE:ftCurrency",
                                            "DOUBLE:ftFloat", "DATE:ftDate", "DATETIME:ftDateTime",
                                            "INTEGER:ftFloat", "FLOAT:ftInteger", "ACTIVE:ftBoolean", "DESC:ftMemo",
                                            "TAX:ftFloat", "INSTOCK:ftInteger", "BLOB:ftBlob",
                                            "VARBIN_NIL:ftVarBytes", "VAR_NIL:ftString", "VAR:ftString"}));
        EXPECT_TRUE(d->Fields()[0].ReadOnly);
        EXPECT_EQ(d->Fields()[13].Size, 10);
        Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), 2u);  // the third is deleted
        EXPECT_EQ(rows[0][0], "n:1");
        EXPECT_EQ(rows[0][1], "s:TEST PRODUCT");
        EXPECT_EQ(rows[0][2], "n:12.3456");
        EXPECT_EQ(rows[0][3], "n:78.9");
        EXPECT_EQ(rows[0][9], "s:PRODUCT DESCRIPTION");
        EXPECT_EQ(rows[0][13], "x:112233445566778899aa");  // varbinary, full width
        EXPECT_EQ(rows[0][14], "s:Test value with variable length");
        EXPECT_EQ(rows[0][15], "~");
        EXPECT_EQ(rows[1][5], "t:2022-10-10T21:04:25.332");
        EXPECT_EQ(rows[1][13].substr(0, 2), "x:");
    }
    // Memo texts where dbfread reads wrong: it takes 512-byte blocks whatever
    // the .dbt header says, and counts the dBASE IV block length without its
    // 8-byte header.
    {
        Rows rows = dbftest::ReadRows(Corpus("emelhu-NDbfReaderEx/BDE_TEST_4_64.dbf"));
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0][6], "s:>aAaA aAaA aAaA aAaA aAaA aAaA aAaA aAaA>");
        EXPECT_EQ(rows[1][6].substr(0, 12), "s:>\\r\\nbBbBb");
        EXPECT_EQ(rows[2][6], "~");
        Rows b8 = dbftest::ReadRows(Corpus("infused-dbf/dbase_8b.dbf"));
        ASSERT_EQ(b8.size(), 10u);
        EXPECT_EQ(b8[1][5], "s:Second memo");
        EXPECT_EQ(b8[2][5], "s:Thierd memo");
    }
    // A set VFP null bit wins over the bytes in the field (issue115's MASINA).
    {
        Rows rows = dbftest::ReadRows(Corpus("luads-php-xbase/issue115.dbf"), DbfFamily::FoxPro);
        ASSERT_EQ(rows.size(), 9u);
        EXPECT_EQ(rows[3][6], "s:a");
        EXPECT_EQ(rows[3][7], "~");
        EXPECT_EQ(rows[0][3], "s:0738178556");
    }
    // No 0x0D after the descriptors and no end marker.
    {
        Rows rows = dbftest::ReadRows(Corpus("albfernandez-javadbf/continents_no_header_record_terminator.dbf"));
        ASSERT_EQ(rows.size(), 7u);
        EXPECT_EQ(rows[0][0], "s:North America");
        EXPECT_EQ(rows[6][0], "s:Antarctica");
    }
    // A header length that leaves out the VFP backlink: records found anyway, read-only.
    {
        auto d = OpenDbf(Corpus("albfernandez-javadbf/myfileafter-corrupted.dbf"), DbfFamily::dBASE);
        EXPECT_TRUE(d->ReadOnly());
        Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "n:702");
        EXPECT_EQ(rows[0][3], "d:2017-05-02");
        EXPECT_EQ(rows[0][11], "s:LPG");
    }
    // Deletion bytes of 0x00 are live records; Mazovia has no converter here,
    // so the table opens read-only.
    {
        auto d = OpenDbf(Corpus("infused-dbf/mazovia.dbf"), DbfFamily::dBASE);
        EXPECT_TRUE(d->ReadOnly());
        Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][0], "s:2020-01-04");
        EXPECT_EQ(rows[0][1], "s:English");
    }
}

TEST(DbfCorpus, MissingMemoFileIsAClearError) {
    VARNOCK_REQUIRE_CORPUS();
    try {
        OpenDbf(Corpus("olemb-dbfread/no_memofile.dbf"), DbfFamily::dBASE);
        FAIL() << "opened without its memo file";
    } catch (const Error& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("no_memofile.fpt"), std::string::npos) << m;
        EXPECT_NE(m.find("missing"), std::string::npos) << m;
    }
}

TEST(DbfCorpus, DatabaseContainerReadsWithItsDctMemo) {
    VARNOCK_REQUIRE_CORPUS();
    auto d = OpenDbf(Corpus("infused-dbf/foxprodb/FOXPRO-DB-TEST.DBC"), DbfFamily::FoxPro);
    EXPECT_TRUE(d->ReadOnly());
    Rows rows = dbftest::ReadRows(*d);
    EXPECT_EQ(rows.size(), 56u);
    EXPECT_EQ(rows[2][3], "s:StoredProceduresSource");
    EXPECT_EQ(rows[2][5].substr(0, 18), "s:FUNCTION NewID(t");
}

// Tables whose header names no code page are read in 1251 unless their text
// is plainly DOS text: Russian DOS text reads as cp866, Western as cp850.
TEST(DbfCorpus, UnmarkedTablesOfDosTextReadInTheirDosCodePage) {
    VARNOCK_REQUIRE_CORPUS();
    struct Case {
        const char* file;
        int field;
        const char* first;
        int codePage;
    } cases[] = {
        {"luads-php-xbase/cbrf_122019N1.dbf", 1, "s:АО ЮниКредит Банк", 866},
        {"infused-dbf/dbase_f5.dbf", 13, "s:baix penedès", 850},
        {"harbour-core/test.dbf", 0, "s:Homer", 1251},
        {"infused-dbf/cp1251.dbf", 1, "s:амбулаторно-поликлиническое", 1251},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto d = OpenDriver(Corpus(""), c.file);
        EXPECT_EQ(d->Codepage().Number(), c.codePage);
        Rows rows = dbftest::ReadRows(*d);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0][size_t(c.field)], c.first);
    }
}

TEST(DbfCorpus, OpenDriverChoosesTheFamilyAndFailsClearly) {
    VARNOCK_REQUIRE_CORPUS();
    // The FoxPro family is chosen by the .fpt beside the table; the version
    // byte still decides how it reads.
    auto d = OpenDriver(Corpus("infused-dbf/") , "dbase_f5.dbf");
    EXPECT_EQ(d->SlotCount(), 975u);
    EXPECT_THROW(OpenDbf("", DbfFamily::dBASE), Error);
    try {
        OpenDbf(Corpus("nothing-here.dbf"), DbfFamily::dBASE);
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("nothing-here.dbf"), std::string::npos);
    }
}

// Every table of the corpus either opens and tells what it is and, when it
// is read-only, why; or is refused with a message naming it.
TEST(DbfCorpus, EveryTableSaysWhatItIsAndWhyItIsReadOnly) {
    VARNOCK_REQUIRE_CORPUS();
    int opened = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Corpus(""))) {
        std::string ext = entry.path().extension().string();
        if (ext != ".dbf" && ext != ".DBF") continue;
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        std::unique_ptr<TableDriver> d;
        try {
            d = OpenDbf(path, DbfFamily::dBASE);
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            continue;
        }
        ++opened;
        TableFacts f = d->Facts();
        EXPECT_FALSE(f.Format.empty());
        EXPECT_LE(f.RecordsPresent, f.RecordsAnnounced);
        EXPECT_EQ(f.RecordLength, d->RecordSize());
        EXPECT_EQ(d->ReadOnly(), !d->ReadOnlyReasons().empty());
        for (const auto& field : d->Fields()) EXPECT_FALSE(field.StoredType.empty()) << field.Name;
    }
    EXPECT_GT(opened, 0);
}

TEST(DbfCorpus, AShapefileTableWithoutFieldsOpensWithItsRecords) {
    VARNOCK_REQUIRE_CORPUS();
    // A shapefile table whose header describes no field at all: dbfread and
    // GDAL read its one record, and so does Varnock, read-only.
    auto d = OpenDbf(Corpus("infused-dbf/polygon.dbf"), DbfFamily::dBASE);
    EXPECT_TRUE(d->Fields().empty());
    EXPECT_EQ(d->SlotCount(), 1u);
    EXPECT_TRUE(d->ReadOnly());
    EXPECT_EQ(d->ReadOnlyReasons(), std::vector<std::string>{"the table has no fields"});
}

}  // namespace
