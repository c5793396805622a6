// Percent-decoding of address texts.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::util {

// Each "%" with two hexadecimal digits becomes its byte, once, left to right; any other "%" stays. The
// result is bytes: a caller that needs text checks it with util::utf8.
std::string percent_decode(std::string_view text);

}  // namespace quillmere::util
