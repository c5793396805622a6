// The SQL facility through the headless app: the four front-end commands, the preload, and the instance
// map that the native services share.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>

#include "db/temp_dir.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace sql = quillmere::framework::sql;
namespace fs = std::filesystem;
using nlohmann::json;
using quillmere::testing::TempDir;
using quillmere::testing::TempHome;
using namespace std::chrono_literals;

namespace {

// Sends SQL commands through the headless app's backend and checks the JSON answers against the
// files on disk and the shared instance map. The fixture's start() has to run before call(),
// because it builds the app, waits for the preload and fetches the map. Keys are used as given,
// both in the commands and in the map, so a test can load through a command and look up the same
// pool natively. The last group builds the map without an app and uses threads to check how
// loading, removing and closing wait for one another.
constexpr const char* kOwnPage = "quillmere://localhost/index.html?window=main";

class SqlFacility : public ::testing::Test {
 protected:
  // The preload list becomes part of the plugin configuration before the app is built. A test that
  // wants a database preloaded must therefore put the file in place before calling this.
  void start(json preload = json::array()) {
    auto ctx = quillmere::testing::minimal_context();
    ctx.plugins = {{"sql", {{"preload", preload}}}};
    qf::Builder builder;
    builder.plugin("sql", sql::facility());
    t_ = quillmere::testing::make_test_app(std::move(builder), std::move(ctx));
    ASSERT_TRUE(t_.app);
    auto preloaded = t_.app->state<sql::PreloadState>();
    ASSERT_TRUE(preloaded);
    // Without this wait a test could inspect the map while the preload is still running, and an
    // empty key list would prove nothing.
    ASSERT_TRUE(preloaded->done.wait_for(10s));
    instances_ = t_.app->state<sql::DbInstances>();
    ASSERT_TRUE(instances_);
  }

  // The command name is prefixed for the plugin, so "load" is sent as "plugin:sql|load".
  quillmere::Result<json> call(const std::string& command, json args) {
    return t_.backend->call("main", "plugin:sql|" + command, std::move(args), kOwnPage);
  }

  fs::path config_dir() const { return home_.root() / ".config" / "com.quillmere.app"; }

  // Members are destroyed in reverse order, so the map handle and the app go first and both
  // temporary directories outlive them. Moving the directories below the app would remove files
  // under open databases.
  TempHome home_;
  TempDir dir_{"qm-sql"};
  quillmere::testing::TestApp t_;
  std::shared_ptr<sql::DbInstances> instances_;
};

TEST_F(SqlFacility, LoadExecuteSelectAndClose) {
  start();
  const std::string key = "sqlite:" + (dir_ / "front.db").string();
  auto loaded = call("load", {{"db", key}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, key);
  EXPECT_TRUE(fs::exists(dir_ / "front.db"));
  EXPECT_TRUE(instances_->get(key));

  auto created = call("execute", {{"db", key}, {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"}});
  ASSERT_TRUE(created) << created.error();
  // A table creation answers a pair of zeros: no row changed and no row inserted.
  EXPECT_EQ(*created, json::array({0, 0}));

  // The text value holds a NUL, so its length is passed explicitly: two characters of three bytes
  // each, the NUL and "x" make 8. The first integer is the largest signed 64-bit value and the
  // last is the largest unsigned one.
  const json values = json::array({9223372036854775807LL, -1.5, std::string("羽澜\0x", 8), nullptr, true,
                                   json::array({1, 2}), 18446744073709551615ULL});
  // Three placeholder styles share one numbering: ?1 takes 1, $2 is a name that gets the next free
  // number, 2, and the plain marks continue with 3 to 7. Column v has no declared type, so SQLite
  // applies no conversion of its own to the bound values.
  auto inserted = call("execute", {{"db", key},
                                   {"query", "INSERT INTO t (v) VALUES (?1), ($2), (?), (?), (?), (?), (?)"},
                                   {"values", values}});
  ASSERT_TRUE(inserted) << inserted.error();
  // Seven rows went into an empty table, so the change count and the last row id are both 7.
  EXPECT_EQ(*inserted, json::array({7, 7}));

  auto rows = call("select", {{"db", key}, {"query", "SELECT v, typeof(v) AS type FROM t ORDER BY id"}});
  ASSERT_TRUE(rows) << rows.error();
  // Values without an SQLite counterpart change form: true comes back as 1, the array as its JSON
  // text, and the unsigned integer, too large for 64 signed bits, as a real. The text keeps its
  // bytes past the NUL.
  const json expected = json::array({
      {{"v", 9223372036854775807LL}, {"type", "integer"}},
      {{"v", -1.5}, {"type", "real"}},
      {{"v", std::string("羽澜\0x", 8)}, {"type", "text"}},
      {{"v", nullptr}, {"type", "null"}},
      {{"v", 1}, {"type", "integer"}},
      {{"v", "[1,2]"}, {"type", "text"}},
      {{"v", 18446744073709551615.0}, {"type", "real"}},
  });
  EXPECT_EQ(*rows, expected);

  auto blob = call("select", {{"db", key}, {"query", "SELECT x'00ff7f' AS b, 1 AS d, 2 AS d"}});
  ASSERT_TRUE(blob) << blob.error();
  // A blob arrives as an array of byte values. Of two columns with the same name the first wins,
  // so d is 1 and not 2.
  EXPECT_EQ(*blob, json::parse(R"([{"b": [0, 255, 127], "d": 1}])"));

  auto bad = call("select", {{"db", key}, {"query", "SELECT * FROM nowhere"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "(code: 1) no such table: nowhere");

  auto closed = call("close", {{"db", key}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, true);
  EXPECT_FALSE(instances_->get(key));
  // SQLite removes the write-ahead log when the last connection closes in good order, so a
  // leftover file would mean that a connection stayed open.
  EXPECT_FALSE(fs::exists(dir_ / "front.db-wal"));
  auto after = call("select", {{"db", key}, {"query", "SELECT 1"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "database " + key + " is not loaded");
  // Closing a key that isn't loaded answers false instead of an error, unlike a select on it.
  EXPECT_EQ(call("close", {{"db", key}}).value(), false);
}

TEST_F(SqlFacility, InvalidTextInARowFailsTheSelect) {
  start();
  const std::string key = "sqlite:" + (dir_ / "front.db").string();
  ASSERT_TRUE(call("load", {{"db", key}}));
  // The byte ff can't occur in UTF-8, and the cast relabels the blob as text without checking it.
  // The select must fail as a whole, since JSON strings can't carry such bytes.
  auto r = call("select", {{"db", key}, {"query", "SELECT CAST(x'ff41' AS TEXT) AS t"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error decoding column \"t\": text is not valid UTF-8");
}

TEST_F(SqlFacility, RelativeKeyLivesInTheConfigDirAndIsKeptAsGiven) {
  start();
  auto loaded = call("load", {{"db", "sqlite:quillmere.db"}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, "sqlite:quillmere.db");
  EXPECT_TRUE(fs::exists(config_dir() / "quillmere.db"));
  EXPECT_TRUE(instances_->get("sqlite:quillmere.db"));
  // The map is keyed by the text given to load, not by the resolved path, so the absolute spelling
  // of the same file finds nothing.
  EXPECT_FALSE(instances_->get("sqlite:" + (config_dir() / "quillmere.db").string()));
  EXPECT_EQ(instances_->keys(), std::vector<std::string>{"sqlite:quillmere.db"});

  // Loading again answers the open pool, not a second one.
  auto pool = instances_->get("sqlite:quillmere.db");
  ASSERT_TRUE(call("load", {{"db", "sqlite:quillmere.db"}}));
  EXPECT_EQ(instances_->get("sqlite:quillmere.db"), pool);
}

TEST_F(SqlFacility, PreloadNeverCreatesADatabase) {
  start(json::array({"sqlite:quillmere.db"}));
  // The missing file is skipped without an entry in the map, and start() still sees the preload
  // finish.
  EXPECT_TRUE(instances_->keys().empty());
  EXPECT_FALSE(fs::exists(config_dir() / "quillmere.db"));
}

TEST_F(SqlFacility, PreloadOpensAnExistingDatabase) {
  fs::create_directories(config_dir());
  {
    sqlite3* db = nullptr;
    // The file is made with the SQLite API directly, because the preload opens only what already
    // exists. The connection is closed before start() so the app finds a complete file.
    ASSERT_EQ(sqlite3_open((config_dir() / "quillmere.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kept (n INTEGER); INSERT INTO kept VALUES (5)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  start(json::array({"sqlite:quillmere.db"}));
  EXPECT_TRUE(instances_->get("sqlite:quillmere.db"));
  auto rows = call("select", {{"db", "sqlite:quillmere.db"}, {"query", "SELECT n FROM kept"}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, json::parse(R"([{"n": 5}])"));
}

TEST_F(SqlFacility, ArgumentsAreChecked) {
  start();
  const std::string key = "sqlite:" + (dir_ / "a.db").string();
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Each message names the argument and the command, and tells a missing key from a wrong type.
  // The last case passes the type check and fails on the address scheme.
  const std::vector<Case> cases = {
      {"load", json::object(), "invalid args `db` for command `load`: command load missing required key db"},
      {"load", {{"db", 5}}, "invalid args `db` for command `load`: invalid type: number, expected a string"},
      {"execute", {{"db", key}}, "invalid args `query` for command `execute`: command execute missing required key query"},
      {"select", {{"db", key}, {"query", "SELECT 1"}, {"values", "x"}},
       "invalid args `values` for command `select`: invalid type: string, expected a sequence"},
      {"close", {{"db", 1}}, "invalid args `db` for command `close`: invalid type: number, expected a string"},
      {"load", {{"db", "mysql://localhost/x"}}, "不支持的数据库地址: mysql://localhost/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A NUL would shorten the path at the C API and open another file.
  auto nul = call("load", {{"db", "sqlite:" + (dir_ / "b.db").string() + std::string("\0.x", 3)}});
  EXPECT_FALSE(nul);
  // Covers the table above too: neither the refused calls that named a.db nor the NUL path may
  // leave a file behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SqlFacility, CloseWithoutDbClosesEveryPoolForGood) {
  start();
  const std::string a = "sqlite:" + (dir_ / "a.db").string();
  const std::string b = "sqlite:" + (dir_ / "b.db").string();
  ASSERT_TRUE(call("load", {{"db", a}}));
  ASSERT_TRUE(call("load", {{"db", b}}));
  ASSERT_TRUE(call("execute", {{"db", a}, {"query", "CREATE TABLE t (n INTEGER)"}}));
  auto native = instances_->get(a);  // a service's handle, kept across the close
  ASSERT_TRUE(native);

  auto closed = call("close", json::object());
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, true);
  EXPECT_TRUE(instances_->keys().empty());
  for (const char* name : {"a.db-wal", "a.db-shm", "b.db-wal", "b.db-shm"}) EXPECT_FALSE(fs::exists(dir_ / name)) << name;

  // With the file gone, a pool that silently reopened would create it again, so the last check
  // catches that as well as a wrong error.
  fs::remove(dir_ / "a.db");
  auto stale = native->execute("CREATE TABLE u (n INTEGER)");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), quillmere::db::kPoolClosed);
  EXPECT_FALSE(fs::exists(dir_ / "a.db"));
}

// ---- the instance map on its own ---------------------------------------------------------------

TEST(SqlInstances, RemoveHandsThePoolOverOpenAndCloseAllClosesEach) {
  TempDir dir;
  sql::DbInstances map;
  auto a = map.load("sqlite:a", dir / "a.db", sql::pool_options(true));
  auto b = map.load("sqlite:b", dir / "b.db", sql::pool_options(true));
  ASSERT_TRUE(a && b);

  auto removed = map.remove("sqlite:a");
  ASSERT_EQ(removed, *a);
  EXPECT_FALSE(removed->is_closed());  // closing is the caller's step, outside the lock
  EXPECT_FALSE(map.get("sqlite:a"));
  EXPECT_FALSE(map.remove("sqlite:a"));
  removed->close();

  // Only "b" is counted, because removing "a" already took it out of the map.
  EXPECT_EQ(map.close_all(), 1u);
  EXPECT_TRUE((*b)->is_closed());
  EXPECT_TRUE(map.keys().empty());
  EXPECT_FALSE(map.close("sqlite:b"));
}

TEST(SqlInstances, LoadWaitsWhileAFileOperationRuns) {
  TempDir dir;
  sql::DbInstances map;
  // Declared outside the block on purpose: the destructor of a std::async future waits for its
  // task. Inside, it would be destroyed before the guard that the task is waiting for, and the
  // test would hang.
  std::future<quillmere::Result<std::shared_ptr<quillmere::db::Pool>>> loading;
  {
    auto operation = map.begin_file_operation();
    loading = std::async(std::launch::async, [&] { return map.load("sqlite:x", dir / "x.db", sql::pool_options(true)); });
    // A timeout is the expected result: the load is still blocked by the guard, which is released
    // at the end of this block.
    EXPECT_EQ(loading.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(dir / "x.db"));  // nothing opened on the file meanwhile
  }
  auto pool = loading.get();
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(map.get("sqlite:x"), *pool);
}

TEST(SqlInstances, ReadersAreNotBlockedWhileAPoolDrains) {
  TempDir dir;
  sql::DbInstances map;
  ASSERT_TRUE(map.load("sqlite:a", dir / "a.db", sql::pool_options(true)));
  ASSERT_TRUE(map.load("sqlite:b", dir / "b.db", sql::pool_options(true)));
  // The borrowed connection keeps the pool from draining, which holds close_all in its wait until
  // the lease is given up below.
  auto lease = map.get("sqlite:a")->acquire();
  ASSERT_TRUE(lease);

  // Entries must leave the map before their pools are drained. The loop below ends once "a" has
  // gone, although the lease is still out; a map that stayed locked during the drain would block
  // the lookups here, and the lease would never be returned.
  auto closing = std::async(std::launch::async, [&] { return map.close_all(); });
  while (map.get("sqlite:a")) std::this_thread::yield();
  // The map answers while "a" waits for its borrowed connection.
  EXPECT_EQ(closing.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(map.get("sqlite:a"));
  (void)map.keys();
  { auto done = std::move(*lease); }
  EXPECT_EQ(closing.get(), 2u);
  EXPECT_TRUE(map.keys().empty());
}

}  // namespace
