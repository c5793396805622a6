// The status-area (tray) icon as program code sees it: built once with an icon, a tooltip and an event
// handler; its picture and tooltip change later. A handle is usable from any thread: the operations are
// carried out on the main thread, where the event handler also runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework {

// A pointer coordinate as a window position: nearest integer, halves away from zero, within int32.
std::int32_t to_screen_coordinate(double value);

class NativeTray;

using TrayEventHandler = std::function<void(const App&, const TrayEvent&)>;

struct TrayIconOptions {
  std::string id;  // empty: one is generated, unique in the process
  std::optional<RgbaImage> icon;
  std::string tooltip;
  TrayEventHandler on_event;
};

class TrayIcon {
 public:
  TrayIcon(std::weak_ptr<AppCore> core, std::string id, std::unique_ptr<NativeTray> native);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const { return id_; }
  Status set_icon(RgbaImage icon);
  Status set_tooltip(std::string tooltip);

 private:
  Status on_main(const std::function<Status(NativeTray&)>& op);
  std::weak_ptr<AppCore> core_;
  std::string id_;
  std::unique_ptr<NativeTray> native_;
};

// Builds the icon on the main thread (waits for it when called elsewhere).
Result<std::shared_ptr<TrayIcon>> build_tray_icon(const App& app, TrayIconOptions options);

// The context's default window icon as an image; none when the context has none.
std::optional<RgbaImage> default_window_icon(const App& app);

}  // namespace quillmere::framework
