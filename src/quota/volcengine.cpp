#include "quota/volcengine.hpp"

#include "quota/api_fetch.hpp"
#include "quota/parsers.hpp"
#include "util/ascii.hpp"
#include "util/json_writer.hpp"
#include "util/white_space.hpp"

namespace quillmere::quota::volcengine {

namespace {

bool usable_header_text(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> csrf_token(std::string_view cookie) {
  const std::string_view trimmed = util::trim_white_space(cookie);
  if (trimmed.empty()) return fail("Cookie 为空");
  for (std::string_view piece : util::split(trimmed, ';')) {
    piece = util::trim_white_space(piece);
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name != "csrfToken") continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (value.empty()) break;
    return std::string(value);
  }
  return fail("Cookie 中缺少 csrfToken(请通过「重新登录」获取)");
}

Result<nlohmann::json> fetch_coding_plan_usage(const std::string& cookie) {
  auto token = csrf_token(cookie);
  if (!token) return std::unexpected(token.error());
  const auto settings = fetch_settings();
  const std::string& console = settings.hosts.volcengine_console;
  const net::Client client;  // this fetch's own client

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto request = api_fetch::make_request("POST", console + "/api/top/ark/cn-beijing/2024-01-01/GetCodingPlanUsage?",
                                           {{"User-Agent", kFullBrowserAgent},
                                            {"Content-Type", kJsonType},
                                            {"Cookie", std::string(util::trim_white_space(cookie))},
                                            {"x-csrf-token", *token},
                                            {"Referer", console + "/ark/region:cn-beijing/subscription/coding-plan"}},
                                           settings.volcengine_timeout);
    request.body = "{}";
    auto reply = client.send(request);
    if (!reply) {
      // Headers that arrived before the failure mean the body could not be read.
      if (reply.error().response) return fail("读取响应失败: " + reply.error().message);
      return fail("请求火山接口失败: " + reply.error().message);
    }
    std::optional<std::string> need_token = reply->header("x-need-token");
    if (need_token && !usable_header_text(*need_token)) need_token.reset();
    const std::string text = reply->text();
    const nlohmann::json value = api_fetch::body_value(*reply);
    const int status = reply->status;
    if (status == 401 || status == 403) return fail("Cookie 已失效,请在设置页「重新登录」");
    if (status < 200 || status > 299) {
      return fail("火山接口返回 " + net::status_text(status) + ": " + first_characters(text, 200));
    }
    const auto* code = parsers::at_pointer(value, "/ResponseMetadata/Error/Code");
    if (code && code->is_string() && code->get_ref<const std::string&>() == "InvalidCSRFToken") {
      if (attempt == 1 && need_token && !need_token->empty()) {
        token = *need_token;
        continue;
      }
      return fail("CSRF Token 校验失败,请「重新登录」");
    }
    if (!parsers::member(value, "Result")) {
      return fail("火山接口返回数据格式异常: " + first_characters(util::strict_json::write_value(value), 200));
    }
    return value;
  }
  return fail("CSRF Token 校验失败,请「重新登录」");  // not reached: the second attempt always ends the fetch
}

}  // namespace quillmere::quota::volcengine
