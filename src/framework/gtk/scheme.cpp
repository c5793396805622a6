#include <gio/gio.h>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/main_context.hpp"
#include "framework/gtk/url_text.hpp"

namespace quillmere::framework::gtk {

namespace {

// One request waiting for the host's answer. A request dropped unanswered fails instead of hanging the
// page's load.
struct PendingRequest {
  WebKitURISchemeRequest* request;
  bool finished = false;

  explicit PendingRequest(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~PendingRequest() {
    if (!finished) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request got no response");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
    g_object_unref(request);
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  void finish(const SchemeResponse& answer) {
    if (finished) return;
    finished = true;
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GObjectPtr<GInputStream> stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response =
        adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty())
      webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }
};

}  // namespace

void handle_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  SchemeRequest out;
  const char* scheme = webkit_uri_scheme_request_get_scheme(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  out.scheme = scheme != nullptr ? scheme : "";
  out.uri = uri != nullptr ? uri : "";
  out.path = request_path(out.uri);
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.headers.emplace_back(name, value);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    out.window_label = backend->label_for_view(view);

  auto pending = main_thread_owned(new PendingRequest(request), *backend);
  backend->host().on_scheme_request(std::move(out), [pending, backend](SchemeResponse answer) {
    if (backend->is_main_thread()) {
      pending->finish(answer);
      return;
    }
    invoke_on_main_context([pending, answer = std::move(answer)] { pending->finish(answer); });
  });
}

}  // namespace quillmere::framework::gtk
