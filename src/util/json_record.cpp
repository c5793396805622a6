#include "util/json_record.hpp"

#include <fmt/format.h>

namespace quillmere::util::strict_json {

namespace {

Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  if (node.kind != Node::Kind::Number) return fail(type_error(node, expected));
  auto v = to_unsigned(node.text, max);
  if (v) return *v;
  if (v.error() == IntegerFault::NotInteger) return fail(type_error(node, expected));
  return fail(out_of_range(node.text, expected) + at(node.end));
}

}  // namespace

Result<Record> Record::open(const Node& node, std::string_view record, std::initializer_list<std::string_view> fields) {
  Record out;
  out.node_ = &node;
  out.name_ = std::string(record);
  if (node.kind == Node::Kind::Object) {
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
      for (auto field : fields)
        if (field == node.keys[i]) out.values_.emplace_back(node.keys[i], &node.items[i]);
    }
    return out;
  }
  if (node.kind == Node::Kind::Array) {
    if (node.items.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array{}", node.items.size(), at(node.end)));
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
    return fail(fmt::format("invalid length {}, expected {}{}", node_->items.size(), name_, at(node_->end)));
  return fail(fmt::format("missing field `{}`{}", field, at(node_->end)));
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

}  // namespace quillmere::util::strict_json
