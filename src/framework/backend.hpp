// What a platform backend implements. Every method but post() and is_main_thread() runs on the main thread
// only; the backends assert it (QM_ASSERT_MAIN), which is how no GTK/WebKit call can happen elsewhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework {

// Calls from the backend into the framework core, all on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The loop is ready (first command line of the primary instance).
  virtual void on_ready() = 0;
  virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
  // A message from the page bridge. `page_url` is the webview's address as the program sees it.
  // `reply` must be called exactly once, on the main thread.
  virtual void on_ipc(const std::string& window_label, const std::string& page_url, std::string command,
                      nlohmann::json args, std::function<void(Result<nlohmann::ordered_json>)> reply) = 0;
  virtual void on_page_load(const std::string& window_label, const std::string& url, PageLoadEvent event) = 0;
  // A top-level navigation of a window of our own content is about to start (`url` as the program sees
  // it): the engine address to load instead, or nothing to let it go on.
  virtual std::optional<std::string> on_navigation(const std::string& window_label, const std::string& url) {
    (void)window_label;
    (void)url;
    return std::nullopt;
  }
  // Any request of a registered scheme (the app scheme included). `respond` may be called later from any
  // thread; the backend marshals it.
  virtual void on_scheme_request(SchemeRequest request, std::function<void(SchemeResponse)> respond) = 0;
  // The window was destroyed (closed by the user or by the program).
  virtual void on_window_destroyed(const std::string& window_label) = 0;
  virtual void on_exit_requested() = 0;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual void close() = 0;
  virtual void center() = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_position(int x, int y) = 0;  // physical pixels
  virtual void set_size(double width, double height) = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual std::string url() const = 0;  // the engine's address
  virtual void navigate(const std::string& engine_url) = 0;
  virtual void eval(const std::string& script) = 0;
  // Delivers an event to the page bridge's listeners of `event`.
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
  // Starts moving the window with the pointer, as a press on a title bar would.
  virtual void start_dragging() {}
  // While on, pointer events pass through the window to whatever lies below it.
  virtual void set_ignore_cursor_events(bool ignore) { (void)ignore; }
};

// A status-area icon (main thread only). Dropping it takes the icon away.
class NativeTray {
 public:
  virtual ~NativeTray() = default;
  virtual Status set_icon(const RgbaImage& icon) = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Before any facility: keeps the host and the context.
  virtual Status init(BackendHost& host, const AppContext& context) = 0;
  // Registers as the single instance. False: another instance runs; the launch was handed over.
  virtual Result<bool> claim_single_instance() = 0;
  // Schemes served through BackendHost::on_scheme_request (registered before the loop runs).
  virtual void register_scheme(const std::string& scheme) = 0;
  // Runs the loop until quit; answers the exit code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  // Any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  // `engine_url` is absolute. Fails when the label exists.
  virtual Status create_window(const WindowOptions& options, const std::string& engine_url) = 0;
  virtual NativeWindow* window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Dialogs, shown without blocking the loop; `done` runs once on the main thread with the choice
  // (nothing chosen, or false, when the user cancelled or the dialog could not be shown).
  virtual void show_file_dialog(const FileDialogRequest& request,
                                std::function<void(std::vector<std::filesystem::path>)> done) {
    (void)request;
    done({});
  }
  virtual void show_message_dialog(const MessageDialogRequest& request, std::function<void(bool)> done) {
    (void)request;
    done(false);
  }

  // A status-area icon whose events reach `on_event` on the main thread. No status-area host is not a
  // failure: the icon appears when one registers.
  virtual Result<std::unique_ptr<NativeTray>> create_tray(const TrayOptions& options,
                                                          std::function<void(const TrayEvent&)> on_event) = 0;
  // A system-wide grab of the combination; `on_press` runs on the main thread, after the key event has
  // been handled. Fails when the combination cannot be grabbed (another program holds it).
  virtual Status grab_shortcut(const Accelerator& keys, std::function<void()> on_press) = 0;
  virtual Status ungrab_shortcut(const Accelerator& keys) = 0;
};

std::unique_ptr<Backend> make_gtk_backend();
std::unique_ptr<Backend> make_headless_backend();

}  // namespace quillmere::framework
