#include "util/strict_json.hpp"

#include <charconv>
#include <set>

#include <fmt/format.h>

namespace quillmere::strict_json {

namespace {

class Parser {
 public:
  Parser(std::string_view text, std::string_view record, int max_depth)
      : text_(text), record_(record), max_depth_(max_depth) {}

  Result<Object> run() {
    skip_ws();
    if (at_end()) return fail(here("EOF while parsing a value"));
    if (peek() != '{') {
      auto value = parse_value(0);
      if (!value) return std::unexpected(value.error());
      return fail(here(fmt::format("invalid type: {}, expected {}", describe(*value), record_)));
    }
    ++pos_;
    Object out;
    std::set<std::string, std::less<>> seen;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (at_end()) return fail(here("EOF while parsing an object"));
        if (peek() != '"') return fail(here("key must be a string"));
        auto key = parse_string();
        if (!key) return std::unexpected(key.error());
        if (seen.contains(*key)) return fail(here(fmt::format("duplicate field `{}`", *key)));
        seen.insert(*key);
        skip_ws();
        if (at_end() || peek() != ':') return fail(here("expected `:`"));
        ++pos_;
        skip_ws();
        auto value = parse_value(1);
        if (!value) return std::unexpected(value.error());
        auto [line, column] = line_column();
        out.members.push_back(Member{std::move(*key), std::move(*value), line, column});
        skip_ws();
        if (at_end()) return fail(here("EOF while parsing an object"));
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return fail(here("expected `,` or `}`"));
      }
    }
    skip_ws();
    if (!at_end()) {
      ++pos_;
      return fail(here("trailing characters"));
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++pos_;
  }
  std::pair<std::size_t, std::size_t> line_column() const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return {line, column};
  }
  std::string here(std::string message) const {
    auto [line, column] = line_column();
    return fmt::format("{} at line {} column {}", message, line, column);
  }

  Result<nlohmann::json> parse_value(int depth) {
    if (depth > max_depth_) return fail(here("recursion limit exceeded"));
    skip_ws();
    if (at_end()) return fail(here("EOF while parsing a value"));
    char c = peek();
    if (c == '"') {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    if (c == '{' || c == '[') {
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      nlohmann::json container = c == '{' ? nlohmann::json::object() : nlohmann::json::array();
      skip_ws();
      if (!at_end() && peek() == close) {
        ++pos_;
        return container;
      }
      for (;;) {
        skip_ws();
        std::string key;
        if (c == '{') {
          if (at_end() || peek() != '"') return fail(here("key must be a string"));
          auto k = parse_string();
          if (!k) return std::unexpected(k.error());
          key = std::move(*k);
          // Nested objects are as strict as the top level: a second value must not replace the first.
          if (container.contains(key)) return fail(here(fmt::format("duplicate field `{}`", key)));
          skip_ws();
          if (at_end() || peek() != ':') return fail(here("expected `:`"));
          ++pos_;
        }
        auto v = parse_value(depth + 1);
        if (!v) return v;
        if (c == '{')
          container[key] = std::move(*v);
        else
          container.push_back(std::move(*v));
        skip_ws();
        if (at_end()) return fail(here(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list"));
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == close) {
          ++pos_;
          return container;
        }
        return fail(here(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
    }
    if (text_.substr(pos_, 4) == "null") return pos_ += 4, nlohmann::json(nullptr);
    if (text_.substr(pos_, 4) == "true") return pos_ += 4, nlohmann::json(true);
    if (text_.substr(pos_, 5) == "false") return pos_ += 5, nlohmann::json(false);
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    ++pos_;
    return fail(here("expected value"));
  }

  Result<nlohmann::json> parse_number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    auto digits = [&] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_, ++n;
      return n;
    };
    std::size_t int_start = pos_;
    if (digits() == 0) return fail(here("invalid number"));
    if (pos_ - int_start > 1 && text_[int_start] == '0') return fail(here("invalid number"));
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) return fail(here("invalid number"));
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return fail(here("invalid number"));
    }
    std::string_view token = text_.substr(start, pos_ - start);
    if (integral) {
      if (token.starts_with('-')) {
        std::int64_t v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc() && r.ptr == token.data() + token.size()) return nlohmann::json(v);
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc() && r.ptr == token.data() + token.size()) return nlohmann::json(v);
      }
    }
    double d = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    if (r.ec != std::errc()) return fail(here("number out of range"));
    return nlohmann::json(d);
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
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

  Result<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return fail(here("EOF while parsing a string"));
    std::uint32_t v = 0;
    auto r = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
    if (r.ec != std::errc() || r.ptr != text_.data() + pos_ + 4) return fail(here("invalid escape"));
    pos_ += 4;
    return v;
  }

  Result<std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail(here("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) return fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return fail(here("EOF while parsing a string"));
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00) {
            if (text_.substr(pos_, 2) != "\\u") return fail(here("lone leading surrogate in hex escape"));
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail(here("invalid surrogate pair"));
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return fail(here("lone trailing surrogate in hex escape"));
          }
          put_utf8(out, code);
          break;
        }
        default:
          return fail(here("invalid escape"));
      }
    }
  }

  static std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: return "null";
      case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
      case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
      case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
      case nlohmann::json::value_t::array: return "sequence";
      default: return "map";
    }
  }

 public:
  static std::string describe_value(const nlohmann::json& v) { return describe(v); }

 private:
  std::string_view text_;
  std::string_view record_;
  int max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace

const Member* Object::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

Result<Object> parse_object(std::string_view text, std::string_view record, int max_depth) {
  return Parser(text, record, max_depth).run();
}

std::string type_error(const Member& member, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} at line {} column {}", Parser::describe_value(member.value),
                     expected, member.line, member.column);
}

std::string missing_field(std::string_view key, std::size_t line, std::size_t column) {
  return fmt::format("missing field `{}` at line {} column {}", key, line, column);
}

Result<std::optional<std::string>> optional_string(const Object& object, std::string_view key) {
  const Member* m = object.find(key);
  if (!m || m->value.is_null()) return std::optional<std::string>{};
  if (!m->value.is_string()) return fail(type_error(*m, "a string"));
  return std::optional<std::string>(m->value.get<std::string>());
}

Result<std::optional<std::int64_t>> optional_i64(const Object& object, std::string_view key) {
  const Member* m = object.find(key);
  if (!m || m->value.is_null()) return std::optional<std::int64_t>{};
  if (m->value.is_number_integer()) return std::optional<std::int64_t>(m->value.get<std::int64_t>());
  if (m->value.is_number_unsigned()) {
    auto u = m->value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    return fail(fmt::format("invalid value: integer `{}`, expected i64 at line {} column {}", u, m->line, m->column));
  }
  return fail(type_error(*m, "i64"));
}

std::string write_flat_object(const std::vector<std::pair<std::string, nlohmann::json>>& members) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    out += nlohmann::json(members[i].first).dump();
    out += ": ";
    out += members[i].second.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

}  // namespace quillmere::strict_json
