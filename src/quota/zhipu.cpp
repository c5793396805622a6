#include "quota/zhipu.hpp"

#include "quota/api_fetch.hpp"
#include "util/json_writer.hpp"

namespace quillmere::quota::zhipu {

Result<nlohmann::json> fetch_quota_limit(const std::string& token) {
  const std::string url = fetch_settings().hosts.zhipu_open_platform + "/api/monitor/usage/quota/limit";
  std::string last_failure;
  for (const std::string& authorization : {token, bearer(token)}) {
    auto reply =
        api_fetch::send({{"Authorization", authorization}, {"Accept", kJsonType}, {"User-Agent", kShortBrowserAgent}}, url);
    if (!reply) {
      last_failure = reply.error();
      continue;
    }
    const auto success = reply->is_object() ? reply->find("success") : reply->end();
    if (reply->is_object() && success != reply->end() && success->is_boolean() && success->get<bool>()) return reply;
    last_failure = "响应 success=false: " + first_characters(util::strict_json::write_value(*reply), 200);
  }
  if (last_failure.find("401") != std::string::npos || last_failure.find("403") != std::string::npos) {
    return fail("智谱凭证已失效,请检查 API Key 是否正确(或重新登录)");
  }
  return fail(last_failure);
}

}  // namespace quillmere::quota::zhipu
