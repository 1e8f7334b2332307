// RowView: which record slot each row of a table's current view shows.
//
// Three kinds of view:
// - Unfiltered: the live records in slot order, found lazily. Slots
//   [0, ScanEnd()) have been looked at; those beyond count as one row each
//   until they are read, so Count() is an upper bound until Complete().
//   While the slots looked at are mostly live the view is the identity less
//   a list of the slots that are not rows (holes), and costs 4 bytes a hole,
//   none a row; once holes outnumber rows it becomes an explicit list.
// - Filtered: the passing records in slot order, built in one pass.
// - Sorted: the same records in an order given from outside (Arrange).
//
// The view knows nothing of files: its owner reads the slots and reports the
// ones that belong to the view (Add, then Scanned). Rows are ints, slots
// uint32_t; a view costs 4 bytes a row once it is an explicit list.
// The filtered view takes the same course: a filter that most records pass
// costs only its holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

class RowView {
public:
    enum Kind : uint8_t { Unfiltered, Filtered, Sorted };

    // Starts a new view of `slotTotal` slots, none looked at yet. With
    // allLive (an unfiltered view of a table without deleted slots) every
    // slot is a row at once and the view is complete.
    void Reset(Kind kind, uint32_t slotTotal, bool allLive = false);
    void Clear() { Reset(Unfiltered, 0); }

    // Building: the owner looks at slots from ScanEnd() on, calls Add for
    // each that belongs to the view (in increasing slot order), then
    // Scanned(end) once the slots below `end` have all been looked at.
    void Add(uint32_t slot);
    void Scanned(uint32_t end);
    uint32_t ScanEnd() const { return scanEnd_; }
    uint32_t SlotTotal() const { return slotTotal_; }
    bool Complete() const { return scanEnd_ >= slotTotal_; }

    Kind GetKind() const { return kind_; }
    int KnownCount() const { return identity_ ? int(identityCount_) : int(rows_.size()); }
    // Rows found so far plus the slots not looked at yet.
    int Count() const { return KnownCount() + int(slotTotal_ - scanEnd_); }

    // The row must be known (row < KnownCount()).
    uint32_t SlotOfRow(int row) const {
        return identity_ ? (holes_.empty() ? uint32_t(row) : SlotPastHoles(row)) : rows_[size_t(row)];
    }
    // The row showing the slot among the slots looked at, or -1.
    int RowOfSlot(uint32_t slot) const;

    // A record written after the view was built. In slot order it takes its
    // place among the others; a sorted view shows it last (it keeps its place
    // until the next sort). A slot beyond SlotTotal() grows the view.
    void Insert(uint32_t slot);
    // Removes the slot's row, if any.
    void Erase(uint32_t slot);
    // A sorted view: shows the slot at `row` (0 .. KnownCount()), the rows
    // from there on moving down by one.
    void InsertAt(int row, uint32_t slot);

    // The slots of the view, in row order; the view must be complete.
    std::vector<uint32_t> Slots() const;
    // The same, leaving the view without rows until the next Arrange (so
    // that a reordering holds one list at a time).
    std::vector<uint32_t> TakeSlots();
    // Shows the given slots in the given order (a sorted view), or, with
    // kind Unfiltered/Filtered, slots that are in increasing order.
    void Arrange(Kind kind, std::vector<uint32_t> slots);

private:
    void MakeExplicit();
    uint32_t SlotPastHoles(int row) const;
    // Identity view: the slots [covered_, end) are not rows.
    void AddHoles(uint32_t end);

    Kind kind_ = Unfiltered;
    bool identity_ = true;
    uint32_t identityCount_ = 0;
    // Identity view: the slots below covered_ are rows but for the holes
    // (increasing), so identityCount_ + holes_.size() == covered_.
    std::vector<uint32_t> holes_;
    uint32_t covered_ = 0;
    std::vector<uint32_t> rows_;
    uint32_t scanEnd_ = 0;
    uint32_t slotTotal_ = 0;
};

}  // namespace engine
