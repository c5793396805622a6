// The writings in which a provider may echo an API key (each must count as the key), and texts near them
// that must stay plain: one table for the matcher's test and for the refresh and snapshot test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace quillmere::testing {

inline std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Every byte as "%XX"; with `symbols_only`, only the bytes that are neither letters nor digits.
inline std::string percent_encoded(std::string_view text, bool symbols_only, bool upper_digits = true) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (symbols_only && plain)
      out.push_back(static_cast<char>(c));
    else
      out += upper_digits ? fmt::format("%{:02X}", c) : fmt::format("%{:02x}", c);
  }
  return out;
}

inline std::string hex_of(std::string_view text, bool upper_digits) {
  std::string out;
  for (unsigned char c : text) out += upper_digits ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

// The printable ASCII characters as their fullwidth forms (U+FF01..U+FF5E).
inline std::string fullwidth(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c > 0x20 && c < 0x7f)
      util::utf8::append(out, static_cast<char32_t>(0xFF01 + (c - 0x21)));
    else
      out.push_back(c);
  }
  return out;
}

// `text` with `inserted` put in after `at` bytes.
inline std::string with_inside(std::string text, std::size_t at, std::string_view inserted) {
  text.insert(at, inserted);
  return text;
}

struct EchoForm {
  std::string name, text;
  bool quoted;  // must count as the key (and be redacted)
};

// For a key of 20 bytes or more ("sk-PROBE-SECRET-0123456789").
inline std::vector<EchoForm> echo_forms(const std::string& key) {
  const std::string b64 = util::base64::encode(key);
  const std::size_t half = (key.size() + 1) / 2;
  return {
      {"as it is", key, true},
      {"percent, every byte", percent_encoded(key, false), true},
      {"percent, every byte, lower-case digits", percent_encoded(key, false, false), true},
      {"percent, the symbols only", percent_encoded(key, true), true},
      {"percent, in a query", "https://x.test/?k=" + percent_encoded(key, true) + "&t=1", true},
      {"hex", hex_of(key, false), true},
      {"HEX", hex_of(key, true), true},
      {"hex at an odd place in a longer run", "f" + hex_of(key, false) + "00", true},
      {"fullwidth", fullwidth(key), true},
      {"fullwidth letters among ASCII symbols", [&] {
         std::string out;
         for (char c : key) out += (c >= 'A' && c <= 'Z') ? fullwidth(std::string(1, c)) : std::string(1, c);
         return out;
       }(), true},
      {"zero-width space inside", with_inside(key, 11, "\u200B"), true},
      {"other format characters inside", with_inside(with_inside(with_inside(key, 20, "\u2060"), 9, "\u00AD"), 3, "\uFEFF"),
       true},
      {"percent-encoded zero-width space inside", with_inside(key, 11, "%E2%80%8B"), true},
      {"Base64", b64, true},
      {"Base64 broken by a line break", with_inside(b64, 16, "\n"), true},
      {"Base64 broken by CR LF twice", with_inside(with_inside(b64, 24, "\r\n"), 8, "\r\n"), true},
      {"Base64 of the upper-cased key", util::base64::encode(upper_ascii(key)), true},
      {"Base64 of the upper-cased key after a prefix", "Basic " + util::base64::encode("me:" + upper_ascii(key)), true},
      {"half the key", key.substr(0, half), true},
      {"the key's last half", key.substr(key.size() - half), true},
      {"twelve bytes of the key's middle", "id " + key.substr(5, 12) + " ok", true},
      {"half the key in capitals", upper_ascii(key.substr(0, half)), true},
      {"hex of half the key", hex_of(key.substr(0, half), true), true},
      // Plain: what a plan text near the key may hold.
      {"a masked hint", key.substr(0, 9) + "…" + key.substr(key.size() - 4), false},
      {"eleven bytes of the key", key.substr(0, 11), false},
      {"a plan name", "Coding Plan Pro", false},
      {"a percent-encoded plan name", "%E9%AB%98%E7%BA%A7%E7%89%88", false},
      {"a fullwidth plan name", fullwidth("PRO-2026"), false},
      {"a plan name with a zero-width space", "Pro\u200BPlus", false},
      {"Base64 of a plan name", util::base64::encode("Pro Plan 2026"), false},
      {"another hex text", "deadbeefcafe0123456789", false},
  };
}

}  // namespace quillmere::testing
