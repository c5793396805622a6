// The GTK 3 + WebKitGTK 4.1 backend. Every method but post() and is_main_thread() asserts that it runs on
// the main thread (QM_ASSERT): that check, at each entry into this backend, is what keeps every GTK and
// WebKit call on the main thread. Other threads only queue work (post) and wait for it.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"
#include "framework/gtk/gobject_ptr.hpp"

namespace quillmere::framework::gtk {

class GtkBackend;
class GtkNativeWindow;

// The web contexts: one for the app's own windows, one per session data directory, each made once and
// reused (two contexts on one directory lose their storage). A session directory that was deleted (a
// logout) gets a fresh context when it is asked for again: the old one still holds the deleted profile's
// cookies in memory and writes to its deleted jar. The registered schemes (the app's assets, the patch)
// are served on the app's context only: a shop page, or a frame inside it, must not load our front end.
class WebContexts {
 public:
  explicit WebContexts(GtkBackend& backend) : backend_(backend) {}
  WebKitWebContext* app_context();
  Result<WebKitWebContext*> session_context(const std::filesystem::path& directory);
  // A scheme registered after the app's context exists is served on it too.
  void serve_everywhere(const std::string& scheme);

 private:
  WebKitWebContext* make(const std::optional<std::filesystem::path>& data_dir,
                         const std::optional<std::filesystem::path>& cache_dir, bool serve_schemes);
  GtkBackend& backend_;
  GObjectPtr<WebKitWebContext> app_;
  struct Session {
    GObjectPtr<WebKitWebContext> context;
    dev_t device = 0;  // the directory the context was made on
    ino_t inode = 0;
  };
  std::map<std::filesystem::path, Session> sessions_;
};

// Serves one request of a registered scheme through BackendHost::on_scheme_request.
void handle_scheme_request(WebKitURISchemeRequest* request, gpointer backend);

class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Status init(BackendHost& host, const AppContext& context) override;
  Result<bool> claim_single_instance() override;
  void register_scheme(const std::string& scheme) override;
  int run() override;
  void quit(int code) override;
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  Status create_window(const WindowOptions& options, const std::string& engine_url) override;
  NativeWindow* window(const std::string& label) override;
  std::vector<std::string> window_labels() const override;
  void show_file_dialog(const FileDialogRequest& request,
                        std::function<void(std::vector<std::filesystem::path>)> done) override;
  void show_message_dialog(const MessageDialogRequest& request, std::function<void(bool)> done) override;
  Result<std::unique_ptr<NativeTray>> create_tray(const TrayOptions& options,
                                                  std::function<void(const TrayEvent&)> on_event) override;
  Status grab_shortcut(const Accelerator& keys, std::function<void()> on_press) override;
  Status ungrab_shortcut(const Accelerator& keys) override;

  // ---- for the backend's own parts (main thread) ----
  void assert_main(const char* what) const;
  BackendHost& host() { return *host_; }
  const std::string& dev_origin() const { return dev_origin_; }
  const std::string& identifier() const { return identifier_; }
  const std::vector<std::string>& remote_page_events() const { return remote_page_events_; }
  const std::vector<std::string>& schemes() const { return schemes_; }
  // The label of the window that owns `view`; empty when none does.
  std::string label_for_view(WebKitWebView* view) const;
  // The toplevel of a window, for dialogs it owns; null when there is none.
  GtkWindow* toplevel(const std::string& label) const;
  // Called from the window's "destroy": forgets it and tells the host.
  void window_destroyed(GtkNativeWindow* window);
  // One global shortcut's grab (key_grabs.cpp).
  struct KeyGrab {
    std::function<void()> on_press;
  };

 private:
  void make_application(GApplicationFlags flags);
  static int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer self);
  void set_default_icon(const DefaultIcon& icon);
  // A live view of the app context to relate a new app view to (one shared web process).
  WebKitWebView* related_view() const;

  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  std::string identifier_;
  std::vector<std::string> remote_page_events_;  // what a session window's page may emit
  std::string dev_origin_;
  std::vector<std::string> schemes_;
  GObjectPtr<GtkApplication> application_;
  bool ready_ = false;
  bool running_ = false;
  bool exit_requested_ = false;
  std::optional<int> quit_code_;
  std::unique_ptr<WebContexts> contexts_;
  std::map<std::string, std::unique_ptr<GtkNativeWindow>> windows_;

  // Status-area icons (gtk_tray.cpp): the session bus, looked up once.
  GObjectPtr<GDBusConnection> session_bus_;
  bool session_bus_looked_up_ = false;
  // Global shortcuts (key_grabs.cpp), by their GTK accelerator text.
  bool keybinder_ready_ = false;
  std::map<std::string, std::unique_ptr<KeyGrab>> key_grabs_;
};

}  // namespace quillmere::framework::gtk
