// The capture script of the shop session windows (capture_script.js), embedded at build time: the session
// windows register it as their initialization script, run at document start of every page load.
#pragma once

#include <string_view>

namespace quillmere::price_monitor {

// The script's text, UTF-8.
std::string_view capture_script();

}  // namespace quillmere::price_monitor
