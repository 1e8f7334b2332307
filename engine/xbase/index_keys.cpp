/*
 * Connects a TableDriver to the xbase index code. It maps field definitions to XbaseField types,
 * converts one stored field to an XbaseValue, and feeds records to index rebuilds and checks,
 * deleted ones included. DriverRecordSource reads a run of records with one scan where the driver
 * supports deletion, then reads one by one whatever the scan skipped. PlanIndexRebuild and
 * CheckIndexFile wrap a table in such a source before handing it to the index.
 */
#include "engine/xbase/index_keys.h"

#include <algorithm>
#include <cstring>

namespace engine {

std::vector<XbaseField> XbaseFieldsOf(const TableDriver& driver) {
    std::vector<XbaseField> out;
    for (const FieldDef& f : driver.Fields()) {
        XbaseField x;
        x.Name = f.Name;
        x.Width = f.Width;
        x.Decimals = f.Decimals;
        if (f.Type == ftString) {
            x.Type = XbaseValue::Character;
        } else if (IsNumericType(f.Type)) {
            x.Type = XbaseValue::Numeric;
            x.Integer = IsIntegerType(f.Type);
        } else if (f.Type == ftDate) {
            x.Type = XbaseValue::Date;
        } else if (f.Type == ftDateTime) {
            x.Type = XbaseValue::DateTime;
        } else if (f.Type == ftBoolean) {
            x.Type = XbaseValue::Logical;
        } else {
            // Width -1 marks the field as unusable in a key expression.
            x.Type = XbaseValue::Character;
            x.Width = -1;  // memo, binary: not usable in a key
        }
        out.push_back(std::move(x));
    }
    return out;
}

bool DriverRecord::Read(uint32_t slot) {
    slot_ = slot;
    buf_.resize(driver_.RecordSize());
    rec_ = buf_.data();
    // Past the last slot it returns false, but slot_ and the buffer are still set.
    if (slot >= driver_.SlotCount()) return false;
    // A deleted record's bytes are read too: indexes hold deleted records.
    if (!driver_.ReadSlot(slot, buf_.data(), deleted_)) deleted_ = true;
    return true;
}

uint32_t DriverRecordSource::ReadRecords(uint32_t first, uint32_t count, uint8_t* out) {
    const size_t size = driver_.RecordSize();
    uint32_t got = 0;
    // A scan is only tried for runs longer than one record, on drivers that track deletion.
    if (count > 1 && size > 0 && driver_.SupportsDeleted()) {
        // One scan over the run, deleted records shown for it.
        const bool hidden = driver_.MayHaveDeletedSlots();
        driver_.SetIncludeDeleted(true);
        struct Back {
            TableDriver& d;
            bool hidden;
            ~Back() { d.SetIncludeDeleted(!hidden); }
        } back{driver_, hidden};
        driver_.ScanRange(first, first + count, [&](uint32_t s, const uint8_t* rec) {
            // The scan stops at the first gap so `out` stays contiguous: with first=10 and
            // count=3, a scan giving 10 then 12 copies only 10, and the loop below reads 11 and
            // 12.
            if (s != first + got) return false;
            std::memcpy(out + size_t(got) * size, rec, size);
            return ++got < count;
        });
    }
    // What a scan did not give, one record at a time.
    bool deleted = false;
    while (got < count && driver_.ReadSlot(first + got, out + size_t(got) * size, deleted)) ++got;
    return got;
}

void PlanIndexRebuild(IndexFile& index, TableDriver& table, IndexPlan& plan) {
    DriverRecordSource records(table);
    index.PlanRebuild(records, plan);
}

std::vector<std::string> CheckIndexFile(IndexFile& index, TableDriver* table) {
    if (!table) return index.Check(nullptr);
    DriverRecordSource records(*table);
    return index.Check(&records);
}

XbaseValue XbaseValueOf(const TableDriver& driver, const uint8_t* rec, int index) {
    const FieldDef& f = driver.Fields()[size_t(index)];
    RawValue raw;
    driver.GetRaw(rec, index, raw);
    XbaseValue v;
    if (f.Type == ftString) {
        // Null or absent text becomes empty, then is padded with spaces to the width: "ab" in a
        // width-5 field becomes "ab   ".
        v.s.assign(raw.kind == Value::Null || !raw.p ? "" : std::string(raw.p, raw.n));
        if (int(v.s.size()) < f.Width) v.s.resize(size_t(f.Width), ' ');
        return v;
    }
    if (IsNumericType(f.Type)) {
        v.type = XbaseValue::Numeric;
        v.integer = IsIntegerType(f.Type);
        // Any other raw kind, Null among them, yields 0, as the date, time and logical cases below
        // do.
        v.n = raw.kind == Value::Int ? double(raw.i) : raw.kind == Value::Float ? raw.d : 0;
        return v;
    }
    switch (f.Type) {
    case ftDate:
        v.type = XbaseValue::Date;
        v.day = raw.kind == Value::Date ? int32_t(raw.i) : 0;
        return v;
    case ftDateTime:
        v.type = XbaseValue::DateTime;
        v.ms = raw.kind == Value::DateTime ? raw.i : 0;
        return v;
    case ftBoolean:
        v.type = XbaseValue::Logical;
        v.b = raw.kind == Value::Bool && raw.b;
        return v;
    default:
        throw Error("The index key uses the field " + f.Name + ", which no index key can hold");
    }
}

}  // namespace engine
