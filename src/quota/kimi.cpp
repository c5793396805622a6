#include "quota/kimi.hpp"

#include "quota/api_fetch.hpp"
#include "util/json_writer.hpp"

namespace quillmere::quota::kimi {

Result<nlohmann::json> fetch_usages(const std::string& api_key) {
  return api_fetch::send({{"Authorization", bearer(api_key)}, {"Accept", kJsonType}, {"User-Agent", "KimiCLI/1.6"}},
                         fetch_settings().hosts.kimi_coding_api + "/coding/v1" + "/usages");
}

Result<nlohmann::json> fetch_subscription_stats(const std::string& access_token) {
  const auto settings = fetch_settings();
  auto request = api_fetch::make_request(
      "POST", settings.hosts.kimi_web + "/apiv2/kimi.gateway.membership.v2.MembershipService/GetSubscriptionStats",
      {{"Authorization", bearer(access_token)},
       {"Content-Type", kJsonType},
       {"Accept", kJsonType},
       {"User-Agent", kShortBrowserAgent}},
      settings.shared_timeout);
  request.body = "{}";
  return api_fetch::send_request(request);
}

namespace {

// The member `a` when present (whatever its value), else `b`; its text when it is a string, else "".
std::string token_field(const nlohmann::json& reply, const char* a, const char* b) {
  auto it = reply.find(a);
  if (it == reply.end()) it = reply.find(b);
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Result<Tokens> refresh_token(const std::string& refresh_token) {
  const auto settings = fetch_settings();
  const net::Client client;  // a client of its own for this one call
  auto request = api_fetch::make_request("POST", settings.hosts.kimi_account + "/api/account.gateway.v1.AuthService/RefreshToken",
                                         {{"Content-Type", kJsonType}, {"Accept", kJsonType}},
                                         settings.renewal_timeout);
  request.body = util::strict_json::write_value(nlohmann::json{{"refresh_token", refresh_token}});
  auto reply = client.send(request);
  if (!reply) return fail(reply.error().message);
  auto value = api_fetch::read_json_response(*reply);
  if (!value) return std::unexpected(value.error());
  Tokens tokens;
  if (value->is_object()) {
    tokens.access_token = token_field(*value, "accessToken", "access_token");
    tokens.refresh_token = token_field(*value, "refreshToken", "refresh_token");
  }
  if (tokens.access_token.empty() || tokens.refresh_token.empty()) {
    return fail("续期响应缺少 token: " + util::strict_json::write_value(*value));
  }
  return tokens;
}

}  // namespace quillmere::quota::kimi
