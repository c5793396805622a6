// Kimi requests: usage with an API key, subscription statistics with a browser login, and the renewal of
// a browser login's tokens. The calls block (see quota/api_fetch.hpp).
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::quota::kimi {

Result<nlohmann::json> fetch_usages(const std::string& api_key);
Result<nlohmann::json> fetch_subscription_stats(const std::string& access_token);

struct Tokens {
  std::string access_token;
  std::string refresh_token;
};
// New tokens, or the error text; stores nothing.
Result<Tokens> refresh_token(const std::string& refresh_token);

}  // namespace quillmere::quota::kimi
