// The framework core: routes IPC calls to the plugin commands and the dispatcher, keeps the page and
// native event listeners, serves the app origin from the embedded assets, and drives the backend.
#include "framework/app.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "framework/backend.hpp"
#include "framework/core_commands.hpp"
#include "framework/origins.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"

namespace quillmere::framework {

namespace {
// Names with this prefix take the gated table route in on_ipc; any other name goes to the single
// invoke_ handler.
constexpr std::string_view kPluginPrefix = "plugin:";

// The base handed to origins::to_engine_url wherever the program gives an address: the configured
// development address in a development build, else the app origin with a closing slash.
std::string base_url(const AppContext& ctx) {
#ifdef QUILLMERE_DEV_URL
  return ctx.dev_url;
#else
  (void)ctx;
  return std::string(origins::kAppOrigin) + "/";
#endif
}

}  // namespace

// Shared by every copy of one Invocation, so whichever copy answers first settles the call for the
// others too.
struct Invocation::ReplyState {
  std::atomic<bool> done{false};
  std::function<void(Result<nlohmann::ordered_json>)> deliver;  // main thread only
};

// The state behind every App, Window and Invocation handle, each of which holds a strong reference
// to it. The backend's callbacks make fresh handles with shared_from_this, so the core has to be
// owned by a shared_ptr before init can call back, as Builder::build arranges.
class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppContext context, std::unique_ptr<Backend> backend)
      : context_(std::move(context)), backend_(std::move(backend)) {}

  // ---- BackendHost -------------------------------------------------------------------------
  void on_ready() override {
    // A repeated ready signal stops here, so the windows and the setup hook are made and run once.
    if (ready_.exchange(true)) return;
    App app(shared_from_this());
    // Windows come before setup so that the hook can already look them up by label. One failure
    // ends the program instead of leaving it with part of its windows.
    for (const auto& options : context_.windows) {
      if (auto created = app.create_window(options); !created)
        panic(fmt::format("failed to create window {}: {}", options.label, created.error()));
    }
    if (setup_) {
      if (auto status = setup_(app); !status) panic("Failed to setup app: " + status.error());
    }
    if (run_event_) run_event_(app, RunEvent::Ready);
  }

  void on_second_instance(std::vector<std::string> args, std::string cwd) override {
    // Without the single_instance facility no callback is set and the notice is dropped.
    if (!second_instance_) return;
    App app(shared_from_this());
    second_instance_(app, std::move(args), std::move(cwd));
  }

  // Takes one page call through three checks: which route the name belongs to, whether this page
  // may use it, and whether somebody handles it. Each refusal is answered through the same
  // Invocation that the handler would use.
  void on_ipc(const std::string& label, const std::string& url, std::string command, nlohmann::json args,
              std::function<void(Result<nlohmann::ordered_json>)> reply) override {
    auto state = std::make_shared<Invocation::ReplyState>();
    state->deliver = std::move(reply);
    // The call lives in this stack frame. A handler that answers later has to keep its own copy,
    // which shares the reply state and keeps the core alive.
    Invocation call(shared_from_this(), std::move(command), std::move(args), label, url, state);
    const std::string& name = call.command();
    if (name.starts_with(kPluginPrefix)) {
      PluginGate gate;
      InvokeHandler handler;
      {
        // The lock covers only the copying. The gate and the handler run without it, because
        // mutex_ is not recursive and a handler that calls listen or register_plugin_command would
        // otherwise lock it twice.
        std::lock_guard lock(mutex_);
        gate = gate_;
        if (auto it = plugin_commands_.find(name); it != plugin_commands_.end()) handler = it->second;
      }
      std::optional<std::string> refusal;
      // An installed gate decides alone, for our own pages as well. With no gate, plugin commands
      // are limited to our own content.
      if (gate) {
        refusal = gate(label, url, name, call.args());
      } else if (!is_own_content(url)) {
        refusal = fmt::format("Command {} not allowed by ACL", name);
      }
      // The refusal goes before the lookup result, so a page that may not call a command gets the
      // same answer whether or not the command is registered.
      if (refusal) return call.reject(*refusal);
      if (!handler) return call.reject(fmt::format("command {} not found", name));
      run_guarded([&] { handler(call); });
      return;
    }
    // The program's own commands serve our own content only; no grant names them for remote pages.
    if (!is_own_content(url)) return call.reject(fmt::format("Command {} not allowed by ACL", name));
    // Stays false when no handler is set or when the handler does not know the name. If a handler
    // has answered and still returns false, the rejection below is ignored because the first reply
    // wins.
    bool known = false;
    if (invoke_) run_guarded([&] { known = invoke_(call); });
    if (!known) call.reject(fmt::format("command {} not found", name));
  }

  // The listener counts are reset whether or not a hook is set. Resetting at a later stage of the
  // load would drop listeners that the new page's scripts had registered by then.
  void on_page_load(const std::string& label, const std::string& url, PageLoadEvent event) override {
    // A new document starts without listeners.
    if (event == PageLoadEvent::Started) page_listeners_.erase(label);
    if (!page_load_) return;
    Window window(shared_from_this(), label);
    run_guarded([&] { page_load_(window, url, event); });
  }

  // Nothing means the navigation goes ahead unchanged; an address, already in the engine's form,
  // replaces it.
  std::optional<std::string> on_navigation(const std::string& label, const std::string& url) override {
    if (!navigation_) return std::nullopt;
    Window window(shared_from_this(), label);
    std::optional<std::string> target;
    run_guarded([&] { target = navigation_(window, url); });
    // A hook that returns the address it was given counts as having no objection, so the
    // navigation is not redirected to itself.
    if (!target || *target == url) return std::nullopt;
    return origins::to_engine_url(*target, base_url(context_));
  }

  // The app's own scheme is answered at once from the assets. Other schemes go to the handlers
  // collected by the builder; schemes_ needs no lock because it is filled before the loop runs and
  // only read afterwards.
  void on_scheme_request(SchemeRequest request, std::function<void(SchemeResponse)> respond) override {
    if (request.scheme == origins::kAppScheme) {
      respond(serve_asset(request));
      return;
    }
    SchemeHandler handler;
    if (auto it = schemes_.find(request.scheme); it != schemes_.end()) handler = it->second;
    // Shared so that a handler can keep the responder and answer after this method has returned.
    auto responder = std::make_shared<SchemeResponder>(std::move(respond));
    if (!handler) {
      responder->respond({404, "text/plain; charset=utf-8", {}, "not found"});
      return;
    }
    App app(shared_from_this());
    run_guarded([&] { handler(app, request, responder); });
  }

  // Removes the counts with the window, so the map does not keep entries for labels that are gone.
  void on_window_destroyed(const std::string& label) override { page_listeners_.erase(label); }

  void on_exit_requested() override {
    if (run_event_) {
      App app(shared_from_this());
      run_event_(app, RunEvent::ExitRequested);
    }
  }

  // ---- helpers -------------------------------------------------------------------------------
  bool is_own_content(std::string_view url) const { return origins::is_own_content(url, active_dev_url(context_)); }

  // Other pages could spoof application events into our windows and native listeners otherwise.
  bool may_emit(const Invocation& call, std::string_view event) const {
    // Our own pages may emit any event. Another page may emit only a name that stands, character
    // for character, in the context's remote_page_events list.
    return is_own_content(call.page_url()) || std::ranges::find(context_.remote_page_events, event) !=
                                                   context_.remote_page_events.end();
  }

  // A path that resolves to no asset gives 404, while one that resolves but whose content cannot
  // be fetched gives 500. This tells a missing file from a damaged one.
  SchemeResponse serve_asset(const SchemeRequest& request) const {
    if (!context_.assets) return {404, "text/plain; charset=utf-8", {}, "not found"};
    auto key = context_.assets->resolve(request.path);
    if (!key) return {404, "text/plain; charset=utf-8", {}, "not found"};
    auto body = context_.assets->get(*key);
    if (!body) return {500, "text/plain; charset=utf-8", {}, "asset is damaged"};
    SchemeResponse response{200, content_type_for(*key), {}, std::move(*body)};
    // Only documents carry the policy, built from the configured one and the hashes recorded for
    // this asset. The resolved key is tested, not the requested path, in line with the content
    // type above.
    if (key->ends_with(".html"))
      response.headers.emplace_back("Content-Security-Policy",
                                    csp_with_hashes(context_.csp, context_.assets->csp_hashes(*key)));
    return response;
  }

  // Does not wait when called from another thread. Since the posted function sits in a queue the
  // core owns, callers must not capture a strong reference to the core in it.
  void run_on_main(std::function<void()> fn) {
    if (backend_->is_main_thread()) {
      run_guarded(fn);
    } else {
      backend_->post([fn = std::move(fn)] { run_guarded(fn); });
    }
  }

  // False when the loop has ended and the function cannot run any more.
  bool run_on_main_and_wait(std::function<void()> fn) {
    // On the main thread the function has to run inline: waiting for a posted one would block the
    // loop that is meant to run it.
    if (backend_->is_main_thread()) {
      run_guarded(fn);
      return true;
    }
    // Held by shared_ptr from both sides, so the posted function can still signal after the
    // waiting thread has given up and left.
    struct Wait {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    if (loop_ended_.load()) return false;  // nothing runs it any more
    auto wait = std::make_shared<Wait>();
    // Setting the flag under the mutex keeps the signal from falling between the waiter's test of
    // done and its going to sleep.
    backend_->post([fn = std::move(fn), wait] {
      run_guarded(fn);
      std::lock_guard lock(wait->mutex);
      wait->done = true;
      wait->cv.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    // A function posted just before the loop ended is never run and never signals. The wait
    // therefore wakes every 100 ms to look at loop_ended_, and a stranded caller gets away within
    // about that time.
    while (!wait->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return wait->done; })) {
      if (loop_ended_.load()) return false;
    }
    return true;
  }

  // Looks the label up again on the main thread for each operation. A handle thus holds no native
  // pointer, and one whose window has closed yields an error. The two flags tell an ended loop
  // from an unknown label.
  Status with_window(const std::string& label, const std::function<void(NativeWindow&)>& op) {
    bool found = false;
    bool ran = run_on_main_and_wait([&] {
      if (auto* native = backend_->window(label)) {
        found = true;
        op(*native);
      }
    });
    if (!ran) return fail("the event loop is not running");
    if (!found) return fail(fmt::format("window not found: {}", label));
    return {};
  }

  // Main thread only, since it reads page_listeners_ without a lock. An event for a window that is
  // gone or does not listen is dropped silently.
  void deliver(const std::string& label, const std::string& event, const std::string& payload) {
    auto it = page_listeners_.find(label);
    if (it == page_listeners_.end()) return;
    auto listened = it->second.find(event);
    if (listened == it->second.end() || listened->second <= 0) return;
    auto* native = backend_->window(label);
    if (native == nullptr) return;
    // Application events reach pages of our own content only (shop pages could read them otherwise).
    if (!is_own_content(origins::from_engine_url(native->url()))) return;
    native->deliver_event(event, payload);
  }

  // `emitter`: the window whose page sent the event; empty for the program's own.
  void emit(std::string_view event, const nlohmann::ordered_json& payload, std::optional<std::string> target,
            const std::string& emitter = {}) {
    // The view may point at text that is gone by the time a queued delivery runs, so the name is
    // copied.
    std::string name(event);
    // Native listeners hear untargeted events only; an event aimed at one window goes to that
    // window's page alone.
    if (!target) {
      std::vector<SourcedEventListener> listeners;
      {
        // Takes a snapshot so the listeners run unlocked and may themselves listen, unlisten or
        // emit. One that is removed after the snapshot can still be called once more. They run on
        // the emitting thread, in order of registration.
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : native_listeners_)
          if (entry.first == name) listeners.push_back(entry.second);
      }
      if (!listeners.empty()) {
        // Converting to the plain type sorts object keys by name; the pages get the ordered
        // original, serialised below. The copy is made only when somebody listens.
        const nlohmann::json plain = payload;
        for (const auto& listener : listeners) run_guarded([&] { listener(emitter, plain); });
      }
    }
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);  // a page needs UTF-8; never throws
    // The delivery waits in the backend's queue, which this core owns: a strong reference there would be a
    // cycle keeping the core, its state and its runtime alive whenever the queue is not run again (an
    // ended loop, an app whose last handle is dropped first).
    auto send = [weak = weak_from_this(), name, text, target] {
      auto self = weak.lock();
      if (!self) return;
      if (target) {
        self->deliver(*target, name, text);
        return;
      }
      // The labels are read at delivery time, so a window created between a queued emit and its
      // delivery is included.
      for (const auto& label : self->backend_->window_labels()) self->deliver(label, name, text);
    };
    // On the main thread the pages are served before emit returns; from any other thread the
    // emitter goes on without waiting.
    if (backend_->is_main_thread())
      send();
    else
      backend_->post(send);
  }

  // Called by Builder::build before it makes the first App handle, which is why the table is
  // filled without taking mutex_.
  void register_event_commands() {
    auto self = weak_from_this();
    plugin_commands_["plugin:event|listen"] = [](const Invocation& call) {
      const auto& args = call.args();
      // The comma expression sends the rejection and returns true: the command is known, only its
      // arguments are bad. The other event commands follow the same pattern.
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return call.reject("invalid args `event` for command `listen`"), true;
      auto core = call.app().core();
      // A count, not a flag: after two listens and one unlisten for the same event the value is 1
      // and the page still receives it.
      core->page_listeners_[call.window_label()][args["event"].get<std::string>()]++;
      // The page gets its own `handler` value back as the result, or null when it sent none.
      call.resolve(args.value("handler", nlohmann::json()));
      return true;
    };
    plugin_commands_["plugin:event|unlisten"] = [](const Invocation& call) {
      const auto& args = call.args();
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return call.reject("invalid args `event` for command `unlisten`"), true;
      auto core = call.app().core();
      auto& count = core->page_listeners_[call.window_label()][args["event"].get<std::string>()];
      // An unlisten too many stops at zero, so it cannot cancel out a later listen. An entry left
      // at zero is treated by deliver like a missing one.
      if (count > 0) --count;
      call.resolve(nullptr);
      return true;
    };
    plugin_commands_["plugin:event|emit"] = [](const Invocation& call) {
      const auto& args = call.args();
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return call.reject("invalid args `event` for command `emit`"), true;
      if (!call.app().core()->may_emit(call, args["event"].get<std::string>()))
        return call.reject(fmt::format("Command {} not allowed by ACL", call.command())), true;
      // No target, so native listeners hear it as well, along with the label of the window it came
      // from.
      call.app().core()->emit(args["event"].get<std::string>(), args.value("payload", nlohmann::json()),
                              std::nullopt, call.window_label());
      call.resolve(nullptr);
      return true;
    };
    plugin_commands_["plugin:event|emit_to"] = [](const Invocation& call) {
      const auto& args = call.args();
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return call.reject("invalid args `event` for command `emit_to`"), true;
      // Stays empty when the target is missing or has neither accepted form. The call is then
      // rejected, because emit would take an empty target to mean every window.
      std::optional<std::string> target;
      if (args.contains("target")) {
        const auto& t = args["target"];
        if (t.is_string()) target = t.get<std::string>();
        // {kind: "WebviewWindow", label: "..."} form
        else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
      }
      if (!target) return call.reject("invalid args `target` for command `emit_to`"), true;
      if (!call.app().core()->may_emit(call, args["event"].get<std::string>()))
        return call.reject(fmt::format("Command {} not allowed by ACL", call.command())), true;
      // The emitter label is left out because a targeted event never reaches the native listeners,
      // the only ones who would see it.
      call.app().core()->emit(args["event"].get<std::string>(), args.value("payload", nlohmann::json()), target);
      call.resolve(nullptr);
      return true;
    };
  }

  // ---- state ---------------------------------------------------------------------------------
  AppContext context_;
  // Declared after context_, so it is destroyed before the context that init was given.
  std::unique_ptr<Backend> backend_;
  StateRegistry registry_;
  std::atomic<bool> ready_{false};
  // Set by run when the loop returns and by shutdown, and read by worker threads waiting in
  // run_on_main_and_wait.
  std::atomic<bool> loop_ended_{false};
  // Keeps the Exit event to one, even if run is called again on the same core.
  std::atomic<bool> exit_raised_{false};

  // Set while building, read afterwards.
  std::unordered_map<std::string, SchemeHandler> schemes_;
  PageLoadHook page_load_;
  NavigationHook navigation_;
  InvokeHandler invoke_;
  SetupHook setup_;
  // Set by run, not by the builder; no run event is raised before that.
  RunEventHandler run_event_;
  SecondInstanceCallback second_instance_;

  std::mutex mutex_;  // guards gate_, plugin_commands_, native_listeners_
  PluginGate gate_;
  std::unordered_map<std::string, InvokeHandler> plugin_commands_;
  // Ordered by id, and ids only go up, so walking the map gives the order of registration.
  std::map<ListenerId, std::pair<std::string, SourcedEventListener>> native_listeners_;
  // Also changed only under mutex_, in the same locked step that inserts the listener.
  ListenerId next_listener_ = 1;

  // Main thread only: window label -> event -> number of page listeners.
  std::unordered_map<std::string, std::unordered_map<std::string, int>> page_listeners_;

  // Last, so destroyed first: its running tasks are joined while the state, listeners and backend they
  // use are still there.
  Runtime runtime_;
};

// ---- Invocation --------------------------------------------------------------------------------
Invocation::Invocation(std::shared_ptr<AppCore> core, std::string command, nlohmann::json args,
                       std::string window_label, std::string page_url, std::shared_ptr<ReplyState> reply)
    : core_(std::move(core)),
      command_(std::move(command)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      page_url_(std::move(page_url)),
      reply_(std::move(reply)) {}

App Invocation::app() const { return App(core_); }

void Invocation::respond(Result<nlohmann::ordered_json> result) const {
  // The exchange is atomic, so when two threads answer at once exactly one gets through.
  if (reply_->done.exchange(true)) return;
  if (core_->backend_->is_main_thread()) {
    // Answered on the thread it is delivered on: no queued copy of the answer.
    run_guarded([&] {
      if (reply_->deliver) reply_->deliver(std::move(result));
    });
    return;
  }
  // The queued function captures the reply state alone, not the Invocation. The Invocation holds
  // the core, and the core owns the queue, so capturing it would form a cycle.
  auto state = reply_;
  core_->run_on_main([state, result = std::move(result)]() mutable {
    if (state->deliver) state->deliver(std::move(result));
  });
}
void Invocation::resolve(nlohmann::ordered_json value) const { respond(std::move(value)); }
void Invocation::reject(std::string error) const { respond(fail(std::move(error))); }
// True once an answer has been accepted, which from a worker thread can be before the page has
// received it.
bool Invocation::answered() const { return reply_->done.load(); }

// ---- SchemeResponder -----------------------------------------------------------------------------
SchemeResponder::SchemeResponder(std::function<void(SchemeResponse)> deliver) : deliver_(std::move(deliver)) {}
// Delivers on the calling thread without moving to the main one, unlike Invocation::respond, so
// the function given by the backend is called from wherever the handler answers.
void SchemeResponder::respond(SchemeResponse response) {
  if (done_.exchange(true)) return;
  deliver_(std::move(response));
}

// ---- Window --------------------------------------------------------------------------------------
Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const { return App(core_); }

// Like the operations below, this blocks a worker thread until the main thread has carried it out,
// and fails when the loop has ended or the label is unknown.
Status Window::show() { return core_->with_window(label_, [](NativeWindow& w) { w.show(); }); }
Status Window::hide() { return core_->with_window(label_, [](NativeWindow& w) { w.hide(); }); }
Status Window::set_focus() { return core_->with_window(label_, [](NativeWindow& w) { w.set_focus(); }); }
Status Window::unminimize() { return core_->with_window(label_, [](NativeWindow& w) { w.unminimize(); }); }
Status Window::close() { return core_->with_window(label_, [](NativeWindow& w) { w.close(); }); }
Status Window::center() { return core_->with_window(label_, [](NativeWindow& w) { w.center(); }); }
Status Window::set_always_on_top(bool on) {
  return core_->with_window(label_, [on](NativeWindow& w) { w.set_always_on_top(on); });
}
Status Window::set_position(int x, int y) {
  return core_->with_window(label_, [x, y](NativeWindow& w) { w.set_position(x, y); });
}
Status Window::set_size(double width, double height) {
  return core_->with_window(label_, [width, height](NativeWindow& w) { w.set_size(width, height); });
}
Result<bool> Window::is_visible() {
  bool out = false;
  // The value is used only when the operation ran; otherwise the caller gets the error and not a
  // misleading false.
  if (auto s = core_->with_window(label_, [&](NativeWindow& w) { out = w.is_visible(); }); !s) return fail(s.error());
  return out;
}
Result<bool> Window::is_minimized() {
  bool out = false;
  if (auto s = core_->with_window(label_, [&](NativeWindow& w) { out = w.is_minimized(); }); !s)
    return fail(s.error());
  return out;
}
Result<std::string> Window::url() {
  std::string out;
  // Translates back from the engine's form, the reverse of what navigate does.
  if (auto s = core_->with_window(label_, [&](NativeWindow& w) { out = origins::from_engine_url(w.url()); }); !s)
    return fail(s.error());
  return out;
}
Status Window::navigate(std::string url) {
  // Translated first, on the calling thread; only the navigation itself moves to the main thread.
  std::string engine = origins::to_engine_url(url, base_url(core_->context_));
  return core_->with_window(label_, [&](NativeWindow& w) { w.navigate(engine); });
}
Status Window::eval(std::string script) {
  return core_->with_window(label_, [&](NativeWindow& w) { w.eval(script); });
}
Status Window::start_dragging() { return core_->with_window(label_, [](NativeWindow& w) { w.start_dragging(); }); }
Status Window::set_ignore_cursor_events(bool ignore) {
  return core_->with_window(label_, [ignore](NativeWindow& w) { w.set_ignore_cursor_events(ignore); });
}
// Reports success even when the window is closed or its page does not listen, because deliver
// drops such events without a word.
Status Window::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  core_->emit(event, payload, label_);
  return {};
}

// ---- App ---------------------------------------------------------------------------------------
App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// This and the three accessors below return references into the core, valid only while some handle
// keeps it alive.
const AppContext& App::context() const { return core_->context_; }
Runtime& App::runtime() const { return core_->runtime_; }
Backend& App::backend() const { return *core_->backend_; }
StateRegistry& App::registry() const { return core_->registry_; }

Result<std::filesystem::path> App::config_dir() const { return app_config_dir(core_->context_.identifier); }
Result<std::filesystem::path> App::data_dir() const { return app_data_dir(core_->context_.identifier); }
Result<std::filesystem::path> App::local_data_dir() const { return app_local_data_dir(core_->context_.identifier); }
Result<std::filesystem::path> App::cache_dir() const { return app_cache_dir(core_->context_.identifier); }
Result<std::filesystem::path> App::log_dir() const { return app_log_dir(core_->context_.identifier); }
Result<std::filesystem::path> App::resource_dir() const {
  const AppContext& ctx = core_->context_;
  if (!ctx.resource_dir.empty()) return ctx.resource_dir;
  auto exe = executable_dir();
  if (!exe) return fail(exe.error());
  if (!ctx.executable_name.empty()) {
    // With the error code overload a failed probe counts as "not there" and falls through to the
    // executable's directory instead of throwing.
    std::error_code ec;
    // With the executable in /usr/bin and the name demo this gives /usr/bin/../share/demo, which
    // is normalised to /usr/share/demo. The folding is done on the text alone, without following
    // symbolic links.
    auto installed = (*exe / ".." / "share" / ctx.executable_name).lexically_normal();
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return *exe;
}

bool App::is_main_thread() const { return core_->backend_->is_main_thread(); }
void App::run_on_main(std::function<void()> fn) const { core_->run_on_main(std::move(fn)); }
// The result is dropped: after the loop has ended a call from a worker returns without having run
// the function.
void App::run_on_main_and_wait(std::function<void()> fn) const { core_->run_on_main_and_wait(std::move(fn)); }

void App::shutdown() const {
  // The flag must be set before the runtime is shut down. A task waiting for the main thread then
  // notices it and ends; in the other order this thread would join a task that is itself waiting
  // for this thread.
  core_->loop_ended_ = true;
  core_->runtime_.shutdown();
}

void App::exit(int code) const {
  // Weak for the reason a queued event delivery is: the queue belongs to the core.
  core_->run_on_main([weak = std::weak_ptr<AppCore>(core_), code] {
    if (auto core = weak.lock()) core->backend_->quit(code);
  });
}

// Tells only that the window existed at the moment of the check. It may close afterwards, which
// later operations on the handle report as an error.
std::optional<Window> App::window(std::string_view label) const {
  std::string name(label);
  bool found = false;
  core_->run_on_main_and_wait([&] { found = core_->backend_->window(name) != nullptr; });
  if (!found) return std::nullopt;
  return Window(core_, name);
}

// Empty as well when the loop has ended, since the query then never runs.
std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  core_->run_on_main_and_wait([&] { labels = core_->backend_->window_labels(); });
  return labels;
}

Result<Window> App::create_window(WindowOptions options) const {
  // Starts as the error that applies if the function below never runs; when it does run, the
  // backend's own result replaces it.
  Status status = fail("the event loop is not running");
  std::string engine = origins::to_engine_url(options.url, base_url(core_->context_));
  core_->run_on_main_and_wait([&] { status = core_->backend_->create_window(options, engine); });
  if (!status) return fail(status.error());
  return Window(core_, options.label);
}

Status App::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  core_->emit(event, payload, std::nullopt);
  return {};
}
Status App::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) const {
  core_->emit(event, payload, std::string(label));
  return {};
}

// Wraps the listener in one that ignores the emitter, so both kinds share one table and one
// sequence of ids.
ListenerId App::listen(std::string event, EventListener listener) const {
  return listen_sourced(std::move(event),
                        [listener = std::move(listener)](const std::string&, const nlohmann::json& payload) {
                          listener(payload);
                        });
}
ListenerId App::listen_sourced(std::string event, SourcedEventListener listener) const {
  std::lock_guard lock(core_->mutex_);
  ListenerId id = core_->next_listener_++;
  core_->native_listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}
// An unknown or already removed id is simply ignored.
void App::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex_);
  core_->native_listeners_.erase(id);
}

// Registering a name again replaces the earlier handler, built-in event commands included. The
// name must begin with "plugin:", or on_ipc never looks for it here.
void App::register_plugin_command(std::string name, InvokeHandler handler) const {
  std::lock_guard lock(core_->mutex_);
  core_->plugin_commands_[std::move(name)] = std::move(handler);
}
// There is one gate at a time: a later one replaces it, and an empty one brings back the rule that
// only our own content may call plugin commands.
void App::set_plugin_gate(PluginGate gate) const {
  std::lock_guard lock(core_->mutex_);
  core_->gate_ = std::move(gate);
}

// ---- Builder -------------------------------------------------------------------------------------
Builder& Builder::plugin(std::string name, Facility facility) {
  // Only stored here; build runs the facilities later, in this order.
  facilities_.emplace_back(std::move(name), std::move(facility));
  return *this;
}
Builder& Builder::register_uri_scheme_protocol(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}
Builder& Builder::on_navigation(NavigationHook hook) {
  navigation_ = std::move(hook);
  return *this;
}
// Holds a single handler, so a second call replaces the first; the hook setters around it work the
// same way.
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Moves the hooks and scheme handlers out of the builder, so one builder serves for one build.
// Windows and setup are not touched here; they wait for on_ready.
Result<std::optional<App>> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
  auto core = std::make_shared<AppCore>(std::move(context), std::move(backend));
  if (auto status = core->backend_->init(*core, core->context_); !status) return fail(status.error());
  core->backend_->register_scheme(std::string(origins::kAppScheme));
  for (auto& [scheme, handler] : schemes_) {
    core->backend_->register_scheme(scheme);
    // When a scheme was registered twice, the handler given last is the one kept.
    core->schemes_[scheme] = std::move(handler);
  }
  core->page_load_ = std::move(page_load_);
  core->navigation_ = std::move(navigation_);
  core->invoke_ = std::move(invoke_);
  core->setup_ = std::move(setup_);
  // The built-in commands go in before the facilities run, so a facility can rely on them or
  // replace them.
  core->register_event_commands();
  App app(core);
  register_core_commands(app);
  // The first error or hand-over stops the sequence. A facility listed ahead of single_instance
  // has therefore already run in a launch that hands over, while those after it have not.
  for (auto& [name, facility] : facilities_) {
    auto outcome = facility(app);
    if (!outcome) return fail(fmt::format("facility {}: {}", name, outcome.error()));
    if (!*outcome) return std::optional<App>();
  }
  return std::optional<App>(app);
}

int run(App& app, RunEventHandler on_event) {
  auto core = app.core();
  // Must be set before the loop starts, since on_ready raises Ready through it.
  core->run_event_ = std::move(on_event);
  int code = core->backend_->run();
  // Set before the Exit handler is called, so workers waiting for the main thread are released
  // even if that handler waits for them.
  core->loop_ended_ = true;
  if (!core->exit_raised_.exchange(true) && core->run_event_) core->run_event_(app, RunEvent::Exit);
  return code;
}

Facility single_instance(SecondInstanceCallback callback) {
  return [callback = std::move(callback)](App& app) -> Result<bool> {
    // Stored before the claim, so it is in place as soon as a later launch can reach this
    // instance. The claim's result becomes the facility's own: false makes build return no app.
    app.core()->second_instance_ = callback;
    return app.backend().claim_single_instance();
  };
}

}  // namespace quillmere::framework
