// The island summon key now claimed, and the key recorded while shortcuts are suspended for recording.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quillmere::shortcuts {

struct Suspension {
  std::optional<std::string> island_shortcut;  // the island key held when the suspension began
};

struct IslandWindowState {
  std::mutex island_mutex;
  std::optional<std::string> island_shortcut;
  std::mutex suspension_mutex;
  std::optional<Suspension> suspension;  // absent while shortcuts are active
};

}  // namespace quillmere::shortcuts
