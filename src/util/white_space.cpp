/*
 * Recognises Unicode white space and trims it by decoding whole characters inward from both ends,
 * so a byte inside a longer character is never mistaken for a space.
 */
#include "util/white_space.hpp"

#include "util/utf8.hpp"

namespace quillmere::util {

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B lies just past this range and is not white space, so it stops a trim.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Step step = utf8::decode(text, begin);
    if (step.code_point == utf8::kInvalid || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = utf8::start_before(text, end);
    const utf8::Step step = utf8::decode(text, start);
    // The character must finish exactly at end, or moving end would drop bytes that do not belong
    // to it.
    if (step.code_point == utf8::kInvalid || start + step.length != end || !is_white_space(step.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quillmere::util
