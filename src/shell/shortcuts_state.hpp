// The island summon key now claimed, and the key recorded while shortcuts are suspended for recording.
#pragma once

#include "util/poisonable_mutex.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace quillmere::shell::shortcuts {

struct Suspension {
  std::optional<std::string> island_shortcut;  // the island key held when the suspension began
};

// Lock order where both are held (suspending only): `suspension_mutex`, then `island_mutex`.
struct IslandWindowState {
  util::PoisonableMutex island_mutex;
  std::optional<std::string> island_shortcut;  // trimmed, as the front end gave it
  util::PoisonableMutex suspension_mutex;
  std::optional<Suspension> suspension;  // absent while shortcuts are active
};

}  // namespace quillmere::shell::shortcuts
