// The fetch interface of the quota runtime: one stateless client whose two operations start a provider
// fetch for one instance's credential or renew a Kimi browser login, without the runtime knowing any
// HTTP. Both block; the runtime calls them from its worker tasks, and several may run at once.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "quota/kimi.hpp"
#include "quota/model.hpp"
#include "util/result.hpp"

namespace quillmere::quota_v2::providers {

// The provider's reply as the parser reads it (for a DeepSeek browser login the object assembled from
// several replies), or the error text. `region` matters only for a MiniMax API key; `now` (seconds since
// the epoch) only for the DeepSeek day bounds.
Result<nlohmann::json> fetch_provider_raw(quota::model::Credential credential, std::optional<quota::model::Region> region,
                                          std::uint64_t now);

class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  // Reads the wall clock for the day bounds.
  virtual Result<nlohmann::json> fetch(quota::model::Credential credential, std::optional<quota::model::Region> region) const;
  virtual Result<quota::kimi::Tokens> refresh_kimi_token(std::string refresh_token) const;
};

// The one client of the process.
const ProviderClient& provider_client();

}  // namespace quillmere::quota_v2::providers
