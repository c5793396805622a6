// The built-in application configuration: everything the framework needs to start the program, fixed at
// build time. The program reads no configuration file.
#pragma once

#include <string_view>

#include "config/window_labels.hpp"
#include "framework/context.hpp"

namespace quillmere::config::context {

inline constexpr std::string_view kProductName = "羽澜 Quillmere";
inline constexpr std::string_view kIdentifier = "com.quillmere.app";
inline constexpr std::string_view kVersion = "1.1.1";
inline constexpr std::string_view kDevUrl = "http://localhost:5173/";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' https: ipc: http://ipc.localhost http://localhost:* "
    "http://127.0.0.1:*; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; media-src 'self' blob:";

// The windows the front end opens itself, when it needs them.
inline constexpr std::string_view kFrontEndWindows[] = {kOpsWindow, kReportPreviewWindow, kDynamicIslandWindow,
                                                        kAgentPetWindow};

// The whole context: identity, the start-up windows settings, users, main (in that order), the windows
// of the front end, the policy, the facility settings, the default window icon and the embedded front end.
// The shop-page events are the shell's to add (they belong to the price monitor).
framework::AppContext generate_context();

}  // namespace quillmere::config::context
