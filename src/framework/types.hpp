// Plain records shared by the framework's interface and its backends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::framework {

// Options of a webview window. Sizes are logical pixels.
struct WindowOptions {
  std::string label;
  std::string url;  // relative to the app origin ("index.html?window=main") or absolute
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // logical position; unset = placed by the window manager or centred
  bool center = false;
  bool visible = true;
  bool always_on_top = false;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool resizable = true;
  bool skip_taskbar = false;
  bool focus = true;
  bool drag_drop_enabled = true;
  // Main frame, document start, on every load.
  std::string initialization_script;
  // A separate web context with its own storage (shop sessions); unset = the app's shared context.
  std::optional<std::filesystem::path> data_directory;
};

enum class PageLoadEvent { Started, Finished };

struct SchemeRequest {
  std::string scheme;
  std::string uri;
  std::string path;  // without query or fragment, percent-decoded
  std::string method = "GET";
  std::string window_label;  // the requesting webview's window, empty when unknown
  std::vector<std::pair<std::string, std::string>> headers;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

enum class RunEvent { Ready, ExitRequested, Exit };

}  // namespace quillmere::framework
