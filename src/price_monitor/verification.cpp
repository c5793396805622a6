#include "price_monitor/verification.hpp"

#include <fmt/format.h>

#include "price_monitor/alerts.hpp"
#include "price_monitor/events.hpp"
#include "price_monitor/patrol_run.hpp"
#include "price_monitor/session.hpp"
#include "price_monitor/session_side.hpp"
#include "util/log.hpp"

namespace quillmere::price_monitor::patrol {

namespace {

using namespace std::chrono_literals;

std::uint64_t generation_of(PriceMonitorState& state, const std::string& platform) {
  return state.verification_generation.with([&](const auto& map) {
    auto it = map.find(platform);
    return it == map.end() ? std::uint64_t{0} : it->second;
  });
}

bool clean(const std::optional<SnapshotPayload>& p) {
  return p && !p->captcha_detected && p->probe_ready && (p->login_ok || p->auth_success_hint);
}

// A recovery patrol runs unless `enabled` is stored and is not "true".
bool recovery_patrol_wanted(const framework::App& app, framework::Clock& clock) {
  auto pool = db_pool(app, clock, app.runtime().stop_token());
  if (!pool) return true;
  auto config = load_config(**pool);
  if (!config) return true;
  auto it = config->find("enabled");
  return it == config->end() || it->second == "true";
}

}  // namespace

void set_session_status(const framework::App& app, const std::string& platform, SessionStatus status) {
  monitor_state(app)->set_status(platform, status);
}

void spawn_verification_poll(const framework::App& app, const std::string& platform) {
  const std::uint64_t generation =
      monitor_state(app)->verification_generation.with([&](auto& map) { return ++map[platform]; });
  util::log_line(fmt::format("[price-monitor] 验证轮询已拉起（代际 {}）: {}", generation, platform));
  app.runtime().spawn([app, platform, generation] { verification_poll_task(app, platform, generation); });
}

void verification_poll_task(const framework::App& app, const std::string& platform, std::uint64_t generation) {
  auto state = monitor_state(app);
  auto clock = state->time();
  const std::stop_token stop = app.runtime().stop_token();
  const std::string label = session_window_label(platform);
  std::uint32_t clean_count = 0;
  bool seen = false;
  for (int cycle = 0; cycle < kVerificationCycles; ++cycle) {
    if (!clock->sleep_for(5s, stop)) return;
    if (generation_of(*state, platform) != generation) return;
    if (!is_blocked(state->status_of(platform))) return;
    if (!find_session_window(app, label)) {
      if (!seen) return;
      util::log_line("[price-monitor] 会话窗口被手动关闭，视为验证完成，补跑巡逻: " + platform);
      recover_session(app, platform);
      return;
    }
    seen = true;
    const std::string id = new_patrol_id("verify");
    std::optional<SnapshotPayload> probe;
    {
      SnapshotWait wait(app, platform, id);
      (void)session::eval_probe(app, platform, id);
      probe = wait.wait(3s);
    }
    clean_count = clean(probe) ? clean_count + 1 : 0;
    if (clean_count > 2) {
      util::log_line(
          fmt::format("[price-monitor] 验证轮询稳定确认完成（连续 {} 轮干净），恢复会话: {}", clean_count, platform));
      recover_session(app, platform);
      return;
    }
  }
  util::log_line("[price-monitor] 验证轮询 30 分钟耗尽，未确认验证完成: " + platform);
  send_system_notification(app, fmt::format("价格监控：{}验证等待已超时", platform_name(platform)),
                           "30 分钟内未能确认验证是否完成。可打开会话窗口重试；或关闭窗口后点「立即巡逻」手动恢复。");
}

void recover_session(const framework::App& app, const std::string& platform) {
  auto state = monitor_state(app);
  if (!state->patrol_lock.is_free()) return;
  auto clock = state->time();
  const std::int64_t now = clock->now_ms();
  const std::int64_t backoff = state->backoff_until.with([&](const auto& map) {
    auto it = map.find(platform);
    return it == map.end() ? std::int64_t{0} : it->second;
  });
  if (backoff > now) {
    schedule_recovery_retry(app, platform, backoff - now);
    return;
  }
  // Tested and taken in one step: of two retries that wake together only one recovers now.
  const std::int64_t wait = state->last_recovery_at.with([&](std::int64_t& last) -> std::int64_t {
    if (now - last < kOneMinuteMs) return last + kOneMinuteMs - now;
    last = now;
    return 0;
  });
  if (wait > 0) {
    schedule_recovery_retry(app, platform, wait);
    return;
  }
  set_session_status(app, platform, SessionStatus::Ok);
  nlohmann::ordered_json changed;
  changed["platform"] = platform;
  changed["status"] = "ok";
  (void)app.emit(kSessionChangedEvent, changed);
  if (recovery_patrol_wanted(app, *clock)) (void)run_patrol(app, platform, "recovery");
}

void schedule_recovery_retry(const framework::App& app, const std::string& platform, std::int64_t delay_ms) {
  util::log_line(fmt::format("[price-monitor] 恢复补跑退避中，约 {} 毫秒后重试: {}", delay_ms, platform));
  app.runtime().spawn([app, platform, delay_ms] { recovery_retry_task(app, platform, delay_ms); });
}

void recovery_retry_task(const framework::App& app, const std::string& platform, std::int64_t delay_ms) {
  auto clock = monitor_state(app)->time();
  if (!clock->sleep_for(std::chrono::milliseconds(delay_ms < 1 ? 0 : delay_ms), app.runtime().stop_token())) return;
  recover_session(app, platform);
}

}  // namespace quillmere::price_monitor::patrol
