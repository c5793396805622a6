// Header texts: unfolding, RFC 2047 words, raw parameters and media types.
#include "email/header_text.hpp"

#include <vector>

#include "email/charset.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"

namespace quillmere::email::header_text {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
  return s;
}

// One "=?charset?B|Q?text?=" starting at `at`.
struct Word {
  std::size_t end = 0;
  std::string_view charset;
  char encoding = 0;
  std::string_view payload;
};

bool word_byte(char c) { return c > ' ' && c < 0x7F && c != '?'; }

std::optional<Word> word_at(std::string_view s, std::size_t at) {
  if (s.compare(at, 2, "=?") != 0) return std::nullopt;
  std::size_t p = at + 2;
  const std::size_t charset_start = p;
  while (p < s.size() && word_byte(s[p])) ++p;
  if (p == charset_start || p + 3 > s.size() || s[p] != '?') return std::nullopt;
  Word w;
  w.charset = s.substr(charset_start, p - charset_start);
  w.encoding = s[p + 1];
  if (s[p + 2] != '?' || !(w.encoding == 'B' || w.encoding == 'b' || w.encoding == 'Q' || w.encoding == 'q'))
    return std::nullopt;
  p += 3;
  const std::size_t payload_start = p;
  while (p < s.size() && word_byte(s[p])) ++p;
  if (p + 1 >= s.size() || s[p] != '?' || s[p + 1] != '=') return std::nullopt;
  w.payload = s.substr(payload_start, p - payload_start);
  w.end = p + 2;
  return w;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// B words through the strict decoder: mailers leave out the "=" fill or leave stray bits in the last
// symbol; anything else is a broken word.
std::optional<std::string> decode_b(std::string_view payload) {
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  return util::base64::decode_unfilled(std::string(payload));
}

std::string decode_q(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < payload.size() && hex_value(payload[i + 1]) >= 0 &&
               hex_value(payload[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(payload[i + 1]) * 16 + hex_value(payload[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A word that can be shown: a known charset and a payload that decodes.
struct Decoded {
  std::size_t end = 0;
  std::string charset;  // canonical
  std::string bytes;
};

std::optional<Decoded> decoded_word_at(std::string_view s, std::size_t at) {
  auto w = word_at(s, at);
  if (!w) return std::nullopt;
  auto name = charset::canonical(w->charset);
  if (!name) return std::nullopt;
  Decoded d{w->end, *name, {}};
  if (w->encoding == 'B' || w->encoding == 'b') {
    auto bytes = decode_b(w->payload);
    if (!bytes) return std::nullopt;
    d.bytes = std::move(*bytes);
  } else {
    d.bytes = decode_q(w->payload);
  }
  return d;
}

// The text of the run of encoded words that starts with a decodable word at `at`; `end` is set past its
// last word. Words of one charset are joined as bytes; only white space may stand between words.
std::optional<std::string> decode_run(std::string_view s, std::size_t at, std::size_t& end) {
  auto first = decoded_word_at(s, at);
  if (!first) return std::nullopt;
  std::string out;
  std::string charset_name = std::move(first->charset);
  std::string bytes = std::move(first->bytes);
  end = first->end;
  for (;;) {
    std::size_t next = end;
    while (next < s.size() && is_wsp(s[next])) ++next;
    auto word = next < s.size() ? decoded_word_at(s, next) : std::nullopt;
    if (!word) break;
    if (word->charset != charset_name) {
      out += *charset::convert(bytes, charset_name);
      charset_name = std::move(word->charset);
      bytes.clear();
    }
    bytes += word->bytes;
    end = word->end;
  }
  out += *charset::convert(bytes, charset_name);
  return out;
}

void append_quoted_content(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
}

}  // namespace

std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string decode_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = s.find("=?", i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, at - i));
    std::size_t end = 0;
    if (auto text = decode_run(s, at, end)) {
      out += *text;
      i = end;
    } else {
      out += '=';
      i = at + 1;
    }
  }
  return out;
}

std::string unstructured(std::string_view raw) {
  const std::string text = charset::unlabelled(unfold(raw));
  return decode_words(trim_wsp(text));
}

std::string address_list(std::string_view raw) {
  const std::string s = charset::unlabelled(unfold(raw));
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  int comment = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\' && (quoted || comment > 0) && i + 1 < s.size()) {
      out.append(s, i, 2);
      i += 2;
      continue;
    }
    if (comment > 0) {
      comment += c == '(' ? 1 : c == ')' ? -1 : 0;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      comment = 1;
    } else if (!quoted && is_wsp(c)) {  // white space between words of a phrase is one space
      if (out.empty() || out.back() != ' ') out += ' ';
      ++i;
      continue;
    } else if (c == '=') {
      std::size_t end = 0;
      if (auto text = decode_run(s, i, end)) {
        if (!quoted) out += '"';
        append_quoted_content(out, *text);
        if (!quoted) out += '"';
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<std::string> raw_parameter(std::string_view raw, std::string_view name) {
  const std::string s = unfold(raw);
  std::size_t p = s.find(';');
  while (p != std::string::npos && p < s.size()) {
    ++p;  // past ";"
    const std::size_t attr_end = s.find_first_of("=;", p);
    const std::string_view attr = trim_wsp(std::string_view(s).substr(p, attr_end == std::string::npos ? s.npos : attr_end - p));
    if (attr_end == std::string::npos) return std::nullopt;
    if (s[attr_end] == ';') {
      p = attr_end;
      continue;
    }
    std::size_t v = attr_end + 1;
    while (v < s.size() && is_wsp(s[v])) ++v;
    std::string value;
    if (v < s.size() && s[v] == '"') {
      ++v;
      while (v < s.size() && s[v] != '"') {
        if (s[v] == '\\' && v + 1 < s.size()) ++v;
        value += s[v++];
      }
      p = s.find(';', v);
    } else {
      const std::size_t value_end = s.find(';', v);
      value = trim_wsp(std::string_view(s).substr(v, value_end == std::string::npos ? s.npos : value_end - v));
      p = value_end;
    }
    if (util::ascii_lower(attr) == util::ascii_lower(name)) return value;
  }
  return std::nullopt;
}

std::string parameter_text(std::string_view value) { return decode_words(charset::unlabelled(value)); }

MediaType media_type(std::string_view raw) {
  const std::string s = unfold(raw);
  const std::string_view head = trim_wsp(std::string_view(s).substr(0, s.find(';')));
  MediaType m;
  const std::size_t slash = head.find('/');
  m.type = trim_wsp(head.substr(0, slash));
  if (slash != std::string_view::npos) m.subtype = std::string(trim_wsp(head.substr(slash + 1)));
  return m;
}

}  // namespace quillmere::email::header_text
