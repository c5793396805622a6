// The clipboard's settings as the capture loop reads them, and whether capture is paused.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::island_clipboard {

struct ClipboardSettings {
  std::vector<std::string> blacklist{"1password.exe", "keepass.exe", "bitwarden.exe", "enpass.exe"};
  std::int64_t history_limit = 500;
  std::uint64_t otp_ttl_minutes = 10;
};

struct IslandClipboardState {
  std::mutex mutex;
  ClipboardSettings settings;
  std::atomic<bool> paused{false};
};

}  // namespace quillmere::island_clipboard
