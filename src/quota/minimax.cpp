#include "quota/minimax.hpp"

#include "quota/api_fetch.hpp"

namespace quillmere::quota::minimax {

Result<nlohmann::json> fetch_remains(const std::string& api_key, std::optional<quota::model::Region> region) {
  const auto hosts = fetch_settings().hosts;
  const bool global = region && quota::model::region_name(*region) == "global";
  return api_fetch::send({{"Authorization", bearer(api_key)}, {"Content-Type", kJsonType}, {"User-Agent", "Quillmere/1.0"}},
                         (global ? hosts.minimax_global : hosts.minimax_cn) + "/v1/api/openplatform/coding_plan/remains");
}

}  // namespace quillmere::quota::minimax
