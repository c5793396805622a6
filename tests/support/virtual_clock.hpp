// Virtual time for a loop that runs on the test's own thread: a sleep jumps ahead at once, running the
// actions scheduled on the way (each at its time, never moving the clock back); a stop request ends the
// sleep at the time it happened. Counts the reads and the sleeps, for tests that must show none.
// (A clock for loops on other threads, moved by the test, is ManualClock.)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>

#include "framework/runtime.hpp"

namespace quillmere::testing {

class VirtualClock final : public framework::Clock {
 public:
  explicit VirtualClock(std::int64_t start_ms) : now(start_ms) {}

  std::int64_t now_ms() override {
    ++reads;
    return now;
  }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    ++sleeps;
    const std::int64_t target = now + d.count();
    while (!stop.stop_requested()) {
      auto next = actions.begin();
      if (next == actions.end() || next->first > target) {
        now = target;
        return true;
      }
      now = std::max(now, next->first);
      auto action = std::move(next->second);
      actions.erase(next);
      action();
    }
    return false;
  }
  void at(std::int64_t ms, std::function<void()> action) { actions.emplace(ms, std::move(action)); }

  std::int64_t now;
  int reads = 0, sleeps = 0;
  std::multimap<std::int64_t, std::function<void()>> actions;
};

}  // namespace quillmere::testing
