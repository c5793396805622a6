// Strict padded Base64 of the standard alphabet (RFC 4648): "=" fill exactly as the length needs it, no
// white space, no stray bits in the last symbol, and every byte outside the alphabet refused (bytes of
// 0x80 and above included: never decode them as symbols).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::util::base64 {

struct Fault {
  enum class Kind {
    Symbol,      // a byte outside the alphabet and "=": `byte` at `offset`
    AfterFill,   // an alphabet symbol after the fill began at `offset`
    Shape,       // the symbol count and fill do not fit: `symbols` symbols, `fill` "="
    LastSymbol,  // the last symbol, `byte` at `offset`, carries bits that no byte holds
  };
  Kind kind;
  std::size_t offset = 0;
  unsigned char byte = 0;
  std::size_t symbols = 0, fill = 0, length = 0;
};

std::expected<std::string, Fault> decode(std::string_view text);

// Symbols written without their "=" fill, as some mailers write them (with stray bits in the last symbol
// at times): the fill is made exact and those bits cleared, then decoded as above. Null when a byte is
// outside the alphabet or the count leaves one symbol over (it holds no byte).
std::optional<std::string> decode_unfilled(std::string symbols);
std::string encode(std::string_view bytes);

// The two wordings of a fault that stored formats' messages carry.
enum class Wording {
  Sentence,  // "Invalid symbol 10, offset 4.", "Invalid input length: 5", "Invalid padding",
             // "Invalid last symbol 71, offset 1."
  Phrase,    // "invalid symbol 10 at offset 4", "invalid input length 5", "invalid padding",
             // "invalid last symbol 71 at offset 1"
};
std::string describe(const Fault& fault, Wording wording);

// decode, its fault described.
std::expected<std::string, std::string> decode(std::string_view text, Wording wording);

}  // namespace quillmere::util::base64
