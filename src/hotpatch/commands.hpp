// The hot-patch commands: state and boot reports, the confirmation that a patch started, the way back
// to the built-in front end, the update check, the download-and-install and the test-mode seeding.
#pragma once

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::hotpatch {

// Both answers keep their keys in the order built.
nlohmann::ordered_json hotpatch_state(const framework::App& app);
nlohmann::ordered_json hotpatch_boot(const framework::App& app);
Status hotpatch_disable(const framework::App& app);
Status hotpatch_confirm_ok(const framework::App& app);

void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::hotpatch
