// The clipboard history's process-wide state: the user's capture settings under a mutex and the pause
// switch. Registered by the setup hook; the settings are loaded at start and on every pause change.
// Nothing on this platform captures the system clipboard, so nothing reads them beyond holding them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere::island::clipboard {

struct ClipboardSettings {
  std::vector<std::string> blacklist{"1password.exe", "keepass.exe", "bitwarden.exe", "enpass.exe"};
  std::int64_t history_limit = 500;
  std::uint64_t otp_ttl_minutes = 10;
};

struct IslandClipboardState {
  std::mutex mutex;  // guards settings; held only while they are read or replaced
  ClipboardSettings settings;
  std::atomic<bool> paused{false};
};

// Registered by the start-up task's entry; a stop request ends its wait for the database.
struct StartupCleanupControl {
  std::stop_source stop;
};

}  // namespace quillmere::island::clipboard
