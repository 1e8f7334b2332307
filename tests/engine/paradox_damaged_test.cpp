// Damaged and hostile Paradox files: a clear error or what can be read,
// never a crash, a hang on a cyclic block chain, or an allocation sized by a
// header field.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/table/driver.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using testutil::TempDir;

namespace {

// Opens and reads every value; returns the error text, or "" when it opened.
std::string OpenAndReadAll(const std::string& path) {
    try {
        auto d = engine::OpenParadox(path);
        std::vector<uint8_t> rec(d->RecordSize());
        for (uint32_t s = 0; s < d->SlotCount(); ++s) {
            if (!d->ReadRecord(s, rec.data())) continue;
            for (size_t f = 0; f < d->Fields().size(); ++f) {
                engine::RawValue r;
                d->GetRaw(rec.data(), int(f), r);
                (void)d->GetValue(rec.data(), int(f));
            }
        }
        d->Scan([](uint32_t, const uint8_t*) { return true; });
        return "";
    } catch (const engine::Error& e) {
        return e.what();
    }
}

void Put16(std::string& b, size_t off, uint16_t v) {
    b[off] = char(v & 0xFF);
    b[off + 1] = char(v >> 8);
}

struct Damage {
    const char* name;
    void (*apply)(std::string& bytes, size_t headerSize, size_t blockSize);
    const char* error;  // part of the message, or nullptr when the table must open
};

const Damage kDamages[] = {
    {"empty file", [](std::string& b, size_t, size_t) { b.clear(); }, "not a Paradox table"},
    {"cut inside the header", [](std::string& b, size_t, size_t) { b.resize(0x70); }, "damaged"},
    {"index file type", [](std::string& b, size_t, size_t) { b[4] = 1; }, "not a Paradox table"},
    {"block size 0", [](std::string& b, size_t, size_t) { b[5] = 0; }, "not a Paradox table"},
    {"block size 200 KB", [](std::string& b, size_t, size_t) { b[5] = char(200); }, "not a Paradox table"},
    {"record size wrong", [](std::string& b, size_t, size_t) { Put16(b, 0, 7); }, "damaged"},
    {"header size beyond the file", [](std::string& b, size_t, size_t) { Put16(b, 2, 0xFFF0); }, "damaged"},
    {"65535 fields", [](std::string& b, size_t, size_t) { Put16(b, 0x21, 0xFFFF); }, "damaged"},
    {"more key fields than fields", [](std::string& b, size_t, size_t) { Put16(b, 0x23, 40); }, "damaged"},
    {"unknown field type", [](std::string& b, size_t, size_t) { b[0x78 + 2] = 0x42; }, nullptr},
    {"first block beyond the file", [](std::string& b, size_t, size_t) { Put16(b, 0x0E, 0x7000); }, nullptr},
    {"cyclic chain",
     [](std::string& b, size_t h, size_t bs) { Put16(b, h + bs, 1); /* block 2 -> block 1 */ }, nullptr},
    {"chain to itself", [](std::string& b, size_t h, size_t) { Put16(b, h, 1); }, nullptr},
    {"record count beyond the block", [](std::string& b, size_t h, size_t) { Put16(b, h + 4, 0x7FF0); }, nullptr},
    {"negative record count", [](std::string& b, size_t h, size_t) { Put16(b, h + 4, 0x8000); }, nullptr},
    {"data cut short", [](std::string& b, size_t h, size_t bs) { b.resize(h + bs + 100); }, nullptr},
    {"encryption key without a password", [](std::string& b, size_t, size_t) { b[0x5C] = 1; }, "password"},
    {"names running off the header", [](std::string& b, size_t h, size_t) { std::memset(&b[0x78], 0x01, h - 0x78); },
     "damaged"},
};

TEST(ParadoxDamaged, CleanErrorsOrWhatIsReadable) {
    TempDir dir;
    std::string good = dir.File("good.db");
    pxtest::PxlibWrite(good, 1251, 300);
    std::string bytes = testutil::ReadFileBytes(good);
    size_t headerSize = uint8_t(bytes[2]) | (uint8_t(bytes[3]) << 8);
    size_t blockSize = size_t(uint8_t(bytes[5])) * 1024;
    for (const auto& d : kDamages) {
        std::string b = bytes;
        d.apply(b, headerSize, blockSize);
        std::string path = dir.File("bad.db");
        testutil::WriteFileBytes(path, b);
        std::string err = OpenAndReadAll(path);
        if (d.error) {
            EXPECT_NE(err.find(d.error), std::string::npos) << d.name << ": got '" << err << "'";
        } else {
            EXPECT_EQ(err, "") << d.name;
        }
    }
}

TEST(ParadoxDamaged, DamagedTablesOpenReadOnly) {
    TempDir dir;
    std::string path = dir.File("t.db");
    pxtest::PxlibWrite(path, 1251, 300);
    std::string b = testutil::ReadFileBytes(path);
    size_t h = uint8_t(b[2]) | (uint8_t(b[3]) << 8), bs = size_t(uint8_t(b[5])) * 1024;
    Put16(b, h + bs, 1);  // block 2 points back to block 1
    testutil::WriteFileBytes(path, b);
    auto d = engine::OpenParadox(path);
    EXPECT_TRUE(d->ReadOnly());
    EXPECT_GT(d->SlotCount(), 0u);
    EXPECT_LT(d->SlotCount(), 300u);
}

// Every header byte set to a hostile value in turn: the open never crashes.
TEST(ParadoxDamaged, EveryHeaderByteFlipped) {
    TempDir dir;
    std::string good = dir.File("good.db");
    pxtest::PxlibWrite(good, 866, 40);
    std::string bytes = testutil::ReadFileBytes(good);
    std::string path = dir.File("bad.db");
    for (size_t i = 0; i < 0x180; ++i) {
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F)}) {
            std::string b = bytes;
            b[i] = char(v);
            testutil::WriteFileBytes(path, b);
            (void)OpenAndReadAll(path);
        }
    }
}

TEST(ParadoxDamaged, BlobPointersOutsideTheBlobFile) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string src = testutil::CorpusPath("paradox/nilsfr-python-pxlib/KOMMENT");
    testutil::CopyFile(src + ".DB", dir.File("K.DB"));
    testutil::CopyFile(src + ".MB", dir.File("K.MB"));
    std::string b = testutil::ReadFileBytes(dir.File("K.DB"));
    // Each record is 140 bytes; the memo's 10-byte tail ends it. Point the
    // first record's memo far away with a huge length, and the second one at
    // the blob file's header.
    size_t rec0 = 2048 + 6;
    std::memcpy(&b[rec0 + 130], "\xFF\x00\x00\x7F\xF0\xFF\xFF\x7F\x01\x00", 10);
    std::memcpy(&b[rec0 + 140 + 130], "\x05\x00\x00\x00\x00\x10\x00\x00\x01\x00", 10);
    testutil::WriteFileBytes(dir.File("K.DB"), b);
    // A blob that is not where the record says is a damaged value, never a
    // silently shorter one; the other records still read.
    auto d = engine::OpenParadox(dir.File("K.DB"));
    std::vector<uint8_t> rec(d->RecordSize());
    for (uint32_t s : {0u, 1u}) {
        ASSERT_TRUE(d->ReadRecord(s, rec.data()));
        try {
            (void)d->GetValue(rec.data(), 3);
            ADD_FAILURE() << "record " << s << " read without a word";
        } catch (const engine::Error& e) {
            EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
        }
    }
    ASSERT_TRUE(d->ReadRecord(2, rec.data()));
    EXPECT_FALSE(d->GetValue(rec.data(), 3).IsNull());
    // A blob file cut inside a blob: the same.
    std::string mb = testutil::ReadFileBytes(dir.File("K.MB"));
    mb.resize(4096 * 2 + 100);
    testutil::WriteFileBytes(dir.File("K.MB"), mb);
    std::string err = OpenAndReadAll(dir.File("K.DB"));
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
}

}  // namespace
