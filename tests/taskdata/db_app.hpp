// The headless app with the SQL facility and the program's commands, and the task database loaded into
// the facility's instance map under the connection key, as the front end loads it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "taskdata/db_location.hpp"
#include "db/pool.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "dispatch/invoke.hpp"
#include "support/fixture_db.hpp"
#include "support/sql_app.hpp"
#include "support/test_app.hpp"

namespace quillmere::testing {

namespace dbapp {
namespace fs = std::filesystem;
using nlohmann::json;

// What a database file holds, read with a connection of its own (only for files no pool has open).
struct DbFacts {
  std::string integrity;
  std::int64_t tasks = -1;
  std::int64_t nodes = -1;
};

inline DbFacts read_facts(const fs::path& file) {
  DbFacts facts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    facts.integrity = sqlite3_errmsg(db);
    sqlite3_close(db);
    return facts;
  }
  auto scalar = [&](const char* sql, std::string* text, std::int64_t* number) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      if (text) *text = sqlite3_errmsg(db);
      return;
    }
    if (sqlite3_step(st) == SQLITE_ROW) {
      if (text) *text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (number) *number = sqlite3_column_int64(st, 0);
    } else if (text) {
      *text = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  };
  scalar("PRAGMA integrity_check", &facts.integrity, nullptr);
  scalar("SELECT count(*) FROM tasks", nullptr, &facts.tasks);
  scalar("SELECT count(*) FROM nodes", nullptr, &facts.nodes);
  sqlite3_close(db);
  return facts;
}

// Adds `count` tasks (ids prefix-1..count), each with one node.
inline void add_rows(db::Pool& pool, const std::string& prefix, int count) {
  auto r = pool.execute(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
      "INSERT INTO tasks (id, user_id, title, created_at) SELECT ?2 || x, 'local', 'title ' || x, x FROM c;"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
      "INSERT INTO nodes (id, task_id, user_id, node_time) SELECT 'n-' || ?2 || x, ?2 || x, 'local', x FROM c",
      {db::Value(std::int64_t{count}), db::Value(prefix)});
  ASSERT_TRUE(r) << r.error();
}

inline std::int64_t count_tasks(db::Pool& pool) {
  auto row = pool.query_one("SELECT count(*) AS n FROM tasks");
  if (!row || !*row) return -1;
  return (*row)->integer("n").value_or(-1);
}

// A closed database file with the schema and `count` rows.
inline void make_database_file(const fs::path& file, const std::string& prefix, int count) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(make_fixture_db(file));
  auto pool = db::Pool::open(file, framework::sql::pool_options(false));
  ASSERT_TRUE(pool) << pool.error();
  add_rows(**pool, prefix, count);
  (*pool)->close();
}

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Names in `dir` that start with `prefix`.
inline std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The same, without "-wal" and "-shm" files (reading a database leaves them beside it).
inline std::vector<fs::path> databases_starting(const fs::path& dir, const std::string& prefix) {
  auto all = files_starting(dir, prefix);
  std::erase_if(all, [](const fs::path& p) {
    auto name = p.filename().string();
    return name.ends_with("-wal") || name.ends_with("-shm");
  });
  return all;
}

// Lowers the file-size limit for the object's life: a write past it fails with EFBIG, as on a full disk.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered{bytes, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  void (*old_handler)(int) = nullptr;
};

class DbAppTest : public ::testing::Test {
 protected:
  void SetUp() override { start_sql_app(t, instances, {app_window("main")}); }
  // The app's tasks end first: they may use the pools, and the derived fixture's members they report to.
  void TearDown() override {
    if (t.app) t.app->shutdown();
    if (instances) instances->close_all();
  }

  fs::path config_dir() const { return home.root() / ".config/com.quillmere.app"; }
  fs::path db_path() const { return config_dir() / "quillmere.db"; }
  std::string key_of(const fs::path& file) const { return "sqlite:" + file.string(); }
  std::string key() const { return key_of(db_path()); }

  // The task database with `count` rows (the last ones still in the write-ahead log), loaded as the
  // front end loads it.
  std::shared_ptr<db::Pool> load_database(int count = 40) {
    fs::create_directories(config_dir());
    EXPECT_TRUE(make_fixture_db(db_path()));
    auto pool = load(db_path());
    if (pool) add_rows(*pool, "t-", count);
    return pool;
  }
  std::shared_ptr<db::Pool> load(const fs::path& file) {
    auto pool = instances->load(key_of(file), file, framework::sql::pool_options(true));
    EXPECT_TRUE(pool) << pool.error();
    return pool ? *pool : nullptr;
  }

  Result<json> call(const std::string& command, json args = json::object()) {
    return t.backend->call("main", command, std::move(args), "quillmere://localhost/index.html?window=main",
                           std::chrono::seconds(30));
  }

  TempHome home;
  TestApp t;
  std::shared_ptr<framework::sql::DbInstances> instances;
};

}  // namespace dbapp
}  // namespace quillmere::testing
