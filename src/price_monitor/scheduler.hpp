// The patrol scheduler: when the monitor is enabled it plans the next patrol from the daily slots with
// the day's jitter, waits for it (a configuration change re-plans within 2 s), then patrols JD and,
// after the day's stagger, Taobao. Time and sleeps come from an injected clock; every sleep ends when
// the scheduler's stop is requested, and so does the task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/runtime.hpp"

namespace quillmere::price_monitor::scheduler {

inline constexpr std::chrono::milliseconds kConfigRetry{10 * 60 * 1000};
inline constexpr std::chrono::milliseconds kDisabledPause{60 * 1000};
inline constexpr std::chrono::milliseconds kConfigPoll{2000};
inline constexpr std::int64_t kPatrolGapMs = 60000;

// Runs one patrol of a platform with a trigger text and returns when it has ended.
using PatrolEntry = std::function<void(const framework::App&, const std::string& platform, const std::string& trigger)>;
using Log = std::function<void(std::string_view line)>;

struct SchedulerServices {
  std::shared_ptr<framework::Clock> clock;
  PatrolEntry patrol;
  Log log;
  std::stop_token stop;
};

// Waits until `until_ms` on the clock, checking the configuration generation every 2 s: true when the
// generation moved away from `generation` first. Answers false at the moment, or on a stop request.
bool sleep_until_or_config_change(const framework::App& app, std::uint64_t generation, std::int64_t until_ms,
                                  framework::Clock& clock, std::stop_token stop);

// The loop; returns only when `services.stop` is requested.
void patrol_scheduler_task(framework::App app, SchedulerServices services);

// Registered by the entry; requesting its stop ends the scheduler.
struct SchedulerControl {
  std::stop_source stop;
};

// The task the boot task spawns: the monitor's clock, the patrol run, standard error, the stop of a
// registered SchedulerControl.
void patrol_scheduler_task(framework::App app);

}  // namespace quillmere::price_monitor::scheduler
