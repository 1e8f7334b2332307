// Paradox field values: the sortable encoding of numbers (doubles and BCD).
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "engine/paradox/paradox_format.h"

namespace engine::paradox {

double DecodeDouble(const uint8_t* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    if (u & 0x8000000000000000ull)
        u &= ~0x8000000000000000ull;
    else
        u = ~u;
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

void EncodeDouble(double v, uint8_t* p) {
    uint64_t u;
    if (v == 0) v = 0;  // no negative zero
    std::memcpy(&u, &v, 8);
    if (u & 0x8000000000000000ull)
        u = ~u;
    else
        u |= 0x8000000000000000ull;
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(u);
        u >>= 8;
    }
}

// Nibble k of a BCD value (0 and 1 are the sign/decimals byte).
static int Nibble(const uint8_t* p, int k) { return (k & 1) ? (p[k / 2] & 0x0F) : (p[k / 2] >> 4); }

bool BcdText(const uint8_t* p, std::string& out) {
    bool positive = (p[0] & 0x80) != 0;
    int decimals = p[0] & 0x3F;
    if (decimals > 32) return false;
    // Writers leave non-decimal nibbles after the digits they wrote: the
    // digits before the first of them are the value, the rest reads as 0.
    char digits[32];
    bool valid = true, zero = true;
    for (int k = 0; k < 32; ++k) {
        int d = Nibble(p, k + 2);
        if (!positive) d ^= 0x0F;
        if (d > 9) valid = false;
        if (!valid) d = 0;
        if (d) zero = false;
        digits[k] = char('0' + d);
    }
    const int intDigits = 32 - decimals;
    int first = 0;
    while (first < intDigits - 1 && digits[first] == '0') ++first;
    out.clear();
    if (!positive && !zero) out += '-';
    if (intDigits == 0) out += '0';
    out.append(digits + first, size_t(intDigits - first));
    if (decimals) {
        out += '.';
        out.append(digits + intDigits, size_t(decimals));
    }
    return true;
}

bool DecodeBcd(const uint8_t* p, double& out) {
    std::string text;
    if (!BcdText(p, text)) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc();
}

bool EncodeBcd(double v, int decimals, uint8_t* p) {
    if (!std::isfinite(v) || decimals < 0 || decimals > 32) return false;
    bool negative = v < 0;
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, std::fabs(v), std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return false;
    std::string_view s(text, size_t(r.ptr - text));
    size_t dot = s.find('.');
    std::string_view ip = s.substr(0, dot), fp = dot == std::string_view::npos ? "" : s.substr(dot + 1);
    while (ip.size() > 1 && ip[0] == '0') ip.remove_prefix(1);
    if (ip == "0") ip = "";
    if (int(ip.size()) > 32 - decimals) return false;
    bool zero = ip.empty() && fp.find_first_not_of('0') == std::string_view::npos;
    if (zero) negative = false;
    std::memset(p, 0, 17);
    int digits[32] = {};
    int intDigits = 32 - decimals;
    for (size_t i = 0; i < ip.size(); ++i) digits[intDigits - int(ip.size()) + int(i)] = ip[i] - '0';
    for (size_t i = 0; i < fp.size() && int(i) < decimals; ++i) digits[intDigits + int(i)] = fp[i] - '0';
    p[0] = uint8_t((negative ? 0x40 : 0xC0) | decimals);
    for (int k = 0; k < 32; ++k) {
        int d = negative ? (digits[k] ^ 0x0F) : digits[k];
        int nib = k + 2;
        if (nib & 1)
            p[nib / 2] |= uint8_t(d);
        else
            p[nib / 2] |= uint8_t(d << 4);
    }
    return true;
}

}  // namespace engine::paradox
