// A small index file format for the driver's index tests ("flat" indexes,
// extension .tix): one order, every key in a sorted array. It lets the tests
// of the driver's index wiring (planning before writing, one journal, crash
// safety, two processes, read-only fallbacks) run on a file whose truth is
// easy to see, beside the real formats.
//
// Layout: 128-byte header: "TIX1", u16 key length, u8 unique, u8 pad,
// u32 key count, key expression (16..79, NUL-padded), FOR expression
// (80..127); then entries of key length + 4 bytes (record number,
// big-endian), in key order (record number breaking ties). A change writes
// every 64-byte piece that differs as its own write, so that a crash test
// sees several index writes in one change.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/core/codepage.h"
#include "engine/core/coding.h"
#include "engine/xbase/dbf_indexes.h"
#include "engine/xbase/index/index_file.h"
#include "engine/xbase/index_keys.h"
#include "engine/xbase/xbase_expr.h"
#include "tests/support/testutil.h"

namespace dbfindex {

using namespace engine;

class FlatIndex final : public IndexFile {
public:
    static constexpr size_t kHeader = 128;
    static constexpr size_t kPiece = 64;

    FlatIndex(const std::string& path, const IndexContext& ctx) {
        file_.Open(path, ctx.Writable);
        std::string head(kHeader, '\0');
        if (file_.ReadAt(0, head.data(), kHeader) != kHeader || head.compare(0, 4, "TIX1") != 0)
            throw Error(BaseName(path) + " is not a flat index");
        order_.Name = BaseName(path).substr(0, BaseName(path).rfind('.'));
        order_.KeyLength = Le16(reinterpret_cast<const uint8_t*>(head.data()) + 4);
        order_.Unique = head[6] != 0;
        order_.KeyExpression = std::string(head.c_str() + 16);
        order_.ForExpression = std::string(head.c_str() + 80);
        orders_ = {order_};
        try {
            key_.emplace(XbaseExpression::Parse(order_.KeyExpression, ctx.Fields, ctx.Alias, *ctx.Codepage));
            if (!order_.ForExpression.empty())
                for_.emplace(XbaseExpression::Parse(order_.ForExpression, ctx.Fields, ctx.Alias, *ctx.Codepage));
        } catch (const Error& e) {
            throw Error(BaseName(path) + ", tag " + order_.Name + ": " + e.what());
        }
    }

    // The bytes of a new flat index (no keys yet; Reindex fills it).
    static std::string Make(const std::string& key, int keyLength, bool unique = false, const std::string& forExpr = "") {
        std::string head(kHeader, '\0');
        std::memcpy(head.data(), "TIX1", 4);
        PutLe16(reinterpret_cast<uint8_t*>(head.data()) + 4, uint16_t(keyLength));
        head[6] = unique ? 1 : 0;
        std::memcpy(head.data() + 16, key.data(), std::min<size_t>(key.size(), 63));
        std::memcpy(head.data() + 80, forExpr.data(), std::min<size_t>(forExpr.size(), 47));
        return head;
    }

    const std::vector<IndexOrder>& Orders() const override { return orders_; }

    void ForEachKey(size_t, const std::function<bool(std::string_view, uint32_t)>& fn) override {
        for (const auto& [key, recno] : Entries())
            if (!fn(key, recno)) return;
    }

    std::optional<std::string> KeyOf(size_t, const XbaseRecord& record) override {
        if (for_ && !for_->Evaluate(record).b) return std::nullopt;
        std::string k = key_->Evaluate(record).s;
        k.resize(size_t(order_.KeyLength), ' ');
        return k;
    }

    void PlanChange(uint32_t recno, const XbaseRecord* before, const XbaseRecord* after, IndexPlan& plan) override {
        auto entries = Entries();
        if (before) {
            if (auto k = KeyOf(0, *before)) {
                auto it = std::find(entries.begin(), entries.end(), std::make_pair(*k, recno));
                if (it != entries.end()) entries.erase(it);
            }
        }
        if (after) {
            if (auto k = KeyOf(0, *after)) {
                if (order_.Unique)
                    for (const auto& e : entries)
                        if (e.first == *k)
                            throw Error("The key " + *k + " is already in " + BaseName(Path()));
                entries.insert(std::upper_bound(entries.begin(), entries.end(), std::make_pair(*k, recno)),
                               {*k, recno});
            }
        }
        Plan(entries, plan);
    }

    void PlanRebuild(RecordSource& records, IndexPlan& plan) override {
        std::vector<std::pair<std::string, uint32_t>> entries;
        SourceRecord rec(records);
        for (uint32_t s = 0; rec.Read(s); ++s)
            if (auto k = KeyOf(0, rec)) entries.emplace_back(*k, s + 1);
        std::sort(entries.begin(), entries.end());
        Plan(entries, plan);
    }

    std::vector<std::string> Check(RecordSource* records) override {
        std::vector<std::string> out;
        const uint64_t size = file_.Size();
        const auto entries = Entries();
        if (size != kHeader + entries.size() * EntrySize()) out.push_back("the key count does not match the file's length");
        if (!std::is_sorted(entries.begin(), entries.end())) out.push_back("keys out of order");
        if (!records) return out;
        std::vector<std::pair<std::string, uint32_t>> want;
        SourceRecord rec(*records);
        for (uint32_t s = 0; rec.Read(s); ++s)
            if (auto k = KeyOf(0, rec)) want.emplace_back(*k, s + 1);
        std::sort(want.begin(), want.end());
        if (want != entries)
            out.push_back("the keys are not those of the table's records (" + std::to_string(entries.size()) +
                          " keys, " + std::to_string(want.size()) + " expected)");
        return out;
    }

private:
    size_t EntrySize() const { return size_t(order_.KeyLength) + 4; }

    std::vector<std::pair<std::string, uint32_t>> Entries() const {
        uint8_t c[4];
        file_.ReadExact(8, c, 4);
        const uint32_t count = Le32(c);
        std::string body(count * EntrySize(), '\0');
        file_.ReadExact(kHeader, body.data(), body.size());
        std::vector<std::pair<std::string, uint32_t>> out;
        for (uint32_t i = 0; i < count; ++i) {
            const char* p = body.data() + i * EntrySize();
            out.emplace_back(std::string(p, size_t(order_.KeyLength)),
                             Be32(reinterpret_cast<const uint8_t*>(p) + order_.KeyLength));
        }
        return out;
    }

    // Every 64-byte piece of the new file that differs from the old one.
    void Plan(const std::vector<std::pair<std::string, uint32_t>>& entries, IndexPlan& plan) {
        std::string now(file_.Size(), '\0');
        now.resize(file_.ReadAt(0, now.data(), now.size()));
        std::string next = now.substr(0, kHeader);
        PutLe32(reinterpret_cast<uint8_t*>(next.data()) + 8, uint32_t(entries.size()));
        for (const auto& [key, recno] : entries) {
            next += key;
            uint8_t r[4];
            PutBe32(r, recno);
            next.append(reinterpret_cast<const char*>(r), 4);
        }
        for (size_t at = 0; at < next.size(); at += kPiece) {
            std::string piece = next.substr(at, kPiece);
            if (at >= now.size() || now.compare(at, piece.size(), piece) != 0) plan.Writes.push_back({at, piece});
        }
        if (next.size() < now.size()) plan.NewLength = next.size();
    }

    IndexOrder order_;
    std::vector<IndexOrder> orders_;
    std::optional<XbaseExpression> key_;
    std::optional<XbaseExpression> for_;
};

// Installs the flat index opener for a test's scope.
struct FlatIndexes {
    FlatIndexes() {
        dbf::SetIndexOpenerForTesting([](const std::string& path, const IndexContext& ctx) -> std::unique_ptr<IndexFile> {
            if (ToUpperAscii(ExtensionOf(path)) != ".TIX") return nullptr;
            return std::make_unique<FlatIndex>(path, ctx);
        });
    }
    ~FlatIndexes() { dbf::SetIndexOpenerForTesting(nullptr); }
};

}  // namespace dbfindex
