// The boot flags: four one-way booleans through which the front end tells the native side that its
// database pool is open, its migrations are settled and it listens to the reminder and mail events.
// The setup hook registers them (all false); the readiness commands set them; the database-bound
// services wait on them, without a deadline or for a short grace period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"

namespace quillmere::dispatch::boot_flags {

// A boolean that only goes from false to true, with a version raised on every set. Waiters sleep until
// the version moves, so every set wakes them, even one that finds the flag already true.
class WatchedBool;
bool wait_flag_with_timeout(std::chrono::milliseconds timeout, const WatchedBool& flag, framework::Clock& clock);

class WatchedBool {
 public:
  WatchedBool() = default;
  WatchedBool(const WatchedBool&) = delete;
  WatchedBool& operator=(const WatchedBool&) = delete;

  // Stores true, raises the version and wakes every waiter.
  void set();
  bool get() const;
  std::uint64_t version() const;

  // Blocks until the version differs from `seen`, or `stop` is requested; answers the version then.
  std::uint64_t wait_change(std::uint64_t seen, std::stop_token stop = {}) const;

 private:
  friend bool wait_flag_with_timeout(std::chrono::milliseconds, const WatchedBool&, framework::Clock&);
  mutable std::shared_mutex lock_;  // guards value_, version_, sleepers_
  mutable std::condition_variable_any changed_;
  bool value_ = false;
  std::uint64_t version_ = 0;
  // Stop sources of the waits that sleep on a clock; a set requests stop on each to wake them.
  mutable std::vector<std::stop_source*> sleepers_;
};

// One distinct type per flag, so each has its own place in the state registry.
struct DbReadyFlag : WatchedBool {};
struct MigrationsSettledFlag : WatchedBool {};
struct ReminderListenersReadyFlag : WatchedBool {};
struct EmailListenersReadyFlag : WatchedBool {};

// The grace period the reminder task and the mail poller give the front end's listeners.
inline constexpr std::chrono::milliseconds kListenersReadyTimeout = std::chrono::seconds(5);

// Registers the four flags, false, in this order: database ready, migrations settled, reminder
// listeners ready, e-mail listeners ready. A flag already registered is kept.
void register_flags(const framework::App& app);

// Returns when `flag` is true; at once when it already is.
void poll_flag_set(const WatchedBool& flag);
// The same, ending early when `stop` is requested; true when the flag is set.
bool poll_flag_set(const WatchedBool& flag, std::stop_token stop);

// Waits for the registered DbReadyFlag without a deadline. The flag must be registered (the setup hook
// does so before anything can wait); a missing one is a programming error and panics.
void wait_db_ready(const framework::App& app);
bool wait_db_ready(const framework::App& app, std::stop_token stop);

// Waits at most `timeout` for `flag`: true when it is or becomes true, false when the deadline passes
// first. The deadline is taken once, on the first wait, from the monotonic clock (or `clock`); an
// already true flag answers true without reading the clock.
bool wait_flag_with_timeout(std::chrono::milliseconds timeout, const WatchedBool& flag);
bool wait_flag_with_timeout(std::chrono::milliseconds timeout, const WatchedBool& flag, framework::Clock& clock);

// A service's wait for its front-end listeners: at most kListenersReadyTimeout on the service's clock,
// ended early (false) by the service's stop request.
bool wait_listeners_ready(const WatchedBool& flag, framework::Clock& clock, std::stop_token stop);

// The monotonic clock the waits use by default: milliseconds since an arbitrary start, sleeps that
// wake early on a stop request.
framework::Clock& monotonic_clock();

// The readiness commands: is_migrations_settled, migrations_settled, email_poll_listeners_ready,
// reminder_listeners_ready, db_pool_ready (synchronous, no arguments but the flag, any window).
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::dispatch::boot_flags
