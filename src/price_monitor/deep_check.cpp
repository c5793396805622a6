// The deep price check, the manual patrol and the login watch: short roads through the session window,
// the patrol run and the classification.
#include <cstdio>

#include <fmt/format.h>

#include "price_monitor/commands.hpp"
#include "price_monitor/patrol_run.hpp"
#include "price_monitor/session.hpp"
#include "price_monitor/state.hpp"

namespace quillmere::price_monitor::commands {

using json = nlohmann::ordered_json;

namespace {

using namespace std::chrono_literals;

// Rounds up, so the user is never told too short a wait: 1 ms and 1000 ms give 1, 1001 ms gives 2.
std::int64_t seconds_up(std::int64_t ms) { return (ms + 999) / 1000; }

// Missing prices are written as null rather than left out, so the front end finds the same keys in
// every answer.
json deep_json(const patrol::DeepResult& deep) {
  json out;
  out["itemId"] = deep.item_id;
  out["payableTotalCents"] = deep.payable_total_cents ? json(*deep.payable_total_cents) : json(nullptr);
  out["itemPriceCents"] = deep.item_price_cents ? json(*deep.item_price_cents) : json(nullptr);
  out["promotions"] = deep.promotions;
  out["pageUrl"] = deep.page_url;
  return out;
}

// Works like state_of in commands.cpp: a command that comes before the boot task registers the
// state, and only the caller whose manage call took effect installs the session part.
std::shared_ptr<PriceMonitorState> state_or_new(const framework::App& app) {
  if (!app.state<PriceMonitorState>() && app.manage(std::make_shared<PriceMonitorState>())) session::install(app);
  return monitor_state(app);
}

}  // namespace

Result<json> price_deep_check(const framework::App& app, const std::string& platform, const std::string& item_id,
                              const std::string& sku_id) {
  if (!is_platform(platform)) return fail("不支持的平台: " + platform);
  auto state = state_or_new(app);
  // Taken without waiting and held until the function returns, so the page load, the wait and the
  // classification all finish before another holder of the lock can start.
  auto permit = state->patrol_lock.try_take();
  if (!permit) return fail("已有巡逻或深度查价正在进行，请稍后再试");
  if (platform != "jd") return fail("淘宝深度查价暂不支持（一期仅京东），后续版本开放");
  if (auto [holds, left] = patrol::last_patrol_started_at(app, platform); holds)
    return fail(fmt::format("距上次巡逻不足 1 分钟（还需约 {} 秒），稍后再试", seconds_up(left)));
  if (!patrol::read_login_identity(app)) return fail("登录身份尚未就绪（登录状态恢复中），请稍后再试");
  auto clock = state->time();
  const std::int64_t started = clock->now_ms();
  // Recorded before the page is loaded, so a check that later fails or times out still counts as a
  // start.
  state->last_patrol_started_at.with([&](auto& map) { map[platform] = started; });
  (void)session::show_session_window(app, platform);

  const std::string id = patrol::new_patrol_id("deep");
  std::optional<SnapshotPayload> snapshot;
  {
    // The wait is set up before the navigation, so a snapshot that arrives quickly is not missed.
    // The inner block ends it before the classification begins.
    patrol::SnapshotWait wait(app, platform, id);
    if (auto sent = session::navigate_with_task(app, platform, session::cart_url(platform),
                                                session::to_json(session::deep_task(id, sku_id)));
        !sent)
      return fail(sent.error());
    snapshot = wait.wait(90s);
  }
  if (!snapshot) return fail("深度查价超时（90 秒），已中止。可稍后重试");
  auto result = patrol::process_patrol_snapshot(app, *snapshot, item_id, platform, "manual", started, *clock);
  // Only a stored deep snapshot fills deep. A blocked session, a parse failure or a database error
  // leaves it empty, and the report's message becomes the error text.
  if (!result.deep) return fail(result.report.message.value_or("深度查价失败"));
  return deep_json(*result.deep);
}

// Only an unknown platform or a start too soon after the last is an error here; how the patrol
// itself went is told in the returned report.
Result<json> price_patrol_now(const framework::App& app, const std::string& platform) {
  if (!is_platform(platform)) return fail("不支持的平台: " + platform);
  state_or_new(app);
  if (auto [holds, left] = patrol::last_patrol_started_at(app, platform); holds)
    return fail(fmt::format("距上次巡逻不足 1 分钟（还需约 {} 秒），到点后再试", seconds_up(left)));
  return patrol::to_json(patrol::run_patrol(app, platform, "manual").report);
}

void login_watch_task(const framework::App& app, const std::string& platform, std::uint64_t watch_id,
                      std::int64_t deadline_ms, framework::OneShot<std::string>::Receiver receiver) {
  auto state = monitor_state(app);
  // Empty both when the deadline passes and when the runtime stops; the stop test near the end
  // keeps a shutdown from being reported as a timeout.
  auto host =
      patrol::wait_until_on_clock<std::string>(receiver, *state->time(), deadline_ms, app.runtime().stop_token());
  // After a timeout the window stays as it is, so the user can still finish logging in.
  if (host) session::hide_session_window(app, platform);
  json result;
  result["platform"] = platform;
  result["ok"] = host.has_value();
  if (!host) result["message"] = "等待登录超时（10 分钟）";
  // Only this watch's entry goes; a newer login's watch keeps waiting.
  std::vector<LoginWatch> removed;
  // The entry is moved out and destroyed when the function ends, so its sender is not torn down
  // while the list is being changed. erase gives the next position, so the iterator advances only
  // in the other case.
  state->login_waiter.with([&](std::vector<LoginWatch>& watches) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->id == watch_id) {
        removed.push_back(std::move(*it));
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  });
  // A program that is shutting down reports nothing.
  if (app.runtime().stop_token().stop_requested()) return;
  (void)app.emit(kLoginResultEvent, result);
}

}  // namespace quillmere::price_monitor::commands
