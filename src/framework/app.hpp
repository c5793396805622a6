// The application handle and its windows, events and IPC, as program code sees them. A handle is
// copyable and usable from any thread: window operations are carried out on the main thread (posted, and
// waited for when they answer something); emitting never waits for the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework {

class AppCore;
class App;
class Backend;

// One IPC call from a page. The reply is given exactly once, from any thread; later replies are ignored.
class Invocation {
 public:
  struct ReplyState;
  Invocation(std::shared_ptr<AppCore> core, std::string command, nlohmann::json args, std::string window_label,
             std::string page_url, std::shared_ptr<ReplyState> reply);

  App app() const;
  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  const std::string& window_label() const { return window_label_; }
  const std::string& page_url() const { return page_url_; }

  // Answers keep their objects' keys in the order they were built (the page sees that order).
  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string error) const;
  void respond(Result<nlohmann::ordered_json> result) const;
  bool answered() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string command_;
  nlohmann::json args_;
  std::string window_label_;
  std::string page_url_;
  std::shared_ptr<ReplyState> reply_;
};

// False when the command name is not known (the caller then answers "not found").
using InvokeHandler = std::function<bool(const Invocation&)>;

// Answers one request of a custom URI scheme; `respond` may be called later and from any thread, once.
class SchemeResponder {
 public:
  explicit SchemeResponder(std::function<void(SchemeResponse)> deliver);
  void respond(SchemeResponse response);

 private:
  std::atomic<bool> done_{false};
  std::function<void(SchemeResponse)> deliver_;
};
using SchemeHandler = std::function<void(App&, const SchemeRequest&, std::shared_ptr<SchemeResponder>)>;

class Window;
using PageLoadHook = std::function<void(Window&, std::string_view url, PageLoadEvent)>;
// Asked before a top-level navigation of a window of our own content starts: an address (as the program
// addresses it) to go to instead, or nothing.
using NavigationHook = std::function<std::optional<std::string>(Window&, std::string_view url)>;
using EventListener = std::function<void(const nlohmann::json& payload)>;
// A native listener that also hears who emitted: the label of the window whose page sent the event, or
// empty when the program itself emitted it.
using SourcedEventListener = std::function<void(const std::string& emitter, const nlohmann::json& payload)>;
using ListenerId = std::uint64_t;

// A refusal text, or nothing when the window may call the framework command.
using PluginGate = std::function<std::optional<std::string>(std::string_view window_label, std::string_view page_url,
                                                            std::string_view command, const nlohmann::json& args)>;

class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  const std::string& label() const { return label_; }
  App app() const;

  Status show();
  Status hide();
  Status set_focus();
  Status unminimize();
  Status close();
  Status center();
  Status set_always_on_top(bool on);
  Status set_position(int x, int y);  // physical pixels, outer position
  Status set_size(double width, double height);  // logical pixels
  Result<bool> is_visible();
  Result<bool> is_minimized();
  Result<std::string> url();  // as the program addresses it (the patch origin as http://hotpatch.localhost)
  Status navigate(std::string url);
  Status eval(std::string script);
  Status emit(std::string_view event, const nlohmann::ordered_json& payload);  // this window only
  Status start_dragging();
  Status set_ignore_cursor_events(bool ignore);

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);

  const AppContext& context() const;
  Runtime& runtime() const;
  Backend& backend() const;

  // Per-user directories named after the identifier.
  Result<std::filesystem::path> config_dir() const;
  Result<std::filesystem::path> data_dir() const;
  Result<std::filesystem::path> local_data_dir() const;
  Result<std::filesystem::path> cache_dir() const;
  Result<std::filesystem::path> log_dir() const;
  // The resources shipped with the application: the context's resource_dir when set, else
  // "../share/<executable name>" beside the executable when that exists (an installed program), else
  // the executable's own directory (a build tree).
  Result<std::filesystem::path> resource_dir() const;

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return registry().manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return registry().state<T>();
  }

  bool is_main_thread() const;
  // Runs `fn` on the main thread; inline when already there.
  void run_on_main(std::function<void()> fn) const;
  // Runs `fn` on the main thread and waits for it. Never call it from a thread the main thread waits for.
  void run_on_main_and_wait(std::function<void()> fn) const;
  template <class R>
  R on_main(std::function<R()> fn) const {
    std::optional<R> out;
    run_on_main_and_wait([&] { out.emplace(fn()); });
    return std::move(*out);
  }

  // Asks the event loop to end with `code`.
  void exit(int code) const;
  // For the app's owner before it lets go: every runtime task ends (stop requested, queued ones dropped,
  // running ones joined), and no task waits any more for the main thread, which runs nothing after this.
  // A task's copy of the handle then never outlives the owner, nor ends the app on a worker thread.
  void shutdown() const;

  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Result<Window> create_window(WindowOptions options) const;

  // To every window (pages of our own content that listen) and the native listeners.
  // Payloads keep their objects' keys in the order they were built.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  Status emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) const;
  ListenerId listen(std::string event, EventListener listener) const;
  ListenerId listen_sourced(std::string event, SourcedEventListener listener) const;
  void unlisten(ListenerId id) const;

  // Framework commands ("plugin:...") offered by facilities; the gate decides first.
  void register_plugin_command(std::string name, InvokeHandler handler) const;
  void set_plugin_gate(PluginGate gate) const;

  std::shared_ptr<AppCore> core() const { return core_; }

 private:
  StateRegistry& registry() const;
  std::shared_ptr<AppCore> core_;
};

// A facility initialised when the app is built, in registration order. Answers false when the process must
// end now with status 0 (a later launch that handed over to the running instance).
using Facility = std::function<Result<bool>(App&)>;
using SetupHook = std::function<Status(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

class Builder {
 public:
  Builder& plugin(std::string name, Facility facility);
  Builder& register_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_navigation(NavigationHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Nothing when a facility handed over (exit 0); an error when the backend or a facility failed.
  Result<std::optional<App>> build(AppContext context, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::pair<std::string, Facility>> facilities_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  PageLoadHook page_load_;
  NavigationHook navigation_;
  InvokeHandler invoke_;
  SetupHook setup_;
};

// Runs the event loop until it ends; answers the loop's exit code. On Ready the configured windows are
// created (in list order) and then the setup hook runs; a setup error is fatal.
int run(App& app, RunEventHandler on_event);

// The single-instance facility: a later launch hands its arguments and working directory to the running
// instance, whose callback runs on the main thread, and ends.
using SecondInstanceCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
Facility single_instance(SecondInstanceCallback callback);

}  // namespace quillmere::framework
