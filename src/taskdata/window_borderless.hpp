// set_window_borderless: the front end's request to show the companion window without decorations.
// Only `agent-pet` may be named; on this platform the request is checked and the window left as it is.
#pragma once

#include <string_view>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

Status set_window_borderless(const framework::App& app, std::string_view label);

// set_window_borderless.
void register_borderless_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
