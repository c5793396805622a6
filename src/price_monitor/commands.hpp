// The monitor's commands for the front end: its state and settings, item status and target price,
// clearing the price data, the session windows (open, log in, log out) and the test-mode reset.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::price_monitor::commands {

inline constexpr std::string_view kDataChangedEvent = "price-monitor://data-changed";
inline constexpr std::string_view kConfigChangedEvent = "price-monitor://config-changed";

// The check of a `patrol_times` value: nothing when it is acceptable, else the error text.
std::optional<std::string> check_patrol_times(std::string_view value);

// `<data>/price-monitor/{platform}-profile`.
Result<std::filesystem::path> profile_dir(const framework::App& app, std::string_view platform);

// The answer of `price_get_state` from the loaded settings and the monitor state.
Result<nlohmann::ordered_json> price_get_state(const framework::App& app);
Result<nlohmann::ordered_json> price_set_config(const framework::App& app, const std::string& key, const std::string& value);
Result<nlohmann::ordered_json> price_set_item_status(const framework::App& app, const std::string& item_id,
                                             const std::string& status);
Result<nlohmann::ordered_json> price_set_target(const framework::App& app, const std::string& item_id,
                                        std::optional<std::int64_t> target);
Result<nlohmann::ordered_json> price_clear_data(const framework::App& app);
Result<nlohmann::ordered_json> price_open_session(const framework::App& app, const std::string& platform);
Result<nlohmann::ordered_json> price_login(const framework::App& app, const std::string& platform);
Result<nlohmann::ordered_json> price_logout(const framework::App& app, const std::string& platform);
Result<nlohmann::ordered_json> price_e2e_reset(const framework::App& app);

inline constexpr std::string_view kLoginResultEvent = "price-monitor://login-result";

// Reads the checkout price of one JD cart item in the session window.
Result<nlohmann::ordered_json> price_deep_check(const framework::App& app, const std::string& platform,
                                                const std::string& item_id, const std::string& sku_id);
// One manual patrol now, unless the platform's last one started less than a minute ago.
Result<nlohmann::ordered_json> price_patrol_now(const framework::App& app, const std::string& platform);

// Waits up to 10 minutes for a logged-in page of `platform`, then hides the window and sends
// `price-monitor://login-result`; removes its own entry `watch_id` from the login slot at the end.
// `deadline_ms` is on the monitor's clock.
void login_watch_task(const framework::App& app, const std::string& platform, std::uint64_t watch_id,
                      std::int64_t deadline_ms, framework::OneShot<std::string>::Receiver receiver);
inline constexpr std::int64_t kLoginWatchMs = 600000;

void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::price_monitor::commands
