/*
 * Decodes Base64 under strict rules and walks UTF-8 text to report faults, replace them or trim
 * white space. The decoder checks alphabet, length, fill and leftover bits before it produces a
 * byte, so a failure carries no partial output. The three UTF-8 functions share one scanner, which
 * measures the sequence at an index and, on a fault, tells how many bytes to skip or that the
 * input ended too early. Nothing here keeps state between calls.
 */
#include "hotpatch/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quillmere::hotpatch {

namespace {

// Maps "A" to 0, "a" to 26 and "0" to 52. The fill character "=" also gives -1, so callers must
// treat it separately.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of its maximal valid
// prefix (0 when the end of the input cut it off).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // The narrowed second byte rejects overlong forms after E0 and F0, surrogates (U+D800 to
    // U+DFFF) after ED, and values above U+10FFFF after F4.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A lone continuation byte, C0, C1 or F5 and above can start nothing, so exactly one byte is
    // bad.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = 0;
      return 0;
    }
    unsigned char c = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      // The offending byte is not counted, as it may start a sequence of its own: E2 82 41 fails
      // at k = 2, and the scan can resume at 41.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the valid sequence of `len` bytes at `i`.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

Result<std::string> decode_base64_strict(std::string_view text) {
  // Symbols end at the first "="; only "=" may follow it.
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // In "QQ=A" the "A" at 3 is a legal symbol, so the fault is put on the "=" at offset 2; in
    // "QQ=!" it stays on the "!" at 3.
    if (i < symbols ? base64_value(c) < 0 : c != '=') {
      // An alphabet symbol after the fill: the fill character stands where it may not.
      std::size_t at = (i > symbols && base64_value(c) >= 0) ? symbols : i;
      return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(text[at] & 0xFF), at));
    }
  }
  const std::size_t pad = text.size() - symbols;
  const std::size_t rest = symbols % 4;
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (rest == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
  const std::size_t expected_pad = rest == 0 ? 0 : 4 - rest;
  if (pad != expected_pad) return fail("Invalid padding");
  if (rest != 0) {
    // Two leftover symbols carry 12 bits for one byte, three carry 18 for two, so 4 or 2 low bits
    // must be zero. "QQ==" passes (16 & 15 is 0), "QR==" fails (17 & 15 is 1).
    int last = base64_value(static_cast<unsigned char>(text[symbols - 1]));
    int stray = rest == 2 ? (last & 0x0F) : (last & 0x03);
    if (stray != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(text[symbols - 1] & 0xFF),
                              symbols - 1));
  }
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Old bits shifted out at the top are already written; at most 12 are pending, so 32 bits
    // suffice.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(bytes, i, bad);
    if (len == 0) {
      if (bad == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // A sequence cut off by the end consumes the whole rest and yields one replacement
      // character; `bad` is never 0 otherwise, so the loop advances.
      i += bad == 0 ? bytes.size() - i : bad;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(text, begin, bad);
    // Malformed bytes stop the trimming and stay in the text; code_point may only be called on a
    // valid sequence.
    if (len == 0 || !is_unicode_space(code_point(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The start of the last sequence: step back over continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(text, start, bad);
    // The sequence must reach exactly to `end`. A malformed tail gives 0 or a shorter length and
    // ends the trimming.
    if (len != end - start || !is_unicode_space(code_point(text, start, len))) break;
    end = start;
  }
  // The result points into the caller's buffer and must not outlive it.
  return text.substr(begin, end - begin);
}


}  // namespace quillmere::hotpatch
