#include "framework/gtk/status_notifier_item.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "framework/image.hpp"
#include "framework/panic.hpp"
#include "util/log.hpp"

namespace quillmere::framework::gtk {

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// No menu is exported: hosts then ask for ContextMenu on a right click.
constexpr const char* kNoMenu = "/NO_DBUSMENU";

GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = [] {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    QM_ASSERT(info != nullptr, "the StatusNotifierItem interface description does not parse");
    return info;
  }();
  return node->interfaces[0];
}

std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::vector<RgbaImage> status_area_sizes(const RgbaImage& image) {
  std::vector<RgbaImage> out;
  if (image.width <= 0 || image.height <= 0) return out;
  const int largest = std::max(image.width, image.height);
  for (int size : {16, 22, 24, 32, 48, 64}) {
    if (size > largest) break;
    if (size == image.width && size == image.height)
      out.push_back(image);
    else
      out.push_back(scale_image(image, size));
  }
  // A picture smaller than every size is offered as it is.
  if (out.empty()) out.push_back(image);
  return out;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, const TrayOptions& options,
                                       std::function<void(const TrayEvent&)> on_event)
    : bus_(retain(bus)),
      cancellable_(adopt(g_cancellable_new())),
      id_(options.id),
      title_(options.title),
      tooltip_(options.tooltip),
      on_event_(std::move(on_event)) {
  if (options.icon) set_icon(*options.icon);
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* bus, const TrayOptions& options,
                                                                       std::function<void(const TrayEvent&)> on_event) {
  if (bus == nullptr) return fail("no session bus");
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, options, std::move(on_event)));
  if (auto s = item->export_object(); !s) return fail(s.error());
  if (auto s = item->own_name(); !s) return fail(s.error());
  item->watch_watcher();
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancellable_.get());
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  if (name_owned_)
    g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
}

Status StatusNotifierItem::export_object() {
  GError* error = nullptr;
  object_id_ = g_dbus_connection_register_object(bus_.get(), kObjectPath, interface_info(), vtable(), this, nullptr,
                                                 &error);
  if (object_id_ == 0) return fail(fmt::format("the tray icon cannot be exported: {}", error_text(error)));
  return {};
}

Status StatusNotifierItem::own_name() {
  static std::atomic<unsigned> serial{0};
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), serial.fetch_add(1) + 1);
  GError* error = nullptr;
  constexpr guint32 kDoNotQueue = 4;
  GVariant* reply = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return fail(fmt::format("the bus name {} cannot be owned: {}", bus_name_, error_text(error)));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1;
  if (answer != kPrimaryOwner) return fail(fmt::format("the bus name {} is owned by another client", bus_name_));
  name_owned_ = true;
  return {};
}

void StatusNotifierItem::watch_watcher() {
  watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_watcher_appeared, nullptr, this, nullptr);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->register_with(owner);
}

void StatusNotifierItem::register_with(const char* watcher_owner) {
  g_dbus_connection_call(bus_.get(), watcher_owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancellable_.get(), on_registered, this);
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // The item may be gone already (cancelled): nothing of it is touched here.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  // The icon stays exported; a watcher that starts again gets another registration.
  util::log_line(fmt::format("tray: the status-area watcher refused the icon: {}", error_text(error)));
}

void StatusNotifierItem::emit(const char* signal) {
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kObjectPath, kInterface, signal, nullptr, nullptr);
}

void StatusNotifierItem::set_icon(const RgbaImage& icon) {
  pixmaps_.clear();
  unconverted_ = icon;
  if (object_id_ != 0) emit("NewIcon");
}

void StatusNotifierItem::set_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip;
  if (object_id_ != 0) emit("NewToolTip");
}

GVariant* StatusNotifierItem::pixmaps_variant() const {
  if (unconverted_) {
    for (const auto& image : status_area_sizes(*unconverted_)) {
      Pixmap pixmap{image.width, image.height, {}};
      pixmap.argb.resize(image.rgba.size());
      for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        pixmap.argb[i] = image.rgba[i + 3];
        pixmap.argb[i + 1] = image.rgba[i];
        pixmap.argb[i + 2] = image.rgba[i + 1];
        pixmap.argb[i + 3] = image.rgba[i + 2];
      }
      pixmaps_.push_back(std::move(pixmap));
    }
    unconverted_.reset();
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps_) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

GVariant* StatusNotifierItem::property(const char* name) const {
  const std::string_view n(name);
  const auto empty_pixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(id_.c_str());
  if (n == "Title") return g_variant_new_string(title_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "IconPixmap") return pixmaps_variant();
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kNoMenu);
  return nullptr;
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                              const char* name, GError** error, gpointer data) {
  GVariant* value = static_cast<StatusNotifierItem*>(data)->property(name);
  if (value == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view m(method);
  std::optional<TrayButton> button;
  if (m == "Activate") button = TrayButton::Left;
  if (m == "ContextMenu") button = TrayButton::Right;
  if (m == "SecondaryActivate") button = TrayButton::Middle;
  if (!button) {
    // Scroll: nothing to do.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  gint32 x = 0, y = 0;
  g_variant_get(params, "(ii)", &x, &y);
  // The host is answered first: what the click does may take a while.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  TrayEvent event;
  event.kind = TrayEventKind::Click;
  event.button = *button;
  event.button_state = TrayButtonState::Up;
  event.x = x;
  event.y = y;
  event.id = self->id_;
  if (self->on_event_) run_guarded([&] { self->on_event_(event); });
}

const GDBusInterfaceVTable* StatusNotifierItem::vtable() {
  static const GDBusInterfaceVTable table = {on_method, on_get_property, nullptr, {}};
  return &table;
}

}  // namespace quillmere::framework::gtk
