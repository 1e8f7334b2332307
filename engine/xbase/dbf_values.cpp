// The dBASE / FoxPro value codec: fields read from record bytes (GetRaw,
// GetValue, TextEquals) and values checked and encoded into them (Encode,
// Put, BlankRecord).
#include "engine/xbase/dbf_driver.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/core/codepage.h"
#include "engine/core/coding.h"
#include "engine/core/messages.h"

namespace engine::dbf {

namespace {

// Julian day number of 0001-01-01 minus one: VFP stores JDN = day number + this.
constexpr int64_t kJulianOffset = 1721425;
// The day number of the last date a field may hold. GetRaw reads VFP datetimes and dBASE 7 stamps
// past it as blank, and Encode refuses dates past it.
const int32_t kMaxDay = DayNumber(9999, 12, 31);

// Whole numbers print in decimal. Doubles print in the shortest form that reads back as the same
// double, so an error shows 0.1 as "0.1" and not as its rounded binary value.
std::string FormatNumberForMessage(const Value& v) {
    char buf[64];
    if (v.kind == Value::Int) return std::to_string(v.i);
    auto r = std::to_chars(buf, buf + sizeof buf, v.d);
    return std::string(buf, r.ptr);
}


// A file format's signature at the start of a memo: a picture, an archive,
// an office document or a PDF kept in a text memo.
bool LooksLikeBinaryFile(std::string_view b) {
    // A memo must be strictly longer than the signature. A memo that holds nothing but the
    // signature bytes stays text.
    auto starts = [&](std::string_view sig) { return b.size() > sig.size() && b.substr(0, sig.size()) == sig; };
    using namespace std::string_view_literals;
    // Each signature is compared at byte 0 only. A match anywhere else in the memo does not count.
    if (starts("\xFF\xD8\xFF"sv) || starts("\x89PNG\r\n\x1A\n"sv) || starts("GIF87a"sv) || starts("GIF89a"sv) ||
        starts("PK\x03\x04"sv) || starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv) || starts("II*\0"sv) ||
        starts("MM\0*"sv) || starts("%PDF-"sv))
        return true;
    // A bitmap: "BM" and its own length, as a text beginning with "BM" never has.
    return b.size() > 14 && b[0] == 'B' && b[1] == 'M' && Le32(reinterpret_cast<const uint8_t*>(b.data()) + 2) == b.size();
}

}  // namespace

namespace {

// Blanks and NULs are cut from both ends. An empty field, one over 64 characters, or one holding
// the '*' overflow marker leaves out as Null. A comma is read as a decimal point. For integer
// types a plain integer is tried first, then any decimal form rounded, so "12.6" gives 13. Text
// that does not parse to the end also leaves Null.
void ParseNumber(const uint8_t* p, uint32_t w, bool integer, RawValue& out) {
    uint32_t b = 0, e = w;
    while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
    // The 64-character cap keeps n within buf's 65 bytes.
    if (b == e || e - b > 64) return;
    char buf[65];
    uint32_t n = 0;
    for (uint32_t k = b; k < e; ++k) {
        char ch = char(p[k]);
        if (ch == '*') return;  // overflow marker
        buf[n++] = ch == ',' ? '.' : ch;
    }
    const char* s = buf;
    const char* end = buf + n;
    // from_chars takes no leading '+', so it is skipped here. A lone "+" then leaves nothing to
    // parse, and the value reads as Null.
    if (*s == '+') ++s;
    if (integer) {
        int64_t v = 0;
        auto r = std::from_chars(s, end, v);
        // The whole text must be consumed. "12.50" stops at the point and falls through to the
        // double parse.
        if (r.ec == std::errc() && r.ptr == end) {
            out.kind = Value::Int;
            out.i = v;
            return;
        }
    }
    double d = 0;
    auto r = std::from_chars(s, end, d);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return;
    if (integer) {
        // 9.2e18 lies below the int64 limit, so llround cannot overflow.
        if (std::fabs(d) >= 9.2e18) return;
        out.kind = Value::Int;
        out.i = std::llround(d);
    } else {
        out.kind = Value::Float;
        out.d = d;
    }
}

// The number in a numeric field as its digits stand, in neutral form: no
// blanks, no plus sign, a full stop, no leading zeros ("-12.50", "0.5").
// Empty when the bytes are not plain decimal digits (exponent forms, junk).
std::string StoredDigits(const uint8_t* p, uint32_t w) {
    // Example: "  +007.50" drops the '+' and gives intPart "007" and frac "50", which yields
    // "7.50". A second point, or any letter, returns empty.
    uint32_t b = 0, e = w;
    while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
    std::string out;
    if (b < e && (p[b] == '-' || p[b] == '+')) {
        if (p[b] == '-') out += '-';
        ++b;
    }
    std::string intPart, frac;
    bool point = false;
    for (uint32_t k = b; k < e; ++k) {
        char ch = char(p[k]);
        if (ch >= '0' && ch <= '9') {
            (point ? frac : intPart) += ch;
        } else if ((ch == '.' || ch == ',') && !point) {
            point = true;
        } else {
            return {};
        }
    }
    // Returns empty for a field holding only a sign or only a point.
    if (intPart.empty() && frac.empty()) return {};
    // An all-zero or empty integer part becomes "0", so ".5" gives "0.5".
    size_t z = intPart.find_first_not_of('0');
    intPart = z == std::string::npos ? "0" : intPart.substr(z);
    // Example: "-0.00" clears the '-' and yields "0.00".
    if (intPart == "0" && frac.find_first_not_of('0') == std::string::npos) out.clear();  // no "-0.00"
    out += intPart;
    if (!frac.empty()) out += "." + frac;
    return out;
}

// Currency units (1/10000) as digits with their four decimals.
std::string CurrencyDigits(int64_t units) {
    // The negation is done in unsigned arithmetic so INT64_MIN does not overflow. Example: -12345
    // gives u 12345, which prints "-1.2345". 5 prints "0.0005" because frac is zero-padded to four
    // digits.
    uint64_t u = units < 0 ? uint64_t(0) - uint64_t(units) : uint64_t(units);
    std::string frac = std::to_string(u % 10000);
    return (units < 0 ? "-" : "") + std::to_string(u / 10000) + "." + std::string(4 - frac.size(), '0') + frac;
}

// Exactly n ASCII digits or false. A blank date's spaces fail here, and the date then reads as
// Null.
bool ParseDigits(const uint8_t* p, int n, int& v) {
    v = 0;
    for (int k = 0; k < n; ++k) {
        if (p[k] < '0' || p[k] > '9') return false;
        v = v * 10 + (p[k] - '0');
    }
    return true;
}

}  // namespace

// Decodes one field into out without copying. Text and bytes point into rec, so they are valid
// only while rec is. Bytes that cannot be decoded leave out Null rather than throwing, so a
// damaged field reads blank and the rest of the record stays readable.
void DbfDriver::GetRaw(const uint8_t* rec, int field, RawValue& out) const {
    out = RawValue{};
    const Column& c = cols_[size_t(fieldCol_[size_t(field)])];
    if (c.nullBit >= 0 && Bit(rec, c.nullBit)) return;
    const uint8_t* p = rec + c.offset;
    const uint32_t w = c.width;
    switch (c.enc) {
    case Enc::None:
        return;
    case Enc::Char:
    case Enc::Varchar: {
        uint32_t n = w;
        // With the var bit set, the last byte holds the used length, capped at w-1. Example: w=10
        // and last byte 3 gives "abc".
        if (c.enc == Enc::Varchar && w > 0 && Bit(rec, c.varBit)) n = std::min<uint32_t>(p[w - 1], w - 1);
        // Trailing blanks first, eight at a time (filters look at millions of
        // these), then NUL padding, which some writers use instead.
        n = TrimBlanks(p, n);
        // Text ends at the first NUL, and blanks before that NUL are trimmed again.
        if (const void* z = std::memchr(p, 0, n)) n = TrimBlanks(p, uint32_t(static_cast<const uint8_t*>(z) - p));
        if (n == 0) return;
        out.kind = Value::Text;
        out.p = reinterpret_cast<const char*>(p);
        out.n = n;
        return;
    }
    case Enc::Varbinary: {
        uint32_t n = w;
        // Nothing is trimmed: trailing blanks and zeros in binary data are part of the value.
        if (w > 0 && Bit(rec, c.varBit)) n = std::min<uint32_t>(p[w - 1], w - 1);
        if (n == 0) return;
        out.kind = Value::Bytes;
        out.p = reinterpret_cast<const char*>(p);
        out.n = n;
        return;
    }
    case Enc::Number:
        ParseNumber(p, w, IsIntegerType(c.ft), out);
        return;
    case Enc::Date: {
        int y, m, d;
        // Dates are "YYYYMMDD" in the first eight bytes.
        if (w < 8 || !ParseDigits(p, 4, y) || !ParseDigits(p + 4, 2, m) || !ParseDigits(p + 6, 2, d)) return;
        // Year 0000 and impossible days such as 20230230 read as Null.
        if (y < 1 || !ValidDate(y, m, d)) return;
        out.kind = Value::Date;
        out.i = DayNumber(y, m, d);
        return;
    }
    case Enc::Logical:
        if (w < 1) return;
        switch (p[0]) {
        // T, Y or J in either case is true. F or N is false. Anything else, such as '?' or a
        // blank, is Null.
        case 'T': case 't': case 'Y': case 'y': case 'J': case 'j':
            out.kind = Value::Bool;
            out.b = true;
            return;
        case 'F': case 'f': case 'N': case 'n':
            out.kind = Value::Bool;
            out.b = false;
            return;
        default:
            return;
        }
    case Enc::MemoAscii:
    case Enc::MemoBin: {
        // Only the block number is returned, in out.i, with p left unset. GetValue reads the memo
        // itself.
        uint64_t ref = MemoRef(c, rec);
        if (ref == 0) return;
        out.kind = Value::Bytes;
        out.i = int64_t(ref);
        return;
    }
    case Enc::Currency: {
        // Stored as signed 1/10000 units. Example: 123450000 gives 12345.0.
        int64_t v = int64_t(Le64(p));
        out.kind = Value::Float;
        out.d = double(v) / 10000.0;
        return;
    }
    case Enc::VfpDateTime: {
        uint32_t jdn = Le32(p), ms = Le32(p + 4);
        // Both words zero mean an empty datetime.
        if (jdn == 0 && ms == 0) return;
        // Example: 0001-01-01 (day number 1) is stored as jdn 1721426.
        int64_t day = int64_t(jdn) - kJulianOffset;
        if (day < 1 || day > kMaxDay || ms >= kMsPerDay) return;
        out.kind = Value::DateTime;
        out.i = day * kMsPerDay + ms;
        return;
    }
    case Enc::VfpInt:
        out.kind = Value::Int;
        out.i = int32_t(Le32(p));
        return;
    case Enc::Db7Int:
        // The big-endian value has its sign bit flipped so that its bytes sort as numbers.
        // Example: bytes 80 00 00 01 read as 1. All-zero bytes mean empty.
        if (AllZero(p, 4)) return;
        out.kind = Value::Int;
        out.i = int32_t(Be32(p) ^ 0x80000000u);
        return;
    case Enc::Db7Double: {
        if (AllZero(p, 8)) return;
        uint64_t u = Be64(p);
        // This undoes Encode's order-preserving form. A set top bit marks a positive value, so
        // only that bit is cleared. Otherwise the value was negative, and every bit is inverted.
        u = (u & 0x8000000000000000ull) ? (u & 0x7FFFFFFFFFFFFFFFull) : ~u;
        double d;
        std::memcpy(&d, &u, 8);
        if (!std::isfinite(d)) return;
        out.kind = Value::Float;
        out.d = d;
        return;
    }
    case Enc::Db7Stamp: {
        if (AllZero(p, 8)) return;
        uint64_t u = Be64(p);
        double d;
        std::memcpy(&d, &u, 8);
        // The value is milliseconds as a big-endian double. It must fall from the first day up to
        // the end of kMaxDay.
        if (!std::isfinite(d) || d < double(kMsPerDay) || d >= double(kMaxDay + 1) * double(kMsPerDay)) return;
        out.kind = Value::DateTime;
        out.i = std::llround(d);
        return;
    }
    case Enc::Double: {
        uint64_t u = Le64(p);
        double d;
        std::memcpy(&d, &u, 8);
        if (!std::isfinite(d)) return;
        out.kind = Value::Float;
        out.d = d;
        return;
    }
    }
}

// The text GetRaw gives a character field is its first n bytes (n: the
// width, or the varchar length) cut at the first NUL, less trailing blanks.
// So it is `bytes` when the record starts with `bytes` (which holds no NUL)
// and only blanks follow up to a NUL or the end. Most records differ in the
// first bytes and are done without looking at the rest.
bool DbfDriver::TextEquals(const uint8_t* rec, int field, std::string_view bytes) const {
    // Matches GetRaw's text rules without decoding the field. Other encodings use the base class
    // comparison.
    const Column& c = cols_[size_t(fieldCol_[size_t(field)])];
    if (c.enc != Enc::Char && c.enc != Enc::Varchar) return TableDriver::TextEquals(rec, field, bytes);
    const uint8_t* p = rec + c.offset;
    const uint32_t w = c.width;
    uint32_t n = w;
    // A null field has length 0, so it equals only empty bytes.
    if (c.nullBit >= 0 && Bit(rec, c.nullBit))
        n = 0;
    else if (c.enc == Enc::Varchar && w > 0 && Bit(rec, c.varBit))
        n = std::min<uint32_t>(p[w - 1], w - 1);
    const size_t m = bytes.size();
    if (m > n) return false;
    // Constants are short: a plain loop leaves most records at the first byte.
    const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t j = 0; j < m; ++j)
        if (p[j] != s[j]) return false;
    // GetRaw never yields text ending in a blank or a NUL, so such a constant matches nothing.
    if (m > 0 && (bytes[m - 1] == ' ' || bytes[m - 1] == '\0')) return false;  // no text ends so
    // A NUL inside the first m bytes would have cut the text shorter than m.
    if (m > 0 && std::memchr(p, 0, m)) return false;
    constexpr uint64_t kBlanks = 0x2020202020202020ull;
    uint32_t k = uint32_t(m);
    // The subtraction cannot wrap because m <= n was checked above.
    for (; n - k >= 8; k += 8) {
        uint64_t word;
        std::memcpy(&word, p + k, 8);
        if (word != kBlanks) break;
    }
    for (; k < n; ++k) {
        // A NUL ends the text, so whatever follows it is ignored.
        if (p[k] == 0) return true;
        if (p[k] != ' ') return false;
    }
    return true;
}

// Turns GetRaw's result into an owned Value. Text is converted from the table's code page to
// UTF-8, and memo references are followed into the memo file.
Value DbfDriver::GetValue(const uint8_t* rec, int field) {
    RawValue r;
    GetRaw(rec, field, r);
    const Column& c = cols_[size_t(fieldCol_[size_t(field)])];
    switch (r.kind) {
    case Value::Null: return Value::MakeNull();
    case Value::Bool: return Value::MakeBool(r.b);
    case Value::Int: return Value::MakeInt(r.i);
    case Value::Float: {
        Value v = Value::MakeFloat(r.d);
        // Floats keep their stored digits in s. Example: a field holding "  12.50" gives d 12.5
        // and s "12.50", so the trailing zero is not lost.
        if (c.enc == Enc::Number) v.s = StoredDigits(rec + c.offset, c.width);
        if (c.enc == Enc::Currency) v.s = CurrencyDigits(int64_t(Le64(rec + c.offset)));
        return v;
    }
    case Value::Date: return Value::MakeDate(int32_t(r.i));
    case Value::Time: return Value::MakeTime(r.i);
    case Value::DateTime: return Value::MakeDateTime(r.i);
    case Value::Text: return Value::MakeText(cp_->ToUtf8(std::string_view(r.p, r.n)));
    case Value::Bytes:
        break;
    }
    // Non-memo byte fields are copied out of the record here.
    if (!c.memo) return Value::MakeBytes(std::string(r.p, r.n));
    // A memo reference into a memo file that is not there (unsupported kind)
    // or that points outside it reads as blank: the record itself stays readable.
    if (!memo_ || !memo_->Read(uint64_t(r.i), memoBuf_)) return Value::MakeNull();
    if (c.ft == ftMemo) {
        size_t n = memoBuf_.size();
        while (n > 0 && (memoBuf_[n - 1] == '\x1A' || memoBuf_[n - 1] == '\0')) --n;
        if (n == 0) return Value::MakeNull();
        // A picture or other binary file stored in a text memo is handed on
        // as its bytes: decoded as text and written back it would be mangled.
        if (LooksLikeBinaryFile(std::string_view(memoBuf_.data(), n))) return Value::MakeBytes(memoBuf_.substr(0, n));
        return Value::MakeText(cp_->ToUtf8(std::string_view(memoBuf_.data(), n)));
    }
    // Binary memos are returned exactly as read. Only an empty one is Null.
    if (memoBuf_.empty()) return Value::MakeNull();
    return Value::MakeBytes(memoBuf_);
}

// ---------------------------------------------------------------------------
// Checking and encoding values

std::string DbfDriver::EncodeText(const Column& c, const std::string& utf8, size_t limit) const {
    // Converts to the table's code page. On failure it converts each code point alone to name the
    // first one that has no code. If every code point converts alone, only a generic message is
    // given.
    std::string bytes;
    if (!cp_->FromUtf8(utf8, bytes)) {
        // Name the first character that has no code in this code page.
        size_t i = 0;
        std::string one, tmp;
        while (i < utf8.size()) {
            size_t start = i;
            NextCodePoint(utf8, i);
            one.assign(utf8, start, i - start);
            if (!cp_->FromUtf8(one, tmp))
                throw Error("The character \"" + one + "\" cannot be stored in field " + c.name + " (code page " +
                            std::to_string(cp_->Number()) + ")");
        }
        throw Error("The text cannot be stored in field " + c.name + " (code page " + std::to_string(cp_->Number()) +
                    ")");
    }
    // limit counts bytes. For single-byte code pages the message counts characters, which is the
    // same number there.
    if (bytes.size() > limit) {
        if (cp_->SingleByte())
            throw Error("The text is too long for field " + c.name + ": " + std::to_string(Utf8Length(utf8)) +
                        " characters, at most " + std::to_string(limit));
        throw Error("The text is too long for field " + c.name + ": " + std::to_string(bytes.size()) +
                    " bytes, at most " + std::to_string(limit));
    }
    return bytes;
}

// Right-aligns the number in the field's width with blanks. Example: N 8.2 and Int 5 give "5.00",
// padded to "    5.00". A Float 3.14159 in N 8.2 formats as "3.14" and reads back 0.00159 away, so
// it is refused for too many decimals.
std::string DbfDriver::EncodeNumber(const Column& c, const Value& v) const {
    std::string s;
    const std::string shape = std::string(1, c.type) + std::to_string(c.width) + "." + std::to_string(c.dec);
    if (v.kind == Value::Int) {
        s = std::to_string(v.i);
        if (c.dec > 0) s += "." + std::string(size_t(c.dec), '0');
    } else {
        double d = v.d;
        if (!std::isfinite(d)) throw Error("Value is not a number that field " + c.name + " can hold");
        // Assigning 0 turns -0.0 into +0.0 before formatting.
        if (d == 0) d = 0;  // no "-0"
        char buf[400];
        // A result that does not fit the 400-byte buffer is reported as not fitting the field.
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, c.dec);
        if (r.ec != std::errc()) throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name + " (" + shape + ")");
        s.assign(buf, r.ptr);
        double back = 0;
        std::from_chars(s.data(), s.data() + s.size(), back);
        // The tolerance is relative: 1e-9 of the value, but never less than 1e-9.
        if (std::fabs(back - d) > 1e-9 * std::max(1.0, std::fabs(d))) {
            if (c.dec == 0)
                throw Error("Field " + c.name + " takes whole numbers only: " + FormatNumberForMessage(v));
            throw Error("Value " + FormatNumberForMessage(v) + " has more decimal places than field " + c.name +
                        " allows (" + std::to_string(c.dec) + ")");
        }
        // Example: -1e-12 in N 8.2 formats as "-0.00", passes the tolerance, and is written
        // "0.00".
        if (s == "-0" || s.find_first_not_of("-0.") == std::string::npos) {
            if (s[0] == '-') s.erase(0, 1);
        }
    }
    // The width must hold the sign and the point as well as the digits.
    if (s.size() > c.width)
        throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name + " (" + shape + ")");
    return std::string(c.width - s.size(), ' ') + s;
}

// Checks v against column c and returns its bytes and flags without touching any record. Put
// writes the result, and CheckValue uses it only to throw.
Encoded DbfDriver::Encode(const Column& c, const Value& v) const {
    Encoded e;
    const uint32_t w = c.width;
    auto wrongKind = [&](const char* what) { throw Error("Field " + c.name + " takes " + what); };
    auto needNumber = [&]() {
        if (v.kind != Value::Int && v.kind != Value::Float) wrongKind("numbers");
    };
    // A Float must be integral. Bounds are checked on both the double and the truncated int64,
    // since the cast of a huge double is unreliable.
    auto wholeNumber = [&](int64_t lo, int64_t hi) -> int64_t {
        needNumber();
        double d = v.kind == Value::Int ? double(v.i) : v.d;
        int64_t i = v.kind == Value::Int ? v.i : int64_t(d);
        if (v.kind == Value::Float && (!std::isfinite(d) || d != std::floor(d)))
            throw Error("Field " + c.name + " takes whole numbers only: " + FormatNumberForMessage(v));
        if (d < double(lo) || d > double(hi) || i < lo || i > hi)
            throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name + " (whole numbers from " +
                        std::to_string(lo) + " to " + std::to_string(hi) + ")");
        return i;
    };
    const bool null = v.kind == Value::Null;
    // Auto-increment columns accept only null, which marks them to be skipped by Put. Any other
    // value is refused.
    if (c.autoinc) {
        if (null) {
            e.skip = true;
            return e;
        }
        throw Error("Field " + c.name + " is filled in automatically");
    }
    // Null sets the flag only for columns with a null bit. Elsewhere null is written as the
    // column's blank bytes.
    e.null = null && c.nullBit >= 0;
    switch (c.enc) {
    case Enc::None:
        throw Error("Field " + c.name + " cannot be changed");
    case Enc::Char:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        if (v.kind != Value::Text) wrongKind("text");
        e.bytes = EncodeText(c, v.s, w);
        e.bytes.resize(w, ' ');
        break;
    case Enc::Varchar:
    case Enc::Varbinary: {
        std::string data;
        if (!null) {
            if (c.enc == Enc::Varchar) {
                if (v.kind != Value::Text) wrongKind("text");
                data = EncodeText(c, v.s, w);
            } else {
                if (v.kind != Value::Bytes && v.kind != Value::Text) wrongKind("binary data");
                if (v.s.size() > w)
                    throw Error("The value is too long for field " + c.name + ": " + std::to_string(v.s.size()) +
                                " bytes, at most " + std::to_string(w));
                data = v.s;
            }
        }
        char pad = c.enc == Enc::Varchar ? ' ' : '\0';
        // A full-width value has no length byte, and varShort stays false. Example: w=10 and "abc"
        // give "abc", six pads and the byte 3, with the var bit to be set.
        if (data.size() == w) {
            e.bytes = data;
        } else {
            e.varShort = true;
            e.bytes = data;
            e.bytes.resize(w - 1, pad);
            e.bytes.push_back(char(data.size()));
        }
        break;
    }
    case Enc::Number:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        needNumber();
        e.bytes = EncodeNumber(c, v);
        break;
    case Enc::Date:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        if (v.kind != Value::Date) wrongKind("dates");
        {
            int y, m, d;
            if (v.i < 1 || v.i > kMaxDay) throw Error("The date is out of range for field " + c.name);
            CivilFromDayNumber(int32_t(v.i), y, m, d);
            char buf[16];
            // Four-digit year, month and day, blank-padded to the width.
            std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
            e.bytes.assign(buf, 8);
            e.bytes.resize(w, ' ');
        }
        break;
    case Enc::Logical:
        if (null) {
            e.bytes.assign(w, ' ');
            break;
        }
        if (v.kind != Value::Bool) wrongKind("logical values");
        e.bytes.assign(w, ' ');
        // Only the first byte carries T or F. The rest stays blank.
        if (w) e.bytes[0] = v.b ? 'T' : 'F';
        break;
    case Enc::MemoAscii:
    case Enc::MemoBin:
        e.memo = true;
        // Every memo type other than ftMemo is written as binary.
        e.memoBinary = c.ft != ftMemo;
        if (!null) {
            if (v.kind != Value::Text && v.kind != Value::Bytes) wrongKind(c.ft == ftMemo ? "text" : "binary data");
            if (c.ft == ftMemo && v.kind == Value::Text)
                e.memoData = EncodeText(c, v.s, size_t(0x40000000));
            else
                e.memoData = v.s;
            if (memo_ && memo_->GetKind() == MemoFile::DbtIII && e.memoData.find('\x1A') != std::string::npos)
                throw Error("Field " + c.name + " cannot hold the character 0x1A");
        }
        // An empty or null memo is flagged blank so that no block has to be written for it.
        e.memoBlank = e.memoData.empty();
        // The reference bytes are left blank here: zeros for binary references, spaces for digit
        // references.
        e.bytes.assign(w, c.enc == Enc::MemoBin ? '\0' : ' ');
        break;
    case Enc::Currency: {
        if (null) {
            e.bytes.assign(8, '\0');
            break;
        }
        needNumber();
        int64_t units;
        if (v.kind == Value::Int) {
            // 922337203685477 times 10000 stays below the int64 limit, so the multiplication
            // cannot overflow.
            if (v.i > 922337203685477 || v.i < -922337203685477)
                throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name);
            units = v.i * 10000;
        } else {
            double scaled = v.d * 10000.0;
            if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
                throw Error("Value " + FormatNumberForMessage(v) + " does not fit in field " + c.name);
            units = std::llround(scaled);
            // Example: 1.23456 scales to 12345.6 and rounds to 12346, which is 0.4 off, so it is
            // refused for more than four decimals.
            if (std::fabs(double(units) - scaled) > 1e-6 * std::max(1.0, std::fabs(scaled)))
                throw Error("Value " + FormatNumberForMessage(v) + " has more decimal places than field " + c.name +
                            " allows (4)");
        }
        e.bytes.assign(8, '\0');
        PutLe64(reinterpret_cast<uint8_t*>(e.bytes.data()), uint64_t(units));
        break;
    }
    case Enc::VfpDateTime:
    case Enc::Db7Stamp: {
        e.bytes.assign(8, '\0');
        if (null) break;
        int64_t ms = 0;
        if (v.kind == Value::DateTime)
            ms = v.i;
        else if (v.kind == Value::Date)
            ms = v.i * kMsPerDay;
        else
            wrongKind("dates and times");
        // The accepted range runs from day 1 through the last millisecond of kMaxDay. A Date value
        // counts as midnight.
        if (ms < kMsPerDay || ms >= (int64_t(kMaxDay) + 1) * kMsPerDay)
            throw Error("The date is out of range for field " + c.name);
        uint8_t* p = reinterpret_cast<uint8_t*>(e.bytes.data());
        if (c.enc == Enc::VfpDateTime) {
            // Example: one day plus 500 ms gives jdn 1721426 and 500.
            PutLe32(p, uint32_t(ms / kMsPerDay + kJulianOffset));
            PutLe32(p + 4, uint32_t(ms % kMsPerDay));
        } else {
            // dBASE 7 stamps are the millisecond count as a plain double, stored big-endian.
            // GetRaw reads them back unchanged.
            double d = double(ms);
            uint64_t u;
            std::memcpy(&u, &d, 8);
            PutBe64(p, u);
        }
        break;
    }
    case Enc::VfpInt:
    case Enc::Db7Int: {
        e.bytes.assign(4, '\0');
        if (null) break;
        int64_t i = wholeNumber(INT32_MIN, INT32_MAX);
        uint8_t* p = reinterpret_cast<uint8_t*>(e.bytes.data());
        if (c.enc == Enc::VfpInt)
            PutLe32(p, uint32_t(int32_t(i)));
        else
            PutBe32(p, uint32_t(int32_t(i)) ^ 0x80000000u);
        break;
    }
    case Enc::Double:
    case Enc::Db7Double: {
        e.bytes.assign(8, '\0');
        if (null) break;
        needNumber();
        double d = v.kind == Value::Int ? double(v.i) : v.d;
        if (!std::isfinite(d)) throw Error("Value is not a number that field " + c.name + " can hold");
        uint64_t u;
        std::memcpy(&u, &d, 8);
        uint8_t* p = reinterpret_cast<uint8_t*>(e.bytes.data());
        if (c.enc == Enc::Double) {
            PutLe64(p, u);
        } else {
            // Positive values get the sign bit set, and negative ones are fully inverted, so byte
            // order matches numeric order. GetRaw undoes exactly this.
            u = (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
            PutBe64(p, u);
        }
        break;
    }
    }
    return e;
}

// Validates the field number, then runs Encode only for its errors. The encoding itself is
// discarded.
void DbfDriver::CheckValue(int field, const Value& value) const {
    if (field < 0 || size_t(field) >= fieldCol_.size()) throw Error("No such field");
    Encode(cols_[size_t(fieldCol_[size_t(field)])], value);
}

// Writes at most the column width, then sets the null and var bits from the flags. Skipped entries
// leave the record as it was.
void DbfDriver::Put(const Column& c, Encoded& e, uint8_t* rec) const {
    if (e.skip) return;
    std::memcpy(rec + c.offset, e.bytes.data(), std::min<size_t>(c.width, e.bytes.size()));
    if (c.nullBit >= 0) SetBit(rec, c.nullBit, e.null);
    if (c.varBit >= 0) SetBit(rec, c.varBit, e.varShort);
}

void DbfDriver::BlankRecord(uint8_t* rec) const {
    // Every byte starts as a blank, including the first byte. Null flag bytes start as zeros.
    std::memset(rec, ' ', reclen_);
    if (hasNullFlags_) std::memset(rec + nullFlagsOff_, 0, nullFlagsWidth_);
    for (const auto& c : cols_) {
        Encoded e;
        // Encode would throw for columns of no encoding and skip auto-increment ones. So the first
        // are blanked and the second zeroed directly.
        if (c.enc == Enc::None || c.autoinc) {
            std::memset(rec + c.offset, c.enc == Enc::None ? ' ' : 0, c.width);
            continue;
        }
        // Each remaining column gets the bytes Encode gives for null, with its null bit set where
        // it has one.
        e = Encode(c, Value::MakeNull());
        Put(c, e, rec);
    }
}

}  // namespace engine::dbf
