#include "engine/cdx.h"

#include <cstring>
#include <set>

#include "engine/file.h"

namespace engine {

namespace {

constexpr uint32_t kPage = 512;
constexpr uint32_t kNone = 0xFFFFFFFFu;

uint16_t Le16(const std::string& b, size_t o) { return uint16_t(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); }
uint32_t Le32(const std::string& b, size_t o) {
    return uint32_t(uint8_t(b[o])) | uint32_t(uint8_t(b[o + 1])) << 8 | uint32_t(uint8_t(b[o + 2])) << 16 |
           uint32_t(uint8_t(b[o + 3])) << 24;
}
uint32_t Be32(const std::string& b, size_t o) {
    return uint32_t(uint8_t(b[o])) << 24 | uint32_t(uint8_t(b[o + 1])) << 16 | uint32_t(uint8_t(b[o + 2])) << 8 |
           uint32_t(uint8_t(b[o + 3]));
}

std::string TrimName(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

CdxIndex CdxIndex::Load(const std::string& path) {
    File f;
    f.Open(path, false);
    uint64_t size = f.Size();
    if (size > (uint64_t(1) << 31)) throw Error("The index " + path + " is too large to read");
    std::string bytes(size_t(size), '\0');
    f.ReadExact(0, bytes.data(), bytes.size());
    size_t slash = path.rfind('/');
    return FromBytes(std::move(bytes), slash == std::string::npos ? path : path.substr(slash + 1));
}

void CdxIndex::CheckPage(uint32_t offset, const std::string& what) const {
    if (offset % kPage != 0 || uint64_t(offset) + kPage > bytes_.size())
        throw Error("The index " + name_ + " is damaged: " + what + " points outside the file");
}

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
    if (t.KeyLength == 0 || t.KeyLength > 240 || size_t(keyLen) + forLen > kPage)
        throw Error("The index " + name_ + " is damaged: the header of tag " + t.Name + " is not valid");
    const char* pool = bytes_.data() + offset + kPage;
    t.KeyExpression = TrimName(std::string(pool, strnlen(pool, keyLen)));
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
    const size_t keyLen = tag.KeyLength;
    // Down the first entries to the leftmost leaf.
    uint32_t page = tag.Root;
    std::set<uint32_t> seen;
    for (;;) {
        CheckPage(page, what);
        if (!seen.insert(page).second) throw damaged("has a loop of pages");
        uint16_t attr = Le16(bytes_, page);
        if (attr & 2) break;  // a leaf
        uint16_t count = Le16(bytes_, page + 2);
        if (count == 0 || 12 + size_t(count) * (keyLen + 8) > kPage) throw damaged("has a page with a wrong key count");
        page = Be32(bytes_, page + 12 + keyLen + 4);
    }
    seen.clear();
    std::string key(keyLen, characterKeys ? ' ' : '\0');
    const char fill = characterKeys ? ' ' : '\0';
    while (page != kNone) {
        CheckPage(page, what);
        if (!seen.insert(page).second) throw damaged("has a loop of leaf pages");
        const size_t base = page;
        if (!(Le16(bytes_, base) & 2)) throw damaged("links a leaf to a page that is not a leaf");
        uint16_t count = Le16(bytes_, base + 2);
        uint32_t right = Le32(bytes_, base + 8);
        uint32_t recMask = Le32(bytes_, base + 14);
        uint8_t dupMask = uint8_t(bytes_[base + 18]);
        uint8_t trailMask = uint8_t(bytes_[base + 19]);
        uint8_t recBits = uint8_t(bytes_[base + 20]);
        uint8_t dupBits = uint8_t(bytes_[base + 21]);
        uint8_t entryBytes = uint8_t(bytes_[base + 23]);
        if (entryBytes == 0 || entryBytes > 8 || recBits + dupBits > 64 || 24 + size_t(count) * entryBytes > kPage)
            throw damaged("has a leaf page that is not valid");
        size_t keyEnd = kPage;  // key bytes are packed from the page's end backwards
        for (uint16_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            for (int b = entryBytes - 1; b >= 0; --b) v = v << 8 | uint8_t(bytes_[base + 24 + size_t(i) * entryBytes + size_t(b)]);
            uint32_t recno = uint32_t(v & recMask);
            size_t dup = size_t((v >> recBits) & dupMask);
            size_t trail = size_t((v >> (recBits + dupBits)) & trailMask);
            if (dup + trail > keyLen) throw damaged("has a key that does not fit its length");
            size_t fresh = keyLen - dup - trail;
            if (fresh > keyEnd || keyEnd - fresh < 24 + size_t(count) * entryBytes) throw damaged("has keys that overlap");
            keyEnd -= fresh;
            std::memcpy(key.data() + dup, bytes_.data() + base + keyEnd, fresh);
            std::memset(key.data() + dup + fresh, fill, trail);
            if (!fn(key, recno)) return;
        }
        page = right;
    }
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
    if (value.type == XbaseValue::Numeric && value.integer && keyLength == 4) {
        uint32_t u = uint32_t(int32_t(value.n)) ^ 0x80000000u;
        out.resize(4);
        for (int i = 3; i >= 0; --i, u >>= 8) out[size_t(i)] = char(u & 0xFF);
        return out;
    }
    double d = value.n;
    if (value.type == XbaseValue::Date) d = value.day == 0 ? 0 : double(value.day + kJulianOfDayZero);
    if (value.type == XbaseValue::DateTime)
        d = value.ms == 0 ? 0 : double(value.ms / kMsPerDay + kJulianOfDayZero) + double(value.ms % kMsPerDay) / double(kMsPerDay);
    if (d == 0) d = 0;  // no negative zero
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    bits = (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63);
    out.resize(8);
    for (int i = 7; i >= 0; --i, bits >>= 8) out[size_t(i)] = char(bits & 0xFF);
    out.resize(size_t(keyLength), '\0');
    return out;
}

}  // namespace engine
