#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quillmere::util::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's symbol value, -1 outside the alphabet: one load per byte on documents of megabytes.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

int symbol_value(unsigned char c) { return kValues[c]; }

}  // namespace

std::optional<std::string> decode_unfilled(std::string text) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  if (rest != 0) {
    const int value = symbol_value(static_cast<unsigned char>(text.back()));
    if (value < 0) return std::nullopt;
    text.back() = kAlphabet[value & (rest == 2 ? 0x30 : 0x3C)];
    text.append(4 - rest, '=');
  }
  auto decoded = decode(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::expected<std::string, Fault> decode(std::string_view text) {
  // Symbols end at the first "="; only "=" may follow it.
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool symbol = symbol_value(c) >= 0;
    if (!symbol && c != '=') return std::unexpected(Fault{Fault::Kind::Symbol, i, c});
    if (symbol && i > symbols) return std::unexpected(Fault{Fault::Kind::AfterFill, symbols, '='});
  }
  const std::size_t fill = text.size() - symbols;
  const std::size_t rest = symbols % 4;
  if (rest == 1 || fill != (rest == 0 ? 0 : 4 - rest)) {
    Fault fault{Fault::Kind::Shape};
    fault.symbols = symbols;
    fault.fill = fill;
    fault.length = text.size();
    return std::unexpected(fault);
  }
  if (rest != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    const int stray = symbol_value(last) & (rest == 2 ? 0x0F : 0x03);
    if (stray != 0) return std::unexpected(Fault{Fault::Kind::LastSymbol, symbols - 1, last});
  }
  // Four symbols give three bytes; a final group of two or three symbols gives one or two.
  std::string out(symbols / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto value = [&](std::size_t i) {
    return static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
  };
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t v = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8 & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  if (rest >= 2) {
    std::uint32_t v = value(i) << 18 | value(i + 1) << 12;
    if (rest == 3) v |= value(i + 2) << 6;
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8 & 0xFF);
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += left == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string describe(const Fault& fault, Wording wording) {
  const bool sentence = wording == Wording::Sentence;
  switch (fault.kind) {
    case Fault::Kind::Symbol:
    case Fault::Kind::AfterFill:
      if (!sentence && fault.kind == Fault::Kind::AfterFill) return "invalid padding";
      return fmt::format(fmt::runtime(sentence ? "Invalid symbol {}, offset {}." : "invalid symbol {} at offset {}"),
                         static_cast<unsigned>(fault.byte), fault.offset);
    case Fault::Kind::Shape:
      // The sentence wording judges the symbol count, the phrase wording the whole length.
      if (sentence) return fault.symbols % 4 == 1 ? fmt::format("Invalid input length: {}", fault.length) : "Invalid padding";
      return fault.length % 4 != 0 ? fmt::format("invalid input length {}", fault.length) : "invalid padding";
    case Fault::Kind::LastSymbol:
      return fmt::format(
          fmt::runtime(sentence ? "Invalid last symbol {}, offset {}." : "invalid last symbol {} at offset {}"),
          static_cast<unsigned>(fault.byte), fault.offset);
  }
  return sentence ? "Invalid padding" : "invalid padding";
}

std::expected<std::string, std::string> decode(std::string_view text, Wording wording) {
  auto out = decode(text);
  if (!out) return std::unexpected(describe(out.error(), wording));
  return std::move(*out);
}

}  // namespace quillmere::util::base64
