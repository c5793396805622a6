// The program's small JSON state files: one top-level object whose members are looked up by name, read
// with the strict reader (util/json_reader.hpp: duplicate members at any depth, text after the object,
// empty input and strings that are not UTF-8 are errors; error texts end with "at line L column C") and
// written back byte for byte (util/json_writer.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/result.hpp"

namespace quillmere::util::strict_json {

struct Member {
  std::string key;
  nlohmann::json value;  // nested objects/arrays are kept whole
  std::size_t line = 1, column = 0;  // where the value ends
};

struct Object {
  std::vector<Member> members;
  Position end;  // just after the closing brace, where a missing field is reported
  const Member* find(std::string_view key) const;
};

// Any one value, strictly read, as nlohmann JSON (numbers typed as nlohmann's own parser types them).
Result<nlohmann::json> parse_value(std::string_view text, const Options& options = {});

// Builds one value from a reader's events straight into nlohmann JSON, as parse_value types it: for a
// reader of a record that takes one part of it as a value without a tree in between.
class ValueBuilder final : public Events {
 public:
  // True once a whole value has been built.
  bool done() const { return done_; }
  nlohmann::json take() { return std::move(root_); }

  Status null(Position at) override;
  Status boolean(bool value, Position at) override;
  Status number(std::string_view token, Position at) override;
  Status string(std::string& value, Position at) override;
  Status begin_object(Position at) override;
  Status key(std::string& name, Position at) override;
  Status end_object(Position at) override;
  Status begin_array(Position at) override;
  Status end_array(Position at) override;

 private:
  Status attach(nlohmann::json value);
  std::vector<nlohmann::json> open_;  // containers being built, innermost last
  std::vector<std::string> keys_;     // each open object's key awaiting its value
  nlohmann::json root_;
  bool done_ = false;
};

// `record` names the expected record in type errors ("struct DbConfig"); `max_depth` counts the levels
// of nesting below the top object.
Result<Object> parse_object(std::string_view text, std::string_view record, int max_depth = 64);

// Type errors in the same wording the parser uses, for the caller's own field checks.
std::string type_error(const Member& member, std::string_view expected);
std::string missing_field(std::string_view key, std::size_t line, std::size_t column);

// An integer member as i64: a fraction or exponent (or null) is a type error, a value outside i64 an
// "invalid value".
Result<std::int64_t> i64_value(const Member& member);

// Field readers: absent or null → nothing; a wrong type → the type error.
Result<std::optional<std::string>> optional_string(const Object& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_i64(const Object& object, std::string_view key);

// Pretty-prints a flat object: one "  \"key\": value" line per member, no final line break. Strings are
// written byte for byte.
std::string write_flat_object(const std::vector<std::pair<std::string, nlohmann::json>>& members);

}  // namespace quillmere::util::strict_json
