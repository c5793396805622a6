#include "quota/api_fetch.hpp"

#include <mutex>

#include "util/json_writer.hpp"
#include "util/utf8.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota {

namespace {

// Guards the settings; held only to copy or replace them.
std::mutex settings_mutex;
FetchSettings current_settings;

}  // namespace

FetchSettings fetch_settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

void set_fetch_settings(FetchSettings settings) {
  std::lock_guard lock(settings_mutex);
  current_settings = std::move(settings);
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace quillmere::quota

namespace quillmere::quota::api_fetch {

const net::Client& shared_client() {
  // net::Client cannot fail to build (TLS is set up per transfer), so the once-only guard is enough.
  static const net::Client client;
  return client;
}

net::Request make_request(std::string method, std::string url, HeaderList headers, std::chrono::milliseconds timeout) {
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = timeout;
  request.connect_timeout = timeout;
  request.redirects.mode = net::RedirectMode::SameSchemeNoDowngrade;
  return request;
}

nlohmann::json body_value(const net::Response& reply) {
  std::string text = reply.text();
  if (auto value = util::strict_json::parse_value(text)) return std::move(*value);
  return nlohmann::json{{"raw", std::move(text)}};
}

Result<nlohmann::json> read_json_response(const net::Response& reply) {
  nlohmann::json value = body_value(reply);
  if (reply.status >= 200 && reply.status <= 299) return value;
  return fail("HTTP " + std::to_string(reply.status) + ": " + util::strict_json::write_value(value));
}

Result<nlohmann::json> send_request(const net::Request& request) {
  auto reply = shared_client().send(request);
  if (!reply) return fail(reply.error().message);
  return read_json_response(*reply);
}

Result<nlohmann::json> send(const HeaderList& headers, const std::string& url) {
  return send_request(make_request("GET", url, headers, fetch_settings().shared_timeout));
}

}  // namespace quillmere::quota::api_fetch

namespace quillmere::quota {

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += util::utf8::decode(text, at).length;
  return std::string(text.substr(0, at));
}

}  // namespace quillmere::quota
