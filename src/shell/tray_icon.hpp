// The tray icon's status looks: `set_tray_icon` picks the picture in icons/ of the resource directory and
// the tooltip by task status; a picture that cannot be loaded falls back to the default window icon.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::shell {

struct TrayLook {
  std::string icon_file;  // relative to the resource directory
  std::string tooltip;
};

// By exact comparison: "done", "danger", "warning"; anything else is the normal look.
TrayLook tray_look(std::string_view state);

Result<nlohmann::json> set_tray_icon(const framework::App& app, const std::string& state);

}  // namespace quillmere::shell
