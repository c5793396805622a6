#include "hotpatch/json_reader.hpp"

#include <charconv>

#include <fmt/format.h>

namespace quillmere::hotpatch::json {

// Out of line, so the members' vectors of the still incomplete Node are only instantiated here (clang
// refuses them in the class body).
Node::Node() = default;
Node::~Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Node> run() {
    auto value = parse_value(0);
    if (!value) return value;
    skip_ws();
    if (!at_end()) {
      advance();
      return fail(here("trailing characters"));
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() {
    char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;
    }
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) advance();
  }
  std::string here(std::string_view message) const {
    return fmt::format("{} at line {} column {}", message, line_, column_);
  }
  Node finish(Node node) const {
    node.line = line_;
    node.column = column_;
    return node;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    for (std::size_t i = 0; i < word.size(); ++i) advance();
    return true;
  }

  Result<Node> parse_value(int depth) {
    if (depth > kMaxDepth) return fail(here("recursion limit exceeded"));
    skip_ws();
    if (at_end()) return fail(here("EOF while parsing a value"));
    Node node;
    const char c = peek();
    if (c == '"') {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      node.kind = Node::Kind::String;
      node.text = std::move(*s);
      return finish(std::move(node));
    }
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (literal("null")) return finish(std::move(node));
    if (literal("true") || literal("false")) {
      node.kind = Node::Kind::Bool;
      node.boolean = c == 't';
      return finish(std::move(node));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    advance();
    return fail(here("expected value"));
  }

  Result<Node> parse_object(int depth) {
    advance();
    Node node;
    node.kind = Node::Kind::Object;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      return finish(std::move(node));
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail(here("EOF while parsing an object"));
      if (peek() != '"') {
        advance();
        return fail(here("key must be a string"));
      }
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end()) return fail(here("EOF while parsing an object"));
      if (peek() != ':') {
        advance();
        return fail(here("expected `:`"));
      }
      advance();
      auto value = parse_value(depth + 1);
      if (!value) return value;
      node.members.emplace_back(std::move(*key), std::move(*value));
      skip_ws();
      if (at_end()) return fail(here("EOF while parsing an object"));
      char c = peek();
      advance();
      if (c == ',') continue;
      if (c == '}') return finish(std::move(node));
      return fail(here("expected `,` or `}`"));
    }
  }

  Result<Node> parse_array(int depth) {
    advance();
    Node node;
    node.kind = Node::Kind::Array;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      return finish(std::move(node));
    }
    for (;;) {
      auto value = parse_value(depth + 1);
      if (!value) return value;
      node.items.push_back(std::move(*value));
      skip_ws();
      if (at_end()) return fail(here("EOF while parsing a list"));
      char c = peek();
      advance();
      if (c == ',') continue;
      if (c == ']') return finish(std::move(node));
      return fail(here("expected `,` or `]`"));
    }
  }

  Result<Node> parse_number() {
    const std::size_t start = pos_;
    if (peek() == '-') advance();
    auto digits = [&] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') advance(), ++n;
      return n;
    };
    const std::size_t int_start = pos_;
    if (digits() == 0) return fail(here("invalid number"));
    if (pos_ - int_start > 1 && text_[int_start] == '0') return fail(here("invalid number"));
    if (!at_end() && peek() == '.') {
      advance();
      if (digits() == 0) return fail(here("invalid number"));
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return fail(here("invalid number"));
    }
    Node node;
    node.kind = Node::Kind::Number;
    node.text = std::string(text_.substr(start, pos_ - start));
    return finish(std::move(node));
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
    for (int i = 0; i < 4; ++i) advance();
    return v;
  }

  Result<std::string> parse_string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail(here("EOF while parsing a string"));
      auto c = static_cast<unsigned char>(peek());
      advance();
      if (c == '"') return out;
      if (c < 0x20) return fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return fail(here("EOF while parsing a string"));
      char e = peek();
      advance();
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
            advance();
            advance();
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

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1, column_ = 0;
};

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::String: return fmt::format("string \"{}\"", node.text);
    case Node::Kind::Number: {
      bool integral = node.text.find_first_of(".eE") == std::string::npos;
      return fmt::format("{} `{}`", integral ? "integer" : "floating point", node.text);
    }
    case Node::Kind::Array: return "sequence";
    default: return "map";
  }
}

std::string at(const Node& node) { return fmt::format("at line {} column {}", node.line, node.column); }

}  // namespace

Result<Node> parse(std::string_view text) { return Parser(text).run(); }

std::string type_error(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} {}", describe(node), expected, at(node));
}

Result<Record> Record::open(const Node& node, std::string_view record,
                            std::initializer_list<std::string_view> fields) {
  Record out;
  out.node_ = &node;
  out.name_ = std::string(record);
  if (node.kind == Node::Kind::Object) {
    for (const auto& [key, value] : node.members) {
      bool listed = false;
      for (auto field : fields) listed = listed || field == key;
      if (!listed) continue;
      for (const auto& [seen, unused] : out.values_)
        if (seen == key) return fail(fmt::format("duplicate field `{}` {}", key, at(value)));
      out.values_.emplace_back(key, &value);
    }
    return out;
  }
  if (node.kind == Node::Kind::Array) {
    if (node.items.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array {}", node.items.size(), at(node)));
    std::size_t i = 0;
    for (auto field : fields) {
      if (i >= node.items.size()) break;
      out.values_.emplace_back(std::string(field), &node.items[i++]);
    }
    return out;
  }
  return fail(type_error(node, record));
}

const Node* Record::find(std::string_view field) const {
  for (const auto& [key, value] : values_)
    if (key == field) return value->kind == Node::Kind::Null ? nullptr : value;
  return nullptr;
}

Result<const Node*> Record::require(std::string_view field) const {
  for (const auto& [key, value] : values_)
    if (key == field) return value;
  if (node_->kind == Node::Kind::Array)
    return fail(fmt::format("invalid length {}, expected {} {}", node_->items.size(), name_, at(*node_)));
  return fail(fmt::format("missing field `{}` {}", field, at(*node_)));
}

Result<std::string> Record::string(std::string_view field) const {
  auto node = require(field);
  if (!node) return std::unexpected(node.error());
  if ((*node)->kind != Node::Kind::String) return fail(type_error(**node, "a string"));
  return (*node)->text;
}

Result<std::optional<std::string>> Record::optional_string(std::string_view field) const {
  const Node* node = find(field);
  if (node == nullptr) return std::optional<std::string>();
  if (node->kind != Node::Kind::String) return fail(type_error(*node, "a string"));
  return std::optional<std::string>(node->text);
}

Result<std::optional<bool>> Record::optional_bool(std::string_view field) const {
  const Node* node = find(field);
  if (node == nullptr) return std::optional<bool>();
  if (node->kind != Node::Kind::Bool) return fail(type_error(*node, "a boolean"));
  return std::optional<bool>(node->boolean);
}

namespace {
Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  if (node.kind != Node::Kind::Number) return fail(type_error(node, expected));
  if (node.text.find_first_of(".eE") != std::string::npos) return fail(type_error(node, expected));
  if (node.text.starts_with('-'))
    return fail(fmt::format("invalid value: integer `{}`, expected {} {}", node.text, expected, at(node)));
  std::uint64_t v = 0;
  auto r = std::from_chars(node.text.data(), node.text.data() + node.text.size(), v);
  if (r.ec != std::errc() || r.ptr != node.text.data() + node.text.size() || v > max)
    return fail(fmt::format("invalid value: integer `{}`, expected {} {}", node.text, expected, at(node)));
  return v;
}
}  // namespace

Result<std::uint64_t> Record::u64(std::string_view field) const {
  auto node = require(field);
  if (!node) return std::unexpected(node.error());
  return read_unsigned(**node, UINT64_MAX, "u64");
}

Result<std::optional<std::uint64_t>> Record::optional_u64(std::string_view field, std::uint64_t max) const {
  const Node* node = find(field);
  if (node == nullptr) return std::optional<std::uint64_t>();
  auto v = read_unsigned(*node, max, max == UINT32_MAX ? "u32" : "u64");
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

}  // namespace quillmere::hotpatch::json
