// Unicode White_Space: the 25 code points with that property, and trimming them from both ends of a
// UTF-8 text. Bytes that are not well-formed UTF-8 (an overlong "C0 A0" among them) are never white space
// and stop the trim.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::util {

bool is_white_space(std::uint32_t code_point);

// `text` without its leading and trailing White_Space characters (a view into `text`).
std::string_view trim_white_space(std::string_view text);

}  // namespace quillmere::util
