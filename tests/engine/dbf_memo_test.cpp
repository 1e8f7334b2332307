// dBASE III memos without their 0x1A terminator: a memo after the file's
// last terminator ends at the end of the file, and no memo is read beyond a
// bound whatever the file holds. Where a change puts new memos.
#include <gtest/gtest.h>

#include "engine/io/file.h"
#include "engine/io/locks.h"
#include "engine/xbase/dbf.h"
#include "engine/table/driver.h"
#include "tests/engine/dbf_test_util.h"

using namespace engine;

namespace {

std::string Ref(int block) {
    std::string digits = std::to_string(block);
    return " " + std::string(10 - digits.size(), ' ') + digits;
}

TEST(DbfMemo, UnterminatedDbaseIIIMemosEndAtTheEndOfTheFileWithinABound) {
    const size_t huge = size_t(dbf::MemoFile::kMaxTextMemo) + 5000;
    std::string tail = "tail without end" + std::string(huge, 'x');
    std::string dbt(512, '\0');
    dbt[0] = 4;  // next free block
    std::string first = "first memo\x1A\x1A";
    dbt += first + std::string(512 - first.size(), '\0');
    dbt += tail;
    testutil::TempDir dir;
    testutil::WriteFileBytes(dir.File("m.dbt"), dbt);
    testutil::WriteFileBytes(dir.File("m.dbf"), dbftest::MakeTable(0x83, {{"NOTE", 'M', 10}}, {Ref(1), Ref(2), Ref(3)}));
    auto d = OpenDbf(dir.File("m.dbf"), DbfFamily::dBASE);
    std::vector<uint8_t> rec(d->RecordSize());
    std::vector<std::string> memos;
    for (uint32_t s = 0; s < 3; ++s) {
        ASSERT_TRUE(d->ReadRecord(s, rec.data()));
        memos.push_back(d->GetValue(rec.data(), 0).s);
    }
    EXPECT_EQ(memos[0], "first memo");
    EXPECT_EQ(memos[1], tail.substr(0, dbf::MemoFile::kMaxTextMemo));  // cut at the bound
    EXPECT_EQ(memos[2], tail.substr(512, dbf::MemoFile::kMaxTextMemo));
    // A memo appended after the unterminated tail reads back whole.
    FieldChanges ch(1);
    ch[0] = Value::MakeText("new");
    uint32_t slot = d->Append(ch);
    ASSERT_TRUE(d->ReadRecord(slot, rec.data()));
    EXPECT_EQ(d->GetValue(rec.data(), 0).s, "new");
}

}  // namespace

namespace {

// Memos written in one change (a batch of appends and updates) take blocks
// one after the other past both the file's end and the header's next-free
// pointer, wherever that pointer stands: inside the live blocks (stale), at
// the end, or past it. Every memo reads back, no two share a block, the
// pointer ends at the new end, and the memo file's allocation lock is held
// from the first memo to the commit.
TEST(DbfMemo, MemosOfOneChangeTakeFreshBlocksAfterEachOther) {
    struct Case {
        const char* name;
        uint8_t next;       // the header's next-free block
        uint64_t firstNew;  // the first block the change's memos take
    } cases[] = {
        {"stale, inside the live blocks", 1, 3},
        {"at the end", 3, 3},
        {"past the end", 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        std::string dbt(512, '\0');
        dbt[0] = char(c.next);
        for (const char* text : {"live one", "live two"}) {
            std::string block = std::string(text) + "\x1A\x1A";
            block.resize(512, '\0');
            dbt += block;
        }
        testutil::WriteFileBytes(dir.File("m.dbt"), dbt);
        testutil::WriteFileBytes(dir.File("m.dbf"), dbftest::MakeTable(0x83, {{"NOTE", 'M', 10}}, {Ref(1), Ref(2)}));
        auto d = OpenDbf(dir.File("m.dbf"), DbfFamily::dBASE);
        auto set = [&](const std::string& text) {
            FieldChanges ch(1);
            ch[0] = Value::MakeText(text);
            return ch;
        };
        const std::string big(700, 'b');  // two blocks
        File probe;
        probe.Open(dir.File("m.dbt"), true);
        d->BeginBatch();
        d->Append(set("first new"));
        EXPECT_FALSE(probe.TryLock(locks::kMemoAllocLock, 1, true)) << "the change holds the allocation lock";
        d->Append(set(big));
        d->Update(0, set("one, changed"));
        d->CommitBatch();
        EXPECT_TRUE(probe.TryLock(locks::kMemoAllocLock, 1, true)) << "the commit gave the allocation lock up";
        probe.Unlock(locks::kMemoAllocLock, 1);

        const std::string after = testutil::ReadFileBytes(dir.File("m.dbt"));
        const uint64_t end = c.firstNew + 1 + 2 + 1;
        EXPECT_EQ(after.size(), end * 512);
        EXPECT_EQ(uint8_t(after[0]), end);  // the next-free pointer: the new end
        EXPECT_EQ(after.substr(1024, 10), "live two\x1A\x1A");
        auto again = OpenDbf(dir.File("m.dbf"), DbfFamily::dBASE);
        EXPECT_EQ(dbftest::ReadRows(*again),
                  (dbftest::Rows{{"s:one, changed"}, {"s:live two"}, {"s:first new"}, {"s:" + big}}));
        std::vector<uint8_t> rec(again->RecordSize());
        std::vector<std::string> refs;
        for (uint32_t s = 0; s < 4; ++s) {
            ASSERT_TRUE(again->ReadRecord(s, rec.data()));
            refs.push_back(std::string(reinterpret_cast<const char*>(rec.data()) + 1, 10));
        }
        auto ref = [](uint64_t block) { return Ref(int(block)).substr(1); };
        EXPECT_EQ(refs, (std::vector<std::string>{ref(c.firstNew + 3), ref(2), ref(c.firstNew), ref(c.firstNew + 1)}));
    }
}

}  // namespace
