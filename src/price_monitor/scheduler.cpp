#include "price_monitor/scheduler.hpp"

#include <chrono>

#include <fmt/format.h>

#include "price_monitor/patrol_run.hpp"
#include "price_monitor/schedule.hpp"
#include "price_monitor/state.hpp"
#include "dispatch/boot_flags.hpp"
#include "framework/service.hpp"
#include "util/log.hpp"

namespace quillmere::price_monitor::scheduler {

namespace {


std::optional<std::string> setting(const std::unordered_map<std::string, std::string>& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool sleep_until_or_config_change(const framework::App& app, std::uint64_t generation, std::int64_t until_ms,
                                  framework::Clock& clock, std::stop_token stop) {
  auto state = monitor_state(app);
  for (;;) {
    if (state->generation() != generation) return true;
    const std::int64_t left = until_ms - clock.now_ms();
    // Also after an early wake or a clock step: the rest is waited for.
    if (left <= 0) return false;
    if (!clock.sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, kConfigPoll.count())), stop))
      return false;
  }
}

void patrol_scheduler_task(framework::App app, SchedulerServices s) {
  framework::Clock& clock = *s.clock;
  const auto started = std::chrono::steady_clock::now();
  if (!dispatch::boot_flags::wait_db_ready(app, s.stop)) return;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s.log(fmt::format("[price-monitor] 数据库就绪（等待 {:.1f}s），调度器启动", waited));
  auto state = monitor_state(app);

  while (!s.stop.stop_requested()) {
    // The pool is borrowed for the read only, never held across the wait.
    auto config = [&]() -> Result<std::unordered_map<std::string, std::string>> {
      auto pool = db_pool(app, clock, s.stop);
      if (!pool) return fail(pool.error());
      return load_config(**pool);
    }();
    if (s.stop.stop_requested()) return;
    if (!config) {
      s.log(fmt::format("[price-monitor] 读取调度配置失败: {}，10 分钟后重试", config.error()));
      if (!clock.sleep_for(kConfigRetry, s.stop)) return;
      continue;
    }
    const bool enabled = setting(*config, "enabled") == std::optional<std::string>("true");
    const std::uint64_t generation = state->generation();
    if (!enabled) {
      if (!clock.sleep_for(kDisabledPause, s.stop)) return;
      continue;
    }
    const Plan plan = plan_next(clock.now_ms(), slots_from_config(setting(*config, "patrol_times")));
    s.log("[price-monitor] 下次巡逻: " + format_local_minute(plan.at_ms));
    if (sleep_until_or_config_change(app, generation, plan.at_ms, clock, s.stop)) continue;
    if (s.stop.stop_requested()) return;
    if (!plan.is_slot) continue;

    const std::string date = date_text(local_date_of(clock.now_ms()));
    for (std::string_view code : kPlatforms) {
      const std::string platform(code);
      if (platform == "tb") {
        const int stagger = taobao_stagger_minutes(date);
        s.log(fmt::format("[price-monitor] 淘宝错峰延后 {} 分钟后自动巡逻", stagger));
        if (!clock.sleep_for(std::chrono::minutes(stagger), s.stop)) return;
      }
      const std::int64_t last = state->last_patrol_started_at.with([&](const auto& map) {
        auto it = map.find(platform);
        return it == map.end() ? std::int64_t{0} : it->second;
      });
      const std::int64_t elapsed = clock.now_ms() - last;
      if (last > 0 && elapsed < kPatrolGapMs) {
        const std::int64_t missing = kPatrolGapMs - elapsed;
        s.log(fmt::format("[price-monitor] {}到点但距该平台上次巡逻不足 1 分钟，等满 {} 秒后再巡", platform_name(platform),
                          (missing + 999) / 1000));
        if (!clock.sleep_for(std::chrono::milliseconds(missing), s.stop)) return;
      }
      s.patrol(app, platform, "scheduled");
      if (s.stop.stop_requested()) return;
    }
  }
}

void patrol_scheduler_task(framework::App app) {
  app.manage(std::make_shared<SchedulerControl>());
  auto control = app.state<SchedulerControl>();
  const auto linked = framework::link_stop(app.runtime(), control->stop);
  auto run = [](const framework::App& a, const std::string& platform, const std::string& trigger) {
    (void)patrol::run_patrol(a, platform, trigger);
  };
  patrol_scheduler_task(app, {monitor_state(app)->time(), run, util::log_line, control->stop.get_token()});
}

}  // namespace quillmere::price_monitor::scheduler
