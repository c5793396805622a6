// The end of every patrol and the classification of the snapshot a patrol or deep check received.
// A finished patrol becomes a report sent to the windows as `price-monitor://patrol-done` and a
// `price_patrols` row; the classification decides from the snapshot what the session's state is, stores
// the captured items, raises the session alerts and the recovery back-off, and finishes the patrol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "price_monitor/payload.hpp"

namespace quillmere::price_monitor::patrol {

inline constexpr std::string_view kPatrolDoneEvent = "price-monitor://patrol-done";

struct PatrolReport {
  std::string platform;
  std::string outcome;  // "ok", "needs_verification", "logged_out", "parse_fail", "timeout", "skipped"
  std::uint64_t item_count = 0;
  std::string trigger;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::optional<std::string> message;
};
// Keys in the order platform, outcome, itemCount, trigger, startedAt, finishedAt, message (absent
// without a message).
nlohmann::ordered_json to_json(const PatrolReport& report);

// What a deep check read from the checkout page.
struct DeepResult {
  std::string item_id;
  std::optional<std::int64_t> payable_total_cents;
  std::optional<std::int64_t> item_price_cents;
  std::vector<std::string> promotions;
  std::string page_url;
};

struct PatrolResult {
  PatrolReport report;
  std::optional<DeepResult> deep;
};

// Builds the report, starts the recording task and sends `price-monitor://patrol-done`.
PatrolResult finish_patrol(const framework::App& app, const std::string& platform, const std::string& trigger,
                           std::int64_t started_at, const std::string& outcome, std::uint64_t item_count,
                           std::optional<std::string> message, std::optional<DeepResult> deep = std::nullopt);
// Inserts the report's `price_patrols` row and sends `price-monitor://data-changed` ("patrol-recorded").
void record_patrol_task(const framework::App& app, const PatrolReport& report);

void write_parse_fail_streak(db::Pool& pool, const std::string& platform, std::int64_t count);

// The recovery delay after the `attempt`-th consecutive block (a punish page always 30 minutes).
std::int64_t backoff_delay_ms(std::uint32_t attempt, bool punish);

// Never fails; every road ends through finish_patrol. `clock` gives "now" for back-off and prompts.
PatrolResult process_patrol_snapshot(const framework::App& app, const SnapshotPayload& snapshot,
                                     const std::optional<std::string>& deep_item_id, const std::string& platform,
                                     const std::string& trigger, std::int64_t started_at, framework::Clock& clock);
PatrolResult process_patrol_snapshot(const framework::App& app, const SnapshotPayload& snapshot,
                                     const std::optional<std::string>& deep_item_id, const std::string& platform,
                                     const std::string& trigger, std::int64_t started_at);

}  // namespace quillmere::price_monitor::patrol
