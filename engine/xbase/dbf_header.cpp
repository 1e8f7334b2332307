// Reading a dBASE / FoxPro header from bytes.
#include "engine/xbase/dbf_header.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/io/file.h"

namespace engine::dbf {

namespace {

// Reads a little-endian 16-bit value from p[0..1]; Le32 below does the same for 32 bits from
// p[0..3]. Callers must make sure those bytes exist.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// Both helpers throw Error and never return, so a branch can end with a call to them.
[[noreturn]] void Damaged(const std::string& why) { throw Error("the table header is damaged (" + why + ")"); }
[[noreturn]] void NotATable() { throw Error("not a dBASE or FoxPro table"); }

// Formats one byte as "0x" followed by two upper-case hex digits, e.g. 13 gives "0x0D". The buffer
// holds those four characters and the terminating null.
std::string Hex(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

// Sets the byte layout (enc) and field type (ft) from the type letter, the width and the level. A
// letter or width that no case accepts leaves enc at None, so the column is read as no field.
void TypeColumn(Column& c, Level level) {
    const bool vfp = level == Level::Vfp;
    const bool db7 = level == Level::Dbase7;
    const uint32_t w = c.width;
    switch (c.type) {
    case 'C':
        c.enc = Enc::Char, c.ft = ftString;
        break;
    case 'N':
    case 'F':
        c.enc = Enc::Number;
        // Numbers without decimals are sized by width. Width 4 gives ftSmallint and width 9 gives
        // ftInteger. Width 10, or any decimals at all, gives ftFloat.
        c.ft = c.dec == 0 && w <= 4 ? ftSmallint : c.dec == 0 && w <= 9 ? ftInteger : ftFloat;
        break;
    case 'D':
        c.enc = Enc::Date, c.ft = ftDate;
        break;
    case 'L':
        c.enc = Enc::Logical, c.ft = ftBoolean;
        break;
    case 'M':
    case 'G':
    case 'P':
    case 'W':
    case 'B':
        // A 'B' column is a double when the table is VFP or its width is 8. A VFP 'B' of another
        // width breaks out with no encoding instead of falling through to the memo reading.
        if (c.type == 'B' && (vfp || w == 8)) {
            // VFP keeps a double in the record; any other width is no double.
            if (w == 8) c.enc = Enc::Double, c.ft = ftFloat;
            break;
        }
        // 'W' is a memo only in VFP tables; elsewhere it keeps enc None.
        if (c.type == 'W' && !vfp) break;
        c.memo = true;
        // A width of 4 means a binary block number; any other width means ASCII digits.
        // MemoReference reads the field by this distinction.
        c.enc = w == 4 ? Enc::MemoBin : Enc::MemoAscii;
        c.ft = c.type == 'M' ? ftMemo : c.type == 'G' ? ftDBaseOle : c.type == 'P' ? ftGraphic : ftBlob;
        break;
    case 'Y':
        if (w == 8) c.enc = Enc::Currency, c.ft = ftCurrency;
        break;
    case 'T':
        if (w == 8) c.enc = Enc::VfpDateTime, c.ft = ftDateTime;
        break;
    case '@':
        if (w == 8) c.enc = Enc::Db7Stamp, c.ft = ftDateTime;
        break;
    case 'I':
        if (w != 4) break;
        c.enc = db7 ? Enc::Db7Int : Enc::VfpInt;
        c.ft = ftInteger;
        // A VFP 'I' column whose flags have both the 0x04 and 0x08 bits set is reported as
        // autoincrement.
        if (vfp && (c.flags & 0x0C) == 0x0C) c.ft = ftAutoInc, c.autoinc = true;
        break;
    case '+':
        if (w == 4) c.enc = db7 ? Enc::Db7Int : Enc::VfpInt, c.ft = ftAutoInc, c.autoinc = true;
        break;
    case 'O':
        if (w == 8) c.enc = db7 ? Enc::Db7Double : Enc::Double, c.ft = ftFloat;
        break;
    case 'V':
        if (vfp && w >= 1) c.enc = Enc::Varchar, c.ft = ftString;
        break;
    case 'Q':
        if (vfp && w >= 1) c.enc = Enc::Varbinary, c.ft = ftVarBytes;
        break;
    default:
        break;
    }
}

// dBASE II: count u16 at 1, date at 3-5, record length u16 at 6, up to 32
// descriptors of 16 bytes from 8, ended by 0x0D; records from 521.
bool TryDbase2(std::span<const uint8_t> bytes, Header& h) {
    // The input must hold the 8 leading bytes, one 16-byte descriptor and a terminator. If it is
    // shorter, this returns false and ParseHeader goes on to the other formats.
    if (bytes.size() < 8 + 16 + 1) return false;
    // Copies into a zeroed 521-byte buffer, so a short input reads as zeros instead of running off
    // the span.
    uint8_t hdr[521] = {};
    std::memcpy(hdr, bytes.data(), std::min<size_t>(bytes.size(), sizeof hdr));
    uint32_t reclen = Le16(hdr + 6);
    std::vector<Column> cols;
    // Offsets start at 1 because byte 0 of every record is the deletion byte.
    uint32_t offset = 1;
    size_t o = 8;
    // Stops at the 0x0D terminator, or when a descriptor would pass byte 520. Starting at 8, this
    // allows 32 descriptors (8 + 32 × 16 = 520).
    for (; o + 16 <= 520 && hdr[o] != 0x0D; o += 16) {
        Column c;
        const uint8_t* d = hdr + o;
        size_t n = 0;
        while (n < 11 && d[n]) ++n;
        // An empty name, a non-printable name byte or a type other than C, N or L rejects the
        // layout without throwing. A version byte of 0x02 is then read as a dBASE III-level header
        // instead.
        if (n == 0) return false;
        for (size_t k = 0; k < n; ++k)
            if (d[k] < 0x20 || d[k] >= 0x7F) return false;
        c.rawName.assign(reinterpret_cast<const char*>(d), n);
        c.type = char(d[11]);
        if (c.type != 'C' && c.type != 'N' && c.type != 'L') return false;
        c.width = d[12];
        c.dec = d[15];
        c.offset = offset;
        c.descPos = uint32_t(o);
        offset += c.width;
        cols.push_back(std::move(c));
    }
    // Accepts the layout only if the conditions hold together: at least one descriptor exists, a
    // 0x0D byte sits where the loop stopped, and the widths plus the deletion byte equal the
    // stored record length. For example, C fields of widths 10 and 5 need a record length of 16.
    if (cols.empty() || o + 16 > 520 + 16 || hdr[o] != 0x0D || offset != reclen) return false;
    h.level = Level::Dbase2;
    h.recordLength = reclen;
    // Records always start at 521, whatever the number of descriptors.
    h.headerLength = 521;
    h.recordCount = Le16(hdr + 1);
    h.terminator = uint32_t(o);
    h.columns = std::move(cols);
    for (auto& c : h.columns) TypeColumn(c, h.level);
    // A dBASE II table is always opened read-only.
    h.readOnlyReasons.push_back("Varnock does not write dBASE II tables");
    return true;
}

// Reads descriptors of 32 bytes from offset 32, or of 48 bytes from 68 for dBASE 7. It stops at
// 0x0D, at the header length, or at an entry whose first byte and type are both zero. Each column
// gets its offset in the record, and the sum of the widths is then reconciled with the record
// length.
void ParseColumns(std::span<const uint8_t> hdr, uint64_t fileSize, Header& h) {
    const bool db7 = h.level == Level::Dbase7;
    const uint32_t descSize = db7 ? 48 : 32;
    uint32_t o = db7 ? 68 : 32;
    const uint32_t hlen = h.headerLength;
    uint32_t offset = 1;
    // Adds each non-dBASE-7 C column's decimals byte as a high width byte. For example, width byte
    // 16 with dec 1 adds 272 here but only 16 to offset.
    uint32_t sumWithHigh = 1;
    auto& cols = h.columns;
    for (; o + descSize <= hlen && hdr[o] != 0x0D; o += descSize) {
        const uint8_t* d = hdr.data() + o;
        Column c;
        size_t nameMax = db7 ? 32 : 11;
        c.type = char(db7 ? d[32] : d[11]);
        if (d[0] == 0 && c.type == 0) break;  // zero padding where the terminator should be
        size_t n = 0;
        while (n < nameMax && d[n]) ++n;
        while (n > 0 && d[n - 1] == ' ') --n;
        c.rawName.assign(reinterpret_cast<const char*>(d), n);
        c.width = db7 ? d[33] : d[16];
        c.dec = db7 ? d[34] : d[17];
        c.flags = h.level == Level::Vfp ? d[18] : 0;
        c.descPos = o;
        c.offset = offset;
        offset += c.width;
        sumWithHigh += c.width + (c.type == 'C' && !db7 ? uint32_t(c.dec) * 256 : 0);
        cols.push_back(std::move(c));
    }
    // terminator is where the loop stopped. That can be the header end or zero padding rather than
    // a 0x0D byte; the VFP backlink is found from it.
    h.terminator = o;
    if (cols.empty()) {
        // Only the terminator, and records of the deletion byte alone: a table
        // without fields, as shapefiles without attributes have. Anything else
        // in the field area is damage.
        const uint32_t first = db7 ? 68 : 32;
        // Allowed only when the 0x0D comes first, inside the header, and the record length is 1,
        // i.e. the deletion byte alone.
        if (o == first && o < hlen && hdr[o] == 0x0D && h.recordLength == 1) {
            h.readOnlyReasons.push_back("the table has no fields");
            return;
        }
        Damaged("it describes no fields");
    }
    const uint32_t reclen = h.recordLength;
    // The high-byte reading is used only when the plain sum fails and the high-byte sum matches.
    // For example, one C field with width byte 44 and dec 1 takes 300 bytes, and a record length
    // of 301 selects that reading.
    if (offset != reclen && sumWithHigh == reclen) {
        // FoxPro and Clipper keep the high byte of long character fields in
        // the decimals byte.
        offset = 1;
        for (auto& c : cols) {
            if (c.type == 'C') {
                c.width += uint32_t(c.dec) * 256;
                c.dec = 0;
            }
            c.offset = offset;
            offset += c.width;
        }
    }
    // Fields ending at 11 with a stored length of 10 are accepted only if the header plus
    // recordCount records of 11 bytes fit in the file. The 64-bit product cannot overflow.
    if (offset == reclen + 1 && uint64_t(hlen) + uint64_t(h.recordCount) * offset <= fileSize) {
        // A writer that left the deletion byte out of the record length: the
        // file holds records of the fields' length, as other readers see.
        h.damage.push_back("the header gives a record length of " + std::to_string(reclen) + " bytes, one less than its fields take; the records are read with the fields' length");
        h.readOnlyReasons.push_back("the header's record length does not match its fields");
        h.recordLength = offset;
    } else if (offset > reclen) {
        Damaged("the fields take " + std::to_string(offset) + " bytes but a record has " + std::to_string(reclen));
    } else if (offset != reclen) {
        h.readOnlyReasons.push_back(std::to_string(reclen - offset) + " bytes of each record belong to no field");
    }
    // Typing comes last, so widths already include any high byte; TypeColumn's width tests see,
    // for example, 300 rather than 44.
    for (auto& c : cols) TypeColumn(c, h.level);
}

// Only VFP tables have null flags. The first '0' column is taken as the flags. Bits are then given
// out in column order: first one per V or Q column, then one per column with flag 0x02. A bit past
// width × 8 becomes -1 but still uses up a number. With 1 byte of flags, a nullable V column gets
// varBit 0 and nullBit 1.
void AssignNullBits(Header& h) {
    if (h.level != Level::Vfp) return;
    auto& cols = h.columns;
    // The hidden _NullFlags column is never a field.
    for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].type == '0') {
            h.hasNullFlags = true;
            h.nullFlagsOffset = cols[i].offset;
            h.nullFlagsWidth = cols[i].width;
            // Removing the column leaves the other columns' offsets as they were, so only its
            // position in the list changes.
            cols.erase(cols.begin() + long(i));
            break;
        }
    }
    if (!h.hasNullFlags) return;
    int bit = 0;
    const int limit = int(h.nullFlagsWidth * 8);
    for (auto& c : cols) {
        if (c.type == 'V' || c.type == 'Q') c.varBit = bit < limit ? bit : -1, ++bit;
        if (c.flags & 0x02) c.nullBit = bit < limit ? bit : -1, ++bit;
    }
}

}  // namespace

// The steps run in order: the dBASE II attempt, the level from the version byte, the lengths, the
// descriptors, the VFP backlink, the flag bytes and the null bits. Any step may throw Error.
Header ParseHeader(std::span<const uint8_t> bytes, uint64_t fileSize) {
    Header h;
    if (fileSize == 0 || bytes.empty()) throw Error("the file is empty, not a dBASE or FoxPro table");
    h.version = bytes[0];
    // For 0x02, the dBASE II layout is tried first. If it does not fit, the switch below reads the
    // bytes as a dBASE III-level header.
    if (h.version == 0x02 && TryDbase2(bytes, h)) return h;
    if (fileSize < 32 || bytes.size() < 32) NotATable();

    switch (h.version) {
    case 0x02: case 0x03: case 0x05: case 0x43: case 0x63: case 0x83: case 0x84: case 0x8B: case 0xCB:
    case 0xE5: case 0xF5: case 0xFB:
        // 0x84: dBASE IV-style memo as Perl's XBase writes it (32-byte descriptors).
        h.level = Level::Dbase3;
        break;
    case 0x04: case 0x8C:
        h.level = Level::Dbase7;
        break;
    case 0x30: case 0x31: case 0x32:
        h.level = Level::Vfp;
        break;
    default:
        // Other dBASE III-level variants: readable, but left untouched.
        if ((h.version & 0x07) != 3) NotATable();
        h.level = Level::Dbase3;
        h.readOnlyReasons.push_back("version byte " + Hex(h.version) + " is a dBASE variant Varnock does not write");
    }
    if (h.version == 0x43 || h.version == 0x63 || h.version == 0xCB)
        h.readOnlyReasons.push_back("Varnock does not write dBASE IV SQL tables");

    const uint8_t* head = bytes.data();
    // The header length and the record length are 16-bit little-endian values at offsets 8 and 10.
    // The record count is 32-bit at offset 4.
    const uint32_t hlen = Le16(head + 8);
    h.recordLength = Le16(head + 10);
    h.recordCount = Le32(head + 4);
    // The fixed part plus one byte is the minimum, so the descriptor area has room for at least a
    // terminator.
    const uint32_t minHeader = h.level == Level::Dbase7 ? 68 + 1 : 32 + 1;
    if (hlen < minHeader) Damaged("header length " + std::to_string(hlen) + " is too small");
    // The header length must also lie within the supplied bytes, since ParseColumns indexes the
    // span up to it.
    if (hlen > fileSize || hlen > bytes.size())
        Damaged("header length " + std::to_string(hlen) + " goes past the end of the file");
    if (h.recordLength == 0) Damaged("record length is 0");
    std::memcpy(h.date, head + 1, 3);
    h.headerLength = hlen;
    h.flags = head[28];
    h.languageDriver = head[29];
    if (h.level == Level::Dbase7) {
        const char* name = reinterpret_cast<const char*>(head + 32);
        // strnlen bounds the name to 32 bytes, because it need not end in a null.
        h.languageDriverName.assign(name, strnlen(name, 32));
    }
    const std::span<const uint8_t> hdr = bytes.first(hlen);
    ParseColumns(hdr, fileSize, h);

    if (h.level == Level::Vfp) {
        // The 263-byte backlink names the database container of a bound table.
        uint32_t from = h.terminator + 1;
        uint32_t to = std::min<uint32_t>(hlen, from + 263);
        bool bound = false;
        for (uint32_t k = from; k < to && !bound; ++k) bound = hdr[k] != 0;
        if (bound) h.readOnlyReasons.push_back("the table belongs to a database container");
        if (h.flags & 0x04) h.readOnlyReasons.push_back("the table is a database container");
    }
    // A value of 1 in byte 15 is refused outright. Any other non-zero value only makes the table
    // read-only.
    if (head[15] == 0x01) throw Error("the table is encrypted");
    if (head[15] != 0) h.readOnlyReasons.push_back("the header marks the table as encrypted");
    if (head[14] != 0) h.readOnlyReasons.push_back("the header marks a transaction that was never completed");
    AssignNullBits(h);
    // This runs after AssignNullBits has removed the hidden column. A VFP table whose only
    // descriptor was that column therefore counts as having no fields.
    if (h.columns.empty() && h.hasNullFlags) Damaged("it describes no fields");  // the hidden null flags only
    return h;
}

int Header::MarkedCodePage() const {
    if (level == Level::Dbase2) return 0;
    int number = CodePageFromLanguageDriver(languageDriver);
    if (level == Level::Dbase7) {
        // The language driver name: "DBWINUS0" is ANSI 1252, "DB866RU0" and
        // the like carry the code page.
        const std::string& ld = languageDriverName;
        // rfind with position 0 is a case-insensitive prefix test on the upper-cased name.
        if (ToUpperAscii(ld).rfind("DBWIN", 0) == 0) number = 1252;
        // A run of 3 to 5 digits overrides, if the code page is supported. In "DB866RU0" the run
        // "866" stops at 'R' and gives 866. In "DBWINUS0" the run "0" is too short, so 1252 stays.
        size_t d = ld.find_first_of("0123456789");
        if (d != std::string::npos) {
            size_t e = d;
            while (e < ld.size() && e - d < 5 && ld[e] >= '0' && ld[e] <= '9') ++e;
            int n = 0;
            std::from_chars(ld.data() + d, ld.data() + e, n);
            if (e - d >= 3 && CodePage::Supported(n)) number = n;
        }
    }
    return number;
}

// A MemoBin field is a 4-byte little-endian number. Otherwise leading spaces and nulls are
// skipped, digits are collected, and the first space or null after them ends the number. "   12 "
// gives 12, while any other character, as in " 1A", gives 0.
uint64_t MemoReference(const Column& c, const uint8_t* rec) {
    const uint8_t* p = rec + c.offset;
    if (c.enc == Enc::MemoBin) return Le32(p);
    uint64_t v = 0;
    bool digits = false;
    for (uint32_t k = 0; k < c.width; ++k) {
        uint8_t ch = p[k];
        if (ch == ' ' || ch == 0) {
            if (digits) break;
            continue;
        }
        if (ch < '0' || ch > '9') return 0;
        digits = true;
        // Values past 2^40 are refused before the multiply, so v × 10 stays far inside 64 bits;
        // such a number reads as 0.
        if (v > (uint64_t(1) << 40)) return 0;
        v = v * 10 + (ch - '0');
    }
    return v;
}

// Returns the type letter and a name. 'B' is "Double" in VFP or when it was typed as a double,
// otherwise "Binary". An unknown printable letter gives "X Unknown"; a non-printable one gives its
// hex form, e.g. "0x01 Unknown".
std::string StoredTypeName(const Column& c, Level level) {
    const char* name = nullptr;
    switch (c.type) {
    case 'C': name = "Character"; break;
    case 'N': name = "Numeric"; break;
    case 'F': name = "Float"; break;
    case 'D': name = "Date"; break;
    case 'L': name = "Logical"; break;
    case 'M': name = "Memo"; break;
    case 'I': name = "Integer"; break;
    case 'Y': name = "Currency"; break;
    case 'T': name = "DateTime"; break;
    case 'B': name = level == Level::Vfp || c.enc == Enc::Double ? "Double" : "Binary"; break;
    case 'O': name = "Double"; break;
    case 'V': name = "Varchar"; break;
    case 'Q': name = "Varbinary"; break;
    case 'W': name = "Blob"; break;
    case 'G': name = "General"; break;
    case 'P': name = "Picture"; break;
    case '+': name = "Autoincrement"; break;
    case '@': name = "Timestamp"; break;
    default: break;
    }
    std::string out(1, c.type);
    if (name) return out + " " + name;
    if (uint8_t(c.type) < 0x20 || uint8_t(c.type) >= 0x7F) return Hex(uint8_t(c.type)) + " Unknown";
    return out + " Unknown";
}

}  // namespace engine::dbf
