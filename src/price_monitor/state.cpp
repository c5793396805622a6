#include "price_monitor/state.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "framework/panic.hpp"
#include "taskdata/task_db.hpp"

namespace quillmere::price_monitor {

bool is_platform(std::string_view code) { return std::ranges::find(kPlatforms, code) != std::end(kPlatforms); }

std::string platform_for_host(std::string_view host) {
  if (host.find("taobao.com") != std::string_view::npos) return "tb";
  if (host.find("tmall.com") != std::string_view::npos) return "tb";
  return "jd";
}

std::string_view platform_name(std::string_view code) { return code == "tb" ? "淘宝" : "京东"; }

std::string_view status_text(SessionStatus status) {
  switch (status) {
    case SessionStatus::Ok: return "ok";
    case SessionStatus::NeedsVerification: return "needs_verification";
    case SessionStatus::LoggedOut: return "logged_out";
    case SessionStatus::Unknown: break;
  }
  return "unknown";
}

SessionStatus PriceMonitorState::status_of(std::string_view platform) const {
  return session_status.with([&](const auto& map) {
    auto it = map.find(std::string(platform));
    return it == map.end() ? SessionStatus::Unknown : it->second;
  });
}

void PriceMonitorState::set_status(std::string_view platform, SessionStatus status) {
  session_status.with([&](auto& map) { map[std::string(platform)] = status; });
}

std::uint64_t PriceMonitorState::generation() const {
  return config_generation.with([](const std::uint64_t& g) { return g; });
}

std::shared_ptr<PriceMonitorState> monitor_state(const framework::App& app) {
  auto state = app.state<PriceMonitorState>();
  if (!state) QM_PANIC("price_monitor::PriceMonitorState is not registered");
  return state;
}

std::string current_user_id(db::Pool& pool) {
  // "local" for an unreadable, missing or NULL value; an empty one stays empty.
  auto stored = taskdata::stored_current_user_id(pool);
  if (!stored || !*stored || !**stored) return "local";
  return ***stored;
}

Result<std::unordered_map<std::string, std::string>> load_config(db::Pool& pool) {
  auto rows = pool.query("SELECT key, value FROM price_config");
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<std::string, std::string> out;
  for (const auto& row : *rows) {
    auto key = row.text("key");
    if (!key) return std::unexpected(key.error());
    // A NULL value is a setting that is not there (the column allows it); any other type is an error.
    auto value = row.optional_text("value");
    if (!value) return std::unexpected(value.error());
    if (*value) out[*key] = std::move(**value);
  }
  return out;
}

Status set_config_value(db::Pool& pool, std::string_view key, std::string_view value) {
  auto done = pool.execute(
      "INSERT INTO price_config (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string(key), std::string(value)});
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app, framework::Clock& clock, std::stop_token stop) {
  // kPoolLookups lookups, each failed one followed by a pause; a stop ends the wait early.
  int looked = 0;
  return taskdata::task_pool(app, kPoolUnavailable, [&] {
    ++looked;
    return clock.sleep_for(kPoolLookupPause, stop) && looked < kPoolLookups;
  });
}

Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app) {
  return db_pool(app, *framework::system_clock());
}

std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace quillmere::price_monitor
