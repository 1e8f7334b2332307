// RowView on its own: rows and slots both ways for each kind of view, the
// lazy count, and records written after the view was built.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/table/rowview.h"

using engine::RowView;

namespace {

std::vector<uint32_t> RowsOf(const RowView& v) {
    std::vector<uint32_t> r;
    for (int i = 0; i < v.KnownCount(); ++i) r.push_back(v.SlotOfRow(i));
    return r;
}

// Builds a view of `total` slots in which `live` are the slots that belong.
RowView Scan(RowView::Kind kind, uint32_t total, const std::vector<uint32_t>& live, uint32_t upTo) {
    RowView v;
    v.Reset(kind, total);
    for (uint32_t s : live)
        if (s < upTo) v.Add(s);
    v.Scanned(upTo);
    return v;
}

}  // namespace

TEST(RowView, SlotsAndRowsBothWaysWhileReadingOn) {
    // Slots 0..9 of which 3 and 7 are gone; read in two steps.
    std::vector<uint32_t> live = {0, 1, 2, 4, 5, 6, 8, 9};
    RowView v;
    v.Reset(RowView::Unfiltered, 10);
    EXPECT_EQ(v.Count(), 10);  // nothing read: every slot counts
    EXPECT_FALSE(v.Complete());
    for (uint32_t s : {0u, 1u, 2u}) v.Add(s);
    v.Scanned(3);
    EXPECT_EQ(v.KnownCount(), 3);
    EXPECT_EQ(v.Count(), 10);
    EXPECT_EQ(v.RowOfSlot(2), 2);
    EXPECT_EQ(v.RowOfSlot(5), -1);  // not read yet
    for (uint32_t s : {4u, 5u, 6u, 8u, 9u}) v.Add(s);
    v.Scanned(10);
    EXPECT_TRUE(v.Complete());
    EXPECT_EQ(v.Count(), 8);
    EXPECT_EQ(RowsOf(v), live);
    for (int r = 0; r < v.Count(); ++r) EXPECT_EQ(v.RowOfSlot(v.SlotOfRow(r)), r);
    EXPECT_EQ(v.RowOfSlot(3), -1);
    EXPECT_EQ(v.RowOfSlot(7), -1);
    EXPECT_EQ(v.RowOfSlot(99), -1);
}

TEST(RowView, AllLiveIsCompleteAtOnce) {
    RowView v;
    v.Reset(RowView::Unfiltered, 1000000, true);
    EXPECT_TRUE(v.Complete());
    EXPECT_EQ(v.Count(), 1000000);
    EXPECT_EQ(v.SlotOfRow(765432), 765432u);
    EXPECT_EQ(v.RowOfSlot(999999), 999999);
    v.Clear();
    EXPECT_EQ(v.Count(), 0);
    EXPECT_EQ(v.RowOfSlot(0), -1);
}

TEST(RowView, WritesAfterBuildingKeepEachKindsOrder) {
    struct Case {
        const char* what;
        RowView::Kind kind;
        std::vector<uint32_t> start;  // the view's slots, in row order
        bool insert;
        uint32_t slot;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"append to the identity", RowView::Unfiltered, {0, 1, 2}, true, 3, {0, 1, 2, 3}},
        {"insert into a gap", RowView::Filtered, {0, 2, 5}, true, 3, {0, 2, 3, 5}},
        {"append beyond the slots", RowView::Filtered, {1, 2}, true, 8, {1, 2, 8}},
        {"sorted shows a new record last", RowView::Sorted, {5, 0, 2}, true, 1, {5, 0, 2, 1}},
        {"erase the last of the identity", RowView::Unfiltered, {0, 1, 2}, false, 2, {0, 1}},
        {"erase inside the identity", RowView::Unfiltered, {0, 1, 2}, false, 1, {0, 2}},
        {"erase from a sorted view", RowView::Sorted, {5, 0, 2}, false, 0, {5, 2}},
        {"erase a slot not shown", RowView::Filtered, {0, 2}, false, 1, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RowView v;
        if (c.kind == RowView::Sorted) {
            v.Reset(RowView::Filtered, 6);
            v.Arrange(RowView::Sorted, c.start);
        } else {
            v = Scan(c.kind, c.start.empty() ? 0 : c.start.back() + 1, c.start, c.start.empty() ? 0 : c.start.back() + 1);
        }
        if (c.insert) v.Insert(c.slot);
        else v.Erase(c.slot);
        EXPECT_EQ(RowsOf(v), c.expected);
        EXPECT_EQ(v.Slots(), c.expected);
        for (int r = 0; r < v.Count(); ++r) EXPECT_EQ(v.RowOfSlot(v.SlotOfRow(r)), r);
        EXPECT_GE(v.SlotTotal(), c.insert ? c.slot + 1 : 0);
    }
}

TEST(RowView, ArrangeGoesBackToSlotOrder) {
    RowView v = Scan(RowView::Filtered, 10, {1, 4, 6, 9}, 10);
    v.Arrange(RowView::Sorted, {9, 1, 6, 4});
    EXPECT_EQ(v.GetKind(), RowView::Sorted);
    EXPECT_EQ(v.RowOfSlot(6), 2);
    v.Arrange(RowView::Filtered, {1, 4, 6, 9});
    EXPECT_EQ(v.GetKind(), RowView::Filtered);
    EXPECT_EQ(v.RowOfSlot(6), 2);
    v.Insert(5);  // slot order again
    EXPECT_EQ(RowsOf(v), (std::vector<uint32_t>{1, 4, 5, 6, 9}));
}

TEST(RowView, FewGapsAreKeptAsHolesManyMakeAList) {
    // Every 10th slot gone (holes stay few), then every slot but one in ten
    // (holes outnumber rows): both ways give the same rows.
    for (uint32_t keepEvery : {0u, 10u}) {
        SCOPED_TRACE(keepEvery);
        const uint32_t total = 100000;
        std::vector<uint32_t> live;
        for (uint32_t s = 0; s < total; ++s)
            if (keepEvery == 0 ? s % 10 != 3 : s % keepEvery == 0) live.push_back(s);
        RowView v;
        v.Reset(RowView::Unfiltered, total);
        // Read in uneven steps, ending in a run of gone slots.
        uint32_t at = 0;
        for (uint32_t end : {1u, 777u, 40000u, 99990u, total}) {
            for (uint32_t s : live)
                if (s >= at && s < end) v.Add(s);
            v.Scanned(end);
            at = end;
        }
        ASSERT_TRUE(v.Complete());
        EXPECT_EQ(RowsOf(v), live);
        EXPECT_EQ(v.Slots(), live);
        for (int r = 0; r < v.Count(); r += 37) EXPECT_EQ(v.RowOfSlot(v.SlotOfRow(r)), r);
        EXPECT_EQ(v.RowOfSlot(3), -1);  // gone either way
        EXPECT_EQ(v.RowOfSlot(total), -1);
        // Writes afterwards: a gone slot comes back, a row goes, a new slot.
        v.Insert(13);
        v.Erase(20);
        v.Insert(total + 5);
        std::vector<uint32_t> expected = live;
        if (!std::binary_search(expected.begin(), expected.end(), 13u))
            expected.insert(std::lower_bound(expected.begin(), expected.end(), 13u), 13u);
        expected.erase(std::remove(expected.begin(), expected.end(), 20u), expected.end());
        expected.push_back(total + 5);
        EXPECT_EQ(v.Slots(), expected);
        EXPECT_EQ(RowsOf(v), expected);
        EXPECT_EQ(v.RowOfSlot(total + 4), -1);
        EXPECT_EQ(v.RowOfSlot(total + 5), v.Count() - 1);
    }
}
