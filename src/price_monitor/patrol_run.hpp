// One patrol of a platform's cart in its hidden session window: the guards that may stop it, the task
// handed to the page, the waits for the capture script's snapshot (with a probe and a forced re-capture
// as fallbacks) and the hand-over to the classification. Every wait is on the monitor's clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "price_monitor/patrol.hpp"
#include "price_monitor/payload.hpp"
#include "price_monitor/state.hpp"

namespace quillmere::price_monitor::patrol {

inline constexpr std::int64_t kOneMinuteMs = 60000;

// "{prefix}-{wall ms}-{process-wide counter}".
std::string new_patrol_id(std::string_view prefix);

// Waits on `receiver` until `deadline_ms` on `clock` (or until `stop` is requested).
template <class T>
std::optional<T> wait_until_on_clock(typename framework::OneShot<T>::Receiver& receiver, framework::Clock& clock,
                                     std::int64_t deadline_ms, std::stop_token stop = {}) {
  for (;;) {
    if (auto value = receiver.wait_for(std::chrono::milliseconds(0))) return value;
    const std::int64_t left = deadline_ms - clock.now_ms();
    if (left <= 0 || stop.stop_requested()) return std::nullopt;
    // Short slices, so a clock that is moved on (tests, the test mode) is noticed soon.
    if (auto value = receiver.wait_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 100)))) return value;
  }
}

// A registered waiter for one patrol id; the snapshot router sends into it. Removes its own entry when
// it ends (an entry that a later waiter of the same id replaced is left alone).
class SnapshotWait {
 public:
  SnapshotWait(const framework::App& app, const std::string& platform, std::string patrol_id);
  ~SnapshotWait();
  SnapshotWait(const SnapshotWait&) = delete;
  SnapshotWait& operator=(const SnapshotWait&) = delete;
  // Waits until `timeout` after the waiter was registered.
  std::optional<SnapshotPayload> wait(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<PriceMonitorState> state_;
  std::string id_;
  std::int64_t registered_at_ = 0;
  std::stop_token stop_;  // the runtime's: a program that ends does not wait out a patrol
  std::shared_ptr<SnapshotSender> sender_;
  std::optional<SnapshotReceiver> receiver_;
};

// False only when a session token is present while the user id is absent, empty or "local"; a database
// that cannot be read counts as ready.
bool read_login_identity(const framework::App& app);

// Whether the platform's last start is recorded and less than a minute old, and the milliseconds left.
std::pair<bool, std::int64_t> last_patrol_started_at(const framework::App& app, const std::string& platform);

enum class Visibility { NoWindow, Visible, Hidden };
Visibility is_window_visible(std::optional<framework::Window> window);

// Never fails: every road ends as a report (the deep slot stays empty).
PatrolResult run_patrol(const framework::App& app, const std::string& platform, const std::string& trigger);

}  // namespace quillmere::price_monitor::patrol
