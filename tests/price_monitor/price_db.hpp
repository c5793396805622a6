// A real database file with the program's schema, opened as a pool, and small helpers to seed and read
// the price tables.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/temp_dir.hpp"
#include "framework/sql/facility.hpp"
#include "support/fixture_db.hpp"

namespace quillmere::testing {

struct PriceDb {
  PriceDb() {
    path = dir.path() / "quillmere.db";
    EXPECT_TRUE(make_fixture_db(path));
    auto opened = db::Pool::open(path, framework::sql::pool_options(false));
    EXPECT_TRUE(opened) << opened.error();
    if (opened) pool = *opened;
  }
  ~PriceDb() {
    if (pool) pool->close();
  }

  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = pool->execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // The first column of the first row as text ("NULL" for NULL), for compact checks.
  std::string scalar(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto row = pool->query_one(sql, params);
    if (!row) return "error: " + row.error();
    if (!*row) return "no row";
    const db::Value& v = (*row)->at(0);
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
    return "?";
  }
  std::vector<std::string> column(const std::string& sql, const std::vector<db::Value>& params = {}) {
    std::vector<std::string> out;
    auto rows = pool->query(sql, params);
    if (!rows) return {"error: " + rows.error()};
    for (const auto& row : *rows) {
      const db::Value& v = row.at(0);
      if (auto* i = std::get_if<std::int64_t>(&v)) out.push_back(std::to_string(*i));
      else if (auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
      else out.push_back("NULL");
    }
    return out;
  }

  TempDir dir;
  std::filesystem::path path;
  std::shared_ptr<db::Pool> pool;
};

}  // namespace quillmere::testing
