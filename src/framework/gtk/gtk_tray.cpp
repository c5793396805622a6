// Status-area icons of the GTK backend: StatusNotifierItems on the session bus.
#include <fmt/format.h>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/status_notifier_item.hpp"
#include "util/log.hpp"

namespace quillmere::framework::gtk {

namespace {

class GtkTray : public NativeTray {
 public:
  GtkTray(GtkBackend& backend, std::unique_ptr<StatusNotifierItem> item) : backend_(backend), item_(std::move(item)) {}
  // GDBus may be left from any thread: the last owner of the icon can be a worker at exit.
  ~GtkTray() override = default;

  Status set_icon(const RgbaImage& icon) override {
    backend_.assert_main("set_icon");
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
      return fail("the tray icon's picture has no pixels or the wrong number of them");
    if (item_) item_->set_icon(icon);
    return {};
  }

  Status set_tooltip(const std::string& tooltip) override {
    backend_.assert_main("set_tooltip");
    if (item_) item_->set_tooltip(tooltip);
    return {};
  }

 private:
  GtkBackend& backend_;
  std::unique_ptr<StatusNotifierItem> item_;  // none without a session bus
};

}  // namespace

Result<std::unique_ptr<NativeTray>> GtkBackend::create_tray(const TrayOptions& options,
                                                            std::function<void(const TrayEvent&)> on_event) {
  assert_main("create_tray");
  if (!session_bus_looked_up_) {
    session_bus_looked_up_ = true;
    GError* error = nullptr;
    session_bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!session_bus_) {
      // Nothing could show the icon; the program runs on without it.
      util::log_line(fmt::format("tray: no session bus, the status-area icon cannot be shown: {}",
                                 error != nullptr && error->message != nullptr ? error->message : "unknown error"));
      if (error != nullptr) g_error_free(error);
    }
  }
  if (!session_bus_) return std::unique_ptr<NativeTray>(std::make_unique<GtkTray>(*this, nullptr));
  auto item = StatusNotifierItem::create(session_bus_.get(), options, std::move(on_event));
  if (!item) return fail(item.error());
  return std::unique_ptr<NativeTray>(std::make_unique<GtkTray>(*this, std::move(*item)));
}

}  // namespace quillmere::framework::gtk
