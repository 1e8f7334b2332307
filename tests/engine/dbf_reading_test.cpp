// Reading dBASE / FoxPro tables exactly: the code page (mark, .cpg file,
// guess, the user's choice), numbers as their stored digits, and the reasons
// and facts a table reports about itself.
#include <gtest/gtest.h>

#include <iconv.h>
#include <unistd.h>

#include <algorithm>

#include "engine/core/codepage.h"
#include "engine/xbase/dbf_header.h"
#include "engine/table/driver.h"
#include "engine/table/table.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;
using dbftest::FieldSpec;
using dbftest::MakeTable;

namespace {

// Encodes the UTF-8 text into the given code page's bytes through CodePage::FromUtf8; a conversion
// that fails marks the test failed but still returns whatever out holds.
std::string In(int codePage, const std::string& utf8) {
    std::string out;
    EXPECT_TRUE(CodePage::Get(codePage).FromUtf8(utf8, out)) << utf8 << " in " << codePage;
    return out;
}

// A one-field table of names; ldid 0 leaves the code page unmarked.
std::string Names(const std::vector<std::string>& values, uint8_t ldid = 0) {
    // Each record starts with a blank deletion flag, so every name is a live record.
    std::vector<std::string> records;
    for (auto& v : values) records.push_back(" " + v);
    return MakeTable(0x03, {{"NAME", 'C', 30}}, records, ldid);
}

// The temporary folder comes first among the members, so it already exists when path is built from
// it in the constructor's initializer list.
struct OnDisk {
    testutil::TempDir dir;
    std::string path;
    explicit OnDisk(const std::string& bytes, const std::string& name = "t.dbf") : path(dir.File(name)) {
        testutil::WriteFileBytes(path, bytes);
    }
    // Writes a companion file (a .cpg, an index) into the same folder; it must come before Open,
    // since the driver only sees what is on disk when it opens.
    void Beside(const std::string& name, const std::string& bytes) const {
        testutil::WriteFileBytes(dir.File(name), bytes);
    }
    // Always opens as the dBASE family; the options carry the user's chosen code page, if any.
    std::unique_ptr<TableDriver> Open(const OpenOptions& o = {}) const { return OpenDbf(path, DbfFamily::dBASE, o); }
    // Opens it in a Table with the comma settings (dd.MM.yyyy, HH:mm:ss).
    void OpenIn(Table& table) const {
        table.SetDatabaseName(dir.Path() + "/");
        // The table name is the path with the folder and its slash cut off, e.g. "t.dbf".
        table.SetTableName(path.substr(dir.Path().size() + 1));
        table.Settings = RegionalSettings();
        table.Open();
    }
};

std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (auto& s : v) out += s + "\n";
    return out;
}

TEST(DbfCodePage, UnmarkedTextIsGuessedByItsLetters) {
    struct Case {
        const char* what;
        int writtenIn;  // 65001: the text as it is
        std::vector<std::string> text;
    } cases[] = {
        {"UTF-8 Russian and German", 65001, {"Привет, мир", "Müller Straße", "plain"}},
        {"Russian DOS text", 866, {"Иванов Иван Петрович", "Сидорова Анна", "Москва, ул. Ленина"}},
        {"Western DOS text", 850, {"Café crème", "baix penedès", "Müller", "Zürich"}},
        {"Windows Cyrillic", 1251, {"Петров Пётр", "Сидорова Анна", "Санкт-Петербург"}},
        {"Windows Latin-1", 1252, {"Müller", "Café", "Señor Núñez", "Straße"}},
    };
    // Each case is written in its own code page and must be guessed back as that very number,
    // 65001 included, and read back as the original text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> bytes;
        // The literals are UTF-8 already, so 65001 writes them unchanged.
        for (auto& t : c.text) bytes.push_back(c.writtenIn == 65001 ? t : In(c.writtenIn, t));
        OnDisk t(Names(bytes));
        auto d = t.Open();
        EXPECT_EQ(d->Codepage().Number(), c.writtenIn);
        EXPECT_EQ(d->Facts().CodePageFrom, CodePageSource::Guessed);
        dbftest::Rows rows = dbftest::ReadRows(*d);
        ASSERT_EQ(rows.size(), c.text.size());
        // ReadRows tags text values with "s:" and numbers with "n:".
        for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r][0], "s:" + c.text[r]);
    }
}

TEST(DbfCodePage, UtfEightNeedsEveryHighByteInASequence) {
    using V = std::vector<std::string_view>;
    // A writer that cut text to the field's width in bytes leaves a sequence
    // cut short at the end of a value: still UTF-8.
    EXPECT_EQ(GuessCodePage(V{"Привет", std::string_view("Мир\xD0", 7)}), 65001);
    // One Latin-1 word among UTF-8 ones: not UTF-8.
    EXPECT_NE(GuessCodePage(V{"Привет", "\xE9t\xE9 caf\xE9"}), 65001);
    // Plain ASCII gives the guesser nothing to decide on, so it returns 0.
    EXPECT_EQ(GuessCodePage(V{"plain", "ascii"}), 0);
}

// Text in UTF-8 reads as the system's converter reads it, well formed or not.
TEST(DbfCodePage, UtfEightTextReadsAsTheConverterReadsIt) {
    // A reference reading from the system's iconv: on an invalid or unfinished sequence it writes
    // U+FFFD, steps over one byte and goes on, so "a\xD0" becomes "a" followed by U+FFFD.
    auto converted = [](const std::string& bytes) {
        iconv_t cd = iconv_open("UTF-8", "UTF-8");
        std::string out;
        char* in = const_cast<char*>(bytes.data());
        size_t left = bytes.size();
        while (left > 0) {
            char buf[64];
            char* o = buf;
            size_t room = sizeof buf;
            size_t r = iconv(cd, &in, &left, &o, &room);
            out.append(buf, size_t(o - buf));
            // E2BIG only means the 64-byte buffer is full; the loop drains it and calls iconv
            // again without skipping input.
            if (r == size_t(-1) && errno != E2BIG) {
                AppendUtf8(0xFFFD, out);
                ++in;
                --left;
            }
        }
        iconv_close(cd);
        return out;
    };
    // Well-formed text next to overlong forms, surrogates, values past U+10FFFF, cut sequences,
    // stray continuation bytes and the old 5- and 6-byte forms.
    const std::vector<std::string> cases = {
        "plain", "\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80",
        "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
        "a\xD0", "a\xE2\x82", "\x80\xBF", "\xFE\xFF", "\xEF\xBF\xBD", "\xC2\x80\xDF\xBF",
        "\xEE\x80\x80\xEF\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "x\xE2\x28\xA1y",
        "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80", "ok \xF7\xBF\xBF\xBF ok",
    };
    const CodePage& utf8 = CodePage::Get(65001);
    for (const std::string& c : cases) EXPECT_EQ(utf8.ToUtf8(c), converted(c)) << testing::PrintToString(c);
}

TEST(DbfCodePage, AMarkAlwaysWinsOverTheText) {
    // Russian DOS text in a table marked 1252 reads as 1252: never re-guessed.
    OnDisk t(Names({In(866, "Иванов Иван"), In(866, "Сидорова Анна")}, 0x03));
    auto d = t.Open();
    EXPECT_EQ(d->Codepage().Number(), 1252);
    EXPECT_EQ(d->Facts().CodePageFrom, CodePageSource::Marked);
    // Plain ASCII and no mark: nothing to guess from.
    OnDisk plain(Names({"Anna", "Boris"}));
    auto p = plain.Open();
    EXPECT_EQ(p->Facts().CodePageFrom, CodePageSource::Default);
    // With neither a mark nor letters to guess from, the code page is the system's ANSI one.
    EXPECT_EQ(p->Codepage().Number(), CodePage::Ansi().Number());
}

TEST(DbfCodePage, NamesInCpgFilesAndOptions) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {
        {"UTF-8", 65001},     {"utf8\r\n", 65001},  {"1252", 1252},     {"ANSI 1251", 1251},
        {"CP1251", 1251},     {" cp866 ", 866},     {"OEM 866", 866},   {"Windows-1250", 1250},
        {"88591", 28591},     {"8859-5", 28595},    {"ISO-8859-15", 28605}, {"ISO88592", 28592},
        {"KOI8-R", 20866},    {"koi8-u", 21866},    {"IBM850", 850},    {"LATIN1", 28591},
        {"", 0},              {"garbage", 0},       {"ANSI", 0},        {"8859-99", 0},
    };
    // Empty, unknown, bare "ANSI" and unknown ISO part names all give 0, meaning no code page.
    for (const Case& c : cases) EXPECT_EQ(CodePageFromName(c.name), c.number) << c.name;
    // The ISO and KOI8 numbers the names map to must also have working converters.
    for (int n : {28591, 28595, 28605, 20866}) EXPECT_TRUE(CodePage::Get(n).Convertible()) << n;
}

TEST(DbfCodePage, CpgFileBesideTheTableWinsOverTheMark) {
    // GIS programs mark 1252 in the header and write the real code page in the .cpg.
    OnDisk t(Names({In(1251, "Петров Пётр")}, 0x03), "roads.dbf");
    t.Beside("roads.cpg", "ANSI 1251\n");
    auto d = t.Open();
    EXPECT_EQ(d->Codepage().Number(), 1251);
    EXPECT_EQ(d->Facts().CodePageFrom, CodePageSource::CpgFile);
    EXPECT_EQ(dbftest::ReadRows(*d)[0][0], "s:Петров Пётр");
    EXPECT_FALSE(d->ReadOnly()) << Joined(d->ReadOnlyReasons());
    // GDAL reads the table the same way.
    std::string peer;
    // The GDAL comparison runs only where ogrinfo is installed; otherwise it is skipped without
    // failing.
    if (testutil::RunCommand("command -v ogrinfo >/dev/null") == 0) {
        ASSERT_EQ(testutil::RunCommand("ogrinfo -q -al '" + t.path + "' 2>&1", &peer), 0) << peer;
        EXPECT_NE(peer.find("NAME (String) = Петров Пётр"), std::string::npos) << peer;
    }
    // The user's choice wins over both.
    auto chosen = t.Open(OpenOptions{866, {}});
    EXPECT_EQ(chosen->Codepage().Number(), 866);
    EXPECT_EQ(chosen->Facts().CodePageFrom, CodePageSource::Chosen);
    // A .cpg that names nothing known leaves the table unwritable, and says so.
    t.Beside("roads.cpg", "MY OWN ENCODING");
    auto unknown = t.Open();
    EXPECT_TRUE(unknown->ReadOnly());
    EXPECT_NE(Joined(unknown->ReadOnlyReasons()).find("roads.cpg names a code page"), std::string::npos);
}

TEST(DbfCodePage, ChosenCodePageReadsAndWritesTextButLeavesTheMark) {
    OnDisk t(Names({In(866, "Иванов")}, 0x03));
    auto d = t.Open(OpenOptions{866, {}});
    EXPECT_EQ(dbftest::ReadRows(*d)[0][0], "s:Иванов");
    FieldChanges ch(1);
    ch[0] = Value::MakeText("Ёлкин");
    d->Update(0, ch);
    d.reset();
    std::string bytes = testutil::ReadFileBytes(t.path);
    // Byte 29 of the header is the language driver mark; choosing a code page at open must not
    // rewrite it.
    EXPECT_EQ(uint8_t(bytes[29]), 0x03);  // still marked 1252
    // First record: 32-byte header, one 32-byte field descriptor and the 0x0D terminator make 65;
    // the +1 below steps over the deletion flag.
    const size_t rec = 32 + 32 + 1;
    // Five letters in a single-byte code page take five bytes.
    EXPECT_EQ(bytes.substr(rec + 1, 5), In(866, "Ёлкин"));
}

TEST(DbfCodePage, ACodePageWithoutConverterIsNamedAndReadOnly) {
    const CodePage& cp = CodePage::Get(620);  // Mazovia: no iconv converter
    if (cp.Convertible()) GTEST_SKIP() << "this iconv converts code page 620";
    EXPECT_EQ(cp.Number(), 620);
    // A byte with no conversion reads as U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(cp.ToUtf8("ab\x86"), "ab\xEF\xBF\xBD");
    std::string out;
    EXPECT_FALSE(cp.FromUtf8("ä", out));
    // The test expects the driver to read mark 0x69 as code page 620.
    OnDisk t(Names({"Anna\x86"}, 0x69));
    auto d = t.Open();
    EXPECT_EQ(d->Codepage().Number(), 620);
    EXPECT_TRUE(d->ReadOnly());
    EXPECT_NE(Joined(d->ReadOnlyReasons()).find("no converter for code page 620"), std::string::npos);
}

// A VFP table whose backlink names a database container.
std::string BoundToContainer() {
    std::string b = MakeTable(0x30, {{"NAME", 'C', 10}}, {" Anna"}, 0x03, true);
    // The backlink text is written right after the header, the one field descriptor and the
    // terminator.
    std::memcpy(&b[32 + 32 + 1], "..\\data.dbc", 11);
    return b;
}

TEST(DbfReasons, EveryReadOnlyTableSaysWhy) {
    std::string truncated = MakeTable(0x03, {{"NAME", 'C', 10}}, {" Anna", " Boris", " Clara"}, 0x03);
    // Records are 11 bytes (flag plus NAME 10); cutting 12 bytes drops the last record and the
    // end-of-file byte, leaving 2 of 3 announced.
    truncated.resize(truncated.size() - 12);
    std::string oneShort = MakeTable(0x03, {{"NAME", 'C', 10}, {"QTY", 'N', 4}}, {" Anna      12", " Boris       3"}, 0x03);
    oneShort[10] = char(14);  // the fields take 15 bytes with the deletion flag
    std::string sql = MakeTable(0x43, {{"NAME", 'C', 10}}, {" Anna"}, 0x03);
    std::string flagged = MakeTable(0x30, {{"NAME", 'C', 10}}, {" Anna"}, 0x03, true);
    // Bit 0 of byte 28 announces a structural index, which is not written beside the table.
    flagged[28] = 0x01;
    struct Case {
        const char* what;
        std::string bytes;
        std::string besideName;
        const char* reason;
    } cases[] = {
        {"empty index beside", Names({"Anna"}, 0x03), "t.cdx", "t.cdx is damaged"},
        {"unknown type", MakeTable(0x03, {{"NAME", 'C', 10}, {"ODD", 'X', 3}}, {" Anna"}, 0x03), "",
         "unknown column type 'X' in field ODD"},
        {"VFP double of width 10", MakeTable(0x30, {{"NAME", 'C', 10}, {"RATE", 'B', 10}}, {" Anna"}, 0x03, true), "",
         "field RATE of type 'B' has a width of 10"},
        {"truncated", truncated, "", "the file holds fewer records than its header announces"},
        {"bound", BoundToContainer(), "", "the table belongs to a database container"},
        {"record length one short", oneShort, "", "record length"},
        {"SQL table", sql, "", "dBASE IV SQL"},
        {"structural index announced but missing", flagged, "", "the header announces a structural index t.cdx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnDisk t(c.bytes);
        // The companion is written empty, so an index file of zero bytes sits beside the table.
        if (!c.besideName.empty()) t.Beside(c.besideName, "");
        auto d = t.Open();
        EXPECT_TRUE(d->ReadOnly());
        EXPECT_NE(Joined(d->ReadOnlyReasons()).find(c.reason), std::string::npos) << Joined(d->ReadOnlyReasons());
    }
    OnDisk clean(Names({"Anna"}, 0x03));
    auto d = clean.Open();
    EXPECT_FALSE(d->ReadOnly());
    EXPECT_TRUE(d->ReadOnlyReasons().empty()) << Joined(d->ReadOnlyReasons());
    // Root ignores file permissions, so the read-only-by-mode check runs only for other users.
    if (geteuid() != 0) {
        chmod(clean.path.c_str(), 0444);
        auto ro = clean.Open();
        EXPECT_EQ(Joined(ro->ReadOnlyReasons()), "t.dbf is not writable\n");
    }
}

TEST(DbfReasons, OddWidthsAndLengthsReadWithTheFieldsLayout) {
    // A VFP B column of another width than 8 is no double: no field, and the
    // record is never read past its end.
    auto b = OnDisk(MakeTable(0x30, {{"NAME", 'C', 4}, {"RATE", 'B', 3}}, {" Anna\x01\x02\x03"}, 0x03, true));
    auto d = b.Open();
    ASSERT_EQ(d->Fields().size(), 1u);
    EXPECT_EQ(dbftest::ReadRows(*d), (dbftest::Rows{{"s:Anna"}}));
    // A record length one less than the fields take, the file holding records
    // of the fields' length: read as those.
    std::string oneShort = MakeTable(0x03, {{"NAME", 'C', 5}, {"QTY", 'N', 3}}, {" Anna  12", " Boris  3"}, 0x03);
    // The fields take 1 + 5 + 3 = 9 bytes while the header says 8; the records are 9 bytes long,
    // and the test expects them read as 9 with one damage entry.
    oneShort[10] = char(8);
    OnDisk s(oneShort);
    auto ds = s.Open();
    EXPECT_EQ(dbftest::ReadRows(*ds), (dbftest::Rows{{"s:Anna", "n:12"}, {"s:Boris", "n:3"}}));
    EXPECT_EQ(ds->Facts().RecordLength, 9u);
    ASSERT_EQ(ds->Facts().Damage.size(), 1u);
    // A header of the terminator alone over records of the deletion byte is a
    // table without fields (shapefiles without attributes): it opens with its
    // records and no columns, read-only.
    std::string none = Names({"Anna"});
    // Header, then the 0x0D terminator, three one-byte records (the third with the deletion mark
    // "*") and the end-of-file byte.
    none = none.substr(0, 32) + "\x0D" + "  *" + "\x1A";
    // Byte 8 sets the header length to 33, byte 10 the record length to 1 and byte 4 the record
    // count to 3.
    none[8] = 33;
    none[10] = 1;
    none[4] = 3;
    {
        OnDisk n(none);
        auto d = n.Open();
        EXPECT_TRUE(d->Fields().empty());
        EXPECT_EQ(d->SlotCount(), 3u);
        EXPECT_EQ(d->Facts().RecordsAnnounced, 3u);
        EXPECT_TRUE(d->Facts().Damage.empty());
        EXPECT_TRUE(d->ReadOnly());
        EXPECT_EQ(d->ReadOnlyReasons(), std::vector<std::string>{"the table has no fields"});
        Table t;
        n.OpenIn(t);
        // A Table hides deleted records unless told to show them, so 3 slots give 2 rows.
        EXPECT_EQ(t.RecordCount(), 2) << "the third record is deleted";
    }
    // Damaged field areas stay refused: zero padding where the terminator
    // belongs, the terminator with records longer than the deletion byte, and
    // a VFP header whose only column is the hidden null flags.
    std::string padded = none;
    // Zero in place of the terminator at byte 32.
    padded[32] = 0;
    std::string longRecords = Names({"Anna"});
    longRecords = longRecords.substr(0, 32) + "\x0D" + " Anna" + "\x1A";
    longRecords[8] = 33;
    // Records of 5 bytes but no field descriptors to fill them.
    longRecords[10] = 5;
    // The only column is the hidden _NullFlags column, so no visible field remains.
    std::string nullsOnly = MakeTable(0x30, {{"_NullFlags", '0', 1, 0, 0x05}}, {" "}, 0x03, true);
    for (const std::string& bytes : {padded, longRecords, nullsOnly}) {
        OnDisk n(bytes);
        try {
            n.Open();
            ADD_FAILURE() << "a damaged field area opened";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("damaged (it describes no fields)"), std::string::npos) << e.what();
        }
    }
}

TEST(DbfFacts, FormatLengthsRecordsAndFilesBeside) {
    std::string bytes = MakeTable(0x03, {{"NAME", 'C', 10}}, {" Anna", " Boris", " Clara"}, 0x03);
    // Same cut as above: 2 of 3 records stay on disk.
    bytes.resize(bytes.size() - 12);
    OnDisk t(bytes);
    // An empty .ntx beside the table, expected only to be listed among the companions.
    t.Beside("t.ntx", "");
    auto d = t.Open();
    TableFacts f = d->Facts();
    EXPECT_EQ(f.Format, "dBASE III");
    EXPECT_EQ(f.Version, 3);
    EXPECT_EQ(f.CodePageFrom, CodePageSource::Marked);
    EXPECT_EQ(f.RecordsAnnounced, 3u);
    EXPECT_EQ(f.RecordsPresent, 2u);
    // 32-byte header, one 32-byte descriptor and the terminator: 65; the record is 1 + 10 = 11.
    EXPECT_EQ(f.HeaderLength, 65u);
    EXPECT_EQ(f.RecordLength, 11u);
    EXPECT_EQ(f.Companions, std::vector<std::string>{"t.ntx"});
    ASSERT_EQ(f.Damage.size(), 1u);
    EXPECT_NE(f.Damage[0].find("2 of the 3 records"), std::string::npos) << f.Damage[0];
    EXPECT_EQ(d->SlotCount(), 2u);
}

TEST(DbfFacts, StoredTypesAndNullable) {
    std::vector<FieldSpec> fields = {{"C", 'C', 4}, {"N", 'N', 6, 2}, {"F", 'F', 8, 3}, {"D", 'D', 8},
                                     {"L", 'L', 1}, {"I", 'I', 4, 0, 0x02}, {"Y", 'Y', 8}, {"T", 'T', 8},
                                     {"B", 'B', 8}, {"V", 'V', 5}, {"Q", 'Q', 5}, {"_NullFlags", '0', 1, 0, 0x05}};
    OnDisk t(MakeTable(0x32, fields, {}, 0x03, true));
    auto d = t.Open();
    std::vector<std::string> types;
    for (auto& f : d->Fields()) types.push_back(f.StoredType + (f.Nullable ? " null" : ""));
    EXPECT_EQ(types, (std::vector<std::string>{"C Character", "N Numeric", "F Float", "D Date", "L Logical",
                                                "I Integer null", "Y Currency", "T DateTime", "B Double",
                                                "V Varchar", "Q Varbinary"}));
    dbf::Column c;
    // The same letter names different types by level: B is Binary for dBASE 7 but Double in a VFP
    // table, as the expectation above shows.
    for (auto [type, level, name] : {std::tuple{'B', dbf::Level::Dbase7, "B Binary"}, {'O', dbf::Level::Dbase7, "O Double"},
                                     {'+', dbf::Level::Dbase7, "+ Autoincrement"}, {'@', dbf::Level::Dbase7, "@ Timestamp"},
                                     {'G', dbf::Level::Vfp, "G General"}, {'W', dbf::Level::Vfp, "W Blob"},
                                     {'M', dbf::Level::Dbase3, "M Memo"}}) {
        c.type = type;
        EXPECT_EQ(dbf::StoredTypeName(c, level), name);
    }
}

TEST(DbfNumbers, StoredDigitsAreKeptAndShownWithTheDeclaredDecimals) {
    std::vector<FieldSpec> fields = {{"F", 'F', 20, 18}, {"N", 'N', 10, 2}, {"BIG", 'N', 20, 0}};
    // Each record is flag + F 20 + N 10 + BIG 20 = 51 bytes.
    std::vector<std::string> records = {
        " 1.234567890123460000     12.5 12345678901234567891",
        " -0.00000000000000001     -0.00               +0042",
        "                          1,25                    ",
    };
    OnDisk t(MakeTable(0x03, fields, records, 0x03));
    auto d = t.Open();
    std::vector<uint8_t> rec(d->RecordSize());
    struct Want {
        int slot, field;
        const char* digits;
    } wants[] = {{0, 0, "1.234567890123460000"}, {0, 1, "12.5"}, {0, 2, "12345678901234567891"},
                 {1, 0, "-0.00000000000000001"}, {1, 2, "42"}, {1, 1, "0.00"}, {2, 1, "1.25"}};
    for (const Want& w : wants) {
        ASSERT_TRUE(d->ReadRecord(uint32_t(w.slot), rec.data()));
        Value v = d->GetValue(rec.data(), w.field);
        EXPECT_EQ(v.kind, Value::Float);
        EXPECT_EQ(v.s, w.digits) << w.slot << "/" << w.field;
    }
    d.reset();

    Table table;
    t.OpenIn(table);
    // The comma settings add decimals up to the declared count and never drop stored ones: 12.5
    // with 2 decimals shows "12,50", and -0.00000000000000001 (17 decimals) gets one zero to reach
    // 18.
    EXPECT_EQ(table.GetText(0, 0), "1,234567890123460000");
    EXPECT_EQ(table.GetText(0, 1), "12,50");
    EXPECT_EQ(table.GetText(0, 2), "12345678901234567891");
    EXPECT_EQ(table.GetText(1, 0), "-0,000000000000000010");
    EXPECT_EQ(table.GetText(1, 1), "0,00");
}

TEST(DbfNumbers, StoredDigitsAreNeverCutOrRounded) {
    struct Case {
        const char* digits;
        int decimals;
        const char* comma;
    } cases[] = {
        {"-12", 2, "-12,00"},
        {"5", 0, "5"},
        {"1.23456", 2, "1,23456"},  // more digits stored than declared: all shown
        {"0.123", 32, "0,12300000000000000000000000000000"},
        {"-0.9999", 4, "-0,9999"},
    };
    for (const Case& c : cases) {
        // The stored digits stay as they are, padded with zeros up to the declared decimals; each
        // case is checked with a comma and with a dot.
        EXPECT_EQ(FormatStoredDecimal(c.digits, RegionalSettings(), c.decimals), c.comma) << c.digits;
        std::string dot = c.comma;
        std::replace(dot.begin(), dot.end(), ',', '.');
        EXPECT_EQ(FormatStoredDecimal(c.digits, RegionalSettings::Dot(), c.decimals), dot) << c.digits;
    }
}

TEST(DbfNumbers, CurrencyShowsFourDecimalsWhereTheyCountAndTimesTheirMilliseconds) {
    // Eight bytes little-endian of a signed count; the display below reads it in ten-thousandths,
    // so 123456 shows 12,3456.
    auto units = [](int64_t u) {
        std::string b(8, '\0');
        for (int i = 0; i < 8; ++i) b[size_t(i)] = char(uint64_t(u) >> (8 * i));
        return b;
    };
    // Four bytes of the day number, then four of milliseconds since midnight, both little-endian.
    auto stamp = [](uint32_t jdn, uint32_t ms) {
        std::string b(8, '\0');
        for (int i = 0; i < 4; ++i) b[size_t(i)] = char(jdn >> (8 * i)), b[size_t(4 + i)] = char(ms >> (8 * i));
        return b;
    };
    const uint32_t jdn = 2460311;  // 2024-01-01
    // 3723500 ms = 3600000 + 120000 + 3000 + 500, i.e. 01:02:03.500.
    std::vector<std::string> records = {" " + units(123456) + stamp(jdn, 3723500), " " + units(125000) + stamp(jdn, 0),
                                        " " + units(-922337203685477580) + stamp(jdn, 1)};
    OnDisk t(MakeTable(0x30, {{"PRICE", 'Y', 8}, {"AT", 'T', 8}}, records, 0x03, true));
    Table table;
    t.OpenIn(table);
    EXPECT_EQ(table.GetText(0, 0), "12,3456");
    // 125000 is 12.5000; trailing zeros past the second decimal are not shown.
    EXPECT_EQ(table.GetText(1, 0), "12,50");
    // -922337203685477580 ten-thousandths are -92233720368547.7580.
    EXPECT_EQ(table.GetText(2, 0), "-92233720368547,7580");
    EXPECT_EQ(table.GetText(0, 1), "01.01.2024 01:02:03.500");
    EXPECT_EQ(table.GetText(2, 1), "01.01.2024 00:00:00.001");
}

}  // namespace
