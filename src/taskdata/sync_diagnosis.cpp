#include <fmt/format.h>

#include "taskdata/network.hpp"
#include "net/http_client.hpp"

namespace quillmere::taskdata {

namespace {
// Enough for any 200-character excerpt; a longer body is not kept whole.
constexpr std::size_t kBodyKept = 1u << 20;
}  // namespace

std::string first_chars(std::string_view utf8, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen == count) return std::string(utf8.substr(0, i));
    ++seen;
  }
  return std::string(utf8);
}

Result<std::string> diagnose_sync_connection(std::string_view url, bool insecure, DiagnosisLimits limits) {
  if (insecure) return fail("生产环境不允许跳过 TLS 校验");
  net::Request req;
  req.url = std::string(url);
  req.timeout = limits.total;
  req.connect_timeout = limits.connect;
  req.max_body_bytes = kBodyKept;
  req.redirects.mode = net::RedirectMode::Follow;
  req.redirects.max_hops = 10;

  auto line = [](const net::Response& r, std::string_view text) {
    return fmt::format("HTTP {} - {}", net::status_text(r.status), first_chars(text, 200));
  };
  auto out = net::fetch(req);
  if (out) return line(*out, out->text());

  const net::Error& e = out.error();
  if (e.response && e.kind == net::ErrorKind::BodyTooLarge) return line(*e.response, e.response->text());
  // The answer arrived but its body could not be read: the excerpt is empty.
  if (e.response && (e.kind == net::ErrorKind::Timeout || e.kind == net::ErrorKind::Request))
    return line(*e.response, "");

  std::string prefix;
  if (e.is_timeout())
    prefix = "[超时] ";
  else if (e.is_connect())
    prefix = "[连接失败] ";
  else if (e.is_request())
    prefix = "[请求错误] ";
  return fail(fmt::format("{}原始错误: {}", prefix, e.message));
}

}  // namespace quillmere::taskdata
