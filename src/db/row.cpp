/*
 * Looks up a row's values by column name and returns them as typed C++ values. The getters start
 * with find(), then check which variant alternative the value holds and answer the value or an
 * error built by mismatch(). The optional getters turn NULL into an empty optional inside a
 * successful Result, so a caller can tell it from a decode error.
 */
#include "db/row.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quillmere::db {

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Null: return "NULL";
    case StorageClass::Integer: return "INTEGER";
    case StorageClass::Real: return "REAL";
    case StorageClass::Text: return "TEXT";
    case StorageClass::Blob: return "BLOB";
  }
  return "?";
}

namespace {

// A TEXT value in column age read as INTEGER gives: error decoding column "age": expected INTEGER,
// found TEXT.
std::string mismatch(std::string_view column, std::string_view expected, const Value& v) {
  return fmt::format("error decoding column \"{}\": expected {}, found {}", column, expected,
                     storage_class_name(storage_class(v)));
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

Result<const Value*> Row::find(std::string_view column) const {
  // Stops at the shorter list, so a name without a value counts as missing. Names must match byte
  // for byte. The pointer refers into values_ and must not be used after the row is gone.
  for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    if ((*names_)[i] == column) return &values_[i];
  }
  return fail(fmt::format("no column named \"{}\"", column));
}

Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  auto v = find(column);
  if (!v) return fail(v.error());
  if (std::holds_alternative<std::nullptr_t>(**v)) return std::optional<std::string>{};
  const auto* s = std::get_if<std::string>(*v);
  if (!s) return fail(mismatch(column, "TEXT", **v));
  if (!util::utf8::valid(*s)) return fail(fmt::format("error decoding column \"{}\": text is not valid UTF-8", column));
  return std::optional<std::string>(*s);
}

Result<std::string> Row::text(std::string_view column) const {
  auto v = find(column);
  if (!v) return fail(v.error());
  // NULL is refused here because optional_text() would accept it as an empty optional, leaving the
  // dereference below nothing to read. That call then adds the UTF-8 check.
  if (!std::holds_alternative<std::string>(**v)) return fail(mismatch(column, "TEXT", **v));
  auto s = optional_text(column);
  if (!s) return fail(s.error());
  return std::move(**s);
}

Result<std::optional<std::int64_t>> Row::optional_integer(std::string_view column) const {
  auto v = find(column);
  if (!v) return fail(v.error());
  if (std::holds_alternative<std::nullptr_t>(**v)) return std::optional<std::int64_t>{};
  const auto* i = std::get_if<std::int64_t>(*v);
  if (!i) return fail(mismatch(column, "INTEGER", **v));
  return std::optional<std::int64_t>(*i);
}

Result<std::int64_t> Row::integer(std::string_view column) const {
  auto v = find(column);
  if (!v) return fail(v.error());
  const auto* i = std::get_if<std::int64_t>(*v);
  if (!i) return fail(mismatch(column, "INTEGER", **v));
  return *i;
}

Result<std::optional<double>> Row::optional_real(std::string_view column) const {
  auto v = find(column);
  if (!v) return fail(v.error());
  if (std::holds_alternative<std::nullptr_t>(**v)) return std::optional<double>{};
  if (const auto* d = std::get_if<double>(*v)) return std::optional<double>(*d);
  // An integer 3 reads as 3.0, while the text "3" falls through to the error.
  if (const auto* i = std::get_if<std::int64_t>(*v)) return std::optional<double>(static_cast<double>(*i));
  return fail(mismatch(column, "REAL", **v));
}

Result<double> Row::real(std::string_view column) const {
  auto v = find(column);
  if (!v) return fail(v.error());
  if (std::holds_alternative<std::nullptr_t>(**v)) return fail(mismatch(column, "REAL", **v));
  auto d = optional_real(column);
  if (!d) return fail(d.error());
  return **d;
}

Result<Blob> Row::blob(std::string_view column) const {
  auto v = find(column);
  if (!v) return fail(v.error());
  // An empty blob is a value and succeeds; NULL is a mismatch. The bytes are copied, so the result
  // can outlive the row.
  const auto* b = std::get_if<Blob>(*v);
  if (!b) return fail(mismatch(column, "BLOB", **v));
  return *b;
}

}  // namespace quillmere::db
