// The header of a dBASE / FoxPro / Visual FoxPro table: version, lengths and
// field descriptors, read from bytes alone (no file access), so that every
// header a file may hold can be tried out on its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/core/types.h"

namespace engine::dbf {

enum class Level : uint8_t { Dbase2, Dbase3, Dbase7, Vfp };

// How a column's bytes are laid out.
enum class Enc : uint8_t {
    None,          // a type or width this driver does not know: no field
    Char,          // C
    Varchar,       // VFP V
    Varbinary,     // VFP Q
    Number,        // N, F: ASCII digits
    Date,          // D: YYYYMMDD
    Logical,       // L
    MemoAscii,     // M G P B W with a 10-digit ASCII block number
    MemoBin,       // the same with a 4-byte little-endian block number (VFP)
    Currency,      // Y: int64 LE, 4 implied decimals
    VfpDateTime,   // T: Julian day + ms, LE
    VfpInt,        // I: int32 LE
    Db7Int,        // dBASE 7 I and +: BE, sign bit flipped
    Db7Double,     // dBASE 7 O: BE, sortable transform
    Db7Stamp,      // dBASE 7 @: BE double, ms since 0001-01-01 as day 1
    Double,        // VFP B: double LE
};

struct Column {
    std::string name;  // UTF-8 (filled in once the code page is known)
    std::string rawName;
    char type = 0;
    uint32_t offset = 0;  // in the record, deletion byte at 0
    uint32_t width = 0;
    int dec = 0;
    uint8_t flags = 0;  // VFP field flags
    Enc enc = Enc::None;
    FieldType ft = ftUnknown;
    int nullBit = -1;
    int varBit = -1;
    uint32_t descPos = 0;  // offset of the descriptor in the header
    bool memo = false;
    bool autoinc = false;
};

struct Header {
    Level level = Level::Dbase3;
    uint8_t version = 0;
    uint32_t headerLength = 0;  // where the records start
    uint32_t recordLength = 0;
    uint32_t recordCount = 0;   // as the header announces it
    uint8_t date[3] = {};
    uint8_t flags = 0;           // byte 28: structural index, database container ...
    uint8_t languageDriver = 0;  // byte 29
    std::string languageDriverName;  // dBASE 7: "DBWINUS0", "DB866RU0" ...
    uint32_t terminator = 0;     // offset of the byte that ends the descriptors
    std::vector<Column> columns;  // without the VFP _NullFlags column
    bool hasNullFlags = false;
    uint32_t nullFlagsOffset = 0;
    uint32_t nullFlagsWidth = 0;
    std::vector<std::string> readOnlyReasons;  // causes found in the header
    std::vector<std::string> damage;           // faults read around

    // The code page the header names (byte 29, or the dBASE 7 language
    // driver name); 0 when it names none.
    int MarkedCodePage() const;
};

// Reads the header from the first bytes of a file of fileSize bytes (all of
// them, or at least the first 64 KiB + 1 KiB: any header fits). Throws
// engine::Error with a message that reads after "Cannot open FILE: " when
// the bytes are not a table or the header is damaged.
Header ParseHeader(std::span<const uint8_t> bytes, uint64_t fileSize);

// The column type as the file stores it, e.g. "C Character", "B Double".
std::string StoredTypeName(const Column& c, Level level);
// The memo block a memo field of `rec` points at (0: none, or not a number).
uint64_t MemoReference(const Column& c, const uint8_t* rec);

}  // namespace engine::dbf
