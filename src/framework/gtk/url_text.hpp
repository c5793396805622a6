// Small address texts the GTK backend needs: the path a scheme handler sees and the navigation rule.
#pragma once

#include <string>
#include <string_view>

#include "framework/origins.hpp"
#include "util/percent.hpp"

namespace quillmere::framework::gtk {

// The path of an absolute address without query or fragment, percent-decoded; "/" when it has none.
std::string request_path(std::string_view uri);

enum class WindowKind {
  App,      // our own content, the app's web context
  Session,  // a window with its own data directory (shop sessions)
};

// Whether the top frame of a window of `kind` may show `engine_url`. App windows: the app origin, the
// patch origin, about:blank and, when not empty, the development origin. Session windows: http and https
// and about:blank. No window loads http or https on the patch host (the program's spelling of the patch
// origin, http://hotpatch.localhost, among them): it would pass for our own content.
bool main_frame_allowed(std::string_view engine_url, WindowKind kind, std::string_view dev_origin);

}  // namespace quillmere::framework::gtk
