// The status-area icon as a StatusNotifierItem on the session bus: the item object with its picture,
// tooltip and title, under a bus name of its own, registered with the status-area watcher whenever one
// is on the bus (at once, when it appears later, and again after it restarts). A host's Activate is a
// left click, ContextMenu a right click and SecondaryActivate a middle click, each at the pointer
// position the host gives. Needs only GIO; its D-Bus calls arrive in the thread-default main context
// of the thread that created it, which is also where `on_event` runs.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/gobject_ptr.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework::gtk {

class StatusNotifierItem {
 public:
  static constexpr const char* kObjectPath = "/StatusNotifierItem";
  static constexpr const char* kInterface = "org.kde.StatusNotifierItem";
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

  // Fails only when the object cannot be exported or its bus name not owned; no watcher is no failure.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus, const TrayOptions& options,
                                                            std::function<void(const TrayEvent&)> on_event);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_icon(const RgbaImage& icon);
  void set_tooltip(const std::string& tooltip);
  const std::string& bus_name() const { return bus_name_; }

 private:
  struct Pixmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> argb;  // network byte order
  };

  StatusNotifierItem(GDBusConnection* bus, const TrayOptions& options, std::function<void(const TrayEvent&)> on_event);
  Status export_object();
  Status own_name();
  void watch_watcher();
  void register_with(const char* watcher_owner);
  void emit(const char* signal);
  GVariant* pixmaps_variant() const;
  GVariant* property(const char* name) const;

  static const GDBusInterfaceVTable* vtable();
  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* property, GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);

  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  std::string id_, title_, tooltip_;
  // The picture last set, turned into pixmaps when a host first asks for them: a session without a
  // status-area host never pays for the scaling, and start-up does not wait for it.
  mutable std::optional<RgbaImage> unconverted_;
  mutable std::vector<Pixmap> pixmaps_;
  std::function<void(const TrayEvent&)> on_event_;
  std::string bus_name_;
  bool name_owned_ = false;
  guint object_id_ = 0;
  guint watch_id_ = 0;
};

// The pictures offered to hosts: the image at a few common status-area sizes (no larger than it is).
std::vector<RgbaImage> status_area_sizes(const RgbaImage& image);

}  // namespace quillmere::framework::gtk
