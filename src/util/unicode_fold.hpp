// Folding a text to the form in which look-alike writings of it compare equal: compatibility forms
// (fullwidth and halfwidth letters, ligatures, superscripts, the Kelvin sign) become their plain
// characters and invisible characters are removed. For matching only: the result is never shown.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::util {

// NFKC, then every format character (General_Category Cf: U+200B, U+200E, U+2060, U+FEFF, U+00AD …) and
// every other Default_Ignorable_Code_Point (variation selectors, Hangul fillers, U+034F) removed, through
// ICU. Bytes that are not UTF-8 come back as U+FFFD. Letter case is kept.
std::string compatibility_fold(std::string_view utf8);

}  // namespace quillmere::util
