// Values as SQLite stores them: one of its five storage classes. Used for bound parameters and for the
// columns of decoded rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::db {

using Blob = std::vector<std::uint8_t>;

// nullptr is NULL; bool and the integer types bind as INTEGER (true = 1).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

enum class StorageClass { Null, Integer, Real, Text, Blob };

inline StorageClass storage_class(const Value& v) {
  return static_cast<StorageClass>(v.index());
}

// "NULL", "INTEGER", "REAL", "TEXT", "BLOB": the words used in decode errors.
std::string_view storage_class_name(StorageClass c);

}  // namespace quillmere::db
