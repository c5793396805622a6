// A clock that moves only when the test moves it; sleepers on any thread wake when their time is reached
// (or on a stop request), and the test can see how many are asleep and how often sleep was entered.
// One definition for every test: two classes of this name would break the one-definition rule.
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
  explicit ManualClock(std::int64_t start_ms) : now_(start_ms) {}
  std::int64_t now_ms() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const std::int64_t deadline = now_ + duration.count();
    ++sleepers_;
    ++sleep_calls_;
    cv_.notify_all();
    const bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    cv_.notify_all();
    return reached;
  }
  void advance(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    cv_.notify_all();
  }
  void advance(std::chrono::milliseconds by) { advance(static_cast<std::int64_t>(by.count())); }
  // Puts the clock at `ms`, forward or back.
  void set(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ = ms;
    cv_.notify_all();
  }
  int sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
  }
  // Waits (real time, bounded) until `count` threads sleep on this clock.
  bool wait_for_sleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    std::stop_source never;
    return cv_.wait_for(lock, never.get_token(), timeout, [&] { return sleepers_ >= count; });
  }
  // Waits (real time, bounded) until sleep_for has been entered `count` times in all.
  bool wait_for_sleep_calls(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    std::stop_source never;
    return cv_.wait_for(lock, never.get_token(), timeout, [&] { return sleep_calls_ >= count; });
  }
  std::uint64_t sleep_calls() {
    std::lock_guard lock(mutex_);
    return sleep_calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::int64_t now_;
  int sleepers_ = 0;
  std::uint64_t sleep_calls_ = 0;
};

}  // namespace quillmere::testing
