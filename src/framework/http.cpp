#include "framework/http.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace quillmere::framework::http {

namespace {

using json = nlohmann::json;

constexpr std::string_view kCommand = "fetch";

std::string args_error(std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, kCommand, reason);
}

std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}

const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<net::Request> fetch_request(const json& args) {
  const json* config = member(args, "clientConfig");
  if (config == nullptr) return fail(args_error("clientConfig", "command fetch missing required key clientConfig"));
  if (!config->is_object()) return fail(args_error("clientConfig", type_error(*config, "an object")));
  net::Request request;
  const json* url = member(*config, "url");
  if (url == nullptr || !url->is_string()) return fail(args_error("clientConfig.url", "expected a string"));
  request.url = url->get<std::string>();
  if (const json* method = member(*config, "method")) {
    if (!method->is_string()) return fail(args_error("clientConfig.method", type_error(*method, "a string")));
    request.method = util::ascii_upper(method->get<std::string>());
  }
  if (const json* headers = member(*config, "headers")) {
    if (!headers->is_array()) return fail(args_error("clientConfig.headers", type_error(*headers, "a sequence")));
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return fail(args_error("clientConfig.headers", "expected pairs of name and value"));
      request.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
  }
  if (const json* data = member(*config, "data")) {
    if (data->is_string()) {
      request.body = data->get<std::string>();
    } else if (data->is_array()) {
      for (const auto& b : *data) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return fail(args_error("clientConfig.data", "expected a string or a sequence of bytes"));
        request.body.push_back(static_cast<char>(b.get<std::int64_t>()));
      }
    } else {
      return fail(args_error("clientConfig.data", type_error(*data, "a string or a sequence of bytes")));
    }
  }
  if (const json* timeout = member(*config, "connectTimeout")) {
    if (!timeout->is_number_integer() || timeout->get<std::int64_t>() < 0 || timeout->get<std::int64_t>() > 600'000)
      return fail(args_error("clientConfig.connectTimeout", "expected milliseconds up to 600000"));
    request.connect_timeout = std::chrono::milliseconds(timeout->get<std::int64_t>());
  }
  int hops = 10;
  if (const json* max = member(*config, "maxRedirections")) {
    if (!max->is_number_integer() || max->get<std::int64_t>() < 0 || max->get<std::int64_t>() > 50)
      return fail(args_error("clientConfig.maxRedirections", "expected a count up to 50"));
    hops = static_cast<int>(max->get<std::int64_t>());
  }
  request.redirects.mode = hops == 0 ? net::RedirectMode::None : net::RedirectMode::Follow;
  request.redirects.max_hops = hops;
  return request;
}

namespace {

// The client, and with it the HTTP and TLS libraries, starts with the first fetch: most sessions make
// none, and started at start-up they hold memory for nothing.
class LazyClient {
 public:
  const net::Client& get() {
    std::call_once(once_, [this] { client_ = std::make_unique<net::Client>(); });
    return *client_;
  }

 private:
  std::once_flag once_;
  std::unique_ptr<net::Client> client_;
};

}  // namespace

Facility facility(ScopeCheck check) {
  return [check = std::move(check)](App& app) -> Result<bool> {
    auto client = std::make_shared<LazyClient>();
    app.register_plugin_command("plugin:http|fetch", [check, client](const Invocation& call) {
      auto request = fetch_request(call.args());
      if (!request) {
        call.reject(request.error());
        return true;
      }
      if (auto allowed = check(call, request->url); !allowed) {
        call.reject(allowed.error());
        return true;
      }
      // Every redirect target is held to the same scope as the first URL.
      request->redirects.check = [check, call](const net::Url&, const net::Url& to) -> std::optional<std::string> {
        if (auto allowed = check(call, to.text); !allowed) return allowed.error();
        return std::nullopt;
      };
      call.app().runtime().spawn_blocking([call, client, request = std::move(*request)]() mutable {
        auto outcome = client->get().send(request);
        request.redirects.check = nullptr;  // it holds the call
        if (!outcome) {
          call.reject(outcome.error().message);
          return;
        }
        json headers = json::array();
        for (const auto& h : outcome->headers) headers.push_back(json::array({h.name, h.value}));
        call.resolve(json{{"status", outcome->status},
                          {"statusText", outcome->reason},
                          {"url", outcome->effective_url},
                          {"headers", std::move(headers)},
                          {"body", outcome->text()}});
      });
      return true;
    });
    return true;
  };
}

}  // namespace quillmere::framework::http
