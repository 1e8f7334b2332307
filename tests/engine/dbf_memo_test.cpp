// dBASE III memos without their 0x1A terminator: a memo after the file's
// last terminator ends at the end of the file, and no memo is read beyond a
// bound whatever the file holds.
#include <gtest/gtest.h>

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
