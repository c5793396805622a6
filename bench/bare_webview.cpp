// The reference the program's speed and memory are measured against: GTK windows with a WebKitWebView
// each and nothing else. Its views are set up as the program's are (hardware acceleration NEVER, pages
// from a custom scheme, a script message handler with reply, related views sharing one web process), so
// the difference between the two is the program's own cost.
//
//   bare_webview startup [--exit]   one visible window; prints "[bench] loaded" at its page's load-finished
//   bare_webview memory              the program's four start-up windows (one visible, three hidden);
//                                    prints "[bench] loaded" when all four pages have finished loading
//   bare_webview roundtrip [N [B [K]]]  one window whose page runs N (default 2000) sequential round trips
//                                    of a no-op message with reply, then K (default 20) timed batches of B
//                                    (default 500) messages in flight at once (Promise.all) after 5 untimed
//                                    ones; prints "[bench] roundtrip count=N mean_us=X inflight=B
//                                    batch_ms=Y" (Y the mean batch) and exits
//   bare_webview roundtrip-windows [N [B [K]]]  the same page in the main window, beside the three hidden
//                                    start-up windows with their pages, as the program has them
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kScheme = "bench";
constexpr const char* kHandler = "bench";

// A round-trip message as long as the program's own for a no-op command (token, page address, command
// name, empty arguments), so both carry the same bytes through WebKit's IPC.
constexpr std::string_view kRoundTripPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title></head><body>round trip
<script>
(async () => {
  const channel = window.webkit.messageHandlers.bench;
  const message = JSON.stringify({
    token: '0123456789abcdef0123456789abcdef',
    href: 'http://localhost:5173/index.html?window=main',
    cmd: 'is_migrations_settled',
    args: {}
  });
  const query = new URLSearchParams(location.search);
  const count = Number(query.get('count')) || 2000;
  const inflight = Number(query.get('inflight')) || 500;
  const batches = Number(query.get('batches')) || 20;
  const call = () => channel.postMessage(message);
  for (let i = 0; i < 200; i++) await call();
  const start = performance.now();
  for (let i = 0; i < count; i++) await call();
  const elapsed = performance.now() - start;
  for (let b = 0; b < 5; b++) await Promise.all(Array.from({ length: inflight }, call));
  const t0 = performance.now();
  for (let b = 0; b < batches; b++) await Promise.all(Array.from({ length: inflight }, call));
  const batchMs = (performance.now() - t0) / batches;
  channel.postMessage('done:count=' + count + ' mean_us=' + (elapsed * 1000 / count) + ' inflight=' + inflight +
                      ' batch_ms=' + batchMs);
})();
</script></body></html>)HTML";

constexpr std::string_view kPlainPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>bare</body></html>";

struct WindowSpec {
  const char* label;
  int width;
  int height;
  bool visible;
  bool transparent;
};

// The program's start-up windows: main (shown), settings, users and the tray menu (hidden).
constexpr WindowSpec kStartupWindows[] = {
    {"main", 1800, 950, true, false},
    {"settings", 840, 700, false, false},
    {"users", 920, 660, false, false},
    {"tray-menu", 168, 128, false, true},
};

struct Bench {
  int expected_loads = 1;
  int finished_loads = 0;
  bool exit_when_loaded = false;
  std::vector<WebKitWebView*> views;
};

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view body = (path != nullptr && std::strcmp(path, "/roundtrip.html") == 0) ? kRoundTripPage
                                                                                           : kPlainPage;
  GBytes* bytes = g_bytes_new_static(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++bench->finished_loads != bench->expected_loads) return;
  std::fputs("[bench] loaded\n", stdout);
  std::fflush(stdout);
  if (bench->exit_when_loaded) gtk_main_quit();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string_view message = text != nullptr ? text : "";
  if (message.starts_with("done:")) {
    std::string_view rest = message.substr(5);
    std::fprintf(stdout, "[bench] roundtrip %.*s\n", static_cast<int>(rest.size()), rest.data());
    std::fflush(stdout);
    gtk_main_quit();
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "false");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

WebKitWebView* make_view(WebKitWebContext* context, WebKitWebView* related) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(on_message), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = nullptr;
  if (related != nullptr)
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                   "settings", settings, nullptr));
  else
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                   "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return WEBKIT_WEB_VIEW(view);
}

struct HiddenLoad {
  WebKitWebView* view;
  std::string url;
};

gboolean load_hidden(gpointer data) {
  auto* load = static_cast<HiddenLoad*>(data);
  webkit_web_view_load_uri(load->view, load->url.c_str());
  delete load;
  return G_SOURCE_REMOVE;
}

void open_window(Bench& bench, WebKitWebContext* context, const WindowSpec& spec, const std::string& url) {
  WebKitWebView* related = bench.views.empty() ? nullptr : bench.views.front();
  WebKitWebView* view = make_view(context, related);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.label);
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &bench);
  bench.views.push_back(view);
  if (spec.visible) {
    gtk_widget_show(window);
    webkit_web_view_load_uri(view, url.c_str());
    return;
  }
  // As the program does: hidden windows are realised and load after the visible one has started.
  gtk_widget_realize(window);
  g_idle_add_full(G_PRIORITY_LOW, load_hidden, new HiddenLoad{view, url}, nullptr);
}

int usage() {
  std::fputs("usage: bare_webview startup [--exit] | memory | roundtrip[-windows] [COUNT [INFLIGHT [BATCHES]]]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  Bench bench;
  long counts[3] = {2000, 500, 20};  // sequential round trips, calls in flight, batches
  if (mode == "startup") {
    bench.exit_when_loaded = argc > 2 && std::string_view(argv[2]) == "--exit";
  } else if (mode == "roundtrip" || mode == "roundtrip-windows") {
    if (argc > 5) return usage();
    for (int i = 2; i < argc; ++i) {
      std::string_view text = argv[i];
      long& n = counts[i - 2];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return usage();
    }
  } else if (mode != "memory") {
    return usage();
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_webview: cannot open the display\n", stderr);
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  const std::string base = std::string(kScheme) + "://localhost/";
  if (mode == "memory") {
    bench.expected_loads = static_cast<int>(std::size(kStartupWindows));
    for (const auto& spec : kStartupWindows)
      open_window(bench, context, spec, base + "index.html?window=" + spec.label);
  } else if (mode == "roundtrip" || mode == "roundtrip-windows") {
    bench.expected_loads = 0;  // the page reports by itself
    const std::string query = "count=" + std::to_string(counts[0]) + "&inflight=" + std::to_string(counts[1]) +
                              "&batches=" + std::to_string(counts[2]);
    open_window(bench, context, kStartupWindows[0], base + "roundtrip.html?" + query);
    if (mode == "roundtrip-windows")
      for (std::size_t i = 1; i < std::size(kStartupWindows); ++i)
        open_window(bench, context, kStartupWindows[i], base + "index.html?window=" + kStartupWindows[i].label);
  } else {
    open_window(bench, context, kStartupWindows[0], base + "index.html?window=main");
  }
  gtk_main();
  return 0;
}
