// Tables written by python3-dbf and Perl XBase read right here; tables
// changed here read right there; refused values; crash safety; record locks.
#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <filesystem>
#include <stdexcept>

#include "engine/xbase/dbf.h"
#include "engine/table/driver.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;
using dbftest::Fixture;
using dbftest::MakePeerTable;
using dbftest::Rows;

namespace {

// Perl XBase's view: NAME|AGE|SAL|BORN|OK|NOTE of every live record, text decoded.
const char* kPerlReader = R"PL(
use XBase; use Encode; binmode STDOUT, ':utf8';
my ($file, $enc) = @ARGV;
my $t = XBase->new(name => $file) or die XBase->errstr;
for my $i (0 .. $t->last_record) {
    my ($del, @v) = $t->get_record($i);
    die $t->errstr unless defined $del;
    next if $del;
    my @o = map { defined $_ ? $_ : '~' } @v[0..5];
    $o[0] = decode($enc, $o[0]); $o[0] =~ s/\s+$//;
    $o[5] = decode($enc, $o[5]);
    print join('|', @o), "\n";
}
)PL";


// kind picks the writer for MakePeerTable: "db3", "fp" and "vfp" go to python3-dbf, and
// "perl3"/"perl4" go to Perl XBase with the digit after "perl" as its version. cp is a Python code
// page name whose number starts at its third character.
struct PeerTable {
    const char* kind;
    const char* cp;
};

class DbfPeerTables : public ::testing::TestWithParam<PeerTable> {};

// Opens the peer's table with the dBASE family and expects it to be writable. It checks the code
// page taken from the header and each written value, then requires dbfread to produce the same
// rows.
TEST_P(DbfPeerTables, ReadsWhatThePeerWrote) {
    Fixture fx;
    MakePeerTable(GetParam().kind, GetParam().cp, fx);
    auto d = OpenDbf(fx.path, DbfFamily::dBASE);
    EXPECT_FALSE(d->ReadOnly());
    // "cp1251".substr(2) gives "1251", the number that Codepage() and DbfreadRows expect.
    int cp = std::stoi(std::string(GetParam().cp).substr(2));
    EXPECT_EQ(d->Codepage().Number(), cp);
    Rows rows = dbftest::ReadRows(*d);
    ASSERT_EQ(rows.size(), 3u);
    std::string memo;
    for (int i = 0; i < 80; ++i) memo += "Заметка ";
    while (memo.back() == ' ') memo.pop_back();
    EXPECT_EQ(rows[0][0], "s:Пётр");
    EXPECT_EQ(rows[0][1], "n:42");
    EXPECT_EQ(rows[0][2], "n:1234.5");
    EXPECT_EQ(rows[0][3], "d:2001-02-03");
    EXPECT_EQ(rows[0][4], "b:T");
    EXPECT_TRUE(rows[0][5] == "s:" + memo || rows[0][5] == "s:" + memo + " ") << rows[0][5];
    EXPECT_EQ(rows[1][0], "s:Ann");
    EXPECT_EQ(rows[1][2], "n:-3.25");
    EXPECT_EQ(rows[1][3], "~");
    EXPECT_EQ(rows[1][5], "~");
    EXPECT_EQ(rows[2][0], "s:Жанна");
    EXPECT_EQ(rows[2][5], "s:КОРОТКО");
    // Only the vfp layout has the extra CNT I, PR Y, TS T, DB B and NUL C(5) NULL columns 6 to 10.
    // NUL is None in record 0 and "abc" in record 1.
    if (std::string(GetParam().kind) == "vfp") {
        EXPECT_EQ(rows[0][6], "n:7");
        EXPECT_EQ(rows[0][7], "n:12.5");
        EXPECT_EQ(rows[0][8], "t:2020-01-02T03:04:05");
        EXPECT_EQ(rows[0][9], "n:2.25");
        EXPECT_EQ(rows[0][10], "~");
        EXPECT_EQ(rows[1][10], "s:abc");
    }
    // And dbfread agrees on every value.
    Rows peer;
    std::string err;
    ASSERT_TRUE(dbftest::DbfreadRows(fx.path, cp, peer, &err)) << err;
    // Trims trailing spaces of the memo column in both row sets. Each value keeps its "s:" or "~"
    // prefix, so find_last_not_of never returns npos here.
    for (auto* r : {&rows, &peer})
        for (auto& row : *r) row[5].erase(row[5].find_last_not_of(' ') + 1);  // memo padding differs by writer
    // Compares whole rows, so column count and record order must match too. The dbfread script
    // leaves out the _nullflags column, keeping vfp rows at eleven values.
    EXPECT_EQ(rows, peer);
}

// Changes the table here: update with a new memo, append, delete.
void EditTable(TableDriver& d) {
    // 200 copies of "Новая " plus "конец" make a memo longer than the original one of 80 words.
    std::string memo;
    for (int i = 0; i < 200; ++i) memo += "Новая ";
    FieldChanges ch(d.Fields().size());
    ch[0] = Value::MakeText("Ёлка");
    ch[2] = Value::MakeFloat(99.99);
    ch[3] = Value::MakeDate(DayNumber(2024, 2, 29));
    ch[5] = Value::MakeText(memo + "конец");
    d.Lock(0);
    d.Update(0, ch);
    d.Unlock(0);
    FieldChanges add(d.Fields().size());
    add[0] = Value::MakeText("Новый");
    add[1] = Value::MakeInt(-12);
    add[4] = Value::MakeBool(false);
    add[5] = Value::MakeText("строка\r\nвторая");
    // The fixture holds three records in slots 0 to 2, so the new one takes slot 3.
    EXPECT_EQ(d.Append(add), 3u);
    // Deleting "Ann" leaves three live rows (Ёлка, Жанна, Новый), and readers skip the deleted
    // one.
    d.Delete(1);
}

// Edits the peer's table here, then checks our own reading, dbfread's reading and, except for vfp,
// Perl XBase's reading.
TEST_P(DbfPeerTables, PeersReadOurEdits) {
    Fixture fx;
    MakePeerTable(GetParam().kind, GetParam().cp, fx);
    int cp = std::stoi(std::string(GetParam().cp).substr(2));
    {
        // The block ends this driver's life before any reader opens the file again.
        auto d = OpenDbf(fx.path, DbfFamily::dBASE);
        EditTable(*d);
    }
    Rows ours = dbftest::ReadRows(fx.path);
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0][0], "s:Ёлка");
    EXPECT_EQ(ours[0][2], "n:99.99");
    EXPECT_EQ(ours[0][3], "d:2024-02-29");
    // "конец" is five Cyrillic letters of two UTF-8 bytes each, hence the last 10 bytes.
    EXPECT_EQ(ours[0][5].substr(ours[0][5].size() - 10), "конец");
    EXPECT_EQ(ours[1][0], "s:Жанна");
    EXPECT_EQ(ours[2][0], "s:Новый");
    EXPECT_EQ(ours[2][1], "n:-12");
    EXPECT_EQ(ours[2][3], "~");
    // Canon escapes CR and LF, so the expected text holds a backslash followed by r and n.
    EXPECT_EQ(ours[2][5], "s:строка\\r\\nвторая");

    Rows peer;
    std::string err;
    ASSERT_TRUE(dbftest::DbfreadRows(fx.path, cp, peer, &err)) << err;
    EXPECT_EQ(ours, peer);

    std::string kind = GetParam().kind;
    if (kind == "vfp") return;  // Perl XBase reads no Visual FoxPro tables
    std::string out;
    // The Perl reader gets the code page name itself, such as "cp1251", which Encode's decode
    // accepts.
    ASSERT_EQ(dbftest::RunScript("perl", kPerlReader, &out, fx.path + " " + GetParam().cp), 0) << out;
    auto lines = dbftest::SplitRows(out);
    ASSERT_GE(out.size(), 10u);
    // Perl prints NAME|AGE|SAL|BORN|OK|NOTE with dates as YYYYMMDD, logicals as 1/0 and undefined
    // values as "~". AGE is 42 because the update left it unset.
    EXPECT_NE(out.find("Ёлка|42|99.99|20240229|1|Новая Новая"), std::string::npos) << out;
    // The updated memo ends with "конец", and the next line printed is Жанна because Ann's deleted
    // record is skipped.
    EXPECT_NE(out.find("конец\nЖанна|7|"), std::string::npos) << out;
    // SAL and BORN were never set on the appended record, so Perl sees them undefined. The memo
    // keeps its raw CR LF.
    EXPECT_NE(out.find("Новый|-12|~|~|0|строка\r\nвторая\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Ann"), std::string::npos) << out;
}

// Ten writer and code page pairs. The name generator turns each into a test name such as
// "db3_cp1251".
INSTANTIATE_TEST_SUITE_P(Writers, DbfPeerTables,
                         ::testing::Values(PeerTable{"db3", "cp1251"}, PeerTable{"db3", "cp866"},
                                           PeerTable{"fp", "cp1251"}, PeerTable{"fp", "cp866"},
                                           PeerTable{"vfp", "cp1251"}, PeerTable{"vfp", "cp866"},
                                           PeerTable{"perl3", "cp1251"}, PeerTable{"perl3", "cp866"},
                                           PeerTable{"perl4", "cp1251"}, PeerTable{"perl4", "cp866"}),
                         [](const auto& info) {
                             return std::string(info.param.kind) + "_" + info.param.cp;
                         });

// ---------------------------------------------------------------------------

TEST(DbfValues, RefusedWithAClearMessage) {
    Fixture fx;
    MakePeerTable("vfp", "cp866", fx);
    auto d = OpenDbf(fx.path, DbfFamily::FoxPro);
    // Fields: NAME C20, AGE N3, SAL N10.2, BORN D, OK L, NOTE M, CNT I, PR Y, TS T, DB B, NUL C5 null
    struct Case {
        int field;
        Value value;
        // Matched as a substring of the error text.
        const char* message;  // a part of it
    };
    // Each case breaks one rule of its field. 21 characters exceed NAME's 20, and "€" has no cp866
    // code. AGE N3.0 cannot hold 1000 or -100, which need four characters, while -99 fits. SAL
    // N10.2 cannot hold 12345678.5, which needs 11 characters. 2^31 is one past the largest signed
    // 32-bit CNT value. PR allows 4 decimals, and 0.00001 has five.
    std::vector<Case> cases = {
        {0, Value::MakeText("123456789012345678901"), "too long for field NAME: 21 characters, at most 20"},
        {0, Value::MakeText("€uro"), "\"€\" cannot be stored in field NAME (code page 866)"},
        {0, Value::MakeInt(5), "Field NAME takes text"},
        {1, Value::MakeInt(1000), "does not fit in field AGE (N3.0)"},
        {1, Value::MakeInt(-100), "does not fit in field AGE"},
        {1, Value::MakeFloat(1.5), "takes whole numbers"},
        {2, Value::MakeFloat(1.005), "more decimal places than field SAL allows (2)"},
        {2, Value::MakeFloat(12345678.5), "does not fit in field SAL (N10.2)"},
        {2, Value::MakeText("12"), "Field SAL takes numbers"},
        {3, Value::MakeText("2020-01-01"), "Field BORN takes dates"},
        {4, Value::MakeInt(1), "Field OK takes logical values"},
        {6, Value::MakeInt(int64_t(1) << 31), "does not fit in field CNT"},
        {7, Value::MakeFloat(0.00001), "more decimal places than field PR allows (4)"},
        {8, Value::MakeBool(true), "Field TS takes dates and times"},
    };
    // CheckValue must throw Error for each case; returning normally records a failure naming the
    // expected message.
    for (auto& c : cases) {
        try {
            d->CheckValue(c.field, c.value);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // What fits is accepted, to the last place.
    d->CheckValue(0, Value::MakeText("12345678901234567890"));
    d->CheckValue(1, Value::MakeInt(-99));
    // -999999.99 is exactly ten characters, filling N10.2.
    d->CheckValue(2, Value::MakeFloat(-999999.99));
    // 0.1 + 0.2 is 0.30000000000000004 as a double and must still pass as 0.3 for two decimal
    // places.
    d->CheckValue(2, Value::MakeFloat(0.1 + 0.2));  // binary noise is not a decimal place
    d->CheckValue(10, Value::MakeNull());
    // A refused Update changes nothing.
    std::string before = testutil::ReadFileBytes(fx.path);
    FieldChanges ch(d->Fields().size());
    ch[0] = Value::MakeText("ok");
    ch[1] = Value::MakeInt(5000);
    // NAME is valid but AGE is not. The byte comparison below shows that even the valid change was
    // not written.
    EXPECT_THROW(d->Update(0, ch), Error);
    EXPECT_EQ(testutil::ReadFileBytes(fx.path), before);
}

TEST(DbfValues, VfpNullsVarcharsAndAutoincrementRoundTrip) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    std::string path = dir.File("TEST.DBF");
    // The table and its .FPT memo file are copied together, so writes touch only the temporary
    // copies.
    testutil::CopyFile(testutil::CorpusPath("dbf/Valentin-Kaiser-go-dbase/TEST.DBF"), path);
    testutil::CopyFile(testutil::CorpusPath("dbf/Valentin-Kaiser-go-dbase/TEST.FPT"), dir.File("TEST.FPT"));
    auto d = OpenDbf(path, DbfFamily::FoxPro);
    ASSERT_FALSE(d->ReadOnly());
    FieldChanges add(d->Fields().size());
    add[1] = Value::MakeText("NEW");
    // The length is given explicitly because the bytes include a zero, which Canon then shows as
    // "x:010200".
    add[13] = Value::MakeBytes(std::string("\x01\x02\x00", 3));
    add[14] = Value::MakeText("short");
    add[15] = Value::MakeText("0123456789");  // exactly the width
    add[12] = Value::MakeBytes(std::string(300, '\xAB'));
    uint32_t slot = d->Append(add);
    // A second driver reopens the file to read back what the first one appended.
    auto again = OpenDbf(path, DbfFamily::FoxPro);
    std::vector<uint8_t> rec(again->RecordSize());
    ASSERT_TRUE(again->ReadRecord(slot, rec.data()));
    EXPECT_EQ(dbftest::Canon(again->GetValue(rec.data(), 0)), "n:3");  // the counter said 3 was next
    EXPECT_EQ(dbftest::Canon(again->GetValue(rec.data(), 13)), "x:010200");
    EXPECT_EQ(dbftest::Canon(again->GetValue(rec.data(), 14)), "s:short");
    EXPECT_EQ(dbftest::Canon(again->GetValue(rec.data(), 15)), "s:0123456789");
    EXPECT_EQ(again->GetValue(rec.data(), 12).s, std::string(300, '\xAB'));
    // Field 2 was never set; it may read back as null or as a float.
    EXPECT_TRUE(again->GetValue(rec.data(), 2).IsNull() || again->GetValue(rec.data(), 2).kind == Value::Float);
    // Making a nullable field blank sets its null bit.
    FieldChanges ch(d->Fields().size());
    ch[14] = Value::MakeNull();
    // Only field 14 is in the changes, so field 15 must keep its value.
    again->Update(slot, ch);
    ASSERT_TRUE(again->ReadRecord(slot, rec.data()));
    EXPECT_TRUE(again->GetValue(rec.data(), 14).IsNull());
    EXPECT_EQ(dbftest::Canon(again->GetValue(rec.data(), 15)), "s:0123456789");
    // The next append takes the next number.
    EXPECT_EQ(again->Append(FieldChanges(d->Fields().size())), slot + 1);
    ASSERT_TRUE(again->ReadRecord(slot + 1, rec.data()));
    EXPECT_EQ(dbftest::Canon(again->GetValue(rec.data(), 0)), "n:4");
}

TEST(DbfValues, ReadOnlyTablesRefuseWrites) {
    VARNOCK_REQUIRE_CORPUS();
    testutil::TempDir dir;
    std::string path = dir.File("cp1251.dbf");
    testutil::CopyFile(testutil::CorpusPath("dbf/infused-dbf/cp1251.dbf"), path);
    std::string before = testutil::ReadFileBytes(path);
    // The header of this corpus table flags a structural .cdx, so the driver opens it read-only.
    // Append and Delete then throw and the file stays byte for byte the same.
    auto d = OpenDbf(path, DbfFamily::dBASE);  // structural .cdx flagged in the header
    ASSERT_TRUE(d->ReadOnly());
    EXPECT_THROW(d->Append(FieldChanges(d->Fields().size())), Error);
    EXPECT_THROW(d->Delete(0), Error);
    EXPECT_EQ(testutil::ReadFileBytes(path), before);
    // An index file beside a table makes it read-only too, whatever its case.
    std::string p2 = dir.File("t.dbf");
    testutil::CopyFile(testutil::CorpusPath("dbf/emelhu-NDbfReaderEx/TEST3C.DBF"), p2);
    EXPECT_FALSE(OpenDbf(p2, DbfFamily::dBASE)->ReadOnly());
    // An upper-case index name beside a lower-case table still makes the next open read-only.
    testutil::WriteFileBytes(dir.File("T.NTX"), "x");
    EXPECT_TRUE(OpenDbf(p2, DbfFamily::dBASE)->ReadOnly());
}

// ---------------------------------------------------------------------------

TEST(DbfLocks, TwoDriversOnOneFileConflictOnTheSameRecordOnly) {
    for (const char* kind : {"db3", "fp"}) {
        Fixture fx;
        MakePeerTable(kind, "cp1251", fx);
        // Two independent drivers on the same file; their locks on one record conflict.
        auto a = OpenDbf(fx.path, DbfFamily::dBASE);
        auto b = OpenDbf(fx.path, DbfFamily::dBASE);
        a->Lock(1);
        try {
            b->Lock(1);
            ADD_FAILURE() << "second lock on record 1 granted";
        } catch (const Error& e) {
            // The refusal's text must equal kRecordLocked exactly.
            EXPECT_STREQ(e.what(), kRecordLocked);
        }
        b->Lock(2);  // another record is free
        // b already holds record 2.
        EXPECT_THROW(a->Lock(2), Error);
        a->Unlock(1);
        b->Lock(1);
        // Appends by the other driver show after a refresh.
        a->Append(FieldChanges(a->Fields().size()));
        // The fixture has three records. b's count stays 3 until Refresh shows the record a
        // appended.
        EXPECT_EQ(b->SlotCount(), 3u);
        b->Refresh();
        EXPECT_EQ(b->SlotCount(), 4u);
    }
}

}  // namespace
