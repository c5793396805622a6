// The reminder service: every 60 s it finds the front end's pool, selects the current user's task nodes
// whose reminder moment has come, and for each one emits `reminder-fired`, shows a desktop notification
// and marks the node reminded. Nodes more than 24 h in the past are marked without a reminder. Once per
// process, on the first cycle that finds the pool, it adds a missing `user_id` column to the task tables
// and clears the mark of nodes whose reminder moment lies in the future again.
//
// Clock, notifications and log lines come in through `Services`, so tests run hours of schedule in
// milliseconds; the loop ends only when its stop token is requested (every wait is interruptible).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "framework/app.hpp"
#include "framework/notify.hpp"
#include "framework/runtime.hpp"
#include "framework/service.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata::reminder {

inline constexpr std::int64_t kStaleWindowMs = 86400000;
inline constexpr std::int64_t kDefaultAdvanceMinutes = 15;
inline constexpr int kPoolAttempts = 30;
inline constexpr std::chrono::milliseconds kPoolRetryDelay{1000};
inline constexpr std::chrono::milliseconds kCyclePause{60000};

struct DueNodeRow {
  std::string id;
  std::string task_id;
  std::int64_t node_time = 0;
  std::string node_type;
  std::string task_title;
};

struct ReminderFiredPayload {
  std::string node_id;
  std::int64_t node_time = 0;
  std::string node_type;
  std::string task_id;
  std::string task_title;
};

// The event's payload as a generic JSON value (keys in byte order).
nlohmann::json payload_json(const ReminderFiredPayload& payload);

using Log = std::function<void(std::string_view line)>;

Result<bool> table_exists(db::Pool& pool, std::string_view table);
// The `app_state` value under `current_user_id`; "local" when the row is absent.
Result<std::string> load_current_user_id(db::Pool& pool);
// An optional sign and one or more ASCII digits, nothing else; nothing when the text is not that or
// does not fit in 64 bits.
std::optional<std::int64_t> parse_advance_minutes(std::string_view text);
// The user's `reminder_advance_minutes`; 15 without the table, without the row or for a value that
// does not parse.
Result<std::int64_t> load_advance_minutes(db::Pool& pool, std::string_view user_id);
// Adds and back-fills `user_id` on the task tables of old databases; failures are logged, not answered.
void ensure_user_id_columns(db::Pool& pool, const Log& log);
Result<DueNodeRow> map_due_node_row(const db::Row& row);
// What the database has of the watch of the unreminded nodes of pending tasks, which its triggers keep:
// the watch the stale marking reads, and the reminder moment in it that the due query reads.
struct Watch {
  bool stale = false;
  bool moment = false;
};
Result<Watch> read_watch(db::Pool& pool);
// Marks the current user's pending nodes older than the stale window reminded, without a reminder;
// answers how many. The nodes are found in a read; the write lock is taken only when there are some,
// and each is marked only if it is still stale then. Without `watch`, it reads the watch first.
Result<std::int64_t> mark_stale_nodes(db::Pool& pool, std::string_view user, std::int64_t now, const Watch& watch);
Result<std::int64_t> mark_stale_nodes(db::Pool& pool, std::string_view user, std::int64_t now);
// The two statements of the stale marking, for their query plans: the candidates (bound: ?1 user,
// ?2 now) and the marking of a batch of them (the same, then the ids).
std::string_view stale_candidates_sql();
std::string_view stale_mark_batch_sql();
// The current user's due nodes at `now`, in the order of the nodes_due index; a row with a NULL id,
// task id, type or title fails the whole query. Without `watch`, it reads the watch first.
Result<std::vector<DueNodeRow>> query_due_nodes(db::Pool& pool, std::string_view user, std::int64_t now,
                                                std::int64_t advance, const Watch& watch);
Result<std::vector<DueNodeRow>> query_due_nodes(db::Pool& pool, std::string_view user, std::int64_t now,
                                                std::int64_t advance);
// The due query's text (bound: ?1 user, ?2 now, ?3 advance minutes) through the watch or without it,
// for its query plan.
std::string_view due_query_sql(bool through_watch = true);
// Marks the nodes reminded at `now` in one transaction; each failure is logged with the node's id.
void mark_reminded(db::Pool& pool, const std::vector<DueNodeRow>& due, std::int64_t now, const Log& log);

// "%Y-%m-%d %H:%M" in local time, or the decimal milliseconds when out of the calendar's range.
std::string format_node_time(std::int64_t ms);
framework::notify::Notification reminder_notification(const DueNodeRow& row);

struct Services {
  std::shared_ptr<framework::Clock> clock;
  // Hands the notification over; an asynchronous failure is the callee's to log.
  std::function<Status(framework::notify::Notification)> notify;
  Log log;
  std::stop_token stop;
};

// Through the app's notifier; a failure reported later is logged with `log`.
std::function<Status(framework::notify::Notification)> notify_through(const framework::App& app, Log log);
// The system clock, the app's notifier, standard error.
Services default_services(const framework::App& app, std::stop_token stop);

// The service loop; returns only when `services.stop` is requested.
void reminder_task(framework::App app, std::string key, Services services);

// Registered by the entry; requesting its stop ends the service.
struct ReminderControlTag;
using ReminderControl = framework::service::Control<ReminderControlTag>;

// The task the boot task spawns.
void reminder_task_entry(framework::App app, std::string key);

}  // namespace quillmere::taskdata::reminder
