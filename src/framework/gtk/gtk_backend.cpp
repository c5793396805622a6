/*
 * Runs the windows on GTK's main loop and reports start-up, further launches, exit and closed
 * windows to a BackendHost. init comes first, since it stores the host and the thread that the
 * main-thread assertions compare with. claim_single_instance may follow before run; without it,
 * run makes a non-unique application itself. The host's on_ready is reached through the
 * application's command-line signal, and the first quit decides the code that run returns. Windows
 * are owned by label in windows_ until window_destroyed takes them out.
 */
#include "framework/gtk/gtk_backend.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/main_context.hpp"
#include "framework/origins.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"

namespace quillmere::framework::gtk {

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  // Windows go before the contexts their views use.
  windows_.clear();
  contexts_.reset();
}

void GtkBackend::assert_main(const char* what) const {
  QM_ASSERT(is_main_thread(), fmt::format("GTK backend: {} called off the main thread", what));
}

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Status GtkBackend::init(BackendHost& host, const AppContext& context) {
  host_ = &host;
  // The calling thread becomes the main thread for all later assertions, so init belongs on the
  // thread that will call run.
  main_thread_ = std::this_thread::get_id();
  identifier_ = context.identifier;
  remote_page_events_ = context.remote_page_events;
#ifdef QUILLMERE_DEV_URL
  dev_origin_ = origins::origin_of(context.dev_url);
#endif
  // Unlike gtk_init, this form returns when no display can be opened, so the caller gets an error
  // instead of a process exit.
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK: the display cannot be opened");
  contexts_ = std::make_unique<WebContexts>(*this);
  set_default_icon(context.default_icon);
  return {};
}

void GtkBackend::set_default_icon(const DefaultIcon& icon) {
  // The pixels need width * height * 4 bytes, 65536 for 128 by 128. The factors are widened before
  // multiplying so that large sizes do not overflow int. An icon that fails the test leaves the
  // default icon unset.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() < static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return;
  // The pixels stay where the context keeps them; window managers get a few small sizes, not the
  // full image (5.5 MB on every window's icon property).
  GObjectPtr<GdkPixbuf> full = adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                              icon.width, icon.height, icon.width * 4, nullptr,
                                                              nullptr));
  GList* list = nullptr;
  for (int size : {128, 64, 32, 16})
    list = g_list_append(list, gdk_pixbuf_scale_simple(full.get(), size, size, GDK_INTERP_BILINEAR));
  // GTK takes its own references to the scaled images, so the list and ours are released right
  // after. The scaled copies have their own pixels and do not depend on icon.rgba.
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// An identifier that is no valid application id gives an application without one. That happens
// only on the way from run, because claim_single_instance rejects such an identifier first.
void GtkBackend::make_application(GApplicationFlags flags) {
  const char* id = g_application_id_is_valid(identifier_.c_str()) ? identifier_.c_str() : nullptr;
  application_ = adopt(gtk_application_new(id, flags));
  g_signal_connect(application_.get(), "command-line", G_CALLBACK(on_command_line), this);
}

// True means this process is the primary instance and should go on to run; false means the launch
// was handed to the one already running.
Result<bool> GtkBackend::claim_single_instance() {
  assert_main("claim_single_instance");
  if (application_) return fail("the single instance was already claimed");
  if (!g_application_id_is_valid(identifier_.c_str()))
    return fail(fmt::format("the identifier {} is not a valid application id", identifier_));
  make_application(G_APPLICATION_HANDLES_COMMAND_LINE);
  // Without a session bus GIO registers the application as a primary instance on its own.
  GError* raw_error = nullptr;
  if (!g_application_register(G_APPLICATION(application_.get()), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    return fail(fmt::format("the single-instance registration failed: {}",
                            error ? error->message : "unknown error"));
  }
  if (!g_application_get_is_remote(G_APPLICATION(application_.get()))) return true;
  // Another instance runs: running here sends it this launch's arguments and working directory.
  std::vector<std::string> args = process_arguments();
  // The pointers lead into the strings of `args`, which must stay unchanged until the run call
  // returns. The closing null is not part of the count passed.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  (void)g_application_run(G_APPLICATION(application_.get()), static_cast<int>(args.size()), argv.data());
  return false;
}

int GtkBackend::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  // The signal arrives in the primary instance both for its own launch and for later ones; only
  // the latter are remote.
  if (!g_application_command_line_get_is_remote(command_line)) {
    // The primary's own launch: the loop is about to run.
    if (!self->ready_) {
      // Set before the host is called, so on_ready is given at most once.
      self->ready_ = true;
      self->host_->on_ready();
    }
    return 0;
  }
  std::vector<std::string> args;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  // The arguments are copied because the array is ours to free, whereas the working directory
  // below is borrowed from the command line and may be null.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  self->host_->on_second_instance(std::move(args), cwd != nullptr ? cwd : "");
  return 0;
}

// A scheme already known returns early, so serve_everywhere is called at most once for each name.
void GtkBackend::register_scheme(const std::string& scheme) {
  assert_main("register_scheme");
  for (const auto& known : schemes_)
    if (known == scheme) return;
  schemes_.push_back(scheme);
  if (contexts_) contexts_->serve_everywhere(scheme);
}

int GtkBackend::run() {
  assert_main("run");
  // A quit that came before run leaves its code here, and the loop is not started at all.
  if (quit_code_) return *quit_code_;
  if (!application_) make_application(GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  // Closing windows never ends the loop: only quit() does.
  g_application_hold(G_APPLICATION(application_.get()));
  running_ = true;
  // No arguments are passed, yet the command-line signal is still emitted, and that is what leads
  // to on_ready.
  int status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
  running_ = false;
  return quit_code_.value_or(status);
}

void GtkBackend::quit(int code) {
  assert_main("quit");
  if (quit_code_) return;
  // Stored before the host is told, so a quit made from within on_exit_requested returns at the
  // test above. After quit(3) and then quit(0), run returns 3.
  quit_code_ = code;
  if (!exit_requested_) {
    exit_requested_ = true;
    host_->on_exit_requested();
  }
  if (running_) g_application_quit(G_APPLICATION(application_.get()));
}

void GtkBackend::post(std::function<void()> fn) { invoke_on_main_context(std::move(fn)); }

// Takes the first suitable window in the map's order; null means that the new view is created
// without a related one.
WebKitWebView* GtkBackend::related_view() const {
  for (const auto& [label, window] : windows_)
    if (window->kind() == WindowKind::App && window->related_capable()) return window->view();
  return nullptr;
}

Status GtkBackend::create_window(const WindowOptions& options, const std::string& engine_url) {
  assert_main("create_window");
  if (windows_.contains(options.label))
    return fail(fmt::format("a window with the label {} already exists", options.label));
  WebKitWebContext* context = nullptr;
  WebKitWebView* related = nullptr;
  // A window with a data directory gets that directory's session context and no related view,
  // whatever page it shows.
  if (options.data_directory) {
    auto session = contexts_->session_context(*options.data_directory);
    if (!session) return fail(session.error());
    context = *session;
  } else {
    context = contexts_->app_context();
    // Our own pages share one web process (a large part of the memory of each view).
    if (origins::is_own_content(origins::from_engine_url(engine_url), dev_origin_)) related = related_view();
  }
  auto window = std::make_unique<GtkNativeWindow>(*this, options, engine_url, context, related);
  if (!options.data_directory && origins::is_own_content(origins::from_engine_url(engine_url), dev_origin_))
    window->mark_related_capable();
  // The window enters the map only after its constructor has finished, so label_for_view does not
  // find its view before that.
  windows_.emplace(options.label, std::move(window));
  return {};
}

// The pointer is borrowed: the backend keeps ownership and deletes the window after
// window_destroyed.
NativeWindow* GtkBackend::window(const std::string& label) {
  assert_main("window");
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> GtkBackend::window_labels() const {
  assert_main("window_labels");
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::string GtkBackend::label_for_view(WebKitWebView* view) const {
  for (const auto& [label, window] : windows_)
    if (window->view() == view) return label;
  return {};
}

void GtkBackend::window_destroyed(GtkNativeWindow* window) {
  auto it = windows_.find(window->label());
  // The pointer is compared as well as the label, so a repeated report, or one for a label that
  // now belongs to another window, changes nothing and does not reach the host.
  if (it == windows_.end() || it->second.get() != window) return;
  std::string label = it->first;
  // The object may be on the stack of its own close(): it is deleted once that has returned.
  GtkNativeWindow* owned = it->second.release();
  // The entry goes before the host is told, so the label is free again inside on_window_destroyed.
  windows_.erase(it);
  invoke_on_main_context([owned] { delete owned; });
  host_->on_window_destroyed(label);
}

}  // namespace quillmere::framework::gtk

namespace quillmere::framework {
std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<gtk::GtkBackend>(); }
}  // namespace quillmere::framework
