// The header of a new, empty Paradox table (.DB) of version 4, 5 or 7: no
// data blocks yet; the first append adds block 1. A keyed table gets its
// primary index (.PX) from the driver the first time it is opened for writing.
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/paradox/paradox_format.h"
#include "engine/table/create_writers.h"

namespace engine::paradox {

namespace {

using F = NewTableFormat;

void PutLe16(std::string& b, size_t at, uint32_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Type code and size byte of a field of a sound definition.
void Descriptor(const NewField& f, uint8_t& code, uint8_t& size) {
    switch (f.Type) {
    case 'A': code = pxAlpha, size = uint8_t(f.Width); break;
    case 'N': code = pxNumber, size = 8; break;
    case '$': code = pxCurrency, size = 8; break;
    case 'D': code = pxDate, size = 4; break;
    case 'S': code = pxShort, size = 2; break;
    case 'I': code = pxLong, size = 4; break;
    case 'T': code = pxTime, size = 4; break;
    case '@': code = pxTimestamp, size = 8; break;
    case 'L': code = pxLogical, size = 1; break;
    case '+': code = pxAutoInc, size = 4; break;
    case '#': code = pxBcd, size = uint8_t(f.Width ? f.Width : 2); break;  // the size byte holds the decimals
    case 'Y': code = pxBytes, size = uint8_t(f.Width); break;
    case 'M': code = pxMemo, size = uint8_t((f.Width ? f.Width : 10) + 10); break;
    case 'B': code = pxBlob, size = uint8_t(f.Width + 10); break;
    case 'F': code = pxFmtMemo, size = uint8_t(f.Width + 10); break;
    case 'O': code = pxOle, size = uint8_t(f.Width + 10); break;
    case 'G': code = pxGraphic, size = uint8_t(f.Width + 10); break;
    default: code = 0, size = 0; break;
    }
}

}  // namespace

std::string NewParadoxBlobFile() {
    // One 4 KiB header block: type 0, one unit, modification counter 1, the
    // fixed signature and the allocation sizes every .MB carries.
    static const uint8_t head[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02, 0x00, 0x29, 0x00,
                                   0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08, 0x00};
    std::string mb(4096, '\0');
    std::memcpy(mb.data(), head, sizeof head);
    return mb;
}

std::string NewParadoxTable(const NewTableDefinition& definition, const std::string& tableName) {
    const int n = int(definition.Fields.size());
    const uint8_t version = definition.Format == F::Paradox4 ? 0x09 : definition.Format == F::Paradox5 ? 0x0B : 0x0C;
    const size_t nameLength = version >= 0x0C ? 261 : 79;
    const CodePage& cp = CodePage::Get(NewTableCodePage(definition));

    std::vector<uint8_t> codes, sizes;
    uint32_t recordSize = 0;
    for (const NewField& f : definition.Fields) {
        uint8_t code = 0, size = 0;
        Descriptor(f, code, size);
        codes.push_back(code);
        sizes.push_back(size);
        recordSize += code == pxBcd ? 17 : size;
    }
    // The smallest block that holds a record (and more than one where it can).
    uint32_t kb = 2;
    const uint32_t maxKb = version >= 0x0C ? 32 : 4;
    while (kb < maxKb && recordSize + 6 > kb * 1024) kb *= 2;

    // The variable part, after the fixed part and its extension (0x78).
    std::string var;
    for (int i = 0; i < n; ++i) {
        var += char(codes[size_t(i)]);
        var += char(sizes[size_t(i)]);
    }
    var.append(4, '\0');                 // table name pointer
    var.append(4 * size_t(n), '\0');     // field name pointers
    std::string table;
    cp.FromUtf8(tableName, table);
    table.resize(nameLength - 1 < table.size() ? nameLength - 1 : table.size());
    table.resize(nameLength, '\0');
    var += table;
    for (const NewField& f : definition.Fields) {
        std::string name;
        cp.FromUtf8(f.Name, name);
        var += name;
        var += '\0';
    }
    const size_t fieldNumbers = 0x78 + var.size();
    for (int i = 0; i < n; ++i) {
        var += char((i + 1) & 0xFF);
        var += char((i + 1) >> 8);
    }
    var += "ascii";
    var += '\0';

    const size_t used = 0x78 + var.size();
    const size_t headerSize = (used + 0x7FF) / 0x800 * 0x800;
    std::string h(headerSize, '\0');
    PutLe16(h, 0x00, recordSize);
    PutLe16(h, 0x02, uint32_t(headerSize));
    h[0x04] = definition.KeyFields.empty() ? 2 : 0;
    h[0x05] = char(kb);
    PutLe16(h, 0x21, uint32_t(n));
    PutLe16(h, 0x23, uint32_t(definition.KeyFields.size()));
    PutLe32(h, 0x25, 0xFF00FF00u);  // 4.x and later keep the key at 0x5C
    h[0x29] = 0;                    // byte order
    h[0x2D] = 2;
    h[0x39] = char(version);
    h[0x3E] = 0x1F;
    h[0x3F] = 0x0F;
    PutLe16(h, 0x51, uint32_t(used));
    h[0x56] = 0x20;
    PutLe16(h, 0x58, 0x0100u | version);
    PutLe16(h, 0x5A, 0x0100u | version);
    PutLe16(h, 0x64, uint32_t(n + 1));
    PutLe16(h, 0x66, uint32_t(fieldNumbers - 0x58));
    PutLe16(h, 0x6A, uint32_t(cp.Number()));
    std::memcpy(&h[0x78], var.data(), var.size());
    return h;
}

}  // namespace engine::paradox
