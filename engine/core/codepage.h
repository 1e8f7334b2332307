// Conversion of table text between a table's code page and UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// A code page, by its Windows/DOS number (866, 1251, 437, ...). 65001 is
// UTF-8. Instances are shared and live for the whole program: get them with
// CodePage::Get, never delete them.
class CodePage {
public:
    // The code page for a number. A code page this machine has no converter
    // for keeps its number but reads bytes below 128 as ASCII and the others
    // as U+FFFD, and converts no other text back (see Convertible()).
    static const CodePage& Get(int number);
    // The program's ANSI code page, used where a table names none.
    static const CodePage& Ansi() { return Get(1251); }
    // True when iconv knows the number.
    static bool Supported(int number);

    int Number() const { return number_; }
    // False when iconv has no converter for this code page: text then cannot
    // be read faithfully nor written, and a table in it opens read-only.
    bool Convertible() const { return convertible_; }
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
    bool convertible_ = true;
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

// A code page named in words, as .cpg files beside shapefile tables and users
// name them: "UTF-8", "1252", "ANSI 1251", "CP1251", "Windows-1250",
// "88591", "8859-5", "ISO-8859-15", "KOI8-R", "OEM 866", "IBM850" ...
// Case and surrounding blanks do not matter. 0 when the name is not known.
int CodePageFromName(std::string_view name);

// Guesses the code page of unmarked table text from its values (the bytes of
// the character fields of the first records). 65001 when every byte above
// 127 belongs to a valid UTF-8 sequence; otherwise whichever of 1251, 1252,
// 866 and 850 reads the bytes above 127 as letters that run together with
// letters of their own script, rather than as symbols or as single letters
// of another script among Latin ones. 0 when no value holds a byte above 127.
int GuessCodePage(const std::vector<std::string_view>& values);

// UTF-8 helpers.
// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i);
void AppendUtf8(char32_t cp, std::string& out);
size_t Utf8Length(std::string_view s);  // in code points

}  // namespace engine
