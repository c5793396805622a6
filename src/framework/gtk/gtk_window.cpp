#include "framework/gtk/gtk_window.hpp"

#include <cmath>

#include "framework/gtk/bridge.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/main_context.hpp"
#include "framework/origins.hpp"
#include "framework/panic.hpp"

namespace quillmere::framework::gtk {

namespace {

constexpr const char* kNoAnswer = "the command ended without an answer";

// A page's pending IPC call. Answered once; one that is dropped unanswered rejects the page's promise
// rather than leaving it pending forever.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(retain(c)) {}
  ~PendingReply() {
    if (!answered) webkit_script_message_reply_return_error_message(reply, kNoAnswer);
    webkit_script_message_reply_unref(reply);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const Result<nlohmann::ordered_json>& result) {
    if (answered) return;
    answered = true;
    if (!result) {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      return;
    }
    // null, true and false go as themselves; every other answer as its JSON text, which the page parses.
    JSCValue* value = nullptr;
    if (result->is_null()) {
      value = jsc_value_new_null(context.get());
    } else if (result->is_boolean()) {
      value = jsc_value_new_boolean(context.get(), result->get<bool>());
    } else {
      const std::string text = result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      value = jsc_value_new_string(context.get(), text.c_str());
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

}  // namespace

GtkNativeWindow::GtkNativeWindow(GtkBackend& backend, const WindowOptions& options, const std::string& engine_url,
                                 WebKitWebContext* context, WebKitWebView* related)
    : backend_(backend),
      label_(options.label),
      kind_(options.data_directory ? WindowKind::Session : WindowKind::App),
      token_(bridge::new_token()) {
  build_window(options);
  build_view(options, context, related);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // GTK sizes a window that cannot be resized to its content's request, not to its default size.
  if (!options.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view_), to_pixels(options.width), to_pixels(options.height));
  gtk_widget_show(GTK_WIDGET(view_));
  if (options.visible) {
    gtk_widget_show(window_);
    load(engine_url);
    return;
  }
  // A hidden window exists on the display from the start; its page loads once the visible windows
  // created in the same turn have started theirs (they share one web process).
  gtk_widget_realize(window_);
  pending_url_ = engine_url;
  initial_load_pending_ = true;
  std::weak_ptr<int> alive = alive_;
  invoke_on_main_context(
      [this, alive] {
        if (alive.expired() || !initial_load_pending_) return;
        load(pending_url_);
      },
      G_PRIORITY_LOW);
}

GtkNativeWindow::~GtkNativeWindow() {
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (!destroyed_ && window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

void GtkNativeWindow::build_window(const WindowOptions& o) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, o.title.c_str());
  gtk_window_set_default_size(w, to_pixels(o.width), to_pixels(o.height));
  if (o.min_width || o.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = o.min_width ? to_pixels(*o.min_width) : 1;
    geometry.min_height = o.min_height ? to_pixels(*o.min_height) : 1;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (o.x && o.y)
    gtk_window_move(w, to_pixels(*o.x), to_pixels(*o.y));
  else if (o.center)
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w, o.decorations);
  gtk_window_set_resizable(w, o.resizable);
  gtk_window_set_keep_above(w, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, o.skip_taskbar);
  gtk_window_set_focus_on_map(w, o.focus);
  // Without client-side decorations a GTK 3 window on X11 has no shadow of its own: `shadow` needs no
  // call. Dropped files reach the page as HTML drag events either way: nothing intercepts them here.
  if (o.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

void GtkNativeWindow::build_view(const WindowOptions& o, WebKitWebContext* context, WebKitWebView* related) {
  content_ = adopt(webkit_user_content_manager_new());
  std::string bridge_source = bridge::script(token_);
  WebKitUserScript* bridge_script =
      webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), bridge_script);
  webkit_user_script_unref(bridge_script);
  if (!o.initialization_script.empty()) {
    WebKitUserScript* init =
        webkit_user_script_new(o.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), init);
    webkit_user_script_unref(init);
  }
  const std::string handler(bridge::kHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), handler.c_str(), nullptr);
  g_signal_connect(content_.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);

  // No GPU here: the accelerated path would render in software through GL at a large memory cost.
  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // A related view shares the first view's web process; it must get its own content manager, or every
  // message would arrive on the first view's.
  GtkWidget* view = nullptr;
  if (related != nullptr)
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                   content_.get(), "settings", settings.get(), nullptr));
  else
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content_.get(), "settings", settings.get(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
}

void GtkNativeWindow::load(const std::string& engine_url) {
  initial_load_pending_ = false;
  pending_url_ = engine_url;
  webkit_web_view_load_uri(view_, engine_url.c_str());
}

// ---- signals ------------------------------------------------------------------------------------

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (self->destroyed_) return;
  self->destroyed_ = true;
  self->alive_.reset();
  if (self->content_) g_signal_handlers_disconnect_by_data(self->content_.get(), self);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  self->backend_.window_destroyed(self);
}

gboolean GtkNativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkNativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  std::string url = self->url();
  std::optional<PageLoadEvent> report;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->cancelled_load_ = false;
      // A load the navigation rule will refuse leaves the current document (and its listeners) in place:
      // its start is told only if a document of it commits after all.
      self->held_start_ = !main_frame_allowed(url, self->kind_, self->backend_.dev_origin());
      if (!self->held_start_) report = PageLoadEvent::Started;
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (self->held_start_) report = PageLoadEvent::Started;
      self->held_start_ = false;
      break;
    case WEBKIT_LOAD_FINISHED:
      if (self->held_start_) {
        self->held_start_ = false;
        return;
      }
      // A newer load took its place (the engine reports the old one finished, under the new address).
      if (self->cancelled_load_) {
        self->cancelled_load_ = false;
        return;
      }
      report = PageLoadEvent::Finished;
      break;
    default:
      break;
  }
  if (!report) return;
  self->in_load_event_ = true;
  self->backend_.host().on_page_load(self->label_, origins::from_engine_url(url), *report);
  self->in_load_event_ = false;
}

// WebKitGTK 4.1 does not tell a navigation action of the top frame from one of a subframe, but it does
// for responses: a top-frame document the rule refuses is never committed. Subframes are left alone.
gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return self->decide_navigation(decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  const std::string& dev = self->backend_.dev_origin();
  const char* requested = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
  const char* answered = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
  bool allowed = (requested == nullptr || main_frame_allowed(requested, self->kind_, dev)) &&
                 (answered == nullptr || main_frame_allowed(answered, self->kind_, dev));
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Navigations are redirected here, before their load starts: a redirect from a started load would make
// the engine report the cancelled load as finished. A subframe's navigation cannot be told from the top
// frame's in WebKitGTK 4.1; our own pages never frame the entry pages the redirect acts on.
gboolean GtkNativeWindow::decide_navigation(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) return FALSE;
  if (origins::is_real_patch_host(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (kind_ != WindowKind::App) return FALSE;
  auto target = backend_.host().on_navigation(label_, origins::from_engine_url(uri));
  if (!target) return FALSE;
  webkit_policy_decision_ignore(decision);
  load(*target);
  return TRUE;
}

gboolean GtkNativeWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    self->cancelled_load_ = true;
  return FALSE;
}

// Every view of the app shares one web process; when it ends, each view loads its page again.
gboolean GtkNativeWindow::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  std::weak_ptr<int> alive = self->alive_;
  invoke_on_main_context([self, alive] {
    if (alive.expired()) return;
    webkit_web_view_reload(self->view_);
  });
  return FALSE;
}

gboolean GtkNativeWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  auto pending = main_thread_owned(new PendingReply(reply, jsc_value_get_context(value)), self->backend_);
  GCharPtr chars(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  const PageAddress& address = self->page_address();
  std::string_view text = chars ? std::string_view(chars.get()) : std::string_view();
  const bool session = self->kind_ == WindowKind::Session;
  if (session && text.size() > bridge::kSessionMessageMax) {
    pending->answer(fail("IPC message refused: too large"));
    return TRUE;
  }
  auto call = bridge::read_message(text, self->token_, address.message_origin);
  chars.reset();
  if (call && session)
    if (auto allowed = bridge::check_session_call(*call, self->backend_.remote_page_events()); !allowed)
      call = fail(allowed.error());
  if (!call) {
    pending->answer(fail(call.error()));
    return TRUE;
  }
  // A copy: a command may close the window while it runs.
  const std::string page_url = address.program_url;
  GtkBackend* backend = &self->backend_;
  self->backend_.host().on_ipc(self->label_, page_url, std::move(call->command), std::move(call->args),
                               [pending, backend](Result<nlohmann::ordered_json> result) {
                                 backend->assert_main("an IPC reply");
                                 pending->answer(result);
                               });
  return TRUE;
}

const GtkNativeWindow::PageAddress& GtkNativeWindow::page_address() {
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string_view now = uri != nullptr && *uri != '\0' ? std::string_view(uri) : std::string_view(pending_url_);
  if (!address_known_ || address_.engine_url != now) {
    address_.engine_url = std::string(now);
    address_.message_origin = bridge::message_origin(now);
    address_.program_url = origins::from_engine_url(now);
    address_known_ = true;
  }
  return address_;
}

// ---- NativeWindow ---------------------------------------------------------------------------------

void GtkNativeWindow::show() {
  backend_.assert_main("show");
  gtk_widget_show(window_);
}

void GtkNativeWindow::hide() {
  backend_.assert_main("hide");
  gtk_widget_hide(window_);
}

void GtkNativeWindow::set_focus() {
  backend_.assert_main("set_focus");
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkNativeWindow::unminimize() {
  backend_.assert_main("unminimize");
  gtk_window_deiconify(GTK_WINDOW(window_));
}

void GtkNativeWindow::close() {
  backend_.assert_main("close");
  if (destroyed_) return;
  // "destroy" runs window_destroyed(), which hands this object to the loop for deletion: touch nothing
  // after it.
  gtk_widget_destroy(window_);
}

void GtkNativeWindow::center() {
  backend_.assert_main("center");
  center_now();
}

void GtkNativeWindow::center_now() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_))
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void GtkNativeWindow::set_always_on_top(bool on) {
  backend_.assert_main("set_always_on_top");
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}

void GtkNativeWindow::set_position(int x, int y) {
  backend_.assert_main("set_position");
  // GTK places windows in logical pixels.
  int scale = std::max(1, gtk_widget_get_scale_factor(window_));
  gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
}

void GtkNativeWindow::set_size(double width, double height) {
  backend_.assert_main("set_size");
  // A window that cannot be resized takes its content's size request instead of a resize.
  if (!gtk_window_get_resizable(GTK_WINDOW(window_)))
    gtk_widget_set_size_request(GTK_WIDGET(view_), to_pixels(width), to_pixels(height));
  gtk_window_resize(GTK_WINDOW(window_), to_pixels(width), to_pixels(height));
}

bool GtkNativeWindow::is_visible() const {
  backend_.assert_main("is_visible");
  return gtk_widget_get_visible(window_) != FALSE;
}

bool GtkNativeWindow::is_minimized() const {
  backend_.assert_main("is_minimized");
  return minimized_;
}

std::string GtkNativeWindow::url() const {
  backend_.assert_main("url");
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri != nullptr && *uri != '\0') return uri;
  return pending_url_;
}

void GtkNativeWindow::navigate(const std::string& engine_url) {
  backend_.assert_main("navigate");
  initial_load_pending_ = false;
  if (!in_load_event_) {
    load(engine_url);
    return;
  }
  // A page-load hook that redirects: start the new load once WebKit has finished telling about this one.
  std::weak_ptr<int> alive = alive_;
  invoke_on_main_context([this, alive, engine_url] {
    if (!alive.expired()) load(engine_url);
  });
}

void GtkNativeWindow::eval(const std::string& script) {
  backend_.assert_main("eval");
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkNativeWindow::deliver_event(const std::string& event, const std::string& payload_json) {
  backend_.assert_main("deliver_event");
  std::string script = bridge::event_script(token_, event, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkNativeWindow::start_dragging() {
  backend_.assert_main("start_dragging");
  if (!gtk_widget_get_visible(window_)) return;
  // As a press of the first button where the pointer is now: the window manager (or GDK's own emulation
  // without one) moves the window until the button is released.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkNativeWindow::set_ignore_cursor_events(bool ignore) {
  backend_.assert_main("set_ignore_cursor_events");
  // An empty input shape lets every pointer event through to what lies below; none restores the default.
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
}

}  // namespace quillmere::framework::gtk
