#include "framework/headless/headless.hpp"

#include "framework/origins.hpp"
#include "framework/panic.hpp"

namespace quillmere::framework::headless {

HeadlessWindow::HeadlessWindow(WindowOptions opts, std::string url)
    : options(std::move(opts)), current_url(std::move(url)) {
  visible = options.visible;
  always_on_top = options.always_on_top;
  width = options.width;
  height = options.height;
  navigations.push_back(current_url);
}

void HeadlessWindow::close() {
  closed = true;
  if (on_close) on_close(options.label);
}

void HeadlessWindow::navigate(const std::string& engine_url) {
  if (origins::is_real_patch_host(engine_url)) {
    refused_navigations.push_back(engine_url);
    return;
  }
  std::string target = engine_url;
  if (decide) {
    if (auto redirect = decide(engine_url)) target = *redirect;
  }
  current_url = target;
  navigations.push_back(target);
}

void HeadlessWindow::deliver_event(const std::string& event, const std::string& payload_json) {
  events.push_back({event, nlohmann::json::parse(payload_json, nullptr, false), payload_json});
}

Status HeadlessBackend::init(BackendHost& host, const AppContext&) {
  host_ = &host;
  main_thread_ = std::this_thread::get_id();
  return {};
}

int HeadlessBackend::run() {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  host_->on_ready();
  while (!quit_code) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty() || quit_code; });
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  return quit_code.value_or(0);
}

void HeadlessBackend::quit(int code) {
  std::lock_guard lock(mutex_);
  quit_code = code;
  cv_.notify_all();
}

void HeadlessBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

Status HeadlessBackend::create_window(const WindowOptions& options, const std::string& engine_url) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  auto& slot = windows_[options.label];
  if (slot && !slot->closed) return fail("a window with the label " + options.label + " already exists");
  std::string first = engine_url;
  auto decide = [this, label = options.label](const std::string& url) {
    return host_->on_navigation(label, origins::from_engine_url(url));
  };
  if (!options.data_directory) {
    if (auto redirect = decide(engine_url)) first = *redirect;
  }
  slot = std::make_unique<HeadlessWindow>(options, first);
  slot->on_close = [this](const std::string& label) { host_->on_window_destroyed(label); };
  if (!options.data_directory) slot->decide = decide;
  created_order.push_back(options.label);
  return {};
}

NativeWindow* HeadlessBackend::window(const std::string& label) { return find(label); }

HeadlessWindow* HeadlessBackend::find(const std::string& label) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->closed) return nullptr;
  return it->second.get();
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_)
    if (!window->closed) labels.push_back(label);
  return labels;
}

void HeadlessBackend::show_file_dialog(const FileDialogRequest& request,
                                       std::function<void(std::vector<std::filesystem::path>)> done) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  file_dialogs.push_back(request);
  open_file_dialogs_.push_back(std::move(done));
}

void HeadlessBackend::show_message_dialog(const MessageDialogRequest& request, std::function<void(bool)> done) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  message_dialogs.push_back(request);
  open_message_dialogs_.push_back(std::move(done));
}

bool HeadlessBackend::answer_file_dialog(std::vector<std::filesystem::path> paths) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  if (open_file_dialogs_.empty()) return false;
  auto done = std::move(open_file_dialogs_.front());
  open_file_dialogs_.pop_front();
  done(std::move(paths));
  return true;
}

bool HeadlessBackend::answer_message_dialog(bool ok) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  if (open_message_dialogs_.empty()) return false;
  auto done = std::move(open_message_dialogs_.front());
  open_message_dialogs_.pop_front();
  done(ok);
  return true;
}

Status HeadlessTray::set_icon(const RgbaImage& image) {
  calls.push_back("set_icon");
  if (icon_error) return fail(*icon_error);
  icon = image;
  return {};
}

Status HeadlessTray::set_tooltip(const std::string& text) {
  calls.push_back("set_tooltip");
  if (tooltip_error) return fail(*tooltip_error);
  tooltip = text;
  return {};
}

Result<std::unique_ptr<NativeTray>> HeadlessBackend::create_tray(const TrayOptions& options,
                                                                 std::function<void(const TrayEvent&)> on_event) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  if (tray_error) return fail(*tray_error);
  auto tray = std::make_unique<HeadlessTray>();
  tray->options = options;
  tray->icon = options.icon;
  tray->tooltip = options.tooltip;
  tray->on_event = std::move(on_event);
  tray->on_drop = [this](HeadlessTray* gone) { std::erase(trays_, gone); };
  trays_.push_back(tray.get());
  return std::unique_ptr<NativeTray>(std::move(tray));
}

bool HeadlessBackend::fire_tray_event(const TrayEvent& event) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  HeadlessTray* live = tray();
  if (live == nullptr || !live->on_event) return false;
  TrayEvent copy = event;
  if (copy.id.empty()) copy.id = live->options.id;
  live->on_event(copy);
  return true;
}

Status HeadlessBackend::grab_shortcut(const Accelerator& keys, std::function<void()> on_press) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  const std::string text = keys.text();
  grab_log.push_back("grab " + text);
  if (taken_shortcuts.contains(text)) return fail(text + " is already taken by another program");
  if (grabs.contains(text)) return fail(text + " is already grabbed");
  grabs.emplace(text, std::move(on_press));
  return {};
}

Status HeadlessBackend::ungrab_shortcut(const Accelerator& keys) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  const std::string text = keys.text();
  grab_log.push_back("ungrab " + text);
  if (grabs.erase(text) == 0) return fail(text + " is not grabbed");
  return {};
}

bool HeadlessBackend::press_shortcut(const std::string& text) {
  QM_ASSERT(is_main_thread(), "headless backend used off the main thread");
  auto it = grabs.find(text);
  if (it == grabs.end()) return false;
  auto on_press = it->second;  // the press may change the grabs
  on_press();
  return true;
}

void HeadlessBackend::fire_page_load(const std::string& label, PageLoadEvent event) {
  auto* window = find(label);
  if (window == nullptr) return;
  host_->on_page_load(label, origins::from_engine_url(window->current_url), event);
}

std::size_t HeadlessBackend::pump() {
  std::size_t count = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return count;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++count;
  }
}

bool HeadlessBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

Result<nlohmann::json> HeadlessBackend::call(const std::string& label, const std::string& command,
                                             nlohmann::json args, std::string url,
                                             std::chrono::milliseconds timeout) {
  auto answer = call_ordered(label, command, std::move(args), std::move(url), timeout);
  if (!answer) return fail(answer.error());
  return nlohmann::json(*answer);
}

void HeadlessBackend::send(const std::string& label, const std::string& command, nlohmann::json args,
                           std::function<void(Result<nlohmann::json>)> on_reply, std::string url) {
  if (url.empty()) {
    if (auto* window = find(label)) url = origins::from_engine_url(window->current_url);
  }
  host_->on_ipc(label, url, command, args.is_null() ? nlohmann::json::object() : std::move(args),
                [on_reply = std::move(on_reply)](Result<nlohmann::ordered_json> r) {
                  if (r) on_reply(nlohmann::json(*r));
                  else on_reply(fail(r.error()));
                });
}

Result<nlohmann::ordered_json> HeadlessBackend::call_ordered(const std::string& label, const std::string& command,
                                                             nlohmann::json args, std::string url,
                                                             std::chrono::milliseconds timeout) {
  if (url.empty()) {
    if (auto* window = find(label)) url = origins::from_engine_url(window->current_url);
  }
  std::optional<Result<nlohmann::ordered_json>> reply;
  int replies = 0;
  host_->on_ipc(label, url, command, args.is_null() ? nlohmann::json::object() : std::move(args),
                [&](Result<nlohmann::ordered_json> r) {
                  ++replies;
                  reply = std::move(r);
                });
  if (!pump_until([&] { return reply.has_value(); }, timeout)) return fail("no reply within the time limit");
  QM_ASSERT(replies == 1, "an IPC call was answered twice");
  return std::move(*reply);
}

std::optional<SchemeResponse> HeadlessBackend::request(const std::string& uri, std::chrono::milliseconds timeout) {
  SchemeRequest req;
  req.uri = uri;
  auto colon = uri.find("://");
  req.scheme = uri.substr(0, colon);
  auto rest = uri.substr(colon + 3);
  auto slash = rest.find('/');
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  req.path = path;
  auto shared = std::make_shared<std::optional<SchemeResponse>>();
  host_->on_scheme_request(req, [this, shared](SchemeResponse r) {
    post([shared, r = std::move(r)]() mutable { *shared = std::move(r); });
  });
  if (!pump_until([&] { return shared->has_value(); }, timeout)) return std::nullopt;
  return std::move(*shared);
}

}  // namespace quillmere::framework::headless

namespace quillmere::framework {
std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<headless::HeadlessBackend>(); }
}  // namespace quillmere::framework
