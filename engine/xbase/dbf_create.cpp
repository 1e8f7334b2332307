// The bytes of a new, empty dBASE / FoxPro / Visual FoxPro table and of its
// empty memo file.
#include <cstring>
#include <ctime>

#include "engine/core/codepage.h"
#include "engine/io/file.h"
#include "engine/table/create_writers.h"

namespace engine::dbf {

namespace {

using F = NewTableFormat;

// Builds the bytes of a new, empty table, and of its empty memo file when any field is a memo, as
// suffix and content pairs. NewDbfFiles sizes the header from the format and the fields. It then
// fills in the version byte, today's date, the header and record lengths and the code page,
// followed by one descriptor per field, the VFP _NullFlags column when needed, and the 0x0D
// terminator. The Put helpers store little- or big-endian integers into strings already sized to
// hold them.
void PutLe16(std::string& b, size_t at, uint32_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}
void PutBe16(std::string& b, size_t at, uint32_t v) {
    b[at] = char((v >> 8) & 0xFF);
    b[at + 1] = char(v & 0xFF);
}
void PutBe32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * (3 - i))) & 0xFF);
}

// The record width of a field of a sound definition.
uint32_t WidthOf(F format, const NewField& f) {
    const bool vfp = format == F::VisualFoxPro;
    switch (f.Type) {
    case 'D': return 8;
    case 'L': return 1;
    // VFP stores a memo reference as a 4-byte binary block number; the other formats keep 10
    // bytes.
    case 'M': case 'G': return vfp ? 4 : 10;
    case 'W': case 'I': case '+': return 4;
    case 'O': case '@': case 'Y': case 'T': case 'B': return 8;
    default: return uint32_t(f.Width);
    }
}

bool IsMemo(char type) { return type == 'M' || type == 'G' || type == 'W'; }

// The dBASE 7 language driver name for a code page: the ANSI Western page by
// its usual name, DOS pages by their number; others rely on byte 29 alone.
std::string Dbase7DriverName(int codePage) {
    if (codePage == 1252) return "DBWINUS0";
    if (codePage == 866) return "DB866RU0";
    // For example, code page 437 gives "DB437US0", while 1251 gives an empty name, so nothing is
    // copied at offset 32.
    if (codePage >= 100 && codePage < 1000) return "DB" + std::to_string(codePage) + "US0";
    return {};
}

}  // namespace

std::vector<NewFile> NewDbfFiles(const NewTableDefinition& definition, const std::string& baseName) {
    const F format = definition.Format;
    const bool vfp = format == F::VisualFoxPro;
    const bool db7 = format == F::Dbase7;
    bool memo = false, varFields = false;
    for (const NewField& f : definition.Fields) {
        memo |= IsMemo(f.Type);
        varFields |= f.Type == 'V' || f.Type == 'Q' || f.Type == 'W';
    }
    // VFP: the hidden _NullFlags column, one bit per varying-length field and
    // one per field that may hold NULL, in field order.
    int nullBits = 0;
    if (vfp)
        for (const NewField& f : definition.Fields) nullBits += (f.Type == 'V' || f.Type == 'Q') + (f.Nullable ? 1 : 0);
    const size_t columns = definition.Fields.size() + (vfp && nullBits ? 1 : 0);
    const size_t descSize = db7 ? 48 : 32;
    const size_t fixed = db7 ? 68 : 32;
    // For example, dBASE III with 3 fields gives 32 + 3 × 32 + 1 = 129 bytes. VFP keeps a further
    // 263 zero bytes after the terminator.
    const size_t headerLength = fixed + descSize * columns + 1 + (vfp ? 263 : 0);
    // Starts at 1 for the deletion-mark byte that begins every record.
    uint32_t recordLength = 1;
    for (const NewField& f : definition.Fields) recordLength += WidthOf(format, f);
    if (vfp && nullBits) recordLength += uint32_t((nullBits + 7) / 8);

    std::string h(headerLength, '\0');
    uint8_t version = 0x03;
    switch (format) {
    case F::Dbase3: version = memo ? 0x83 : 0x03; break;
    case F::Dbase4: version = memo ? 0x8B : 0x03; break;
    case F::Dbase7: version = memo ? 0x8C : 0x04; break;
    case F::FoxPro2: version = memo ? 0xF5 : 0x03; break;
    case F::VisualFoxPro: version = varFields ? 0x32 : 0x30; break;
    default: break;
    }
    h[0] = char(version);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts years since 1900, and that count is what goes into the byte.
    h[1] = char(tm.tm_year);
    h[2] = char(tm.tm_mon + 1);
    h[3] = char(tm.tm_mday);
    PutLe16(h, 8, uint32_t(headerLength));
    PutLe16(h, 10, recordLength);
    if (vfp && memo) h[28] = 0x02;
    // Byte 29 holds the language driver, or 0 when the definition names no code page.
    h[29] = char(definition.CodePage ? LanguageDriverFromCodePage(definition.CodePage) : 0);
    if (db7) {
        std::string ld = Dbase7DriverName(definition.CodePage);
        std::memcpy(&h[32], ld.data(), ld.size());
    }

    // Field offsets start at 1, past the deletion byte; only FoxPro 2 and VFP write them into the
    // descriptors.
    uint32_t offset = 1;
    size_t pos = fixed;
    for (const NewField& f : definition.Fields) {
        const uint32_t width = WidthOf(format, f);
        // dBASE 7 keeps the name's case; the other formats store it upper-cased.
        const std::string name = db7 ? f.Name : ToUpperAscii(f.Name);
        std::memcpy(&h[pos], name.data(), name.size());
        if (db7) {
            h[pos + 32] = f.Type;
            h[pos + 33] = char(width);
            h[pos + 34] = char(f.Decimals);
        } else {
            h[pos + 11] = f.Type;
            if (format == F::FoxPro2 || vfp) PutLe32(h, pos + 12, offset);
            h[pos + 16] = char(width);
            h[pos + 17] = char(f.Decimals);
            if (vfp) {
                uint8_t flags = 0;
                if (f.Nullable) flags |= 0x02;
                if (f.Type == 'Q' || f.Type == 'W' || f.Type == 'G') flags |= 0x04;
                h[pos + 18] = char(flags);
            }
        }
        offset += width;
        pos += descSize;
    }
    if (vfp && nullBits) {
        // The hidden column has type '0', starts right after the last field, and is as wide as the
        // flag bytes added to recordLength.
        std::memcpy(&h[pos], "_NullFlags", 10);
        h[pos + 11] = '0';
        PutLe32(h, pos + 12, offset);
        h[pos + 16] = char((nullBits + 7) / 8);
        h[pos + 18] = 0x05;  // hidden, binary
        pos += descSize;
    }
    h[pos] = 0x0D;
    // With no records, the 0x1A end-of-file mark follows the header directly.
    h += '\x1A';

    std::vector<NewFile> files;
    files.push_back({"", std::move(h)});
    // Without memo fields only the table is returned, under an empty suffix.
    if (!memo) return files;

    std::string m(512, '\0');
    if (format == F::FoxPro2 || vfp) {
        // Blocks of 64 bytes; the first data block follows the 512-byte header.
        PutBe32(m, 0, 512 / 64);
        PutBe16(m, 6, 64);
        files.push_back({".fpt", std::move(m)});
    } else if (format == F::Dbase3) {
        // The next free block is 1, because block 0 is the 512-byte header; byte 16 marks the
        // dBASE III memo version.
        PutLe32(m, 0, 1);
        m[16] = 0x03;
        files.push_back({".dbt", std::move(m)});
    } else {
        PutLe32(m, 0, 1);
        // dBASE IV and 7 memo headers carry the upper-cased base name, cut to 8 bytes, and the
        // block size at offset 20.
        std::string stem = ToUpperAscii(baseName).substr(0, 8);
        std::memcpy(&m[8], stem.data(), stem.size());
        PutLe16(m, 20, 512);
        files.push_back({".dbt", std::move(m)});
    }
    return files;
}

}  // namespace engine::dbf
