// Index keys of a table's records: the bridge between a format driver's
// records and the xBase expressions that index files are written in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/xbase/xbase_expr.h"

namespace engine {

// The driver's fields as expressions see them. Memo and binary columns are
// listed (so that names keep their positions) but an expression that uses
// one is refused when evaluated.
std::vector<XbaseField> XbaseFieldsOf(const TableDriver& driver);

// One record of a driver, read into a buffer, as an expression's record.
class DriverRecord : public XbaseRecord {
public:
    explicit DriverRecord(TableDriver& driver) : driver_(driver), buf_(driver.RecordSize()) {}
    // Reads the record in `slot`, deleted or not; false beyond the last slot.
    // Records read in slot order (an index rebuilt) are read ahead in
    // pieces: the table must not change while one record object reads.
    bool Read(uint32_t slot);
    void Set(uint32_t slot, const uint8_t* rec, bool deleted);

    XbaseValue Field(int index) const override;
    bool Deleted() const override { return deleted_; }
    uint32_t RecNo() const override { return slot_ + 1; }

private:
    TableDriver& driver_;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> ahead_;  // records aheadFirst_ .. aheadFirst_ + aheadCount_ - 1
    uint32_t aheadFirst_ = 0, aheadCount_ = 0;
    bool sequential_ = false;     // the last read was of the slot after the one before
    const uint8_t* rec_ = nullptr;
    uint32_t slot_ = 0;
    bool deleted_ = false;
};

}  // namespace engine
