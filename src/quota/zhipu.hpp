// Zhipu quota limits, for an API key and for a browser login's token: the token as it is, then in the
// bearer form. The call blocks (see quota/api_fetch.hpp).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::quota::zhipu {

Result<nlohmann::json> fetch_quota_limit(const std::string& token);

}  // namespace quillmere::quota::zhipu
