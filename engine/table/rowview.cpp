/*
 * Maps a view's rows to record slots in one of two forms: the identity over the slots below
 * covered_ less an increasing list of holes, or an explicit list rows_. Add and Scanned build the
 * view in slot order. MakeExplicit switches to the list, which stays in use until the next Reset
 * or TakeSlots, once holes grow too many or an update needs an order the identity cannot hold.
 */
#include "engine/table/rowview.h"

#include <algorithm>

namespace engine {

namespace {

// Holes may outnumber rows by this much before the view becomes a list.
constexpr size_t kHolesAlwaysKept = 4096;

}  // namespace

// Frees the old lists' memory. With allLive every slot is already a row and scanEnd_ equals
// slotTotal_, so Complete() holds at once.
void RowView::Reset(Kind kind, uint32_t slotTotal, bool allLive) {
    kind_ = kind;
    rows_.clear();
    rows_.shrink_to_fit();
    holes_.clear();
    holes_.shrink_to_fit();
    identity_ = true;
    identityCount_ = allLive ? slotTotal : 0;
    covered_ = identityCount_;
    scanEnd_ = allLive ? slotTotal : 0;
    slotTotal_ = slotTotal;
}

void RowView::MakeExplicit() {
    if (!identity_) return;
    identity_ = false;
    // The holes are increasing, so one cursor h skips them in a single pass. The spare 1024 leaves
    // room for the adds that follow.
    rows_.reserve(identityCount_ + 1024);
    size_t h = 0;
    for (uint32_t s = 0; s < covered_; ++s) {
        if (h < holes_.size() && holes_[h] == s) {
            ++h;
            continue;
        }
        rows_.push_back(s);
    }
    std::vector<uint32_t>().swap(holes_);
    identityCount_ = 0;
    covered_ = 0;
}

void RowView::AddHoles(uint32_t end) {
    if (end <= covered_) return;
    // Gives up the identity once the holes would exceed the larger of 4096 and the row count: with
    // 10000 rows and 9000 holes, a gap of 2000 more makes the view explicit.
    if (holes_.size() + (end - covered_) > std::max<size_t>(kHolesAlwaysKept, identityCount_)) {
        MakeExplicit();
        return;
    }
    for (uint32_t s = covered_; s < end; ++s) holes_.push_back(s);
    covered_ = end;
}

uint32_t RowView::SlotPastHoles(int row) const {
    // Hole i has holes_[i] - i rows before it, which never decreases with i:
    // the row's slot lies past the holes that have at most `row` rows before them.
    size_t lo = 0, hi = holes_.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        // Example: holes {2, 5} give 2 and 4. Row 3 passes only the first, so lo is 1 and the slot
        // is 4.
        if (holes_[mid] - mid <= uint32_t(row)) lo = mid + 1;
        else hi = mid;
    }
    return uint32_t(row) + uint32_t(lo);
}

void RowView::Add(uint32_t slot) {
    if (identity_ && slot >= covered_) {
        AddHoles(slot);
        // AddHoles may have switched to the explicit list, in which case the slot is pushed onto
        // it below.
        if (identity_) {
            ++identityCount_;
            covered_ = slot + 1;
            return;
        }
    }
    MakeExplicit();
    rows_.push_back(slot);
}

void RowView::Scanned(uint32_t end) {
    scanEnd_ = std::min(end, slotTotal_);
    if (identity_) AddHoles(scanEnd_);
    if (Complete()) {
        if (!identity_) rows_.shrink_to_fit();
        else holes_.shrink_to_fit();
    }
}

int RowView::RowOfSlot(uint32_t slot) const {
    if (identity_) {
        if (slot >= covered_) return -1;
        auto it = std::lower_bound(holes_.begin(), holes_.end(), slot);
        if (it != holes_.end() && *it == slot) return -1;
        // The row is the slot less the holes below it: with holes {2, 5}, slot 6 is row 4.
        return int(slot - uint32_t(it - holes_.begin()));
    }
    if (kind_ == Sorted) {
        // A sorted view is not in slot order, so only a linear search finds the slot.
        auto it = std::find(rows_.begin(), rows_.end(), slot);
        return it == rows_.end() ? -1 : int(it - rows_.begin());
    }
    auto it = std::lower_bound(rows_.begin(), rows_.end(), slot);
    return it != rows_.end() && *it == slot ? int(it - rows_.begin()) : -1;
}

void RowView::Insert(uint32_t slot) {
    if (identity_ && kind_ != Sorted && slot >= covered_) {
        AddHoles(slot);
    }
    // Tested again because AddHoles may have ended the identity.
    if (identity_ && kind_ != Sorted && slot >= covered_) {
        ++identityCount_;
        covered_ = slot + 1;
    } else if (identity_ && kind_ != Sorted && std::binary_search(holes_.begin(), holes_.end(), slot)) {
        holes_.erase(std::lower_bound(holes_.begin(), holes_.end(), slot));
        ++identityCount_;
    } else if (identity_ && kind_ != Sorted) {
        return;  // already a row
    } else {
        MakeExplicit();
        if (kind_ == Sorted) rows_.push_back(slot);
        else rows_.insert(std::lower_bound(rows_.begin(), rows_.end(), slot), slot);
    }
    // Keeps a view that grew past its slot total complete.
    if (slot >= slotTotal_) scanEnd_ = slotTotal_ = slot + 1;
}

void RowView::Erase(uint32_t slot) {
    if (identity_) {
        if (RowOfSlot(slot) < 0) return;
        if (slot + 1 == covered_) {
            // The last slot covered: the view simply ends before it.
            --identityCount_;
            --covered_;
            return;
        }
        // A slot inside leaves covered_ alone and becomes a hole, so identityCount_ plus the holes
        // still equals covered_.
        holes_.insert(std::lower_bound(holes_.begin(), holes_.end(), slot), slot);
        --identityCount_;
        return;
    }
    int row = RowOfSlot(slot);
    if (row < 0) return;
    rows_.erase(rows_.begin() + row);
}

void RowView::InsertAt(int row, uint32_t slot) {
    MakeExplicit();
    // A row out of range puts the slot first or last.
    row = std::clamp(row, 0, int(rows_.size()));
    rows_.insert(rows_.begin() + row, slot);
    if (slot >= slotTotal_) scanEnd_ = slotTotal_ = slot + 1;
}

std::vector<uint32_t> RowView::Slots() const {
    if (!identity_) return rows_;
    std::vector<uint32_t> all;
    all.reserve(identityCount_);
    size_t h = 0;
    for (uint32_t s = 0; s < covered_; ++s) {
        if (h < holes_.size() && holes_[h] == s) {
            ++h;
            continue;
        }
        all.push_back(s);
    }
    return all;
}

std::vector<uint32_t> RowView::TakeSlots() {
    std::vector<uint32_t> slots = identity_ ? Slots() : std::move(rows_);
    // rows_ is reset even after the move, since a moved-from vector's contents are unspecified.
    rows_ = {};
    std::vector<uint32_t>().swap(holes_);
    identity_ = true;
    identityCount_ = 0;
    covered_ = 0;
    return slots;
}

void RowView::Arrange(Kind kind, std::vector<uint32_t> slots) {
    kind_ = kind;
    identity_ = false;
    identityCount_ = 0;
    covered_ = 0;
    std::vector<uint32_t>().swap(holes_);
    rows_ = std::move(slots);
    rows_.shrink_to_fit();
    scanEnd_ = slotTotal_;
}

}  // namespace engine
