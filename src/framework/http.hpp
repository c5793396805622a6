// The HTTP facility for the front end, over the native HTTP client. The first URL and every redirect
// target must pass the calling window's URL scope (the check the facility is built with).
//
//   plugin:http|fetch {clientConfig: {url, method? ("GET"), headers?: [[name, value], ...],
//                      data?: string | [byte, ...], connectTimeout? (ms), maxRedirections? (10)}}
//     -> {status, statusText, url, headers: [[name, value], ...], body: text}
// The whole exchange runs on the blocking pool; the body is answered as text (decoded by its charset).
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace quillmere::framework::http {

using ScopeCheck = std::function<Status(const Invocation&, std::string_view url)>;

// The request of a fetch call, without its redirect check.
Result<net::Request> fetch_request(const nlohmann::json& args);

Facility facility(ScopeCheck check);

}  // namespace quillmere::framework::http
