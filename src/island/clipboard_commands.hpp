// The clipboard history's IPC commands (all asynchronous, any window): the queries, pinning and
// deletion, the pause switch, the picture commands and the entry actions (open, mail, copy, write-back,
// colour copy), which on this platform end in their fixed answers after their own checks.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "shell/invoke.hpp"

namespace quillmere::island_clipboard {

Result<nlohmann::json> list_entries(const framework::App& app, std::optional<std::string> search);
Result<nlohmann::json> get_page(const framework::App& app, std::optional<std::int64_t> offset,
                                std::optional<std::int64_t> limit);
Result<nlohmann::json> get_recent(const framework::App& app, std::optional<std::int64_t> limit);
Result<nlohmann::json> get_detail(const framework::App& app, const std::string& id);
Result<nlohmann::json> delete_entry(const framework::App& app, const std::string& id);
Result<nlohmann::json> clear_entries(const framework::App& app);
Result<nlohmann::json> set_paused(const framework::App& app, bool paused);
Result<nlohmann::json> set_pinned(const framework::App& app, const std::string& id, bool pinned);
Result<nlohmann::json> delete_many(const framework::App& app, const std::vector<std::string>& ids);

// The answer of a list command: every item. (The dispatcher's JSON type orders keys by name.)
void register_commands(invoke::Registry& registry);
// The entry actions and picture commands (clipboard_actions.cpp).
void register_action_commands(invoke::Registry& registry);

}  // namespace quillmere::island_clipboard
