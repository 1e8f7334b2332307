#include "tables/collation.h"

#include "engine/core/codepage.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

// QCollator's own sort keys can only be compared one pair at a time through
// the key objects, which makes sorting a million texts take seconds. The
// same collator's key bytes (from ICU, the library QCollator uses on Linux)
// let the sort compare an 8-byte prefix as one number and read the rest of a
// key only where two prefixes are equal.
//
// The keys are written straight into large blocks, each after the number of
// its text; an entry of the sort is the key's current 8 bytes and where the
// key is, 16 bytes a text. Two threads make the keys of a large set, each
// with a collator of its own.

namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};
using Collator = std::unique_ptr<UCollator, CollatorCloser>;

struct Entry {
    uint64_t prefix;     // 8 bytes of the key from the offset being sorted on
    const uint8_t* key;  // ends in a 0 byte; the text's number is stored just before it
};

// The key's bytes from `offset` (which lies within the key) as a number that
// orders as they do; a key ends in a 0 byte, after which the rest is 0.
uint64_t PrefixAt(const uint8_t* key, size_t offset) {
    const uint8_t* k = key + offset;
    uint64_t prefix = 0;
    for (int b = 0; b < 8; ++b) {
        prefix = prefix << 8 | *k;
        if (*k) ++k;
    }
    return prefix;
}

uint32_t IdOf(const uint8_t* key) {
    uint32_t id;
    std::memcpy(&id, key - sizeof id, sizeof id);
    return id;
}

// Collation keys of texts[first, last) into blocks of their own, their
// entries into entries[first, last).
class KeyMaker {
public:
    explicit KeyMaker(const QByteArray& locale) {
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(ucol_open(locale.constData(), &status));
        if (U_FAILURE(status)) collator_.reset();
    }

    void Make(const std::vector<std::string_view>& texts, size_t first, size_t last, Entry* entries) {
        for (size_t i = first; i < last; ++i) {
            std::string_view text = texts[i];
            uint8_t* key = Room(text.size() * 4 + 16);
            size_t len = KeyOf(text, key, size_t(blockEnd_ - key));
            if (key + len > blockEnd_) {  // a longer key than guessed: again where it fits
                key = Room(len);
                KeyOf(text, key, len);
            }
            uint32_t id = uint32_t(i);
            std::memcpy(key - sizeof id, &id, sizeof id);
            next_ = key + len;
            entries[i] = {PrefixAt(key, 0), key};
        }
    }

    // The text's key without its closing 0 into `key`.
    void KeyInto(std::string_view text, std::string& key) {
        key.resize(std::max(key.capacity(), text.size() * 4 + 16));
        size_t len = KeyOf(text, reinterpret_cast<uint8_t*>(key.data()), key.size());
        if (len > key.size()) {
            key.resize(len);
            len = KeyOf(text, reinterpret_cast<uint8_t*>(key.data()), key.size());
        }
        key.resize(len > 0 ? len - 1 : 0);
    }

private:
    // A place for a key of up to `size` bytes after its text's number.
    uint8_t* Room(size_t size) {
        size += sizeof(uint32_t);
        if (size_t(blockEnd_ - next_) < size) {
            size_t blockSize = std::max<size_t>(size, size_t(1) << 20);
            blocks_.emplace_back(new uint8_t[blockSize]);
            next_ = blocks_.back().get();
            blockEnd_ = next_ + blockSize;
        }
        return next_ + sizeof(uint32_t);
    }

    // The text's key, when it fits into `room` bytes; its length (with the
    // closing 0) in any case.
    size_t KeyOf(std::string_view text, uint8_t* key, size_t room) {
        if (!collator_) {  // no collator for the locale: code point order
            if (text.size() < room) {
                std::memcpy(key, text.data(), text.size());
                key[text.size()] = 0;
            }
            return text.size() + 1;
        }
        utf16_.resize(text.size());  // never more UTF-16 units than UTF-8 bytes
        size_t units = 0;
        for (size_t k = 0; k < text.size();) {
            unsigned char c = uint8_t(text[k]);
            if (c < 0x80) {
                utf16_[units++] = c;
                ++k;
                continue;
            }
            char32_t cp = engine::NextCodePoint(text, k);
            if (cp >= 0x10000) {
                utf16_[units++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
                utf16_[units++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                utf16_[units++] = char16_t(cp);
            }
        }
        int32_t len = ucol_getSortKey(collator_.get(), reinterpret_cast<const UChar*>(utf16_.data()), int32_t(units),
                                      key, int32_t(std::min<size_t>(room, INT32_MAX)));
        if (len <= 0) {  // no key at all: sorts as the empty text
            if (room > 0) key[0] = 0;
            return 1;
        }
        return size_t(len);
    }

    Collator collator_;
    std::u16string utf16_;
    // The blocks live as long as the keys are needed: the maker outlives the sort.
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    uint8_t* next_ = nullptr;
    uint8_t* blockEnd_ = nullptr;
};

// Sorts entries whose keys agree before `offset` by 8 bytes at a time (runs
// that agree so far are sorted again on the next 8 bytes, until the keys
// end), giving each group of equal keys the next rank.
void RankByPrefix(Entry* begin, Entry* end, size_t offset, uint32_t& rank, std::vector<uint32_t>& ranks) {
    std::sort(begin, end, [](const Entry& a, const Entry& b) { return a.prefix < b.prefix; });
    for (Entry* run = begin; run != end;) {
        Entry* stop = run + 1;
        while (stop != end && stop->prefix == run->prefix) ++stop;
        if (stop - run > 1 && (run->prefix & 0xFF) != 0) {
            for (Entry* e = run; e != stop; ++e) e->prefix = PrefixAt(e->key, offset + 8);
            RankByPrefix(run, stop, offset + 8, rank, ranks);
        } else {  // one key, or keys that ended equal
            for (Entry* e = run; e != stop; ++e) ranks[IdOf(e->key)] = rank;
            ++rank;
        }
        run = stop;
    }
}

}  // namespace

engine::TextSortKey LocaleSortKey(const QLocale& locale) {
    QByteArray name = locale.name().toUtf8();
    if (name == "C") name.clear();  // the root collation
    // A sort asks for keys from two threads at once: each thread makes them
    // with a maker (a collator) of its own, kept for the thread as long as it
    // asks for keys of this function. Their blocks are not used, the key goes
    // into the caller's string.
    static std::atomic<uint64_t> functions{0};
    const uint64_t id = ++functions;
    return [id, name](std::string_view text, std::string& key) {
        struct Mine {
            uint64_t id = 0;
            std::unique_ptr<KeyMaker> maker;
        };
        thread_local Mine mine;
        if (mine.id != id || !mine.maker) {
            mine.maker = std::make_unique<KeyMaker>(name);
            mine.id = id;
        }
        mine.maker->KeyInto(text, key);
    };
}

engine::TextCollation LocaleCollation(const QLocale& locale) {
    QByteArray name = locale.name().toUtf8();
    if (name == "C") name.clear();  // the root collation
    return [name](const std::vector<std::string_view>& texts) {
        const size_t n = texts.size();
        std::vector<Entry> entries(n);
        KeyMaker maker(name);
        // A second thread pays off only for many texts.
        constexpr size_t kParallelFrom = 20000;
        std::optional<KeyMaker> other;
        if (n >= kParallelFrom) {
            other.emplace(name);
            const size_t half = n / 2;
            std::exception_ptr failures[2];
            std::thread thread([&] {
                try {
                    other->Make(texts, half, n, entries.data());
                } catch (...) {
                    failures[1] = std::current_exception();
                }
            });
            try {
                maker.Make(texts, 0, half, entries.data());
            } catch (...) {
                failures[0] = std::current_exception();
            }
            thread.join();
            for (const std::exception_ptr& failure : failures)
                if (failure) std::rethrow_exception(failure);
        } else {
            maker.Make(texts, 0, n, entries.data());
        }
        std::vector<uint32_t> ranks(n);
        uint32_t rank = 0;
        RankByPrefix(entries.data(), entries.data() + n, 0, rank, ranks);
        return ranks;
    };
}
