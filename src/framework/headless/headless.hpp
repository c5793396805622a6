// The in-memory platform for tests: windows, events, navigations and scheme requests are recorded, the
// "main thread" is the thread that built the app, and posted work runs when the test pumps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"

namespace quillmere::framework::headless {

struct DeliveredEvent {
  std::string event;
  nlohmann::json payload;
  std::string payload_text;  // as sent, keys in their order
};

class HeadlessWindow : public NativeWindow {
 public:
  explicit HeadlessWindow(WindowOptions options, std::string url);
  void show() override { calls.push_back("show"), visible = true; }
  void hide() override { calls.push_back("hide"), visible = false; }
  void set_focus() override { calls.push_back("set_focus"), focused = true; }
  void unminimize() override { calls.push_back("unminimize"), minimized = false; }
  void close() override;
  void center() override { calls.push_back("center"), centered = true; }
  void set_always_on_top(bool on) override { always_on_top = on; }
  void set_position(int x_, int y_) override { x = x_, y = y_; }
  void set_size(double w, double h) override { width = w, height = h; }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }
  std::string url() const override { return current_url; }
  void navigate(const std::string& engine_url) override;
  void eval(const std::string& script) override { scripts.push_back(script); }
  void deliver_event(const std::string& event, const std::string& payload_json) override;
  void start_dragging() override { calls.push_back("start_dragging"); }
  void set_ignore_cursor_events(bool ignore) override {
    calls.push_back(ignore ? "ignore_cursor_events" : "accept_cursor_events"), ignore_cursor_events = ignore;
  }

  WindowOptions options;
  bool ignore_cursor_events = false;
  std::string current_url;
  bool visible = false, focused = false, minimized = false, centered = false, always_on_top = false;
  bool closed = false;
  int x = 0, y = 0;
  double width = 0, height = 0;
  std::vector<std::string> navigations;
  std::vector<std::string> refused_navigations;  // http(s) on the patch host, never loaded
  // The host's navigation decision: an address to load instead, or nothing.
  std::function<std::optional<std::string>(const std::string&)> decide;
  std::vector<std::string> scripts;
  std::vector<DeliveredEvent> events;
  std::vector<std::string> calls;  // operations in order ("show", "unminimize", "set_focus", ...)
  std::function<void(const std::string&)> on_close;
};

// A status-area icon in memory. The test may make the next picture or tooltip change fail.
class HeadlessTray : public NativeTray {
 public:
  ~HeadlessTray() override {
    if (on_drop) on_drop(this);
  }
  Status set_icon(const RgbaImage& image) override;
  Status set_tooltip(const std::string& text) override;

  TrayOptions options;
  std::optional<RgbaImage> icon;
  std::string tooltip;
  std::optional<std::string> icon_error, tooltip_error;
  std::vector<std::string> calls;  // "set_icon", "set_tooltip" in order
  std::function<void(const TrayEvent&)> on_event;
  std::function<void(HeadlessTray*)> on_drop;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend() = default;

  Status init(BackendHost& host, const AppContext& context) override;
  Result<bool> claim_single_instance() override { return !another_instance_running; }
  void register_scheme(const std::string& scheme) override { schemes.push_back(scheme); }
  int run() override;
  void quit(int code) override;
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Status create_window(const WindowOptions& options, const std::string& engine_url) override;
  NativeWindow* window(const std::string& label) override;
  std::vector<std::string> window_labels() const override;
  Result<std::unique_ptr<NativeTray>> create_tray(const TrayOptions& options,
                                                  std::function<void(const TrayEvent&)> on_event) override;
  Status grab_shortcut(const Accelerator& keys, std::function<void()> on_press) override;
  Status ungrab_shortcut(const Accelerator& keys) override;
  // Dialogs are recorded and stay open until the test answers them.
  void show_file_dialog(const FileDialogRequest& request,
                        std::function<void(std::vector<std::filesystem::path>)> done) override;
  void show_message_dialog(const MessageDialogRequest& request, std::function<void(bool)> done) override;

  // ---- test controls (main thread) ----
  // The live status-area icon last created, or null.
  HeadlessTray* tray() const { return trays_.empty() ? nullptr : trays_.back(); }
  // A tray event, as the status-area host would send it, to the live icon; false when there is none.
  bool fire_tray_event(const TrayEvent& event);
  // A press of a grabbed combination (canonical text); false when it is not grabbed.
  bool press_shortcut(const std::string& text);
  // create_tray fails with this text.
  std::optional<std::string> tray_error;
  // Combinations held by another program (canonical texts): grabbing them fails.
  std::set<std::string> taken_shortcuts;
  // Grabbed combinations by canonical text, and every grab and ungrab in order ("grab Ctrl+Shift+T").
  std::map<std::string, std::function<void()>> grabs;
  std::vector<std::string> grab_log;
  // The loop becomes ready: configured windows are created and the setup hook runs.
  void fire_ready() { host_->on_ready(); }
  void fire_second_instance(std::vector<std::string> args, std::string cwd) {
    host_->on_second_instance(std::move(args), std::move(cwd));
  }
  void fire_page_load(const std::string& label, PageLoadEvent event);
  // Runs queued work; answers the number of functions run.
  std::size_t pump();
  // Pumps until `done` holds or the time passes; answers `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // An IPC call from `label` with the page at `url` (the window's current URL when empty); waits for the reply.
  Result<nlohmann::json> call(const std::string& label, const std::string& command, nlohmann::json args = {},
                              std::string url = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // An IPC call that does not wait: `on_reply` gets the answer while the loop is pumped (main thread).
  void send(const std::string& label, const std::string& command, nlohmann::json args,
            std::function<void(Result<nlohmann::json>)> on_reply, std::string url = {});
  // The same, with the answer's keys in the order it was built.
  Result<nlohmann::ordered_json> call_ordered(const std::string& label, const std::string& command,
                                              nlohmann::json args = {}, std::string url = {},
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A scheme request; waits for the response.
  std::optional<SchemeResponse> request(const std::string& uri, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HeadlessWindow* find(const std::string& label);

  // Answers the oldest open dialog of its kind; false when none is open (main thread).
  bool answer_file_dialog(std::vector<std::filesystem::path> paths);
  bool answer_message_dialog(bool ok);

  bool another_instance_running = false;
  std::vector<FileDialogRequest> file_dialogs;       // every request, in order
  std::vector<MessageDialogRequest> message_dialogs;  // every request, in order
  std::vector<std::string> schemes;
  std::vector<std::string> created_order;
  std::optional<int> quit_code;

 private:
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::unique_ptr<HeadlessWindow>> windows_;
  std::vector<HeadlessTray*> trays_;
  std::deque<std::function<void(std::vector<std::filesystem::path>)>> open_file_dialogs_;
  std::deque<std::function<void(bool)>> open_message_dialogs_;
};

}  // namespace quillmere::framework::headless
