// Sorting a table's view by one field.
//
// Every record of the view gets a 64-bit key that orders as its value does
// (0 for a blank, so blanks come first); the records are then sorted by
// (key, slot), which keeps equal values in table order without a stable
// sort's extra buffer. Texts are not compared record by record: the distinct
// texts are collected once, put in order by the collation, and each record's
// key is the rank of its text. A sort holds one 16-byte entry a record while
// it runs and leaves the view's 4 bytes a row.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>

#include "engine/table.h"

namespace engine {

namespace {

struct SortEntry {
    uint64_t key;
    uint32_t slot;
};

constexpr uint64_t kSignBit = uint64_t(1) << 63;

// Keys of non-blank values are at least 1.
uint64_t KeyOfInt(int64_t v) { return std::max<uint64_t>(uint64_t(v) ^ kSignBit, 1); }

uint64_t KeyOfFloat(double d) {
    if (d == 0) d = 0;  // -0 and +0 are one value
    uint64_t bits = std::bit_cast<uint64_t>(d);
    return std::max<uint64_t>(bits & kSignBit ? ~bits : bits | kSignBit, 1);
}

// The distinct byte strings of one field, each with a number in order of
// first appearance. Open addressing over one block of bytes: no allocation
// per text.
class TextSet {
public:
    // Makes room for `expected` texts at once, so that a set that will be
    // large is not rehashed again and again as it grows.
    void Reserve(size_t expected) {
        if (table_.size() < expected * 2) Grow(expected * 2);
    }
    uint32_t Id(std::string_view text) {
        if ((count() + 1) * 2 > table_.size()) Grow(table_.size() * 2);
        size_t mask = table_.size() - 1;
        for (size_t i = std::hash<std::string_view>()(text) & mask;; i = (i + 1) & mask) {
            uint32_t id = table_[i];
            if (id == kEmpty) {
                table_[i] = uint32_t(count());
                bytes_.append(text);
                ends_.push_back(bytes_.size());
                return table_[i];
            }
            if (Text(id) == text) return id;
        }
    }
    size_t count() const { return ends_.size(); }
    size_t Bytes() const { return bytes_.size(); }
    std::string_view Text(uint32_t id) const {
        size_t begin = id == 0 ? 0 : ends_[id - 1];
        return std::string_view(bytes_).substr(begin, ends_[id] - begin);
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    void Grow(size_t atLeast) {
        size_t size = 1024;
        while (size < atLeast) size *= 2;
        std::vector<uint32_t> table(size, kEmpty);
        size_t mask = table.size() - 1;
        for (uint32_t id = 0; id < count(); ++id) {
            size_t i = std::hash<std::string_view>()(Text(id)) & mask;
            while (table[i] != kEmpty) i = (i + 1) & mask;
            table[i] = id;
        }
        table_ = std::move(table);
    }
    std::vector<uint32_t> table_;
    std::string bytes_;
    std::vector<size_t> ends_;
};

// Ranks by byte order: the engine's own order of texts (UTF-8 bytes order as
// code points do) and the order of binary values.
std::vector<uint32_t> RanksByBytes(size_t n, const std::function<std::string_view(uint32_t)>& text) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return text(a) < text(b); });
    std::vector<uint32_t> ranks(n);
    uint32_t rank = 0;
    for (size_t k = 0; k < n; ++k) {
        if (k > 0 && text(order[k]) != text(order[k - 1])) ++rank;
        ranks[order[k]] = rank;
    }
    return ranks;
}

}  // namespace

bool Table::CanSort(int field) const {
    if (!driver_ || field < 0 || field >= FieldCount()) return false;
    FieldType t = fields_[size_t(field)].DataType;
    return t != ftUnknown && t != ftCursor && !IsBlobType(t) && !IsBinaryType(t);
}

void Table::Sort(int field, SortOrder order) {
    RequireOpen();
    if (order != SortOrder::None && !CanSort(field)) {
        std::string name = field >= 0 && field < FieldCount() ? fields_[size_t(field)].FieldName : std::string();
        throw Error("Cannot sort by field '" + name + "'");
    }
    CheckBrowseMode();
    EnsureAll();
    // The current record stays current, in its new row.
    uint32_t slot = row_ >= 0 && row_ < ViewCount() ? SlotOfRow(row_) : UINT32_MAX;
    sortField_ = order == SortOrder::None ? -1 : field;
    sortOrder_ = sortField_ < 0 ? SortOrder::None : order;
    if (sortField_ >= 0) order_ = -1;
    ApplySort();
    cacheRow_ = -1;
    int r = slot == UINT32_MAX ? -1 : view_.RowOfSlot(slot);
    SetRow(r < 0 ? 0 : r);
    Notify(TableEvent::DataSetChanged);
}

void Table::ApplySort() {
    EnsureAll(false);
    RowView::Kind kind = view_.GetKind();
    std::vector<uint32_t> slots = view_.TakeSlots();
    if (kind == RowView::Sorted) std::sort(slots.begin(), slots.end());
    if (order_ >= 0) {
        view_.Arrange(RowView::Sorted, IndexOrderedSlots(std::move(slots)));
        return;
    }
    if (sortField_ < 0) {
        view_.Arrange(filtered_ && filter_ ? RowView::Filtered : RowView::Unfiltered, std::move(slots));
        return;
    }
    view_.Arrange(RowView::Sorted, SortedSlots(std::move(slots)));
}

const std::vector<TableOrder>& Table::Orders() const { return orders_; }

void Table::SetOrder(int order) {
    RequireOpen();
    if (order >= int(orders_.size()) || order < -1) throw Error("The table has no such index order");
    CheckBrowseMode();
    EnsureAll();
    uint32_t slot = row_ >= 0 && row_ < ViewCount() ? SlotOfRow(row_) : UINT32_MAX;
    order_ = order;
    if (order_ >= 0) {
        sortField_ = -1;
        sortOrder_ = SortOrder::None;
    }
    ApplySort();
    cacheRow_ = -1;
    int r = slot == UINT32_MAX ? -1 : view_.RowOfSlot(slot);
    SetRow(r < 0 ? 0 : r);
    Notify(TableEvent::DataSetChanged);
}

// The view's slots in the order of index order_: the index's records that
// the view holds (a FOR clause may leave some out).
std::vector<uint32_t> Table::IndexOrderedSlots(std::vector<uint32_t> slots) {
    std::vector<bool> inView(driver_->SlotCount());
    for (uint32_t s : slots)
        if (s < inView.size()) inView[s] = true;
    slots.clear();
    driver_->ForEachInOrder(size_t(order_), [&](uint32_t slot) {
        if (slot < inView.size() && inView[slot]) {
            inView[slot] = false;  // a key repeated by a damaged index shows once
            slots.push_back(slot);
        }
        return true;
    });
    return slots;
}

std::vector<uint32_t> Table::SortedSlots(std::vector<uint32_t> slots) {
    const size_t n = slots.size();
    if (n == 0) return slots;
    const int field = sortField_;
    const FieldType type = fields_[size_t(field)].DataType;
    const bool text = type == ftString;

    std::vector<SortEntry> entries(n);
    for (size_t k = 0; k < n; ++k) entries[k] = {0, slots[k]};
    const uint32_t first = slots.front(), last = slots.back();
    slots = {};

    // One pass over the records, in slot order (the entries are).
    // The first records tell how many different texts to expect.
    TextSet texts;
    constexpr size_t kSample = 4096;
    size_t next = 0;
    RawValue raw;
    driver_->ScanRange(first, last + 1, [&](uint32_t slot, const uint8_t* rec) {
        while (next < n && entries[next].slot < slot) ++next;  // gone since the view was read
        if (next == n) return false;
        if (entries[next].slot != slot) return true;
        driver_->GetRaw(rec, field, raw);
        uint64_t key = 0;
        switch (raw.kind) {
        case Value::Null: break;
        case Value::Bool: key = raw.b ? 2 : 1; break;
        case Value::Int:
        case Value::Date:
        case Value::Time:
        case Value::DateTime: key = KeyOfInt(raw.i); break;
        case Value::Float: key = KeyOfFloat(raw.d); break;
        case Value::Text:
        case Value::Bytes:
            if (raw.p && raw.n > 0) key = uint64_t(texts.Id(std::string_view(raw.p, raw.n))) + 1;
            break;
        }
        entries[next++].key = key;
        if (next == kSample && n > 2 * kSample) texts.Reserve(texts.count() * (n / kSample));
        return true;
    });

    if (texts.count() > 0) {
        // The distinct texts in order, then every record's text by its rank.
        std::vector<uint32_t> ranks;
        if (text) {
            const CodePage& cp = driver_->Codepage();
            std::string block;
            block.reserve(texts.Bytes() + texts.Bytes() / 4);
            std::vector<size_t> ends(texts.count());
            for (uint32_t id = 0; id < texts.count(); ++id) {
                cp.AppendUtf8(texts.Text(id), block);
                ends[id] = block.size();
            }
            std::vector<std::string_view> utf8(texts.count());
            for (uint32_t id = 0; id < texts.count(); ++id) {
                size_t begin = id ? ends[id - 1] : 0;
                utf8[id] = std::string_view(block).substr(begin, ends[id] - begin);
            }
            ranks = collation_ ? collation_(utf8) : RanksByBytes(utf8.size(), [&](uint32_t id) { return utf8[id]; });
            if (ranks.size() != utf8.size()) throw Error("The text collation gave a wrong number of ranks");
        } else {
            ranks = RanksByBytes(texts.count(), [&](uint32_t id) { return texts.Text(id); });
        }
        for (SortEntry& e : entries)
            if (e.key) e.key = uint64_t(ranks[e.key - 1]) + 1;
    }

    if (sortOrder_ == SortOrder::Descending)
        std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
            return a.key != b.key ? a.key > b.key : a.slot < b.slot;
        });
    else
        std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
            return a.key != b.key ? a.key < b.key : a.slot < b.slot;
        });
    std::vector<uint32_t> rows(n);
    for (size_t k = 0; k < n; ++k) rows[k] = entries[k].slot;
    return rows;
}

}  // namespace engine
