// Global shortcuts of the shell: the fixed quick-add key "Ctrl+Shift+T", the user's shortcuts with their
// three actions, and the island summon key that shows or hides `dynamic-island`; recording a key in the
// front end suspends the fixed key and the island key until it is done. Also the shortcut grammar that
// the island key and the auto-type hot-key are checked with lives in the global-shortcut facility.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/global_shortcuts.hpp"
#include "shell/shortcuts_state.hpp"

namespace quillmere::shell::shortcuts {

inline constexpr const char* kFixedShortcut = "Ctrl+Shift+T";

// Handlers given to the global-shortcut facility; each acts on a press only.
void on_fixed_shortcut(const framework::App& app, const framework::Accelerator& keys,
                       framework::global_shortcuts::ShortcutEvent event);
void on_island_shortcut(const framework::App& app, const framework::Accelerator& keys,
                        framework::global_shortcuts::ShortcutEvent event);
// A handler that owns a copy of `action` and runs it on a press.
framework::global_shortcuts::Handler action_handler(std::string action);

void quick_add(const framework::App& app);
// quick_add, voice, toggle_window; any other name does nothing.
void dispatch_shortcut_action(const std::string& action, const framework::App& app);
void toggle_island_window(const framework::App& app);

// The setup hook's claim of the fixed key; a failure is written to standard error.
void register_fixed_shortcut(const framework::App& app);

// `pairs` is the checked argument: an array of [action name, shortcut text] arrays.
Result<nlohmann::json> register_shortcuts(const framework::App& app, const nlohmann::json& pairs);
Result<nlohmann::json> shortcuts_set_recording(const framework::App& app, IslandWindowState& state, bool recording);
Result<nlohmann::json> island_register_shortcut(const framework::App& app, IslandWindowState& state,
                                                std::optional<std::string> shortcut);

// register_shortcuts, shortcuts_set_recording, island_register_shortcut.
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::shell::shortcuts
