// Processes: starting a helper program without a shell, and the front end's "plugin:process|exit"
// ({code?: i32}, default 0) and "plugin:process|restart" (no arguments).
//
// A restart ends the event loop and then replaces this process with a fresh start of the same program and
// arguments (the process entry calls `exec_restart_if_requested` once the loop has ended): a new process
// started while this one still held the single-instance name would only hand over to it and end.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::framework::process {

// Starts `argv[0]` (looked up on PATH) with exactly these arguments, no shell, inheriting the environment,
// the working directory and the standard streams; does not wait. The child is never left as a zombie.
// An error carries the system's text.
Status spawn_detached(const std::vector<std::string>& argv);

// Marked by "plugin:process|restart".
struct RestartRequest {
  std::atomic<bool> requested{false};
};

// Replaces the process with a new start of this program when a restart was requested; returns otherwise
// (also when the new start fails, after a line on standard error).
void exec_restart_if_requested(const App& app);

Facility facility();

}  // namespace quillmere::framework::process
