// The front end's log files. `log_write` takes one record from a page and appends one line to
// `quillmere.log` in the `logs` directory of the application data directory, warnings and errors also to
// `quillmere.error.log`. Each file rotates by size into up to four older generations (name.1 newest,
// name.4 oldest). Nothing stays open between records; both appends of one record happen under LOG_LOCK,
// so records never interleave within a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/window_labels.hpp"
#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::shell::log_sink {

// The windows that may log; every other label is refused.
inline constexpr std::string_view ALLOWED_WINDOWS[] = {
    config::kOpsWindow,      config::kMainWindow,      config::kUsersWindow,          config::kSettingsWindow,
    config::kTrayMenuWindow, config::kStashMenuWindow, config::kDynamicIslandWindow, config::kReportPreviewWindow};

inline constexpr std::uint64_t MAIN_LOG_LIMIT = 1'048'576;
inline constexpr std::uint64_t ERROR_LOG_LIMIT = 524'288;
inline constexpr const char* MAIN_LOG_NAME = "quillmere.log";
inline constexpr const char* ERROR_LOG_NAME = "quillmere.error.log";

// Guards both files.
extern std::mutex LOG_LOCK;

bool window_allowed(std::string_view label);

// "[%Y-%m-%d %H:%M:%S%.3f] " local time of `unix_ms`, then "[LEVEL] ", "[scope] " when the scope is given
// and not empty, the message, " | fields: " with compact JSON (keys sorted) when fields are given and not
// null, and a line feed. `level` must already be one of the four.
std::string format_line(std::int64_t unix_ms, std::string_view level, const std::optional<std::string>& scope,
                        std::string_view message, const std::optional<nlohmann::json>& fields);

// Appends `line` to dir/name, creating the directory, after rotating the file when it is larger than
// `limit` bytes. An error carries the operating system's text.
Status append_line(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                   std::string_view line);

// The handler: `window_label` is the caller's, `clock` gives the time of the record.
Status log_write(std::string_view window_label, const framework::App& app, std::string_view level,
                 const std::optional<std::string>& scope, std::string_view message,
                 const std::optional<nlohmann::json>& fields, framework::Clock& clock);

void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::shell::log_sink
