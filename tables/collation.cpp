#include "tables/collation.h"

#include "engine/codepage.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

// QCollator's own sort keys can only be compared one pair at a time through
// the key objects, which makes sorting a million texts take seconds. The
// same collator's key bytes (from ICU, the library QCollator uses on Linux)
// let the sort compare an 8-byte prefix as one number and read the rest of a
// key only where two prefixes are equal.

namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};

struct Entry {
    uint64_t prefix;  // 8 bytes of the key from the offset being sorted on
    uint32_t id;
};

// The key's bytes from `offset` (which lies within the key) as a number that
// orders as they do; a key ends in a 0 byte, after which the rest is 0.
uint64_t PrefixAt(const char* key, size_t offset) {
    const char* k = key + offset;
    uint64_t prefix = 0;
    for (int b = 0; b < 8; ++b) {
        uint8_t c = uint8_t(*k);
        prefix = prefix << 8 | c;
        if (c) ++k;
    }
    return prefix;
}

// Sorts by 8 bytes at a time: runs that agree so far are sorted again on
// the next 8 bytes, until the keys end.
template <typename It, typename KeyOf>
void SortByPrefix(It begin, It end, size_t offset, const KeyOf& keyOf) {
    std::sort(begin, end, [](const Entry& a, const Entry& b) { return a.prefix < b.prefix; });
    for (It run = begin; run != end;) {
        It stop = run + 1;
        while (stop != end && stop->prefix == run->prefix) ++stop;
        if (stop - run > 1 && (run->prefix & 0xFF) != 0) {
            for (It e = run; e != stop; ++e) e->prefix = PrefixAt(keyOf(e->id), offset + 8);
            SortByPrefix(run, stop, offset + 8, keyOf);
        }
        run = stop;
    }
}

}  // namespace

engine::TextCollation LocaleCollation(const QLocale& locale) {
    QByteArray name = locale.name().toUtf8();
    if (name == "C") name.clear();  // the root collation
    return [name](const std::vector<std::string_view>& texts) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCollator, CollatorCloser> collator(ucol_open(name.constData(), &status));
        const size_t n = texts.size();
        // Every text's key, one after another, each ending in a 0 byte.
        std::string keys;
        std::vector<size_t> starts(n);
        std::vector<Entry> entries(n);
        std::vector<uint8_t> key(256);
        std::u16string utf16;
        keys.reserve(n * 24);
        for (size_t i = 0; i < n; ++i) {
            utf16.clear();
            for (size_t k = 0; k < texts[i].size();) {
                char32_t c = engine::NextCodePoint(texts[i], k);
                if (c >= 0x10000) {
                    utf16.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
                    utf16.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
                } else {
                    utf16.push_back(char16_t(c));
                }
            }
            int32_t len = 0;
            if (collator) {
                const UChar* chars = reinterpret_cast<const UChar*>(utf16.data());
                len = ucol_getSortKey(collator.get(), chars, int32_t(utf16.size()), key.data(), int32_t(key.size()));
                if (len > int32_t(key.size())) {
                    key.resize(size_t(len));
                    len = ucol_getSortKey(collator.get(), chars, int32_t(utf16.size()), key.data(), len);
                }
            } else {  // no collator for the locale: code point order
                len = int32_t(texts[i].size()) + 1;
                key.assign(texts[i].begin(), texts[i].end());
                key.push_back(0);
            }
            starts[i] = keys.size();
            keys.append(reinterpret_cast<const char*>(key.data()), size_t(std::max(len, 1)) - 1);
            keys.push_back('\0');
            uint64_t prefix = PrefixAt(keys.data() + starts[i], 0);
            entries[i] = {prefix, uint32_t(i)};
        }
        SortByPrefix(entries.begin(), entries.end(), 0, [&](uint32_t id) { return keys.data() + starts[id]; });
        std::vector<uint32_t> ranks(n);
        uint32_t rank = 0;
        for (size_t k = 0; k < n; ++k) {
            if (k > 0 && std::strcmp(keys.data() + starts[entries[k].id], keys.data() + starts[entries[k - 1].id]) != 0)
                ++rank;
            ranks[entries[k].id] = rank;
        }
        return ranks;
    };
}
