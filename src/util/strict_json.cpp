#include "util/strict_json.hpp"

#include <charconv>

#include <fmt/format.h>

namespace quillmere::util::strict_json {

namespace {

// A tree value as nlohmann JSON: integers as i64 or u64 where they fit, other numbers as doubles.
Result<nlohmann::json> to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return nlohmann::json(nullptr);
    case Node::Kind::Bool: return nlohmann::json(node.boolean);
    case Node::Kind::String: return nlohmann::json(node.text);
    case Node::Kind::Number: {
      // As nlohmann's own parser: unsigned unless negative, a double when no integer holds it.
      if (auto u = to_unsigned(node.text, UINT64_MAX)) return nlohmann::json(*u);
      if (auto i = to_signed(node.text, INT64_MIN, INT64_MAX)) return nlohmann::json(*i);
      double d = 0;
      auto r = std::from_chars(node.text.data(), node.text.data() + node.text.size(), d);
      if (r.ec != std::errc()) return fail("number out of range" + at(node.end));
      return nlohmann::json(d);
    }
    case Node::Kind::Array:
    case Node::Kind::Object: {
      nlohmann::json out = node.kind == Node::Kind::Array ? nlohmann::json::array() : nlohmann::json::object();
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto item = to_json(node.items[i]);
        if (!item) return item;
        if (node.kind == Node::Kind::Array)
          out.push_back(std::move(*item));
        else
          out[node.keys[i]] = std::move(*item);
      }
      return out;
    }
  }
  return nlohmann::json(nullptr);
}

// The description of a kept value, in the reader's words.
Node as_node(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean: n.kind = Node::Kind::Bool, n.boolean = v.get<bool>(); break;
    case nlohmann::json::value_t::string: n.kind = Node::Kind::String, n.text = v.get<std::string>(); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: n.kind = Node::Kind::Number, n.text = v.dump(); break;
    case nlohmann::json::value_t::array: n.kind = Node::Kind::Array; break;
    default: n.kind = Node::Kind::Object; break;
  }
  return n;
}

}  // namespace

const Member* Object::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

Result<nlohmann::json> parse_value(std::string_view text, const Options& options) {
  ValueBuilder builder;
  if (auto read_ok = read(text, builder, options); !read_ok) return fail(read_ok.error());
  return builder.take();
}

Status ValueBuilder::null(Position) { return attach(nlohmann::json(nullptr)); }
Status ValueBuilder::boolean(bool value, Position) { return attach(nlohmann::json(value)); }
Status ValueBuilder::number(std::string_view token, Position at) {
  // As nlohmann's own parser: unsigned unless negative, a double when no integer holds it.
  if (auto u = to_unsigned(token, UINT64_MAX)) return attach(nlohmann::json(*u));
  if (auto i = to_signed(token, INT64_MIN, INT64_MAX)) return attach(nlohmann::json(*i));
  double d = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec != std::errc()) return fail("number out of range" + strict_json::at(at));
  return attach(nlohmann::json(d));
}
Status ValueBuilder::string(std::string& value, Position) { return attach(nlohmann::json(std::move(value))); }
Status ValueBuilder::begin_object(Position) {
  open_.emplace_back(nlohmann::json::value_t::object);
  return {};
}
Status ValueBuilder::key(std::string& name, Position) {
  keys_.push_back(std::move(name));
  return {};
}
Status ValueBuilder::end_object(Position) {
  nlohmann::json done = std::move(open_.back());
  open_.pop_back();
  return attach(std::move(done));
}
Status ValueBuilder::begin_array(Position) {
  open_.emplace_back(nlohmann::json::value_t::array);
  return {};
}
Status ValueBuilder::end_array(Position at) { return end_object(at); }

Status ValueBuilder::attach(nlohmann::json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    done_ = true;
  } else if (open_.back().is_array()) {
    open_.back().push_back(std::move(value));
  } else {
    // A key allowed to repeat keeps its last value, as the tree's conversion does.
    open_.back()[std::move(keys_.back())] = std::move(value);
    keys_.pop_back();
  }
  return {};
}

Result<Object> parse_object(std::string_view text, std::string_view record, int max_depth) {
  Options options;
  options.max_depth = max_depth + 1;
  auto root = read_tree(text, options);
  if (!root) return fail(root.error());
  if (root->kind != Node::Kind::Object) return fail(type_error(*root, record));
  Object out;
  out.end = root->end;
  out.members.reserve(root->items.size());
  for (std::size_t i = 0; i < root->items.size(); ++i) {
    auto value = to_json(root->items[i]);
    if (!value) return fail(value.error());
    const Position end = root->items[i].end;
    out.members.push_back(Member{std::move(root->keys[i]), std::move(*value), end.line, end.column});
  }
  return out;
}

std::string type_error(const Member& member, std::string_view expected) {
  Node node = as_node(member.value);
  node.end = Position{member.line, member.column};
  return strict_json::type_error(node, expected);
}

std::string missing_field(std::string_view key, std::size_t line, std::size_t column) {
  return fmt::format("missing field `{}`{}", key, at(Position{line, column}));
}

Result<std::optional<std::string>> optional_string(const Object& object, std::string_view key) {
  const Member* m = object.find(key);
  if (!m || m->value.is_null()) return std::optional<std::string>{};
  if (!m->value.is_string()) return fail(type_error(*m, "a string"));
  return std::optional<std::string>(m->value.get<std::string>());
}

Result<std::int64_t> i64_value(const Member& m) {
  if (m.value.is_number_unsigned()) {
    const auto u = m.value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return fail(out_of_range(m.value.dump(), "i64") + at(Position{m.line, m.column}));
    return static_cast<std::int64_t>(u);
  }
  if (m.value.is_number_integer()) return m.value.get<std::int64_t>();
  return fail(type_error(m, "i64"));
}

Result<std::optional<std::int64_t>> optional_i64(const Object& object, std::string_view key) {
  const Member* m = object.find(key);
  if (!m || m->value.is_null()) return std::optional<std::int64_t>{};
  auto v = i64_value(*m);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

std::string write_flat_object(const std::vector<std::pair<std::string, nlohmann::json>>& members) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    append_string(out, members[i].first);
    out += ": ";
    append_value(out, members[i].second);
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

}  // namespace quillmere::util::strict_json
