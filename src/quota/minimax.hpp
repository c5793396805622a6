// MiniMax coding-plan remains with an API key; the region picks the host. The call blocks.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quota/model.hpp"
#include "util/result.hpp"

namespace quillmere::quota::minimax {

Result<nlohmann::json> fetch_remains(const std::string& api_key, std::optional<quota::model::Region> region);

}  // namespace quillmere::quota::minimax
