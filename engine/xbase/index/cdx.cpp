/*
 * Reads a compact index file and its tags, walks a tag's keys, converts 512-byte tree pages to and
 * from CdxNode, and builds key bytes from values. Load reads the whole file into memory and hands
 * it to FromBytes. FromBytes reads the header at offset 0 as a tag header. A file without the
 * compound option is itself the one tag. Otherwise each key of that directory tree names a tag,
 * and its record number is the offset of that tag's header. ForEachKey and the directory walk both
 * go through DecodeCdxNode. CdxLeafSizer applies the same size test as EncodeCdxNode, one entry at
 * a time.
 */
#include "engine/xbase/index/cdx.h"
#include "engine/core/descent.h"
#include "engine/core/coding.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/io/file.h"

namespace engine {

namespace {

// Every page is 512 bytes, and every page offset must be a multiple of it.
constexpr uint32_t kPage = 512;
// Marks the end of a leaf chain in a node's Right link.
constexpr uint32_t kNone = 0xFFFFFFFFu;


// Drops trailing blanks and NUL bytes alike, so "NAME  \0" becomes "NAME".
std::string TrimName(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

CdxIndex CdxIndex::Load(const std::string& path) {
    File f;
    f.Open(path, false);
    uint64_t size = f.Size();
    // Larger files are refused so that the whole file fits in one in-memory string.
    if (size > (uint64_t(1) << 31)) throw Error("The index " + path + " is too large to read");
    std::string bytes(size_t(size), '\0');
    f.ReadExact(0, bytes.data(), bytes.size());
    size_t slash = path.rfind('/');
    return FromBytes(std::move(bytes), slash == std::string::npos ? path : path.substr(slash + 1));
}

void CdxIndex::CheckPage(uint32_t offset, const std::string& what) const {
    // The sum is taken in 64 bits: offset 0xFFFFFE00 plus 512 would wrap to 0 in 32 bits and pass.
    if (offset % kPage != 0 || uint64_t(offset) + kPage > bytes_.size())
        throw Error("The index " + name_ + " is damaged: " + what + " points outside the file");
}

// A tag header spans two pages: the fields page, then a pool holding the key expression followed
// by the FOR expression.
CdxTag CdxIndex::ReadTagHeader(uint32_t offset, std::string tagName) const {
    CheckPage(offset, "tag " + tagName);
    if (uint64_t(offset) + 2 * kPage > bytes_.size())
        throw Error("The index " + name_ + " is damaged: the header of tag " + tagName + " is cut short");
    CdxTag t;
    t.Name = std::move(tagName);
    t.HeaderOffset = offset;
    t.Root = Le32(bytes_, offset);
    t.KeyLength = Le16(bytes_, offset + 12);
    t.Options = uint8_t(bytes_[offset + 14]);
    t.Descending = Le16(bytes_, offset + 502) != 0;
    uint16_t keyLen = Le16(bytes_, offset + 504);
    uint16_t forLen = Le16(bytes_, offset + 506);
    // A key of 0 bytes or more than 240 bytes is refused, and both expressions must fit together
    // in the 512-byte pool.
    if (t.KeyLength == 0 || t.KeyLength > 240 || size_t(keyLen) + forLen > kPage)
        throw Error("The index " + name_ + " is damaged: the header of tag " + t.Name + " is not valid");
    const char* pool = bytes_.data() + offset + kPage;
    t.KeyExpression = TrimName(std::string(pool, strnlen(pool, keyLen)));
    // A FOR length of 0 or 1 leaves ForExpression empty.
    if (forLen > 1) t.ForExpression = TrimName(std::string(pool + keyLen, strnlen(pool + keyLen, forLen)));
    return t;
}

CdxIndex CdxIndex::FromBytes(std::string bytes, std::string name) {
    CdxIndex ix;
    ix.name_ = std::move(name);
    ix.bytes_ = std::move(bytes);
    if (ix.bytes_.size() < 2 * kPage) throw Error("The index " + ix.name_ + " is damaged: it is too short");
    CdxTag directory = ix.ReadTagHeader(0, "directory");
    if (!(directory.Options & kCdxCompound)) {
        // A single-tag compact index (.idx): the header is the tag itself.
        directory.Name = TrimName(ix.name_.substr(0, ix.name_.rfind('.')));
        ix.tags_.push_back(directory);
        return ix;
    }
    // Directory keys are blank-padded tag names, so they are read as character keys; the record
    // number of each entry is the offset of that tag's header.
    ix.ForEachKey(directory, true, [&](std::string_view key, uint32_t offset) {
        ix.tags_.push_back(ix.ReadTagHeader(offset, TrimName(std::string(key))));
        return true;
    });
    return ix;
}

void CdxIndex::ForEachKey(const CdxTag& tag, bool characterKeys,
                          const std::function<bool(std::string_view key, uint32_t recno)>& fn) const {
    const std::string what = "tag " + tag.Name;
    auto damaged = [&](const std::string& why) {
        return Error("The index " + name_ + " is damaged: " + what + " " + why);
    };
    const char fill = characterKeys ? ' ' : '\0';
    CdxNode node;
    std::string why;
    // Each load overwrites the one shared node and checks the page bounds before decoding.
    auto load = [&](uint32_t page) {
        CheckPage(page, what);
        if (!DecodeCdxNode(bytes_.data() + page, tag.KeyLength, fill, node, why)) throw damaged(why);
    };
    // Down the first entries to the leftmost leaf.
    uint32_t page = tag.Root;
    Descent down;
    for (;;) {
        if (PageFault f = down.Enter(page); f != PageFault::None) throw damaged(PageFaultText(f, page));
        load(page);
        if (node.Leaf()) break;
        if (node.Entries.empty()) throw damaged("has a page with a wrong key count");
        // Following the first child at each level reaches the leftmost leaf, where the smallest
        // keys are.
        page = node.Entries.front().Child;
    }
    PageWalk along;  // the leaf chain: each leaf once
    for (;;) {
        // The first leaf enters the walk too, so a chain that links back to it is caught as a
        // loop.
        if (along.Enter(page) != PageFault::None) throw damaged("has a loop of leaf pages");
        for (const CdxNode::Entry& e : node.Entries)
            if (!fn(e.Key, e.RecNo)) return;
        page = node.Right;
        if (page == kNone) return;
        load(page);
        if (!node.Leaf()) throw damaged("links a leaf to a page that is not a leaf");
    }
}

namespace {


// Gives the bits needed to hold v, and never fewer than 1: BitsFor(0)=1, BitsFor(10)=4,
// BitsFor(240)=8.
int BitsFor(uint64_t v) {
    int n = 1;
    while (v >> n) ++n;
    return n;
}

// Counts trailing fill bytes; a key made only of fill counts its full length.
size_t TrailOf(const std::string& key, char fill) {
    size_t n = 0;
    while (n < key.size() && key[key.size() - 1 - n] == fill) ++n;
    return n;
}

// Gives the length of the common prefix, capped at limit; callers pass keyLength minus trail, so
// dup plus trail never exceeds the key length.
size_t DupOf(const std::string& previous, const std::string& key, size_t limit) {
    size_t n = 0;
    while (n < limit && previous[n] == key[n]) ++n;
    return n;
}

// Each leaf entry gets the record-number bits plus two count fields, rounded up to whole bytes.
// For example, a highest record of 1000 (10 bits) and a key length of 10 (4 bits per count) give
// 18 bits, so 3 bytes.
size_t EntryBytes(uint32_t maxRecNo, int countBits) { return size_t(BitsFor(maxRecNo) + 2 * countBits + 7) / 8; }

}  // namespace

bool DecodeCdxNode(const char* page, size_t keyLength, char fill, CdxNode& node, std::string& why) {
    std::string b(page, kPage);
    node.Attributes = Le16(b, 0);
    uint16_t count = Le16(b, 2);
    node.Left = Le32(b, 4);
    node.Right = Le32(b, 8);
    node.Entries.clear();
    // Only the root, leaf and tag bits (values 1, 2 and 4) are accepted.
    if (node.Attributes > 7) {
        why = "has a page that is not a tree page";
        return false;
    }
    if (!node.Leaf()) {
        node.FreeSpace = 0;
        // Interior entries take a fixed keyLength + 8 bytes each, from offset 12, so the count
        // must fit the page.
        if (12 + size_t(count) * (keyLength + 8) > kPage) {
            why = "has a page with a wrong key count";
            return false;
        }
        node.Entries.resize(count);
        for (size_t i = 0; i < count; ++i) {
            size_t o = 12 + i * (keyLength + 8);
            node.Entries[i].Key.assign(page + o, keyLength);
            node.Entries[i].RecNo = Be32(b, o + keyLength);
            node.Entries[i].Child = Be32(b, o + keyLength + 4);
        }
        return true;
    }
    node.FreeSpace = Le16(b, 12);
    uint32_t recMask = Le32(b, 14);
    uint8_t dupMask = uint8_t(b[18]);
    uint8_t trailMask = uint8_t(b[19]);
    uint8_t recBits = uint8_t(b[20]);
    uint8_t dupBits = uint8_t(b[21]);
    uint8_t entryBytes = uint8_t(b[23]);
    // At most 8 bytes per entry keeps v within 64 bits, and recBits + dupBits below 64 keeps the
    // shifts defined.
    if (entryBytes == 0 || entryBytes > 8 || recBits + dupBits >= 64 || 24 + size_t(count) * entryBytes > kPage) {
        why = "has a leaf page that is not valid";
        return false;
    }
    node.Entries.resize(count);
    std::string key(keyLength, fill);
    size_t keyEnd = kPage;  // key bytes are packed from the page's end backwards
    const size_t entriesEnd = 24 + size_t(count) * entryBytes;
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        // Entry bytes are little-endian, so byte k lands in bits 8k to 8k+7.
        for (int k = entryBytes - 1; k >= 0; --k) v = v << 8 | uint8_t(b[24 + i * entryBytes + size_t(k)]);
        // The first dup bytes come from the previous key, still held in key. For example, after
        // "APPLE", the entry for "APRIL" has dup 2 and supplies the 3 bytes "RIL".
        size_t dup = size_t((v >> recBits) & dupMask);
        size_t trail = size_t((v >> (recBits + dupBits)) & trailMask);
        if (dup + trail > keyLength) {
            why = "has a key that does not fit its length";
            return false;
        }
        size_t fresh = keyLength - dup - trail;
        // The key bytes, packed from the page end, may never run down into the entry area.
        if (fresh > keyEnd - entriesEnd) {
            why = "has keys that overlap";
            return false;
        }
        keyEnd -= fresh;
        std::memcpy(key.data() + dup, page + keyEnd, fresh);
        std::memset(key.data() + dup + fresh, fill, trail);
        node.Entries[i].Key = key;
        node.Entries[i].RecNo = uint32_t(v & recMask);
    }
    // Gap is what the page really leaves free; CheckTree compares it with the stated FreeSpace.
    node.Gap = uint16_t(keyEnd - entriesEnd);
    return true;
}

CdxLeafSizer::CdxLeafSizer(size_t keyLength, char fill)
    : keyLength_(keyLength), fill_(fill), countBits_(BitsFor(keyLength)) {}

// Uses the same trail, dup and EntryBytes rules as EncodeCdxNode, and the same page-size test, so
// each page it fills will encode.
bool CdxLeafSizer::Add(const std::string& key, uint32_t recno) {
    size_t trail = TrailOf(key, fill_);
    size_t dup = count_ == 0 ? 0 : DupOf(previous_, key, keyLength_ - trail);
    size_t keyBytes = keyBytes_ + keyLength_ - dup - trail;
    uint32_t maxRecNo = std::max(maxRecNo_, recno);
    // The test uses count_ + 1 entries at the new width, because a higher record number widens
    // every entry on the page, not only the new one.
    if (count_ > 0 && 24 + (count_ + 1) * EntryBytes(maxRecNo, countBits_) + keyBytes > kPage) return false;
    ++count_;
    keyBytes_ = keyBytes;
    maxRecNo_ = maxRecNo;
    previous_ = key;
    return true;
}

bool EncodeCdxNode(const CdxNode& node, size_t keyLength, char fill, std::string& page) {
    page.assign(kPage, '\0');
    const size_t count = node.Entries.size();
    PutLe16(page, 0, node.Attributes);
    PutLe16(page, 2, uint16_t(count));
    PutLe32(page, 4, node.Left);
    PutLe32(page, 8, node.Right);
    if (!node.Leaf()) {
        if (12 + count * (keyLength + 8) > kPage) return false;
        for (size_t i = 0; i < count; ++i) {
            const CdxNode::Entry& e = node.Entries[i];
            size_t o = 12 + i * (keyLength + 8);
            std::memcpy(page.data() + o, e.Key.data(), keyLength);
            PutBe32(page, o + keyLength, e.RecNo);
            PutBe32(page, o + keyLength + 4, e.Child);
        }
        return true;
    }
    const int countBits = BitsFor(keyLength);
    uint32_t maxRecNo = 0;
    for (const CdxNode::Entry& e : node.Entries) maxRecNo = std::max(maxRecNo, e.RecNo);
    const size_t entryBytes = EntryBytes(maxRecNo, countBits);
    // The record number takes whatever bits the whole bytes leave after the two counts; for
    // example, 3 bytes with 4-bit counts leave 16 record bits.
    const int recBits = int(entryBytes * 8) - 2 * countBits;
    size_t keyEnd = kPage;
    const size_t entriesEnd = 24 + count * entryBytes;
    if (entriesEnd > kPage) return false;
    for (size_t i = 0; i < count; ++i) {
        const std::string& key = node.Entries[i].Key;
        size_t trail = TrailOf(key, fill);
        size_t dup = i == 0 ? 0 : DupOf(node.Entries[i - 1].Key, key, keyLength - trail);
        size_t fresh = keyLength - dup - trail;
        if (fresh > keyEnd - entriesEnd) return false;
        keyEnd -= fresh;
        std::memcpy(page.data() + keyEnd, key.data() + dup, fresh);
        uint64_t v = uint64_t(node.Entries[i].RecNo) | uint64_t(dup) << recBits | uint64_t(trail) << (recBits + countBits);
        for (size_t k = 0; k < entryBytes; ++k, v >>= 8) page[24 + i * entryBytes + k] = char(v & 0xFF);
    }
    PutLe16(page, 12, uint16_t(keyEnd - entriesEnd));
    // A 32-bit shift by 32 or more is undefined, so 32 or more record bits get an all-ones mask.
    PutLe32(page, 14, recBits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << recBits) - 1);
    // The duplicate and trailing masks are equal because both counts use countBits bits; the
    // decoder takes the duplicate width from byte 21.
    page[18] = page[19] = char((1u << countBits) - 1);
    page[20] = char(recBits);
    page[21] = page[22] = char(countBits);
    page[23] = char(entryBytes);
    return true;
}

std::string CdxKey(const XbaseValue& value, int keyLength) {
    std::string out;
    switch (value.type) {
    case XbaseValue::Character:
        out = value.s.substr(0, size_t(keyLength));
        out.resize(size_t(keyLength), ' ');
        return out;
    case XbaseValue::Logical:
        out.assign(size_t(keyLength), ' ');
        if (keyLength > 0) out[0] = value.b ? 'T' : 'F';
        return out;
    default:
        break;
    }
    // 4-byte integer keys flip the sign bit so that byte order follows signed order: -1 becomes
    // 0x7FFFFFFF, 0 becomes 0x80000000 and 1 becomes 0x80000001, stored big-endian.
    if (value.type == XbaseValue::Numeric && value.integer && keyLength == 4) {
        uint32_t u = uint32_t(int32_t(value.n)) ^ 0x80000000u;
        out.resize(4);
        for (int i = 3; i >= 0; --i, u >>= 8) out[size_t(i)] = char(u & 0xFF);
        return out;
    }
    double d = value.n;
    // An empty date (day 0) stays 0; any other day is shifted by kJulianOfDayZero.
    if (value.type == XbaseValue::Date) d = value.day == 0 ? 0 : double(value.day + kJulianOfDayZero);
    if (value.type == XbaseValue::DateTime)
        d = value.ms == 0 ? 0 : double(value.ms / kMsPerDay + kJulianOfDayZero) + double(value.ms % kMsPerDay) / double(kMsPerDay);
    if (d == 0) d = 0;  // no negative zero
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    // A negative value has all its bits inverted, and a positive one gets its sign bit set, so
    // unsigned byte order follows numeric order: 1.0 becomes 0xBFF0000000000000 and -1.0 becomes
    // 0x400FFFFFFFFFFFFF.
    bits = (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
    out.resize(8);
    for (int i = 7; i >= 0; --i, bits >>= 8) out[size_t(i)] = char(bits & 0xFF);
    // A key length below 8 cuts off the low bytes; a longer one is padded with zero bytes.
    out.resize(size_t(keyLength), '\0');
    return out;
}

}  // namespace engine
