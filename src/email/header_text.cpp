// Header texts: unfolding, RFC 2047 words, raw parameters and media types.
#include "email/header_text.hpp"

#include <vector>

#include "email/charset.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"

namespace quillmere::email::header_text {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// Header white space is blanks and tabs only.
std::string_view trim_wsp(std::string_view s) { return util::trim_ascii(s, " \t"); }

// One "=?charset?B|Q?text?=" starting at `at`.
struct Word {
  std::size_t end = 0;
  std::string_view charset;
  char encoding = 0;
  std::string_view payload;
};

bool word_byte(char c) { return c > ' ' && c < 0x7F && c != '?'; }

// A payload byte: 8-bit bytes too, which old mailers write raw inside Q words; they belong to the word's
// charset like the ones written as "=XX".
bool payload_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > ' ' && b != 0x7F && c != '?';
}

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
  while (p < s.size() && payload_byte(s[p])) ++p;
  if (p + 1 >= s.size() || s[p] != '?' || s[p + 1] != '=') return std::nullopt;
  w.payload = s.substr(payload_start, p - payload_start);
  w.end = p + 2;
  return w;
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
    } else if (c == '=' && i + 2 < payload.size() && util::hex_value(payload[i + 1]) >= 0 &&
               util::hex_value(payload[i + 2]) >= 0) {
      out += static_cast<char>(util::hex_value(payload[i + 1]) * 16 + util::hex_value(payload[i + 2]));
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
  Decoded d{w->end, {}, {}};
  if (w->encoding == 'B' || w->encoding == 'b') {
    auto bytes = decode_b(w->payload);
    if (!bytes) return std::nullopt;
    d.bytes = std::move(*bytes);
  } else {
    d.bytes = decode_q(w->payload);
  }
  if (auto name = charset::canonical(w->charset)) d.charset = std::move(*name);
  else if (util::is_ascii(d.bytes)) d.charset = "US-ASCII";  // an unknown label says nothing about ASCII
  else return std::nullopt;
  return d;
}

// The text of the run of encoded words that starts with a decodable word at `at`; `end` is set past its
// last word. Words of one charset are joined as bytes; only white space may stand between words.
std::optional<std::string> decode_run(std::string_view s, std::size_t at, std::size_t& end,
                                      const std::optional<std::string>& declared) {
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
      out += *charset::convert(bytes, charset_name, declared);
      charset_name = std::move(word->charset);
      bytes.clear();
    }
    bytes += word->bytes;
    end = word->end;
  }
  out += *charset::convert(bytes, charset_name, declared);
  return out;
}

// A value cut into the text between encoded-word runs (`run` false, its raw bytes) and the runs
// (`run` true, the raw bytes and the decoded text). Words are found on the raw bytes, so 8-bit bytes
// inside a word are read by the word's charset, not by the rule for unlabelled text.
struct Piece {
  bool run = false;
  std::string_view raw;
  std::string decoded;
};

std::vector<Piece> pieces(std::string_view s, const std::optional<std::string>& declared) {
  std::vector<Piece> out;
  std::size_t text_start = 0;
  for (std::size_t at = s.find("=?"); at != std::string_view::npos; at = s.find("=?", at)) {
    std::size_t end = 0;
    auto text = decode_run(s, at, end, declared);
    if (!text) {
      ++at;
      continue;
    }
    if (at > text_start) out.push_back({false, s.substr(text_start, at - text_start), {}});
    out.push_back({true, s.substr(at, end - at), std::move(*text)});
    text_start = at = end;
  }
  if (text_start < s.size()) out.push_back({false, s.substr(text_start), {}});
  return out;
}

// The text between the runs read as one text by the unlabelled rule; nothing when it is ASCII.
std::optional<std::string> between_reading(const std::vector<Piece>& parts,
                                           const std::optional<std::string>& declared) {
  std::string between;
  for (const Piece& p : parts)
    if (!p.run) between += p.raw;
  if (util::is_ascii(between)) return std::nullopt;
  return charset::unlabelled_reading(between, declared);
}

// ASCII text stays as it is, but for NUL bytes, which no shown text carries.
std::string read_text(const Piece& p, const std::optional<std::string>& reading) {
  if (reading) return charset::read_as(p.raw, *reading);
  std::string text(p.raw);
  std::erase(text, '\0');
  return text;
}

// Runs decoded, the text between them read.
std::string shown(std::string_view s, const std::optional<std::string>& declared) {
  const std::vector<Piece> parts = pieces(s, declared);
  const auto reading = between_reading(parts, declared);
  std::string out;
  out.reserve(s.size());
  for (const Piece& p : parts) out += p.run ? p.decoded : read_text(p, reading);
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
  for (const Piece& p : pieces(s, std::nullopt)) out += p.run ? std::string_view(p.decoded) : p.raw;
  return out;
}

std::string unstructured(std::string_view raw, const std::optional<std::string>& declared) {
  return shown(trim_wsp(unfold(raw)), declared);
}

std::string address_list(std::string_view raw, const std::optional<std::string>& declared) {
  // The text between runs read first, so that a backslash or quote inside a Big5 or GBK character is
  // no syntax; a run with 8-bit bytes is carried on as one UTF-8 word of its text.
  const std::string unfolded = unfold(raw);
  const std::vector<Piece> parts = pieces(unfolded, declared);
  const auto reading = between_reading(parts, declared);
  std::string s;
  s.reserve(unfolded.size());
  for (const Piece& p : parts) {
    if (!p.run) s += read_text(p, reading);
    else if (util::is_ascii(p.raw)) s += p.raw;
    else s += "=?UTF-8?B?" + util::base64::encode(p.decoded) + "?=";
  }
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
      if (auto text = decode_run(s, i, end, declared)) {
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

std::string parameter_text(std::string_view value, const std::optional<std::string>& declared) {
  return shown(value, declared);
}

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
