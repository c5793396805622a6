#include "hotpatch/protocol.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "hotpatch/manifest.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace quillmere::hotpatch {

namespace {

constexpr std::string_view kPatchHost = "hotpatch.localhost";
constexpr int kDevPort = 5173;

struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower case
  int port = -1;     // -1: none, or the scheme's default
  std::string path;
  std::optional<std::string> query;
};

// Parsed as written (no normalisation that would decode the path or fill in a port).
std::optional<ParsedUrl> parse_url(std::string_view url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  ParsedUrl out;
  out.scheme = util::ascii_lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  if (const char* host = g_uri_get_host(uri)) out.host = util::ascii_lower(host);
  out.port = g_uri_get_port(uri);
  if ((out.scheme == "http" && out.port == 80) || (out.scheme == "https" && out.port == 443)) out.port = -1;
  out.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  if (const char* query = g_uri_get_query(uri)) out.query = query;
  g_uri_unref(uri);
  return out;
}

// The path of a request URI as sent, without query or fragment; empty when it has none.
std::string_view raw_path(std::string_view uri) {
  if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  if (auto sep = uri.find("://"); sep != std::string_view::npos) {
    uri = uri.substr(sep + 3);
    auto slash = uri.find('/');
    return slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  if (auto colon = uri.find(':'); colon != std::string_view::npos) return uri.substr(colon + 1);
  return uri;
}

framework::SchemeResponse not_found() { return {404, {}, {}, {}}; }

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {"js", "text/javascript; charset=utf-8"},  {"mjs", "text/javascript; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},       {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},        {"txt", "text/plain; charset=utf-8"},
    {"json", "application/json"},              {"map", "application/json"},
    {"svg", "image/svg+xml"},                  {"png", "image/png"},
    {"jpg", "image/jpeg"},                     {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},                      {"webp", "image/webp"},
    {"ico", "image/x-icon"},                   {"woff", "font/woff"},
    {"woff2", "font/woff2"},                   {"ttf", "font/ttf"},
    {"mp3", "audio/mpeg"},                     {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},                      {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
};

}  // namespace

std::optional<std::string> redirect_target(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  // The built-in front end is served as quillmere://localhost/ here: "localhost" without a port covers it.
  const bool entry_host = (parsed->host == "localhost" || parsed->host == "127.0.0.1") &&
                          (parsed->port == -1 || parsed->port == kDevPort);
  if (!entry_host) return std::nullopt;
  if (parsed->path != "/" && parsed->path != "/index.html") return std::nullopt;
  std::string target(kPatchEntry);
  if (parsed->query) target += "?" + *parsed->query;
  return target;
}

std::optional<std::string> on_navigation(framework::Window& window, std::string_view url) {
  if (!boot_state_snapshot(window.app()).active) return std::nullopt;
  return redirect_target(url);
}

void crash_guard(const framework::App& app, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host != kPatchHost) return;
  auto root = hotpatch_root(app);
  if (!root) return;
  Coordination& shared = coordination(app);
  std::lock_guard lock(shared.state);
  HotpatchState state = read_state(*root);
  if (!state.pending) return;
  if (shared.boot_counted.exchange(true)) return;
  state.boot_count_since_confirm += 1;
  if (state.boot_count_since_confirm < kUnconfirmedStartLimit) {
    append_log(app, fmt::format("补丁页加载完成（第 {} 次启动未确认，阈值 {}）", state.boot_count_since_confirm,
                                kUnconfirmedStartLimit));
    (void)write_state(*root, state);
    return;
  }
  std::string banned = state.applied_version.value_or("");
  state.pending = false;
  state.boot_count_since_confirm = 0;
  state.banned_patch_version = banned;
  // The ban is on disk before the patch leaves "current". A kill in between leaves a banned patch there,
  // which the next start's boot decision quarantines; in the other order it would leave a pending record
  // naming a patch that is gone, which that start mends to name none, and the ban would be lost. A ban
  // that cannot be written leaves the patch in place, to be counted again at the next start.
  if (!write_state(*root, state)) return;
  const HotpatchState banned_state = state;
  quarantine_current(app, *root, state, "连续两次启动未确认（崩溃保护）");
  append_log(app, fmt::format("补丁 {} 已禁用，等待更高版本", banned));
  if (state != banned_state) (void)write_state(*root, state);
}

void on_page_load(framework::Window& window, std::string_view url, framework::PageLoadEvent event) {
  // Loads are redirected in the navigation decision (on_navigation), before they start.
  if (event != framework::PageLoadEvent::Finished) return;
  crash_guard(window.app(), url);
}

std::string content_type_for(std::string_view relative) {
  auto dot = relative.rfind('.');
  std::string extension = util::ascii_lower(dot == std::string_view::npos ? relative : relative.substr(dot + 1));
  for (const auto& entry : kContentTypes)
    if (entry.extension == extension) return std::string(entry.type);
  return "application/octet-stream";
}

framework::SchemeResponse serve_patch_file(const std::filesystem::path& root, std::string_view relative,
                                           std::string_view csp) {
  auto path = sanitize_entry_path(relative);
  if (!path || path->empty()) return not_found();
  // Only a regular file inside "current": no directory, no link out of it, no name cut short at a NUL.
  auto bytes = read_file_inside(root / "current", *path);
  if (!bytes) return not_found();
  framework::SchemeResponse response;
  response.status = 200;
  response.content_type = content_type_for(*path);
  response.headers.emplace_back("Content-Type", response.content_type);
  response.headers.emplace_back("Cache-Control", "no-cache");
  if (!csp.empty()) response.headers.emplace_back("Content-Security-Policy", std::string(csp));
  response.body = std::move(*bytes);
  return response;
}

void handle_hotpatch_protocol(framework::App& app, const framework::SchemeRequest& request,
                              std::shared_ptr<framework::SchemeResponder> responder) {
  if (!boot_state_snapshot(app).active) return responder->respond(not_found());
  auto root = hotpatch_root(app);
  if (!root) return responder->respond(not_found());
  std::string_view path = raw_path(request.uri);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string relative = util::utf8::lossy(util::percent_decode(path));
  if (relative.find('\0') != std::string::npos) return responder->respond(not_found());
  if (relative.empty()) relative = "index.html";
  responder->respond(serve_patch_file(*root, relative, app.context().csp));
}

}  // namespace quillmere::hotpatch
