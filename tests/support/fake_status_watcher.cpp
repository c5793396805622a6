/*
 * Connects to a bus, exports a watcher object and then claims the watcher's name, so items can
 * register with it. GDBus passes incoming calls, property reads and item signals to static
 * callbacks, which get the watcher back from their user data pointer. Registrations are appended
 * to a list that the property handler reads back. Outgoing clicks and property reads are
 * asynchronous and finish through a callback, so they need the main context to be iterated.
 */
#include "support/fake_status_watcher.hpp"

#include <fmt/format.h>

namespace quillmere::testing {

namespace {

// GDBus checks calls against this description before on_method or on_property runs, so the
// handlers see just the members and argument types declared here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of error: the text is copied first, then the error is freed. A null error gives
// "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// On failure self is destroyed on return, and the destructor undoes just the steps that were
// completed. The raw pointer given to GDBus stays valid on success, since returning the unique_ptr
// does not move the object.
Result<std::unique_ptr<FakeStatusWatcher>> FakeStatusWatcher::start(const std::string& address) {
  std::unique_ptr<FakeStatusWatcher> self(new FakeStatusWatcher());
  GError* error = nullptr;
  self->bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (self->bus_ == nullptr) return fail("cannot connect: " + take_error(error));
  // Parsed once and kept for the life of the process, so every watcher shares the description and
  // the table.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  self->object_id_ = g_dbus_connection_register_object(self->bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                       &vtable, self.get(), nullptr, &error);
  if (self->object_id_ == 0) return fail("cannot export the watcher: " + take_error(error));
  // The null sender and path match signals from any connection and object; only the interface is
  // filtered.
  self->signal_id_ = g_dbus_connection_signal_subscribe(
      self->bus_, nullptr, "org.kde.StatusNotifierItem", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* member, GVariant*, gpointer data) {
        auto* watcher = static_cast<FakeStatusWatcher*>(data);
        if (watcher->on_item_signal) watcher->on_item_signal(sender != nullptr ? sender : "", member);
      },
      self.get(), nullptr);
  // The name is requested last: a client that sees it appear finds the object already exported and
  // the signal subscription in place.
  GVariant* reply = g_dbus_connection_call_sync(self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return fail("cannot own the watcher's name: " + take_error(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // A reply alone is not enough, as the bus also answers when the name was not granted; any answer
  // but 1 is a failure.
  if (answer != 1) return fail(fmt::format("the watcher's name is taken ({})", answer));
  return self;
}

// A failed connect leaves bus_ null and nothing to undo. The id checks skip steps that start never
// reached, and both registrations go before the connection because they hold a pointer to this
// object.
FakeStatusWatcher::~FakeStatusWatcher() {
  if (bus_ == nullptr) return;
  if (signal_id_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signal_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

std::string FakeStatusWatcher::unique_name() const {
  const char* name = g_dbus_connection_get_unique_name(bus_);
  return name != nullptr ? name : "";
}

// Answers both registration methods. Registering a host changes nothing here and just gets an
// empty reply.
void FakeStatusWatcher::on_method(GDBusConnection* bus, const char* sender, const char*, const char*,
                                  const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                                  gpointer data) {
  auto* self = static_cast<FakeStatusWatcher*>(data);
  const char* service = nullptr;
  // The & makes service point into params without a copy, so it must not be freed; Item copies the
  // text.
  g_variant_get(params, "(&s)", &service);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    Item item;
    // An item may register by object path or by bus name. "/Tray" sent from :1.7 becomes service
    // :1.7 with path /Tray, while "org.example.App" becomes that service with path
    // /StatusNotifierItem.
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    // Stored before the reply and the signal go out, so a client that then reads the item list
    // finds the new entry. Repeated registrations are each added.
    self->items_.push_back(item);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.service.c_str()),
                                  nullptr);
    // The callback gets the local copy, so it does not depend on a reference into items_, which
    // may reallocate.
    if (self->on_registered) self->on_registered(item);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new floating value, which GDBus takes over.
GVariant* FakeStatusWatcher::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                         GError**, gpointer data) {
  auto* self = static_cast<FakeStatusWatcher*>(data);
  const std::string_view n(name);
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  // Just the item list remains at this point. It carries service names without paths, and is an
  // empty array of strings when nothing has registered.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : self->items_) g_variant_builder_add(&builder, "s", item.service.c_str());
  return g_variant_builder_end(&builder);
}

// Returns at once; done runs later, when the reply, an error or the 10 second timeout arrives.
void FakeStatusWatcher::click(const Item& item, const std::string& method, int x, int y,
                              std::function<void(std::string)> done) {
  // The C callback takes only a plain pointer, so done moves to the heap. The unique_ptr in the
  // lambda takes it back and frees it after the call.
  auto* callback = new std::function<void(std::string)>(std::move(done));
  g_dbus_connection_call(
      bus_, item.service.c_str(), item.path.c_str(), "org.kde.StatusNotifierItem", method.c_str(),
      g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::string text;
        if (reply != nullptr)
          g_variant_unref(reply);
        else
          text = take_error(error);
        (*cb)(text);
      },
      callback);
}

// Works like click, but checks the reply type, so a reply of another shape reaches done as an
// error.
void FakeStatusWatcher::properties(const Item& item, std::function<void(Result<GVariant*>)> done) {
  auto* callback = new std::function<void(Result<GVariant*>)>(std::move(done));
  g_dbus_connection_call(
      bus_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<GVariant*>)>> cb(
            static_cast<std::function<void(Result<GVariant*>)>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          (*cb)(fail(take_error(error)));
          // Leaves here so that done is called exactly once.
          return;
        }
        // The child holds its own reference, so the reply can be released first. done then owns
        // the dictionary and has to unref it.
        GVariant* all = g_variant_get_child_value(reply, 0);
        g_variant_unref(reply);
        (*cb)(all);
      },
      callback);
}

}  // namespace quillmere::testing
