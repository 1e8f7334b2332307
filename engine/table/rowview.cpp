#include "engine/table/rowview.h"

#include <algorithm>

namespace engine {

void RowView::Reset(Kind kind, uint32_t slotTotal, bool allLive) {
    kind_ = kind;
    rows_.clear();
    rows_.shrink_to_fit();
    identity_ = true;
    identityCount_ = allLive ? slotTotal : 0;
    scanEnd_ = allLive ? slotTotal : 0;
    slotTotal_ = slotTotal;
}

void RowView::MakeExplicit() {
    if (!identity_) return;
    identity_ = false;
    rows_.reserve(identityCount_ + 1024);
    for (uint32_t s = 0; s < identityCount_; ++s) rows_.push_back(s);
}

void RowView::Add(uint32_t slot) {
    if (identity_) {
        if (slot == identityCount_) {
            ++identityCount_;
            return;
        }
        MakeExplicit();
    }
    rows_.push_back(slot);
}

void RowView::Scanned(uint32_t end) {
    scanEnd_ = std::min(end, slotTotal_);
    if (Complete() && !identity_) rows_.shrink_to_fit();
}

int RowView::RowOfSlot(uint32_t slot) const {
    if (identity_) return slot < identityCount_ ? int(slot) : -1;
    if (kind_ == Sorted) {
        auto it = std::find(rows_.begin(), rows_.end(), slot);
        return it == rows_.end() ? -1 : int(it - rows_.begin());
    }
    auto it = std::lower_bound(rows_.begin(), rows_.end(), slot);
    return it != rows_.end() && *it == slot ? int(it - rows_.begin()) : -1;
}

void RowView::Insert(uint32_t slot) {
    if (identity_ && slot == identityCount_ && kind_ != Sorted) {
        ++identityCount_;
    } else {
        MakeExplicit();
        if (kind_ == Sorted) rows_.push_back(slot);
        else rows_.insert(std::lower_bound(rows_.begin(), rows_.end(), slot), slot);
    }
    if (slot >= slotTotal_) scanEnd_ = slotTotal_ = slot + 1;
}

void RowView::Erase(uint32_t slot) {
    if (identity_ && identityCount_ > 0 && slot + 1 == identityCount_) {
        --identityCount_;
        return;
    }
    int row = RowOfSlot(slot);
    if (row < 0) return;
    MakeExplicit();
    rows_.erase(rows_.begin() + row);
}

std::vector<uint32_t> RowView::Slots() const {
    if (!identity_) return rows_;
    std::vector<uint32_t> all(identityCount_);
    for (uint32_t s = 0; s < identityCount_; ++s) all[s] = s;
    return all;
}

std::vector<uint32_t> RowView::TakeSlots() {
    std::vector<uint32_t> slots = identity_ ? Slots() : std::move(rows_);
    rows_ = {};
    identity_ = true;
    identityCount_ = 0;
    return slots;
}

void RowView::Arrange(Kind kind, std::vector<uint32_t> slots) {
    kind_ = kind;
    identity_ = false;
    identityCount_ = 0;
    rows_ = std::move(slots);
    rows_.shrink_to_fit();
    scanEnd_ = slotTotal_;
}

}  // namespace engine
