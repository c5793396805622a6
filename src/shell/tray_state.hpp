// Shared state of the tray: whether the island window is shown as last recorded, and the tray icon.
#pragma once

#include <memory>
#include <mutex>

#include "framework/tray.hpp"

namespace quillmere::shell::tray {

// Records, it does not observe: written by the tray menu's island action and the island hot-key.
struct TrayMenuState {
  explicit TrayMenuState(bool shown) : island_shown(shown) {}
  std::mutex mutex;
  bool island_shown = false;
};

}  // namespace quillmere::shell::tray

namespace quillmere::shell {

// The tray icon; `set_tray_icon` holds the mutex from choosing the picture until the tooltip is set.
struct TrayIconState {
  explicit TrayIconState(std::shared_ptr<framework::TrayIcon> tray_icon) : icon(std::move(tray_icon)) {}
  std::mutex mutex;
  std::shared_ptr<framework::TrayIcon> icon;
};

}  // namespace quillmere::shell
