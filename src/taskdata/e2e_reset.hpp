// The test-mode reset: empties the task tables of the test-mode database, makes "e2e-local" the current
// user, forgets the login and sync state and points the sync-server address at the built-in default.
// It refuses outside test mode and on any database but the one in the test-mode directory.
#pragma once

#include <string_view>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

// The built-in sync-server address the reset writes (a build setting).
std::string_view default_sync_server_url();

Status e2e_reset_and_login(const framework::App& app, framework::Clock& clock);

// e2e_reset_and_login.
void register_e2e_reset_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
