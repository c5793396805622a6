// The island summon key now claimed, and the key recorded while shortcuts are suspended for recording.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::shortcuts {

// A mutex that remembers a holder that failed (threw) while holding it: the value it guards may be
// half-changed, so later holders refuse to use it.
struct PoisonableMutex {
  std::mutex mutex;
  bool poisoned = false;  // guarded by `mutex`
};

// Held for a scope; marks the mutex poisoned when the scope is left by an exception.
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonableMutex& m) : mutex_(m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) mutex_.poisoned = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  bool poisoned() const { return mutex_.poisoned; }
  void unlock() { lock_.unlock(); }

 private:
  PoisonableMutex& mutex_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

struct Suspension {
  std::optional<std::string> island_shortcut;  // the island key held when the suspension began
};

// Lock order where both are held (suspending only): `suspension_mutex`, then `island_mutex`.
struct IslandWindowState {
  PoisonableMutex island_mutex;
  std::optional<std::string> island_shortcut;  // trimmed, as the front end gave it
  PoisonableMutex suspension_mutex;
  std::optional<Suspension> suspension;  // absent while shortcuts are active
};

}  // namespace quillmere::shortcuts
