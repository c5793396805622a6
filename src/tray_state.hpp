// Shared state of the tray: whether the island window is shown as last recorded, and the tray icon.
#pragma once

#include <memory>
#include <mutex>

namespace quillmere::tray {

// Records, it does not observe: written by the tray menu's island action and the island hot-key.
struct TrayMenuState {
  explicit TrayMenuState(bool shown) : island_shown(shown) {}
  std::mutex mutex;
  bool island_shown = false;
};

}  // namespace quillmere::tray

namespace quillmere::commands {

// The tray icon handle; empty until a status-area host has registered the icon.
struct TrayIcon;
struct TrayIconState {
  std::mutex mutex;
  std::shared_ptr<TrayIcon> icon;
};

}  // namespace quillmere::commands
