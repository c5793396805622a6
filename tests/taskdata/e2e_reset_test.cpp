// The test-mode reset and the borderless-window check, through the dispatcher on a real database.
#include "taskdata/e2e_reset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "taskdata/db_location.hpp"
#include "taskdata/window_borderless.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "support/app_database.hpp"
#include "support/manual_clock.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace cmd = quillmere::taskdata;
namespace sql = quillmere::framework::sql;
namespace inv = quillmere::dispatch;
namespace db = quillmere::db;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

// Drives the reset and the borderless check through the same call path the front end uses, on a
// real database in a temporary home. SetUp turns test mode on and builds the application; a test
// that needs data then calls open_database, which sets the pool that the query helpers use, and
// fill_rows after it. The tables listed here are the ones a reset empties. fill_rows also adds
// rows outside them, so that a reset that clears too much is noticed as well.
constexpr const char* kTaskTables[] = {"tasks",         "nodes",          "task_types",     "projects",
                                       "contacts",      "task_tag_assignments", "task_contacts", "task_checklist_items",
                                       "task_attachments", "voice_records", "activity_logs", "reports",
                                       "task_defaults"};

class CommandsOnDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* e2e = std::getenv("QUILLMERE_E2E");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
    // variable changes.
    saved_e2e_ = e2e ? std::optional<std::string>(e2e) : std::nullopt;
    setenv("QUILLMERE_E2E", "1", 1);
    auto registry = std::make_shared<inv::Registry>();
    cmd::register_e2e_reset_commands(*registry);
    cmd::register_borderless_commands(*registry);
    qf::Builder builder;
    // The sql facility supplies the DbInstances state that open_database and the reset tests fetch
    // from the application.
    builder.plugin("sql", sql::facility());
    builder.invoke_handler(inv::handler(registry));
    t_ = quillmere::testing::make_test_app(std::move(builder),
                                           quillmere::testing::minimal_context({quillmere::testing::app_window("main")}));
    ASSERT_TRUE(t_.app);
    t_.backend->fire_ready();
  }
  // Puts the variable back as it was, since the tests change it and later tests in the same
  // process would see it.
  void TearDown() override {
    if (saved_e2e_)
      setenv("QUILLMERE_E2E", saved_e2e_->c_str(), 1);
    else
      unsetenv("QUILLMERE_E2E");
  }

  fs::path config_dir() const { return home_.root() / ".config/com.quillmere.app"; }

  // The test-mode database, opened under its connection key as the front end does.
  void open_database() {
    auto key = cmd::db_connection_string(*t_.app);
    ASSERT_TRUE(key);
    key_ = *key;
    // The e2e part shows that test mode decided the directory. The key is kept because closing and
    // reopening the pool need it.
    ASSERT_EQ(key_, "sqlite:" + (config_dir() / "e2e/quillmere.db").string());
    auto pool = quillmere::testing::load_app_database(*t_.app, *t_.app->state<sql::DbInstances>());
    ASSERT_TRUE(pool);
    pool_ = *pool;
  }

  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = pool_->execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::int64_t count(const std::string& sql) {
    auto r = pool_->query_one(sql);
    EXPECT_TRUE(r && *r) << sql;
    // A failed query gives -1, which no COUNT can return, so the caller's comparison fails too.
    return r && *r ? std::get<std::int64_t>((*r)->at(0)) : -1;
  }
  // An absent key gives no value, so a comparison with an expected text fails instead of matching
  // an empty string.
  std::optional<std::string> app_state(const std::string& key) {
    auto r = pool_->query_one("SELECT value FROM app_state WHERE key = ?", {key});
    if (!r || !*r) return std::nullopt;
    return *(*r)->optional_text("value");
  }

  quillmere::Result<json> call(const std::string& command, json args = json::object()) {
    return t_.backend->call("main", command, std::move(args));
  }

  quillmere::testing::TempHome home_;
  quillmere::testing::TestApp t_;
  std::string key_;
  std::shared_ptr<db::Pool> pool_;
  // Keeps a variable that was not set apart from one set to an empty text; TearDown treats them
  // differently.
  std::optional<std::string> saved_e2e_;
};

class E2eReset : public CommandsOnDatabase {
 protected:
  // Needs an open pool. The task t1 goes in first because later rows refer to it by id.
  void fill_rows() {
    exec("INSERT INTO tasks (id, title) VALUES ('t1', '任务')");
    exec("INSERT INTO nodes (id, task_id) VALUES ('n1', 't1')");
    exec("INSERT INTO task_types (id) VALUES ('ty1')");
    exec("INSERT INTO projects (id) VALUES ('p1')");
    exec("INSERT INTO contacts (id) VALUES ('c1')");
    exec("INSERT INTO task_tag_assignments (id, task_id, tag) VALUES ('a1', 't1', 'tag')");
    exec("INSERT INTO task_contacts (id, task_id, contact_id) VALUES ('tc1', 't1', 'c1')");
    exec("INSERT INTO task_checklist_items (id, task_id) VALUES ('ck1', 't1')");
    exec("INSERT INTO task_attachments (id, task_id) VALUES ('at1', 't1')");
    exec("INSERT INTO voice_records (id) VALUES ('v1')");
    exec("INSERT INTO activity_logs (id) VALUES ('l1')");
    exec("INSERT INTO reports (id) VALUES ('r1')");
    exec("INSERT INTO task_defaults (id) VALUES ('d1')");
    exec("INSERT INTO task_templates (id) VALUES ('tpl1')");  // not a reset table: stays
    exec("INSERT INTO users (id, username, status) VALUES ('someone', 'someone', 'active')");
    // The test user already exists with other values and a creation time of 1, so a reset that
    // leaves an existing row alone is caught.
    exec("INSERT INTO users (id, username, status, created_at) VALUES ('e2e-local', 'old name', 'gone', 1)");
    exec("INSERT INTO user_settings (user_id, key, value) VALUES ('e2e-local', 'theme', 'dark')");
    // These six keys have to disappear. With the three below, nine rows go in and three are
    // expected after a reset.
    for (const char* key : {"session_token", "device_token", "sync_token", "last_sync_at", "last_sync_pull_at",
                            "current_sync_device_id"})
      exec("INSERT INTO app_state (key, value) VALUES (?, 'secret')", {std::string(key)});
    exec("INSERT INTO app_state (key, value) VALUES ('current_user_id', 'someone')");
    exec("INSERT INTO app_state (key, value) VALUES ('server_url', 'https://old.example:1')");
    exec("INSERT INTO app_state (key, value) VALUES ('unrelated', 'kept')");
  }
  std::vector<std::int64_t> row_counts() {
    std::vector<std::int64_t> out;
    // The table name is formatted into the text because SQL cannot bind a name as a parameter. The
    // counts come out in the order of the list.
    for (const char* table : kTaskTables) out.push_back(count(fmt::format("SELECT COUNT(*) FROM {}", table)));
    return out;
  }
};

TEST_F(E2eReset, EmptiesTheTaskTablesAndLogsTheTestUserIn) {
  open_database();
  fill_rows();
  auto r = call("e2e_reset_and_login");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);

  // One zero for each of the 13 names in the list; the number has to change along with it.
  EXPECT_EQ(row_counts(), std::vector<std::int64_t>(13, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_templates"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'someone'"), 1);
  // Equal times above 1 prove that both were set by the reset and that the old creation time did
  // not survive.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'e2e-local' AND username = 'e2e-local' AND status = "
                  "'active' AND created_at = updated_at AND created_at > 1"),
            1);
  // The setting belongs to the test user and is still there although that user's row was
  // rewritten.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_settings"), 1);
  EXPECT_EQ(app_state("current_user_id"), "e2e-local");
  EXPECT_EQ(app_state("server_url"), std::string(cmd::default_sync_server_url()));
  EXPECT_THAT(std::string(cmd::default_sync_server_url()), ::testing::MatchesRegex("https://[^/:]+:[0-9]+/?"));
  EXPECT_EQ(app_state("unrelated"), "kept");
  // Counts what is left: the current user, the server address and the unrelated key, so all six
  // secrets are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_state"), 3);
}

TEST_F(E2eReset, RefusedUnlessTestModeIsExactlyOn) {
  open_database();
  fill_rows();
  const auto before = row_counts();
  // An empty optional stands for an unset variable. The value "1 " with its trailing space would
  // pass a numeric conversion, but the comparison is exact.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>("0"),
                                           std::optional<std::string>("true"), std::optional<std::string>("1 "),
                                           std::optional<std::string>("")}) {
    if (value)
      setenv("QUILLMERE_E2E", value->c_str(), 1);
    else
      unsetenv("QUILLMERE_E2E");
    auto r = call("e2e_reset_and_login");
    ASSERT_FALSE(r) << value.value_or("(unset)");
    EXPECT_EQ(r.error(), "E2E 模式未启用");
  }
  // Compared after all the refusals, so a change made by any one of them would show.
  EXPECT_EQ(row_counts(), before);
  EXPECT_EQ(app_state("current_user_id"), "someone");
  // Read at every call: switching it on later is enough.
  setenv("QUILLMERE_E2E", "1", 1);
  EXPECT_TRUE(call("e2e_reset_and_login"));
}

TEST_F(E2eReset, ConfiguredDirectoryDoesNotMatterAndMissingTablesAreSkipped) {
  // The record has to exist before the database is opened, because the directory is resolved at
  // that point. The key check inside open_database then proves that the recorded one was ignored.
  fs::create_directories(config_dir());
  std::ofstream(config_dir() / "db_config.json")
      << cmd::serialize_db_config(cmd::DbConfig{(home_.root() / "elsewhere").string(), {}, {}});
  open_database();
  fill_rows();
  // Dropped after filling, since fill_rows inserts into both. For the same reason the checks below
  // query single tables instead of calling row_counts, which would fail on the dropped ones.
  exec("DROP TABLE task_defaults");
  exec("DROP TABLE reports");
  auto r = call("e2e_reset_and_login");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_logs"), 0);  // after the missing one
  EXPECT_EQ(app_state("current_user_id"), "e2e-local");
}

TEST_F(E2eReset, WithoutAnOpenPoolNothingChanges) {
  open_database();
  fill_rows();
  // Closes the pool under the key where the reset looks for it. The file and its rows stay on
  // disk.
  ASSERT_TRUE(t_.app->state<sql::DbInstances>()->close(key_));
  auto r = call("e2e_reset_and_login");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据库未连接");
  // Cuts off the seven characters of "sqlite:", leaving the file path. The new pool replaces the
  // closed one, so the helpers can read what the reset left.
  auto reopened = db::Pool::open(key_.substr(7), sql::pool_options(false));
  ASSERT_TRUE(reopened);
  pool_ = *reopened;
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(app_state("current_user_id"), "someone");
}

TEST_F(E2eReset, RepeatedResetEndsTheSameWithTheLaterTime) {
  open_database();
  fill_rows();
  // The function is called directly here because the command takes no clock, and exact times can
  // be checked only with one set by hand.
  quillmere::testing::ManualClock clock(1000);
  ASSERT_TRUE(cmd::e2e_reset_and_login(*t_.app, clock));
  clock.set(2000);
  ASSERT_TRUE(cmd::e2e_reset_and_login(*t_.app, clock));
  // The creation time moves to 2000 as well, so a second reset writes the user anew instead of
  // just touching updated_at.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'e2e-local' AND created_at = 2000 AND updated_at = 2000"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_state WHERE key IN ('current_user_id', 'server_url') AND updated_at = "
                  "2000"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_state"), 3);
}

// ---- set_window_borderless ------------------------------------------------------------------------

TEST_F(CommandsOnDatabase, BorderlessOnlyForThePetWindowAndOnlyWhenItIsOpen) {
  // The label is allowed, so the answer is about the missing window and not about permission.
  auto missing = call("set_window_borderless", {{"label", "agent-pet"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "窗口不存在: agent-pet");

  ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window("agent-pet")));
  // Opened so that its refusal below can come only from the name, which is compared with regard to
  // case.
  ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window("Agent-Pet")));
  auto* pet = t_.backend->find("agent-pet");
  ASSERT_NE(pet, nullptr);
  // A copy of the window's recorded calls, compared after the command.
  const auto calls_before = pet->calls;
  auto ok = call("set_window_borderless", {{"label", "agent-pet"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, nullptr);
  EXPECT_EQ(pet->calls, calls_before);  // nothing is done to the window

  // No window was opened for the last two labels, yet they get the refusal and not the
  // missing-window message, so the name is checked first.
  for (const char* label : {"main", "Agent-Pet", "", " agent-pet"}) {
    auto refused = call("set_window_borderless", {{"label", label}});
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error(), fmt::format("不允许对窗口 {} 设置无边框", label));
  }
  // A missing label is answered as an argument error, which differs from an empty label, refused
  // above by name.
  auto no_label = call("set_window_borderless", json::object());
  ASSERT_FALSE(no_label);
  EXPECT_THAT(no_label.error(), StartsWith("invalid args `label` for command `set_window_borderless`"));
}

}  // namespace
