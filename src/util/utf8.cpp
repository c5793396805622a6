/*
 * Reads and writes UTF-8 by hand, with decode as the one place that judges whether bytes are well
 * formed. The loops in error, lossy and code_points advance by the length decode returns, which is
 * at least 1 even for a bad sequence, so they end on broken input too. They differ in what a bad
 * sequence causes: a message, a replacement character or an empty result. Nothing is kept between
 * calls.
 */
#include "util/utf8.hpp"

#include <fmt/format.h>

namespace quillmere::util::utf8 {

Step decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, false};
  std::size_t need = 0;
  char32_t cp = 0;
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 fall to the last branch, since they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The text ends inside the sequence: E2 82 alone gives length 2 with cut set.
    if (at + k >= text.size()) return {kInvalid, k, true};
    const unsigned char c = byte(at + k);
    // The offending byte is left out of the length so that it is read again as a possible start:
    // E2 41 gives length 1, then 41 decodes as "A".
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {kInvalid, k, false};
    // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, false};
}

std::size_t start_before(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // Continuation bytes that no lead byte claims stand alone.
  const Step step = decode(text, at);
  // For C3 A9 80 with end 3 the walk reaches C3, whose character ends at 2, so the answer is 2,
  // the stray 80 by itself.
  return at + step.length == end ? at : end - 1;
}

bool valid(std::string_view bytes) { return !error(bytes); }

std::optional<std::string> error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = decode(bytes, i);
    if (step.code_point == kInvalid) {
      if (step.cut) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i);
    }
    i += step.length;
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = decode(bytes, i);
    if (step.code_point == kInvalid)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(i, step.length));
    i += step.length;
  }
  return out;
}

std::optional<std::u32string> code_points(std::string_view bytes) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = decode(bytes, i);
    if (step.code_point == kInvalid) return std::nullopt;
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace quillmere::util::utf8
