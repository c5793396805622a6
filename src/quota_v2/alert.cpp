// Low-quota alert evaluation, delivery to the island window and the replay of pending alerts.
#include "quota_v2/alert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "config/window_labels.hpp"
#include "framework/app.hpp"
#include "quota/parsers.hpp"
#include "quota_v2/runtime.hpp"
#include "util/log.hpp"

namespace quillmere::quota_v2::alert {

namespace {

std::string alert_key_of(std::string_view instance_id, std::string_view window_id) {
  return fmt::format("quota-low:{}:{}", instance_id, window_id);
}

// The second colon-separated piece of an alert key; nothing when the key has no colon.
std::optional<std::string_view> instance_of_key(std::string_view key) {
  auto first = key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = key.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

std::uint64_t millis_saturating(std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

std::optional<double> finite_total(const quota::model::InstanceState& state) {
  if (!state.balance) return std::nullopt;
  auto total = quota::parsers::parse_decimal(state.balance->total);
  if (!total || !std::isfinite(*total)) return std::nullopt;
  return total;
}

}  // namespace

std::vector<Reading> collect_readings(quota::model::Provider provider, const quota::model::InstanceState& state) {
  std::vector<Reading> readings;
  if (state.windows) {
    for (const auto& window : *state.windows) {
      if (!window.used_pct || !std::isfinite(*window.used_pct)) continue;
      Reading reading{quota::model::window_alert_key(provider, window.key, window.label), window.label,
                      100.0 - *window.used_pct, false};
      auto same = std::find_if(readings.begin(), readings.end(),
                               [&](const Reading& r) { return r.window_id == reading.window_id; });
      if (same == readings.end()) {
        readings.push_back(std::move(reading));
        continue;
      }
      same->remaining = std::min(same->remaining, reading.remaining);
      if (reading.window_name < same->window_name) same->window_name = reading.window_name;
    }
  }
  if (provider == quota::model::Provider::DeepSeek) {
    if (auto total = finite_total(state)) readings.push_back(Reading{"balance", "余额", *total, true});
  }
  return readings;
}

EvaluationOutcome apply_readings(AlertState& working, const quota::model::InstanceConfig& instance,
                                 const std::vector<Reading>& readings, std::uint64_t now) {
  EvaluationOutcome outcome;
  for (const auto& reading : readings) {
    const std::string key = alert_key_of(instance.id, reading.window_id);
    if (reading.remaining < kLowThreshold) {
      if (auto record = working.windows.find(key); record != working.windows.end()) {
        // One alert per low episode: a known window only follows its value.
        if (std::fabs(record->second.last_remaining - reading.remaining) >= 0.01) {
          record->second.last_remaining = reading.remaining;
          outcome.changed = true;
        }
        continue;
      }
      std::string notice_id = fmt::format("{}:{}", key, now);
      working.windows[key] = WindowDedup{false, now, reading.remaining, notice_id};
      PendingAlert alert{notice_id,           key,
                         instance.id,         reading.window_id,
                         reading.window_name, instance.name,
                         reading.remaining,   reading.balance,
                         now};
      working.pending.push_back(alert);
      outcome.new_alerts.push_back(std::move(alert));
      outcome.changed = true;
      continue;
    }
    bool had_record = working.windows.erase(key) > 0;
    auto before = working.pending.size();
    std::erase_if(working.pending, [&](const PendingAlert& p) { return p.alert_key == key; });
    if (had_record || working.pending.size() != before) {
      outcome.recovered.push_back(reading.window_id);
      outcome.changed = true;
    }
  }
  return outcome;
}

nlohmann::ordered_json alert_payload(const PendingAlert& alert) {
  nlohmann::ordered_json payload;
  payload["noticeId"] = alert.notice_id;
  if (alert.deepseek_balance) {
    payload["title"] = alert.instance_name + " · 余额低于 ¥10";
    payload["body"] = fmt::format("余额 ¥{:.2f}", alert.remaining);
  } else {
    payload["title"] = fmt::format("{} · {}低于 10%", alert.instance_name, alert.window_name);
    payload["body"] = fmt::format("剩余 {:.2f}%", alert.remaining);
  }
  payload["ts"] = millis_saturating(alert.created_at);
  return payload;
}

bool commit_alert_state_if_scope_current(runtime::QuotaRuntime& runtime, const std::string& scope,
                                         AlertState state) {
  std::unique_lock view(runtime.view_mutex);
  if (runtime.view.scope != scope) return false;
  runtime.view.alert_state = std::move(state);
  return true;
}

void deliver_pending_alert(runtime::QuotaRuntime& runtime, const PendingAlert& alert) {
  if (!runtime.notice_ready.load()) return;
  {
    std::lock_guard delivered(runtime.delivered_notices_mutex);
    if (runtime.delivered_notices.contains(alert.notice_id)) return;
  }
  auto payload = alert_payload(alert);
  Status sent = fail("告警事件广播失败");
  {
    // Neither the view nor the delivered set is held while the sink runs.
    std::shared_lock sink(runtime.alert_sink_mutex);
    if (runtime.alert_sink) sent = runtime.alert_sink(payload);
  }
  if (sent) {
    {
      std::lock_guard delivered(runtime.delivered_notices_mutex);
      runtime.delivered_notices.insert(alert.notice_id);
    }
    util::log_line(fmt::format("[quota_v2] 告警已投递岛窗（待 ack） instance={} window={}", alert.instance_id,
                               alert.window_id));
    return;
  }
  util::log_line(fmt::format("[quota_v2] 告警事件广播失败，pending 保留待下次 ready 重放 instance={} window={}",
                             alert.instance_id, alert.window_id));
}

bool retain_unrecovered_pending(const std::map<std::string, quota::model::InstanceState>& statuses,
                                std::map<std::string, WindowDedup>& windows, std::vector<std::string>& restored,
                                const PendingAlert& alert) {
  if (statuses.empty()) return true;
  auto found = statuses.find(alert.instance_id);
  if (found == statuses.end()) return true;
  const auto& state = found->second;
  if (state.status != quota::model::InstanceStatus::Ok) return true;
  if (alert.deepseek_balance) {
    auto total = finite_total(state);
    if (!total || *total < kLowThreshold) return true;
  } else {
    if (!state.windows || state.windows->empty()) return true;
    std::optional<double> smallest;
    for (const auto& window : *state.windows) {
      if (!window.used_pct || !std::isfinite(*window.used_pct)) continue;
      if (quota::model::window_alert_key(state.provider, window.key, window.label) != alert.window_id) continue;
      double remaining = 100.0 - *window.used_pct;
      smallest = smallest ? std::min(*smallest, remaining) : remaining;
    }
    if (!smallest || *smallest < kLowThreshold) return true;
  }
  windows.erase(alert.alert_key);
  restored.push_back(alert.notice_id);
  util::log_line(fmt::format("[quota_v2] 重放时发现已恢复，取消过期 pending instance={} window={}", alert.instance_id,
                             alert.window_id));
  return false;
}

void replay_pending(runtime::QuotaRuntime& runtime) {
  std::lock_guard alerts(runtime.alert_lock);
  std::string scope;
  std::map<std::string, quota::model::InstanceState> statuses;
  AlertState before;
  std::set<std::string> live;
  {
    std::shared_lock view(runtime.view_mutex);
    scope = runtime.view.scope;
    statuses = runtime.view.instance_states;
    before = runtime.view.alert_state;
    for (const auto& instance : runtime.view.instances_file.instances)
      if (instance.enabled) live.insert(instance.id);
  }

  AlertState working = before;
  std::vector<std::string> restored;
  std::erase_if(working.pending, [&](const PendingAlert& alert) {
    return !retain_unrecovered_pending(statuses, working.windows, restored, alert);
  });
  std::vector<std::string> swept;
  for (const auto& alert : working.pending)
    if (!live.contains(alert.instance_id)) swept.push_back(alert.notice_id);
  const auto windows_before = working.windows.size();
  std::erase_if(working.windows, [&](const auto& entry) {
    auto id = instance_of_key(entry.first);
    return !id || !live.contains(std::string(*id));
  });
  const auto windows_removed = windows_before - working.windows.size();
  std::erase_if(working.pending, [&](const PendingAlert& alert) { return !live.contains(alert.instance_id); });
  if (windows_removed > 0 || !swept.empty()) {
    util::log_line(fmt::format("[quota_v2] 重放时清扫已删除/停用实例的告警记录 windows={} pending={}", windows_removed,
                               swept.size()));
  }
  if (!restored.empty() || !swept.empty() || windows_removed > 0) {
    if (auto saved = store::save_alert_state(runtime.store(), scope, working); !saved) {
      util::log_line("[quota_v2] 重放清理持久失败（下次重放重试；相关条目本次不投递）: " + saved.error());
    } else {
      (void)commit_alert_state_if_scope_current(runtime, scope, working);
    }
  }

  std::vector<PendingAlert> to_deliver;
  {
    std::shared_lock view(runtime.view_mutex);
    if (runtime.view.scope != scope) return;
    if (!runtime.first_pass_done.load()) {
      util::log_line("[quota_v2] 首轮刷新未完成：本次重放只清理不发送（轮末再补发）");
      return;
    }
    // After a failed save the view still holds the restored and swept alerts: they are skipped.
    for (const auto& alert : runtime.view.alert_state.pending) {
      if (std::find(restored.begin(), restored.end(), alert.notice_id) != restored.end()) continue;
      if (std::find(swept.begin(), swept.end(), alert.notice_id) != swept.end()) continue;
      to_deliver.push_back(alert);
    }
  }
  // Delivered under alert_lock but outside the view lock, so the sink never holds up the view's writers.
  for (const auto& alert : to_deliver) deliver_pending_alert(runtime, alert);
}

Status emit_quota_alert(const framework::App& app, const nlohmann::ordered_json& payload) {
  if (auto sent = app.emit_to(config::kDynamicIslandWindow, "quota-alert", payload); !sent)
    return fail("告警事件广播失败");
  return {};
}

}  // namespace quillmere::quota_v2::alert
