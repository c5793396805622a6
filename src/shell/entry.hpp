// Process entry pieces that tests reach: the single-instance callback, the run-event callback with the
// exit handling of the quota runtime, and the context built on its own thread.
#pragma once

#include <string>
#include <vector>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::shell {

// A later launch raises `main`: un-minimise, show, focus, in this order; failures are ignored.
void show_main_window(framework::App& app, std::vector<std::string> args, std::string cwd);

// Acts on the exit event only: stops the quota runtime and waits for it at most 2 s.
void on_run_event(framework::App& app, framework::RunEvent event);

// Builds the generated context on the thread "context creation" (8 MiB stack) and waits for it.
// Fatal failures end the process with status 101.
framework::AppContext build_context_on_thread();

// Assembles and runs the program; answers the process's exit status.
int run_program(int argc, char** argv);

}  // namespace quillmere::shell
