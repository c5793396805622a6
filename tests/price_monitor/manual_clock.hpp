// A clock that moves only when the test moves it; sleepers on any thread wake when their time is reached
// (or on a stop request), and the test can see how many are asleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "framework/runtime.hpp"

namespace quillmere::testing {

class ManualClock final : public framework::Clock {
 public:
  explicit ManualClock(std::int64_t start) : now_(start) {}
  std::int64_t now_ms() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const std::int64_t target = now_ + d.count();
    ++sleepers_;
    cv_.notify_all();
    const bool reached = cv_.wait(lock, stop, [&] { return now_ >= target; });
    --sleepers_;
    return reached;
  }
  void advance(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    cv_.notify_all();
  }
  int sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::int64_t now_;
  int sleepers_ = 0;
};

}  // namespace quillmere::testing
