// The clipboard settings of the current user (history limit, blacklist, one-time-code lifetime) and
// the start-up task: once the database is ready it loads them, restores the pause switch, deletes
// expired one-time codes and removes picture files that no entry owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "island/clipboard_state.hpp"

namespace quillmere::island::clipboard {

// The rules of the stored texts (NULL counts as "").
std::int64_t parse_limit_setting(std::string_view value);            // 100..2000, else 500
std::uint64_t parse_otp_ttl_setting(std::string_view value);         // 0..60, else 10
std::optional<std::vector<std::string>> parse_blacklist_setting(std::string_view value);  // none: keep

// Rereads the three capture settings into `state`; without a pool nothing changes, a failed query
// resets limit and lifetime and keeps the blacklist. Never fails.
void load_settings(IslandClipboardState& state, const framework::App& app, std::string_view key);

// The start-up task with its clock (Unix ms for the expiry). Runs once.
void startup_cleanup(framework::App app, std::string key, framework::Clock& clock, std::stop_token stop = {});
// What the boot task spawns.
void startup_cleanup_task(framework::App app, std::string key);

}  // namespace quillmere::island::clipboard
