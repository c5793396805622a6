// One decoded result row. Columns keep SQLite's storage class exactly; the typed getters accept only the
// classes named for them, so a REAL in an integer column or a BLOB in a text column is a decode error
// rather than a silent conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.hpp"
#include "util/result.hpp"

namespace quillmere::db {

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<Value>& values() const { return values_; }
  const Value& at(std::size_t index) const { return values_.at(index); }

  // The column by name (the first of that name); an error names a missing column.
  Result<const Value*> find(std::string_view column) const;

  // TEXT only (valid UTF-8).
  Result<std::string> text(std::string_view column) const;
  // TEXT or NULL.
  Result<std::optional<std::string>> optional_text(std::string_view column) const;
  // INTEGER only.
  Result<std::int64_t> integer(std::string_view column) const;
  // INTEGER or NULL.
  Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
  // REAL, or an INTEGER taken as its exact number.
  Result<double> real(std::string_view column) const;
  Result<std::optional<double>> optional_real(std::string_view column) const;
  // BLOB only.
  Result<Blob> blob(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

}  // namespace quillmere::db
