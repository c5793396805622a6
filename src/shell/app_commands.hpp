// Small application commands: version, test mode, host name, opening a link or the log folder with the
// desktop's opener, launch at login, the report-preview announcement and quitting. All run synchronously
// on the main thread and none checks the calling window. (`open_path` lives in shell/open_path.)
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::shell::app_commands {

inline constexpr const char* kBadUrl = "仅支持合法的 http/https 链接";

std::string get_app_version(const framework::App& app);
bool is_e2e_mode_command();
// The kernel's node name as reported, or "Unknown" when it is not UTF-8 or blank.
std::string get_device_hostname();
// `nodename` as get_device_hostname would answer it.
std::string hostname_answer(std::string_view nodename);

// The checks of open_external_url, without starting anything.
Status check_external_url(std::string_view url);
Status open_external_url(std::string_view url);

Status open_logs_folder(const framework::App& app);
Status set_autostart_enabled(const framework::App& app, bool enabled);
Result<bool> is_autostart_enabled(const framework::App& app);
Status send_report_now(const framework::App& app, std::string_view report_type, framework::Clock& clock);

// Registers the nine application commands, `open_path` among them, and `quit_app`.
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::shell::app_commands
