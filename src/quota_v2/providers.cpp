#include "quota_v2/providers.hpp"

#include <chrono>

#include "quota/deepseek.hpp"
#include "quota/minimax.hpp"
#include "quota/volcengine.hpp"
#include "quota/zhipu.hpp"

namespace quillmere::quota_v2::providers {

using quota::model::Provider;

Result<nlohmann::json> fetch_provider_raw(quota::model::Credential credential, std::optional<quota::model::Region> region,
                                          std::uint64_t now) {
  if (const auto* key = std::get_if<quota::model::ApiKey>(&credential)) {
    switch (key->provider) {
      case Provider::Kimi: return quota::kimi::fetch_usages(key->api_key);
      case Provider::Volcengine: return fail("火山方舟不支持 API Key 方式");
      case Provider::DeepSeek: return quota::deepseek::fetch_balance(key->api_key);
      case Provider::Zhipu: return quota::zhipu::fetch_quota_limit(key->api_key);
      case Provider::MiniMax: return quota::minimax::fetch_remains(key->api_key, region);
    }
  }
  if (const auto* kimi = std::get_if<quota::model::KimiBrowser>(&credential)) {
    return quota::kimi::fetch_subscription_stats(kimi->access_token);
  }
  if (const auto* deepseek = std::get_if<quota::model::DeepSeekBrowser>(&credential)) {
    return quota::deepseek::fetch_usage_summary(deepseek->user_token, now);
  }
  if (const auto* zhipu = std::get_if<quota::model::ZhipuBrowser>(&credential)) {
    return quota::zhipu::fetch_quota_limit(zhipu->token);
  }
  return quota::volcengine::fetch_coding_plan_usage(std::get<quota::model::VolcengineBrowser>(credential).cookie);
}

Result<nlohmann::json> ProviderClient::fetch(quota::model::Credential credential, std::optional<quota::model::Region> region) const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fetch_provider_raw(std::move(credential), region, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
}

Result<quota::kimi::Tokens> ProviderClient::refresh_kimi_token(std::string refresh_token) const {
  return quota::kimi::refresh_token(refresh_token);
}

const ProviderClient& provider_client() {
  static const ProviderClient client;
  return client;
}

}  // namespace quillmere::quota_v2::providers
