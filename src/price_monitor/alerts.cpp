/*
 * Hands each price alert to the app as an event, then shows it as a system notification unless
 * settings or the hour forbid it. Settings are read once per batch, while the clock is read again
 * for each alert. Notification failures are logged and don't reach the caller.
 */
#include "price_monitor/alerts.hpp"

#include "framework/notify.hpp"
#include "price_monitor/schedule.hpp"
#include "price_monitor/state.hpp"
#include "util/log.hpp"

namespace quillmere::price_monitor::patrol {

namespace {

void log_failure(const std::string& error) {
  util::log_line("[price-monitor] 系统通知发送失败: " + error);
}

}  // namespace

// The start minute is quiet and the end minute is not. A range whose start is later than its end
// wraps past midnight: "22:00-08:00" gives 1320 and 480, so 1380 and 479 are quiet but 480 is not.
// A missing dash, an unparsable time or equal ends mean no quiet hours.
bool in_quiet_hours(std::string_view quiet_hours, int minute) {
  const auto dash = quiet_hours.find('-');
  if (dash == std::string_view::npos) return false;
  const auto start = scheduler::parse_hhmm(quiet_hours.substr(0, dash));
  const auto end = scheduler::parse_hhmm(quiet_hours.substr(dash + 1));
  if (!start || !end || *start == *end) return false;
  if (*start < *end) return *start <= minute && minute < *end;
  return minute >= *start || minute < *end;
}

// Searches the raw text without parsing JSON, so the "{}" fallback leaves notifications on.
bool system_notifications_off(std::string_view notify_channels) {
  return notify_channels.find("\"systemNotification\":false") != std::string_view::npos;
}

void send_system_notification(const framework::App& app, const std::string& title, const std::string& body) {
  auto notifier = app.state<framework::notify::Notifier>();
  if (!notifier) return log_failure("the notification service is not available");
  // Failure can surface twice: in the returned value or later through the callback's status.
  auto shown = notifier->show({title, body}, [](Status status) {
    if (!status) log_failure(status.error());
  });
  if (!shown) log_failure(shown.error());
}

void deliver_alerts(const framework::App& app, db::Pool& pool, const std::vector<AlertEvent>& alerts,
                    framework::Clock& clock, const Notify& notify) {
  if (alerts.empty()) return;
  // A failed load becomes an empty map, so the fallbacks below apply.
  auto config = load_config(pool).value_or(std::unordered_map<std::string, std::string>{});
  auto setting = [&](const char* key, const char* fallback) {
    auto it = config.find(key);
    return it == config.end() ? std::string(fallback) : it->second;
  };
  const bool off = system_notifications_off(setting("notify_channels", "{}"));
  const std::string quiet = setting("quiet_hours", "22:00-08:00");
  for (const auto& alert : alerts) {
    (void)app.emit(kAlertEvent, to_json(alert));
    // Checked after the emit, so muted alerts still reach event listeners.
    if (off) continue;
    const int minute = static_cast<int>(scheduler::local_ms_of_day(clock.now_ms()) / 60000);
    if (!in_quiet_hours(quiet, minute)) notify(alert.title, alert.body);
  }
}

void deliver_alerts(const framework::App& app, db::Pool& pool, const std::vector<AlertEvent>& alerts) {
  deliver_alerts(app, pool, alerts, *framework::system_clock(),
                 [app](const std::string& title, const std::string& body) { send_system_notification(app, title, body); });
}

}  // namespace quillmere::price_monitor::patrol
