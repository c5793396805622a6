// Full Unicode case mapping (root locale, so no Turkish or Lithuanian special cases; Final_Sigma and
// ß → SS included) of UTF-8 texts, through ICU. Bytes that are not UTF-8 come back as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::util {

std::string unicode_lower(std::string_view utf8);
std::string unicode_upper(std::string_view utf8);

}  // namespace quillmere::util
