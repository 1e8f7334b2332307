// Paradox blobs and the .MB file: small blobs packed 64 to a block, large
// blobs in runs of blocks, the last block of a file that is not padded, and
// lengths as the record states them.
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

// Builds a change set as wide as the table's field list, with only `field` set; every other slot
// stays default-constructed.
FieldChanges Set(engine::TableDriver& d, int field, Value v) {
    FieldChanges c(d.Fields().size());
    c[size_t(field)] = std::move(v);
    return c;
}

// A 4 KB block of small blobs holding `blobs` at the given entry indexes.
std::string SmallBlobBlock(const std::vector<std::pair<int, std::string>>& blobs) {
    // The entry table starts at byte 12 with 5 bytes per index, so index 63 ends at byte 332,
    // before the data area at 0x150 (336); entries and data never overlap for indexes up to 63.
    std::string b(4096, '\0');
    b[0] = 3;
    PutLe(b, 1, 1, 2);
    size_t at = 0x150;
    for (const auto& [index, data] : blobs) {
        // Data goes in 16-byte chunks, rounded up: 40 bytes take 3 chunks, and byte e+4 records 40
        // - 32 = 8 bytes used in the last one.
        size_t chunks = (data.size() + 15) / 16;
        size_t e = 12 + 5 * size_t(index);
        // The offset is stored in 16-byte units, so the first blob at 0x150 is written as 21;
        // blobs follow one another in the order given, not in index order.
        b[e] = char(at / 16);
        b[e + 1] = char(chunks);
        PutLe(b, e + 2, 1, 2);
        b[e + 4] = char(data.size() - (chunks - 1) * 16);
        std::memcpy(&b[at], data.data(), data.size());
        at += chunks * 16;
    }
    return b;
}

// Pads `head` with letters chosen by position up to `n` characters; a head already n or longer
// comes back unchanged.
std::string Text(const std::string& head, int n) {
    std::string s = head;
    while (int(s.size()) < n) s += char('a' + s.size() % 26);
    return s;
}

TEST(ParadoxBlobs, SmallBlobsAtHighEntryIndexesFreeCleanly) {
    // Entries 50 and 63 lie past the first 256 bytes of their block.
    TempDir dir;
    const std::string a = Text("first ", 40), b = Text("second ", 70), c = Text("third ", 33);
    std::vector<pxtest::MiniField> fields = {{px::pxAlpha, 4, "Id"}, {px::pxMemo, 14, "Note"}};
    auto id = [](const char* s) { return std::string(s, 2) + std::string(2, '\0'); };
    // Each reference combines the block's .MB offset, 4096, with the entry index in its low bits,
    // matching where SmallBlobBlock put the entries.
    std::vector<std::string> recs = {id("r1") + BlobRef(4096 | 50, uint32_t(a.size()), a, 4),
                                     id("r2") + BlobRef(4096 | 63, uint32_t(b.size()), b, 4),
                                     id("r3") + BlobRef(4096 | 49, uint32_t(c.size()), c, 4)};
    std::string path = dir.File("small.db");
    testutil::WriteFileBytes(path, pxtest::MiniTable(fields, recs));
    testutil::WriteFileBytes(dir.File("small.mb"), pxtest::MiniMb(SmallBlobBlock({{50, a}, {63, b}, {49, c}})));
    auto d = engine::OpenParadox(path);
    ASSERT_FALSE(d->ReadOnly());
    EXPECT_EQ(Get(*d, 0, 1).s, a);
    EXPECT_EQ(Get(*d, 1, 1).s, b);
    // Replacing the memo with a short text and deleting record 2 must each zero their own 5-byte
    // entry while entry 63 stays live.
    d->Update(0, Set(*d, 1, Value::MakeText("x")));  // frees entry 50
    d->Delete(2);                                      // frees entry 49
    std::string mb = testutil::ReadFileBytes(dir.File("small.mb"));
    EXPECT_EQ(mb.substr(4096 + 12 + 5 * 50, 5), std::string(5, '\0'));
    EXPECT_EQ(mb.substr(4096 + 12 + 5 * 49, 5), std::string(5, '\0'));
    EXPECT_NE(mb[4096 + 12 + 5 * 63], '\0');
    // A fresh open checks that the freed entries did not disturb the remaining blob.
    auto again = engine::OpenParadox(path);
    EXPECT_EQ(Get(*again, 0, 1).s, "x");
    EXPECT_EQ(Get(*again, 1, 1).s, b);
}

TEST(ParadoxBlobs, EveryMemoOfARealTableEditsAndDeletes) {
    VARNOCK_REQUIRE_CORPUS();
    const std::string rel = "paradox/nilsfr-python-pxlib/KOMMENT";
    auto original = engine::OpenParadox(testutil::CorpusPath(rel + ".DB"));
    // The count is pinned so that a changed corpus file fails here rather than silently shrinking
    // the loops.
    const uint32_t n = original->SlotCount();
    ASSERT_EQ(n, 59u);
    std::vector<Value> memos;
    for (uint32_t i = 0; i < n; ++i) memos.push_back(Get(*original, i, 3));

    auto copy = [&](const TempDir& dir) {
        for (const char* ext : {".DB", ".MB", ".PX"})
            testutil::CopyFile(testutil::CorpusPath(rel + ext), dir.File(std::string("KOMMENT") + ext));
        return engine::OpenParadox(dir.File("KOMMENT.DB"));
    };
    {
        // Edits: each record's memo replaced, short and long in turn; the
        // others keep theirs.
        TempDir dir;
        auto d = copy(dir);
        ASSERT_FALSE(d->ReadOnly());
        for (uint32_t i = 0; i < n; ++i) {
            // Odd records get a short text, even ones a 300-character text, so the table ends up
            // mixing both lengths.
            std::string text = i % 2 ? "kurz " + std::to_string(i) : Text("lang " + std::to_string(i) + " ", 300);
            d->Update(i, Set(*d, 3, Value::MakeText(text)));
            memos[i] = Value::MakeText(text);
        }
        auto again = engine::OpenParadox(dir.File("KOMMENT.DB"));
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(Get(*again, i, 3), memos[i]) << "record " << i;
    }
    {
        // Deletes from the back: the records before keep their memos.
        TempDir dir;
        auto d = copy(dir);
        std::vector<Value> before;
        for (uint32_t i = 0; i < n; ++i) before.push_back(Get(*d, i, 3));
        // `i-- > 0` walks from n-1 down to 0 without the unsigned index wrapping below zero.
        for (uint32_t i = n; i-- > 0;) {
            d->Delete(i);
            // Only every eighth deletion (56, 48, …, 0) rechecks the remaining records; at 0 the
            // check loop is empty.
            if (i % 8 != 0) continue;
            for (uint32_t k = 0; k < i; ++k) ASSERT_EQ(Get(*d, k, 3), before[k]) << "after deleting " << i;
        }
        // Reopening from disk shows that every deletion was written out.
        EXPECT_EQ(engine::OpenParadox(dir.File("KOMMENT.DB"))->SlotCount(), 0u);
    }
}

}  // namespace
