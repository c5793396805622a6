// Opening a local file or folder with the desktop's opener. The path must be absolute and free of "..";
// executables, scripts and launchers are refused by extension, for the path as given and for the file a
// symbolic link leads to (the opener follows links).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quillmere::shell {

inline constexpr std::array<std::string_view, 30> BLOCKED_OPEN_EXTENSIONS = {
    "exe", "bat", "cmd", "com", "scr", "ps1", "psm1", "vbs", "vbe", "js",  "jse", "ws",  "wsf", "wsh",    "vb",
    "msi", "msp", "mst", "cpl", "pif", "hta", "jar", "apk", "lnk", "url", "chm", "gadget", "diagcab", "msc", "reg"};

// What the desktop on Linux starts rather than shows: launchers, scripts and bundles.
inline constexpr std::array<std::string_view, 14> BLOCKED_LINUX_OPEN_EXTENSIONS = {
    "desktop", "sh", "bash", "zsh", "ksh", "csh", "fish", "run", "bin", "appimage", "py", "pl", "rb", "php"};

// The extension of the last component (behind its last point; none without a point or when the only
// point begins the name), ASCII lower-cased.
std::optional<std::string> path_extension(std::string_view path);
bool extension_blocked(std::string_view path);

// The checks of open_path, without starting anything.
Status check_open_path(std::string_view path);
Status open_path(std::string_view path);

}  // namespace quillmere::shell
