// The header of a Paradox .DB file parsed from its bytes alone: the fixed
// part's counts and sizes, the field descriptors and the field names.
#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/paradox/paradox_driver.h"

namespace engine::paradox {

// Parses a header given only its bytes: any check that fails throws an Error, "not a Paradox
// table" when the type or block-size byte is out of range and "damaged" when sizes disagree. `h`
// must hold `n` bytes; names are read only up to the header size, which must itself fit in `n`.
TableHeader ParseTableHeader(const uint8_t* h, size_t n, uint64_t fileSize) {
    auto notParadox = []() { return Error("not a Paradox table"); };
    auto damaged = [](const char* why) { return Error(std::string("the Paradox table is damaged (") + why + ")"); };
    // Offsets up to 0x58 are read without further checks, so both the buffer and the file must
    // reach that far.
    if (n < 0x58 || fileSize < 0x58) throw notParadox();
    TableHeader t;
    uint8_t type = h[4];
    if (type != 0 && type != 2) throw notParadox();
    uint8_t kb = h[5];
    // The block size is stored in KiB, so 1 to 32 gives blocks of 1024 to 32768 bytes.
    if (kb < 1 || kb > 32) throw notParadox();
    t.recordSize = Le16(h);
    t.headerSize = Le16(h + 2);
    t.blockSize = uint32_t(kb) * 1024;
    // The names below are read up to the header size, so it must lie inside both the buffer and
    // the file.
    if (t.headerSize < 0x58 || t.headerSize > fileSize || t.headerSize > n) throw damaged("header size");
    t.keyed = type == 0;
    t.version = h[0x39];
    const uint16_t numFields = Le16(h + 0x21);
    t.keyFields = Le16(h + 0x23);
    const bool ext = t.version >= 5;
    const size_t pos = ext ? 0x78 : 0x58;
    // Each descriptor is two bytes (type, size); for example, 3 fields in a version-4 header end
    // at 0x5E, which the header size must reach.
    if (numFields == 0 || pos + 2 * size_t(numFields) > t.headerSize) throw damaged("field list");
    if (t.keyFields > numFields || (t.keyed && t.keyFields == 0)) throw damaged("key fields");
    // A block is a 6-byte head plus records, so at least one record must fit.
    if (t.recordSize == 0 || t.recordSize + 6u > t.blockSize) throw damaged("record size");
    int offset = 0;
    for (int i = 0; i < numFields; ++i) {
        Column c;
        c.type = h[pos + 2 * size_t(i)];
        c.size = h[pos + 2 * size_t(i) + 1];
        // A BCD field's size byte is not used: its value always takes 17 bytes.
        if (c.type == pxBcd) c.size = 17;
        if (c.size == 0) throw damaged("field size");
        // The last 10 bytes of a blob field hold its pointer and length, so a smaller field cannot
        // be one.
        if (IsBlobCode(c.type) && c.size < 10) throw damaged("blob field size");
        c.offset = offset;
        offset += c.size;
        t.cols.push_back(c);
    }
    // Offsets are running sums of the sizes, so the sum must equal the record size.
    if (offset != t.recordSize) throw damaged("record size");
    // Key fields are the leading fields: Long(4) then Alpha(20) as keys gives keyLen 24.
    for (int i = 0; i < t.keyFields; ++i) t.keyLen += t.cols[size_t(i)].size;
    t.key = ext ? Le32(h + 0x5C) : Le32(h + 0x25);
    t.codePage = ext ? Le16(h + 0x6A) : 0;
    t.asciiOrder = h[0x29] == 0;

    // Names: after the descriptors, a table-name pointer, one pointer per
    // field and the table name; each NUL-terminated.
    const size_t end = t.headerSize;
    // Skips the descriptors, the 4-byte table-name pointer, 4 bytes per field and the fixed
    // table-name slot: version 4 with 3 fields gives 0x58+6+4+12+79 = 0xBD.
    size_t namePos = pos + 2 * size_t(numFields) + 4 + 4 * size_t(numFields) + (t.version >= 12 ? 261 : 79);
    for (auto& c : t.cols) {
        // A header too short for every name leaves the rest empty.
        if (namePos >= end) break;
        const uint8_t* start = h + namePos;
        const void* z = std::memchr(start, 0, end - namePos);
        size_t len = z ? size_t(static_cast<const uint8_t*>(z) - start) : end - namePos;
        c.name.assign(reinterpret_cast<const char*>(start), len);
        namePos += len + 1;
    }
    // Then (plain files) a field number per field and the sort order's name.
    size_t sortPos = namePos + 2 * size_t(numFields);
    // The sort-order name must end within 32 bytes and the index name after it within 64;
    // otherwise they stay empty.
    if (!t.key && sortPos < end) {
        const uint8_t* start = h + sortPos;
        const void* z = std::memchr(start, 0, std::min<size_t>(end - sortPos, 32));
        if (z) {
            t.sortOrderName.assign(reinterpret_cast<const char*>(start), size_t(static_cast<const uint8_t*>(z) - start));
            size_t namePos2 = sortPos + t.sortOrderName.size() + 1;
            const void* z2 = namePos2 < end ? std::memchr(h + namePos2, 0, std::min<size_t>(end - namePos2, 64)) : nullptr;
            if (z2) t.indexName.assign(reinterpret_cast<const char*>(h + namePos2),
                                       size_t(static_cast<const uint8_t*>(z2) - (h + namePos2)));
        }
    }
    return t;
}

}  // namespace engine::paradox
