// DeepSeek requests: the balance with an API key, and for a browser login the usage summary and three
// cost reports assembled into one object. The calls block (see quota/api_fetch.hpp).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quota/api_fetch.hpp"
#include "util/result.hpp"

namespace quillmere::quota::deepseek {

Result<nlohmann::json> fetch_balance(const std::string& api_key);

// UTC day bounds in seconds since the epoch; the week starts on Monday, the month 30 days back.
struct DayBounds {
  std::uint64_t today_start = 0, week_start = 0, month_start = 0, end = 0;
};
DayBounds day_bounds(std::uint64_t now);

struct CostRequest {
  std::string url;
  api_fetch::HeaderList headers;
};
CostRequest cost_url(std::uint64_t start, std::uint64_t end, const api_fetch::HeaderList& headers);

// The assembled object {"today_cost", "week_cost", "month_cost", "total_cost", "balance_total",
// "balance_granted", "balance_topped"}, or the first failure's text.
Result<nlohmann::json> fetch_usage_summary(const std::string& user_token, std::uint64_t now);

}  // namespace quillmere::quota::deepseek
