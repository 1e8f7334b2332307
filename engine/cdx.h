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

#include "engine/xbase_expr.h"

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
inline constexpr uint8_t kCdxFor = 0x08;
inline constexpr uint8_t kCdxCompact = 0x20;
inline constexpr uint8_t kCdxCompound = 0x40;
inline constexpr uint8_t kCdxCandidate = 0x80;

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
