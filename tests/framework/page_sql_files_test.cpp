// What a page's SQL may reach on disk, through the permission check on the headless backend: `load`,
// ATTACH and VACUUM INTO of the shop sessions' cookie jar and the engine's own cookie store are refused
// under every spelling of their path, VACUUM INTO writes only inside the window's file write scope, and
// the front end's own database, its statements and the native side's VACUUM INTO on the same pool work.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/permissions.hpp"
#include "db/temp_dir.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace sql = quillmere::framework::sql;
namespace perm = quillmere::config::permissions;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// A SQLite file holding one login cookie, as the engine keeps it.
void make_cookie_jar(const fs::path& file) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE moz_cookies(name TEXT, value TEXT);"
                         "INSERT INTO moz_cookies VALUES('thor', 'login-secret-0123456789');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

class PageSqlFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    qf::Builder builder;
    builder.plugin("sql", sql::facility(perm::check_sql_file));
    t_ = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    ASSERT_TRUE(t_.app);
    perm::install(*t_.app);
    for (auto label : {"main", "dynamic-island"})
      ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window(label)).has_value());
    ASSERT_TRUE(t_.app->state<sql::PreloadState>()->done.wait_for(10s));
    instances_ = t_.app->state<sql::DbInstances>();

    data_ = home_.root() / ".local/share/com.quillmere.app";  // the data and the local data directory
    shop_jar_ = data_ / "price-monitor/jd-profile/cookies";
    engine_jar_ = data_ / "cookies";
    make_cookie_jar(shop_jar_);
    make_cookie_jar(engine_jar_);
    fs::create_directories(data_ / "notes");
    fs::create_symlink(shop_jar_, data_ / "notes/shop.db");
    fs::create_symlink(engine_jar_, data_ / "notes/engine.db");
    fs::create_symlink(data_ / "price-monitor", data_ / "notes/pm");

    ASSERT_TRUE(call("load", {{"db", kOwn}})) << "the front end's own database";
    ASSERT_TRUE(call("execute", {{"db", kOwn}, {"query", "CREATE TABLE tasks(id INTEGER PRIMARY KEY, title TEXT)"}}));
  }

  quillmere::Result<json> call(const std::string& command, json args, const std::string& label = "main") {
    return t_.backend->call(label, "plugin:sql|" + command, std::move(args));
  }
  std::string error_of(const std::string& command, json args, const std::string& label = "main") {
    auto r = call(command, std::move(args), label);
    return r ? "<answered " + r->dump() + ">" : r.error();
  }
  std::string execute_error(const std::string& query, json values = json::array(), const std::string& label = "main") {
    return error_of("execute", {{"db", kOwn}, {"query", query}, {"values", std::move(values)}}, label);
  }

  // Every spelling of the two denied files: as they are, through a link, with "//", "/./" and "..".
  std::vector<std::string> denied_spellings() const {
    const std::string d = data_.string();
    return {shop_jar_.string(),
            d + "/notes/shop.db",
            d + "/notes/pm/jd-profile/cookies",
            d + "//price-monitor//jd-profile/cookies",
            d + "/./price-monitor/./jd-profile/cookies",
            d + "/notes/../price-monitor/jd-profile/cookies",
            shop_jar_.string() + "-wal",
            engine_jar_.string(),
            d + "/notes/engine.db",
            d + "/.//cookies",
            d + "/notes/../cookies"};
  }

  static constexpr const char* kOwn = "sqlite:quillmere.db";
  quillmere::testing::TempHome home_;
  quillmere::testing::TempDir outside_{"qm-page-sql"};
  quillmere::testing::TestApp t_;
  std::shared_ptr<sql::DbInstances> instances_;
  fs::path data_, shop_jar_, engine_jar_;
};

TEST_F(PageSqlFiles, LoadRefusesEverySpellingOfADeniedFile) {
  for (const auto& path : denied_spellings()) {
    const std::string key = "sqlite:" + path;
    EXPECT_THAT(error_of("load", {{"db", key}}), HasSubstr("refused: forbidden path: ")) << path;
    EXPECT_EQ(instances_->get(key), nullptr) << path;
    EXPECT_THAT(error_of("select", {{"db", key}, {"query", "SELECT value FROM moz_cookies"}}),
                HasSubstr("is not loaded"))
        << path;
  }
  // A relative key lives below the configuration directory; walking up from there is seen through.
  const std::string relative = "sqlite:../../.local/share/com.quillmere.app/price-monitor/jd-profile/cookies";
  EXPECT_THAT(error_of("load", {{"db", relative}}), HasSubstr("refused: forbidden path: ")) << relative;
  EXPECT_EQ(instances_->get(relative), nullptr);
  // The island window, which has the SQL commands too.
  EXPECT_THAT(error_of("load", {{"db", "sqlite:" + shop_jar_.string()}}, "dynamic-island"), HasSubstr("forbidden path"));
  // A database beside the jars that no deny entry names opens as before.
  const std::string notes = "sqlite:" + (data_ / "notes/other.db").string();
  EXPECT_EQ(call("load", {{"db", notes}}), json(notes));
}

TEST_F(PageSqlFiles, AttachRefusesDeniedFilesAndNamesItCannotCheck) {
  for (const auto& path : denied_spellings()) {
    std::string quoted = path;  // no quote characters in these paths
    EXPECT_THAT(execute_error("ATTACH DATABASE '" + quoted + "' AS jar"),
                HasSubstr("may not attach this database file (ATTACH, VACUUM INTO): forbidden path: "))
        << path;
    EXPECT_THAT(error_of("select", {{"db", kOwn}, {"query", "SELECT value FROM jar.moz_cookies"}}),
                HasSubstr("no such table"))
        << path;
  }
  const std::string shop = shop_jar_.string();
  const struct {
    std::string query;
    json values;
    std::string error;
  } refused[] = {
      {"ATTACH ?1 AS jar", {shop}, "the file name must be written out"},
      {"ATTACH 'file:" + shop + "?mode=ro' AS jar", json::array(), "not a plain file path: file:"},
      {"ATTACH '" + data_.string() + "/notes/' || 'shop.db' AS jar", json::array(), "must be written out"},
      // Outside the application directories: ATTACH would create the file there.
      {"ATTACH '" + (outside_ / "new.db").string() + "' AS o", json::array(), "forbidden path: "},
  };
  for (const auto& c : refused) EXPECT_THAT(execute_error(c.query, c.values), HasSubstr(c.error)) << c.query;
  EXPECT_FALSE(fs::exists(outside_ / "new.db"));

  // Inside the window's write scope and in memory, ATTACH works; the island window writes no files.
  const std::string extra = (data_ / "notes/extra.db").string();
  EXPECT_EQ(call("execute", {{"db", kOwn}, {"query", "ATTACH '" + extra + "' AS extra"}}), json::array({0, 0}));
  EXPECT_TRUE(call("execute", {{"db", kOwn}, {"query", "DETACH extra"}}));
  EXPECT_TRUE(call("execute", {{"db", kOwn}, {"query", "ATTACH ':memory:' AS scratch; DETACH scratch"}}));
  EXPECT_THAT(execute_error("ATTACH '" + (data_ / "notes/island.db").string() + "' AS i", json::array(), "dynamic-island"),
              HasSubstr("forbidden path: "));
  // The text main ran is kept prepared on the connection; the island's run of it is checked afresh.
  EXPECT_THAT(execute_error("ATTACH '" + extra + "' AS extra", json::array(), "dynamic-island"),
              HasSubstr("forbidden path: "));
}

TEST_F(PageSqlFiles, VacuumIntoWritesOnlyInsideTheWriteScope) {
  for (const auto& path : denied_spellings())
    EXPECT_THAT(execute_error("VACUUM INTO '" + path + "'"), HasSubstr("forbidden path: ")) << path;
  const fs::path outside = outside_ / "copy.db";
  for (const auto& [query, values] : std::vector<std::pair<std::string, json>>{
           {"VACUUM INTO '" + outside.string() + "'", json::array()},
           {"VACUUM INTO ?1", {outside.string()}},
           {"VACUUM INTO '" + outside_.path().string() + "/' || 'copy.db'", json::array()}})
    EXPECT_THAT(execute_error(query, values), HasSubstr("forbidden path: " + outside.string())) << query;
  EXPECT_FALSE(fs::exists(outside));

  const fs::path inside = data_ / "notes/copy.db";
  EXPECT_TRUE(call("execute", {{"db", kOwn}, {"query", "VACUUM INTO ?1"}, {"values", {inside.string()}}}));
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_THAT(execute_error("VACUUM INTO ?1", {(data_ / "notes/island.db").string()}, "dynamic-island"),
              HasSubstr("forbidden path: "));
  EXPECT_TRUE(call("execute", {{"db", kOwn}, {"query", "VACUUM"}})) << "a plain VACUUM writes no other file";
}

TEST_F(PageSqlFiles, TheFrontEndsOwnStatementsAndTheNativeBackupAreUnaffected) {
  EXPECT_EQ(call("execute", {{"db", kOwn}, {"query", "INSERT INTO tasks(title) VALUES (?1)"}, {"values", {"写周报"}}}),
            json::array({1, 1}));
  EXPECT_EQ(call("select", {{"db", kOwn}, {"query", "SELECT title FROM tasks"}}), json::parse(R"([{"title":"写周报"}])"));

  // The native side runs VACUUM INTO on the same pool, anywhere, as the backup does; the statement it
  // leaves prepared is still checked when a page runs the same text.
  auto pool = instances_->get(kOwn);
  ASSERT_TRUE(pool);
  const fs::path backup = outside_ / "backup.db";
  for (int round = 0; round < 2; ++round) {
    fs::remove(backup);
    ASSERT_TRUE(pool->execute("VACUUM INTO ?1", {quillmere::db::Value(backup.string())})) << round;
    EXPECT_TRUE(fs::exists(backup));
    fs::remove(backup);
    EXPECT_THAT(execute_error("VACUUM INTO ?1", {backup.string()}), HasSubstr("forbidden path: ")) << round;
    EXPECT_FALSE(fs::exists(backup));
  }
  EXPECT_EQ(pool->query("SELECT count(*) AS n FROM tasks")->at(0).at(0), quillmere::db::Value(std::int64_t{1}));
}

}  // namespace
