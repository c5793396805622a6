// One webview window: a GtkWindow holding a WebKitWebView with its own user content manager (so each
// message names its window), the IPC bridge, the navigation rule and the page-load events.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "framework/backend.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/url_text.hpp"

namespace quillmere::framework::gtk {

class GtkBackend;

class GtkNativeWindow : public NativeWindow {
 public:
  // `related` (may be null) is a view whose web process the new view shares; else `context` is used.
  GtkNativeWindow(GtkBackend& backend, const WindowOptions& options, const std::string& engine_url,
                  WebKitWebContext* context, WebKitWebView* related);
  ~GtkNativeWindow() override;
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  void show() override;
  void hide() override;
  void set_focus() override;
  void unminimize() override;
  void close() override;
  void center() override;
  void set_always_on_top(bool on) override;
  void set_position(int x, int y) override;
  void set_size(double width, double height) override;
  bool is_visible() const override;
  bool is_minimized() const override;
  std::string url() const override;
  void navigate(const std::string& engine_url) override;
  void eval(const std::string& script) override;
  void deliver_event(const std::string& event, const std::string& payload_json) override;
  void start_dragging() override;
  void set_ignore_cursor_events(bool ignore) override;

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return destroyed_ ? nullptr : GTK_WINDOW(window_); }
  WindowKind kind() const { return kind_; }
  bool destroyed() const { return destroyed_; }
  // Whether later views of our own content may share this view's web process.
  void mark_related_capable() { related_capable_ = true; }
  bool related_capable() const { return related_capable_ && !destroyed_; }

 private:
  void build_window(const WindowOptions& options);
  void build_view(const WindowOptions& options, WebKitWebContext* context, WebKitWebView* related);
  void load(const std::string& engine_url);
  void center_now();

  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  gboolean decide_navigation(WebKitPolicyDecision* decision);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);
  static gboolean on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  // The current address as messages are checked against it, worked out again only when it changes.
  struct PageAddress {
    std::string engine_url;
    std::string message_origin;  // bridge::message_origin of it
    std::string program_url;     // as the program addresses it
  };
  const PageAddress& page_address();

  GtkBackend& backend_;
  std::string label_;
  WindowKind kind_;
  std::string token_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;  // a child of window_
  GObjectPtr<WebKitUserContentManager> content_;
  std::string pending_url_;  // the address last asked for, answered while the view has none yet
  bool initial_load_pending_ = false;
  bool held_start_ = false;  // a started load that the navigation rule will refuse
  bool cancelled_load_ = false;  // the current load was cancelled by a newer one: its end is not told
  bool minimized_ = false;
  bool in_load_event_ = false;
  bool destroyed_ = false;
  bool related_capable_ = false;
  PageAddress address_;
  bool address_known_ = false;
  // Expires with the window, for work queued on the loop that refers to it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quillmere::framework::gtk
