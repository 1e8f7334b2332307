// Damaged and hostile tables: a clear error or the readable part, never a
// crash, a hang or an allocation sized by a header field.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <random>

#include "engine/table/driver.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;
using dbftest::FieldSpec;
using dbftest::MakeTable;

namespace {

const std::vector<FieldSpec> kFields = {{"NAME", 'C', 10}, {"QTY", 'N', 5}, {"DAY", 'D', 8}};
const std::vector<std::string> kRecords = {" Anna         1220240131", " Boris        -3        ",
                                           "*Gone          1 20000101"};

void Put16(std::string& b, size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
}

// Opens the bytes as a table; returns the error text, or "" and the rows.
std::string TryOpen(const std::string& bytes, dbftest::Rows* rows = nullptr, bool* readOnly = nullptr,
                    const std::string& memo = "", const char* memoExt = ".fpt") {
    testutil::TempDir dir;
    std::string path = dir.File("t.dbf");
    testutil::WriteFileBytes(path, bytes);
    if (!memo.empty()) testutil::WriteFileBytes(dir.File(std::string("t") + memoExt), memo);
    try {
        auto d = OpenDbf(path, DbfFamily::dBASE);
        if (readOnly) *readOnly = d->ReadOnly();
        dbftest::Rows r = dbftest::ReadRows(*d);
        if (rows) *rows = r;
        return "";
    } catch (const Error& e) {
        std::string m = e.what();
        EXPECT_NE(m.find(path), std::string::npos) << "message does not name the file: " << m;
        return m;
    }
}

TEST(DbfDamaged, HeaderProblemsGiveClearErrors) {
    std::string good = MakeTable(0x03, kFields, kRecords);
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::string shortHlen = good, longHlen = good, zeroRec = good, wideField = good, badVersion = good;
    Put16(shortHlen, 8, 20);
    Put16(longHlen, 8, 60000);
    Put16(zeroRec, 10, 0);
    wideField[32 + 16] = char(200);  // NAME claims 200 bytes of a 24-byte record
    badVersion[0] = char(0x99);
    std::vector<Case> cases = {
        {"empty file", "", "empty"},
        {"a few bytes", "\x03\x01\x02", "not a dBASE or FoxPro table"},
        {"truncated header", good.substr(0, 50), "header length"},
        {"header length too small", shortHlen, "header length 20 is too small"},
        {"header length past the end", longHlen, "goes past the end of the file"},
        {"record length 0", zeroRec, "record length is 0"},
        {"field wider than the record", wideField, "the fields take"},
        {"unknown version byte", badVersion, "not a dBASE or FoxPro table"},
        {"text file", std::string("Hello, this is not a table at all, just words.\n"), "not a dBASE or FoxPro table"},
    };
    for (auto& c : cases) {
        std::string m = TryOpen(c.bytes);
        EXPECT_NE(m.find(c.message), std::string::npos) << c.what << ": " << m;
    }
    dbftest::Rows rows;
    EXPECT_EQ(TryOpen(good, &rows), "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"s:Anna", "n:12", "d:2024-01-31"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"s:Boris", "n:-3", "~"}));
}

TEST(DbfDamaged, ReadableRecordsOfATruncatedFileShowReadOnly) {
    std::string t = MakeTable(0x03, kFields, kRecords);
    Put32(t, 4, 1000000);  // far more records than the file holds
    dbftest::Rows rows;
    bool ro = false;
    EXPECT_EQ(TryOpen(t, &rows, &ro), "");
    EXPECT_TRUE(ro);
    EXPECT_EQ(rows.size(), 2u);
    // Cut in the middle of the second record: only the first is whole.
    std::string cut = MakeTable(0x03, kFields, kRecords).substr(0, 32 + 3 * 32 + 1 + 25 + 10);
    EXPECT_EQ(TryOpen(cut, &rows, &ro), "");
    EXPECT_TRUE(ro);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "s:Anna");
}

TEST(DbfDamaged, OddValuesReadAsBlank) {
    std::vector<FieldSpec> f = {{"N", 'N', 6, 2}, {"D", 'D', 8}, {"L", 'L', 1}, {"Z", 'N', 0}};
    std::vector<std::string> recs = {
        std::string(" ******NotAYear?"),            // overflow, bad date, unknown logical
        std::string(" 1,5   \0\0\0\0\0\0\0\0t", 16),  // comma decimal, NUL date
        std::string("\0  -2.500000000F", 16),       // deletion byte 0x00: live; 00000000 date
        std::string(" \0\0\0", 4) + "7.519990229Y",   // NUL-padded number; 29 Feb 1999
    };
    dbftest::Rows rows;
    ASSERT_EQ(TryOpen(MakeTable(0x03, f, recs), &rows), "");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"~", "~", "~", "~"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"n:1.5", "~", "b:T", "~"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"n:-2.5", "~", "b:F", "~"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"n:7.5", "~", "b:T", "~"}));
}

std::string FptHeader(uint32_t next, uint16_t blockSize) {
    std::string m(512, '\0');
    m[0] = char(next >> 24);
    m[1] = char(next >> 16);
    m[2] = char(next >> 8);
    m[3] = char(next);
    m[6] = char(blockSize >> 8);
    m[7] = char(blockSize);
    return m;
}

TEST(DbfDamaged, MemoReferencesOutsideTheMemoFileReadBlank) {
    std::vector<FieldSpec> f = {{"ID", 'N', 2}, {"NOTE", 'M', 10}};
    std::string memo = FptHeader(10, 64);
    // Block 8: a text memo claiming 4 GB; block 9: a fine one.
    std::string blk(64, '\0');
    blk[3] = 1;
    blk[4] = blk[5] = blk[6] = blk[7] = char(0xFF);
    std::memcpy(&blk[8], "huge", 4);
    memo += blk;
    std::string ok(64, '\0');
    ok[3] = 1;
    ok[7] = 5;
    std::memcpy(&ok[8], "hello", 5);
    memo += ok;
    std::vector<std::string> recs = {" 1         8", " 2         9", " 3    999999", " 3 99999999999",
                                     " 4       x12"};
    dbftest::Rows rows;
    ASSERT_EQ(TryOpen(MakeTable(0xF5, f, recs), &rows, nullptr, memo), "");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][1].substr(0, 6), "s:huge");  // cut at the end of the file
    EXPECT_EQ(rows[1][1], "s:hello");
    EXPECT_EQ(rows[2][1], "~");
    EXPECT_EQ(rows[3][1], "~");
    EXPECT_EQ(rows[4][1], "~");
    // A memo file too short to be one is an error naming it.
    std::string m = TryOpen(MakeTable(0xF5, f, recs), nullptr, nullptr, "xy");
    EXPECT_NE(m.find("t.fpt"), std::string::npos) << m;
}

TEST(DbfDamaged, AbsurdFieldCountsAndWidths) {
    // A header claiming the largest length, filled with descriptors of
    // garbage: opens (read-only, unknown types have no field) or refuses.
    std::string t(65535 + 100, '\0');
    t[0] = 0x03;
    Put16(t, 8, 65535);
    Put16(t, 10, 60000);
    for (size_t o = 32; o + 32 <= 65535; o += 32) {
        std::memcpy(&t[o], "FIELD", 5);
        t[o + 11] = 'X';
        t[o + 16] = char(30);
    }
    std::string m = TryOpen(t);
    EXPECT_NE(m.find("damaged"), std::string::npos) << m;
    // The same, with widths that add up to the record: no field to show is
    // refused too, naming a column it cannot read.
    Put16(t, 10, uint16_t(1 + 2046 * 30));
    m = TryOpen(t);
    EXPECT_NE(m.find("unknown column type 'X' in field FIELD"), std::string::npos) << m;
}

TEST(DbfDamaged, RandomBytesNeverCrash) {
    std::mt19937 rng(12345);
    std::string good = MakeTable(0x30, {{"NAME", 'C', 10}, {"NUM", 'I', 4}, {"NOTE", 'M', 4}, {"T", 'T', 8}},
                                 {" abcdefghij\x01\0\0\0\x01\0\0\0ABCDEFGH"}, 0x03, true);
    std::string memo = FptHeader(9, 64) + std::string(64, 'z');
    int opened = 0;
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        if (round % 3 == 0) {
            bytes.resize(rng() % 2000);
            for (auto& c : bytes) c = char(rng());
            if (!bytes.empty()) bytes[0] = char("\x03\x30\x8B\xF5\x04\x02"[rng() % 6]);
        } else {
            bytes = good;  // flip a few bytes of a good VFP table
            for (int k = 0; k < 1 + int(rng() % 8); ++k) bytes[rng() % bytes.size()] = char(rng());
        }
        std::string m = memo;
        for (int k = 0; k < int(rng() % 4); ++k) m[rng() % m.size()] = char(rng());
        if (TryOpen(bytes, nullptr, nullptr, m).empty()) ++opened;
    }
    EXPECT_GT(opened, 0);
}

// Tables the fuzzer found, each of which once escaped as something other
// than a clear error. Each opens, or fails with engine::Error.
TEST(DbfDamaged, FuzzFindingsOpenOrFailClearly) {
    const std::string findings[] = {
        // A column of a known type with a width it never has, whose type name
        // is shorter than the word the reason looks for.
        std::string(
        "\x63\x00\x02\x00\x00\xfc\x0b\x02\x63\x00\x06\xff\xff\xff\x30\x0a\x01\xff\x02\xff\x05\x00\xff\xff"
        "\xff\xff\xff\xff\xff\xff\xff\x94\x30\x02\x00\x00\xfc\x0b\x02\x63\x00\x02\x00\x00\x00\x00\x00\x01"
        "\x0a\x00\xff\xff\xfc\x0a\xff\xff\xff\xff\xff\xff\xff\x30\x02\x00\x00\x57\x57\x57\x57\x57\x57\x57"
        "\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\x57\xfc\xff\x02\xff\x05\x00"
        "\x00\x00\x00\x00\x00\x01\x0a\x05\x01\x00\x03\xf5\x00\x00\x00\xff\xff\xff\xff\x30\xfc\x30\xfc\x0a"
        "\xff\x38\xf6\xfc\x40\xfd\x0a",
            127),
    };
    for (const std::string& bytes : findings) {
        testutil::TempDir dir;
        testutil::WriteFileBytes(dir.File("t.dbf"), bytes);
        testutil::WriteFileBytes(dir.File("t.fpt"), "");
        try {
            auto d = engine::OpenDbf(dir.File("t.dbf"), engine::DbfFamily::FoxPro);
            EXPECT_TRUE(d->ReadOnly());
        } catch (const engine::Error&) {
        }
    }
}

// Record counts past what rows can number or the record locks can tell
// apart (a sparse file announcing billions of records): the table opens
// read-only with the reason, and shows no more rows than can be numbered.
TEST(DbfLimits, HugeRecordCountsOpenReadOnlyWithTheReason) {
    struct Case {
        const char* what;
        uint8_t version;
        DbfFamily family;
        uint64_t count;
        uint32_t slots;
        const char* reason;
    } cases[] = {
        {"dBASE past 2^31", 0x03, DbfFamily::dBASE, 0x80000005ull, 0x7FFFFFFFu, "more records than can be shown"},
        {"dBASE past the record-lock range", 0x03, DbfFamily::dBASE, 3300000000ull, 0x7FFFFFFFu, "record locks"},
        {"FoxPro, locks by offset", 0x03, DbfFamily::FoxPro, 0x7FFFFFF0ull, 0x7FFFFFF0u, "record locks"},
        {"dBASE within every limit", 0x03, DbfFamily::dBASE, 1000000ull, 1000000u, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir;
        std::string bytes = MakeTable(c.version, {{"A", 'C', 1}}, {});
        const uint64_t start = bytes.size() - 1;  // before the end marker
        for (int i = 0; i < 4; ++i) bytes[size_t(4 + i)] = char((c.count >> (8 * i)) & 0xFF);
        const std::string path = dir.File("t.dbf");
        testutil::WriteFileBytes(path, bytes);
        ASSERT_EQ(::truncate(path.c_str(), off_t(start + c.count * 2)), 0);  // sparse
        auto d = OpenDbf(path, c.family);
        EXPECT_EQ(d->SlotCount(), c.slots);
        std::string reasons;
        for (const auto& r : d->ReadOnlyReasons()) reasons += r + "; ";
        if (c.reason) {
            EXPECT_TRUE(d->ReadOnly());
            EXPECT_NE(reasons.find(c.reason), std::string::npos) << reasons;
        } else {
            EXPECT_FALSE(d->ReadOnly()) << reasons;
        }
    }
}

}  // namespace
