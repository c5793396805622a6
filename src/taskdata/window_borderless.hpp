// set_window_borderless: the front end's request to show the companion window without decorations.
// Only `agent-pet` may be named; on this platform the request is checked and the window left as it is.
#pragma once

#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "shell/invoke.hpp"

namespace quillmere::commands {

Status set_window_borderless(const framework::App& app, std::string_view label);

// set_window_borderless.
void register_borderless_commands(invoke::Registry& registry);

}  // namespace quillmere::commands
