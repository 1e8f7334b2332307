// Conversion of table text between a table's code page and UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// A code page, by its Windows/DOS number (866, 1251, 437, ...). 65001 is
// UTF-8. Instances are shared and live for the whole program: get them with
// CodePage::Get, never delete them.
class CodePage {
public:
    // The code page for a number; code pages that this machine cannot convert
    // fall back to 1252 so that text still shows (bytes below 128 as ASCII).
    static const CodePage& Get(int number);
    // The program's ANSI code page, used where a table names none.
    static const CodePage& Ansi() { return Get(1251); }
    // True when iconv knows the number.
    static bool Supported(int number);

    int Number() const { return number_; }
    bool SingleByte() const { return singleByte_; }
    // For single-byte code pages: the Unicode code point of each byte
    // (0xFFFD where the byte has none).
    char32_t ToUnicode(uint8_t byte) const { return map_[byte]; }

    // Table bytes to UTF-8. Bytes that do not convert become U+FFFD.
    std::string ToUtf8(std::string_view bytes) const;
    void AppendUtf8(std::string_view bytes, std::string& out) const;
    // UTF-8 to table bytes. Returns false when a character has no code in
    // this code page (out then holds what converted so far).
    bool FromUtf8(std::string_view utf8, std::string& out) const;

private:
    explicit CodePage(int number);
    int number_;
    bool singleByte_ = false;
    bool mapReady_ = false;
    char32_t map_[256];
    std::string iconvName_;
};

// Byte 29 of a dBASE header (language driver id) to a code page number;
// 0 when the byte names none.
int CodePageFromLanguageDriver(uint8_t ldid);
// The language driver id for a code page number (0 if there is none).
uint8_t LanguageDriverFromCodePage(int number);

// UTF-8 helpers.
// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i);
void AppendUtf8(char32_t cp, std::string& out);
size_t Utf8Length(std::string_view s);  // in code points

}  // namespace engine
