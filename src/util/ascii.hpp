// Small byte-wise text helpers: splitting on one separator, trimming ASCII white space, hexadecimal digits
// and text and their decoding, ASCII lower and upper case, digit runs and the UUID text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::util {

// Every piece between separators, empty ones included ("a||b" → "a", "", "b"; "" → one empty piece).
std::vector<std::string_view> split(std::string_view text, char separator);

// `text` without the bytes of `space` at both ends (a view into `text`). Callers whose format names a
// narrower set pass it.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
std::string_view trim_ascii(std::string_view text, std::string_view space = kAsciiSpace);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hex_value(char c);

// Each byte as two lower-case hexadecimal digits, high half first ("\x0f\xa0" → "0fa0").
std::string hex_lower(std::string_view bytes);

// The bytes that pairs of hexadecimal digits (either case) write; nothing for an odd count or any other byte.
std::optional<std::string> hex_decode(std::string_view digits);

// "A".."Z" lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

// "a".."z" raised; every other byte as it is.
char ascii_upper(char c);
std::string ascii_upper(std::string_view text);

// Equal once "A".."Z" are lowered in both.
bool ascii_iequals(std::string_view a, std::string_view b);

// Every byte below 0x80 (an empty text too).
bool is_ascii(std::string_view text);

// Not empty, and "0".."9" only.
bool all_ascii_digits(std::string_view text);

// 36 characters, "-" at 8, 13, 18 and 23, ASCII hex digits (either case) elsewhere.
bool is_uuid_text(std::string_view text);

}  // namespace quillmere::util
