/*
 * Closes a patrol: finish_patrol builds the report, hands a copy to a background task that writes
 * the history row, announces the result and returns the report to its caller. The history row is
 * therefore not part of the patrol's own result, and a failure to write it only shows in the log.
 * Two helpers keep the parse-failure count and give the recovery delay.
 */
#include "price_monitor/patrol.hpp"

#include <fmt/format.h>

#include "price_monitor/ingest.hpp"
#include "price_monitor/state.hpp"
#include "util/log.hpp"

namespace quillmere::price_monitor::patrol {

nlohmann::ordered_json to_json(const PatrolReport& report) {
  nlohmann::ordered_json out;
  out["platform"] = report.platform;
  out["outcome"] = report.outcome;
  out["itemCount"] = report.item_count;
  out["trigger"] = report.trigger;
  out["startedAt"] = report.started_at;
  out["finishedAt"] = report.finished_at;
  if (report.message) out["message"] = *report.message;
  return out;
}

PatrolResult finish_patrol(const framework::App& app, const std::string& platform, const std::string& trigger,
                           std::int64_t started_at, const std::string& outcome, std::uint64_t item_count,
                           std::optional<std::string> message, std::optional<DeepResult> deep) {
  // On the monitor's clock, like the start.
  const std::int64_t finished_at = monitor_state(app)->time()->now_ms();
  PatrolReport report{platform, outcome, item_count, trigger, started_at, finished_at, std::move(message)};
  // The task captures its own copy, so moving the report into the result below does not affect it.
  // The done event does not wait for the row.
  app.runtime().spawn([app, report] { record_patrol_task(app, report); });
  (void)app.emit(kPatrolDoneEvent, to_json(report));
  return {std::move(report), std::move(deep)};
}

void record_patrol_task(const framework::App& app, const PatrolReport& r) {
  auto pool = db_pool(app);
  // Without a database the patrol simply leaves no history row.
  if (!pool) return;
  const std::string user = current_user_id(**pool);
  auto done = (*pool)->execute(
      "INSERT INTO price_patrols (id, user_id, platform, trigger_type, outcome, message, item_count, started_at, "
      "finished_at, created_at, updated_at, cloud_synced)\n"
      "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
      {ingest::new_short_id(), user, r.platform, r.trigger, r.outcome,
       r.message ? db::Value(*r.message) : db::Value(nullptr), static_cast<std::int64_t>(r.item_count), r.started_at,
       r.finished_at, r.finished_at, r.finished_at});
  // No data-changed event after a failure, as there is no new row to load.
  if (!done) {
    util::log_line("[price-monitor] 巡逻历史落库失败: " + done.error());
    return;
  }
  (void)app.emit("price-monitor://data-changed", {{"reason", "patrol-recorded"}});
}

void write_parse_fail_streak(db::Pool& pool, const std::string& platform, std::int64_t count) {
  // One key per platform, such as "parse_fail_streak:jd", with the count stored as text.
  if (auto stored = set_config_value(pool, "parse_fail_streak:" + platform, std::to_string(count)); !stored)
    util::log_line(fmt::format("[price-monitor] 写入解析失败计数失败: platform={} value={} err={}", platform, count,
                               stored.error()));
}

std::int64_t backoff_delay_ms(std::uint32_t attempt, bool punish) {
  // Without a punish page, attempts 1, 2, 3 and 4 wait 1, 5, 15 and 30 minutes; later ones stay at
  // 30, and 0 is treated like 1.
  if (punish || attempt >= 4) return 1800000;
  if (attempt == 3) return 900000;
  if (attempt == 2) return 300000;
  return 60000;
}

}  // namespace quillmere::price_monitor::patrol
