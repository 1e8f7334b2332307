// A small in-memory table behind the TableDriver interface, for filter tests
// that must not depend on a file format. A record buffer holds only the
// record's number; values live in the driver, texts already in the table's
// code page, as a file driver would hand them out.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/table/filtering.h"

namespace testfake {

class FakeTable : public engine::TableDriver {
public:
    explicit FakeTable(std::vector<engine::FieldDef> fields, int codePage = 1251)
        : fields_(std::move(fields)), cp_(engine::CodePage::Get(codePage)) {}

    // Adds a record; values in field order (UTF-8 texts; Null for blank).
    // Texts keep their trailing blanks here and lose them in GetRaw, as the
    // file drivers do.
    void Add(std::vector<engine::Value> values) {
        values.resize(fields_.size());
        std::vector<std::string> encoded(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i].kind == engine::Value::Text) cp_.FromUtf8(values[i].s, encoded[i]);
        records_.push_back(std::move(values));
        texts_.push_back(std::move(encoded));
    }

    // Record buffers for the tests: the record's number, 4 bytes.
    std::vector<uint8_t> Buffer(uint32_t slot) const {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &slot, 4);
        return b;
    }

    mutable int getValueCalls = 0;

    const std::vector<engine::FieldDef>& Fields() const override { return fields_; }
    const engine::CodePage& Codepage() const override { return cp_; }
    bool ReadOnly() const override { return true; }
    size_t RecordSize() const override { return 4; }
    uint32_t SlotCount() const override { return uint32_t(records_.size()); }
    void Refresh() override {}
    bool ReadRecord(uint32_t slot, uint8_t* buf) override {
        if (slot >= records_.size()) return false;
        std::memcpy(buf, &slot, 4);
        return true;
    }
    void Scan(const std::function<bool(uint32_t, const uint8_t*)>& fn) override {
        for (uint32_t s = 0; s < records_.size(); ++s) {
            auto b = Buffer(s);
            if (!fn(s, b.data())) return;
        }
    }
    engine::Value GetValue(const uint8_t* rec, int field) override {
        ++getValueCalls;
        return records_[Slot(rec)][size_t(field)];
    }
    void GetRaw(const uint8_t* rec, int field, engine::RawValue& out) const override {
        uint32_t s = Slot(rec);
        const engine::Value& v = records_[s][size_t(field)];
        out = engine::RawValue{};
        out.kind = v.kind;
        out.b = v.b;
        out.i = v.i;
        out.d = v.d;
        if (engine::IsBlobType(fields_[size_t(field)].Type)) {
            // Memos and blobs: the record only says that something is stored.
            if (v.kind != engine::Value::Null) out.kind = engine::Value::Bytes;
        } else if (v.kind == engine::Value::Text) {
            const std::string& t = texts_[s][size_t(field)];
            size_t n = t.size();
            while (n > 0 && t[n - 1] == ' ') --n;
            out.p = t.data();
            out.n = n;
        } else if (v.kind == engine::Value::Bytes) {
            out.p = v.s.data();
            out.n = v.s.size();
        }
    }
    void CheckValue(int, const engine::Value&) const override {}
    void Lock(uint32_t) override {}
    void Unlock(uint32_t) override {}
    uint32_t Update(uint32_t slot, const engine::FieldChanges&) override { return slot; }
    uint32_t Append(const engine::FieldChanges&) override { return 0; }
    void Delete(uint32_t) override {}

    // The fields as CompileFilter takes them.
    std::vector<engine::FilterField> FilterFields() const {
        std::vector<engine::FilterField> out;
        for (size_t i = 0; i < fields_.size(); ++i)
            out.push_back({fields_[i].Name, fields_[i].Type, fields_[i].Decimals, int(i)});
        return out;
    }

    // Slots (0-based) of the records that pass `text`.
    std::vector<int> Passing(const std::string& text, const engine::RegionalSettings& rs = {},
                             engine::FilterOptions options = 0) {
        auto filter = engine::CompileFilter(text, "Data", FilterFields(), *this, rs, options);
        std::vector<int> out;
        for (uint32_t s = 0; s < records_.size(); ++s) {
            auto b = Buffer(s);
            if (filter->Passes(b.data())) out.push_back(int(s));
        }
        return out;
    }

private:
    static uint32_t Slot(const uint8_t* rec) {
        uint32_t s;
        std::memcpy(&s, rec, 4);
        return s;
    }

    std::vector<engine::FieldDef> fields_;
    const engine::CodePage& cp_;
    std::vector<std::vector<engine::Value>> records_;
    std::vector<std::vector<std::string>> texts_;
};

inline engine::FieldDef Def(const char* name, engine::FieldType type, int decimals = 0) {
    engine::FieldDef d;
    d.Name = name;
    d.Type = type;
    d.Decimals = decimals;
    return d;
}

}  // namespace testfake
