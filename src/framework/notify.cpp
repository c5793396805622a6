#include "framework/notify.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "framework/panic.hpp"
#include "util/log.hpp"

namespace quillmere::framework::notify {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Pending {
  Notification notification;
  Done done;
};

void finish(Pending& pending, Status status) {
  if (!pending.done) return;
  try {
    pending.done(std::move(status));
  } catch (...) {
    // A caller's callback must not take the notifier thread down.
  }
}

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string("unknown error");
}

// D-Bus strings must be valid UTF-8 without NUL; the daemon would refuse the whole call otherwise.
std::string valid_text(const std::string& text) {
  std::string cut = text.substr(0, text.find('\0'));
  char* valid = g_utf8_make_valid(cut.data(), static_cast<gssize>(cut.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

struct Notifier::Impl {
  Impl(std::string name, std::string addr, std::chrono::milliseconds timeout)
      : app_name(valid_text(name)),
        address(std::move(addr)),
        timeout_ms(static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 1, G_MAXINT))),
        context(g_main_context_new()),
        loop(g_main_loop_new(context, FALSE)),
        cancellable(g_cancellable_new()) {}

  ~Impl() {
    if (connection != nullptr) g_object_unref(connection);
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  const std::string app_name;
  const std::string address;
  const int timeout_ms;
  GMainContext* const context;
  GMainLoop* const loop;
  GCancellable* const cancellable;  // cancelled at shutdown: ends every call in flight
  std::thread thread;
  std::atomic<bool> accepting{true};

  // Notifier thread only.
  GDBusConnection* connection = nullptr;
  GCancellable* connect_cancel = nullptr;
  guint connect_timer = 0;
  bool connect_timed_out = false;
  std::deque<Pending> waiting;  // until the connection is there
  int in_flight = 0;
  bool shutting_down = false;

  void run() {
    set_thread_name("qm-notify");
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }

  // Runs `fn` on the notifier thread, later; never inline, so a `done` callback may call show().
  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          run_guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  void submit(Pending pending) {
    if (shutting_down) return finish(pending, fail("the notification service has stopped"));
    if (connection != nullptr && g_dbus_connection_is_closed(connection)) {
      g_object_unref(connection);  // the bus went away; the next connection is a new one
      connection = nullptr;
    }
    if (connection != nullptr) return send(std::move(pending));
    waiting.push_back(std::move(pending));
    if (connect_cancel == nullptr) start_connect();
  }

  void fail_waiting(const std::string& message) {
    std::deque<Pending> failed;
    failed.swap(waiting);
    for (auto& pending : failed) finish(pending, fail(message));
  }

  void start_connect() {
    std::string target = address;
    if (target.empty()) {
      GError* error = nullptr;
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (found == nullptr) {
        std::string message = fmt::format("no session bus: {}", error_text(error));
        if (error != nullptr) g_error_free(error);
        return fail_waiting(message);
      }
      target = found;
      g_free(found);
    }
    connect_cancel = g_cancellable_new();
    connect_timed_out = false;
    connect_timer = timeout_source([this] {
      connect_timer = 0;
      connect_timed_out = true;
      g_cancellable_cancel(connect_cancel);
    });
    ++in_flight;
    g_dbus_connection_new_for_address(
        target.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, connect_cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          run_guarded([&] { self->connected(result); });
        },
        this);
  }

  // A one-shot timer on the notifier loop.
  guint timeout_source(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          run_guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    guint id = g_source_attach(source, context);
    g_source_unref(source);
    return id;
  }

  void connected(GAsyncResult* result) {
    --in_flight;
    if (connect_timer != 0) {
      if (GSource* timer = g_main_context_find_source_by_id(context, connect_timer)) g_source_destroy(timer);
      connect_timer = 0;
    }
    g_object_unref(connect_cancel);
    connect_cancel = nullptr;
    GError* error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    if (made == nullptr) {
      std::string message = connect_timed_out ? std::string("connecting to the session bus timed out")
                                              : fmt::format("cannot connect to the session bus: {}", error_text(error));
      if (error != nullptr) g_error_free(error);
      fail_waiting(message);
      return maybe_quit();
    }
    g_dbus_connection_set_exit_on_close(made, FALSE);
    connection = made;
    std::deque<Pending> ready;
    ready.swap(waiting);
    for (auto& pending : ready) submit(std::move(pending));
    maybe_quit();
  }

  struct Call {
    Impl* self;
    Pending pending;
  };

  void send(Pending pending) {
    if (shutting_down) return finish(pending, fail("the notification service has stopped"));
    std::string title = valid_text(pending.notification.title);
    std::string body = valid_text(pending.notification.body);
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the daemon's default)
    GVariant* params = g_variant_new("(susss@as@a{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(),
                                     g_variant_new_strv(nullptr, 0),
                                     g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
    ++in_flight;
    auto* call = new Call{this, std::move(pending)};
    g_dbus_connection_call(
        connection, kService, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          run_guarded([&] { call->self->replied(G_DBUS_CONNECTION(source), result, call->pending); });
        },
        call);
  }

  void replied(GDBusConnection* source, GAsyncResult* result, Pending& pending) {
    --in_flight;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(source, result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      finish(pending, {});
    } else {
      std::string message = error_text(error);
      if (error != nullptr) g_error_free(error);
      finish(pending, fail(message));
    }
    maybe_quit();
  }

  void begin_shutdown() {
    shutting_down = true;
    g_cancellable_cancel(cancellable);
    if (connect_cancel != nullptr) g_cancellable_cancel(connect_cancel);
    fail_waiting("the notification service has stopped");
    maybe_quit();
  }

  void maybe_quit() {
    if (shutting_down && in_flight == 0) g_main_loop_quit(loop);
  }
};

Notifier::Notifier(std::string app_name, std::string bus_address, std::chrono::milliseconds call_timeout)
    : impl_(std::make_unique<Impl>(std::move(app_name), std::move(bus_address), call_timeout)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Notifier::~Notifier() {
  impl_->accepting.store(false);
  impl_->post([impl = impl_.get()] { impl->begin_shutdown(); });
  if (impl_->thread.joinable()) impl_->thread.join();
  // Requests that arrived behind the shutdown still get their answer.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
}

Status Notifier::show(Notification notification, Done done) {
  if (!impl_->accepting.load()) return fail("the notification service has stopped");
  impl_->post([impl = impl_.get(), pending = Pending{std::move(notification), std::move(done)}]() mutable {
    impl->submit(std::move(pending));
  });
  return {};
}

namespace {

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// {options: {title, body?}} as the front end's notification API sends it.
Result<Notification> notification_from_args(const nlohmann::json& args) {
  const nlohmann::json* options = nullptr;
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end() && !it->is_null()) options = &*it;
  }
  if (options == nullptr) return fail(args_error("notify", "options", "command notify missing required key options"));
  if (!options->is_object())
    return fail(args_error("notify", "options", fmt::format("invalid type: {}, expected struct Notification",
                                                            options->type_name())));
  Notification out;
  auto title = options->find("title");
  if (title == options->end() || !title->is_string())
    return fail(args_error("notify", "options", "missing field `title`"));
  out.title = title->get<std::string>();
  if (auto body = options->find("body"); body != options->end() && !body->is_null()) {
    if (!body->is_string())
      return fail(args_error("notify", "options",
                             fmt::format("invalid type: {}, expected a string", body->type_name())));
    out.body = body->get<std::string>();
  }
  return out;
}

}  // namespace

Facility facility(std::string bus_address) {
  return [bus_address = std::move(bus_address)](App& app) -> Result<bool> {
    app.manage(std::make_shared<Notifier>(app.context().product_name, bus_address));
    // Desktop notifications need no permission on this platform.
    app.register_plugin_command("plugin:notification|is_permission_granted", [](const Invocation& call) {
      call.resolve(true);
      return true;
    });
    app.register_plugin_command("plugin:notification|request_permission", [](const Invocation& call) {
      call.resolve("granted");
      return true;
    });
    app.register_plugin_command("plugin:notification|notify", [](const Invocation& call) {
      auto notification = notification_from_args(call.args());
      if (!notification) return call.reject(notification.error()), true;
      auto notifier = call.app().state<Notifier>();
      if (!notifier) return call.reject("the notification service is not available"), true;
      auto shown = notifier->show(std::move(*notification), [](Status status) {
        if (!status)
          util::log_line(fmt::format("[notification] failed to show notification: {}", status.error()));
      });
      if (!shown) return call.reject(shown.error()), true;
      call.resolve(nullptr);
      return true;
    });
    return true;
  };
}

}  // namespace quillmere::framework::notify
