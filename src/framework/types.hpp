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

// 8-bit RGBA pixels, rows from the top.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the status-area icon reports. Positions are physical screen pixels.
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };
struct TrayRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  TrayButton button = TrayButton::Left;          // clicks only
  TrayButtonState button_state = TrayButtonState::Up;  // clicks only
  double x = 0, y = 0;
  TrayRect rect;
  std::string id;
};
struct TrayOptions {
  std::string id;
  std::string title;  // the application's name as the status area shows it
  std::optional<RgbaImage> icon;
  std::string tooltip;
};

// A key combination of the global-shortcut facility. `key` is the facility's key name ("T", "F5",
// "Space"), `keysym` the X keysym it grabs ("t", "F5", "space").
struct Accelerator {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;
  std::string keysym;

  // The canonical text, modifiers in a fixed order: "Ctrl+Alt+Shift+Super+T".
  std::string text() const {
    std::string out;
    if (ctrl) out += "Ctrl+";
    if (alt) out += "Alt+";
    if (shift) out += "Shift+";
    if (super) out += "Super+";
    return out + key;
  }
  bool operator==(const Accelerator& o) const {
    return ctrl == o.ctrl && alt == o.alt && shift == o.shift && super == o.super && key == o.key;
  }
};

// A file dialog: open one or more files, pick a folder, or choose where to save.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the point: "db", "sqlite"
};
struct FileDialogRequest {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  std::string title;
  std::vector<FileFilter> filters;
  // A folder to start in, or a file: its folder, and its name as the preset (save) or selection (open).
  std::optional<std::filesystem::path> default_path;
  bool multiple = false;   // open only
  bool directory = false;  // open only: pick folders
  std::string parent_label;  // the window the dialog belongs to, when it exists
};

// A message box with an OK button and, when `cancel_label` is set, a cancel button.
struct MessageDialogRequest {
  enum class Kind { Info, Warning, Error };
  Kind kind = Kind::Info;
  std::string title;
  std::string message;
  std::string ok_label;  // empty: the toolkit's own
  std::optional<std::string> cancel_label;
  std::string parent_label;
};

}  // namespace quillmere::framework
