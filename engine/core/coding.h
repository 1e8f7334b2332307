// Fixed-width integers in file bytes: little- and big-endian readers (Le16,
// Be32 ...) and writers (PutLe16, PutBe32 ...) over unaligned byte pointers.
// Every driver reads and writes its headers and records through these.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

// Bytes are taken low first, so the pair 0x34 0x12 reads as 0x1234.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more lands in bit 31
// of an unsigned value rather than in the sign bit of an int.
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Built from two 32-bit reads: the half at p+4 is the high one.
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p + 4)) << 32 | Le32(p); }
// The pair 0x12 0x34 reads as 0x1234: the first byte is the high one.
inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Byte i gets bits 8i..8i+7, so 0x12345678 is stored as 78 56 34 12.
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    // Byte 0 gets the top bits (shift 24), so 0x12345678 is stored as 12 34 56 78.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// The same on bytes held as chars: index pages kept in std::string.
inline uint16_t Le16(const char* p) { return Le16(reinterpret_cast<const uint8_t*>(p)); }
// Going through uint8_t keeps a char of 0x80 or more from sign-extending before it is shifted.
inline uint32_t Le32(const char* p) { return Le32(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t Be32(const char* p) { return Be32(reinterpret_cast<const uint8_t*>(p)); }
inline void PutLe16(char* p, uint16_t v) { PutLe16(reinterpret_cast<uint8_t*>(p), v); }
inline void PutLe32(char* p, uint32_t v) { PutLe32(reinterpret_cast<uint8_t*>(p), v); }
inline void PutBe32(char* p, uint32_t v) { PutBe32(reinterpret_cast<uint8_t*>(p), v); }
// No bounds check is made: at plus the integer's width must lie within b.
inline uint16_t Le16(const std::string& b, size_t at) { return Le16(b.data() + at); }
inline uint32_t Le32(const std::string& b, size_t at) { return Le32(b.data() + at); }
inline uint32_t Be32(const std::string& b, size_t at) { return Be32(b.data() + at); }
// Writes in place through data(), so b must already be long enough; it is never grown.
inline void PutLe16(std::string& b, size_t at, uint16_t v) { PutLe16(b.data() + at, v); }
inline void PutLe32(std::string& b, size_t at, uint32_t v) { PutLe32(b.data() + at, v); }
inline void PutBe32(std::string& b, size_t at, uint32_t v) { PutBe32(b.data() + at, v); }

}  // namespace engine
