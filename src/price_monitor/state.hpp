// The price monitor's shared state and its small database operations: platform codes, session status,
// the monitor state registered once by the boot task, the current user, the `price_config` settings
// and the shared pool with a bounded wait.
//
// Lock order: none. Every field of PriceMonitorState has its own mutex, held for one look-up, insert,
// removal or step and released before any wait, send or emit; no code holds two of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "price_monitor/payload.hpp"
#include "price_monitor/session_side.hpp"
#include "util/result.hpp"

namespace quillmere::price_monitor {

// The shops, in the order they are listed and patrolled; nothing else is a platform.
inline constexpr std::string_view kPlatforms[] = {"jd", "tb"};
bool is_platform(std::string_view code);
// "tb" for a host that contains the Taobao or the Tmall domain, "jd" for every other host.
std::string platform_for_host(std::string_view host);
// "淘宝" for "tb", "京东" for every other code.
std::string_view platform_name(std::string_view code);

enum class SessionStatus : std::uint8_t { Ok = 0, NeedsVerification = 1, LoggedOut = 2, Unknown = 3 };
std::string_view status_text(SessionStatus status);
inline bool is_blocked(SessionStatus s) {
  return s == SessionStatus::NeedsVerification || s == SessionStatus::LoggedOut;
}

using SnapshotSender = framework::OneShot<SnapshotPayload>::Sender;
using SnapshotReceiver = framework::OneShot<SnapshotPayload>::Receiver;
using HostSender = framework::OneShot<std::string>::Sender;

// One login watch: the platform it waits for and the channel a logged-in page of it answers on.
struct LoginWatch {
  std::uint64_t id = 0;
  std::string platform;
  HostSender sender;
};

struct SnapshotWaiter {
  std::string platform;
  std::shared_ptr<SnapshotSender> sender;
};

// One permit, only ever tried: a second patrol finds it taken and is refused at once.
class PatrolPermit {
 public:
  class Guard {
   public:
    explicit Guard(PatrolPermit* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->taken_.store(false);
    }

   private:
    PatrolPermit* owner_;
  };
  std::optional<Guard> try_take() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Guard(this);
  }
  bool is_free() const { return !taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
};

// A value behind its own mutex, changed one step at a time.
template <class T>
class Locked {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct PriceMonitorState {
  Locked<std::uint64_t> config_generation;
  Locked<std::int64_t> last_recovery_at;
  Locked<std::map<std::string, std::int64_t>> last_patrol_started_at;
  PatrolPermit patrol_lock;
  Locked<std::map<std::string, SnapshotWaiter>> waiters;
  Locked<std::map<std::string, SessionStatus>> session_status;
  // Every waiting login watch; each removes only its own entry when it ends.
  Locked<std::vector<LoginWatch>> login_waiter;
  Locked<std::map<std::string, std::uint64_t>> verification_generation;
  Locked<std::map<std::string, std::uint32_t>> recovery_attempts;
  Locked<std::map<std::string, std::int64_t>> backoff_until;
  Locked<std::map<std::string, std::int64_t>> last_verification_prompt_at;
  // The session windows' operations (defaults until the session side installs its own).
  Locked<patrol::SessionSide> session_side;
  // Top-frame page loads reported by the session windows so far: a window just built waits for its first
  // page before it is handed a task (a task written before that would be lost with the blank document).
  std::atomic<std::uint64_t> page_loads{0};
  // Session windows built and not yet handed a task: the page-load count when each was built.
  Locked<std::map<std::string, std::uint64_t>> first_page_pending;
  // The time of patrols, probes, polling and recovery; tests and the test mode put their own here.
  Locked<std::shared_ptr<framework::Clock>> clock;

  PriceMonitorState() {
    session_side.with([](patrol::SessionSide& s) { s = patrol::default_session_side(); });
    clock.with([](auto& c) { c = framework::system_clock(); });
  }
  std::shared_ptr<framework::Clock> time() const {
    return clock.with([](const auto& c) { return c; });
  }

  // Absent = unknown.
  SessionStatus status_of(std::string_view platform) const;
  void set_status(std::string_view platform, SessionStatus status);
  std::uint64_t generation() const;
};

// The registered state; its absence is a programming error (the boot task registers it before any
// listener, task or command of the monitor can run) and panics.
std::shared_ptr<PriceMonitorState> monitor_state(const framework::App& app);

// The `app_state` value under `current_user_id`; "local" when there is none, it is NULL or the query
// fails. An empty text is kept.
std::string current_user_id(db::Pool& pool);
// Every `price_config` row, both columns as text (a NULL value counts as no row).
Result<std::unordered_map<std::string, std::string>> load_config(db::Pool& pool);
Status set_config_value(db::Pool& pool, std::string_view key, std::string_view value);

inline constexpr int kPoolLookups = 30;
inline constexpr std::chrono::milliseconds kPoolLookupPause{1000};
inline constexpr std::string_view kPoolUnavailable = "price-monitor: 数据库连接池在 30 秒内不可用";

// The front end's pool: the connection key once, then up to 30 look-ups with a pause of 1 s after
// each miss. `stop` ends the wait early (with the same text).
Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app, framework::Clock& clock,
                                          std::stop_token stop = {});
Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app);

// Wall-clock Unix ms (0 before 1970).
std::int64_t now_ms();

}  // namespace quillmere::price_monitor
