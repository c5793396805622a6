// The tray icon's clicks and the tray-menu window: a left click raises `main`; a right click shows the
// `tray-menu` window with its top-left corner at the pointer and tells its page the island flag. The
// menu page answers through the tray commands; `set_tray_icon` switches the icon between status looks.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "shell/tray_state.hpp"

namespace quillmere::shell::tray {

inline constexpr const char* kProductTooltip = "羽澜 Quillmere";

void on_tray_icon_event(const framework::App& app, const framework::TrayEvent& event);

bool read_island_toggle_state(TrayMenuState& state);
// Does nothing when TrayMenuState is not registered.
void set_island_toggle_state(const framework::App& app, bool open);

// Un-minimises, shows and focuses `main` when it exists; failures are ignored.
void raise_main_window(const framework::App& app);

Result<nlohmann::json> tray_menu_close(const framework::App& app);
Result<nlohmann::json> tray_menu_action(const framework::App& app, const std::string& action);
Result<nlohmann::json> tray_menu_state(const framework::App& app);
Result<nlohmann::json> set_tray_island_toggle(const framework::App& app, bool open);

// The menu's quit action: gives the shared-folder sync lock back and ends the program with status 0.
void quit_application(const framework::App& app);

// The icon the setup hook builds: the default window icon, the product name, this module's handler.
framework::TrayIconOptions tray_icon_options(const framework::App& app);

// tray_menu_close, tray_menu_action, tray_menu_state, set_tray_island_toggle and set_tray_icon.
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::shell::tray
