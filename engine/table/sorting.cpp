// Sorting a table's view by one field.
//
// Every record of the view gets a key that orders as its value does (0 for a
// blank, so blanks come first), and equal keys keep the table's order.
// Numbers, dates and logicals get a 64-bit key; the keys and the slots are
// sorted as two arrays side by side (12 bytes a record while the sort runs),
// by their bytes from the highest on, in place, the parts on both cores.
// Texts in code point order (no collation given) and under collation keys
// (TextSortKey) are sorted the same way on 8 bytes of their weights, and
// only records whose keys tie are read again for the weights after. Texts
// under a collation are not compared record by record: the distinct texts are
// collected once, put in order by the collation, and each record's key is the
// rank of its text, which a counting sort puts in order. Either way the view
// keeps 4 bytes a row.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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

// Texts without a collation or under collation keys, and numbers: each
// record's 64-bit key and its slot in two arrays side by side, 12 bytes a
// record while the sort runs, which leaves the slots array in order.
//
// A text's weights are one byte per byte of the table's code page (the rank
// of the byte's code point among the page's, so that they order as the code
// points do) or, for code pages of several bytes a character, its UTF-8
// bytes, which order as the code points too; under collation keys they are
// the bytes of each text's key. Two texts order as their weights do, byte by
// byte, the shorter first.
//
// A text's first key holds 8 weights from where the texts of the table stop
// agreeing (found from a sample spread over the view: "Name " in front of
// every text is not worth a key's bytes). A record whose weights do not
// start as the sample's do gets the least or the greatest key, and is placed
// among the others by its whole weights. Keys are monotone in the weights:
// records of different keys are in order, and only a group of records with
// one key is still undecided. Its records are read again (in file order, in
// large pieces where they lie close together), keyed on the next weights, 7
// of them and how many are left (8 standing for "8 or more"), and sorted
// within the group, until every group is decided. Bits a record (where a
// group starts, whether it is undecided, whether its order starts from the
// first weight) keep the groups between passes.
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

    // Every weight of the text, in order (none for a blank text).
    void Weights(const RawValue& raw, std::string& out) {
        const std::string_view bytes = Of(raw);
        out.assign(bytes);
    }

    // The same, valid until the next call.
    std::string_view Of(const RawValue& raw) {
        if (!(raw.kind == Value::Text || raw.kind == Value::Bytes) || !raw.p || raw.n == 0) return {};
        return Of(std::string_view(raw.p, raw.n));
    }
    std::string_view Of(std::string_view text) {
        if (text.empty()) return {};
        if (singleByte_) {
            weights_.resize(text.size());
            for (size_t i = 0; i < text.size(); ++i) weights_[i] = char(weight_[uint8_t(text[i])]);
            return weights_;
        }
        utf8_.clear();
        cp_.AppendUtf8(text, utf8_);
        if (!collationKey_) return utf8_;
        (*collationKey_)(utf8_, key_);
        return key_;
    }

private:
    const CodePage& cp_;
    const TextSortKey* collationKey_ = nullptr;
    bool singleByte_ = false;  // weights through weight_
    uint8_t weight_[256] = {};
    std::string utf8_;
    std::string key_;
    std::string weights_;
};

constexpr uint64_t kGreatest = UINT64_MAX;

// How the first keys are made: `skip` weights that nearly all sampled texts
// start with (`common`), then 8 weights (raw) or 7 and one more than their
// count.
struct FirstKeys {
    size_t skip = 0;
    std::string common;
    bool raw = true;

    // The offset the undecided groups of key `key` go on from, or none.
    bool Undecided(uint64_t key, size_t& offset) const {
        if (skip > 0 && (key == 0 || key == kGreatest)) {
            offset = 0;
            return true;
        }
        offset = skip + (raw ? 8 : 7);
        return key != 0 && (raw || (key & 0xFF) == 9);
    }
};

// 7 weights from `offset` (0 past the end), then how many weights are left
// from there, 8 standing for "8 or more".
uint64_t CountKey(std::string_view w, size_t offset) {
    if (w.size() <= offset) return 0;
    const size_t rest = w.size() - offset;
    uint64_t k = 0;
    for (size_t i = 0; i < 7; ++i) k = k << 8 | (i < rest ? uint8_t(w[offset + i]) : 0);
    return k << 8 | std::min<size_t>(rest, 8);
}

uint64_t FirstKey(std::string_view w, const FirstKeys& plan) {
    if (w.empty()) return 0;
    if (plan.skip > 0) {
        const size_t end = std::min(w.size(), plan.skip);
        size_t l = 0;
        while (l < end && w[l] == plan.common[l]) ++l;
        if (l < plan.skip) return l == w.size() || uint8_t(w[l]) < uint8_t(plan.common[l]) ? 0 : kGreatest;
    }
    // Counted from 1, so that a text that is the beginning alone comes
    // before the rest, apart from the ones below it.
    if (!plan.raw) return CountKey(w, plan.skip) + 1;
    uint64_t k = 0;
    for (size_t i = plan.skip; i < plan.skip + 8; ++i) k = k << 8 | (i < w.size() ? uint8_t(w[i]) : 0);
    return std::max<uint64_t>(k, 1);  // 0 is for the blank texts alone
}

// The first keys' plan from up to 512 records spread over the view.
FirstKeys PlanFirstKeys(TableDriver& driver, int field, const std::vector<uint32_t>& slots, TextKeys& keys) {
    FirstKeys plan;
    constexpr size_t kSamples = 512;
    const size_t n = slots.size();
    if (n < 4 * kSamples) return plan;
    std::vector<uint8_t> rec(driver.RecordSize());
    RawValue raw;
    std::vector<std::string> seen;
    for (size_t i = 0; i < kSamples; ++i) {
        if (!driver.ReadRecord(slots[i * n / kSamples], rec.data())) continue;
        driver.GetRaw(rec.data(), field, raw);
        std::string_view w = keys.Of(raw);
        if (!w.empty()) seen.emplace_back(w);
    }
    if (seen.size() < kSamples / 4) return plan;
    // The longest beginning that all but a few of them share: in their
    // order, the most any stretch of that many agree on from its first to
    // its last.
    std::sort(seen.begin(), seen.end());
    const size_t most = seen.size() - seen.size() / 32;
    size_t best = 0, at = 0;
    for (size_t i = 0; i + most <= seen.size(); ++i) {
        const std::string &a = seen[i], &b = seen[i + most - 1];
        size_t l = 0;
        while (l < a.size() && l < b.size() && a[l] == b[l]) ++l;
        if (l > best) best = l, at = i;
    }
    plan.skip = std::min<size_t>(best, 64);
    plan.common = seen[at].substr(0, plan.skip);
    // Short rests fit a counted key, which decides equal texts at once.
    size_t shortOnes = 0;
    for (const std::string& w : seen) shortOnes += w.size() <= plan.skip + 7;
    plan.raw = shortOnes * 20 < seen.size() * 19;
    return plan;
}

// Order of keys (ascending or descending), then slots ascending.
struct KeyedSlot {
    uint64_t key;
    uint32_t slot;
};

constexpr size_t kSmallSort = 2048;

// Parts keys[0, n) (slots alongside) into 256 buckets by their byte `digit`
// (0: the highest), in place; bucket b is [start[b], start[b + 1]).
void PartPairs(uint64_t* keys, uint32_t* slots, size_t n, bool descending, int digit, size_t (&start)[257]) {
    const int shift = 56 - 8 * digit;
    const unsigned flip = descending ? 0xFF : 0;
    auto bucketOf = [&](uint64_t k) { return (unsigned(k >> shift) & 0xFF) ^ flip; };
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[bucketOf(keys[i])];
    start[0] = 0;
    for (unsigned b = 0; b < 256; ++b) start[b + 1] = start[b] + count[b];
    size_t next[256];
    std::copy(start, start + 256, next);
    for (unsigned b = 0; b < 256; ++b) {
        while (next[b] < start[b + 1]) {
            const size_t i = next[b];
            uint64_t k = keys[i];
            uint32_t s = slots[i];
            // Carries the element to its bucket and goes on with the one it
            // displaces, until one belongs here.
            for (unsigned d = bucketOf(k); d != b; d = bucketOf(k)) {
                const size_t j = next[d]++;
                std::swap(k, keys[j]);
                std::swap(s, slots[j]);
            }
            keys[i] = k;
            slots[i] = s;
            ++next[b];
        }
    }
}

// Sorts keys[0, n) with the slots alongside on this thread; the keys agree
// in their bytes before `digit`.
void SortPairs(uint64_t* keys, uint32_t* slots, size_t n, bool descending, int digit, std::vector<KeyedSlot>& scratch) {
    if (n < 2) return;
    if (digit >= 8) {  // equal keys
        std::sort(slots, slots + n);
        return;
    }
    if (n <= kSmallSort) {
        scratch.resize(n);
        for (size_t i = 0; i < n; ++i) scratch[i] = {keys[i], slots[i]};
        if (descending)
            std::sort(scratch.begin(), scratch.end(), [](const KeyedSlot& a, const KeyedSlot& b) {
                return a.key != b.key ? a.key > b.key : a.slot < b.slot;
            });
        else
            std::sort(scratch.begin(), scratch.end(), [](const KeyedSlot& a, const KeyedSlot& b) {
                return a.key != b.key ? a.key < b.key : a.slot < b.slot;
            });
        for (size_t i = 0; i < n; ++i) {
            keys[i] = scratch[i].key;
            slots[i] = scratch[i].slot;
        }
        return;
    }
    size_t start[257];
    PartPairs(keys, slots, n, descending, digit, start);
    for (unsigned b = 0; b < 256; ++b)
        SortPairs(keys + start[b], slots + start[b], start[b + 1] - start[b], descending, digit + 1, scratch);
}

// Sorts the given ranges of keys (slots alongside) on both cores, each by
// key and then slot; a range larger than a share of the whole is parted on
// its next byte and its buckets are handed out apart. Advances `progress` by
// the ranges' sizes; can be cancelled between ranges.
void SortRanges(uint64_t* keys, uint32_t* slots, const std::vector<std::pair<size_t, size_t>>& ranges,
                bool descending, Progress* progress) {
    struct Job {
        size_t first, count;
        int digit;
    };
    std::vector<Job> jobs;
    jobs.reserve(ranges.size());
    size_t total = 0;
    for (auto [first, count] : ranges) {
        jobs.push_back({first, count, 0});
        total += count;
    }
    if (total < (size_t(1) << 16) || std::thread::hardware_concurrency() < 2) {
        std::vector<KeyedSlot> scratch;
        for (const Job& job : jobs) {
            if (progress) progress->ThrowIfCancelled();
            SortPairs(keys + job.first, slots + job.first, job.count, descending, 0, scratch);
        }
        if (progress) progress->Advance(total);
        return;
    }
    const size_t share = std::max<size_t>(total / 64, kSmallSort);
    std::mutex mutex;
    std::condition_variable changed;
    size_t busy = 0;
    bool stop = false;
    std::exception_ptr failure;
    auto worker = [&] {
        std::vector<KeyedSlot> scratch;
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || !jobs.empty() || busy == 0; });
            if (stop || jobs.empty()) break;
            const Job job = jobs.back();
            jobs.pop_back();
            ++busy;
            lock.unlock();
            std::vector<Job> more;
            bool failed = false;
            try {
                if (progress && progress->IsCancelled()) {
                    failed = true;
                } else if (job.count > share && job.digit < 8) {
                    size_t start[257];
                    PartPairs(keys + job.first, slots + job.first, job.count, descending, job.digit, start);
                    for (unsigned b = 0; b < 256; ++b) {
                        const size_t count = start[b + 1] - start[b];
                        if (count > 1) more.push_back({job.first + start[b], count, job.digit + 1});
                        else if (progress) progress->Advance(count);
                    }
                } else {
                    SortPairs(keys + job.first, slots + job.first, job.count, descending, job.digit, scratch);
                    if (progress) progress->Advance(job.count);
                }
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                lock.unlock();
                failed = true;
            }
            lock.lock();
            if (failed) stop = true;
            jobs.insert(jobs.end(), more.begin(), more.end());
            --busy;
            changed.notify_all();
        }
        changed.notify_all();
    };
    std::thread helper(worker);
    worker();
    helper.join();
    if (failure) std::rethrow_exception(failure);
    if (progress) progress->ThrowIfCancelled();
}

// Bits, one a record.
class Bits {
public:
    explicit Bits(size_t n) : words_((n + 63) / 64) {}
    bool operator[](size_t i) const { return words_[i / 64] >> (i % 64) & 1; }
    void Set(size_t i, bool on) {
        const uint64_t bit = uint64_t(1) << (i % 64);
        if (on) words_[i / 64] |= bit;
        else words_[i / 64] &= ~bit;
    }

private:
    std::vector<uint64_t> words_;
};

// Records' texts read on this thread and keyed on both: the reader fills
// batches with the texts' bytes and where each key goes; a batch is keyed by
// the other thread, or by this one when the other falls behind.
class KeyPipeline {
public:
    struct Item {
        uint32_t pos;     // the key's place
        uint32_t offset;  // kFirst: a first key; else a counted key from there
        uint32_t at, length;
    };
    static constexpr uint32_t kFirst = UINT32_MAX;

    KeyPipeline(const CodePage& cp, const TextSortKey* collationKey, const FirstKeys& plan, uint64_t* keys,
                bool parallel)
        : plan_(plan), keys_(keys), mine_(cp, collationKey) {
        for (Batch& b : batches_) free_.push_back(&b);
        if (parallel) {
            other_.emplace(cp, collationKey);
            helper_ = std::thread([this] { HelperLoop(); });
        }
        current_ = free_.back();
        free_.pop_back();
    }
    ~KeyPipeline() { Stop(); }

    // The text (empty for a blank) whose key goes to keys[pos].
    void Add(uint32_t pos, uint32_t offset, std::string_view text) {
        Batch& b = *current_;
        b.items.push_back({pos, offset, uint32_t(b.bytes.size()), uint32_t(text.size())});
        b.bytes.append(text);
        if (b.items.size() >= kBatch) Hand();
    }
    void Add(uint32_t pos, uint32_t offset, const RawValue& raw) {
        const bool text = (raw.kind == Value::Text || raw.kind == Value::Bytes) && raw.p && raw.n > 0;
        Add(pos, offset, text ? std::string_view(raw.p, raw.n) : std::string_view());
    }

    // Keys what is left and waits for the other thread.
    void Finish() {
        Hand();
        for (;;) {
            Batch* b = TakeReady(false);
            if (!b) break;
            KeyBatch(*b, mine_);
            Release(b);
        }
        Stop();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr size_t kBatch = 8192;
    struct Batch {
        std::string bytes;
        std::vector<Item> items;
    };

    void KeyBatch(Batch& b, TextKeys& keys) {
        for (const Item& item : b.items) {
            std::string_view w = keys.Of(std::string_view(b.bytes).substr(item.at, item.length));
            keys_[item.pos] = item.offset == kFirst ? FirstKey(w, plan_) : CountKey(w, item.offset);
        }
        b.bytes.clear();
        b.items.clear();
    }

    // Hands the current batch on and takes a free one, keying batches here
    // while the other thread is behind.
    void Hand() {
        if (current_->items.empty()) return;
        if (!helper_.joinable()) {
            KeyBatch(*current_, mine_);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(current_);
            current_ = nullptr;
        }
        changed_.notify_all();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (failure_) std::rethrow_exception(failure_);
                if (ready_.size() < 2 && !free_.empty()) {
                    current_ = free_.back();
                    free_.pop_back();
                    return;
                }
            }
            Batch* b = TakeReady(false);
            if (!b) {  // every batch is with the other thread
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !free_.empty() || failure_; });
                continue;
            }
            KeyBatch(*b, mine_);
            Release(b);
        }
    }

    Batch* TakeReady(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) changed_.wait(lock, [&] { return !ready_.empty() || done_ || failure_; });
        if (ready_.empty() || failure_) return nullptr;
        Batch* b = ready_.front();
        ready_.pop_front();
        return b;
    }
    void Release(Batch* b) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(b);
        }
        changed_.notify_all();
    }

    void HelperLoop() {
        for (;;) {
            Batch* b = TakeReady(true);
            if (!b) return;
            try {
                KeyBatch(*b, *other_);
            } catch (...) {
                std::lock_guard lock(mutex_);
                failure_ = std::current_exception();
            }
            Release(b);
        }
    }

    void Stop() {
        if (!helper_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        helper_.join();
    }

    const FirstKeys& plan_;
    uint64_t* keys_;
    TextKeys mine_;
    std::optional<TextKeys> other_;
    Batch batches_[4];
    Batch* current_ = nullptr;
    std::vector<Batch*> free_;
    std::deque<Batch*> ready_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::exception_ptr failure_;
    std::thread helper_;
};

// The groups of keys[0, n) (sorted): marks where each starts, and which are
// undecided (more than one record, and Undecided(key, offset) says so), with
// exceptional set where the offset is 0 at level 1. Returns how many records
// are in undecided groups.
template <typename UndecidedFn>
size_t MarkGroups(const uint64_t* keys, size_t first, size_t last, Bits& start, Bits& active, Bits* exceptional,
                  const UndecidedFn& undecided) {
    size_t open = 0;
    for (size_t a = first; a < last;) {
        size_t b = a + 1;
        while (b < last && keys[b] == keys[a]) ++b;
        size_t offset = 0;
        const bool on = b - a > 1 && undecided(keys[a], offset);
        start.Set(a, true);
        for (size_t i = a; i < b; ++i) {
            if (i > a) start.Set(i, false);
            active.Set(i, on);
            if (exceptional) exceptional->Set(i, on && offset == 0);
        }
        if (on) open += b - a;
        a = b;
    }
    return open;
}

// Keys every record of an undecided group again, from its offset at `level`
// (1: the first pass after the first keys), reading the records in slot
// order: in pieces of at most 1M records, each piece a range of slots.
void KeyGroupsAgain(TableDriver& driver, int field, const std::vector<uint32_t>& slots, const Bits& active,
                    const Bits& exceptional, size_t open, size_t base, size_t level, KeyPipeline& pipeline,
                    Progress* progress) {
    const size_t n = slots.size();
    constexpr size_t kPiece = size_t(1) << 20;
    const size_t pieces = (open + kPiece - 1) / kPiece;
    uint32_t top = 0;
    for (uint32_t s : slots) top = std::max(top, s);
    const uint64_t span = uint64_t(top) + 1;
    std::vector<std::pair<uint32_t, uint32_t>> wanted;  // (slot, pos)
    wanted.reserve(std::min(open, kPiece) * 17 / 16);  // a piece may hold a few more
    std::vector<uint8_t> rec(driver.RecordSize());
    RawValue raw;
    for (size_t p = 0; p < pieces; ++p) {
        const uint64_t lo = span * p / pieces, hi = span * (p + 1) / pieces;
        wanted.clear();
        for (size_t i = 0; i < n; ++i)
            if (active[i] && slots[i] >= lo && slots[i] < hi) wanted.push_back({slots[i], uint32_t(i)});
        if (wanted.empty()) continue;
        std::sort(wanted.begin(), wanted.end());
        auto offsetOf = [&](uint32_t pos) {
            return uint32_t((exceptional[pos] ? 0 : base) + 7 * (level - 1));
        };
        const uint64_t reach = uint64_t(wanted.back().first) - wanted.front().first + 1;
        if (wanted.size() >= 256 && reach <= 8 * uint64_t(wanted.size())) {
            // Close together: the range in large pieces.
            size_t w = 0;
            bool cancelled = false;
            driver.ScanRange(wanted.front().first, wanted.back().first + 1, [&](uint32_t slot, const uint8_t* data) {
                for (; w < wanted.size() && wanted[w].first < slot; ++w)
                    pipeline.Add(wanted[w].second, offsetOf(wanted[w].second), std::string_view());
                if (w == wanted.size()) return false;
                if (wanted[w].first != slot) return true;
                if ((w & 0xFFFF) == 0 && progress && progress->IsCancelled()) {
                    cancelled = true;
                    return false;
                }
                driver.GetRaw(data, field, raw);
                pipeline.Add(wanted[w].second, offsetOf(wanted[w].second), raw);
                ++w;
                return true;
            });
            if (cancelled) throw Cancelled();
            for (; w < wanted.size(); ++w) pipeline.Add(wanted[w].second, offsetOf(wanted[w].second), std::string_view());
        } else {
            for (size_t w = 0; w < wanted.size(); ++w) {
                if ((w & 0xFFF) == 0 && progress) progress->ThrowIfCancelled();
                if (driver.ReadRecord(wanted[w].first, rec.data())) driver.GetRaw(rec.data(), field, raw);
                else raw = RawValue();  // gone since the view was read: blank
                pipeline.Add(wanted[w].second, offsetOf(wanted[w].second), raw);
            }
        }
    }
    pipeline.Finish();
}

// The view's slots ordered by the field's texts (under `collationKey` when
// given). Sorts `slots` in place and returns them; when it throws other than
// Cancelled, `slots` is back in increasing order.
std::vector<uint32_t> SlotsByWeights(TableDriver& driver, std::vector<uint32_t>& slots, int field, bool descending,
                                     Progress* progress, const TextSortKey* collationKey = nullptr) {
    const size_t n = slots.size();
    const bool parallel = n >= (size_t(1) << 16) && std::thread::hardware_concurrency() > 1;
    try {
        TextKeys sampler(driver.Codepage(), collationKey);
        const FirstKeys plan = PlanFirstKeys(driver, field, slots, sampler);
        std::vector<uint64_t> keys(n);
        {
            KeyPipeline pipeline(driver.Codepage(), collationKey, plan, keys.data(), parallel);
            ScanViewSlots(driver, field, slots, progress, [&](size_t k, const RawValue& raw) {
                pipeline.Add(uint32_t(k), KeyPipeline::kFirst, raw);
            });
            pipeline.Finish();
        }
        SortRanges(keys.data(), slots.data(), {{0, n}}, descending, progress);
        Bits start(n), active(n), exceptional(n);
        size_t open = MarkGroups(keys.data(), 0, n, start, active, &exceptional,
                                 [&](uint64_t key, size_t& offset) { return plan.Undecided(key, offset); });
        const size_t base = plan.skip + (plan.raw ? 8 : 7);
        for (size_t level = 1; open > 0; ++level) {
            if (progress) progress->ThrowIfCancelled();
            {
                KeyPipeline pipeline(driver.Codepage(), collationKey, plan, keys.data(), parallel);
                KeyGroupsAgain(driver, field, slots, active, exceptional, open, base, level, pipeline, progress);
            }
            // Each undecided group sorted on its new keys, then its parts marked.
            // (a quarter of a million groups at a time, so that the list stays small)
            std::vector<std::pair<size_t, size_t>> groups;
            groups.reserve(std::min(size_t(1) << 18, open / 2 + 1));  // a group holds two records or more
            for (size_t a = 0; a < n;) {
                size_t b = a + 1;
                while (b < n && !start[b]) ++b;
                if (active[a]) groups.push_back({a, b - a});
                a = b;
                if (groups.size() == (size_t(1) << 18) || (a == n && !groups.empty())) {
                    SortRanges(keys.data(), slots.data(), groups, descending, nullptr);
                    groups.clear();
                }
            }
            open = 0;
            for (size_t a = 0; a < n;) {
                size_t b = a + 1;
                while (b < n && !start[b]) ++b;
                if (active[a])
                    open += MarkGroups(keys.data(), a, b, start, active, nullptr, [](uint64_t key, size_t&) {
                        return (key & 0xFF) == 8;
                    });
                a = b;
            }
        }
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        std::sort(slots.begin(), slots.end());
        throw;
    }
    return std::move(slots);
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
            if (sortKey_) return SlotsByWeights(*driver_, slots, field, descending, progress, &sortKey_);
            if (!collation_) return SlotsByWeights(*driver_, slots, field, descending, progress);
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

    // Numbers, dates, times, logicals: each record's key, then the keys
    // sorted with the slots alongside.
    const size_t n = slots.size();
    std::vector<uint64_t> keys(n);
    ScanViewSlots(*driver_, field, slots, progress, [&](size_t k, const RawValue& raw) { keys[k] = KeyOfRaw(raw); });
    SortRanges(keys.data(), slots.data(), {{0, n}}, descending, progress);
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
