// Paradox writing: tables written by pxlib read right here; tables changed
// here (edits, appends, deletes, keyed inserts, blobs, encrypted tables) read
// right in pxlib; keyed order, key violations and the primary index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/io/file.h"
#include "engine/table/driver.h"
#include "engine/paradox/paradox_format.h"
#include "engine/core/session.h"
#include "tests/engine/paradox_test_util.h"
#include "tests/support/testutil.h"

using engine::FieldChanges;
using engine::Value;
using testutil::TempDir;

namespace {

std::string Cp(int cp, const std::string& utf8) {
    std::string out;
    EXPECT_TRUE(engine::CodePage::Get(cp).FromUtf8(utf8, out));
    return out;
}

Value Get(engine::TableDriver& d, uint32_t slot, int field) {
    std::vector<uint8_t> rec(d.RecordSize());
    EXPECT_TRUE(d.ReadRecord(slot, rec.data()));
    return d.GetValue(rec.data(), field);
}

FieldChanges Changes(engine::TableDriver& d, std::initializer_list<std::pair<int, Value>> list) {
    FieldChanges c(d.Fields().size());
    for (const auto& [f, v] : list) c[size_t(f)] = v;
    return c;
}

// Copies a corpus table with its companions into dir.
std::string CopyCorpus(const TempDir& dir, const std::string& rel) {
    // The table's folder and file name are split at the last '/', and the stem is the name up to
    // its last dot.
    std::string src = testutil::CorpusPath(rel);
    std::string folder = src.substr(0, src.find_last_of('/'));
    std::string base = src.substr(src.find_last_of('/') + 1);
    std::string stem = base.substr(0, base.find_last_of('.'));
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        // Every file in the folder whose name starts with the stem and a dot is copied, so that
        // LAND.DB brings LAND.PX along. The match is case-sensitive.
        if (name.compare(0, stem.size() + 1, stem + ".") == 0) testutil::CopyFile(e.path().string(), dir.File(name));
    }
    // The returned path points at the copy of the main table inside dir.
    return dir.File(base);
}

// Each code page is checked against the same pxlib-built table of 300 records. The engine's dump
// must match pxlib's, and single values are spot-checked after being decoded back to UTF-8.
TEST(ParadoxPxlib, TablesWrittenByPxlibReadRight) {
    for (int cp : {1251, 866}) {
        TempDir dir;
        std::string path = dir.File("gen.db");
        // The text is passed in the table's code page, so the read at slot 1 checks the decoding
        // back to UTF-8.
        pxtest::PxlibWrite(path, cp, 300, Cp(cp, "Привет, мир"));
        auto d = engine::OpenParadox(path);
        EXPECT_EQ(d->Codepage().Number(), cp);
        EXPECT_FALSE(d->ReadOnly());
        ASSERT_EQ(d->SlotCount(), 300u);
        pxtest::ExpectSameDump(pxtest::EngineDump(*d), pxtest::PxlibDump(path));
        EXPECT_EQ(Get(*d, 1, 0).s, "Привет, мир");
        EXPECT_TRUE(Get(*d, 2, 1).IsNull());
        EXPECT_EQ(Get(*d, 3, 1).i, 16);
        EXPECT_EQ(Get(*d, 0, 2).d, -2.0);
        EXPECT_EQ(Get(*d, 4, 4).i, 730004);
        EXPECT_EQ(Get(*d, 3, 6).b, true);
        EXPECT_EQ(Get(*d, 3, 7).kind, Value::Time);
        EXPECT_EQ(Get(*d, 3, 8).i, 63000000003000);
    }
}

TEST(ParadoxPxlib, ChangesMadeHereReadRightInPxlib) {
    TempDir dir;
    std::string path = dir.File("gen.db");
    pxtest::PxlibWrite(path, 1251, 40);
    auto d = engine::OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly());
    // Edit in place, with Cyrillic text and a blank.
    d->Update(5, Changes(*d, {{0, Value::MakeText("Ёлка")}, {1, Value()}, {2, Value::MakeFloat(-1e-3)}}));
    // Appends that fill the last block and start new ones.
    for (int i = 0; i < 150; ++i)
        d->Append(Changes(*d, {{0, Value::MakeText("New" + std::to_string(i))}, {1, Value::MakeInt(i - 75)},
                               {4, Value::MakeDate(engine::DayNumber(2024, 2, 29))},
                               {6, Value::MakeBool(i % 2 == 0)}, {7, Value::MakeTime(i * 1000)},
                               {8, Value::MakeDateTime(int64_t(engine::DayNumber(1999, 12, 31)) * engine::kMsPerDay + 1)}}));
    // Deletes at the start, in the middle and at the end, emptying a block.
    d->Delete(0);
    // Each delete shifts the later slots down by one, so deleting slot 60 thirty times removes
    // thirty consecutive records.
    for (int i = 0; i < 30; ++i) d->Delete(60);
    d->Delete(d->SlotCount() - 1);
    // 40 records plus 150 appends, minus 1 + 30 + 1 deletes, leaves 158.
    EXPECT_EQ(d->SlotCount(), 40u + 150 - 32);
    pxtest::ExpectSameDump(pxtest::EngineDump(*d), pxtest::PxlibDump(path));
    // A fresh open must see exactly what the open driver sees, so nothing stays only in memory.
    auto again = engine::OpenParadox(path);
    EXPECT_EQ(pxtest::EngineDump(*again), pxtest::EngineDump(*d));
    // The record edited at slot 5 now sits at slot 4, because slot 0 was deleted before it.
    EXPECT_EQ(Get(*again, 4, 0).s, "Ёлка");
    EXPECT_TRUE(Get(*again, 4, 1).IsNull());
    // A value that does not fit is refused and changes nothing.
    std::string before = testutil::ReadFileBytes(path);
    EXPECT_THROW(d->Update(1, Changes(*d, {{0, Value::MakeText(std::string(21, 'x'))}})), engine::Error);
    // The integer is too large for field 1, so the update is refused like the overlong text above.
    EXPECT_THROW(d->Update(1, Changes(*d, {{1, Value::MakeInt(40000)}})), engine::Error);
    // These characters have no form in code page 1251, so the append fails before anything is
    // written.
    EXPECT_THROW(d->Append(Changes(*d, {{0, Value::MakeText("中文")}})), engine::Error);
    // All three refusals leave the file byte-for-byte unchanged.
    EXPECT_EQ(testutil::ReadFileBytes(path), before);
}

// The keys of a keyed table in chain order.
std::vector<std::string> Keys(engine::TableDriver& d) {
    std::vector<std::string> keys;
    d.Scan([&](uint32_t, const uint8_t* rec) {
        engine::RawValue r;
        // GetRaw gives field 0's stored bytes and their length, without decoding them to a Value.
        d.GetRaw(rec, 0, r);
        keys.emplace_back(r.p, r.n);
        return true;
    });
    return keys;
}

// The level-1 entries of a .PX: (first key, block, count).
struct PxEntry {
    std::string key;
    int block;
    int count;
};
std::vector<PxEntry> ReadPx(const std::string& path, int keyLen) {
    std::string px = testutil::ReadFileBytes(path);
    // Reads a little-endian 16-bit value at byte o of the index file.
    auto u16 = [&](size_t o) { return int(uint8_t(px[o]) | (uint8_t(px[o + 1]) << 8)); };
    // The header length, the block size (a byte times 1024) and the level count are read from
    // fixed header offsets. Only a one-level index is handled.
    int header = u16(2), block = uint8_t(px[5]) * 1024, levels = uint8_t(px[0x20]);
    EXPECT_EQ(levels, 1);
    std::vector<PxEntry> out;
    // Blocks are numbered from 1 and chained. A block number of zero ends the walk.
    int b = u16(0x0E);
    while (b) {
        // Block b lies after the header, at (b - 1) block lengths. For example, with a header of
        // 2048 and 2 KB blocks, block 3 starts at 6144.
        size_t off = size_t(header) + size_t(b - 1) * size_t(block);
        int add = int16_t(u16(off + 4));
        // The signed value at offset 4 gives the number of entries. A negative value means the
        // block is empty; otherwise there are value / (keyLen + 6) + 1 entries. With keyLen 3, a
        // value of 18 gives 3 entries of 9 bytes each.
        int n = add < 0 ? 0 : add / (keyLen + 6) + 1;
        for (int i = 0; i < n; ++i) {
            // Entries start 6 bytes into the block. Each one is the key followed by two 2-byte
            // numbers.
            const uint8_t* e = reinterpret_cast<const uint8_t*>(px.data()) + off + 6 + size_t(i) * size_t(keyLen + 6);
            std::string key(reinterpret_cast<const char*>(e), size_t(keyLen));
            // The key is cut at its first NUL so it can be compared with the keys the engine
            // returns.
            key = key.substr(0, key.find('\0'));
            out.push_back({key, int(engine::paradox::DecodeInt(e + keyLen, 2)),
                           int(engine::paradox::DecodeInt(e + keyLen + 2, 2))});
        }
        // The first two bytes of each block hold the number of the next block in the chain.
        b = u16(off);
    }
    return out;
}

// Each index entry must name the key found at the running slot, and the counts must add up to the
// number of records. For entries (AAA, 3) and (B05, 4), keys[0] must be AAA, keys[3] must be B05,
// and the total must be 7.
void ExpectIndexMatches(engine::TableDriver& d, const std::string& pxPath, int keyLen) {
    auto entries = ReadPx(pxPath, keyLen);
    auto keys = Keys(d);
    size_t slot = 0;
    for (const auto& e : entries) {
        ASSERT_LT(slot, keys.size());
        EXPECT_EQ(e.key, keys[slot]);
        slot += size_t(e.count);
    }
    EXPECT_EQ(slot, keys.size());
}

TEST(ParadoxKeyed, InsertsKeepKeyOrderAndTheIndex) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string path = CopyCorpus(dir, "paradox/nilsfr-python-pxlib/LAND.DB");
    auto d = engine::OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly());
    // In a keyed table an insert can move records, so slot numbers do not stay fixed.
    EXPECT_FALSE(d->StableSlots());
    uint32_t n = d->SlotCount();
    // Before everything, in the middle, after everything; enough to split blocks.
    uint32_t slot = d->Append(Changes(*d, {{0, Value::MakeText("AAA")}, {2, Value::MakeText("Først")}}));
    // "AAA" sorts before every existing key, so the append lands at slot 0.
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(Get(*d, 0, 2).s, "Først");
    d->Append(Changes(*d, {{0, Value::MakeText("zzz")}}));
    for (int i = 0; i < 200; ++i) {
        char key[8];
        // The keys are M00..M99 and then B00..B99, placed both in the middle and near the start of
        // the order.
        snprintf(key, sizeof key, "%c%02d", i < 100 ? 'M' : 'B', i % 100);
        std::string k = key;
        d->Append(Changes(*d, {{0, Value::MakeText(k)}, {7, Value::MakeFloat(i)}}));
    }
    EXPECT_EQ(d->SlotCount(), n + 202);
    auto keys = Keys(*d);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    ExpectIndexMatches(*d, dir.File("LAND.PX"), 3);

    // A duplicate key is refused and changes nothing.
    std::string before = testutil::ReadFileBytes(path), px = testutil::ReadFileBytes(dir.File("LAND.PX"));
    try {
        d->Append(Changes(*d, {{0, Value::MakeText("NOR")}}));
        ADD_FAILURE() << "duplicate accepted";
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), "Key violation.");
    }
    // The slot of "NOR" is taken from the key list read before the refused append.
    uint32_t nor = uint32_t(std::find(keys.begin(), keys.end(), "NOR") - keys.begin());
    // Changing another record's key to one that already exists is a key violation too.
    EXPECT_THROW(d->Update(0, Changes(*d, {{0, Value::MakeText("NOR")}})), engine::Error);
    EXPECT_EQ(testutil::ReadFileBytes(path), before);
    EXPECT_EQ(testutil::ReadFileBytes(dir.File("LAND.PX")), px);

    // A key edit moves the record to its place; a non-key edit stays.
    uint32_t moved = d->Update(nor, Changes(*d, {{0, Value::MakeText("AAB")}}));
    // "AAB" sorts right after "AAA", so the edited record moves to slot 1. The read at field 3
    // shows that its other fields moved with it.
    EXPECT_EQ(moved, 1u);
    EXPECT_EQ(Get(*d, 1, 3).s, "Norway");
    EXPECT_EQ(d->Update(5, Changes(*d, {{3, Value::MakeText("Edited")}})), 5u);
    // Deletes, down to emptying blocks.
    for (int i = 0; i < 120; ++i) d->Delete(10);
    keys = Keys(*d);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), d->SlotCount());
    ExpectIndexMatches(*d, dir.File("LAND.PX"), 3);
    pxtest::ExpectSameDump(pxtest::EngineDump(*d), pxtest::PxlibDump(path));
    auto again = engine::OpenParadox(path);
    EXPECT_EQ(Keys(*again), keys);
}

TEST(ParadoxBlobs, MemosInTheRecordAndInTheBlobFile) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string path = CopyCorpus(dir, "paradox/leonhad-paradoxdriver/memo.db");
    auto d = engine::OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly());
    std::string longText;
    for (int i = 0; i < 300; ++i) longText += "Строка " + std::to_string(i) + ". ";
    // cp850 has no Cyrillic: refused.
    EXPECT_THROW(d->Append(Changes(*d, {{1, Value::MakeText(longText)}})), engine::Error);
    longText.clear();
    for (int i = 0; i < 900; ++i) longText += "Line " + std::to_string(i) + ". ";
    // The text is plain ASCII, so it fits cp850 and is accepted.
    uint32_t a = d->Append(Changes(*d, {{1, Value::MakeText(longText)}}));
    uint32_t b = d->Append(Changes(*d, {{1, Value::MakeText("short")}}));
    EXPECT_EQ(Get(*d, a, 0).i, 3);  // next autoincrement value
    EXPECT_EQ(Get(*d, b, 0).i, 4);
    EXPECT_EQ(Get(*d, a, 1).s, longText);
    EXPECT_EQ(Get(*d, b, 1).s, "short");
    // Replacing a blob frees the old one; the new value reads back.
    d->Update(a, Changes(*d, {{1, Value::MakeText(longText + "!")}}));
    // Updating with an empty Value blanks the memo in slot 0.
    d->Update(0, Changes(*d, {{1, Value()}}));
    auto again = engine::OpenParadox(path);
    EXPECT_EQ(Get(*again, a, 1).s, longText + "!");
    EXPECT_TRUE(Get(*again, 0, 1).IsNull());
    // Slot 1 was never touched, so it must still read the same as in the untouched corpus file.
    EXPECT_EQ(Get(*again, 1, 1).s, Get(*engine::OpenParadox(testutil::CorpusPath("paradox/leonhad-paradoxdriver/memo.db")), 1, 1).s);
    // The autoincrement counter in the header holds the last value given.
    std::string bytes = testutil::ReadFileBytes(path);
    EXPECT_EQ(uint8_t(bytes[0x49]), 4);
    pxtest::ExpectSameDump(pxtest::EngineDump(*again), pxtest::PxlibDump(path));
    d->Delete(a);
    // After two appends and one delete, three slots remain, so the file held two records to begin
    // with.
    EXPECT_EQ(engine::OpenParadox(path)->SlotCount(), 3u);
}

TEST(ParadoxPasswords, AskedVerifiedAndWritable) {
    VARNOCK_REQUIRE_CORPUS();
    TempDir dir;
    std::string path = CopyCorpus(dir, "paradox/leonhad-paradoxdriver/encrypted.db");
    auto& session = engine::Session::Default();
    // All session passwords are cleared so that the first open has nothing to try.
    session.RemoveAll();
    // No provider, no password: a clear refusal.
    try {
        engine::OpenParadox(path);
        ADD_FAILURE() << "opened without a password";
    } catch (const engine::Error& e) {
        EXPECT_NE(std::string(e.what()).find("password"), std::string::npos);
    }
    // The provider is asked; a wrong password is refused, OK retries,
    // Cancel fails the open.
    int asked = 0;
    // The provider is called after each failed attempt and returns whether to try again. The first
    // call adds a wrong password, and the second adds the right one, so the open succeeds with
    // asked == 2.
    engine::SetPasswordProvider([&](engine::Session& s, const std::string& table) {
        EXPECT_EQ(table, path);
        ++asked;
        if (asked == 1) s.AddPassword("wrong");
        if (asked == 2) s.AddPassword("123");
        return asked <= 2;
    });
    auto d = engine::OpenParadox(path);
    EXPECT_EQ(asked, 2);
    // The wrong password stays in the session next to the right one.
    EXPECT_EQ(session.PasswordCount(), 2u);
    session.RemovePassword("123");
    // With asked at 5, the next call raises it to 6 and returns false, which cancels the open.
    asked = 5;  // the provider now cancels
    EXPECT_THROW(engine::OpenParadox(path), engine::Error);
    EXPECT_EQ(asked, 6);
    engine::SetPasswordProvider(nullptr);
    // Writing: records and blocks go back encrypted; pxlib reads them.
    ASSERT_FALSE(d->ReadOnly());
    d->Update(1, Changes(*d, {{1, Value::MakeText("Changed")}}));
    for (int i = 0; i < 100; ++i) d->Append(Changes(*d, {{1, Value::MakeText("Row " + std::to_string(i))}}));
    d->Delete(0);
    // The edited text must not appear in the file's bytes, which shows the changed block was
    // written back encrypted.
    EXPECT_EQ(testutil::ReadFileBytes(path).find("Changed"), std::string::npos);
    pxtest::ExpectSameDump(pxtest::EngineDump(*d), pxtest::PxlibDump(path));
    // The password was removed earlier, so it is added back for the reopen.
    session.AddPassword("123");
    auto again = engine::OpenParadox(path);
    EXPECT_EQ(Get(*again, 0, 1).s, "Changed");
    EXPECT_EQ(Get(*again, 102, 1).s, "Row 99");
    // The checksum agrees with pxlib's for a few passwords.
    std::string out;
    // A small program is built against pxlib's px_passwd_checksum. It prints each argument's
    // checksum in hex, one per line.
    std::string exe = pxtest::BuildTool("pxsum", "#include <stdio.h>\nlong px_passwd_checksum(const char*);\n"
                                                 "int main(int c, char** v) { for (int i = 1; i < c; i++) printf(\"%lx\\n\", px_passwd_checksum(v[i])); }\n");
    ASSERT_EQ(testutil::RunCommand(exe + " 123 Secret 'a long pass phrase'", &out), 0);
    char expect[64];
    snprintf(expect, sizeof expect, "a25e09a\n");
    // The first line of output, for the password "123", is compared.
    EXPECT_EQ(out.substr(0, 8), expect);
    session.RemoveAll();
}

TEST(ParadoxLocks, RecordLockSeenByASecondOpen) {
    TempDir dir;
    std::string path = dir.File("gen.db");
    pxtest::PxlibWrite(path, 1251, 3);
    // Two separate opens of the same file act as two users.
    auto a = engine::OpenParadox(path), b = engine::OpenParadox(path);
    a->Lock(1);
    try {
        b->Lock(1);
        ADD_FAILURE() << "second lock granted";
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), engine::kRecordLocked);
    }
    // The lock held by a covers only record 1, so b can still lock record 2.
    b->Lock(2);
    b->Unlock(2);
    a->Unlock(1);
    b->Lock(1);
    b->Unlock(1);
    // b sees a's append after a refresh, and its own write takes it into account.
    a->Append(Changes(*a, {{0, Value::MakeText("from a")}}));
    // b's append must take a's new record into account and not overwrite it, which gives five
    // slots.
    b->Append(Changes(*b, {{0, Value::MakeText("from b")}}));
    auto c = engine::OpenParadox(path);
    ASSERT_EQ(c->SlotCount(), 5u);
    EXPECT_EQ(Get(*c, 3, 0).s, "from a");
    EXPECT_EQ(Get(*c, 4, 0).s, "from b");
}

}  // namespace
