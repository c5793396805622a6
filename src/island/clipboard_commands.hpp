// The clipboard history's IPC commands (all asynchronous, any window): the queries, pinning and
// deletion, the pause switch, the picture commands and the entry actions (open, mail, copy, write-back,
// colour copy), which on this platform end in their fixed answers after their own checks.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::island::clipboard {

Result<nlohmann::ordered_json> list_entries(const framework::App& app, std::optional<std::string> search);
Result<nlohmann::ordered_json> get_page(const framework::App& app, std::optional<std::int64_t> offset,
                                std::optional<std::int64_t> limit);
Result<nlohmann::ordered_json> get_recent(const framework::App& app, std::optional<std::int64_t> limit);
Result<nlohmann::ordered_json> get_detail(const framework::App& app, const std::string& id);
Result<nlohmann::ordered_json> delete_entry(const framework::App& app, const std::string& id);
Result<nlohmann::ordered_json> clear_entries(const framework::App& app);
Result<nlohmann::ordered_json> set_paused(const framework::App& app, bool paused);
Result<nlohmann::ordered_json> set_pinned(const framework::App& app, const std::string& id, bool pinned);
Result<nlohmann::ordered_json> delete_many(const framework::App& app, const std::vector<std::string>& ids);

void register_commands(dispatch::Registry& registry);
// The entry actions and picture commands (clipboard_actions.cpp).
void register_action_commands(dispatch::Registry& registry);

}  // namespace quillmere::island::clipboard
