// Index keys of a table's records: the bridge between a format driver's
// records and the xBase expressions that index files are written in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/xbase/index/index_file.h"
#include "engine/xbase/xbase_expr.h"

namespace engine {

// The driver's fields as expressions see them. Memo and binary columns are
// listed (so that names keep their positions) but an expression that uses
// one is refused when evaluated.
std::vector<XbaseField> XbaseFieldsOf(const TableDriver& driver);

// Field `index` of a record in the driver's layout, as an expression's value.
XbaseValue XbaseValueOf(const TableDriver& driver, const uint8_t* rec, int index);

// One record of a driver as an expression's record: read here by its slot,
// or held by the caller.
class DriverRecord : public XbaseRecord {
public:
    explicit DriverRecord(TableDriver& driver) : driver_(driver) {}
    // Reads the record in `slot` alone, deleted or not (for reads out of
    // slot order; a pass over every record reads through a
    // DriverRecordSource); false beyond the last slot.
    bool Read(uint32_t slot);
    void Set(uint32_t slot, const uint8_t* rec, bool deleted) {
        slot_ = slot;
        rec_ = rec;
        deleted_ = deleted;
    }

    XbaseValue Field(int index) const override { return XbaseValueOf(driver_, rec_, index); }
    bool Deleted() const override { return deleted_; }
    uint32_t RecNo() const override { return slot_ + 1; }

private:
    TableDriver& driver_;
    std::vector<uint8_t> buf_;
    const uint8_t* rec_ = nullptr;
    uint32_t slot_ = 0;
    bool deleted_ = false;
};

// A driver's records as the index files read them: the dBASE / FoxPro
// driver of the table, or of a working table (a pack, a structure change).
// Runs of records are read with one scan, deleted records included.
class DriverRecordSource : public RecordSource {
public:
    explicit DriverRecordSource(TableDriver& driver) : driver_(driver), fields_(XbaseFieldsOf(driver)) {}
    uint32_t RecordCount() const override { return driver_.SlotCount(); }
    size_t RecordSize() const override { return driver_.RecordSize(); }
    uint32_t ReadRecords(uint32_t first, uint32_t count, uint8_t* out) override;
    bool RecordDeleted(const uint8_t* rec) const override { return driver_.RecordDeleted(rec); }
    const std::vector<XbaseField>& Fields() const override { return fields_; }
    XbaseValue FieldValue(const uint8_t* rec, int index) const override { return XbaseValueOf(driver_, rec, index); }

private:
    TableDriver& driver_;
    std::vector<XbaseField> fields_;
};

// An index file's rebuild plan and check with a driver's records
// (nullptr: the structure alone).
void PlanIndexRebuild(IndexFile& index, TableDriver& table, IndexPlan& plan);
std::vector<std::string> CheckIndexFile(IndexFile& index, TableDriver* table);

}  // namespace engine
