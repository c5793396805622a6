// MiniMax coding-plan remains with an API key; the region picks the host. The call blocks.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "quota_v2/model.hpp"

namespace quillmere::quota::minimax {

Result<nlohmann::json> fetch_remains(const std::string& api_key, std::optional<quota_v2::model::Region> region);

}  // namespace quillmere::quota::minimax
