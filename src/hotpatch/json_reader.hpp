// The strict JSON reader of the patch records (state file, file manifest, feed). It keeps every member
// of an object in document order (a repeated key is seen, not merged away) and where each value ends, so
// the record readers can name a missing, repeated or mistyped field with its line and column.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/result.hpp"

namespace quillmere::hotpatch::json {

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's token as written
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> items;
  std::size_t line = 1, column = 0;  // just after the value
  Node();
  ~Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
};

// One JSON value with only JSON white space around it.
Result<Node> parse(std::string_view text);

// A record written as an object (fields by name, unknown ones skipped) or as an array of its values in
// declared order (trailing values may be left out).
class Record {
 public:
  // Fails on a listed field that occurs twice, on an array longer than the field list and on anything
  // that is neither object nor array.
  static Result<Record> open(const Node& node, std::string_view record, std::initializer_list<std::string_view> fields);

  // The field's value; null when absent or written as null.
  const Node* find(std::string_view field) const;
  Result<const Node*> require(std::string_view field) const;

  Result<std::string> string(std::string_view field) const;
  Result<std::optional<std::string>> optional_string(std::string_view field) const;
  Result<std::optional<bool>> optional_bool(std::string_view field) const;
  Result<std::uint64_t> u64(std::string_view field) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view field, std::uint64_t max) const;

  const Node& node() const { return *node_; }
  std::string_view name() const { return name_; }

 private:
  const Node* node_ = nullptr;
  std::string name_;
  std::vector<std::pair<std::string, const Node*>> values_;
};

// "invalid type: string \"x\", expected a string at line 1 column 9" and the like.
std::string type_error(const Node& node, std::string_view expected);

}  // namespace quillmere::hotpatch::json
