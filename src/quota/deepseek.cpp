#include "quota/deepseek.hpp"

#include <cmath>

#include "quota/parsers.hpp"

namespace quillmere::quota::deepseek {

Result<nlohmann::json> fetch_balance(const std::string& api_key) {
  return api_fetch::send({{"Authorization", bearer(api_key)}, {"Accept", kJsonType}},
                         fetch_settings().hosts.deepseek_api + "/user/balance");
}

DayBounds day_bounds(std::uint64_t now) {
  DayBounds b;
  const std::uint64_t day = now / 86400;
  b.today_start = day * 86400;
  const std::uint64_t weekday = (day + 3) % 7;  // the epoch day was a Thursday; Monday is 0
  b.week_start = b.today_start - weekday * 86400;
  b.month_start = b.today_start >= 2592000 ? b.today_start - 2592000 : 0;
  b.end = b.today_start + 86400;
  return b;
}

CostRequest cost_url(std::uint64_t start, std::uint64_t end, const api_fetch::HeaderList& headers) {
  return CostRequest{fetch_settings().hosts.deepseek_platform + "/api/v0/usage/by_api_key/cost?start=" +
                         std::to_string(start) + "&end=" + std::to_string(end) + "&tz=0",
                     headers};
}

namespace {

std::string total_cost(const nlohmann::json& summary) {
  const nlohmann::json* costs = parsers::at_pointer(summary, "/data/biz_data/total_costs");
  if (!costs || !costs->is_array() || costs->empty()) return "0.00";
  const nlohmann::json* chosen = &(*costs)[0];
  for (const auto& entry : *costs) {
    const auto* currency = parsers::member(entry, "currency");
    if (currency && currency->is_string() && currency->get_ref<const std::string&>() == "CNY") {
      chosen = &entry;
      break;
    }
  }
  const auto* amount = parsers::member(*chosen, "amount");
  if (!amount || !amount->is_string()) return "0.00";
  auto value = parsers::parse_decimal(amount->get_ref<const std::string&>());
  return value && std::isfinite(*value) ? parsers::two_decimals(*value) : "0.00";
}

// A "code" that is a whole number in i64 and not 0 means the login has lapsed.
bool login_lapsed(const nlohmann::json& summary) {
  const auto* code = parsers::member(summary, "code");
  if (!code) return false;
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    return value != 0 && value <= static_cast<std::uint64_t>(INT64_MAX);
  }
  if (code->is_number_integer()) return code->get<std::int64_t>() != 0;
  return false;
}

}  // namespace

Result<nlohmann::json> fetch_usage_summary(const std::string& user_token, std::uint64_t now) {
  const DayBounds bounds = day_bounds(now);
  const api_fetch::HeaderList headers = {{"Authorization", bearer(user_token)},
                                         {"Accept", kJsonType},
                                         {"x-client-platform", "web"},
                                         {"User-Agent", kFullBrowserAgent}};
  auto summary = api_fetch::send(headers, fetch_settings().hosts.deepseek_platform + "/api/v0/users/get_user_summary");
  if (!summary) return summary;
  if (login_lapsed(*summary)) return fail("DeepSeek 登录态已失效,请改用 API Key 或重新登录");

  nlohmann::json out = nlohmann::json::object();
  out["total_cost"] = total_cost(*summary);
  if (parsers::at_pointer(*summary, "/data/biz_data/normal_wallets") ||
      parsers::at_pointer(*summary, "/data/biz_data/bonus_wallets")) {
    const double granted = parsers::sum_cny_wallets(*summary, "bonus_wallets");
    const double topped = parsers::sum_cny_wallets(*summary, "normal_wallets");
    out["balance_total"] = parsers::two_decimals(granted + topped);
    out["balance_granted"] = parsers::two_decimals(granted);
    out["balance_topped"] = parsers::two_decimals(topped);
  } else {
    out["balance_total"] = nullptr;
    out["balance_granted"] = nullptr;
    out["balance_topped"] = nullptr;
  }
  const std::pair<const char*, std::uint64_t> reports[] = {
      {"today_cost", bounds.today_start}, {"week_cost", bounds.week_start}, {"month_cost", bounds.month_start}};
  for (const auto& [name, start] : reports) {
    const CostRequest request = cost_url(start, bounds.end, headers);
    auto report = api_fetch::send(request.headers, request.url);
    if (!report) return report;
    out[name] = parsers::sum_deepseek_cost(*report);
  }
  return out;
}

}  // namespace quillmere::quota::deepseek
