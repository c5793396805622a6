// Low-quota alerts of the current scope: the readings of a refreshed instance and the changes they make
// to the alert state, the copy and scope-checked commit of the view's alert state, delivery of one pending
// alert to the island window (once per notice id and readiness period), the replay that cleans the state
// and offers every remaining alert again, and the island sink.
//
// Lock order (see quota_v2/runtime.hpp): alert_lock first, then the view, then delivered_notices or the
// sink's lock. Nothing here waits on the request loop while it holds alert_lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quota/model.hpp"
#include "quota_v2/documents.hpp"
#include "util/result.hpp"

namespace quillmere::framework {
class App;
}

namespace quillmere::quota_v2::runtime {
struct QuotaRuntime;
}

namespace quillmere::quota_v2::alert {

// Below this remaining value (percent for a window, yuan for the DeepSeek wallet) a window is low.
inline constexpr double kLowThreshold = 10.0;

// One value the evaluation judges: a window's remaining percentage or the wallet's yuan.
struct Reading {
  std::string window_id;
  std::string window_name;
  double remaining = 0;
  bool balance = false;
  bool operator==(const Reading&) const = default;
};

// The readings of an ok state: one per alert window id (the smallest remaining value, the byte-smallest
// label) in list order, then the DeepSeek wallet when its total reads as a finite number.
std::vector<Reading> collect_readings(quota::model::Provider provider, const quota::model::InstanceState& state);

struct EvaluationOutcome {
  std::vector<PendingAlert> new_alerts;  // in creation order
  std::vector<std::string> recovered;    // window ids whose record or pending alerts were removed
  bool changed = false;
};

// Applies the readings of one refresh of `instance` (attempt time `now`, whole seconds) to `working`:
// a new low window opens an episode and raises an alert, a known one only follows its remaining value,
// a window at or above the threshold loses its record and pending alerts.
EvaluationOutcome apply_readings(AlertState& working, const quota::model::InstanceConfig& instance,
                                 const std::vector<Reading>& readings, std::uint64_t now);

// The `quota-alert` payload: noticeId, title, body, ts (milliseconds, saturating).
nlohmann::ordered_json alert_payload(const PendingAlert& alert);

// Installs `state` when the view still shows `scope` (the text alone is compared).
bool commit_alert_state_if_scope_current(runtime::QuotaRuntime& runtime, const std::string& scope,
                                         AlertState state);
// Hands one alert to the sink while the island is ready and the notice has not been delivered in this
// readiness period. The caller holds alert_lock.
void deliver_pending_alert(runtime::QuotaRuntime& runtime, const PendingAlert& alert);

// The recovery test of the replay: false (and the alert's record removed, its id appended to
// `restored`) when the instance's ok state shows the window back at or above the threshold.
bool retain_unrecovered_pending(const std::map<std::string, quota::model::InstanceState>& statuses,
                                std::map<std::string, WindowDedup>& windows, std::vector<std::string>& restored,
                                const PendingAlert& alert);

// Cleans the current scope's alert state (restored windows, alerts of deleted or disabled instances),
// stores it when it changed and, once the scope's first pass has ended, delivers every remaining alert.
void replay_pending(runtime::QuotaRuntime& runtime);

// The sink installed at start-up: `quota-alert` to the windows labelled `dynamic-island`.
Status emit_quota_alert(const framework::App& app, const nlohmann::ordered_json& payload);

}  // namespace quillmere::quota_v2::alert
