// Alert delivery: every alert goes to the windows as `price-monitor://alert`, and becomes a desktop
// notification unless system notifications are switched off or the local time is in the quiet hours.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/pool.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "price_monitor/ingest.hpp"

namespace quillmere::price_monitor::patrol {

inline constexpr std::string_view kAlertEvent = "price-monitor://alert";

// Whether the local minute of the day `minute` lies in `quiet_hours` ("HH:MM-HH:MM"; the start minute
// included, the end excluded, a start after the end spanning midnight). Malformed values are never quiet.
bool in_quiet_hours(std::string_view quiet_hours, int minute);
// System notifications are off when the stored text holds "systemNotification":false exactly.
bool system_notifications_off(std::string_view notify_channels);

// Shows one desktop notification through the app's notifier; a refusal is logged to standard error.
void send_system_notification(const framework::App& app, const std::string& title, const std::string& body);

using Notify = std::function<void(const std::string& title, const std::string& body)>;

// `clock` gives the local time of each quiet-hours test; `notify` shows a notification.
void deliver_alerts(const framework::App& app, db::Pool& pool, const std::vector<AlertEvent>& alerts,
                    framework::Clock& clock, const Notify& notify);
void deliver_alerts(const framework::App& app, db::Pool& pool, const std::vector<AlertEvent>& alerts);

}  // namespace quillmere::price_monitor::patrol
