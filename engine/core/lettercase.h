// The one letter-case rule of the program: field names are made unique and
// looked up with it, and text compared without regard to case uses it too.
#pragma once

#include <string_view>

namespace engine {

// Simple case folding of the Unicode character database (one character to
// one character: Latin, Greek, Cyrillic, Armenian, Georgian, Cherokee,
// fullwidth forms and the rest), independent of the user's locale. One
// addition: the Turkish capital I with dot (U+0130) folds to a plain i, so
// that "İL" and "il" name the same field; the dotless i (U+0131) stays a
// letter of its own.
char32_t FoldCase(char32_t c);

// True when two UTF-8 texts are equal after folding every character.
bool SameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace engine
