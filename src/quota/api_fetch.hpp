// What every provider request shares: the provider origins (settings whose defaults are the production
// hosts, so tests point them at local servers), the one process-wide HTTP client, the GET sender and the
// rule that turns a provider reply into a JSON value or an error text. The calls block: the quota runtime
// runs them on its worker tasks, never on the main thread. No error text built here holds a header value,
// so credentials sent in headers never reach a message.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace quillmere::quota {

// Origins ("https://host", no trailing "/") by role.
struct ProviderHosts {
  std::string kimi_coding_api = "https://api.kimi.com";
  std::string kimi_web = "https://www.kimi.com";
  std::string kimi_account = "https://www.kimi.com";
  std::string zhipu_open_platform = "https://open.bigmodel.cn";
  std::string minimax_cn = "https://api.minimaxi.com";
  std::string minimax_global = "https://api.minimax.io";
  std::string deepseek_api = "https://api.deepseek.com";
  std::string deepseek_platform = "https://platform.deepseek.com";
  std::string volcengine_console = "https://console.volcengine.com";
};

struct FetchSettings {
  ProviderHosts hosts;
  std::chrono::milliseconds shared_timeout{15'000};      // whole request, body included
  std::chrono::milliseconds renewal_timeout{15'000};     // the Kimi token renewal
  std::chrono::milliseconds volcengine_timeout{30'000};  // the Volcengine usage request
};

// The settings of this process: the production hosts unless a test replaced them.
FetchSettings fetch_settings();
void set_fetch_settings(FetchSettings settings);

inline constexpr const char* kJsonType = "application/json";
inline constexpr const char* kShortBrowserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr const char* kFullBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36";

// "Bearer " and the token exactly as stored.
std::string bearer(std::string_view token);

}  // namespace quillmere::quota

namespace quillmere::quota::api_fetch {

using HeaderList = net::Headers;

// The process-wide client, made on first use (concurrent first users share the one made).
const net::Client& shared_client();

// A request with this layer's rules: total time-out, redirects followed but never from https to http, and
// credentials dropped on a hop to another origin (the client's rule).
net::Request make_request(std::string method, std::string url, HeaderList headers, std::chrono::milliseconds timeout);

// The body parsed as one JSON value, or {"raw": body text} when it is no JSON (the body decoded with the
// reply's charset, bad bytes as U+FFFD).
nlohmann::json body_value(const net::Response& reply);

// 2xx: the body value; otherwise "HTTP {status}: {compact body value}".
Result<nlohmann::json> read_json_response(const net::Response& reply);

// A GET on the shared client with the listed headers, through read_json_response; a failure before the
// reply gives the HTTP client's description unchanged.
Result<nlohmann::json> send(const HeaderList& headers, const std::string& url);
// The same for any request on the shared client.
Result<nlohmann::json> send_request(const net::Request& request);

}  // namespace quillmere::quota::api_fetch

namespace quillmere::quota {

// The first `count` characters of a UTF-8 text, never cut inside one.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace quillmere::quota
