// Finding a text in a table's view, as the grid shows the values.
//
// Text fields of single-byte code pages are looked at in the record's own
// bytes: the text sought is converted to the table's code page once, and
// letter case is folded through a 256-byte table. Other fields are formatted
// as GetText would show them. Records are read in chunks of rows; a chunk
// whose slots lie close together is read in one pass over the file.
#include <algorithm>
#include <array>
#include <string_view>

#include "engine/table/table.h"
#include "filter/reader.h"

namespace engine {

namespace {

std::string FoldText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) AppendUtf8(filter::FoldCase(NextCodePoint(s, i)), out);
    return out;
}

bool Contains(std::string_view hay, std::string_view needle, bool whole) {
    return whole ? hay == needle : hay.find(needle) != std::string_view::npos;
}

// Looks for the text in one field's values.
class FieldMatcher {
public:
    FieldMatcher(TableDriver& driver, const Table& table, int field, const std::string& needle, const FindOptions& o)
        : driver_(driver), table_(table), field_(field), options_(o) {
        const CodePage& cp = driver.Codepage();
        FieldType type = table.Fields(field).DataType;
        raw_ = type == ftString && cp.SingleByte();
        std::string sought = o.MatchCase ? needle : FoldText(needle);
        if (!raw_) {
            needle_ = std::move(sought);
            return;
        }
        possible_ = cp.FromUtf8(sought, needle_);
        for (int b = 0; b < 256; ++b) fold_[size_t(b)] = uint8_t(b);
        if (!o.MatchCase) {
            // Each byte to the byte of its folded letter, where the code page has one.
            for (int b = 0; b < 256; ++b) {
                char32_t f = filter::FoldCase(cp.ToUnicode(uint8_t(b)));
                if (f == cp.ToUnicode(uint8_t(b))) continue;
                for (int c = 0; c < 256; ++c)
                    if (cp.ToUnicode(uint8_t(c)) == f) {
                        fold_[size_t(b)] = uint8_t(c);
                        break;
                    }
            }
            for (char& ch : needle_) ch = char(fold_[uint8_t(ch)]);
        }
    }

    bool Matches(const uint8_t* rec) {
        if (raw_) {
            if (!possible_) return false;
            RawValue r;
            driver_.GetRaw(rec, field_, r);
            size_t n = r.kind == Value::Null || !r.p ? 0 : r.n;
            while (n > 0 && (r.p[n - 1] == ' ' || r.p[n - 1] == '\0')) --n;
            if (options_.MatchCase) return Contains(std::string_view(r.p ? r.p : "", n), needle_, options_.WholeValue);
            folded_.resize(n);
            for (size_t k = 0; k < n; ++k) folded_[k] = char(fold_[uint8_t(r.p[k])]);
            return Contains(folded_, needle_, options_.WholeValue);
        }
        std::string shown = table_.FormatValue(field_, driver_.GetValue(rec, field_));
        if (!options_.MatchCase) shown = FoldText(shown);
        return Contains(shown, needle_, options_.WholeValue);
    }

private:
    TableDriver& driver_;
    const Table& table_;
    int field_;
    FindOptions options_;
    bool raw_ = false;
    bool possible_ = true;
    std::string needle_;
    std::array<uint8_t, 256> fold_{};
    std::string folded_;
};

bool Searchable(FieldType t) { return t == ftMemo || t == ftFmtMemo || !(IsBlobType(t) || IsBinaryType(t)); }

}  // namespace

int Table::Find(const std::string& text, const FindOptions& options, int fromRow, const std::function<bool()>& stop) {
    RequireOpen();
    if (text.empty()) return -1;
    EnsureAll();
    const int n = ViewCount();
    if (n == 0) return -1;
    std::vector<FieldMatcher> matchers;
    for (int f = 0; f < FieldCount(); ++f)
        if ((options.Field < 0 || options.Field == f) && Searchable(fields_[size_t(f)].DataType))
            matchers.emplace_back(*driver_, *this, f, text, options);
    if (matchers.empty()) return -1;
    auto matches = [&](const uint8_t* rec) {
        for (FieldMatcher& m : matchers)
            if (m.Matches(rec)) return true;
        return false;
    };

    // Rows in the order they are looked at: after fromRow, round past the
    // end, fromRow itself last.
    const int start = std::clamp(fromRow, -1, n);
    auto rowAt = [&](int k) {  // k-th row looked at, k = 0 .. n-1
        long r = options.Forward ? long(start) + 1 + k : long(start) - 1 - k;
        return int(((r % n) + n) % n);
    };
    Progress* progress = progress_;
    if (progress) progress->Start(uint64_t(n));
    auto stopped = [&] {
        if (progress && progress->IsCancelled()) throw Cancelled();
        return stop && stop();
    };
    std::vector<uint8_t> buf(driver_->RecordSize());
    std::vector<std::pair<uint32_t, int>> chunk;  // slot, index within the chunk
    std::vector<uint8_t> hit;
    std::vector<uint8_t> bySlot;  // match of every slot, once read all at once
    int size = 4096;
    for (int k0 = 0; k0 < n; k0 += size, size = std::min(size * 2, 1 << 16)) {
        if (progress) progress->Set(uint64_t(k0));
        if (stopped()) return -1;
        const int k1 = std::min(n, k0 + size);
        chunk.clear();
        for (int k = k0; k < k1; ++k) chunk.push_back({SlotOfRow(rowAt(k)), k - k0});
        hit.assign(size_t(k1 - k0), 0);
        std::sort(chunk.begin(), chunk.end());
        uint32_t lo = chunk.front().first, hi = chunk.back().first;
        if (!bySlot.empty()) {
            for (const auto& [slot, index] : chunk) hit[size_t(index)] = bySlot[slot];
        } else if (uint64_t(hi - lo) <= uint64_t(chunk.size()) * 4) {
            // Close together: one pass over the slots they span.
            size_t next = 0;
            driver_->ScanRange(lo, hi + 1, [&](uint32_t slot, const uint8_t* rec) {
                while (next < chunk.size() && chunk[next].first < slot) ++next;
                if (next == chunk.size()) return false;
                if (chunk[next].first == slot) hit[size_t(chunk[next].second)] = matches(rec);
                return true;
            });
        } else if (k0 == 0) {
            for (const auto& [slot, index] : chunk)
                if (driver_->ReadRecord(slot, buf.data())) hit[size_t(index)] = matches(buf.data());
        } else {
            // Scattered (a sorted view) and not found near the start: one
            // pass over the whole file answers for every slot at once.
            bySlot.assign(view_.SlotTotal(), 0);
            driver_->ScanRange(0, view_.SlotTotal(), [&](uint32_t slot, const uint8_t* rec) {
                bySlot[slot] = matches(rec);
                return !((slot & 0xFFFF) == 0 && ((progress && progress->IsCancelled()) || (stop && stop())));
            });
            if (stopped()) return -1;
            for (const auto& [slot, index] : chunk) hit[size_t(index)] = bySlot[slot];
        }
        for (int k = k0; k < k1; ++k)
            if (hit[size_t(k - k0)]) {
                if (progress) progress->Finish();
                return rowAt(k);
            }
    }
    if (progress) progress->Finish();
    return -1;
}

}  // namespace engine
