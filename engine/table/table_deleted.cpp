// engine::Table: deleted records shown among the others, recall, pack and zap.
#include "engine/table/table.h"

#include <algorithm>

namespace engine {

// Each of these three capability checks answers false while the table is closed, so callers need
// not check Active first.
bool Table::SupportsDeleted() const { return driver_ && driver_->SupportsDeleted(); }

bool Table::CanPack() const { return driver_ && driver_->CanPack(); }

bool Table::CanZap() const { return driver_ && driver_->CanZap(); }

void Table::SetShowDeleted(bool on) {
    // While closed, only the flag changes, with no view to rebuild.
    if (!driver_) {
        showDeleted_ = on;
        return;
    }
    if (on == showDeleted_) return;
    // Leaving editing first means a pending edit is posted or cancelled under the view it was made
    // in, before the driver starts including or hiding deleted records.
    CheckBrowseMode();
    showDeleted_ = on;
    driver_->SetIncludeDeleted(on);
    cacheRow_ = -1;
    try {
        Refresh();
    } catch (...) {
        // Both the flag and the driver's setting go back, so they stay in step when the refresh
        // fails.
        showDeleted_ = !on;
        driver_->SetIncludeDeleted(!on);
        throw;
    }
}

bool Table::RowDeleted(int row) {
    // Without showDeleted_ this answers false without reading the row.
    if (!driver_ || !showDeleted_) return false;
    const uint8_t* rec = ReadRow(row);
    return rec && driver_->RecordDeleted(rec);
}

int Table::DeletedCount() {
    if (!SupportsDeleted()) return 0;
    // The driver's count is unsigned, so it is clamped to INT32_MAX to keep the int cast from
    // turning negative.
    return int(std::min<uint32_t>(driver_->DeletedCount(), INT32_MAX));
}

void Table::Recall() {
    RequireOpen();
    CheckBrowseMode();
    if (!driver_->SupportsDeleted()) throw Error("Tables of this format have no deleted records to recall");
    if (!CanModify()) throw Error("Cannot modify a read-only dataset");
    if (!RowExists(row_)) throw Error("Cannot perform this operation on an empty dataset");
    const uint32_t slot = SlotOfRow(row_);
    driver_->Lock(slot);
    try {
        driver_->Recall(slot);
    } catch (...) {
        driver_->Unlock(slot);
        throw;
    }
    driver_->Unlock(slot);
    // Dropping the one-row cache makes the grid read the recalled record again; SetRow then
    // re-reads the current one.
    cacheRow_ = -1;
    SetRow(row_);
    Notify(TableEvent::DataSetChanged);
}

void Table::Pack() {
    RequireOpen();
    CheckBrowseMode();
    // Checking the token first throws Cancelled before the driver touches the file.
    if (progress_) progress_->ThrowIfCancelled();
    if (driver_->CanPack() && driver_->ReadOnly()) throw Error("Cannot pack a read-only table");
    driver_->Pack(progress_);
    cacheRow_ = -1;
    // The row is saved before the rebuild. With no current row (-1), the cursor goes to row 0.
    const int row = row_;
    RebuildView();
    SetRow(std::max(0, row));
    Notify(TableEvent::DataSetChanged);
}

void Table::Zap() {
    RequireOpen();
    CheckBrowseMode();
    if (driver_->CanZap() && driver_->ReadOnly()) throw Error("Cannot zap a read-only table");
    driver_->Zap();
    cacheRow_ = -1;
    RebuildView();
    SetRow(0);
    Notify(TableEvent::DataSetChanged);
}

// Index orders change the orders the table offers: the view goes back to
// the table's own order first.
void Table::CreateIndex(const IndexDefinition& def) {
    RequireOpen();
    CheckBrowseMode();
    if (driver_->ReadOnly()) throw Error("Cannot create an index order for a read-only table");
    // Going back to the table's order first means the view is not read through an index that is
    // about to change.
    if (order_ >= 0) SetOrder(-1);
    try {
        driver_->CreateIndex(def, progress_);
    } catch (...) {
        // The orders are read again even on failure, so orders_ follows what the driver now
        // reports.
        orders_ = driver_->Orders();
        throw;
    }
    orders_ = driver_->Orders();
    Notify(TableEvent::DataSetChanged);
}

void Table::DropIndex(const IndexDefinition& def) {
    RequireOpen();
    CheckBrowseMode();
    if (driver_->ReadOnly()) throw Error("Cannot drop an index order of a read-only table");
    if (order_ >= 0) SetOrder(-1);
    try {
        driver_->DropIndex(def);
    } catch (...) {
        orders_ = driver_->Orders();
        throw;
    }
    orders_ = driver_->Orders();
    Notify(TableEvent::DataSetChanged);
}

bool Table::CanChangeIndexes() const { return driver_ && driver_->CanChangeIndexes(); }

}  // namespace engine
