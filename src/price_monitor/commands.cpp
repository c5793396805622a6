/*
 * Carries out the front end's price-monitor commands and registers them by name with the
 * dispatcher. A command checks its arguments, obtains the shared PriceMonitorState or the database
 * pool as needed, does its work, and answers with JSON or an error text. Changes to data or
 * settings are followed by an event, sent only after the write succeeded, so that listeners can
 * reload. Session commands act on a platform's window and profile directory; a login hands its
 * waiting to a background task that is linked to the state by a watch id.
 */
#include "price_monitor/commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "config/main_mode.hpp"
#include "framework/contained_dir.hpp"
#include "price_monitor/schedule.hpp"
#include "price_monitor/session.hpp"
#include "price_monitor/session_side.hpp"
#include "price_monitor/state.hpp"
#include "taskdata/db_location.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"

namespace quillmere::price_monitor::commands {

using json = nlohmann::ordered_json;

namespace {

// The boot task registers the state; a command that comes earlier registers the same kind of fresh
// state (a later registration keeps the first), instead of failing.
std::shared_ptr<PriceMonitorState> state_of(const framework::App& app) {
  // session::install runs only for the caller whose manage call took effect, so commands arriving
  // together do not install it twice from here.
  if (!app.state<PriceMonitorState>() && app.manage(std::make_shared<PriceMonitorState>())) session::install(app);
  return monitor_state(app);
}

Status check_platform(const std::string& platform) {
  if (!is_platform(platform)) return fail("不支持的平台: " + platform);
  return {};
}

json default_patrol_times() { return json::array({"00:30", "08:30", "12:30", "20:30"}); }

json default_notify_channels() {
  return {{"systemNotification", true}, {"inApp", true}, {"wecom", false}, {"serverchan", false}};
}

// Gives nothing unless the text is a JSON array made up of strings; price_get_state then keeps its
// default. An empty array passes.
std::optional<json> string_array(std::string_view text) {
  auto value = util::strict_json::parse_value(text);
  if (!value || !value->is_array()) return std::nullopt;
  for (const auto& e : *value)
    if (!e.is_string()) return std::nullopt;
  return *value;
}

// Shared by the two item updates. The statement must bind the new value, updated_at and the item
// id in exactly this order. Both callers also set cloud_synced to 0. The number of changed rows is
// not looked at, so an unknown id also ends in null and an event.
Result<nlohmann::ordered_json> run_update(const framework::App& app, std::string_view sql, db::Value value,
                                  const std::string& item_id, const char* reason) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto done = (*pool)->execute(sql, {std::move(value), now_ms(), item_id});
  if (!done) return fail(done.error());
  (void)app.emit(kDataChangedEvent, {{"reason", reason}});
  return json(nullptr);
}

}  // namespace

// Reads the text as a tree first, because that gives the exact type errors for the messages; the
// plain parse after it only fetches the values. Accepted are one to six HH:MM strings without a
// repeated time.
std::optional<std::string> check_patrol_times(std::string_view value) {
  auto read = util::strict_json::read_tree(value);
  if (!read) return "patrol_times 解析失败: " + read.error();
  if (read->kind != util::strict_json::Node::Kind::Array)
    return "patrol_times 解析失败: " + util::strict_json::type_error(*read, "a sequence");
  for (const auto& e : read->items)
    if (e.kind != util::strict_json::Node::Kind::String)
      return "patrol_times 解析失败: " + util::strict_json::type_error(e, "a string");
  const json parsed = *util::strict_json::parse_value(value);
  if (parsed.empty()) return std::string("至少需要一个巡逻时段");
  if (parsed.size() > 6) return fmt::format("巡逻时段最多 6 个（当前 {} 个）", parsed.size());
  std::vector<int> minutes;
  for (const auto& e : parsed) {
    auto minute = scheduler::parse_hhmm(e.get_ref<const std::string&>());
    if (!minute) return std::string("时段格式应为 HH:MM");
    minutes.push_back(*minute);
  }
  // Sorting puts equal minutes side by side, so one pass finds repeats wherever they stood: 08:30,
  // 12:30, 08:30 is refused. Only this local list is sorted; the setting is stored in the order
  // given.
  std::sort(minutes.begin(), minutes.end());
  if (std::adjacent_find(minutes.begin(), minutes.end()) != minutes.end()) return std::string("存在重复时段");
  return std::nullopt;
}

// Puts together three parts: one session entry per known platform, the settings with defaults
// filled in, and the recorded patrol starts. Unreadable settings fail the whole call, while a bad
// single value falls back to its default.
Result<json> price_get_state(const framework::App& app) {
  auto state = state_of(app);
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto config = load_config(**pool);
  if (!config) return fail(config.error());

  json sessions = json::array();
  for (std::string_view code : kPlatforms) {
    const std::string platform(code);
    bool exists = false;
    // windowExists tells whether the profile directory is on disk, not whether a window is open. A
    // path that cannot be determined or checked gives false.
    if (auto dir = session::profile_dir(app, platform)) {
      std::error_code ec;
      exists = std::filesystem::exists(*dir, ec);
    }
    sessions.push_back(
        {{"platform", platform}, {"status", status_text(state->status_of(platform))}, {"windowExists", exists}});
  }
  // Returns a pointer into config, valid only while that map lives and stays unchanged; null means
  // the key is not stored.
  auto find = [&](const char* key) -> const std::string* {
    auto it = config->find(key);
    return it == config->end() ? nullptr : &it->second;
  };
  json cfg;
  // The two switches have opposite defaults. enabled is true only for the stored text "true", so a
  // missing key means off; pool_share is false only for the stored text "false", so a missing key
  // means on.
  cfg["enabled"] = find("enabled") && *find("enabled") == "true";
  json times = default_patrol_times();
  if (const std::string* stored = find("patrol_times"))
    if (auto parsed = string_array(*stored)) times = *parsed;
  cfg["patrol_times"] = times;
  json channels = default_notify_channels();
  if (const std::string* stored = find("notify_channels")) {
    // Any valid JSON replaces the defaults as a whole. Keys missing from the stored object are not
    // filled in from them.
    if (auto parsed = util::strict_json::parse_value(*stored)) channels = *parsed;
  }
  cfg["notify_channels"] = channels;
  cfg["quiet_hours"] = find("quiet_hours") ? *find("quiet_hours") : std::string("22:00-08:00");
  cfg["pool_share"] = !(find("pool_share") && *find("pool_share") == "false");

  json last = json::object();
  state->last_patrol_started_at.with([&](const auto& map) {
    for (const auto& [platform, at] : map) last[platform] = at;
  });
  return json{{"sessions", sessions}, {"config", cfg}, {"lastPatrolStartedAtByPlatform", last}};
}

// patrol_times is checked before the database is touched, so a refused value leaves the old
// setting in place.
Result<json> price_set_config(const framework::App& app, const std::string& key, const std::string& value) {
  auto state = state_of(app);
  if (key == "patrol_times")
    if (auto refused = check_patrol_times(value)) return fail(*refused);
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  if (auto stored = set_config_value(**pool, key, value); !stored) return fail(stored.error());
  // Raised only after the value is stored, so whoever sees the new generation can already read the
  // new setting.
  state->config_generation.with([](std::uint64_t& g) { ++g; });
  (void)app.emit(kConfigChangedEvent, {{"key", key}});
  return json(nullptr);
}

// The status is compared with the two allowed words before any SQL runs; other text never reaches
// the table.
Result<json> price_set_item_status(const framework::App& app, const std::string& item_id, const std::string& status) {
  if (status != "active" && status != "paused") return fail("状态只支持 active/paused");
  return run_update(app, "UPDATE price_items SET status = ?, updated_at = ?, cloud_synced = 0 WHERE id = ?", status,
                    item_id, "status");
}

// No target writes NULL, which removes an earlier target price; 0 would be stored as a real value.
Result<json> price_set_target(const framework::App& app, const std::string& item_id,
                              std::optional<std::int64_t> target) {
  return run_update(app, "UPDATE price_items SET target_price_cents = ?, updated_at = ?, cloud_synced = 0 WHERE id = ?",
                    target ? db::Value(*target) : db::Value(nullptr), item_id, "target");
}

Result<json> price_clear_data(const framework::App& app) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  // One transaction: a failing statement leaves every table as it was.
  auto cleared = (*pool)->transaction([](db::Connection& conn) -> Status {
    // Settings stay, as price_config is not in the list; the parse-failure counts are kept there
    // too and so survive a clearing.
    for (const char* sql : {"DELETE FROM price_snapshots", "DELETE FROM price_alerts", "DELETE FROM price_patrols",
                            "DELETE FROM price_items"})
      if (auto done = conn.execute(sql); !done) return fail(done.error());
    return {};
  });
  if (!cleared) return fail(cleared.error());
  (void)app.emit(kDataChangedEvent, {{"reason", "cleared"}});
  return json(nullptr);
}

// Shows the window and starts the verification poll, but registers no login watch, so no login
// result event follows from this call.
Result<json> price_open_session(const framework::App& app, const std::string& platform) {
  if (auto ok = check_platform(platform); !ok) return fail(ok.error());
  state_of(app);
  if (auto shown = patrol::show_session_window(app, platform); !shown) return fail(shown.error());
  patrol::start_verification_poll(app, platform);
  return json(nullptr);
}

// Returns as soon as the window exists and the watch is running; the outcome comes later as the
// login-result event from login_watch_task.
Result<json> price_login(const framework::App& app, const std::string& platform) {
  if (auto ok = check_platform(platform); !ok) return fail(ok.error());
  auto state = state_of(app);
  if (auto built = session::ensure_session_window(app, platform, true); !built) return fail(built.error());
  // One counter serves all platforms, so an id names exactly one watch and login_watch_task can
  // remove its own entry without touching the others.
  static std::atomic<std::uint64_t> next_watch{1};
  const std::uint64_t id = next_watch.fetch_add(1);
  auto [sender, receiver] = framework::OneShot<std::string>::make();
  // Each login keeps its own watch: an earlier one of either platform goes on waiting.
  state->login_waiter.with([&](std::vector<LoginWatch>& watches) { watches.push_back({id, platform, std::move(sender)}); });
  const std::int64_t deadline = state->time()->now_ms() + kLoginWatchMs;
  // The receiver sits behind a shared_ptr so that the lambda can be copied, although the receiver
  // itself is handed on by move. The task must therefore run only once. The watch is registered
  // before the spawn, so its entry exists when the task looks for it.
  app.runtime().spawn([app, platform, id, deadline,
                       rx = std::make_shared<framework::OneShot<std::string>::Receiver>(std::move(receiver))] {
    login_watch_task(app, platform, id, deadline, std::move(*rx));
  });
  return json(nullptr);
}

// The window is closed first because it uses the profile that is about to be deleted. The status
// becomes unknown and the event goes out only once the directory is gone; after a failure both
// stay as they were.
Result<json> price_logout(const framework::App& app, const std::string& platform) {
  if (auto ok = check_platform(platform); !ok) return fail(ok.error());
  auto state = state_of(app);
  if (auto window = app.window(patrol::session_window_label(platform))) (void)window->close();
  auto dir = session::profile_dir(app, platform);
  if (!dir) return fail(dir.error());
  auto data = app.data_dir();
  if (!data) return fail("无法定位应用数据目录: " + data.error());
  bool removed = false;
  // Up to ten attempts with 300 ms after each failure, about 3 seconds of waiting in all, give the
  // closing window time to let go of its files. The parent is opened anew each time. A missing
  // parent counts as done, while a link ends the loop at once, since waiting would not change it.
  for (int attempt = 0; attempt < 10 && !removed; ++attempt) {
    // "price-monitor" is entered without following a link; the profile itself, if a link, goes as one.
    auto parent = framework::ContainedDir::open(*data, "price-monitor");
    if (!parent && parent.error().kind == framework::DirError::Kind::Missing) {
      removed = true;
      break;
    }
    if (!parent && parent.error().kind == framework::DirError::Kind::Link) {
      util::log_line(fmt::format("[price-monitor] {}", parent.error().text()));
      return fail("会话数据目录位于符号链接之后，已拒绝删除: " + parent.error().path.string());
    }
    if (parent && parent->remove_tree(dir->filename().native()) == 0) {
      removed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (!removed) return fail("会话数据目录删除失败（文件仍被占用），请稍后重试退出登录");
  state->set_status(platform, SessionStatus::Unknown);
  nlohmann::ordered_json changed;
  changed["platform"] = platform;
  changed["status"] = "unknown";
  (void)app.emit("price-monitor://session-changed", changed);
  return json(nullptr);
}

// Empties the recorded starts, which price_get_state reports as lastPatrolStartedAtByPlatform.
// Outside the test mode it is refused before the state is touched.
Result<json> price_e2e_reset(const framework::App& app) {
  if (!config::is_e2e_mode()) return fail("仅 E2E 模式可用");
  state_of(app)->last_patrol_started_at.with([](auto& map) { map.clear(); });
  return json(nullptr);
}

// The command names and argument keys are what the front end sends, so renaming one here breaks
// its callers. Each handler only unpacks its arguments and passes them on.
void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::Run;
  using Call = const framework::Invocation&;
  using Args = const dispatch::Args&;
  // Builds a fresh parameter list for each of the four commands that take nothing but a platform.
  const auto platform = [] { return std::vector<dispatch::Param>{dispatch::required("platform", ArgType::String)}; };
  registry.add({"price_get_state", Run::Async, {}, [](Call c, Args) { return price_get_state(c.app()); }});
  registry.add({"price_set_config", Run::Async,
                {dispatch::required("key", ArgType::String), dispatch::required("value", ArgType::String)},
                [](Call c, Args a) { return price_set_config(c.app(), a.get<std::string>("key"), a.get<std::string>("value")); }});
  registry.add({"price_set_item_status", Run::Async,
                {dispatch::required("itemId", ArgType::String), dispatch::required("status", ArgType::String)},
                [](Call c, Args a) {
                  return price_set_item_status(c.app(), a.get<std::string>("itemId"), a.get<std::string>("status"));
                }});
  // targetPriceCents may be left out; price_set_target then receives no value and clears the
  // target.
  registry.add({"price_set_target", Run::Async,
                {dispatch::required("itemId", ArgType::String), dispatch::optional("targetPriceCents", ArgType::I64)},
                [](Call c, Args a) {
                  return price_set_target(c.app(), a.get<std::string>("itemId"), a.opt<std::int64_t>("targetPriceCents"));
                }});
  registry.add({"price_clear_data", Run::Async, {}, [](Call c, Args) { return price_clear_data(c.app()); }});
  registry.add({"price_login", Run::Async, platform(),
                [](Call c, Args a) { return price_login(c.app(), a.get<std::string>("platform")); }});
  registry.add({"price_logout", Run::Async, platform(),
                [](Call c, Args a) { return price_logout(c.app(), a.get<std::string>("platform")); }});
  registry.add({"price_open_session", Run::Async, platform(),
                [](Call c, Args a) { return price_open_session(c.app(), a.get<std::string>("platform")); }});
  registry.add({"price_e2e_reset", Run::Async, {}, [](Call c, Args) { return price_e2e_reset(c.app()); }});
  registry.add({"price_deep_check", Run::Async,
                {dispatch::required("platform", ArgType::String), dispatch::required("itemId", ArgType::String),
                 dispatch::required("skuId", ArgType::String)},
                [](Call c, Args a) {
                  return price_deep_check(c.app(), a.get<std::string>("platform"), a.get<std::string>("itemId"),
                                          a.get<std::string>("skuId"));
                }});
  registry.add({"price_patrol_now", Run::Async, platform(),
                [](Call c, Args a) { return price_patrol_now(c.app(), a.get<std::string>("platform")); }});
}

}  // namespace quillmere::price_monitor::commands
