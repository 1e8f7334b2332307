// Index orders for GUI tests without index files the drivers read: a table
// registered here opens as its real driver wrapped in OrderedDriver, which
// offers orders over the table's own fields. The link step of the test
// binary routes engine::OpenDriver through WrappedOpenDriver
// (-Wl,--wrap, tests/CMakeLists.txt); tables not registered open as usual.
//
// An attached index file (OpenOptions::Indexes) is a text file holding a
// field name: it adds an order by that field, named after the file. A path
// that does not exist fails the open, as a missing index file would.
#pragma once

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/driver.h"
#include "engine/core/types.h"

#define VARNOCK_OPEN_DRIVER_SYMBOL \
    "_ZN6engine10OpenDriverERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_RKNS_11OpenOptionsE"

std::unique_ptr<engine::TableDriver> RealOpenDriver(const std::string& directory, const std::string& fileName,
                                                    const engine::OpenOptions& options)
    asm("__real_" VARNOCK_OPEN_DRIVER_SYMBOL);

namespace fakeorders {

struct Order {
    std::string name;
    std::string field;  // the field whose values give the order
    bool descending = false;
};

struct Setup {
    std::vector<Order> orders;      // the table's own orders
    std::string readOnlyBecause;    // set: the table opens read-only for this reason
    std::string reindexFails;       // set: Reindex throws this
    int reindexCalls = 0;
    std::vector<std::string> lastIndexes;  // OpenOptions::Indexes of the latest open
};

// Registered tables, by path (directory + file name as the table joins them).
inline std::map<std::string, Setup>& Tables() {
    static std::map<std::string, Setup> tables;
    return tables;
}

class OrderedDriver : public engine::TableDriver {
public:
    OrderedDriver(std::unique_ptr<engine::TableDriver> inner, Setup& setup, const std::vector<std::string>& attached)
        : inner_(std::move(inner)), setup_(setup) {
        for (const Order& o : setup_.orders) AddOrder(o, "FAKE.CDX");
        for (const std::string& path : attached) {
            std::ifstream in(path);
            std::string field;
            if (!in || !(in >> field)) throw engine::Error("Cannot open the index file " + path);
            std::string file = path.substr(path.rfind('/') + 1);
            std::string name = file.substr(0, file.find('.'));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
            AddOrder({name, field, false}, file);
        }
    }

    const std::vector<engine::FieldDef>& Fields() const override { return inner_->Fields(); }
    const engine::CodePage& Codepage() const override { return inner_->Codepage(); }
    bool ReadOnly() const override { return inner_->ReadOnly() || !setup_.readOnlyBecause.empty(); }
    std::vector<std::string> ReadOnlyReasons() const override {
        std::vector<std::string> r = inner_->ReadOnlyReasons();
        if (!setup_.readOnlyBecause.empty()) r.push_back(setup_.readOnlyBecause);
        return r;
    }
    engine::TableFacts Facts() const override { return inner_->Facts(); }
    std::vector<engine::TableOrder> Orders() const override { return orders_; }
    void ForEachInOrder(size_t order, const std::function<bool(uint32_t slot)>& fn) override {
        const int field = fields_[order];
        std::vector<std::pair<engine::Value, uint32_t>> keyed;
        inner_->Scan([&](uint32_t slot, const uint8_t* rec) {
            keyed.emplace_back(inner_->GetValue(rec, field), slot);
            return true;
        });
        auto less = [](const engine::Value& a, const engine::Value& b) {
            if (a.kind != b.kind) return a.kind < b.kind;
            if (a.kind == engine::Value::Float) return a.d < b.d;
            if (a.kind == engine::Value::Text) return a.s < b.s;
            return a.i < b.i;
        };
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
            return descending_[order] ? less(y.first, x.first) : less(x.first, y.first);
        });
        for (const auto& k : keyed)
            if (!fn(k.second)) return;
    }
    void Reindex() override {
        ++setup_.reindexCalls;
        if (!setup_.reindexFails.empty()) throw engine::Error(setup_.reindexFails);
    }
    size_t RecordSize() const override { return inner_->RecordSize(); }
    uint32_t SlotCount() const override { return inner_->SlotCount(); }
    void Refresh() override { inner_->Refresh(); }
    bool ReadRecord(uint32_t slot, uint8_t* buf) override { return inner_->ReadRecord(slot, buf); }
    void Scan(const std::function<bool(uint32_t, const uint8_t*)>& fn) override { inner_->Scan(fn); }
    void ScanRange(uint32_t first, uint32_t last, const std::function<bool(uint32_t, const uint8_t*)>& fn) override {
        inner_->ScanRange(first, last, fn);
    }
    bool MayHaveDeletedSlots() const override { return inner_->MayHaveDeletedSlots(); }
    engine::Value GetValue(const uint8_t* rec, int field) override { return inner_->GetValue(rec, field); }
    void GetRaw(const uint8_t* rec, int field, engine::RawValue& out) const override { inner_->GetRaw(rec, field, out); }
    bool TextEquals(const uint8_t* rec, int field, std::string_view bytes) const override {
        return inner_->TextEquals(rec, field, bytes);
    }
    void CheckValue(int field, const engine::Value& value) const override { inner_->CheckValue(field, value); }
    void Lock(uint32_t slot) override { inner_->Lock(slot); }
    void Unlock(uint32_t slot) override { inner_->Unlock(slot); }
    uint32_t Update(uint32_t slot, const engine::FieldChanges& changes) override { return inner_->Update(slot, changes); }
    uint32_t Append(const engine::FieldChanges& values) override { return inner_->Append(values); }
    void Delete(uint32_t slot) override { inner_->Delete(slot); }
    bool StableSlots() const override { return inner_->StableSlots(); }

private:
    void AddOrder(const Order& o, const std::string& file) {
        int field = -1;
        for (size_t f = 0; f < inner_->Fields().size(); ++f)
            if (inner_->Fields()[f].Name == o.field) field = int(f);
        if (field < 0) throw engine::Error("The index key names no field of the table: " + o.field);
        engine::TableOrder order;
        order.Name = o.name;
        order.IndexFile = file;
        order.KeyExpression = o.field;
        order.Descending = o.descending;
        orders_.push_back(order);
        fields_.push_back(field);
        descending_.push_back(o.descending);
    }

    std::unique_ptr<engine::TableDriver> inner_;
    Setup& setup_;
    std::vector<engine::TableOrder> orders_;
    std::vector<int> fields_;
    std::vector<bool> descending_;
};

}  // namespace fakeorders

std::unique_ptr<engine::TableDriver> WrappedOpenDriver(const std::string& directory, const std::string& fileName,
                                                       const engine::OpenOptions& options)
    asm("__wrap_" VARNOCK_OPEN_DRIVER_SYMBOL);

std::unique_ptr<engine::TableDriver> WrappedOpenDriver(const std::string& directory, const std::string& fileName,
                                                       const engine::OpenOptions& options) {
    auto it = fakeorders::Tables().find(directory + fileName);
    if (it == fakeorders::Tables().end()) return RealOpenDriver(directory, fileName, options);
    // The real driver sees no attached files: this wrapper reads them.
    engine::OpenOptions plain = options;
    plain.Indexes.clear();
    it->second.lastIndexes = options.Indexes;
    return std::make_unique<fakeorders::OrderedDriver>(RealOpenDriver(directory, fileName, plain), it->second,
                                                       options.Indexes);
}
