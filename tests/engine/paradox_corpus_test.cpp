// Real Paradox tables written by Paradox and other programs: structure,
// values, code pages, blobs and passwords, cross-checked with pxlib.
#include <gtest/gtest.h>

#include "engine/table/driver.h"
#include "engine/core/session.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using engine::Value;
using testutil::CorpusPath;

namespace {

struct CorpusCase {
    const char* path;
    uint32_t records;
    size_t fields;
    bool readOnly;   // as the engine must open it
    const char* firstField;
};

const CorpusCase kCases[] = {
    {"paradox/teverett-paradoxReader/PCL.DB", 161, 17, false, "Command Type"},
    {"paradox/leonhad-paradoxdriver/STATES.DB", 53, 4, false, "Abv"},  // keyed, no .PX: built by the first change
    {"paradox/leonhad-paradoxdriver/encrypted35.db", 2, 2, false, "A"},
    {"paradox/nilsfr-python-pxlib/LAND.DB", 216, 9, false, "Land_kode"},
    {"paradox/nilsfr-python-pxlib/KOMMENT.DB", 59, 4, false, "Aar"},
    {"paradox/leonhad-paradoxdriver/encryptedmemo.db", 2, 1, false, "TEXT"},
    {"paradox/leonhad-paradoxdriver/memo.db", 2, 2, false, "Id"},
    {"paradox/leonhad-paradoxdriver/graphic240.db", 1, 2, false, "Id"},
    {"paradox/leonhad-paradoxdriver/encrypted.db", 4, 2, false, "Id"},
    {"paradox/steinm-pxlib/TypSammlung.DB", 5, 14, false, "Alpha"},  // secondary indexes kept right
    {"paradox/leonhad-paradoxdriver/NOTE1251.DB", 2, 2, false, "Id"},
    {"paradox/leonhad-paradoxdriver/County.DB", 3218, 4, false, "CountyID"},
    {"paradox/leonhad-paradoxdriver/AREACODES.DB", 370, 3, true, "AC"},  // .XG0 sorts text by DBWINUS0
    {"paradox/teverett-paradoxReader/MEMBRE.DB", 6, 92, true, nullptr},  // no .PX, no .MB
};

class ParadoxCorpus : public ::testing::TestWithParam<CorpusCase> {
protected:
    void SetUp() override { engine::Session::Default().AddPassword("123"); }
    void TearDown() override { engine::Session::Default().RemoveAll(); }
};

TEST_P(ParadoxCorpus, OpensAndMatchesPxlib) {
    VARNOCK_REQUIRE_CORPUS();
    const CorpusCase& c = GetParam();
    std::string path = CorpusPath(c.path);
    auto d = engine::OpenParadox(path);
    EXPECT_EQ(d->SlotCount(), c.records);
    EXPECT_EQ(d->Fields().size(), c.fields);
    if (c.firstField) {
        EXPECT_EQ(d->Fields()[0].Name, c.firstField);
    }
    pxtest::ExpectSameDump(pxtest::EngineDump(*d), pxtest::PxlibDump(path));
    // Every value, blobs included, decodes without an error.
    std::vector<uint8_t> rec(d->RecordSize());
    for (uint32_t s = 0; s < d->SlotCount(); ++s) {
        ASSERT_TRUE(d->ReadRecord(s, rec.data()));
        for (size_t f = 0; f < d->Fields().size(); ++f) (void)d->GetValue(rec.data(), int(f));
    }
}

TEST_P(ParadoxCorpus, WritableCopyOpensReadOnlyOnlyWhenItMust) {
    VARNOCK_REQUIRE_CORPUS();
    const CorpusCase& c = GetParam();
    testutil::TempDir dir;
    std::string src = CorpusPath(c.path);
    std::string folder = src.substr(0, src.find_last_of('/'));
    std::string base = src.substr(src.find_last_of('/') + 1);
    std::string stem = base.substr(0, base.find_last_of('.'));
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (name.compare(0, stem.size() + 1, stem + ".") == 0) testutil::CopyFile(e.path().string(), dir.File(name));
    }
    auto d = engine::OpenParadox(dir.File(base));
    EXPECT_EQ(d->ReadOnly(), c.readOnly);
}

INSTANTIATE_TEST_SUITE_P(Corpus, ParadoxCorpus, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string p = info.param.path;
    std::string n = p.substr(p.find_last_of('/') + 1);
    for (auto& ch : n)
        if (!isalnum(uint8_t(ch))) ch = '_';
    return n;
});

std::string Text(engine::TableDriver& d, uint32_t slot, int field) {
    std::vector<uint8_t> rec(d.RecordSize());
    EXPECT_TRUE(d.ReadRecord(slot, rec.data()));
    Value v = d.GetValue(rec.data(), field);
    return v.kind == Value::Text ? v.s : "<" + std::to_string(int(v.kind)) + ">";
}

TEST(ParadoxCorpusValues, TypesCodePagesAndBlobs) {
    VARNOCK_REQUIRE_CORPUS();
    engine::Session::Default().AddPassword("123");
    // Every field type, in a Paradox 7 table.
    auto t = engine::OpenParadox(CorpusPath("paradox/steinm-pxlib/TypSammlung.DB"));
    const auto& f = t->Fields();
    std::vector<engine::FieldType> types;
    for (const auto& x : f) types.push_back(x.Type);
    using namespace engine;
    EXPECT_EQ(types, (std::vector<FieldType>{ftString, ftFloat, ftCurrency, ftSmallint, ftInteger, ftBCD, ftDate,
                                             ftTime, ftDateTime, ftMemo, ftBoolean, ftAutoInc, ftBlob, ftBytes}));
    EXPECT_EQ(f[1].Name, "Numerisch");
    EXPECT_EQ(f[2].Name, "Währung");  // cp1252 name
    EXPECT_EQ(f[0].Size, 30);
    EXPECT_EQ(f[5].Size, 6);    // BCD decimals
    EXPECT_EQ(f[9].Size, 1);    // M11: a one-byte leader
    EXPECT_EQ(f[13].Size, 255);
    EXPECT_EQ(f[3].Size, 0);
    EXPECT_TRUE(f[11].ReadOnly);

    // Norwegian text in cp865.
    auto land = engine::OpenParadox(CorpusPath("paradox/nilsfr-python-pxlib/LAND.DB"));
    EXPECT_EQ(land->Codepage().Number(), 865);
    bool sawNordic = false;
    std::vector<uint8_t> rec(land->RecordSize());
    for (uint32_t s = 0; s < land->SlotCount(); ++s) {
        land->ReadRecord(s, rec.data());
        Value v = land->GetValue(rec.data(), 2);
        if (v.s.find("ø") != std::string::npos || v.s.find("å") != std::string::npos) sawNordic = true;
    }
    EXPECT_TRUE(sawNordic);

    // Memos: short ones in the record, long ones in the .MB (type 2 and 3 blocks).
    auto komment = engine::OpenParadox(CorpusPath("paradox/nilsfr-python-pxlib/KOMMENT.DB"));
    size_t longest = 0;
    rec.assign(komment->RecordSize(), 0);
    for (uint32_t s = 0; s < komment->SlotCount(); ++s) {
        komment->ReadRecord(s, rec.data());
        Value v = komment->GetValue(rec.data(), 3);
        engine::RawValue raw;
        komment->GetRaw(rec.data(), 3, raw);
        if (raw.kind == Value::Null) {
            EXPECT_TRUE(v.IsNull());
            continue;
        }
        ASSERT_EQ(v.kind, Value::Text);
        EXPECT_EQ(v.s.find('\xEF'), std::string::npos) << "undecodable memo in record " << s;  // no U+FFFD
        longest = std::max(longest, v.s.size());
    }
    EXPECT_GT(longest, 130u);

    // The memo of the cp936-labelled table is cp1251 text: only the header's
    // code page is known to the engine, and it must not crash on it.
    auto note = engine::OpenParadox(CorpusPath("paradox/leonhad-paradoxdriver/NOTE1251.DB"));
    EXPECT_EQ(note->Codepage().Number(), 936);
    (void)Text(*note, 0, 1);

    // An encrypted table with an encrypted .MB.
    auto em = engine::OpenParadox(CorpusPath("paradox/leonhad-paradoxdriver/encryptedmemo.db"));
    std::string memo = Text(*em, 0, 0);
    EXPECT_GT(memo.size(), 250u);
    // Paradox 3.5 encryption (key at the old place).
    auto e35 = engine::OpenParadox(CorpusPath("paradox/leonhad-paradoxdriver/encrypted35.db"));
    EXPECT_EQ(Text(*e35, 0, 1), "Test 1");
    engine::Session::Default().RemoveAll();
}

}  // namespace
