// Strict UTF-8: one decoder that refuses overlong forms, surrogates and code points above U+10FFFF, and
// the checks, error texts and lossy conversion built on it. Every module reads UTF-8 through this file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::util::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Step {
  char32_t code_point = kInvalid;  // kInvalid for an ill-formed sequence
  std::size_t length = 1;          // bytes taken; for an ill-formed one its maximal valid prefix (at least 1)
  bool cut = false;                // ill-formed only because the text ends inside it
};

// The character that starts at `text[at]` (at < text.size()).
Step decode(std::string_view text, std::size_t at);

// Where the last character before `end` starts, for stepping backwards (end > 0).
std::size_t start_before(std::string_view text, std::size_t end);

bool valid(std::string_view bytes);

// Nothing for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes from index {i}" or, for a
// sequence cut off by the end, "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> error(std::string_view bytes);

// Every ill-formed sequence (its maximal valid prefix) replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// The code points of valid UTF-8; nothing for anything else.
std::optional<std::u32string> code_points(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t code_point);

}  // namespace quillmere::util::utf8
