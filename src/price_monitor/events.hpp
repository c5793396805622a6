// The three page events of the session windows: snapshots routed to the patrol or probe that waits for
// them, page loads that judge the session (and answer a login watch), and verification clearances.
// The handlers never touch the database and never answer the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace quillmere::price_monitor {

inline constexpr std::string_view kSnapshotEvent = "price-monitor://snapshot";
inline constexpr std::string_view kPageEvent = "price-monitor://page";
inline constexpr std::string_view kCaptchaClearedEvent = "price-monitor://captcha-cleared";
inline constexpr std::string_view kSessionChangedEvent = "price-monitor://session-changed";

// `emitter` is the label of the window whose page sent the event (empty when the program did): an event
// counts only from a shop's session window, for that window's platform, from a page of that platform;
// anything else is logged and changes nothing.
void on_snapshot_event(const framework::App& app, std::string_view emitter, std::string_view payload);
void on_page_event(const framework::App& app, std::string_view emitter, std::string_view payload);
void on_captcha_cleared_event(const framework::App& app, std::string_view emitter, std::string_view payload);

// The platform of a session window's label ("price-session-jd" -> "jd"); nothing for every other window.
std::optional<std::string> session_window_platform(std::string_view label);

// The payload as text: a page that sends its record as JSON text is read as that text; any other value
// is read as its serialisation.
std::string payload_text(const nlohmann::json& payload);

void snapshot_listener_entry(const framework::App& app, const std::string& emitter, const nlohmann::json& payload);
void page_listener_entry(const framework::App& app, const std::string& emitter, const nlohmann::json& payload);
void captcha_cleared_listener_entry(const framework::App& app, const std::string& emitter,
                                    const nlohmann::json& payload);

// Registers the three listeners on the app, in the order snapshot, page, captcha-cleared.
void register_page_listeners(const framework::App& app);

}  // namespace quillmere::price_monitor
