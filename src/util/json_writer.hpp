// The JSON writer of the program's files. Strings are written as the bytes they hold: quote, backslash
// and control characters escaped, every other byte as it is. It never replaces a byte with U+FFFD and
// never throws, so a record always reaches its file unchanged (the reader refuses what is not UTF-8).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::util::strict_json {

// `bytes` as a JSON string literal, appended to `out`.
void append_string(std::string& out, std::string_view bytes);

// `value` written compactly ({"a":1,"b":[true,null]}), its strings by append_string.
void append_value(std::string& out, const nlohmann::json& value);
void append_value(std::string& out, const nlohmann::ordered_json& value);

template <class Json>
std::string write_value(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace quillmere::util::strict_json
