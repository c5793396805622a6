// A strict reader for the program's small JSON state files: one top-level object whose members are
// looked up by name. Duplicate members, text after the object and empty input are errors; error texts
// end with "at line L column C" so a user can find the fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace quillmere::strict_json {

struct Member {
  std::string key;
  nlohmann::json value;  // nested objects/arrays are kept whole
  std::size_t line = 1, column = 0;  // where the value ends
};

struct Object {
  std::vector<Member> members;
  const Member* find(std::string_view key) const;
};

// `record` names the expected record in type errors ("struct DbConfig").
Result<Object> parse_object(std::string_view text, std::string_view record, int max_depth = 64);

// Type errors in the same wording the parser uses, for the caller's own field checks.
std::string type_error(const Member& member, std::string_view expected);
std::string missing_field(std::string_view key, std::size_t line, std::size_t column);

// Field readers: absent or null → nothing; a wrong type → the type error.
Result<std::optional<std::string>> optional_string(const Object& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_i64(const Object& object, std::string_view key);

// Pretty-prints a flat object: one "  \"key\": value" line per member, no final line break.
std::string write_flat_object(const std::vector<std::pair<std::string, nlohmann::json>>& members);

}  // namespace quillmere::strict_json
