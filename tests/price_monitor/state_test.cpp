// The monitor's small database operations: the current user, the settings table, and the shared pool
// found with a bounded wait on a virtual clock.
#include "price_monitor/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "price_monitor/price_db.hpp"
#include "taskdata/db_app.hpp"

namespace pm = quillmere::price_monitor;
namespace qf = quillmere::framework;
namespace fs = std::filesystem;

namespace {

TEST(CurrentUser, RuleForMissingNullEmptyAndFailingReads) {
  quillmere::testing::PriceDb db;
  EXPECT_EQ(pm::current_user_id(*db.pool), "local");
  db.exec("INSERT INTO app_state (key, value) VALUES ('current_user_id', NULL)");
  EXPECT_EQ(pm::current_user_id(*db.pool), "local");
  db.exec("UPDATE app_state SET value = '' WHERE key = 'current_user_id'");
  EXPECT_EQ(pm::current_user_id(*db.pool), "");
  db.exec("UPDATE app_state SET value = 'u-7' WHERE key = 'current_user_id'");
  EXPECT_EQ(pm::current_user_id(*db.pool), "u-7");
  db.exec("DROP TABLE app_state");
  EXPECT_EQ(pm::current_user_id(*db.pool), "local");
}

TEST(Settings, LoadAndUpsert) {
  quillmere::testing::PriceDb db;
  auto empty = pm::load_config(*db.pool);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(pm::set_config_value(*db.pool, "enabled", "false"));
  ASSERT_TRUE(pm::set_config_value(*db.pool, "enabled", "true"));
  ASSERT_TRUE(pm::set_config_value(*db.pool, "front_end_key", "kept"));
  auto loaded = pm::load_config(*db.pool);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at("enabled"), "true");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM price_config WHERE key = 'enabled'"), "1");
  db.exec("INSERT INTO price_config (key, value) VALUES ('quiet_hours', NULL)");
  EXPECT_FALSE(pm::load_config(*db.pool)->contains("quiet_hours"));
  db.exec("UPDATE price_config SET value = x'00' WHERE key = 'quiet_hours'");
  EXPECT_FALSE(pm::load_config(*db.pool));
  db.exec("DROP TABLE price_config");
  EXPECT_FALSE(pm::load_config(*db.pool));
  EXPECT_FALSE(pm::set_config_value(*db.pool, "k", "v"));
}

class CountingClock final : public qf::Clock {
 public:
  std::int64_t now_ms() override { return now; }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    now += d.count();
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
    return true;
  }
  std::int64_t now = 0;
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

class PoolWait : public quillmere::testing::dbapp::DbAppTest {};

TEST_F(PoolWait, FirstLookupLateOpenAndNever) {
  CountingClock clock;
  fs::create_directories(config_dir());
  ASSERT_TRUE(quillmere::testing::make_fixture_db(db_path()));
  // Never opened: about 30 s, then the fixed text.
  auto none = pm::db_pool(*t.app, clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "price-monitor: 数据库连接池在 30 秒内不可用");
  EXPECT_EQ(clock.sleeps, 30);
  // Opened after 10 s: found by the 11th look-up.
  clock.sleeps = 0;
  clock.on_sleep = [&](int n) {
    if (n == 10) load(db_path());
  };
  auto late = pm::db_pool(*t.app, clock);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(clock.sleeps, 10);
  // Present: no wait at all.
  clock.sleeps = 0;
  EXPECT_TRUE(pm::db_pool(*t.app, clock));
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(PoolWait, KeyErrorFailsAtOnce) {
  CountingClock clock;
  std::ofstream(home.root() / "blocker") << "x";
  setenv("XDG_CONFIG_HOME", (home.root() / "blocker").c_str(), 1);
  auto r = pm::db_pool(*t.app, clock);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "price-monitor: 数据库连接池在 30 秒内不可用");
  EXPECT_EQ(clock.sleeps, 0);
}

}  // namespace
