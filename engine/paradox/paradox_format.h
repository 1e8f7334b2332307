// Paradox field values: the sortable encoding of numbers, dates and times in
// records and index keys. Shared by the driver and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::paradox {

// Paradox field type codes (byte 1 of each field descriptor).
enum PxType : uint8_t {
    pxAlpha = 0x01,
    pxDate = 0x02,
    pxShort = 0x03,
    pxLong = 0x04,
    pxCurrency = 0x05,
    pxNumber = 0x06,
    pxLogical = 0x09,
    pxMemo = 0x0C,
    pxBlob = 0x0D,
    pxFmtMemo = 0x0E,
    pxOle = 0x0F,
    pxGraphic = 0x10,
    pxTime = 0x14,
    pxTimestamp = 0x15,
    pxAutoInc = 0x16,
    pxBcd = 0x17,
    pxBytes = 0x18,
};

inline bool IsBlobCode(uint8_t t) { return t >= pxMemo && t <= pxGraphic; }

inline bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Integers of 2 or 4 bytes: big-endian two's complement with the sign bit
// inverted; all zero is blank.
inline int64_t DecodeInt(const uint8_t* p, int width) {
    uint32_t u = 0;
    for (int i = 0; i < width; ++i) u = (u << 8) | p[i];
    u ^= 1u << (8 * width - 1);
    return width == 2 ? int64_t(int16_t(uint16_t(u))) : int64_t(int32_t(u));
}

inline void EncodeInt(int64_t v, uint8_t* p, int width) {
    uint32_t u = uint32_t(v);
    u ^= 1u << (8 * width - 1);
    for (int i = width - 1; i >= 0; --i) {
        p[i] = uint8_t(u);
        u >>= 8;
    }
}

// Doubles: big-endian IEEE; positive values have the top bit set, negative
// ones are inverted whole.
double DecodeDouble(const uint8_t* p);
void EncodeDouble(double v, uint8_t* p);

// BCD (17 bytes). Returns false on a malformed value. BcdText gives the
// number as stored, with all its decimals ("-12.50").
bool DecodeBcd(const uint8_t* p, double& out);
bool BcdText(const uint8_t* p, std::string& out);
// Returns false when the value has more integer digits than the field holds.
bool EncodeBcd(double v, int decimals, uint8_t* p);

}  // namespace engine::paradox
