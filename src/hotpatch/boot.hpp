// The start-up decision about the front-end patch: which front end the windows show in this run.
#pragma once

#include "framework/app.hpp"

namespace quillmere::hotpatch {

// Registers BootState with the outcome. Never fails the start-up.
void boot_decision(framework::App& app);

}  // namespace quillmere::hotpatch
