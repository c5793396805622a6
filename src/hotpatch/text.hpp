// Byte and text helpers of the patch code: strict Base64, UTF-8 checks with the position of the fault,
// Unicode white-space trimming and percent-decoding. Error texts are the causes that the patch messages
// carry after their ": ".
#pragma once

#include "framework/origins.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace quillmere::hotpatch {

// RFC 4648 standard alphabet, "=" fill required, no white space, no stray bits in the last symbol.
// Causes: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<std::string> decode_base64_strict(std::string_view text);

// Nothing for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes from index {i}" or, for a
// sequence cut off by the end, "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

// Every invalid sequence (its maximal valid prefix) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// White space in the Unicode sense removed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

using framework::origins::percent_decode;

}  // namespace quillmere::hotpatch
