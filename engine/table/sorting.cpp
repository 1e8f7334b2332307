// Sorting a table's view by one field.
//
// Every record of the view gets a key that orders as its value does (0 for a
// blank, so blanks come first), and equal keys keep the table's order.
// Numbers, dates and logicals get a 64-bit key and are sorted as packed
// (key, slot) pairs, 12 bytes a record while the sort runs. Texts in code
// point order (no collation given) are sorted the same way on a 16-byte key
// of their first characters, and only records whose keys tie are read again
// for the characters after. Texts under a collation are not compared record
// by record: the distinct texts are collected once, put in order by the
// collation, and each record's key is the rank of its text, which a counting
// sort puts in order. Texts under collation keys (TextSortKey) go the way of
// code point order, the weights being the bytes of each text's key. Either
// way the view keeps 4 bytes a row.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <exception>
#include <thread>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>
#include <utility>

#include "engine/table/table.h"

namespace engine {

namespace {

struct __attribute__((packed)) SortEntry {
    uint64_t key;
    uint32_t slot;
};
static_assert(sizeof(SortEntry) == 12);

// Runs job(0) .. job(jobs-1) on two threads (one where the machine has one
// core), each job once. Stops handing out jobs once the work is cancelled,
// then throws Cancelled; an exception of a job is thrown here.
template <typename Job>
void RunJobs(size_t jobs, Progress* progress, const Job& job) {
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto worker = [&] {
        try {
            for (size_t j; !failed && !(progress && progress->IsCancelled()) && (j = next++) < jobs;) job(j);
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    if (jobs > 1 && std::thread::hardware_concurrency() > 1) {
        std::thread helper(worker);
        worker();
        helper.join();
    } else {
        worker();
    }
    if (failure) std::rethrow_exception(failure);
    if (progress) progress->ThrowIfCancelled();
}

constexpr size_t kPieces = 16;

// The pieces a sort of n elements on both cores is cut into: piece j is
// [bounds[j], bounds[j + 1]).
void PieceBounds(size_t n, size_t (&bounds)[kPieces + 1]) {
    for (size_t i = 0; i <= kPieces; ++i) bounds[i] = n * i / kPieces;
}

// Merges the sorted pieces of [first, ...) pairwise on both cores, advancing
// `progress` by `steps` in all; can be cancelled between merges.
template <typename T, typename Less>
void MergePieces(T* first, const size_t (&bounds)[kPieces + 1], const Less& less, Progress* progress, uint64_t steps) {
    for (size_t width = 1; width < kPieces; width *= 2) {
        const size_t merges = kPieces / (2 * width);
        const uint64_t perMerge = steps / 4 / merges;
        if (merges == 1) {
            // One merge left: cut into two that run side by side. The first
            // half's later part [p, m) and the second's earlier part [m, q)
            // (the elements below the first half's middle element) trade
            // places; then [a, p') and [p', e) merge apart.
            const size_t a = bounds[0], m = bounds[width], e = bounds[2 * width];
            T* p = first + a + (m - a) / 2;
            T* q = std::lower_bound(first + m, first + e, *p, less);
            T* split = std::rotate(p, first + m, q);
            T* const parts[3] = {first + a, split, first + e};
            T* const middles[2] = {p, split + (first + m - p)};
            RunJobs(2, progress, [&](size_t j) {
                std::inplace_merge(parts[j], middles[j], parts[j + 1], less);
                if (progress) progress->Advance(perMerge / 2);
            });
            continue;
        }
        RunJobs(merges, progress, [&](size_t j) {
            const size_t a = bounds[2 * width * j], m = bounds[2 * width * j + width], e = bounds[2 * width * (j + 1)];
            std::inplace_merge(first + a, first + m, first + e, less);
            if (progress) progress->Advance(perMerge);
        });
    }
}

// Sorts [first, last) on both cores: pieces sorted apart, then merged
// pairwise. Not stable; the callers' orders are total. Advances `progress`
// by `steps` in all, and can be cancelled between pieces.
template <typename T, typename Less>
void ParallelSort(T* first, T* last, const Less& less, Progress* progress, uint64_t steps) {
    const size_t n = size_t(last - first);
    if (n < (size_t(1) << 16)) {
        std::sort(first, last, less);
        if (progress) progress->Advance(steps);
        return;
    }
    size_t bounds[kPieces + 1];
    PieceBounds(n, bounds);
    // Sorting the pieces is about two thirds of the work, the merges the rest.
    const uint64_t perPiece = steps * 2 / 3 / kPieces;
    RunJobs(kPieces, progress, [&](size_t j) {
        std::sort(first + bounds[j], first + bounds[j + 1], less);
        if (progress) progress->Advance(perPiece);
    });
    MergePieces(first, bounds, less, progress, steps - perPiece * kPieces);
}

constexpr uint64_t kSignBit = uint64_t(1) << 63;

// Keys of non-blank values are at least 1.
uint64_t KeyOfInt(int64_t v) { return std::max<uint64_t>(uint64_t(v) ^ kSignBit, 1); }

uint64_t KeyOfFloat(double d) {
    if (d == 0) d = 0;  // -0 and +0 are one value
    uint64_t bits = std::bit_cast<uint64_t>(d);
    return std::max<uint64_t>(bits & kSignBit ? ~bits : bits | kSignBit, 1);
}

// The key of a number, date, time or logical value (0: blank; False before
// True).
uint64_t KeyOfRaw(const RawValue& raw) {
    switch (raw.kind) {
    case Value::Bool: return raw.b ? 2 : 1;
    case Value::Int:
    case Value::Date:
    case Value::Time:
    case Value::DateTime: return KeyOfInt(raw.i);
    case Value::Float: return KeyOfFloat(raw.d);
    default: return 0;
    }
}

// The distinct byte strings of one field, each with a number in order of
// first appearance. Open addressing over one block of bytes: no allocation
// per text. A slot of the table keeps the text's hash beside its number, so
// that a probe reads another text only when the hashes agree, and growing
// does not hash the texts again.
class TextSet {
public:
    // Makes room for `expected` texts of `bytes` bytes in all at once, so
    // that a set that will be large is not rehashed and copied again and
    // again as it grows.
    void Reserve(size_t expected, size_t bytes) {
        if (table_.size() < expected * 2) Grow(expected * 2);
        ends_.reserve(expected);
        bytes_.reserve(bytes);
    }
    uint32_t Id(std::string_view text) {
        if ((count() + 1) * 2 > table_.size()) Grow(table_.size() * 2);
        const uint64_t wide = std::hash<std::string_view>()(text);
        const uint32_t hash = uint32_t(wide ^ (wide >> 32));
        const size_t mask = table_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = table_[i];
            if (slot.id == kEmpty) {
                slot = {hash, uint32_t(count())};
                bytes_.append(text);
                ends_.push_back(bytes_.size());
                return slot.id;
            }
            if (slot.hash == hash && Text(slot.id) == text) return slot.id;
        }
    }
    size_t count() const { return ends_.size(); }
    size_t Bytes() const { return bytes_.size(); }
    std::string_view Text(uint32_t id) const {
        size_t begin = id == 0 ? 0 : ends_[id - 1];
        return std::string_view(bytes_).substr(begin, ends_[id] - begin);
    }
    // Hands over the texts (text `id` ends at ends[id]) and empties the set.
    void Release(std::string& bytes, std::vector<size_t>& ends) {
        std::vector<Slot>().swap(table_);  // frees it, as `= {}` would not
        bytes = std::exchange(bytes_, std::string());
        ends = std::exchange(ends_, std::vector<size_t>());
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint32_t hash;
        uint32_t id;
    };
    void Grow(size_t atLeast) {
        size_t size = 1024;
        while (size < atLeast) size *= 2;
        std::vector<Slot> table(size, Slot{0, kEmpty});
        const size_t mask = size - 1;
        for (const Slot& s : table_) {
            if (s.id == kEmpty) continue;
            size_t i = s.hash & mask;
            while (table[i].id != kEmpty) i = (i + 1) & mask;
            table[i] = s;
        }
        table_ = std::move(table);
    }
    std::vector<Slot> table_;
    std::string bytes_;
    std::vector<size_t> ends_;
};

// Ranks by byte order: the engine's own order of texts (UTF-8 bytes order as
// code points do).
std::vector<uint32_t> RanksByBytes(size_t n, const std::function<std::string_view(uint32_t)>& text,
                                   Progress* progress, uint64_t steps) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Ties (none among distinct texts) go by id, so that the order is total.
    ParallelSort(order.data(), order.data() + n, [&](uint32_t a, uint32_t b) {
        int c = text(a).compare(text(b));
        return c != 0 ? c < 0 : a < b;
    }, progress, steps);
    std::vector<uint32_t> ranks(n);
    uint32_t rank = 0;
    for (size_t k = 0; k < n; ++k) {
        if (k > 0 && text(order[k]) != text(order[k - 1])) ++rank;
        ranks[order[k]] = rank;
    }
    return ranks;
}

// Calls put(k, raw) with the value of the field in the record of slots[k]
// (slots in increasing order) for every record still there.
// Advances `progress` by one step a record and stops with Cancelled when asked.
template <typename Put>
void ScanViewSlots(TableDriver& driver, int field, const std::vector<uint32_t>& slots, Progress* progress,
                   const Put& put) {
    const size_t n = slots.size();
    size_t next = 0;
    size_t reported = 0;
    bool cancelled = false;
    RawValue raw;
    driver.ScanRange(slots.front(), slots.back() + 1, [&](uint32_t slot, const uint8_t* rec) {
        while (next < n && slots[next] < slot) ++next;  // gone since the view was read
        if (next == n) return false;
        if (slots[next] != slot) return true;
        if (progress && (next & 0xFFFF) == 0) {
            progress->Advance(next - reported);
            reported = next;
            if (progress->IsCancelled()) {
                cancelled = true;
                return false;
            }
        }
        driver.GetRaw(rec, field, raw);
        put(next++, raw);
        return true;
    });
    if (cancelled) throw Cancelled();
    if (progress) progress->Advance(n - reported);
}

// The distinct texts' ranks, by the collation (or in code point order) of
// their UTF-8, which the collation gets in one block. The set is emptied on
// the way, so that it and the UTF-8 are not held at once.
std::vector<uint32_t> RankTexts(TableDriver& driver, const TextCollation& collation, TextSet& texts,
                                Progress* progress, uint64_t steps) {
    const size_t count = texts.count();
    std::vector<std::string_view> utf8(count);
    std::string block;
    {
        // Converted into pieces first (a character takes at most 4 bytes in
        // UTF-8, so a piece is never grown beyond what it reserved), then
        // joined into a block of the exact size.
        const CodePage& cp = driver.Codepage();
        constexpr size_t kPiece = size_t(1) << 20;
        std::vector<std::string> pieces;
        size_t total = 0;
        {
            std::string raw;
            std::vector<size_t> ends;
            texts.Release(raw, ends);
            size_t begin = 0;
            for (size_t id = 0; id < count; ++id) {
                std::string_view text = std::string_view(raw).substr(begin, ends[id] - begin);
                begin = ends[id];
                if (pieces.empty() || pieces.back().capacity() - pieces.back().size() < 4 * text.size()) {
                    pieces.emplace_back();
                    pieces.back().reserve(std::max(kPiece, 4 * text.size()));
                }
                size_t from = pieces.back().size();
                cp.AppendUtf8(text, pieces.back());
                utf8[id] = std::string_view(nullptr, pieces.back().size() - from);  // its length, for now
                total += utf8[id].size();
            }
        }
        block.reserve(total);
        for (std::string& piece : pieces) {
            block += piece;
            std::string().swap(piece);
        }
        for (size_t id = 0, at = 0; id < count; at += utf8[id].size(), ++id)
            utf8[id] = std::string_view(block.data() + at, utf8[id].size());
    }
    if (progress) progress->ThrowIfCancelled();
    std::vector<uint32_t> ranks;
    if (collation) {
        ranks = collation(utf8);
        if (progress) progress->Advance(steps);
    } else {
        ranks = RanksByBytes(count, [&](uint32_t id) { return utf8[id]; }, progress, steps);
    }
    if (progress) progress->ThrowIfCancelled();
    if (ranks.size() != count) throw Error("The text collation gave a wrong number of ranks");
    for (uint32_t rank : ranks)
        if (rank >= count) throw Error("The text collation gave a rank beyond the number of texts");
    return ranks;
}

// Texts: every record gets the number of its text among the distinct texts
// (0 for a blank), the distinct texts are ranked by the collation, and a
// counting sort by rank puts the records in order; records of one rank stay
// in slot order. Besides the distinct texts and their collation, the sort
// holds 4 bytes a record while the collation runs and 12 at most after it.
std::vector<uint32_t> SlotsByText(TableDriver& driver, const TextCollation& collation,
                                  const std::vector<uint32_t>& slots, int field, bool descending,
                                  Progress* progress) {
    const size_t n = slots.size();
    std::vector<uint32_t> keys(n);  // a text's number + 1, later its rank + 1
    uint32_t distinct = 0;
    {
        TextSet texts;
        // The first records tell how many different texts to expect: as
        // many more as new ones turned up in the second half of them.
        constexpr size_t kSample = 4096;
        size_t seen = 0, countAtHalf = 0;
        ScanViewSlots(driver, field, slots, progress, [&](size_t k, const RawValue& raw) {
            if ((raw.kind == Value::Text || raw.kind == Value::Bytes) && raw.p && raw.n > 0)
                keys[k] = texts.Id(std::string_view(raw.p, raw.n)) + 1;
            if (++seen == kSample / 2) countAtHalf = texts.count();
            if (seen == kSample && n > 2 * kSample && texts.count() > 0) {
                double rate = double(texts.count() - countAtHalf) / double(kSample / 2);
                size_t expected = texts.count() + size_t(rate * double(n - kSample));
                texts.Reserve(expected, size_t(double(texts.Bytes()) / double(texts.count()) * double(expected)));
            }
        });
        distinct = uint32_t(texts.count());
        if (distinct == 0) return slots;  // all blank: table order
        std::vector<uint32_t> ranks = RankTexts(driver, collation, texts, progress, n);
        for (uint32_t& key : keys)
            if (key) key = ranks[key - 1] + 1;
    }

    // Where each rank's records begin in the new order, then the records.
    std::vector<uint32_t> start(size_t(distinct) + 1);
    for (uint32_t key : keys) ++start[key];
    uint32_t at = 0;
    for (size_t i = 0; i <= distinct; ++i) {
        uint32_t& s = start[descending ? distinct - i : i];
        uint32_t count = s;
        s = at;
        at += count;
    }
    std::vector<uint32_t> rows(n);
    for (size_t k = 0; k < n; ++k) rows[start[keys[k]]++] = slots[k];
    return rows;
}

// Texts without a collation: code point order, with no set of distinct texts.
//
// A text's weights are one byte per byte of the table's code page (the rank
// of the byte's code point among the page's, so that they order as the code
// points do) or, for code pages of several bytes a character, its UTF-8
// bytes, which order as the code points too. Each record gets a 16-byte key
// of the weights from some offset on: 15 weights (0 past the end) and then
// how many weights remain, 16 standing for "16 or more". Two keys that differ
// order as the texts do; equal keys below 16 remaining are equal texts. Only a
// run of records with equal keys and 16 or more weights left is undecided: its
// records are read again and keyed from 15 weights further on, until every
// run is decided. The records are sorted as (key, slot) pairs, 20 bytes a
// record while the sort runs.
struct __attribute__((packed)) TextEntry {
    uint64_t hi;  // weights 0..7
    uint64_t lo;  // weights 8..14, then the count of weights left (at most 16)
    uint32_t slot;
};
static_assert(sizeof(TextEntry) == 20);

constexpr size_t kKeyWeights = 15;
constexpr uint64_t kLongest = 16;  // the count byte of a key with 16 or more weights left

class TextKeys {
public:
    // `collationKey`, when given, makes the weights the bytes of each text's
    // collation key.
    TextKeys(const CodePage& cp, const TextSortKey* collationKey) : cp_(cp), collationKey_(collationKey) {
        if (collationKey_ && *collationKey_) return;
        collationKey_ = nullptr;
        if (!cp.SingleByte()) return;
        uint8_t bytes[256];
        std::iota(bytes, bytes + 256, 0);
        std::stable_sort(bytes, bytes + 256, [&](uint8_t a, uint8_t b) { return cp.ToUnicode(a) < cp.ToUnicode(b); });
        uint8_t rank = 0;
        for (int k = 0; k < 256; ++k) {
            if (k > 0 && cp.ToUnicode(bytes[k]) != cp.ToUnicode(bytes[k - 1])) ++rank;
            weight_[bytes[k]] = rank;
        }
        singleByte_ = true;
    }

    // The key of the text's weights from `offset` on; a blank text (and the
    // empty rest of a text) has the key 0.
    void KeyAt(const RawValue& raw, size_t offset, TextEntry& e) {
        e.hi = e.lo = 0;
        const std::string_view bytes = Source(raw);
        const uint8_t* w = reinterpret_cast<const uint8_t*>(bytes.data());
        size_t n = bytes.size();
        if (n <= offset) return;
        w += offset;
        n -= offset;
        const size_t m = std::min(n, kKeyWeights);
        uint8_t k[16] = {};
        if (singleByte_)
            for (size_t i = 0; i < m; ++i) k[i] = weight_[w[i]];
        else
            std::memcpy(k, w, m);
        k[15] = uint8_t(std::min<uint64_t>(n, kLongest));
        uint64_t hi = 0, lo = 0;
        for (int i = 0; i < 8; ++i) hi = hi << 8 | k[i];
        for (int i = 8; i < 16; ++i) lo = lo << 8 | k[i];
        e.hi = hi;
        e.lo = lo;
    }

    // Every weight of the text, in order (none for a blank text): two texts
    // order as these strings do, byte by byte, the shorter first.
    void Weights(const RawValue& raw, std::string& out) {
        const std::string_view bytes = Source(raw);
        out.assign(bytes);
        if (singleByte_)
            for (char& c : out) c = char(weight_[uint8_t(c)]);
    }

private:
    // The bytes a text's weights come from: its collation key, its own
    // bytes (single-byte code pages, mapped through weight_), or its UTF-8.
    // Empty for a blank text. Valid until the next call.
    std::string_view Source(const RawValue& raw) {
        if (!(raw.kind == Value::Text || raw.kind == Value::Bytes) || !raw.p || raw.n == 0) return {};
        if (singleByte_) return std::string_view(raw.p, raw.n);
        utf8_.clear();
        cp_.AppendUtf8(std::string_view(raw.p, raw.n), utf8_);
        if (!collationKey_) return utf8_;
        (*collationKey_)(utf8_, key_);
        return key_;
    }

    const CodePage& cp_;
    const TextSortKey* collationKey_ = nullptr;
    bool singleByte_ = false;  // weights through weight_
    uint8_t weight_[256] = {};
    std::string utf8_;
    std::string key_;
};

bool SameKey(const TextEntry& a, const TextEntry& b) { return a.hi == b.hi && a.lo == b.lo; }

struct TextAscending {
    bool operator()(const TextEntry& a, const TextEntry& b) const {
        if (a.hi != b.hi) return a.hi < b.hi;
        if (a.lo != b.lo) return a.lo < b.lo;
        return a.slot < b.slot;
    }
};
struct TextDescending {
    bool operator()(const TextEntry& a, const TextEntry& b) const {
        if (a.hi != b.hi) return a.hi > b.hi;
        if (a.lo != b.lo) return a.lo > b.lo;
        return a.slot < b.slot;
    }
};

// Puts the undecided runs of [first, last) (sorted on keys from `offset`) in
// order by keys from further on, reading their records again.
template <typename Less>
void DecideRuns(TableDriver& driver, int field, TextKeys& keys, TextEntry* first, TextEntry* last, size_t offset,
                const Less& less, Progress* progress) {
    struct Run {
        TextEntry* first;
        TextEntry* last;
        size_t offset;  // the offset their keys were taken from
    };
    std::vector<Run> runs{{first, last, offset}};
    std::vector<uint8_t> rec(driver.RecordSize());
    RawValue raw;
    size_t read = 0;
    while (!runs.empty()) {
        const Run r = runs.back();
        runs.pop_back();
        for (TextEntry* a = r.first; a != r.last;) {
            TextEntry* b = a + 1;
            while (b != r.last && SameKey(*a, *b)) ++b;
            if (b - a > 1 && (a->lo & 0xFF) == kLongest) {
                // Slots ascend within the run: the records are read in file
                // order, one by one where they lie apart, in large pieces
                // where they lie close together. A driver may read a range
                // from its first record on, so only runs of a sizeable share
                // of the table are read as ranges: a few a level. A record
                // gone since the view was read has a blank rest.
                const size_t count = size_t(b - a);
                const uint64_t span = uint64_t(b[-1].slot) - a->slot + 1;
                if (count >= std::max<size_t>(256, driver.SlotCount() / 64) && span <= 8 * uint64_t(count)) {
                    if (progress) progress->ThrowIfCancelled();
                    TextEntry* e = a;
                    driver.ScanRange(a->slot, b[-1].slot + 1, [&](uint32_t slot, const uint8_t* data) {
                        for (; e != b && e->slot < slot; ++e) keys.KeyAt(RawValue(), 0, *e);
                        if (e == b) return false;
                        if (e->slot == slot) {
                            driver.GetRaw(data, field, raw);
                            keys.KeyAt(raw, r.offset + kKeyWeights, *e++);
                        }
                        return true;
                    });
                    for (; e != b; ++e) keys.KeyAt(RawValue(), 0, *e);
                } else {
                    for (TextEntry* e = a; e != b; ++e) {
                        if (progress && (++read & 0xFFF) == 0) progress->ThrowIfCancelled();
                        if (driver.ReadRecord(e->slot, rec.data())) {
                            driver.GetRaw(rec.data(), field, raw);
                        } else {
                            raw = RawValue();
                        }
                        keys.KeyAt(raw, r.offset + kKeyWeights, *e);
                    }
                }
                std::sort(a, b, less);
                runs.push_back({a, b, r.offset + kKeyWeights});
            }
            a = b;
        }
    }
}

// Reads the records' keys from offset 0 into first[0, n) and sorts them
// (n steps each). The file is read on this thread; the other core sorts
// each piece of the entries as soon as the reading has passed it, and joins
// the merges after.
template <typename Less>
void KeyAndSort(TableDriver& driver, int field, std::vector<uint32_t>& slots, TextKeys& keys, TextEntry* first,
                const Less& less, Progress* progress) {
    const size_t n = slots.size();
    if (n < (size_t(1) << 16) || std::thread::hardware_concurrency() < 2) {
        ScanViewSlots(driver, field, slots, progress, [&](size_t k, const RawValue& raw) { keys.KeyAt(raw, 0, first[k]); });
        std::vector<uint32_t>().swap(slots);  // the entries hold them
        ParallelSort(first, first + n, less, progress, n);
        return;
    }
    size_t bounds[kPieces + 1];
    PieceBounds(n, bounds);
    const uint64_t perPiece = n * 2 / 3 / kPieces;
    std::atomic<size_t> keyed{0};  // first[0, keyed) have their keys
    std::atomic<size_t> nextPiece{0};
    std::atomic<bool> stop{false};
    // Sorts pieces not taken yet, each once its keys are all there.
    auto sortPieces = [&] {
        for (size_t j; !stop && (j = nextPiece++) < kPieces;) {
            while (!stop && keyed.load(std::memory_order_acquire) < bounds[j + 1])
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stop) return;
            std::sort(first + bounds[j], first + bounds[j + 1], less);
            if (progress) progress->Advance(perPiece);
        }
    };
    std::thread helper(sortPieces);
    try {
        ScanViewSlots(driver, field, slots, progress, [&](size_t k, const RawValue& raw) {
            keys.KeyAt(raw, 0, first[k]);
            if ((k & 0xFFF) == 0xFFF) keyed.store(k + 1, std::memory_order_release);
        });
    } catch (...) {
        stop = true;
        helper.join();
        throw;
    }
    keyed.store(n, std::memory_order_release);
    std::vector<uint32_t>().swap(slots);  // the entries hold them
    if (progress && progress->IsCancelled()) stop = true;
    sortPieces();
    helper.join();
    if (progress) progress->ThrowIfCancelled();
    MergePieces(first, bounds, less, progress, n - perPiece * kPieces);
}

// The slots of the view in order. `slots` is emptied once the records'
// keys are read (the sort holds them), and given back when the sort fails
// other than by being cancelled.
std::vector<uint32_t> SlotsByCodePoint(TableDriver& driver, std::vector<uint32_t>& slots, int field, bool descending,
                                       Progress* progress, const TextSortKey* collationKey = nullptr) {
    const size_t n = slots.size();
    std::vector<TextEntry> entries(n);
    for (size_t k = 0; k < n; ++k) entries[k] = {0, 0, slots[k]};
    TextKeys keys(driver.Codepage(), collationKey);
    TextEntry* first = entries.data();
    TextEntry* last = first + n;
    try {
        // A cancel that came while the keys were read stops the sort before
        // the ties are decided, and one that came during that, after it.
        if (descending) {
            KeyAndSort(driver, field, slots, keys, first, TextDescending(), progress);
            if (progress) progress->ThrowIfCancelled();
            DecideRuns(driver, field, keys, first, last, 0, TextDescending(), progress);
        } else {
            KeyAndSort(driver, field, slots, keys, first, TextAscending(), progress);
            if (progress) progress->ThrowIfCancelled();
            DecideRuns(driver, field, keys, first, last, 0, TextAscending(), progress);
        }
        if (progress) progress->ThrowIfCancelled();
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        if (slots.size() != n) {
            slots.resize(n);
            for (size_t k = 0; k < n; ++k) slots[k] = entries[k].slot;
            std::sort(slots.begin(), slots.end());
        }
        throw;
    }
    std::vector<uint32_t> rows(n);
    for (size_t k = 0; k < n; ++k) rows[k] = entries[k].slot;
    return rows;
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
    const int fieldBefore = sortField_, orderBefore = order_;
    const SortOrder sortBefore = sortOrder_;
    sortField_ = order == SortOrder::None ? -1 : field;
    sortOrder_ = sortField_ < 0 ? SortOrder::None : order;
    if (sortField_ >= 0) order_ = -1;
    try {
        ApplySort();
    } catch (const Cancelled&) {
        sortField_ = fieldBefore;
        sortOrder_ = sortBefore;
        order_ = orderBefore;
        throw;
    }
    cacheRow_ = -1;
    int r = slot == UINT32_MAX ? -1 : view_.RowOfSlot(slot);
    SetRow(r < 0 ? 0 : r);
    Notify(TableEvent::DataSetChanged);
}

// The view is left as it was when this throws Cancelled: the new order is
// put together beside it.
void Table::ApplySort() {
    if (progress_) progress_->ThrowIfCancelled();
    EnsureAll(false);
    RowView::Kind kind = view_.GetKind();
    std::vector<uint32_t> slots = view_.Slots();
    if (kind == RowView::Sorted) {
        // Back into slot order through one bit a slot, not a sort.
        uint32_t total = 0;
        for (uint32_t s : slots) total = std::max(total, s + 1);
        std::vector<bool> in(total);
        for (uint32_t s : slots) in[s] = true;
        size_t k = 0;
        for (uint32_t s = 0; s < total; ++s)
            if (in[s]) slots[k++] = s;
        slots.resize(k);  // a slot the view held twice shows once
    }
    if (progress_) progress_->Start(2 * uint64_t(slots.size()));
    if (order_ >= 0) {
        std::vector<uint32_t> ordered = IndexOrderedSlots(std::move(slots));
        view_.Arrange(RowView::Sorted, std::move(ordered));
    } else if (sortField_ < 0) {
        view_.Arrange(filtered_ && filter_ ? RowView::Filtered : RowView::Unfiltered, std::move(slots));
    } else {
        std::vector<uint32_t> sorted = SortedSlots(std::move(slots));
        view_.Arrange(RowView::Sorted, std::move(sorted));
    }
    if (progress_) progress_->Finish();
}

const std::vector<TableOrder>& Table::Orders() const { return orders_; }

void Table::SetOrder(int order) {
    RequireOpen();
    if (order >= int(orders_.size()) || order < -1) throw Error("The table has no such index order");
    CheckBrowseMode();
    EnsureAll();
    uint32_t slot = row_ >= 0 && row_ < ViewCount() ? SlotOfRow(row_) : UINT32_MAX;
    const int fieldBefore = sortField_, orderBefore = order_;
    const SortOrder sortBefore = sortOrder_;
    order_ = order;
    if (order_ >= 0) {
        sortField_ = -1;
        sortOrder_ = SortOrder::None;
    }
    try {
        ApplySort();
    } catch (const Cancelled&) {
        sortField_ = fieldBefore;
        sortOrder_ = sortBefore;
        order_ = orderBefore;
        throw;
    }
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
    Progress* progress = progress_;
    if (progress) progress->Set(slots.size());
    slots.clear();
    bool cancelled = false;
    driver_->ForEachInOrder(size_t(order_), [&](uint32_t slot) {
        if (slot < inView.size() && inView[slot]) {
            inView[slot] = false;  // a key repeated by a damaged index shows once
            slots.push_back(slot);
            if (progress && (slots.size() & 0xFFFF) == 0) {
                progress->Advance(0x10000);
                if (progress->IsCancelled()) {
                    cancelled = true;
                    return false;
                }
            }
        }
        return true;
    });
    if (cancelled) throw Cancelled();
    return slots;
}

std::vector<uint32_t> Table::SortedSlots(std::vector<uint32_t> slots) {
    if (slots.empty()) return slots;
    const int field = sortField_;
    const bool descending = sortOrder_ == SortOrder::Descending;
    Progress* progress = progress_;
    if (fields_[size_t(field)].DataType == ftString) {
        try {
            if (sortKey_) return SlotsByCodePoint(*driver_, slots, field, descending, progress, &sortKey_);
            if (!collation_) return SlotsByCodePoint(*driver_, slots, field, descending, progress);
            return SlotsByText(*driver_, collation_, slots, field, descending, progress);
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            // Every record stays in the view, in table order; the current row
            // shows the record now in it.
            sortField_ = -1;
            sortOrder_ = SortOrder::None;
            view_.Arrange(filtered_ && filter_ ? RowView::Filtered : RowView::Unfiltered, std::move(slots));
            cacheRow_ = -1;
            ReadCurrent();
            throw;
        }
    }

    // Numbers, dates, times, logicals: each record's key, then a sort of
    // (key, slot) pairs.
    const size_t n = slots.size();
    std::vector<SortEntry> entries(n);
    for (size_t k = 0; k < n; ++k) entries[k] = {0, slots[k]};
    ScanViewSlots(*driver_, field, slots, progress, [&](size_t k, const RawValue& raw) {
        entries[k].key = KeyOfRaw(raw);
    });
    if (descending)
        ParallelSort(entries.data(), entries.data() + n, [](const SortEntry& a, const SortEntry& b) {
            return a.key != b.key ? a.key > b.key : a.slot < b.slot;
        }, progress, n);
    else
        ParallelSort(entries.data(), entries.data() + n, [](const SortEntry& a, const SortEntry& b) {
            return a.key != b.key ? a.key < b.key : a.slot < b.slot;
        }, progress, n);
    for (size_t k = 0; k < n; ++k) slots[k] = entries[k].slot;
    return slots;
}

bool Table::PlaceSorted(uint32_t slot) {
    if (sortField_ < 0 || order_ >= 0 || view_.GetKind() != RowView::Sorted || !view_.Complete() ||
        !driver_->StableSlots())
        return false;
    const int field = sortField_;
    const bool descending = sortOrder_ == SortOrder::Descending;
    const bool text = fields_[size_t(field)].DataType == ftString;
    TextKeys keys(driver_->Codepage(), sortKey_ ? &sortKey_ : nullptr);
    const bool ranked = text && !sortKey_ && collation_;  // texts ordered by the collation, pairwise
    std::vector<uint8_t> rec(driver_->RecordSize());
    RawValue raw;
    // A record's place in the order: its key as bytes that order as the sort
    // does (blanks first); a collation's texts are kept as UTF-8 and
    // compared through it.
    auto keyOf = [&](uint32_t s, std::string& key) {
        key.clear();
        if (!driver_->ReadRecord(s, rec.data())) return;  // gone: as a blank
        driver_->GetRaw(rec.data(), field, raw);
        if (text) {
            if (!ranked) keys.Weights(raw, key);
            else if ((raw.kind == Value::Text || raw.kind == Value::Bytes) && raw.p && raw.n)
                driver_->Codepage().AppendUtf8(std::string_view(raw.p, raw.n), key);
            return;
        }
        const uint64_t k = KeyOfRaw(raw);
        key.resize(8);
        for (int i = 0; i < 8; ++i) key[size_t(i)] = char(uint8_t(k >> (56 - 8 * i)));
    };
    auto compare = [&](const std::string& a, const std::string& b) {
        if (!ranked || a.empty() || b.empty()) return a.compare(b);
        const std::vector<uint32_t> r = collation_({std::string_view(a), std::string_view(b)});
        return r.size() == 2 ? (r[0] < r[1] ? -1 : r[0] > r[1] ? 1 : 0) : a.compare(b);
    };
    std::string mine, other;
    keyOf(slot, mine);
    view_.Erase(slot);
    // The first row whose record comes after this one: equal keys keep the
    // table's order.
    int lo = 0, hi = view_.KnownCount();
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        const uint32_t s = view_.SlotOfRow(mid);
        keyOf(s, other);
        int c = compare(other, mine);
        if (descending) c = -c;
        if (c < 0 || (c == 0 && s < slot)) lo = mid + 1;
        else hi = mid;
    }
    view_.InsertAt(lo, slot);
    return true;
}

}  // namespace engine
