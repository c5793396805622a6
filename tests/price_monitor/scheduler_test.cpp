// The patrol scheduler on a virtual clock and a real database: off by default, the planned slot with the
// day's jitter, JD then Taobao after the day's stagger, the one-minute gap, and a re-plan after a
// configuration change.
#include "price_monitor/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "dispatch/boot_flags.hpp"
#include "price_monitor/schedule.hpp"
#include "price_monitor/state.hpp"
#include "price_monitor/tz_guard.hpp"
#include "support/virtual_clock.hpp"
#include "taskdata/db_app.hpp"

namespace pm = quillmere::price_monitor;
namespace sc = quillmere::price_monitor::scheduler;
namespace qf = quillmere::framework;
using ::testing::ElementsAre;
using quillmere::testing::VirtualClock;

namespace {

constexpr std::int64_t k0800 = 1773014400000;  // 2026-03-09 08:00 in UTC+8; jitter +12, stagger 46

class Scheduler : public quillmere::testing::dbapp::DbAppTest {
 protected:
  void SetUp() override {
    DbAppTest::SetUp();
    pool = load_database(0);
    ASSERT_TRUE(pool);
    quillmere::dispatch::boot_flags::register_flags(*t.app);
    t.app->state<quillmere::dispatch::boot_flags::DbReadyFlag>()->set();
    t.app->manage(std::make_shared<pm::PriceMonitorState>());
    state = t.app->state<pm::PriceMonitorState>();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(pool->execute(sql)) << sql; }
  // Runs the scheduler on this thread until virtual time `until`.
  void run_until(std::int64_t until) {
    clock->actions.emplace(until, [this] { stop.request_stop(); });
    sc::patrol_scheduler_task(*t.app, {clock,
                                       [this](const qf::App&, const std::string& p, const std::string& trigger) {
                                         patrols.push_back(p + " " + trigger + " " + sc::format_local_minute(clock->now));
                                         state->last_patrol_started_at.with([&](auto& m) { m[p] = clock->now; });
                                       },
                                       [this](std::string_view line) { logs.emplace_back(line); }, stop.get_token()});
  }
  std::vector<std::string> plans() {
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.starts_with("[price-monitor] 下次巡逻: ")) out.push_back(l.substr(std::string("[price-monitor] 下次巡逻: ").size()));
    return out;
  }

  quillmere::testing::TzGuard tz{"CST-8"};
  std::shared_ptr<quillmere::db::Pool> pool;
  std::shared_ptr<pm::PriceMonitorState> state;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(k0800);
  std::stop_source stop;
  std::vector<std::string> patrols, logs;
};

TEST_F(Scheduler, OffUnlessEnabledIsExactlyTrue) {
  exec("INSERT INTO price_config (key, value) VALUES ('enabled', 'True')");
  run_until(k0800 + 3 * 3600000LL);
  EXPECT_TRUE(patrols.empty());
  EXPECT_TRUE(plans().empty());
  EXPECT_THAT(logs.front(), ::testing::StartsWith("[price-monitor] 数据库就绪（等待 "));
}

TEST_F(Scheduler, SlotWithJitterThenJdAndStaggeredTaobao) {
  exec("INSERT INTO price_config (key, value) VALUES ('enabled', 'true')");
  // A manual JD patrol 20 s before the slot: the scheduled one waits the missing 40 s.
  clock->actions.emplace(k0800 + 42 * 60000 - 20000,
                         [this] { state->last_patrol_started_at.with([&](auto& m) { m["jd"] = clock->now; }); });
  run_until(k0800 + 2 * 3600000LL);
  ASSERT_GE(plans().size(), 2u);
  EXPECT_EQ(plans()[0], "2026-03-09 08:42");
  EXPECT_THAT(patrols, ElementsAre("jd scheduled 2026-03-09 08:42", "tb scheduled 2026-03-09 09:28"));
  EXPECT_THAT(logs, ::testing::Contains("[price-monitor] 京东到点但距该平台上次巡逻不足 1 分钟，等满 40 秒后再巡"));
  EXPECT_THAT(logs, ::testing::Contains("[price-monitor] 淘宝错峰延后 46 分钟后自动巡逻"));
  EXPECT_EQ(plans()[1], "2026-03-09 12:42");
}

TEST_F(Scheduler, ConfigurationChangeRePlansWithinTwoSeconds) {
  exec("INSERT INTO price_config (key, value) VALUES ('enabled', 'true'), ('patrol_times', '[\"20:30\"]')");
  clock->actions.emplace(k0800 + 600000, [this] {
    exec("UPDATE price_config SET value = '[\"09:00\"]' WHERE key = 'patrol_times'");
    state->config_generation.with([](std::uint64_t& g) { ++g; });
  });
  run_until(k0800 + 60 * 60000);
  EXPECT_THAT(plans(), ElementsAre("2026-03-09 20:42", "2026-03-09 09:12"));
  EXPECT_TRUE(patrols.empty());
}

TEST_F(Scheduler, InvalidSlotsRecheckInSixHours) {
  exec("INSERT INTO price_config (key, value) VALUES ('enabled', 'true'), ('patrol_times', '[\"24:00\"]')");
  run_until(k0800 + 7 * 3600000LL);
  EXPECT_THAT(plans(), ElementsAre("2026-03-09 14:00", "2026-03-09 20:00"));
  EXPECT_TRUE(patrols.empty());
}

TEST_F(Scheduler, UnreadableConfigurationRetriesInTenMinutes) {
  exec("DROP TABLE price_config");
  run_until(k0800 + 25 * 60000);
  const auto failures = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
    return l.starts_with("[price-monitor] 读取调度配置失败: ") && l.ends_with("，10 分钟后重试");
  });
  EXPECT_EQ(failures, 3);
}

}  // namespace
