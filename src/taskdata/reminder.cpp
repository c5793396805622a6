#include "taskdata/reminder.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "dispatch/boot_flags.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/task_db.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace quillmere::taskdata::reminder {

namespace {

using nlohmann::json;

// The task tables an old database may lack `user_id` on, in repair order.
constexpr std::string_view kUserIdTables[] = {
    "projects",      "contacts",      "tasks",         "nodes",           "task_templates",
    "activity_logs", "voice_records", "task_attachments", "task_types",   "daily_reports",
    "weekly_reports", "monthly_reports", "yearly_reports"};

constexpr std::string_view kRearmSql =
    "UPDATE nodes SET reminded = 0 WHERE user_id = ? AND deleted = 0 AND reminded = 1 AND "
    "COALESCE(notify_minutes_before, -2) != -1 AND "
    "(COALESCE(has_time, 1) = 1 OR COALESCE(notify_minutes_before, -1) >= 0) AND "
    "node_time > ? + COALESCE(notify_minutes_before, ?) * 60000";

// The conditions of a stale node, on the node joined with its task (bound: ?1 user, ?2 now).
#define QM_STALE_CONDITIONS                                                                            \
  "nodes.user_id = ?1 AND tasks.user_id = ?1 AND nodes.reminded = 0 AND nodes.deleted = 0 AND "         \
  "(COALESCE(nodes.has_time, 1) = 1 OR COALESCE(nodes.notify_minutes_before, -1) >= 0) AND "            \
  "COALESCE(nodes.notify_minutes_before, -2) != -1 AND nodes.node_time <= ?2 - 86400000 AND "           \
  "tasks.status = 'pending' AND tasks.deleted_at IS NULL"

// The stale nodes, read without the write lock from the watch of the unreminded nodes of pending tasks
// (kept by the database's own triggers), so the past nodes of finished tasks, which stay unreminded for
// good, are never visited. The watch only narrows the search: every condition is tested on the node
// and its task as before.
constexpr std::string_view kStaleCandidatesSql =
    "SELECT nodes.id FROM reminder_watch AS watch CROSS JOIN nodes ON nodes.id = watch.node_id "
    "CROSS JOIN tasks ON tasks.id = nodes.task_id WHERE watch.user_id = ?1 AND watch.node_time <= ?2 - 86400000 "
    "AND " QM_STALE_CONDITIONS;
// Without the watch or any of its triggers (a front end older than them, or a schema change that lost
// one) it cannot be trusted: the planner's own order over the tables is then the one to take.
constexpr std::string_view kStaleCandidatesPlainSql =
    "SELECT nodes.id FROM nodes JOIN tasks ON tasks.id = nodes.task_id WHERE " QM_STALE_CONDITIONS;
// The schema's rows of the watch: its table, the index the stale marking reads and its six triggers, and
// the reminder moment's index, each trigger saying whether it fills the moment. The parts are tested in
// the WHERE, after the name's prefix: the schema is read every cycle, and tested per row elsewhere (in an
// aggregate's filter, say) the same look costs several times as much.
constexpr std::string_view kWatchPartsSql =
    "SELECT name, sql LIKE '%remind_at%' AS fills FROM sqlite_master "
    "WHERE name >= 'reminder_watch' AND name < 'reminder_watci' AND ("
    "(type = 'table' AND name = 'reminder_watch' AND tbl_name = name) OR "
    "(type = 'index' AND tbl_name = 'reminder_watch' AND name IN ('reminder_watch_time', 'reminder_watch_moment')) OR "
    "(type = 'trigger' AND tbl_name = 'nodes' AND name IN ('reminder_watch_node_insert', "
    "'reminder_watch_node_update', 'reminder_watch_node_delete')) OR "
    "(type = 'trigger' AND tbl_name = 'tasks' AND name IN ('reminder_watch_task_insert', "
    "'reminder_watch_task_update', 'reminder_watch_task_delete')))";
// The watch for the stale marking: the table, reminder_watch_time and the six triggers.
constexpr std::size_t kStaleWatchParts = 8;
// The moment besides: its index and the four triggers that write rows (the delete triggers write none).
constexpr std::size_t kMomentWatchParts = 5;

constexpr std::size_t kStaleBatch = 100;

// Marks a batch of candidates, found by id, each only if it is still stale once the write lock is held
// (bound: ?1 user, ?2 now, ?3... the ids; a short batch repeats its last id). Node ids are the primary
// key, so this marks what the marking by the ids of the joined rows did.
const std::string& stale_mark_sql() {
  static const std::string sql = [] {
    std::string ids;
    for (std::size_t i = 0; i < kStaleBatch; ++i) ids += fmt::format("{}?{}", i ? ", " : "", i + 3);
    return fmt::format("UPDATE nodes AS marked SET reminded = 1, updated_at = ?2 WHERE marked.id IN ({}) AND "
                       "EXISTS (SELECT 1 FROM nodes JOIN tasks ON tasks.id = nodes.task_id WHERE "
                       "nodes.rowid = marked.rowid AND {})",
                       ids, QM_STALE_CONDITIONS);
  }();
  return sql;
}
#undef QM_STALE_CONDITIONS

// The conditions of a due node, in the order the service has always written them (?1 user, ?2 now,
// ?3 advance minutes).
#define QM_DUE_CONDITIONS                                                                              \
  "nodes.user_id = ?1 AND tasks.user_id = ?1 AND nodes.reminded = 0 AND nodes.deleted = 0 AND "         \
  "(COALESCE(nodes.has_time, 1) = 1 OR COALESCE(nodes.notify_minutes_before, -1) >= 0) AND "            \
  "COALESCE(nodes.notify_minutes_before, -2) != -1 AND "                                               \
  "nodes.node_time <= ?2 + COALESCE(nodes.notify_minutes_before, ?3) * 60000 AND "                     \
  "nodes.node_time > ?2 - 86400000 AND tasks.status = 'pending' AND tasks.deleted_at IS NULL"
#define QM_DUE_COLUMNS                                                                                 \
  "SELECT nodes.rowid AS rid, nodes.id, nodes.task_id, nodes.node_time, nodes.node_type, tasks.title AS task_title, " \
  "nodes.has_time AS has_time, nodes.notify_minutes_before AS lead "

// The due nodes, split in two so that each half reads an index range bounded by now instead of every
// future node: nodes with their own lead by their reminder moment, the others by node_time between the
// stale window and now plus the user's lead (nodes_due). The moment is read from the watch
// (reminder_watch_moment), which holds only unreminded nodes of pending tasks: the moment has no lower
// bound, and in nodes_remind_at the past nodes of finished tasks, which stay unreminded for good, lie in
// its range for ever. Without the watch's moment, nodes_remind_at is read. Each half keeps every
// condition, so together they are exactly the due nodes. They come in the order of the nodes_due index,
// which is the order the single statement's range scan gave.
#define QM_DUE_SQL(LEAD_HALF_FROM, LEAD_HALF_WHERE)                                                     \
  "SELECT id, task_id, node_time, node_type, task_title FROM ("                                        \
  QM_DUE_COLUMNS "FROM " LEAD_HALF_FROM " WHERE " LEAD_HALF_WHERE QM_DUE_CONDITIONS                   \
  " AND nodes.notify_minutes_before IS NOT NULL AND nodes.node_time - nodes.notify_minutes_before * 60000 <= ?2" \
  " UNION ALL "                                                                                        \
  QM_DUE_COLUMNS "FROM nodes JOIN tasks ON tasks.id = nodes.task_id WHERE " QM_DUE_CONDITIONS          \
  " AND nodes.notify_minutes_before IS NULL AND nodes.node_time <= ?2 + ?3 * 60000"                    \
  ") ORDER BY node_time, has_time, lead, task_id, rid"
constexpr std::string_view kDueSql = QM_DUE_SQL(
    "reminder_watch AS watch CROSS JOIN nodes ON nodes.id = watch.node_id CROSS JOIN tasks ON tasks.id = nodes.task_id",
    "watch.user_id = ?1 AND watch.remind_at <= ?2 AND ");
constexpr std::string_view kDuePlainSql = QM_DUE_SQL("nodes JOIN tasks ON tasks.id = nodes.task_id", "");
#undef QM_DUE_SQL
#undef QM_DUE_COLUMNS
#undef QM_DUE_CONDITIONS

constexpr std::string_view kMarkSql = "UPDATE nodes SET reminded = 1, updated_at = ? WHERE id = ?";

std::int64_t unix_ms(framework::Clock& clock) { return std::max<std::int64_t>(0, clock.now_ms()); }

struct Settings {
  std::string user;
  std::int64_t advance = kDefaultAdvanceMinutes;
};

Settings read_settings(db::Pool& pool) {
  Settings s;
  auto user = load_current_user_id(pool);
  s.user = user ? *user : std::string("local");
  auto advance = load_advance_minutes(pool, s.user);
  s.advance = advance ? *advance : kDefaultAdvanceMinutes;
  return s;
}

struct Label {
  std::string_view label;
  std::string_view verb;
};

Label label_for(std::string_view node_type) {
  if (node_type == "deadline") return {"截止节点", "到期"};
  if (node_type == "reminder") return {"日程", "开始"};
  if (node_type == "milestone") return {"里程碑", "开始"};
  return {"节点", "到期"};
}

void first_cycle(db::Pool& pool, framework::Clock& clock, const Log& log) {
  ensure_user_id_columns(pool, log);
  Settings s = read_settings(pool);
  const std::int64_t now = unix_ms(clock);
  if (auto rearmed = pool.execute(kRearmSql, {s.user, now, s.advance}); !rearmed)
    log(fmt::format("[reminder] failed to reset future nodes: {}", rearmed.error()));
}

void remind(const framework::App& app, const DueNodeRow& row, Services& services) {
  ReminderFiredPayload payload{row.id, row.node_time, row.node_type, row.task_id, row.task_title};
  if (auto emitted = app.emit("reminder-fired", payload_json(payload)); !emitted)
    services.log(fmt::format("[reminder] failed to emit reminder-fired event: {}", emitted.error()));
  if (auto shown = services.notify(reminder_notification(row)); !shown)
    services.log(fmt::format("[reminder] failed to show notification: {}", shown.error()));
}

void cycle(const framework::App& app, db::Pool& pool, Services& services) {
  Settings s = read_settings(pool);
  const std::int64_t now = unix_ms(*services.clock);
  // One look at the schema serves both statements; without it both read the tables alone.
  auto watch = read_watch(pool);
  auto stale = watch ? mark_stale_nodes(pool, s.user, now, *watch) : Result<std::int64_t>(fail(watch.error()));
  if (!stale) {
    services.log(fmt::format("[reminder] failed to mark stale nodes: {}", stale.error()));
  } else if (*stale > 0) {
    services.log(fmt::format("[reminder] 静默标记 {} 个超窗过期节点为已提醒", *stale));
  }
  auto rows = query_due_nodes(pool, s.user, now, s.advance, watch.value_or(Watch{}));
  if (!rows) {
    services.log(fmt::format("[reminder] poll error: {}", rows.error()));
    return;
  }
  if (rows->empty()) return;
  for (const auto& row : *rows) remind(app, row, services);
  mark_reminded(pool, *rows, unix_ms(*services.clock), services.log);
}

}  // namespace

json payload_json(const ReminderFiredPayload& payload) {
  json out = json::object();
  out["node_id"] = payload.node_id;
  out["node_time"] = payload.node_time;
  out["node_type"] = payload.node_type;
  out["task_id"] = payload.task_id;
  out["task_title"] = payload.task_title;
  return out;
}

Result<bool> table_exists(db::Pool& pool, std::string_view table) {
  auto row = pool.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", {std::string(table)});
  if (!row) return fail(row.error());
  if (!*row) return false;
  if ((*row)->size() == 0) return false;
  const db::Value& v = (*row)->at(0);
  if (db::storage_class(v) != db::StorageClass::Integer) return fail("COUNT(*) did not answer an integer");
  return std::get<std::int64_t>(v) > 0;
}

Result<std::string> load_current_user_id(db::Pool& pool) {
  // "local" without the row; a NULL value is an error, as a column read as text answers it.
  auto stored = stored_current_user_id(pool);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::string("local");
  if (!**stored) return fail("error decoding column \"value\": expected TEXT, found NULL");
  return ***stored;
}

std::optional<std::int64_t> parse_advance_minutes(std::string_view text) {
  std::size_t start = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
  if (start == text.size()) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  // from_chars takes "-" but not "+".
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

Result<std::int64_t> load_advance_minutes(db::Pool& pool, std::string_view user_id) {
  auto exists = table_exists(pool, "user_settings");
  if (!exists) return fail(exists.error());
  if (!*exists) return kDefaultAdvanceMinutes;
  auto row = pool.query_one("SELECT value FROM user_settings WHERE user_id = ? AND key = 'reminder_advance_minutes'",
                            {std::string(user_id)});
  if (!row) return fail(row.error());
  if (!*row) return kDefaultAdvanceMinutes;
  auto value = (*row)->text("value");
  if (!value) return fail(value.error());
  return parse_advance_minutes(*value).value_or(kDefaultAdvanceMinutes);
}

void ensure_user_id_columns(db::Pool& pool, const Log& log) {
  const auto failed = [&](const std::string& error) {
    log(fmt::format("[reminder] failed to ensure user_id columns: {}", error));
  };
  for (std::string_view table : kUserIdTables) {
    auto exists = table_exists(pool, table);
    if (!exists) return failed(exists.error());
    if (!*exists) continue;
    auto column = pool.query("SELECT name FROM pragma_table_info(?) WHERE name = ?", {std::string(table), "user_id"});
    if (!column) return failed(column.error());
    if (!column->empty()) continue;
    // Table names come from the fixed list above, never from data.
    if (auto added = pool.execute(fmt::format("ALTER TABLE {} ADD COLUMN user_id TEXT", table)); !added) {
      if (util::ascii_lower(added.error()).find("duplicate column name") != std::string::npos) {
        log(fmt::format("[reminder] 表 {} 的 user_id 列已由前端迁移添加，跳过", table));
        continue;
      }
      return failed(added.error());
    }
    if (auto filled = pool.execute(fmt::format("UPDATE {} SET user_id = 'local' WHERE user_id IS NULL", table));
        !filled)
      return failed(filled.error());
    log(fmt::format("[reminder] fixed: added user_id column to {}", table));
  }
}

std::string_view due_query_sql(bool through_watch) { return through_watch ? kDueSql : kDuePlainSql; }

Result<Watch> read_watch(db::Pool& pool) {
  auto rows = pool.query(kWatchPartsSql);
  if (!rows) return fail(rows.error());
  std::size_t stale = 0, moment = 0;
  for (const auto& row : *rows) {
    const std::string name = row.text("name").value_or("");
    const bool fills = row.optional_integer("fills").value_or(std::nullopt).value_or(0) != 0;
    if (name == "reminder_watch_moment") {
      ++moment;
      continue;
    }
    ++stale;
    if (fills && name != "reminder_watch" && name != "reminder_watch_time" && !name.ends_with("_delete")) ++moment;
  }
  return Watch{stale == kStaleWatchParts, moment == kMomentWatchParts};
}

Result<std::int64_t> mark_stale_nodes(db::Pool& pool, std::string_view user, std::int64_t now) {
  auto watch = read_watch(pool);
  if (!watch) return fail(watch.error());
  return mark_stale_nodes(pool, user, now, *watch);
}

Result<std::int64_t> mark_stale_nodes(db::Pool& pool, std::string_view user, std::int64_t now, const Watch& watch) {
  auto candidates = pool.query(watch.stale ? kStaleCandidatesSql : kStaleCandidatesPlainSql, {std::string(user), now});
  if (!candidates) return fail(candidates.error());
  if (candidates->empty()) return std::int64_t{0};
  return pool.transaction([&](db::Connection& connection) -> Result<std::int64_t> {
    std::int64_t marked = 0;
    for (std::size_t first = 0; first < candidates->size(); first += kStaleBatch) {
      std::vector<db::Value> params{std::string(user), now};
      for (std::size_t i = 0; i < kStaleBatch; ++i)
        params.push_back(candidates->at(std::min(first + i, candidates->size() - 1)).at(0));
      auto done = connection.execute(stale_mark_sql(), params);
      if (!done) return fail(done.error());
      marked += done->rows_affected;
    }
    return marked;
  });
}

std::string_view stale_candidates_sql() { return kStaleCandidatesSql; }
std::string_view stale_mark_batch_sql() { return stale_mark_sql(); }

Result<std::vector<DueNodeRow>> query_due_nodes(db::Pool& pool, std::string_view user, std::int64_t now,
                                                std::int64_t advance) {
  auto watch = read_watch(pool);
  if (!watch) return fail(watch.error());
  return query_due_nodes(pool, user, now, advance, *watch);
}

Result<std::vector<DueNodeRow>> query_due_nodes(db::Pool& pool, std::string_view user, std::int64_t now,
                                                std::int64_t advance, const Watch& watch) {
  // The moment is filled by the watch's triggers: without the whole watch it cannot be trusted.
  auto rows = pool.query(watch.stale && watch.moment ? kDueSql : kDuePlainSql, {std::string(user), now, advance});
  if (!rows) return fail(rows.error());
  std::vector<DueNodeRow> due;
  due.reserve(rows->size());
  for (const auto& row : *rows) {
    auto mapped = map_due_node_row(row);
    if (!mapped) return fail(mapped.error());
    due.push_back(std::move(*mapped));
  }
  return due;
}

void mark_reminded(db::Pool& pool, const std::vector<DueNodeRow>& due, std::int64_t now, const Log& log) {
  auto done = pool.transaction([&](db::Connection& connection) -> Status {
    for (const auto& row : due) {
      if (auto marked = connection.execute(kMarkSql, {now, row.id}); !marked) {
        // SQLite may have rolled the whole transaction back (a full disk, say): then nothing is marked.
        if (!connection.in_transaction()) return fail(marked.error());
        log(fmt::format("[reminder] failed to mark node {} reminded: {}", row.id, marked.error()));
      }
    }
    return {};
  });
  if (!done)
    for (const auto& row : due) log(fmt::format("[reminder] failed to mark node {} reminded: {}", row.id, done.error()));
}

Result<DueNodeRow> map_due_node_row(const db::Row& row) {
  DueNodeRow out;
  auto id = row.text("id");
  if (!id) return fail(id.error());
  out.id = std::move(*id);
  auto task_id = row.text("task_id");
  if (!task_id) return fail(task_id.error());
  out.task_id = std::move(*task_id);
  auto node_time = row.integer("node_time");
  if (!node_time) return fail(node_time.error());
  out.node_time = *node_time;
  auto node_type = row.text("node_type");
  if (!node_type) return fail(node_type.error());
  out.node_type = std::move(*node_type);
  auto title = row.text("task_title");
  if (!title) return fail(title.error());
  out.task_title = std::move(*title);
  return out;
}

std::string format_node_time(std::int64_t ms) {
  // Floor division: -1 ms is in the second before the epoch.
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm utc{};
  std::tm local{};
  // The calendar range of the date facility: about 262000 years either side of year 0.
  if (gmtime_r(&t, &utc) == nullptr || utc.tm_year + 1900LL < -262143 || utc.tm_year + 1900LL > 262142 ||
      localtime_r(&t, &local) == nullptr)
    return fmt::format("{}", ms);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  if (n == 0) return fmt::format("{}", ms);
  return std::string(buffer, n);
}

framework::notify::Notification reminder_notification(const DueNodeRow& row) {
  Label label = label_for(row.node_type);
  return {fmt::format("节点提醒：{}", row.task_title),
          fmt::format("{} 将于 {} {}", label.label, format_node_time(row.node_time), label.verb)};
}

std::function<Status(framework::notify::Notification)> notify_through(const framework::App& app, Log log) {
  return [app, log = std::move(log)](framework::notify::Notification notification) -> Status {
    auto notifier = app.state<framework::notify::Notifier>();
    if (!notifier) return fail("the notification service is not available");
    return notifier->show(std::move(notification), [log](Status status) {
      if (!status) log(fmt::format("[reminder] failed to show notification: {}", status.error()));
    });
  };
}

Services default_services(const framework::App& app, std::stop_token stop) {
  return {framework::system_clock(), notify_through(app, util::log_line), util::log_line, std::move(stop)};
}

void reminder_task(framework::App app, std::string key, Services services) {
  framework::Clock& clock = *services.clock;
  const auto started = std::chrono::steady_clock::now();
  if (!dispatch::boot_flags::wait_db_ready(app, services.stop)) return;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  services.log(fmt::format("[reminder] db ready signal received after {:.1f}s", waited));

  bool listeners_ready = false;
  if (auto flag = app.state<dispatch::boot_flags::ReminderListenersReadyFlag>()) {
    listeners_ready = dispatch::boot_flags::wait_listeners_ready(*flag, clock, services.stop);
  }
  if (services.stop.stop_requested()) return;
  if (!listeners_ready) services.log("[reminder] 前端监听就绪信号超时（5s），按兜底继续首轮轮询");

  bool first_cycle_done = false;
  framework::service::run_rounds(
      clock, services.stop, services.log, {"[reminder]", kPoolAttempts, kPoolRetryDelay, kCyclePause},
      [&] { return get_database_pool(app, key); },
      [&](db::Pool& pool) {
        if (!first_cycle_done) {
          first_cycle(pool, clock, services.log);
          first_cycle_done = true;  // also after a failed repair: it is not retried in this process
        }
        cycle(app, pool, services);
      });
}

void reminder_task_entry(framework::App app, std::string key) {
  framework::service::run_entry<ReminderControl>(app, "[reminder] service error", [&](std::stop_token stop) {
    reminder_task(app, std::move(key), default_services(app, std::move(stop)));
  });
}

}  // namespace quillmere::taskdata::reminder
