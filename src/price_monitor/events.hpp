// The three page events of the session windows: snapshots routed to the patrol or probe that waits for
// them, page loads that judge the session (and answer a login watch), and verification clearances.
// The handlers never touch the database and never answer the page.
#pragma once

#include <string_view>

#include "framework/app.hpp"

namespace quillmere::price_monitor {

inline constexpr std::string_view kSnapshotEvent = "price-monitor://snapshot";
inline constexpr std::string_view kPageEvent = "price-monitor://page";
inline constexpr std::string_view kCaptchaClearedEvent = "price-monitor://captcha-cleared";
inline constexpr std::string_view kSessionChangedEvent = "price-monitor://session-changed";

// The only events the shop pages of the session windows may emit: the shell hands them to the framework's
// gates, and the listeners below hear them.
inline constexpr std::string_view kPageEvents[] = {kSnapshotEvent, kPageEvent, kCaptchaClearedEvent};

// Registers the three listeners on the app, in the order snapshot, page, captcha-cleared. An event counts
// only from a shop's session window, for that window's platform, from a page of that platform; anything
// else is logged and changes nothing.
void register_page_listeners(const framework::App& app);

}  // namespace quillmere::price_monitor
