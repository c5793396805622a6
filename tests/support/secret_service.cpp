/*
 * Starts a keyring daemon on a private bus, waits until it serves a default collection, and then
 * reads and writes items with plain D-Bus calls. The constructor stops at the first failure with a
 * text in error_, so test ok() before use. items() and put_item() each open a connection and a
 * session of their own and close the session when done. The constructor and destructor change the
 * process's environment, so no other thread should be reading it at those moments.
 */
#include "support/secret_service.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace quillmere::testing {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kPath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kPassword = "quillmere-test";

// A connection of its own instead of GLib's shared session bus, which stays on the address it was
// opened with while it lives. A failed connect leaves bus null, and call() then answers null as
// for other errors.
struct Connection {
  GDBusConnection* bus = nullptr;
  explicit Connection(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  ~Connection() {
    if (bus != nullptr) g_object_unref(bus);
  }
  // The reply, or null on any error. Takes the floating `args`.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply_type) const {
    if (bus == nullptr) {
      // The bus call below consumes a floating args; this path sinks and frees it, so callers need
      // not care whether there is a connection.
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
  }
};

// A failed call and a service with no default collection both give "/", the protocol's path for
// none, so callers need a single test.
std::string default_collection(const Connection& c) {
  GVariant* reply = c.call(kName, kPath, kService, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (reply == nullptr) return "/";
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

// A plain (unencrypted) session for reading and writing secrets; "" when none could be opened.
std::string open_session(const Connection& c) {
  GVariant* reply = c.call(kName, kPath, kService, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                           "(vo)");
  if (reply == nullptr) return "";
  GVariant* output = nullptr;
  const gchar* path = nullptr;
  g_variant_get(reply, "(v&o)", &output, &path);
  std::string out = path;
  g_variant_unref(output);
  g_variant_unref(reply);
  return out;
}

void close_session(const Connection& c, const std::string& session) {
  if (GVariant* reply = c.call(kName, session.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr))
    g_variant_unref(reply);
}

// Returns a floating variant, which the g_variant_new or builder call it is passed to takes over.
GVariant* string_dict(const std::map<std::string, std::string>& entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : entries) g_variant_builder_add(&builder, "{ss}", k.c_str(), v.c_str());
  return g_variant_builder_end(&builder);
}

std::string bytes_of(GVariant* ay) {
  gsize n = 0;
  const void* data = g_variant_get_fixed_array(ay, &n, 1);
  return std::string(static_cast<const char*>(data), n);
}

}  // namespace

SecretService::SecretService(Kind kind) {
  if (!bus_.ok()) {
    error_ = "no private bus (dbus-daemon)";
    return;
  }
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_address_ = true;
    saved_address_ = old;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  if (kind == Kind::BusOnly) return;

  char dir[] = "/tmp/qm-keyring-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    error_ = "no temp directory";
    return;
  }
  dir_ = dir;
  std::filesystem::create_directories(dir_ + "/data");
  std::filesystem::create_directories(dir_ + "/run");
  // The directory was created with a mode that depends on the umask, while a runtime directory has
  // to be private to its user.
  chmod((dir_ + "/run").c_str(), 0700);

  // The daemon's environment: ours, with its bus, data and runtime directories in the temp directory.
  std::vector<std::string> env;
  const std::pair<const char*, std::string> own[] = {
      {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
      {"XDG_DATA_HOME", dir_ + "/data"},
      {"XDG_RUNTIME_DIR", dir_ + "/run"},
      {"HOME", dir_},
  };
  // Inherited entries that own sets again are dropped, or the daemon could find the old value
  // first. The = in the comparison spares longer names: HOME= matches HOME=/root but not
  // HOMEPAGE=x. GNOME_KEYRING_CONTROL gets no replacement, since it would point to a keyring
  // already running.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = entry.starts_with("GNOME_KEYRING_CONTROL=");
    for (const auto& [name, value] : own) replaced = replaced || entry.starts_with(std::string(name) + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : own) env.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2];
  // Without close-on-exec the daemon would inherit the write end too and never see the end of its
  // own input.
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string log = dir_ + "/keyring.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // In the foreground the spawned process remains the daemon, so keyring_ is the pid to watch,
  // signal and reap.
  char a0[] = "gnome-keyring-daemon", a1[] = "--foreground", a2[] = "--unlock", a3[] = "--components=secrets";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  int rc = posix_spawnp(&keyring_, "gnome-keyring-daemon", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // posix_spawnp returns the error number instead of setting errno. keyring_ is reset because its
  // value is unspecified after a failure.
  if (rc != 0) {
    keyring_ = -1;
    close(in[1]);
    error_ = std::string("cannot start gnome-keyring-daemon: ") + std::strerror(rc);
    return;
  }
  // The login collection is created with the password read up to the end of input.
  (void)!write(in[1], kPassword, std::strlen(kPassword));
  // The end of input completes the password; the daemon would otherwise go on waiting for more.
  close(in[1]);

  // Ready once the daemon owns the name and its default alias names the login collection.
  Connection c(bus_.address());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline is tested between rounds only: a round begun at 19.9 seconds whose call takes its
  // full 5 seconds ends near 24.9.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG answers 0 while the daemon runs. Its pid means it has been reaped here, so keyring_
    // is cleared and the destructor cannot signal a pid that may belong to another process by
    // then.
    if (waitpid(keyring_, &status, WNOHANG) == keyring_) {
      keyring_ = -1;
      error_ = "gnome-keyring-daemon ended at start (see " + log + ")";
      return;
    }
    if (default_collection(c) != "/") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "gnome-keyring-daemon did not come up";
}

SecretService::~SecretService() {
  if (had_address_)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The daemon is stopped and reaped before its files are removed, so it cannot write into a
  // vanishing directory. The bus outlives it, as bus_ is destroyed only after this body.
  if (keyring_ > 0) {
    kill(keyring_, SIGTERM);
    int status = 0;
    waitpid(keyring_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Only the unlocked part of the search result is read. An item whose properties or secret cannot
// be fetched still appears, with those fields empty. With no session the result is empty, which
// looks the same as no match.
std::vector<SecretService::Item> SecretService::items(const std::map<std::string, std::string>& match) const {
  std::vector<Item> out;
  Connection c(bus_.address());
  const std::string session = open_session(c);
  if (session.empty()) return out;
  GVariant* found = c.call(kName, kPath, kService, "SearchItems", g_variant_new("(@a{ss})", string_dict(match)),
                           "(aoao)");
  if (found != nullptr) {
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(found, "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) {
      Item item;
      if (GVariant* props = c.call(kName, path, "org.freedesktop.DBus.Properties", "GetAll",
                                   g_variant_new("(s)", "org.freedesktop.Secret.Item"), "(a{sv})")) {
        GVariant* dict = g_variant_get_child_value(props, 0);
        if (GVariant* label = g_variant_lookup_value(dict, "Label", G_VARIANT_TYPE_STRING)) {
          item.label = g_variant_get_string(label, nullptr);
          g_variant_unref(label);
        }
        if (GVariant* attrs = g_variant_lookup_value(dict, "Attributes", G_VARIANT_TYPE("a{ss}"))) {
          GVariantIter iter;
          g_variant_iter_init(&iter, attrs);
          const gchar *k = nullptr, *v = nullptr;
          while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) item.attributes[k] = v;
          g_variant_unref(attrs);
        }
        g_variant_unref(dict);
        g_variant_unref(props);
      }
      if (GVariant* secret = c.call(kName, path, "org.freedesktop.Secret.Item", "GetSecret",
                                    g_variant_new("(o)", session.c_str()), "((oayays))")) {
        // The secret is a struct of session, parameters, value and content type, so the bytes are
        // child 2 and the type is child 3; the parameters matter only to an encrypted session.
        GVariant* inner = g_variant_get_child_value(secret, 0);
        GVariant* value = g_variant_get_child_value(inner, 2);
        GVariant* type = g_variant_get_child_value(inner, 3);
        item.secret = bytes_of(value);
        item.content_type = g_variant_get_string(type, nullptr);
        g_variant_unref(type);
        g_variant_unref(value);
        g_variant_unref(inner);
        g_variant_unref(secret);
      }
      out.push_back(std::move(item));
    }
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(found);
  }
  close_session(c, session);
  return out;
}

bool SecretService::put_item(const std::string& label, const std::map<std::string, std::string>& attributes,
                             const std::string& secret) const {
  Connection c(bus_.address());
  const std::string session = open_session(c);
  if (session.empty()) return false;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", string_dict(attributes));
  // The inner struct is the secret, in the order items() reads it back. Its parameters are empty
  // because a plain session has none.
  GVariant* args = g_variant_new(
      "(a{sv}(o@ay@ays)b)", &props, session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1), "text/plain", TRUE);
  GVariant* reply = c.call(kName, default_collection(c).c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                           args, "(oo)");
  // Closed before the reply is tested, so the session ends on failure too.
  close_session(c, session);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace quillmere::testing
