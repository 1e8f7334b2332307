// FoxPro / Visual FoxPro compound index files (.cdx) and single-tag compact
// indexes (.idx): the tags, their key and FOR expressions, and every key in
// index order, read with every page checked. Key bytes are produced here too,
// from expression values, in the encoding these files store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/xbase/xbase_expr.h"

namespace engine {

struct CdxTag {
    std::string Name;           // as the tag directory holds it, without padding
    uint32_t HeaderOffset = 0;  // the tag's own header in the file
    uint32_t Root = 0;          // its root page
    uint16_t KeyLength = 0;
    uint8_t Options = 0;        // kCdxUnique, kCdxFor, kCdxCandidate ...
    bool Descending = false;
    std::string KeyExpression;
    std::string ForExpression;  // empty when the tag has none
};

inline constexpr uint8_t kCdxUnique = 0x01;
inline constexpr uint8_t kCdxCandidate = 0x04;  // Visual FoxPro candidate (and primary) tags
inline constexpr uint8_t kCdxFor = 0x08;
inline constexpr uint8_t kCdxCompact = 0x20;
inline constexpr uint8_t kCdxCompound = 0x40;
inline constexpr uint8_t kCdxStructural = 0x80;  // set in the header of a structural .cdx

inline constexpr uint32_t kCdxPage = 512;
inline constexpr uint32_t kCdxNoPage = 0xFFFFFFFFu;

// One page of a tag's tree, decoded. Interior pages hold, for each child,
// the child's last key and record number; leaf pages hold the keys
// themselves, compressed on disk.
struct CdxNode {
    struct Entry {
        std::string Key;
        uint32_t RecNo = 0;
        uint32_t Child = 0;  // interior pages only
    };
    uint32_t Offset = 0;
    uint16_t Attributes = 0;  // 1: root, 2: leaf; Visual FoxPro also sets 4 on tag pages
    uint32_t Left = kCdxNoPage, Right = kCdxNoPage;
    uint16_t FreeSpace = 0;   // as a leaf page states it
    uint16_t Gap = 0;         // bytes a leaf really leaves between its entries and its keys
    std::vector<Entry> Entries;

    bool Leaf() const { return Attributes & 2; }
    bool Root() const { return Attributes & 1; }
};

// Decodes a 512-byte page. `fill` is the byte trailing compression removed
// (blank for character keys, zero otherwise). Returns false with a reason
// when the page is not valid.
bool DecodeCdxNode(const char* page, size_t keyLength, char fill, CdxNode& node, std::string& why);
// Encodes a node into a 512-byte page; false when its entries do not fit.
// Leaf pages get the compact compression: the bits for duplicate and
// trailing counts from the key length, the record number bits from the
// page's highest record number, in as few bytes per entry as hold them.
bool EncodeCdxNode(const CdxNode& node, size_t keyLength, char fill, std::string& page);

// Bytes a leaf needs, built entry by entry (for packing pages).
class CdxLeafSizer {
public:
    CdxLeafSizer(size_t keyLength, char fill);
    // Adds the entry when it still fits the page; false (and nothing added)
    // otherwise. An empty page always takes one entry.
    bool Add(const std::string& key, uint32_t recno);
    size_t Count() const { return count_; }

private:
    size_t keyLength_;
    char fill_;
    int countBits_;
    size_t count_ = 0, keyBytes_ = 0;
    uint32_t maxRecNo_ = 0;
    std::string previous_;
};

class CdxIndex {
public:
    // Reads the file's header and tag directory. Throws engine::Error naming
    // the file when a header or page is damaged.
    static CdxIndex Load(const std::string& path);
    static CdxIndex FromBytes(std::string bytes, std::string name);

    const std::vector<CdxTag>& Tags() const { return tags_; }
    const std::string& Name() const { return name_; }

    // Calls fn for each key of the tag in stored order (the leaf chain from
    // the leftmost leaf), stopping when fn returns false. Checks each page it
    // passes (bounds, key counts, a chain that never loops) and throws
    // engine::Error naming the tag on damage. `characterKeys` says how
    // trailing bytes were compressed: blanks for character keys, zero bytes
    // for numbers and dates.
    void ForEachKey(const CdxTag& tag, bool characterKeys,
                    const std::function<bool(std::string_view key, uint32_t recno)>& fn) const;

private:
    CdxTag ReadTagHeader(uint32_t offset, std::string tagName) const;
    void CheckPage(uint32_t offset, const std::string& what) const;

    std::string name_;
    std::string bytes_;
    std::vector<CdxTag> tags_;
};

// The key bytes a .cdx/.idx stores for a value: character values padded with
// blanks to the key length, numbers and dates as big-endian doubles with the
// order-preserving sign transform, integer columns as 4-byte big-endian with
// the sign bit flipped, logicals as "T"/"F".
std::string CdxKey(const XbaseValue& value, int keyLength);

}  // namespace engine
