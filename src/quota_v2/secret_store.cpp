/*
 * Reads, writes and deletes secrets through blocking D-Bus calls, one short-lived Operation per
 * request. lookup, store and clear first refuse the main thread, then build an Operation on the
 * stack and call open(), which must succeed before anything else because it fills in the session
 * and collection paths that later requests send. Each request goes through call(), which turns a
 * GLib error into one of two kinds of text, unavailable or refused. When the service answers with
 * a prompt path instead of finishing, run_prompt waits for the user before the operation counts as
 * done.
 */
#include "quota_v2/secret_store.hpp"

#include <gio/gio.h>

#include <chrono>
#include <memory>

#include "config/main_mode.hpp"
#include "framework/app.hpp"
#include "util/utf8.hpp"

// The Secret Service protocol spoken over a D-Bus connection of our own. (The client library's service
// object can only sit on the process-wide session-bus object, which ends the process when its bus closes
// and keeps the first bus it found.) Secrets travel in a "plain" session: the bus is the user's own
// session bus, which no other user can reach.

namespace quillmere::quota_v2::secret_store {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kItem = "org.freedesktop.Secret.Item";
constexpr const char* kPrompt = "org.freedesktop.Secret.Prompt";
// How long an unlock or deletion prompt may stay open before it counts as dismissed.
constexpr auto kPromptWait = std::chrono::minutes(2);

// A Variant owns one full reference, such as g_variant_get_child_value or a finished call returns.
// Floating arguments stay raw pointers, because the call they are passed to takes them over.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Frees whatever GLib stored through out() at scope end, so the message has to be copied before
// that. GLib wants the pointer null on entry: open() uses one Error for two calls, which works
// because the second is reached only when the first set nothing.
struct Error {
  GError* error = nullptr;
  ~Error() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
};

// The service going away mid-call reads as unavailable; anything else is the service refusing.
std::string failure_text(const GError* error) {
  // A reply whose type differs from the one requested also arrives in the G_IO_ERROR domain, so it
  // reads as unavailable too.
  if (error == nullptr || error->domain == G_IO_ERROR) return kUnavailable;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      // An unknown object or method means that something owns the name but does not offer what was
      // asked of it, which counts as having no usable service.
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
        return kUnavailable;
      default:
        break;
    }
  }
  std::string message = error->message != nullptr ? error->message : "";
  return std::string(kRefusedPrefix) + message;
}

// One operation: its own main context (the prompt's signal is delivered there, never on the
// application's main loop, which another thread runs), its own connection and its own session.
class Operation {
 public:
  // The context becomes the thread's default before the connection exists, because GLib delivers a
  // signal to the context that was the default at subscription. The destructor pops it, so an
  // Operation must be destroyed on the thread that built it.
  Operation() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Operation() {
    // Order matters: closing the session still needs the bus, and the context is popped only after
    // the connection is released. An empty session_ means OpenSession never succeeded, so there is
    // nothing to close. The result is dropped, as a destructor has no one to report it to.
    if (!session_.empty()) (void)call(session_, "org.freedesktop.Secret.Session", "Close", nullptr, nullptr);
    if (bus_ != nullptr) g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Connects, opens a plain session and finds the default collection, unlocked.
  Status open() {
    Error error;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (address == nullptr) return fail(kUnavailable);
    // MESSAGE_BUS_CONNECTION makes GLib introduce itself to the bus daemon, without which calls to
    // a named service would not be routed. The address is freed before the null check so that both
    // outcomes release it.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    g_free(address);
    if (bus_ == nullptr) return fail(kUnavailable);
    g_dbus_connection_set_exit_on_close(bus_, FALSE);

    auto opened = call(kServicePath, kService, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                       "(vo)");
    if (!opened) return fail(opened.error());
    // Child 0 is the output of the key negotiation, which a plain session does not use; child 1 is
    // the session's path.
    session_ = child_path(opened->get(), 1);

    auto alias = call(kServicePath, kService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias) return fail(alias.error());
    collection_ = child_path(alias->get(), 0);
    // No default collection is created here: the desktop's keyring owns that choice.
    if (collection_ == "/") return fail(kUnavailable);

    // The property comes back boxed: the reply tuple holds a variant, and that variant holds the
    // value. For a locked collection (<true>) is unwrapped first to <true>, then to true. The type
    // is tested before the boolean is read, so a value of another type is treated as not locked.
    auto locked = call(collection_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kCollection, "Locked"), "(v)");
    if (!locked) return fail(locked.error());
    Variant boxed(g_variant_get_child_value(locked->get(), 0));
    Variant value(g_variant_get_variant(boxed.get()));
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get())) {
      // The desktop asks the user; a dismissed prompt unlocks nothing.
      GVariantBuilder objects;
      g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
      g_variant_builder_add(&objects, "o", collection_.c_str());
      // Building the "(ao)" argument consumes `objects`, so the builder needs no clearing. The
      // reply lists what was unlocked at once, followed by a prompt path.
      auto unlocked = call(kServicePath, kService, "Unlock", g_variant_new("(ao)", &objects), "(aoo)");
      if (!unlocked) return fail(unlocked.error());
      Variant list(g_variant_get_child_value(unlocked->get(), 0));
      // Only one object was requested, so a non-empty list means the collection is open. With an
      // empty list the prompt decides, and "/" there means that there is nothing to ask the user.
      if (g_variant_n_children(list.get()) == 0) {
        const std::string prompt = child_path(unlocked->get(), 1);
        if (prompt == "/") return fail(kUnavailable);
        if (auto done = run_prompt(prompt); !done) return done;
      }
    }
    return {};
  }

  // The item paths of the default collection with exactly these attributes among theirs.
  Result<std::vector<std::string>> search(GVariant* attributes) {
    // "@" inserts the ready-made dictionary as it is, and the call takes over its floating
    // reference, so `attributes` must not be used afterwards.
    auto found = call(collection_, kCollection, "SearchItems", g_variant_new("(@a{ss})", attributes), "(ao)");
    if (!found) return fail(found.error());
    std::vector<std::string> paths;
    Variant list(g_variant_get_child_value(found->get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    // "&o" lends a pointer into `list` without copying; emplace_back makes the copy that outlives
    // it.
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
    return paths;
  }

  Result<std::string> secret_of(const std::string& item) {
    auto reply = call(item, kItem, "GetSecret", g_variant_new("(o)", session_.c_str()), "((oayays))");
    if (!reply) return fail(reply.error());
    // The secret is a structure of session path, parameters, value and content type, so child 2
    // holds the bytes. They are copied by length, which keeps any zero byte inside the value.
    Variant secret(g_variant_get_child_value(reply->get(), 0));
    Variant bytes(g_variant_get_child_value(secret.get(), 2));
    gsize length = 0;
    const void* data = g_variant_get_fixed_array(bytes.get(), &length, 1);
    return std::string(static_cast<const char*>(data), length);
  }

  Status create(GVariant* attributes, const std::string& label, std::string_view value) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes);
    // The arguments are the properties, the secret structure and the replace flag. TRUE makes the
    // service overwrite an item with equal attributes instead of adding a second one, which
    // search() would then return as well.
    GVariant* args = g_variant_new("(a{sv}(o@ay@ays)b)", &properties, session_.c_str(),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
                                   "text/plain", TRUE);
    auto made = call(collection_, kCollection, "CreateItem", args, "(oo)");
    if (!made) return fail(made.error());
    // A path other than "/" means that the item is not stored yet: success depends on how the
    // prompt ends.
    if (const std::string prompt = child_path(made->get(), 1); prompt != "/") return run_prompt(prompt);
    return {};
  }

  Status remove(const std::string& item) {
    auto removed = call(item, kItem, "Delete", nullptr, "(o)");
    if (!removed) return fail(removed.error());
    if (const std::string prompt = child_path(removed->get(), 0); prompt != "/") return run_prompt(prompt);
    return {};
  }

 private:
  // Takes the floating `args`.
  Result<Variant> call(const std::string& path, const char* iface, const char* method, GVariant* args,
                       const char* reply_type) {
    Error error;
    // NO_AUTO_START keeps the bus from launching a service that is not running; the call then
    // fails and reads as unavailable. -1 selects GLib's default timeout, and a null reply_type
    // accepts any reply.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kName, path.c_str(), iface, method, args,
                                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error.out());
    if (reply == nullptr) return fail(failure_text(error.error));
    return Variant(reply);
  }

  // Copies the text out before the child is released. The child must be a string or an object
  // path, which holds because the callers gave call() a reply type with a path at that index.
  static std::string child_path(GVariant* tuple, gsize index) {
    Variant child(g_variant_get_child_value(tuple, index));
    return g_variant_get_string(child.get(), nullptr);
  }

  // Shows the service's prompt and waits for its answer on this operation's context.
  Status run_prompt(const std::string& prompt) {
    // Starts as dismissed, so a Completed signal with an unexpected payload is never taken for
    // consent.
    struct Outcome {
      bool completed = false;
      bool dismissed = true;
    } outcome;
    // Subscribed before Prompt is called, so that a quick answer cannot be missed. The handler
    // runs only inside the iterations below, on this thread, so `outcome` needs no lock.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, kName, kPrompt, "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
            gboolean dismissed = TRUE;
            g_variant_get_child(parameters, 0, "b", &dismissed);
            out->dismissed = dismissed;
          }
          out->completed = true;
        },
        &outcome, nullptr);
    auto shown = call(prompt, kPrompt, "Prompt", g_variant_new("(s)", ""), nullptr);
    // The two minutes start once the Prompt call has returned, and the steady clock keeps changes
    // of the system time from stretching or cutting them.
    const auto deadline = std::chrono::steady_clock::now() + kPromptWait;
    GMainContext* context = g_main_context_get_thread_default();
    while (shown && !outcome.completed && std::chrono::steady_clock::now() < deadline &&
           !g_dbus_connection_is_closed(bus_)) {
      // Wakes at least every 100 ms to look at the clock and the connection.
      GSource* tick = g_timeout_source_new(100);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      g_main_context_iteration(context, TRUE);
      // A signal can end the iteration before the timer fires, so the timer is removed on each
      // pass; otherwise unfired ones would pile up in the context.
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    // Must come before every return, since the subscription holds a pointer to the local
    // `outcome`.
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    if (!shown) return fail(shown.error());
    // A timeout, a closed connection and a dismissal all end here with the same text.
    if (!outcome.completed || outcome.dismissed) return fail(kUnavailable);
    return {};
  }

  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string collection_ = "/";
};

// The item's three attributes (a floating value, taken by the call it is given to).
GVariant* attributes_of(std::string_view scope, std::string_view key) {
  // string_view promises no terminating zero, while "{ss}" reads C strings, hence the copies. The
  // builder copies the text again, so they may go at return.
  const std::string application(application_attribute());
  const std::string scope_text(scope), key_text(key);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "application", application.c_str());
  g_variant_builder_add(&builder, "{ss}", "scope", scope_text.c_str());
  g_variant_builder_add(&builder, "{ss}", "settings_key", key_text.c_str());
  return g_variant_builder_end(&builder);
}

Status off_main(const framework::App* app) {
  // With a null app the thread cannot be checked, and the call goes ahead.
  if (app != nullptr && app->is_main_thread()) return fail(kOnMainThread);
  return {};
}

}  // namespace

// Being part of each search and each new item, this value keeps test runs and normal use from
// seeing each other's secrets.
std::string_view application_attribute() {
  return config::is_e2e_mode() ? "com.quillmere.e2e" : "com.quillmere.app";
}

Result<std::optional<std::string>> lookup(const framework::App* app, std::string_view scope, std::string_view key) {
  if (auto ok = off_main(app); !ok) return fail(ok.error());
  Operation op;
  if (auto opened = op.open(); !opened) return fail(opened.error());
  auto found = op.search(attributes_of(scope, key));
  if (!found) return fail(found.error());
  // An empty optional means the service answered and has no such item; a service that could not be
  // asked is an error instead. Callers rely on the difference.
  if (found->empty()) return std::optional<std::string>();
  // If several items match, the first in the service's order is used.
  auto secret = op.secret_of(found->front());
  if (!secret) return fail(secret.error());
  if (!util::utf8::valid(*secret)) return fail(std::string(kRefusedPrefix) + "条目的秘密不是 UTF-8 文本");
  return std::optional<std::string>(std::move(*secret));
}

Status store(const framework::App* app, std::string_view scope, std::string_view key, std::string_view value) {
  if (auto ok = off_main(app); !ok) return ok;
  Operation op;
  if (auto opened = op.open(); !opened) return opened;
  return op.create(attributes_of(scope, key), std::string(key), value);
}

Status clear(const framework::App* app, std::string_view scope, std::string_view key) {
  if (auto ok = off_main(app); !ok) return ok;
  Operation op;
  if (auto opened = op.open(); !opened) return opened;
  auto found = op.search(attributes_of(scope, key));
  if (!found) return fail(found.error());
  // Stops at the first failure with earlier items already deleted. A repeated call searches afresh
  // and carries on with what is left.
  for (const auto& item : *found)
    if (auto removed = op.remove(item); !removed) return removed;
  return {};
}

}  // namespace quillmere::quota_v2::secret_store
