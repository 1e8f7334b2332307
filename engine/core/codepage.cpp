#include "engine/core/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace engine {

namespace {

std::string IconvName(int number) {
    switch (number) {
    case 65001: return "UTF-8";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 10000: return "MACINTOSH";
    case 10007: return "MAC-CYRILLIC";
    case 10029: return "MAC-CENTRALEUROPE";
    case 10006: return "MACGREEK";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 874: return "CP874";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    default:
        if (number >= 28591 && number <= 28599) return "ISO-8859-" + std::to_string(number - 28590);
        return "CP" + std::to_string(number);
    }
}

bool IconvWorks(const std::string& name) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == (iconv_t)-1) return false;
    iconv_close(cd);
    return true;
}

// iconv descriptors are stateful; one per conversion call keeps this simple and
// thread-safe. Callers convert whole values, not single bytes.
struct Iconv {
    iconv_t cd;
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (cd != (iconv_t)-1) iconv_close(cd);
    }
};

}  // namespace

CodePage::CodePage(int number) : number_(number) {
    iconvName_ = IconvName(number);
    convertible_ = IconvWorks(iconvName_);
    singleByte_ = !(number_ == 65001 || number_ == 932 || number_ == 936 || number_ == 949 || number_ == 950);
    for (int b = 0; b < 256; ++b) map_[b] = b < 128 ? char32_t(b) : 0xFFFD;
    if (!convertible_) {
        // ASCII still shows; everything else is a replacement character.
        singleByte_ = true;
        mapReady_ = true;
    } else if (singleByte_) {
        for (int b = 128; b < 256; ++b) {
            char in = char(b);
            std::string out = ToUtf8(std::string_view(&in, 1));
            size_t i = 0;
            map_[b] = NextCodePoint(out, i);
        }
        mapReady_ = true;
    }
}

const CodePage& CodePage::Get(int number) {
    static std::mutex mu;
    static std::map<int, std::unique_ptr<CodePage>> pages;
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = pages[number];
    if (!slot) slot.reset(new CodePage(number));
    return *slot;
}

bool CodePage::Supported(int number) { return IconvWorks(IconvName(number)); }

std::string CodePage::ToUtf8(std::string_view bytes) const {
    std::string out;
    AppendUtf8(bytes, out);
    return out;
}

void CodePage::AppendUtf8(std::string_view bytes, std::string& out) const {
    // Fast path: ASCII needs no conversion in any supported code page.
    bool ascii = true;
    for (unsigned char c : bytes)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        out.append(bytes);
        return;
    }
    if (mapReady_) {
        for (unsigned char c : bytes) engine::AppendUtf8(map_[c], out);
        return;
    }
    if (number_ == 65001) {
        // Well-formed UTF-8 is copied as it is: opening a converter for every
        // value costs more than the value. Anything else (overlong forms,
        // surrogates, cut sequences) goes to the converter below, which has
        // its own view of them.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const size_t n = bytes.size();
        auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return k < n && p[k] >= lo && p[k] <= hi;
        };
        bool wellFormed = true;
        for (size_t i = 0; i < n && wellFormed;) {
            const unsigned char c = p[i];
            size_t len = 0;
            if (c < 0x80)
                len = 1;
            else if (c >= 0xC2 && c <= 0xDF)
                len = cont(i + 1) ? 2 : 0;
            else if (c == 0xE0)
                len = cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
            else if (c == 0xED)
                len = cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
            else if (c >= 0xE1 && c <= 0xEF)
                len = cont(i + 1) && cont(i + 2) ? 3 : 0;
            else if (c == 0xF0)
                len = cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
            else if (c >= 0xF1 && c <= 0xF3)
                len = cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
            else if (c == 0xF4)
                len = cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
            wellFormed = len != 0;
            i += len;
        }
        if (wellFormed) {
            out.append(bytes);
            return;
        }
    }
    Iconv cv("UTF-8", iconvName_.c_str());
    if (cv.cd == (iconv_t)-1) {
        out.append(bytes);
        return;
    }
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buf[1024];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(cv.cd, &in, &inLeft, &o, &oLeft);
        out.append(buf, o - buf);
        if (r == (size_t)-1) {
            if (errno == E2BIG) continue;
            // An invalid or incomplete sequence: show a replacement and go on.
            engine::AppendUtf8(0xFFFD, out);
            ++in;
            --inLeft;
        }
    }
}

bool CodePage::FromUtf8(std::string_view utf8, std::string& out) const {
    out.clear();
    bool ascii = true;
    for (unsigned char c : utf8)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        out.assign(utf8);
        return true;
    }
    if (!convertible_) return false;
    Iconv cv(iconvName_.c_str(), "UTF-8");
    if (cv.cd == (iconv_t)-1) return false;
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char buf[1024];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(cv.cd, &in, &inLeft, &o, &oLeft);
        out.append(buf, o - buf);
        if (r == (size_t)-1) {
            if (errno == E2BIG) continue;
            return false;
        }
    }
    return true;
}

int CodePageFromLanguageDriver(uint8_t ldid) {
    switch (ldid) {
    case 0x01: case 0x09: case 0x0B: case 0x0D: case 0x0F: case 0x11: case 0x15: case 0x18:
    case 0x19: case 0x1B:
        return 437;
    case 0x02: case 0x0A: case 0x0E: case 0x10: case 0x12: case 0x14: case 0x16: case 0x1A:
    case 0x1D: case 0x25: case 0x37:
        return 850;
    case 0x1F: case 0x22: case 0x23: case 0x64: case 0x40:
        return 852;
    case 0x26: case 0x65: return 866;
    case 0x08: case 0x17: case 0x66: return 865;
    case 0x24: return 860;
    case 0x67: return 861;
    case 0x1C: case 0x6C: return 863;
    case 0x6A: return 737;
    case 0x6B: return 857;
    case 0x68: return 895;
    case 0x69: return 620;
    case 0x03: case 0x57: case 0x58: case 0x59: return 1252;
    case 0xC8: return 1250;
    case 0xC9: return 1251;
    case 0xCB: return 1253;
    case 0xCA: return 1254;
    case 0x7D: return 1255;
    case 0x7E: return 1256;
    case 0xCC: return 1257;
    case 0x13: case 0x7B: return 932;
    case 0x4D: case 0x7A: return 936;
    case 0x4E: case 0x79: return 949;
    case 0x4F: case 0x78: return 950;
    case 0x50: case 0x7C: return 874;
    case 0x04: return 10000;
    case 0x96: return 10007;
    case 0x97: return 10029;
    case 0x98: return 10006;
    default: return 0;
    }
}

uint8_t LanguageDriverFromCodePage(int number) {
    switch (number) {
    case 437: return 0x01;
    case 850: return 0x02;
    case 852: return 0x64;
    case 866: return 0x26;
    case 865: return 0x08;
    case 1250: return 0xC8;
    case 1251: return 0xC9;
    case 1252: return 0x03;
    case 1253: return 0xCB;
    case 1254: return 0xCA;
    default: return 0;
    }
}

char32_t NextCodePoint(std::string_view s, size_t& i) {
    unsigned char c = s[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = c & (0x3F >> (len - 1));
    for (int k = 1; k < len; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

size_t Utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace engine
