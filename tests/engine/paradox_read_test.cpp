// Paradox values read exactly as stored, and what the driver says about a
// table: stored types, read-only reasons, facts, chosen code pages. Tables
// are built byte by byte where no writer at hand makes the case.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/table/driver.h"
#include "engine/paradox/paradox_format.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using engine::FieldChanges;
using engine::Value;
using pxtest::BlobRef;
using pxtest::Get;
using pxtest::PutLe;
using testutil::TempDir;
namespace px = engine::paradox;

namespace {

std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A BCD value from its sign/decimals byte and its digit nibbles as stored.
std::string Bcd(uint8_t head, const std::vector<int>& nibbles) {
    std::string b(17, '\0');
    b[0] = char(head);
    for (size_t k = 0; k < nibbles.size(); ++k) {
        size_t n = k + 2;
        b[n / 2] = char(uint8_t(b[n / 2]) | (n & 1 ? nibbles[k] : nibbles[k] << 4));
    }
    return b;
}

std::vector<int> Nines() {  // 999.99 in a field of 2 decimals
    std::vector<int> n(32, 0);
    for (int k = 27; k < 32; ++k) n[size_t(k)] = 9;
    return n;
}

TEST(ParadoxRead, NumbersKeepTheirStoredDigits) {
    // BCD of 32 decimals whose digits end in non-decimal nibbles, as a real
    // writer leaves them; BCD of 2 decimals; money with its four decimals.
    std::vector<int> pos(32, 0xF), neg(32, 0x0);
    pos[0] = 1, pos[1] = 2, pos[2] = 3;
    neg[0] = 0xE, neg[1] = 0xD, neg[2] = 0xC;
    uint8_t twelve[17];
    ASSERT_TRUE(px::EncodeBcd(-12.5, 2, twelve));
    uint8_t money[8];
    px::EncodeDouble(12.5, money);
    struct Case {
        std::string bcd32, bcd2;
        double d32, d2;
        std::string s32, s2;
    } cases[] = {
        {Bcd(0xC0 | 32, pos), Bytes(twelve, 17), 0.123, -12.5, "0.123" + std::string(29, '0'), "-12.50"},
        {Bcd(0x40 | 32, neg), Bcd(0xC0 | 2, Nines()),
         -0.123, 999.99, "-0.123" + std::string(29, '0'), "999.99"},
    };
    std::vector<std::string> recs;
    for (const auto& c : cases) recs.push_back(c.bcd32 + c.bcd2 + Bytes(money, 8));
    TempDir dir;
    std::string path = dir.File("bcd.db");
    testutil::WriteFileBytes(path, pxtest::MiniTable({{px::pxBcd, 32, "B32"}, {px::pxBcd, 2, "B2"}, {px::pxCurrency, 8, "Cash"}}, recs));
    auto d = engine::OpenParadox(path);
    for (size_t i = 0; i < std::size(cases); ++i) {
        Value a = Get(*d, uint32_t(i), 0), b = Get(*d, uint32_t(i), 1), m = Get(*d, uint32_t(i), 2);
        EXPECT_DOUBLE_EQ(a.d, cases[i].d32) << i;
        EXPECT_EQ(a.s, cases[i].s32) << i;
        EXPECT_DOUBLE_EQ(b.d, cases[i].d2) << i;
        EXPECT_EQ(b.s, cases[i].s2) << i;
        EXPECT_EQ(m.s, "12.5000");
        engine::RawValue raw;
        std::vector<uint8_t> rec(d->RecordSize());
        d->ReadRecord(uint32_t(i), rec.data());
        d->GetRaw(rec.data(), 0, raw);
        EXPECT_EQ(raw.kind, Value::Float) << i;
        EXPECT_DOUBLE_EQ(raw.d, cases[i].d32) << i;
    }
    EXPECT_EQ(d->Fields()[0].StoredType, "# BCD");
    EXPECT_EQ(d->Fields()[2].StoredType, "$ Money");
}

TEST(ParadoxRead, BlobsAreAsLongAsTheRecordSays) {
    // A large blob in the last block of an .MB that stops where its data
    // stops; a formatted memo whose bytes end in NULs; a blob that runs past
    // the end of the file.
    std::string big;
    for (int i = 0; big.size() < 3360; ++i) big += "Line " + std::to_string(i) + ".\n";
    big.resize(3360);
    std::string fmt = "{\\rtf1 formatted}" + std::string(6, '\0');
    auto run = [](const std::string& data, bool cut) {
        std::string b(9, '\0');
        b[0] = 2;
        PutLe(b, 1, uint32_t((9 + data.size() + 4095) / 4096), 2);
        PutLe(b, 3, uint32_t(data.size()), 4);
        PutLe(b, 7, 1, 2);
        b += data;
        if (!cut) b.resize((b.size() + 4095) / 4096 * 4096, '\0');
        return b;
    };
    TempDir dir;
    std::string path = dir.File("blobs.db");
    std::string lost(5000, 'x');
    std::vector<std::string> recs = {
        BlobRef(4096 * 2 | 0xFF, uint32_t(big.size()), big, 10) + BlobRef(4096 | 0xFF, uint32_t(fmt.size()), fmt, 10),
        BlobRef(4096 * 2 | 0xFF, uint32_t(lost.size()), lost, 10) + BlobRef(0, 0, "", 10),
    };
    testutil::WriteFileBytes(path, pxtest::MiniTable({{px::pxBlob, 20, "Data"}, {px::pxFmtMemo, 20, "Text"}}, recs));
    std::string mb = pxtest::MiniMb(run(fmt, false) + run(big, true));
    ASSERT_EQ(mb.size() % 4096, 9 + big.size());
    testutil::WriteFileBytes(dir.File("blobs.mb"), mb);
    auto d = engine::OpenParadox(path);
    EXPECT_EQ(Get(*d, 0, 0).s, big);
    EXPECT_EQ(Get(*d, 0, 1).s, fmt);
    EXPECT_EQ(Get(*d, 0, 1).s.size(), fmt.size());
    EXPECT_EQ(d->Fields()[1].StoredType, "F Formatted memo");
    EXPECT_THROW(Get(*d, 1, 0), engine::Error);
    EXPECT_TRUE(Get(*d, 1, 1).IsNull());
    // Writable: a new blob goes after the short block and both read back.
    ASSERT_FALSE(d->ReadOnly());
    FieldChanges c(2);
    c[0] = Value::MakeBytes(big + "more");
    uint32_t slot = d->Append(c);
    auto again = engine::OpenParadox(path);
    EXPECT_EQ(Get(*again, slot, 0).s, big + "more");
    EXPECT_EQ(Get(*again, 0, 0).s, big);
}

TEST(ParadoxRead, ReadOnlyReasonsAndFacts) {
    TempDir dir;
    auto alpha = [](const std::string& s) {
        std::string b = s;
        b.resize(10, '\0');
        return b;
    };
    struct Case {
        const char* name;
        int codepage;
        uint8_t secondType;
        const char* reason;  // nullptr: writable
    } cases[] = {
        {"plain", 1252, px::pxAlpha, nullptr},
        {"cp620", 620, px::pxAlpha, "no converter for code page 620"},
        {"odd", 1252, 0x30, "unknown column type 0x30 of size 10 in field Second"},
    };
    for (const auto& c : cases) {
        std::string path = dir.File(std::string(c.name) + ".db");
        testutil::WriteFileBytes(path, pxtest::MiniTable({{px::pxAlpha, 10, "First"}, {c.secondType, 10, "Second"}},
                                                         {alpha("one") + alpha("x"), alpha("two") + alpha("y")}, c.codepage));
        auto d = engine::OpenParadox(path);
        if (c.reason) {
            EXPECT_TRUE(d->ReadOnly()) << c.name;
            EXPECT_EQ(d->ReadOnlyReasons(), std::vector<std::string>{c.reason}) << c.name;
        } else {
            EXPECT_FALSE(d->ReadOnly()) << c.name;
            EXPECT_TRUE(d->ReadOnlyReasons().empty()) << c.name;
        }
    }
    // Facts, and a secondary index beside the table.
    std::string path = dir.File("plain.db");
    std::string bytes = testutil::ReadFileBytes(path);
    PutLe(bytes, 0x06, 5, 4);  // the header announces more records than the block holds
    testutil::WriteFileBytes(path, bytes);
    testutil::WriteFileBytes(dir.File("PLAIN.X02"), "");
    auto d = engine::OpenParadox(path);
    engine::TableFacts f = d->Facts();
    EXPECT_EQ(f.Format, "Paradox 7");
    EXPECT_EQ(f.Version, 12);
    EXPECT_EQ(f.CodePageFrom, engine::CodePageSource::Marked);
    EXPECT_EQ(f.RecordsAnnounced, 5u);
    EXPECT_EQ(f.RecordsPresent, 2u);
    EXPECT_EQ(f.HeaderLength, 2048u);
    EXPECT_EQ(f.RecordLength, 20u);
    EXPECT_EQ(f.Companions, std::vector<std::string>{"PLAIN.X02"});
    ASSERT_EQ(f.Damage.size(), 1u);
    EXPECT_NE(f.Damage[0].find("announces 5 records"), std::string::npos) << f.Damage[0];
    EXPECT_EQ(d->ReadOnlyReasons(), std::vector<std::string>{"PLAIN.X02 is not a secondary index that Varnock can read"});
}

TEST(ParadoxRead, ChosenCodePageReadsAndWritesText) {
    TempDir dir;
    std::string path = dir.File("cp.db");
    std::string name = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in 1251, marked as 1252
    name.resize(10, '\0');
    testutil::WriteFileBytes(path, pxtest::MiniTable({{px::pxAlpha, 10, "Name"}}, {name}, 1252));
    EXPECT_EQ(Get(*engine::OpenParadox(path), 0, 0).s, "Ïðèâåò");
    auto d = engine::OpenParadox(path, engine::OpenOptions{1251, {}});
    EXPECT_EQ(d->Codepage().Number(), 1251);
    EXPECT_EQ(d->Facts().CodePageFrom, engine::CodePageSource::Chosen);
    EXPECT_EQ(Get(*d, 0, 0).s, "Привет");
    FieldChanges c(1);
    c[0] = Value::MakeText("Мир");
    d->Update(0, c);
    std::string bytes = testutil::ReadFileBytes(path);
    EXPECT_NE(bytes.find("\xCC\xE8\xF0"), std::string::npos);
    EXPECT_EQ(uint8_t(bytes[0x6A]), 0xE4);  // the mark stays 1252
}

TEST(ParadoxRead, AHeaderCountLeftWrongIsSetRightByTheNextChange) {
    TempDir dir;
    std::string path = dir.File("count.db");
    pxtest::PxlibWrite(path, 1252, 30);
    std::string bytes = testutil::ReadFileBytes(path);
    PutLe(bytes, 0x06, 29, 4);  // as a crash before the count was patched leaves it
    testutil::WriteFileBytes(path, bytes);
    auto d = engine::OpenParadox(path);
    EXPECT_EQ(d->SlotCount(), 30u);
    FieldChanges c(d->Fields().size());
    c[0] = Value::MakeText("new");
    d->Append(c);
    bytes = testutil::ReadFileBytes(path);
    EXPECT_EQ(uint8_t(bytes[0x06]), 31);
    EXPECT_EQ(pxtest::PxlibDump(path).substr(0, 11), "records 31\n");
}

}  // namespace
