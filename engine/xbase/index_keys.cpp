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
            x.Type = XbaseValue::Character;
            x.Width = -1;  // memo, binary: not usable in a key
        }
        out.push_back(std::move(x));
    }
    return out;
}

bool DriverRecord::Read(uint32_t slot) {
    const bool next = rec_ && slot == slot_ + 1;
    slot_ = slot;
    rec_ = buf_.data();
    if (slot >= driver_.SlotCount()) return false;
    const size_t size = buf_.size();
    if (slot - aheadFirst_ < aheadCount_) {
        rec_ = ahead_.data() + size_t(slot - aheadFirst_) * size;
        deleted_ = driver_.RecordDeleted(rec_);
        return true;
    }
    if (next && sequential_ && size > 0 && driver_.SupportsDeleted()) {
        // The third record in a row: the next ones in one read.
        const uint32_t want = uint32_t(std::min<uint64_t>(std::max<size_t>(1, (size_t(1) << 20) / size),
                                                          driver_.SlotCount() - slot));
        ahead_.resize(size_t(want) * size);
        aheadFirst_ = slot;
        aheadCount_ = 0;
        const bool hidden = driver_.MayHaveDeletedSlots();
        driver_.SetIncludeDeleted(true);
        struct Back {
            TableDriver& d;
            bool hidden;
            ~Back() { d.SetIncludeDeleted(!hidden); }
        } back{driver_, hidden};
        driver_.ScanRange(slot, slot + want, [&](uint32_t s, const uint8_t* rec) {
            if (s != aheadFirst_ + aheadCount_) return false;
            std::memcpy(ahead_.data() + size_t(aheadCount_) * size, rec, size);
            return ++aheadCount_ < want;
        });
        if (aheadCount_ > 0) {
            rec_ = ahead_.data();
            deleted_ = driver_.RecordDeleted(rec_);
            return true;
        }
    }
    sequential_ = next;
    // A deleted record's bytes are read too: indexes hold deleted records.
    if (!driver_.ReadSlot(slot, buf_.data(), deleted_)) deleted_ = true;
    return true;
}

void DriverRecord::Set(uint32_t slot, const uint8_t* rec, bool deleted) {
    slot_ = slot;
    rec_ = rec;
    deleted_ = deleted;
}

XbaseValue DriverRecord::Field(int index) const {
    const FieldDef& f = driver_.Fields()[size_t(index)];
    RawValue raw;
    driver_.GetRaw(rec_, index, raw);
    XbaseValue v;
    if (f.Type == ftString) {
        v.s.assign(raw.kind == Value::Null || !raw.p ? "" : std::string(raw.p, raw.n));
        if (int(v.s.size()) < f.Width) v.s.resize(size_t(f.Width), ' ');
        return v;
    }
    if (IsNumericType(f.Type)) {
        v.type = XbaseValue::Numeric;
        v.integer = IsIntegerType(f.Type);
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
