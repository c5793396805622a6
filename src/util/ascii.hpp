// Small byte-wise text helpers: splitting on one separator and ASCII lower case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::util {

// Every piece between separators, empty ones included ("a||b" → "a", "", "b"; "" → one empty piece).
std::vector<std::string_view> split(std::string_view text, char separator);

// "A".."Z" lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace quillmere::util
