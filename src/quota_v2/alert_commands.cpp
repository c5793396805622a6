// The island and main-window quota commands and the refresh request.
#include "quota_v2/alert_commands.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include <fmt/format.h>

#include "config/window_labels.hpp"
#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "quota_v2/alert.hpp"
#include "quota_v2/legacy_cleanup.hpp"
#include "quota_v2/refresh.hpp"
#include "quota_v2/runtime.hpp"
#include "util/log.hpp"

namespace quillmere::quota_v2::commands {

namespace {

using json = nlohmann::ordered_json;

void spawn_task(runtime::QuotaRuntime& runtime, std::function<void()> task) {
  if (runtime.app_handle != nullptr) {
    runtime.app_handle->runtime().spawn(std::move(task));
    return;
  }
  std::thread(std::move(task)).detach();
}

// The frame after decoding: the window guard, then the runtime lookup.
Result<std::shared_ptr<runtime::QuotaRuntime>> frame(const framework::Invocation& call,
                                                     std::initializer_list<std::string_view> windows) {
  const auto& label = call.window_label();
  if (std::find(windows.begin(), windows.end(), label) == windows.end())
    return fail("QUOTA_V2_WINDOW_DENIED: " + label);
  auto runtime = call.app().state<runtime::QuotaRuntime>();
  if (!runtime) return fail("STORAGE|额度 V2 运行时未初始化");
  return runtime;
}

}  // namespace

Result<json> alert_ack(runtime::QuotaRuntime& runtime, const std::string& notice_id) {
  if (!runtime.notice_ready.load()) return fail("INVALID|通知模块未就绪，拒绝确认");
  std::lock_guard alerts(runtime.alert_lock);
  std::string scope;
  alert::AlertState working;
  {
    // One hold for both: after a switch between two reads the other account's alert state would be
    // stored as this scope's document.
    std::shared_lock view(runtime.view_mutex);
    scope = runtime.view.scope;
    working = runtime.view.alert_state;
  }
  auto found = std::find_if(working.pending.begin(), working.pending.end(),
                            [&](const alert::PendingAlert& p) { return p.notice_id == notice_id; });
  json answer;
  answer["accepted"] = true;
  if (found == working.pending.end()) {
    // A repeat of the latest acknowledgement of a window is answered, not recorded again.
    bool repeated = std::any_of(working.windows.begin(), working.windows.end(), [&](const auto& entry) {
      return entry.second.notified && entry.second.last_notice_id == notice_id;
    });
    if (!repeated) return fail("INVALID|未知或已失效的通知");
    answer["alreadyAcknowledged"] = true;
    return answer;
  }
  alert::PendingAlert acknowledged = *found;
  working.pending.erase(found);
  if (auto record = working.windows.find(acknowledged.alert_key); record != working.windows.end()) {
    record->second.notified = true;
    record->second.last_notice_id = notice_id;
  }
  if (auto saved = store::save_alert_state(runtime.store(), scope, working); !saved)
    return fail("STORAGE|告警确认持久失败: " + saved.error());
  // When the scope changed meanwhile the acknowledgement lives in the earlier scope's document only.
  (void)alert::commit_alert_state_if_scope_current(runtime, scope, std::move(working));
  util::log_line(fmt::format("[quota_v2] 告警已确认 instance={} window={}", acknowledged.instance_id,
                             acknowledged.window_id));
  answer["alreadyAcknowledged"] = false;
  return answer;
}

Status bootstrap(const std::shared_ptr<runtime::QuotaRuntime>& shared) {
  auto& runtime = *shared;
  if (runtime.stopped.load()) return fail("运行时已停止");
  bool start_cleanup = false;
  {
    std::lock_guard scheduler(runtime.scheduler_mutex);
    start_cleanup = !runtime.scheduler.legacy_cleanup_started;
    runtime.scheduler.legacy_cleanup_started = true;
  }
  if (start_cleanup) {
    // Started even when this call fails further on; it ends on its own once the runtime stops.
    spawn_task(runtime, [shared] {
      legacy_cleanup::legacy_cleanup_task(shared, &legacy_cleanup::run_legacy_cleanup_call,
                                          legacy_cleanup::kRetryInterval);
    });
  }

  auto user = runtime::resolve_current_user(runtime);
  if (!user) return fail(user.error());
  bool loaded = false;
  {
    std::shared_lock view(runtime.view_mutex);
    loaded = runtime.view.scope == *user && runtime.view.scope_loaded;
  }
  if (!loaded) {
    if (auto done = runtime::load_scope_state(runtime, *user); !done) return done;
  }
  {
    std::unique_lock view(runtime.view_mutex);
    runtime.view.scope_loaded = true;
  }
  bool start_ticker = false;
  {
    std::lock_guard scheduler(runtime.scheduler_mutex);
    start_ticker = !runtime.scheduler.ticker_started;
    runtime.scheduler.ticker_started = true;
  }
  if (start_ticker) {
    spawn_task(runtime, [shared] { runtime::refresh_ticker_task(shared); });
  }
  runtime::request_refresh(runtime);
  return {};
}

Status scope_changed(runtime::QuotaRuntime& runtime, const std::optional<std::string>& next_scope) {
  if (next_scope) {
    std::shared_lock view(runtime.view_mutex);
    if (runtime.view.scope == *next_scope) return {};
  }
  return runtime::load_scope_state(runtime, next_scope.value_or(std::string()));
}

void register_alert_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  registry.add({"quota_v2_notice_ready", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto runtime = frame(call, {config::kDynamicIslandWindow});
                  if (!runtime) return fail(runtime.error());
                  // Answered after the replay, so its alerts have been emitted by then.
                  runtime::set_notice_ready(**runtime, true);
                  return json(nullptr);
                }});
  registry.add({"quota_v2_notice_unavailable", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto runtime = frame(call, {config::kDynamicIslandWindow});
                  if (!runtime) return fail(runtime.error());
                  runtime::set_notice_ready(**runtime, false);
                  return json(nullptr);
                }});
  registry.add({"quota_v2_alert_ack", dispatch::Run::Async, {dispatch::required("noticeId", ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  auto runtime = frame(call, {config::kDynamicIslandWindow});
                  if (!runtime) return fail(runtime.error());
                  return alert_ack(**runtime, args.get<std::string>("noticeId"));
                }});
  registry.add({"quota_v2_refresh_now", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto runtime =
                      frame(call, {config::kMainWindow, config::kSettingsWindow, config::kDynamicIslandWindow});
                  if (!runtime) return fail(runtime.error());
                  // The pass starts at the ticker's next tick; the call does not wait for it.
                  runtime::request_refresh(**runtime);
                  return json(nullptr);
                }});
  registry.add({"quota_bootstrap_v2", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto runtime = frame(call, {config::kMainWindow});
                  if (!runtime) return fail(runtime.error());
                  if (auto done = bootstrap(*runtime); !done) return fail(done.error());
                  return json(nullptr);
                }});
  registry.add({"quota_v2_scope_changed", dispatch::Run::Async, {dispatch::optional("nextScope", ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  auto runtime = frame(call, {config::kMainWindow});
                  if (!runtime) return fail(runtime.error());
                  if (auto done = scope_changed(**runtime, args.opt<std::string>("nextScope")); !done)
                    return fail(done.error());
                  return json(nullptr);
                }});
}

}  // namespace quillmere::quota_v2::commands
