// Finding a text in a table's view, as the grid shows the values.
//
// Text fields of single-byte code pages are looked at in the record's own
// bytes: the text sought is converted to the table's code page once, and
// letter case is folded through a 256-byte table. Other fields are formatted
// as GetText would show them. Records are read in chunks of rows; a chunk
// whose slots lie close together is read in one pass over the file.
//
// A memo is read from its own file: the records of a chunk are looked at
// first, and their memos after, each block once and in the memo file's order
// (a sorted view or an edited table has its memos anywhere in the file).
//
// With the view in the order of an xBase index whose key is a character
// field as stored (NAME) or in capitals (UPPER(NAME)), a find of a whole
// value in that field halves its way through the view instead: the view
// holds the records in key order, so the rows whose key is the value's lie
// together and a few record reads find them.
#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/table/table.h"
#include "engine/xbase/index_keys.h"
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

    int Field() const { return field_; }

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

// The text sought as the one field of a record, padded as stored.
class SoughtRecord : public XbaseRecord {
public:
    SoughtRecord(int field, std::string bytes) : field_(field), bytes_(std::move(bytes)) {}
    XbaseValue Field(int index) const override { return XbaseValue::Char(index == field_ ? bytes_ : std::string()); }
    bool Deleted() const override { return false; }
    uint32_t RecNo() const override { return 0; }

private:
    int field_;
    std::string bytes_;
};

// An expression's text without blanks, ASCII letters in capitals.
std::string Squeezed(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t') out += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

bool EndsWithDbf(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = Squeezed(name.substr(name.size() - 4));
    return ext == ".DBF";
}

// Keys are compared on no more than the bytes every xBase index format
// keeps of a character key: an index of longer keys orders by that prefix.
constexpr size_t kKeyPrefix = 100;

bool Searchable(FieldType t) { return t == ftMemo || t == ftFmtMemo || !(IsBlobType(t) || IsBinaryType(t)); }

// Memos put off until the records of a piece have been read: copies of the
// records, and which memo of which record decides which mark.
class MemoBatch {
public:
    explicit MemoBatch(size_t recordSize) : recordSize_(recordSize) {}
    // Puts off matcher `m` on `rec`, whose memo starts at block `ref`; a match
    // sets mark `target`. `copied`: rec was copied by an earlier call for the
    // same record.
    void Add(uint64_t ref, size_t m, size_t target, const uint8_t* rec, bool copied) {
        if (!copied) recs_.insert(recs_.end(), rec, rec + recordSize_);
        entries_.push_back({ref, m, target, recs_.size() - recordSize_});
    }
    bool Full() const { return recs_.size() >= (size_t(8) << 20) || entries_.size() >= (size_t(1) << 16); }
    // Reads the memos in block order, each block once for each matcher, and
    // marks the targets whose memo matched.
    void Resolve(std::vector<FieldMatcher>& matchers, const std::function<void(size_t target)>& mark) {
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.ref != b.ref ? a.ref < b.ref : a.m < b.m;
        });
        for (size_t i = 0; i < entries_.size();) {
            size_t j = i + 1;
            while (j < entries_.size() && entries_[j].ref == entries_[i].ref && entries_[j].m == entries_[i].m) ++j;
            if (matchers[entries_[i].m].Matches(recs_.data() + entries_[i].at))
                for (size_t k = i; k < j; ++k) mark(entries_[k].target);
            i = j;
        }
        entries_.clear();
        recs_.clear();
    }

private:
    struct Entry {
        uint64_t ref;
        size_t m;
        size_t target;
        size_t at;  // the record's copy in recs_
    };
    size_t recordSize_;
    std::vector<Entry> entries_;
    std::vector<uint8_t> recs_;
};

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
    int found = -1;
    if (SeekInOrder(text, options, fromRow, [&](const uint8_t* rec) { return matchers.front().Matches(rec); }, found))
        return found;
    std::vector<bool> memo;  // the matcher looks at a memo field
    for (int f = 0; f < FieldCount(); ++f)
        if ((options.Field < 0 || options.Field == f) && Searchable(fields_[size_t(f)].DataType))
            memo.push_back(fields_[size_t(f)].DataType == ftMemo || fields_[size_t(f)].DataType == ftFmtMemo);
    MemoBatch batch(driver_->RecordSize());
    // True when a field of the record other than a memo in a memo file
    // matches; the memos of the record are put off into the batch, to mark
    // `target` when one matches.
    auto matches = [&](const uint8_t* rec, size_t target) {
        bool copied = false;
        for (size_t m = 0; m < matchers.size(); ++m) {
            if (memo[m]) {
                RawValue r;
                driver_->GetRaw(rec, matchers[m].Field(), r);
                // A reference into a memo file (a blob kept otherwise is read here).
                if (r.kind == Value::Bytes && !r.p && r.i > 0) {
                    batch.Add(uint64_t(r.i), m, target, rec, copied);
                    copied = true;
                    continue;
                }
                if (r.kind == Value::Null) continue;
            }
            if (matchers[m].Matches(rec)) return true;
        }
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
        auto markHit = [&](size_t index) { hit[index] = 1; };
        if (!bySlot.empty()) {
            for (const auto& [slot, index] : chunk) hit[size_t(index)] = bySlot[slot];
        } else if (uint64_t(hi - lo) <= uint64_t(chunk.size()) * 4) {
            // Close together: one pass over the slots they span.
            size_t next = 0;
            driver_->ScanRange(lo, hi + 1, [&](uint32_t slot, const uint8_t* rec) {
                while (next < chunk.size() && chunk[next].first < slot) ++next;
                if (next == chunk.size()) return false;
                if (chunk[next].first == slot) {
                    const size_t index = size_t(chunk[next].second);
                    hit[index] = matches(rec, index);
                    if (batch.Full()) batch.Resolve(matchers, markHit);
                }
                return true;
            });
            batch.Resolve(matchers, markHit);
        } else if (k0 == 0) {
            for (const auto& [slot, index] : chunk)
                if (driver_->ReadRecord(slot, buf.data())) {
                    hit[size_t(index)] = matches(buf.data(), size_t(index));
                    if (batch.Full()) batch.Resolve(matchers, markHit);
                }
            batch.Resolve(matchers, markHit);
        } else {
            // Scattered (a sorted view) and not found near the start: one
            // pass over the whole file answers for every slot at once.
            bySlot.assign(view_.SlotTotal(), 0);
            auto markSlot = [&](size_t slot) { bySlot[slot] = 1; };
            driver_->ScanRange(0, view_.SlotTotal(), [&](uint32_t slot, const uint8_t* rec) {
                bySlot[slot] = matches(rec, slot);
                if (batch.Full()) batch.Resolve(matchers, markSlot);
                return !((slot & 0xFFFF) == 0 && ((progress && progress->IsCancelled()) || (stop && stop())));
            });
            batch.Resolve(matchers, markSlot);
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

bool Table::SeekInOrder(const std::string& text, const FindOptions& options, int fromRow,
                        const std::function<bool(const uint8_t* rec)>& matches, int& found) {
    found = -1;
    if (order_ < 0 || sortField_ >= 0 || size_t(order_) >= orders_.size() || !options.WholeValue || options.Field < 0 ||
        options.Field >= FieldCount() || !EndsWithDbf(TableName()))
        return false;
    const Field& field = fields_[size_t(options.Field)];
    const CodePage& cp = driver_->Codepage();
    if (field.DataType != ftString || !cp.SingleByte() || field.Width <= 0) return false;
    const TableOrder& order = orders_[size_t(order_)];
    const std::string key = Squeezed(order.KeyExpression), name = Squeezed(field.FieldName);
    const bool upper = key == "UPPER(" + name + ")";
    // A key as stored orders letters by case: a find that ignores case
    // cannot halve its way through it.
    if (!(upper || (key == name && options.MatchCase))) return false;
    std::string alias = TableName();
    alias.erase(alias.size() - 4);
    if (auto slash = alias.rfind('/'); slash != std::string::npos) alias.erase(0, slash + 1);
    std::optional<XbaseExpression> expression;
    try {
        expression.emplace(XbaseExpression::Parse(order.KeyExpression, XbaseFieldsOf(*driver_), alias, cp));
    } catch (const std::exception&) {
        return false;
    }
    if (expression->ResultType() != XbaseValue::Character) return false;

    // The value sought, as the field would store it; one the field cannot
    // hold is in no record.
    std::string bytes;
    if (!cp.FromUtf8(text, bytes) || bytes.size() > size_t(field.Width)) return true;
    bytes.resize(size_t(field.Width), ' ');
    std::string sought = expression->Evaluate(SoughtRecord(options.Field, std::move(bytes))).s;
    sought.resize(std::min(sought.size(), kKeyPrefix));

    std::vector<uint8_t> buf(driver_->RecordSize());
    DriverRecord record(*driver_);
    // The row's key compared with the one sought; the row's record is in buf.
    auto compare = [&](int row) {
        const uint32_t slot = SlotOfRow(row);
        if (!driver_->ReadRecord(slot, buf.data())) throw Error("A record of the table cannot be read");
        record.Set(slot, buf.data(), false);
        std::string k = expression->Evaluate(record).s;
        int c = std::string_view(k).substr(0, sought.size()).compare(sought);
        return order.Descending ? -c : c;
    };
    const int n = ViewCount();
    int lo = 0, hi = n;  // the first row whose key is not below the one sought
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (compare(mid) < 0) lo = mid + 1;
        else hi = mid;
    }
    std::vector<int> rows;  // rows of that key whose value is the one sought
    for (int r = lo; r < n && compare(r) == 0; ++r)
        if (matches(buf.data())) rows.push_back(r);
    if (rows.empty()) return true;
    // The first met going from fromRow, round past the end, fromRow last.
    const int start = std::clamp(fromRow, -1, n);
    if (options.Forward) {
        auto it = std::upper_bound(rows.begin(), rows.end(), start);
        found = it != rows.end() ? *it : rows.front();
    } else {
        auto it = std::lower_bound(rows.begin(), rows.end(), start);
        found = it != rows.begin() ? *(it - 1) : rows.back();
    }
    return true;
}

}  // namespace engine
