// Verification polling and session recovery. After a shop stopped a patrol with a verification or
// login page, the platform's session window is probed every 5 s; three clean probes in a row, or the
// user closing the window, restore the session and run a recovery patrol. A recovery waits out the
// platform's back-off and keeps a minute after the previous one (retried by a task of its own). After
// 360 cycles the polling gives up with a desktop notification. Sleeps and waits are on the monitor's
// clock and end when the runtime stops.
#pragma once

#include <cstdint>
#include <string>

#include "framework/app.hpp"
#include "price_monitor/state.hpp"

namespace quillmere::price_monitor::patrol {

inline constexpr int kVerificationCycles = 360;

// Raises the platform's generation and spawns the polling task for it (an older task notices the new
// generation at its next cycle and ends).
void spawn_verification_poll(const framework::App& app, const std::string& platform);
void verification_poll_task(const framework::App& app, const std::string& platform, std::uint64_t generation);

void recover_session(const framework::App& app, const std::string& platform);
void schedule_recovery_retry(const framework::App& app, const std::string& platform, std::int64_t delay_ms);
void recovery_retry_task(const framework::App& app, const std::string& platform, std::int64_t delay_ms);

void set_session_status(const framework::App& app, const std::string& platform, SessionStatus status);

}  // namespace quillmere::price_monitor::patrol
