#include <fmt/format.h>

#include "taskdata/network.hpp"
#include "net/http_client.hpp"
#include "util/ascii.hpp"

namespace quillmere::taskdata {

namespace {

constexpr std::string_view kNotLoopback = "AI 本地代理仅允许访问 127.0.0.1 / localhost / [::1] 的本地服务";

// The value's kind as the argument errors name it.
std::string describe(const nlohmann::json& v) {
  const auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", dump(v));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", dump(v));
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace

Result<AiLocalPostArgs> parse_ai_local_post_args(const nlohmann::json& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected struct AiLocalPostArgs", describe(value)));
  AiLocalPostArgs out;
  bool have_url = false, have_body = false;
  // Fields in the order they appear; missing ones are reported after every present one was read.
  for (const auto& [key, v] : value.items()) {
    if (key == "url") {
      if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(v)));
      out.url = v.get<std::string>();
      have_url = true;
    } else if (key == "body") {
      if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(v)));
      out.body = v.get<std::string>();
      have_body = true;
    } else if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected a map", describe(v)));
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& [name, hv] : v.items()) {
        if (!hv.is_string()) return fail(fmt::format("invalid type: {}, expected a string", describe(hv)));
        headers.emplace_back(name, hv.get<std::string>());
      }
      out.headers = std::move(headers);
    }
  }
  if (!have_url) return fail("missing field `url`");
  if (!have_body) return fail("missing field `body`");
  return out;
}

bool is_local_ai_url(std::string_view url) {
  std::string lowered = util::ascii_lower(url);
  std::string_view s = lowered;
  if (s.starts_with("http://"))
    s.remove_prefix(7);
  else if (s.starts_with("https://"))
    s.remove_prefix(8);
  else
    return false;
  std::string_view authority = s.substr(0, s.find_first_of("/\\?#"));
  std::size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  if (host_part.starts_with("[")) {
    host_part.remove_prefix(1);
    host = host_part.substr(0, host_part.find(']'));
  } else {
    host = host_part.substr(0, host_part.find(':'));  // an unbracketed "::1" leaves nothing
  }
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Result<AiLocalPostResult> ai_local_post(const AiLocalPostArgs& args, RelayLimits limits) {
  if (!is_local_ai_url(args.url)) return fail(std::string(kNotLoopback));
  // The host libcurl itself reads from the URL must be loopback too: its parser and the textual check
  // can disagree (a "\" before an "@", for one), and the request goes where libcurl reads it.
  auto parsed = net::parse_url(args.url);
  if (!parsed) return fail(fmt::format("请求失败: {}", parsed.error()));
  if (!net::is_loopback_host(parsed->host)) return fail(std::string(kNotLoopback));

  net::Request req;
  req.method = "POST";
  req.url = args.url;
  req.timeout = limits.total;
  req.connect_timeout = limits.connect;
  req.loopback_only = true;
  req.redirects.mode = net::RedirectMode::Follow;
  req.redirects.max_hops = 10;
  req.redirects.check = [](const net::Url&, const net::Url& next) -> std::optional<std::string> {
    if (is_local_ai_url(next.text)) return std::nullopt;
    return fmt::format("refused redirect to {}: not a loopback service", next.host);
  };
  req.headers.push_back({"Content-Type", "application/json"});
  if (args.headers)
    for (const auto& [name, value] : *args.headers)
      if (!util::ascii_iequals(name, "origin")) req.headers.push_back({name, value});
  req.body = args.body;

  auto out = net::fetch(req);
  if (out) return AiLocalPostResult{static_cast<std::uint16_t>(out->status), out->text()};
  const net::Error& e = out.error();
  // The answer arrived and its body could not be read: the body is empty, not an error.
  if (e.response && (e.kind == net::ErrorKind::Timeout || e.kind == net::ErrorKind::Request))
    return AiLocalPostResult{static_cast<std::uint16_t>(e.response->status), ""};
  return fail(fmt::format("请求失败: {}", e.message));
}

}  // namespace quillmere::taskdata
