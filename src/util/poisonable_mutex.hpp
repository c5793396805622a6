// A mutex that remembers that a holder failed while holding it, and the scope guard that marks it.
#pragma once

#include <exception>
#include <mutex>

namespace quillmere::util {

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

}  // namespace quillmere::util
