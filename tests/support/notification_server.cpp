/*
 * Runs a dbus-daemon as a child process and, on a given bus, a recording notification server on a
 * thread of its own. The daemon's first output line becomes the address to connect to. The server
 * thread registers its object, takes the bus name, reports the outcome through a promise and then
 * dispatches calls on a private GLib context until the destructor quits the loop. Test threads
 * read the records under a mutex, and a condition variable wakes them for new ones. Destroy the
 * server before its bus, since its last replies still travel over it.
 */
#include "support/notification_server.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>

extern char** environ;

namespace quillmere::testing {

namespace {

// No service directory is listed, so this bus has nothing to activate. The open policy lets the
// server own its name.
constexpr const char* kNoActivationConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

// Each early return leaves address_ empty, which is what ok() tests; config_dir_ and pid_ record
// how far it came, for the destructor to undo.
PrivateBus::PrivateBus(bool service_activation) {
  std::string config_arg = "--session";
  if (!service_activation) {
    char dir[] = "/tmp/qm-bus-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    config_dir_ = dir;
    const std::string file = config_dir_ + "/session.conf";
    FILE* out = fopen(file.c_str(), "w");
    if (out == nullptr) return;
    fputs(kNoActivationConfig, out);
    fclose(out);
    config_arg = "--config-file=" + file;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Its complaints about fd limits in a container are noise in the test output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "dbus-daemon", arg2[] = "--nofork", arg3[] = "--print-address=1";
  char* argv[] = {arg0, config_arg.data(), arg2, arg3, nullptr};
  int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the read below would not see the end of input
  // if the daemon exits without printing an address.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return;
  }
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // The line may arrive in pieces. The ten seconds apply to each wait, not to the whole loop;
  // without a newline by the end, address_ stays empty.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!config_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(config_dir_, ignored);
  }
}

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

struct FakeNotificationServer::Impl {
  bool answer = true;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::thread thread;
  std::vector<GDBusMethodInvocation*> held;  // server thread only

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<ReceivedNotification> received;
  std::uint32_t next_id = 1;

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs after the context became the thread default, because GDBus delivers an object's calls to
  // the context that was default at registration. On false, stop() closes whatever was opened.
  bool start(const std::string& address) {
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      g_clear_error(&error);
      return false;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::method_call, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                     info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The name is requested after the object is registered, so a client that finds the name also
    // finds the object behind it.
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned == nullptr) return false;
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // Reply 1 means this connection is now the primary owner. A name already held by another
    // connection gives 3, since queueing is declined, and the start fails.
    return registration != 0 && reply == 1;
  }

  // Held calls get their error reply while the connection is still open, and the flush pushes
  // those replies out before the close.
  void stop() {
    for (auto* invocation : held)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "server stopped");
    held.clear();
    if (connection != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "quillmere-tests", "1", "1.2"));
      return;
    }
    ReceivedNotification n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // The & formats lend pointers into params, hence the copies into strings below; the @ formats
    // hand out new references, released further down.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &n.replaces_id, &icon, &summary, &body, &actions, &hints,
                  &n.expire_timeout);
    n.app_name = app;
    n.app_icon = icon;
    n.summary = summary;
    n.body = body;
    gsize count = 0;
    const gchar** list = g_variant_get_strv(actions, &count);
    for (gsize i = 0; i < count; ++i) n.actions.emplace_back(list[i]);
    g_free(list);
    n.hint_count = g_variant_n_children(hints);
    g_variant_unref(actions);
    g_variant_unref(hints);
    std::uint32_t id = 0;
    {
      std::lock_guard lock(self->mutex);
      self->received.push_back(std::move(n));
      // Drawn in the same locked step as the record, so ids follow the order of received: the
      // first call gets 1, the second 2.
      id = self->next_id++;
      self->cv.notify_all();
    }
    if (self->answer)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    else
      self->held.push_back(invocation);  // answered only when the server stops
  }
};

// Returns only when the thread's start has succeeded or failed, so ok_ is final. The answer flag
// is set before the thread exists and needs no lock.
FakeNotificationServer::FakeNotificationServer(const std::string& address, bool answer)
    : impl_(std::make_unique<Impl>()) {
  impl_->answer = answer;
  std::promise<bool> started;
  auto ready = started.get_future();
  impl_->thread = std::thread([impl = impl_.get(), address, started = std::move(started)]() mutable {
    g_main_context_push_thread_default(impl->context);
    bool ok = impl->start(address);
    started.set_value(ok);
    if (ok) g_main_loop_run(impl->loop);
    impl->stop();
    g_main_context_pop_thread_default(impl->context);
  });
  ok_ = ready.get();
}

// The quit is sent as a source on the server's context, so it acts only once the loop runs; a
// direct quit between the promise and g_main_loop_run would be lost. After a failed start the
// thread ends by itself.
FakeNotificationServer::~FakeNotificationServer() {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Impl*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  g_source_attach(source, impl_->context);
  g_source_unref(source);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<ReceivedNotification> FakeNotificationServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Counts all calls since the start, not those since the last wait: after two calls, waiting for 2
// returns true at once each time. False means the time ran out.
bool FakeNotificationServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

}  // namespace quillmere::testing
