// The setup hook: runs once on the main thread when the loop is ready and the configured windows exist.
// It registers the shared state every command finds, starts the tasks that need no database, pre-builds
// the hidden tray menu and spawns the boot task. It never waits.
#pragma once

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::shell {

// The hidden tray-menu window, built once at start-up and shown by a right click of the tray icon.
framework::WindowOptions tray_menu_window_options();

Status setup(framework::App& app);

}  // namespace quillmere::shell
