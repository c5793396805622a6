// Date and address mends; see header_mends.hpp.
#include "email/header_mends.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace quillmere::email::header_mends {

namespace {

// The time token "h:mm[:ss]" on a 24-hour clock, given the AM or PM after it; nothing when its hour is
// no 12-hour clock's (1 to 12).
std::optional<std::string> twenty_four_hour(std::string_view time, bool pm) {
  const std::size_t colon = time.find(':');
  // One or two digits must stand before the first colon. The `colon > 2` test also catches a
  // missing colon, since npos is the largest size.
  if (colon == 0 || colon > 2 || time.substr(0, colon).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int hour = time[0] - '0';
  if (colon == 2) hour = hour * 10 + (time[1] - '0');
  if (hour < 1 || hour > 12) return std::nullopt;
  // The remainder turns 12 into 0 before the PM half is added: 12 PM gives 0 + 12 = 12, and 6 PM
  // gives 6 + 12 = 18.
  hour = hour % 12 + (pm ? 12 : 0);
  return fmt::format("{:02}{}", hour, time.substr(colon));
}

}  // namespace

// Walks the tokens once and edits its own copy of the text in place. The first token with a colon
// is the time; a zone or clock mark counts only after it, and the walk ends at the first mended
// zone.
std::optional<std::string> date(std::string_view raw) {
  std::string text(raw);
  bool mended = false;
  std::optional<std::pair<std::size_t, std::size_t>> time;  // where the time token lies
  bool clock_seen = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n", at);
    if (begin == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view token = std::string_view(text).substr(begin, end - begin);
    if (time && token.size() == 4 && (token[0] == '+' || token[0] == '-') &&
        token.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      text.insert(begin + 1, "0");
      mended = true;
      break;
    }
    if (time && !clock_seen && (util::ascii_iequals(token, "AM") || util::ascii_iequals(token, "PM"))) {
      clock_seen = true;  // one mark at most
      const auto [time_begin, time_length] = *time;
      if (auto hour = twenty_four_hour(std::string_view(text).substr(time_begin, time_length),
                                       util::ascii_iequals(token, "PM"))) {
        // The mark is blanked with as many spaces first, while `begin` is still right, because the
        // time before it may change length next. `end` then moves by that change: in "6:09:22 PM"
        // the time grows from 7 to 8 characters, so `end` goes from 10 to 11. `token` views the
        // old text and must not be read after these edits.
        text.replace(begin, token.size(), token.size(), ' ');
        text.replace(time_begin, time_length, *hour);
        end = end + hour->size() - time_length;
        mended = true;
      }
    }
    if (!time && token.find(':') != std::string_view::npos) time.emplace(begin, end - begin);
    at = end;
  }
  if (!mended) return std::nullopt;
  return text;
}

std::optional<std::string> angle_words(std::string_view list) {
  std::string out;
  bool changed = false;
  bool quoted = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted) {
      out += c;
      // An escaped character is copied together with its backslash, so an escaped quote does not
      // end the quoted string.
      if (c == '\\' && i + 1 < list.size()) out += list[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    const std::size_t close = c == '<' ? list.find('>', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += c;
      continue;
    }
    const std::string_view inside = list.substr(i + 1, close - i - 1);
    if (inside.find_first_of("<\"") != std::string_view::npos) {  // no angle address starts here
      // Only the "<" is copied and the scan goes on right after it, so a later "<" gets its own
      // try: "<a <b c@d>" becomes "<a <c@d>".
      out += c;
      continue;
    }
    std::string_view address;
    std::size_t words = 0;
    for (std::size_t at = 0; at < inside.size();) {
      const std::size_t begin = inside.find_first_not_of(" \t", at);
      if (begin == std::string_view::npos) break;
      std::size_t end = inside.find_first_of(" \t", begin);
      if (end == std::string_view::npos) end = inside.size();
      const std::string_view word = inside.substr(begin, end - begin);
      ++words;
      const std::size_t a = word.find('@');
      if (a != std::string_view::npos && a > 0 && a + 1 < word.size()) address = word;
      at = end;
    }
    // A single word stays as written, and so do several words with no address among them, so no
    // bracketed text is emptied.
    if (words > 1 && !address.empty()) {
      out.append("<").append(address).append(">");
      changed = true;
    } else {
      out.append(list.substr(i, close - i + 1));
    }
    i = close;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace quillmere::email::header_mends
