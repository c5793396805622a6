#include "island/clipboard_classify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "island/clipboard_entry.hpp"
#include "util/ascii.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::island::clipboard::classify {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return util::hex_value(c) >= 0; }

// One UTF-8 character at `i`: its code point and length; an ill-formed sequence reads as U+FFFD.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const util::utf8::Step step = util::utf8::decode(s, i);
  return {step.code_point == util::utf8::kInvalid ? 0xFFFD : static_cast<std::uint32_t>(step.code_point), step.length};
}

// The characters of a text with their byte offsets.
struct Chars {
  std::vector<std::uint32_t> cp;
  std::vector<std::size_t> offset;  // one more than cp: the end
};
Chars split_chars(std::string_view s) {
  Chars c;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    c.cp.push_back(cp);
    c.offset.push_back(i);
    i += len;
  }
  c.offset.push_back(s.size());
  return c;
}

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_white_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    if (util::is_white_space(cp) || is_control(cp)) return true;
    i += len;
  }
  return false;
}

// ---- one-time code ---------------------------------------------------------------------------

const std::vector<std::string_view> kOtpKeywords = {"验证码", "动态码", "动态口令", "校验码", "verification code",
                                                   "one-time code", "otp"};
const std::vector<std::string_view> kOtpDisqualifiers = {"订单号", "订单", "单号", "日期", "年份"};

std::optional<std::string> one_time_code(std::string_view t) {
  const std::string l = util::unicode_lower(t);
  const Chars chars = split_chars(l);
  auto char_index_of = [&](std::size_t byte) {
    return static_cast<std::size_t>(std::lower_bound(chars.offset.begin(), chars.offset.end(), byte) -
                                    chars.offset.begin());
  };
  std::vector<std::size_t> keyword_ends;
  for (std::string_view kw : kOtpKeywords) {
    const bool ascii = static_cast<unsigned char>(kw[0]) < 0x80;
    std::size_t pos = 0;
    while ((pos = l.find(kw, pos)) != std::string::npos) {
      const std::size_t end = pos + kw.size();
      bool counted = true;
      if (ascii) {
        if (pos > 0 && ascii_alnum(l[pos - 1])) counted = false;
        if (end < l.size() && ascii_alnum(l[end])) counted = false;
      }
      if (counted) keyword_ends.push_back(char_index_of(end));
      pos = end;
    }
  }
  if (keyword_ends.empty()) return std::nullopt;

  const std::size_t n = chars.cp.size();
  std::optional<std::size_t> best_distance;
  std::size_t best_start = 0, best_len = 0, ties = 0;
  for (std::size_t i = 0; i < n;) {
    if (!(chars.cp[i] < 0x80 && ascii_digit(static_cast<char>(chars.cp[i])))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && chars.cp[j] < 0x80 && ascii_digit(static_cast<char>(chars.cp[j]))) ++j;
    const std::size_t start = i, len = j - i;
    i = j;
    if (len < 4 || len > 8) continue;
    if (start > 0) {
      std::size_t k = start;
      bool reached_start = true;
      while (k > 0) {
        const std::uint32_t c = chars.cp[k - 1];
        if (util::is_white_space(c) || c == '#' || c == ',' || c == ':' || c == 0xFF1A || c == 0xFF0C) {
          --k;
          continue;
        }
        reached_start = false;
        break;
      }
      if (!reached_start) {
        std::string_view upto = std::string_view(l).substr(0, chars.offset[k]);
        bool dropped = false;
        for (auto word : kOtpDisqualifiers)
          if (upto.ends_with(word)) dropped = true;
        if (dropped) continue;
      }
    }
    std::optional<std::size_t> distance;
    for (std::size_t e : keyword_ends)
      if (e <= start && start - e <= 40 && (!distance || start - e < *distance)) distance = start - e;
    if (!distance) continue;
    if (!best_distance || *distance < *best_distance) {
      best_distance = distance;
      best_start = start;
      best_len = len;
      ties = 1;
    } else if (*distance == *best_distance) {
      ++ties;
    }
  }
  if (!best_distance || ties >= 2) return std::nullopt;
  return std::string(l.substr(chars.offset[best_start], chars.offset[best_start + best_len] - chars.offset[best_start]));
}

// ---- link, phone, path ----------------------------------------------------------------------

std::optional<std::string> link_target(std::string_view t) {
  if (has_white_or_control(t)) return std::nullopt;
  const std::size_t count = char_count(t);
  if (count > 2056) return std::nullopt;
  const std::string a = util::ascii_lower(t);
  if (a.starts_with("http://") || a.starts_with("https://")) {
    std::string_view rest = std::string_view(t).substr(a.find("://") + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (std::none_of(host.begin(), host.end(), ascii_alnum) || count > 2048) return std::nullopt;
    return std::string(t);
  }
  if (a.starts_with("www.")) {
    std::string_view rest = std::string_view(t).substr(4);
    if (!is_domain(rest.substr(0, rest.find_first_of("/?#")))) return std::nullopt;
    std::string href = "https://" + std::string(t);
    if (char_count(href) > 2048) return std::nullopt;
    return href;
  }
  return std::nullopt;
}

bool is_phone(std::string_view t) {
  const std::size_t n = t.size();
  if (n == 11 && t[0] == '1') return t[1] >= '3' && t[1] <= '9' && util::all_ascii_digits(t.substr(2));
  if (n == 12 && (t[0] == '4' || t[0] == '8'))
    return t.substr(1, 3) == "00-" && util::all_ascii_digits(t.substr(4, 3)) && t[7] == '-' && util::all_ascii_digits(t.substr(8, 4));
  if (n != 11 && n != 12) return false;
  if (t[0] != '0') return false;
  const std::size_t dash = t.find('-');
  if (dash != 3 && dash != 4) return false;
  std::string_view after = t.substr(dash + 1);
  if (after.size() != 7 && after.size() != 8) return false;
  return util::all_ascii_digits(t.substr(1, dash - 1)) && util::all_ascii_digits(after);
}

// Non-empty pieces of `s` split at "/" and "\".
std::size_t nonempty_pieces(std::string_view s) {
  std::size_t pieces = 0;
  bool in_piece = false;
  for (char c : s) {
    if (c == '/' || c == '\\') {
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      ++pieces;
    }
  }
  return pieces;
}

bool drive_form(std::string_view s) { return s.size() >= 3 && ascii_letter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/'); }

std::optional<std::string> path_of(std::string_view t) {
  std::string_view s = util::trim_white_space(t);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (util::ascii_lower(s.substr(0, 7)) == "file://") {
    std::string decoded;
    std::string_view rest = s.substr(7);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        decoded += rest[i];
        continue;
      }
      if (i + 2 >= rest.size() || !hex_digit(rest[i + 1]) || !hex_digit(rest[i + 2])) return std::nullopt;
      decoded += static_cast<char>(util::hex_value(rest[i + 1]) * 16 + util::hex_value(rest[i + 2]));
      i += 2;
    }
    if (!util::utf8::valid(decoded) || decoded.find_first_of("\r\n%") != std::string::npos)
      return std::nullopt;
    std::string_view r = decoded;
    r.remove_prefix(std::min(r.find_first_not_of('/'), r.size()));
    if (drive_form(r)) {
      if (!path_chars_valid(r, true)) return std::nullopt;
      return to_backslash_path(r);
    }
    if (nonempty_pieces(r) < 2) return std::nullopt;
    std::string unc = "\\\\" + to_backslash_path(r);
    if (unc.find_first_of("\"*:<>?|") != std::string::npos) return std::nullopt;
    return unc;
  }
  if (s.find('%') != std::string_view::npos || s.size() < 2) return std::nullopt;
  if (s.starts_with("\\\\")) {
    if (nonempty_pieces(s.substr(2)) < 2 || !path_chars_valid(s, false)) return std::nullopt;
    return to_backslash_path(s);
  }
  if (drive_form(s)) {
    if (!path_chars_valid(s, true)) return std::nullopt;
    return to_backslash_path(s);
  }
  return std::nullopt;
}

// ---- colour ----------------------------------------------------------------------------------

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

int round_byte(double v) { return static_cast<int>(std::clamp(std::round(v), 0.0, 255.0)); }

std::optional<ColorMeta> colour_of(std::string_view t) {
  const std::string k = util::ascii_lower(t);
  std::string_view kv = k;
  if (kv.starts_with('#')) {
    std::string_view digits = kv.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), hex_digit)) return std::nullopt;
    auto pair = [&](std::size_t i) { return util::hex_value(digits[i]) * 16 + util::hex_value(digits[i + 1]); };
    switch (digits.size()) {
      case 3:
      case 4: {
        double alpha = digits.size() == 4 ? util::hex_value(digits[3]) * 17 / 255.0 : 1.0;
        return build_color_meta(t, util::hex_value(digits[0]) * 17, util::hex_value(digits[1]) * 17,
                                util::hex_value(digits[2]) * 17, alpha);
      }
      case 6:
      case 8: {
        double alpha = digits.size() == 8 ? pair(6) / 255.0 : 1.0;
        return build_color_meta(t, pair(0), pair(2), pair(4), alpha);
      }
      default: return std::nullopt;
    }
  }
  auto inner = [&](std::size_t prefix) { return kv.substr(prefix, kv.size() - prefix - 1); };
  if (kv.starts_with("rgba(") && kv.size() > 5 && kv.ends_with(')')) {
    auto parts = split_commas(inner(5));
    if (parts.size() != 4) return std::nullopt;
    auto r = parse_color_byte(parts[0]), g = parse_color_byte(parts[1]), b = parse_color_byte(parts[2]);
    auto a = parse_color_number(parts[3], false, 1);
    if (!r || !g || !b || !a) return std::nullopt;
    return build_color_meta(t, *r, *g, *b, *a);
  }
  if (kv.starts_with("rgb(") && kv.ends_with(')')) {
    auto parts = split_commas(inner(4));
    if (parts.size() != 3) return std::nullopt;
    auto r = parse_color_byte(parts[0]), g = parse_color_byte(parts[1]), b = parse_color_byte(parts[2]);
    if (!r || !g || !b) return std::nullopt;
    return build_color_meta(t, *r, *g, *b, 1.0);
  }
  const bool hsla = kv.starts_with("hsla(") && kv.ends_with(')');
  if (hsla || (kv.starts_with("hsl(") && kv.ends_with(')'))) {
    auto parts = split_commas(inner(hsla ? 5 : 4));
    if (parts.size() != (hsla ? 4u : 3u)) return std::nullopt;
    auto h = parse_color_number(parts[0], false, 360);
    auto s = parse_color_number(parts[1], true, 100);
    auto l = parse_color_number(parts[2], true, 100);
    std::optional<double> a = hsla ? parse_color_number(parts[3], false, 1) : std::optional<double>(1.0);
    if (!h || !s || !l || !a) return std::nullopt;
    auto rgb = hsl_to_rgb(*h, *s, *l);
    return build_color_meta(t, rgb[0], rgb[1], rgb[2], *a);
  }
  return std::nullopt;
}

// ---- code ------------------------------------------------------------------------------------

// Counts nesting only; nothing is built, so the test is linear and bounded in memory.
class DepthSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ <= 128; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= 128; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

bool is_sql(std::string_view t) {
  static const std::vector<std::pair<std::vector<std::string_view>, std::vector<std::string_view>>> pairs = {
      {{"select"}, {"from"}},
      {{"insert"}, {"into"}},
      {{"update"}, {"set"}},
      {{"delete"}, {"from"}},
      {{"with"}, {"select"}},
      {{"create", "alter", "drop"}, {"table", "index", "view"}},
  };
  const std::string a = util::ascii_lower(t);
  for (const auto& [first, second] : pairs)
    if (has_keyword_pair(a, first, second)) return true;
  return false;
}

bool is_regex(std::string_view t) {
  if (t.find('\n') != std::string_view::npos || !t.starts_with('/')) return false;
  const std::size_t k = t.rfind('/');
  if (k < 2) return false;
  for (char c : t.substr(k + 1))
    if (std::string_view("gimsuy").find(c) == std::string_view::npos) return false;
  std::string_view body = t.substr(1, k - 1);
  if (body.find_first_of("$()*+.?[\\]^{|}") == std::string_view::npos) return false;
  int paren = 0, bracket = 0, brace = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    switch (body[i]) {
      case '\\': ++i; break;
      case '(': ++paren; break;
      case ')': --paren; break;
      case '[': ++bracket; break;
      case ']': --bracket; break;
      case '{': ++brace; break;
      case '}': --brace; break;
      default: break;
    }
  }
  return paren == 0 && bracket == 0 && brace == 0;
}

bool is_code(std::string_view t) { return is_json_container(t) || is_markup(t) || is_sql(t) || is_regex(t); }

// Whether `kw` stands at `pos` as a whole word.
bool whole_word_at(std::string_view text, std::size_t pos, std::string_view kw) {
  if (text.compare(pos, kw.size(), kw) != 0) return false;
  if (pos > 0 && ascii_alnum(text[pos - 1])) return false;
  const std::size_t end = pos + kw.size();
  return end >= text.size() || !ascii_alnum(text[end]);
}

// The end of the first keyword (in list order) standing at `pos` as a whole word.
std::optional<std::size_t> keyword_at(std::string_view text, std::size_t pos, const std::vector<std::string_view>& kws) {
  for (auto kw : kws)
    if (text[pos] == kw[0] && whole_word_at(text, pos, kw)) return pos + kw.size();
  return std::nullopt;
}

}  // namespace

TextClass classify_text(std::string_view text) {
  const std::string_view t = util::trim_white_space(text);
  if (t.size() > kMaxClassifiedBytes) return PlainText{};
  if (char_count(t) <= 256)
    if (auto code = one_time_code(t)) return OneTimeCode{std::move(*code)};
  if (auto href = link_target(t)) return Link{std::move(*href)};
  if (is_email(t)) return Email{};
  if (is_phone(t)) return Phone{};
  if (auto path = path_of(t)) return Path{std::move(*path)};
  if (!t.empty())
    if (auto colour = colour_of(t)) return Color{std::move(*colour)};
  if (is_code(t)) return Code{};
  return PlainText{};
}

bool is_domain(std::string_view text) {
  if (text.empty() || has_white_or_control(text)) return false;
  std::size_t labels = 0, start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!ascii_alnum(c) && c != '-') return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool is_email(std::string_view text) {
  if (text.size() > 254) return false;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (local.empty() || domain.empty() || local.find('@') != std::string_view::npos) return false;
  if (char_count(local) > 64) return false;
  for (char c : local)
    if (!ascii_alnum(c) && std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) == std::string_view::npos) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  return is_domain(domain);
}

std::optional<std::pair<std::size_t, std::size_t>> find_keyword(std::string_view text, std::size_t start,
                                                                const std::vector<std::string_view>& keywords) {
  for (std::size_t pos = start; pos < text.size();) {
    if (auto end = keyword_at(text, pos, keywords)) return std::make_pair(pos, *end);
    pos += decode_at(text, pos).second;
  }
  return std::nullopt;
}

// Every whole-word occurrence of a first word is paired with the first whole-word occurrence of a
// second word from its end; the pair counts when something other than white space stands between the
// two words or after the second. The first words are met left to right, so the ends asked about only
// grow: each search resumes where the previous one stopped instead of rescanning from every first word
// (a text of "select " repeated would otherwise take quadratic time).
bool has_keyword_pair(std::string_view text, const std::vector<std::string_view>& first,
                      const std::vector<std::string_view>& second) {
  constexpr std::size_t none = std::string_view::npos;
  const std::size_t n = text.size();
  // The first second word at or after a growing position.
  std::size_t second_at = 0, second_end = 0;
  bool second_known = false, second_exhausted = false;
  auto next_second = [&](std::size_t from) -> std::size_t {
    if (second_exhausted) return none;
    if (second_known && second_at >= from) return second_at;
    auto hit = find_keyword(text, from, second);
    if (!hit) {
      second_exhausted = true;
      return none;
    }
    second_known = true;
    second_at = hit->first;
    second_end = hit->second;
    return second_at;
  };
  // The first character other than white space at or after a growing position; one cursor per
  // sequence of questions, each of which only grows.
  struct NonWhite {
    std::string_view text;
    std::size_t at = 0;
    bool known = false;
    std::size_t from(std::size_t p) {
      if (known && at >= p) return at;
      std::size_t i = std::max(p, known ? at : 0);
      while (i < text.size()) {
        auto [cp, len] = decode_at(text, i);
        if (!util::is_white_space(cp)) break;
        i += len;
      }
      known = true;
      at = i;
      return at;
    }
  } between{text}, after{text};
  std::array<bool, 256> starts_first{};
  for (auto kw : first) starts_first[static_cast<unsigned char>(kw[0])] = true;
  for (std::size_t p = 0; p < n; ++p) {
    if (!starts_first[static_cast<unsigned char>(text[p])]) continue;
    auto end = keyword_at(text, p, first);
    if (!end) continue;
    const std::size_t s2 = next_second(*end);
    if (s2 == none) return false;  // no second word after this one, nor after any later one
    if (between.from(*end) < s2 || after.from(second_end) < n) return true;
  }
  return false;
}

bool path_chars_valid(std::string_view path, bool drive) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < path.size(); ++index) {
    auto [cp, len] = decode_at(path, i);
    if (cp == '"' || cp == '*' || cp == '<' || cp == '>' || cp == '?' || cp == '|') return false;
    if (cp == ':' && !(drive && index == 1)) return false;
    i += len;
  }
  return true;
}

std::string to_backslash_path(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::optional<int> parse_color_byte(std::string_view text) {
  std::string_view s = util::trim_white_space(text);
  if (s.empty() || s.size() > 3 || !util::all_ascii_digits(s)) return std::nullopt;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > 255) return std::nullopt;
  return v;
}

std::optional<double> parse_color_number(std::string_view text, bool percent_allowed, double max) {
  std::string_view s = util::trim_white_space(text);
  if (s.empty()) return std::nullopt;
  if (s.ends_with('%')) {
    if (!percent_allowed) return std::nullopt;
    s.remove_suffix(1);
    s = util::trim_white_space(s);  // only its end can change
    if (s.empty()) return std::nullopt;
  }
  if (s.find('%') != std::string_view::npos || s == ".") return std::nullopt;
  std::size_t dots = 0;
  for (char c : s) {
    if (c == '.')
      ++dots;
    else if (!ascii_digit(c))
      return std::nullopt;
  }
  if (dots > 1) return std::nullopt;
  std::string padded(s);
  if (padded.front() == '.') padded.insert(padded.begin(), '0');
  if (padded.back() == '.') padded.push_back('0');
  double v = 0;
  auto r = std::from_chars(padded.data(), padded.data() + padded.size(), v);
  if (r.ec != std::errc() || r.ptr != padded.data() + padded.size()) return std::nullopt;
  if (v < 0 || v > max) return std::nullopt;
  return v;
}

std::array<std::uint8_t, 3> hsl_to_rgb(double h, double s, double l) {
  const double sp = s / 100, lp = l / 100;
  auto channel = [](double v) { return static_cast<std::uint8_t>(round_byte(v * 255)); };
  if (sp == 0) return {channel(lp), channel(lp), channel(lp)};
  const double q = lp < 0.5 ? lp * (1 + sp) : lp + sp - lp * sp;
  const double p = 2 * lp - q;
  const double hp = h / 360;
  auto hue = [&](double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 1.0 / 2) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  return {channel(hue(hp + 1.0 / 3)), channel(hue(hp)), channel(hue(hp - 1.0 / 3))};
}

ColorMeta build_color_meta(std::string_view css, int r, int g, int b, double alpha) {
  const bool show_alpha = std::fabs(alpha - 1) >= DBL_EPSILON;
  std::string alpha_text = fmt::format("{:.3f}", alpha);
  while (alpha_text.ends_with('0')) alpha_text.pop_back();
  if (alpha_text.ends_with('.')) alpha_text.pop_back();
  const int alpha_byte = round_byte(alpha * 255);

  ColorMeta m;
  m.css = std::string(css);
  m.hex = fmt::format("#{:02x}{:02x}{:02x}", r, g, b);
  if (show_alpha) m.hex += fmt::format("{:02x}", alpha_byte);
  m.rgb = show_alpha ? fmt::format("rgba({}, {}, {}, {})", r, g, b, alpha_text) : fmt::format("rgb({}, {}, {})", r, g, b);

  const double rf = r / 255.0, gf = g / 255.0, bf = b / 255.0;
  const double mx = std::max({rf, gf, bf}), mn = std::min({rf, gf, bf});
  const double light = (mx + mn) / 2;
  double hue = 0, sat = 0;
  if (std::fabs(mx - mn) >= DBL_EPSILON) {
    const double d = mx - mn;
    sat = light > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    if (std::fabs(mx - rf) < DBL_EPSILON)
      hue = (gf - bf) / d + (gf < bf ? 6 : 0);
    else if (std::fabs(mx - gf) < DBL_EPSILON)
      hue = (bf - rf) / d + 2;
    else
      hue = (rf - gf) / d + 4;
  }
  auto whole = [](double v) { return static_cast<std::uint64_t>(std::clamp(std::round(v), 0.0, 4294967295.0)); };
  const std::uint64_t hue_deg = whole(hue * 60) % 360, sat_pct = whole(sat * 100), light_pct = whole(light * 100);
  m.hsl = show_alpha ? fmt::format("hsla({}, {}%, {}%, {})", hue_deg, sat_pct, light_pct, alpha_text)
                     : fmt::format("hsl({}, {}%, {}%)", hue_deg, sat_pct, light_pct);
  return m;
}

bool is_json_container(std::string_view t) {
  if (t.empty() || (t[0] != '{' && t[0] != '[')) return false;
  // The parser ends its input at a NUL byte; a JSON text never holds one.
  if (t.find('\0') != std::string_view::npos) return false;
  DepthSax sax;
  try {
    return nlohmann::json::sax_parse(t.begin(), t.end(), &sax, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    return false;
  }
}

// One pass over the text. The next ">" is remembered rather than searched for again from every "<",
// so a text of many unclosed "<a" stays linear.
bool is_markup(std::string_view t) {
  const std::size_t n = t.size();
  constexpr std::size_t none = std::string_view::npos;
  std::size_t next_gt = 0;  // valid for positions <= next_gt; none when no ">" remains
  auto gt_from = [&](std::size_t p) {
    if (next_gt != none && next_gt < p) next_gt = t.find('>', p);
    return next_gt;
  };
  next_gt = t.find('>');
  auto name_char = [](char c) { return ascii_alnum(c) || c == '_' || c == ':'; };
  std::unordered_set<std::string_view> opened, closed;
  bool self_closing = false;
  std::size_t i = 0;
  while (i < n) {
    i = t.find('<', i);
    if (i == none || i + 1 >= n) break;
    const char c = t[i + 1];
    if (c == '?' || c == '!') {
      std::size_t gt = gt_from(i + 2);
      if (gt == none) return false;
      i = gt + 1;
      continue;
    }
    if (c == '/' && i + 2 < n && ascii_letter(t[i + 2])) {
      std::size_t j = i + 2;
      while (j < n && name_char(t[j])) ++j;
      std::string_view name = t.substr(i + 2, j - i - 2);
      std::size_t k = j;
      while (k < n) {
        auto [cp, len] = decode_at(t, k);
        if (!util::is_white_space(cp)) break;
        k += len;
      }
      if (k < n && t[k] == '>') {
        closed.insert(name);
        i = k + 1;
      } else {
        i += 1;
      }
      continue;
    }
    if (ascii_letter(c)) {
      std::size_t j = i + 1;
      while (j < n && name_char(t[j])) ++j;
      std::string_view name = t.substr(i + 1, j - i - 1);
      std::size_t gt = gt_from(j);
      if (gt == none) {
        i += 1;
        continue;
      }
      std::string_view between = t.substr(j, gt - j);
      // White space is removed from its end only.
      while (!between.empty()) {
        std::size_t last = between.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(between[last]) & 0xC0) == 0x80) --last;
        if (!util::is_white_space(decode_at(between, last).first)) break;
        between = between.substr(0, last);
      }
      if (between.ends_with('/'))
        self_closing = true;
      else
        opened.insert(name);
      i = gt + 1;
      continue;
    }
    i += 1;
  }
  if (self_closing) return true;
  for (auto name : opened)
    if (closed.contains(name)) return true;
  return false;
}

Status classify_and_open_text(std::string text, std::string action) {
  TextClass cls = classify_text(util::trim_white_space(text));
  if (std::holds_alternative<Link>(cls))
    return fail(action == "reveal" ? std::string("链接不支持定位") : std::string(kOpenUnsupported));
  if (std::holds_alternative<Email>(cls)) return fail("邮箱请使用写邮件或复制");
  if (const auto* path = std::get_if<Path>(&cls)) {
    struct stat st {};
    if (path->path.find('\0') != std::string::npos || ::stat(path->path.c_str(), &st) != 0)
      return fail("目标不存在或已移动");
    if (action == "open") return fail(std::string(kOpenUnsupported));
    if (action == "reveal") return fail(std::string(kRevealUnsupported));
    return fail(std::string(S_ISDIR(st.st_mode) ? kOpenUnsupported : kRevealUnsupported));
  }
  return fail("该类型不支持打开");
}

}  // namespace quillmere::island::clipboard::classify

namespace quillmere::island::clipboard {

Result<OpenAction> parse_open_action(std::string_view target, std::string_view action) {
  if (action == "open") return OpenAction{OpenAction::Kind::Open, std::string(target)};
  if (action == "reveal") return OpenAction{OpenAction::Kind::Reveal, std::string(target)};
  return fail("未知动作（仅支持 default/open/reveal）");
}

}  // namespace quillmere::island::clipboard
