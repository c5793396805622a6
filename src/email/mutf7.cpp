// Strict modified UTF-7 decoding, on the toolkit's Base64 and UTF-8 pieces.
#include "email/mutf7.hpp"

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace quillmere::email::mutf7 {

namespace {

bool is_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',';
}

// One shifted run (the symbols between "&" and "-") as UTF-8 appended to `out`.
bool decode_run(std::string_view symbols, std::string& out) {
  std::string padded(symbols);
  for (char& c : padded)
    if (c == ',') c = '/';
  // Stray bits in the last symbol are refused by the strict decoder, as this form asks.
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = util::base64::decode(padded);
  if (!bytes || bytes->empty() || bytes->size() % 2 != 0) return false;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    char32_t unit = (static_cast<unsigned char>((*bytes)[i]) << 8) | static_cast<unsigned char>((*bytes)[i + 1]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes->size()) return false;
      char32_t low = (static_cast<unsigned char>((*bytes)[i + 2]) << 8) | static_cast<unsigned char>((*bytes)[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0x20 && unit <= 0x7E) {
      return false;  // printable ASCII must stand for itself
    }
    util::utf8::append(out, unit);
  }
  return true;
}

}  // namespace

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && is_symbol(text[end])) ++end;
    if (end >= text.size() || text[end] != '-') return std::nullopt;
    if (end == i + 1) out += '&';
    else if (!decode_run(text.substr(i + 1, end - i - 1), out)) return std::nullopt;
    i = end + 1;
  }
  if (!util::utf8::valid(out)) return std::nullopt;
  return out;
}

}  // namespace quillmere::email::mutf7
