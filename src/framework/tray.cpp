/*
 * Wraps a native tray icon in a handle that sends each operation on it to the main thread.
 * build_tray_icon creates the native icon there, and the handle and the event callback both refer
 * to the application core weakly, so neither keeps the application alive.
 */
#include "framework/tray.hpp"

#include <limits>
#include <cmath>
#include <fmt/format.h>

#include "framework/backend.hpp"
#include "framework/panic.hpp"

namespace quillmere::framework {

// 2.5 gives 3 and -2.5 gives -3. The range is tested before the cast, because casting an
// out-of-range double to an integer is undefined.
std::int32_t to_screen_coordinate(double value) {
  const double rounded = std::round(value);  // halves away from zero
  constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  if (rounded <= lo) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

TrayIcon::TrayIcon(std::weak_ptr<AppCore> core, std::string id, std::unique_ptr<NativeTray> native)
    : core_(std::move(core)), id_(std::move(id)), native_(std::move(native)) {}

// Off the main thread the icon is released and its deletion is queued there. On the main thread,
// or once the core is gone, native_ deletes it as usual.
TrayIcon::~TrayIcon() {
  // The native icon holds main-thread handles.
  if (auto core = core_.lock()) {
    App app(core);
    if (!app.is_main_thread()) {
      NativeTray* raw = native_.release();
      app.run_on_main([raw] { delete raw; });
    }
  }
}

Status TrayIcon::on_main(const std::function<Status(NativeTray&)>& op) {
  auto core = core_.lock();
  if (!core) return fail("the application has ended");
  // This error stands if the operation is not run. The lambda writes to locals by reference, so
  // the call must wait for it.
  Status status = fail("the event loop is not running");
  App(core).run_on_main_and_wait([&] { status = op(*native_); });
  return status;
}

Status TrayIcon::set_icon(RgbaImage icon) {
  return on_main([&](NativeTray& tray) { return tray.set_icon(icon); });
}

Status TrayIcon::set_tooltip(std::string tooltip) {
  return on_main([&](NativeTray& tray) { return tray.set_tooltip(tooltip); });
}

Result<std::shared_ptr<TrayIcon>> build_tray_icon(const App& app, TrayIconOptions options) {
  static std::atomic<unsigned> next_id{1};
  std::string id = options.id.empty() ? fmt::format("tray-icon-{}", next_id.fetch_add(1)) : options.id;
  TrayOptions native_options{id, app.context().product_name, std::move(options.icon), std::move(options.tooltip)};
  std::weak_ptr<AppCore> weak = app.core();
  auto handler = std::move(options.on_event);
  auto on_event = [weak, handler](const TrayEvent& event) {
    auto core = weak.lock();
    if (!core || !handler) return;
    App owner(core);
    run_guarded([&] { handler(owner, event); });
  };
  Result<std::unique_ptr<NativeTray>> created = fail("the event loop is not running");
  app.run_on_main_and_wait([&] { created = app.backend().create_tray(native_options, on_event); });
  if (!created) return fail(created.error());
  return std::make_shared<TrayIcon>(weak, std::move(id), std::move(*created));
}

std::optional<RgbaImage> default_window_icon(const App& app) {
  const DefaultIcon& icon = app.context().default_icon;
  // Negative sizes are clamped before the cast, which would otherwise turn them into huge counts.
  // A 32 by 32 icon needs 4096 bytes; a shorter buffer yields no icon, and surplus bytes are not
  // copied.
  const std::size_t bytes = static_cast<std::size_t>(std::max(icon.width, 0)) * static_cast<std::size_t>(std::max(icon.height, 0)) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() < bytes) return std::nullopt;
  return RgbaImage{icon.width, icon.height, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.begin() + static_cast<std::ptrdiff_t>(bytes))};
}

}  // namespace quillmere::framework
