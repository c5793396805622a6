// Records read from a strict JSON tree: written as an object (fields by name, unknown ones skipped) or as
// an array of their values in declared order (trailing values may be left out). Errors name the field
// or the record and end with the line and column.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_reader.hpp"
#include "util/result.hpp"

namespace quillmere::util::strict_json {

class Record {
 public:
  // Fails on an array longer than the field list and on anything that is neither object nor array.
  static Result<Record> open(const Node& node, std::string_view record, std::initializer_list<std::string_view> fields);

  // The field's value; null when absent or written as null.
  const Node* find(std::string_view field) const;
  Result<const Node*> require(std::string_view field) const;

  Result<std::string> string(std::string_view field) const;
  Result<std::optional<std::string>> optional_string(std::string_view field) const;
  Result<std::optional<bool>> optional_bool(std::string_view field) const;
  // Integers only, no fraction or exponent; `max` UINT32_MAX names the range "u32".
  Result<std::uint64_t> u64(std::string_view field) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view field, std::uint64_t max) const;

  const Node& node() const { return *node_; }
  std::string_view name() const { return name_; }

 private:
  const Node* node_ = nullptr;
  std::string name_;
  std::vector<std::pair<std::string, const Node*>> values_;
};

}  // namespace quillmere::util::strict_json
