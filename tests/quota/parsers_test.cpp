// Golden replies of each provider at a fixed clock: the exact plan, windows and balance, and the replies
// that give no result.
#include "quota/parsers.hpp"

#include <gtest/gtest.h>

#include "util/strict_json.hpp"

namespace quillmere::quota::parsers {
namespace {

using quota::model::AuthMethod;
using quota::model::Provider;

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

nlohmann::json parse(std::string_view text) {
  auto value = quillmere::util::strict_json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

std::optional<ParsedQuota> run(Provider provider, AuthMethod method, std::string_view reply) {
  return parse_provider_windows(provider, method, parse(reply), kNow);
}

QuotaWindow pct(std::string key, std::string label, std::optional<double> used, std::string reset = "",
                std::optional<std::string> sub = std::nullopt) {
  return QuotaWindow{std::move(key), std::move(label), used, std::nullopt, "%", std::move(reset), std::move(sub)};
}

TEST(QuotaParseKimi, ApiKeyUsageWithFiveHourLimit) {
  const auto result = run(Provider::Kimi, AuthMethod::ApiKey, R"({
    "user": {"membership": {"level": "LEVEL_LEVEL_PRO"}},
    "usage": {"limit": 100, "used": 25, "resetTime": "2026-01-08T00:00:00Z"},
    "limits": [{"window": {"duration": 60, "timeUnit": "TIME_UNIT_MINUTE"}, "detail": {"limit": 4, "used": 4}},
               {"window": {"duration": "300", "timeUnit": "TIME_UNIT_MINUTE"},
                "detail": {"limit": 10, "used": 5, "reset_time": "2026-01-01T02:30:00+00:00"}}]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "Code Plan · PRO");
  EXPECT_EQ(result->windows, (std::vector<QuotaWindow>{pct("5h", "5小时内额度", 50, "2小时30分后"),
                                                        pct("week", "周额度", 25, "7天0小时后")}));
  EXPECT_FALSE(result->balance);
}

TEST(QuotaParseKimi, ApiKeyFiveHourSourceFallsBackToTheFirstDetail) {
  for (const char* window : {R"({"duration": 301, "timeUnit": "TIME_UNIT_MINUTE"})",
                             R"({"duration": 5, "timeUnit": "TIME_UNIT_DAY"})"}) {
    const auto result = run(Provider::Kimi, AuthMethod::ApiKey,
                            std::string(R"({"usage": {"limit": 8, "used": 1}, "limits": ["x", {"window": )") + window +
                                R"(}, {"detail": {"limit": 3, "used": 2}}]})");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->windows, (std::vector<QuotaWindow>{pct("5h", "5小时内额度", 66.67), pct("week", "周额度", 12.5)}));
  }
  // Five hours written in hours match too.
  const auto hours = run(Provider::Kimi, AuthMethod::ApiKey,
                         R"({"usage": {"limit": 8}, "limits": [{"detail": {"limit": 1, "used": 1}},
                             {"window": {"duration": 5, "timeUnit": "TIME_UNIT_HOUR"}, "detail": {"limit": 4, "used": 1}}]})");
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->windows[0].used_pct, 25);
}

TEST(QuotaParseKimi, ApiKeyUsagesShape) {
  const auto result = run(Provider::Kimi, AuthMethod::ApiKey, R"({
    "usage": {"limit": 0},
    "usages": {"limit_5h": {"used_ratio": 0.5, "reset_time": "2026-01-01T00:10:00Z", "resetTime": "ignored"},
               "limit_7d": {"limit": 0, "used": 1},
               "limit_month_total": {},
               "limit_month_code": {"limit": 10, "used": 10}}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "Code Plan");
  EXPECT_EQ(result->windows, (std::vector<QuotaWindow>{pct("5h", "5小时内额度", 50, "10分钟后"), pct("month", "月额度", 0)}));
  const auto skipped = run(Provider::Kimi, AuthMethod::ApiKey, R"({"usages": {"limit_5h": {"used": "x"}, "limit_7d": {"usedRatio": 1}}})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->windows, (std::vector<QuotaWindow>{pct("week", "周额度", 100)}));
}

TEST(QuotaParseKimi, BrowserSubscriptionStatistics) {
  const auto result = run(Provider::Kimi, AuthMethod::BrowserLogin, R"({
    "ratelimitCode5h": {"ratio": 0.125, "resetTime": "2026-01-01T01:00:00Z"},
    "ratelimit-code-7d": {"Ratio": "1"},
    "subscription_balance": {"amountUsedRatio": 1.5},
    "giftBalances": [{"kimi_code_used_ratio": 0.2, "expireTime": "2026-02-01T00:00:00Z"}]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "Code Plan");
  EXPECT_EQ(result->windows,
            (std::vector<QuotaWindow>{pct("5h", "5小时内额度", 12.5, "1小时0分后"), pct("week", "周额度", 100),
                                      pct("month", "月额度", 1.5, "下个计费周期重置"), pct("gift", "赠送已用", 20, "31天0小时后")}));
  const auto empty = run(Provider::Kimi, AuthMethod::BrowserLogin, "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->windows, (std::vector<QuotaWindow>{pct("5h", "5小时内额度", 0), pct("week", "周额度", 0)}));
  const auto no_gift = run(Provider::Kimi, AuthMethod::BrowserLogin, R"({"giftBalances": [{"kimiCodeUsedRatio": 0}]})");
  EXPECT_EQ(no_gift->windows.size(), 2u);
}

TEST(QuotaParseVolcengine, LevelsRanksAndStatus) {
  const auto result = run(Provider::Volcengine, AuthMethod::BrowserLogin, R"({"ResponseMetadata": {}, "Result": {
    "Status": "Running",
    "QuotaUsage": [
      {"Level": "Custom", "Percent": 3},
      {"Level": "monthly", "Percent": "40", "ResetTimestamp": 1767312000},
      {"Level": "SESSION", "Percent": 12.345, "ResetTimestamp": 1767225000},
      7,
      {"level": "Weekly", "percent": 20, "resetTimestamp": 1767229200}]}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "Coding Plan");
  EXPECT_EQ(result->windows,
            (std::vector<QuotaWindow>{pct("5h", "5小时内额度", 12.35, "即将重置"), pct("week", "周额度", 20, "1小时0分后"),
                                      pct("month", "月额度", 40, "1天0小时后"), pct("custom", "custom", 3),
                                      pct("", "", 0)}));
  EXPECT_EQ(run(Provider::Volcengine, AuthMethod::BrowserLogin, R"({"Result": {"Status": "Expired", "QuotaUsage": [{}]}})")->plan_type,
            "Expired");
  EXPECT_EQ(run(Provider::Volcengine, AuthMethod::BrowserLogin, R"({"result": {"quotaUsage": [{}]}})")->plan_type, "");
}

TEST(QuotaParseDeepSeek, ApiKeyBalance) {
  const auto result = run(Provider::DeepSeek, AuthMethod::ApiKey, R"({"is_available": true, "balance_infos": [
    {"currency": "USD", "total_balance": "1.00"},
    {"currency": "CNY", "total_balance": "12.3", "granted_balance": 7, "topped_up_balance": "5.3"}]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "按量付费");
  EXPECT_TRUE(result->windows.empty());
  EXPECT_EQ(result->balance, (Balance{"12.30", "7.00", "5.30"}));
  const auto first = run(Provider::DeepSeek, AuthMethod::ApiKey, R"({"balance_infos": [{"currency": "usd", "total_balance": 7}]})");
  EXPECT_EQ(first->balance, (Balance{"7.00", "0.00", "0.00"}));
}

TEST(QuotaParseDeepSeek, BrowserAssembledObject) {
  const auto result = run(Provider::DeepSeek, AuthMethod::BrowserLogin, R"({"today_cost": "0.10", "week_cost": "1.00",
    "month_cost": 3, "total_cost": "9.99", "balance_total": "10.00", "balance_granted": null, "balance_topped": "10.00"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "按量付费");
  const auto amount = [](std::string key, std::string label, std::string amt) {
    return QuotaWindow{std::move(key), std::move(label), std::nullopt, std::move(amt), "¥", "", std::nullopt};
  };
  EXPECT_EQ(result->windows, (std::vector<QuotaWindow>{amount("today", "当天消耗", "0.10"), amount("week", "本周消耗", "1.00"),
                                                        amount("month", "近一月消耗", "0.00"),
                                                        amount("total", "累计消耗", "9.99")}));
  EXPECT_EQ(result->balance, (Balance{"10.00", "0.00", "10.00"}));
  const auto text = run(Provider::DeepSeek, AuthMethod::BrowserLogin, R"("just text")");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, (ParsedQuota{"按量付费", {}, std::nullopt}));
  EXPECT_FALSE(run(Provider::DeepSeek, AuthMethod::BrowserLogin, R"({"balance_total": null})")->balance);
}

TEST(QuotaParseZhipu, TokenItemsExtrasAndTimeLimits) {
  const auto result = run(Provider::Zhipu, AuthMethod::ApiKey, R"({"code": 200, "success": true, "data": {"level": "pro",
    "limits": [
      {"type": "TIME_LIMIT", "percentage": 10, "currentValue": 100, "usage": 1000},
      {"type": "TOKENS_LIMIT", "unit": 3, "number": 5, "percentage": 33.333, "nextResetTime": 1767229200000,
       "currentValue": 1500, "usage": 45000},
      {"type": "TOKENS_LIMIT", "unit": "3", "number": 5, "percentage": 1, "nextResetTime": 1767225000000},
      {"type": "CREDIT_LIMIT", "percentage": 2},
      {"type": "OTHER", "percentage": 50}]}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "GLM · PRO");
  // The second 5-hour item is an extra item; being the earliest extra it becomes the week window.
  EXPECT_EQ(result->windows,
            (std::vector<QuotaWindow>{pct("5h", "5小时", 33.33, "1小时0分后", "已用 1.5k / 45.0k 额度"),
                                      pct("week", "周/总量", 1, "即将重置"), pct("extra", "其他额度", 2),
                                      pct("time", "调用次数", 10, "", "已用 100 / 1.0k 次")}));
}

TEST(QuotaParseZhipu, ExtrasArePromotedByResetTime) {
  const auto result = run(Provider::Zhipu, AuthMethod::BrowserLogin, R"({"data": {"limits": [
      {"type": "TOKENS_LIMIT", "percentage": 1, "nextResetTime": 1767232800000},
      {"type": "TOKENS_LIMIT", "percentage": 2, "nextResetTime": 1767229200000}]}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "Coding Plan");
  EXPECT_EQ(result->windows, (std::vector<QuotaWindow>{pct("5h", "5小时", 2, "1小时0分后"), pct("week", "周/总量", 1, "2小时0分后")}));
  const auto empty = run(Provider::Zhipu, AuthMethod::ApiKey, R"({"data": {"limits": []}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->windows.empty());
}

TEST(QuotaParseMiniMax, ChosenItemPlanAndWindows) {
  const auto result = run(Provider::MiniMax, AuthMethod::ApiKey, R"({"base_resp": {"status_code": 0}, "model_remains": [
    {"model_name": "other", "current_interval_total_count": 99999},
    {"modelName": "general", "currentIntervalTotalCount": 1500, "current_interval_usage_count": 600,
     "current_interval_remaining_percent": 0.6, "end_time": 1767232800000,
     "current_weekly_remaining_percent": 120, "weekly_remains_time": 90061}]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plan_type, "Token Plan · Plus");
  EXPECT_EQ(result->windows, (std::vector<QuotaWindow>{pct("5h", "5小时已用", 40, "2小时0分后", "已用 900 / 1.5k 次"),
                                                        pct("week", "本周已用", 0, "1天1小时后")}));
  const auto plan = [](int total) {
    return run(Provider::MiniMax, AuthMethod::ApiKey,
               R"({"model_remains": [{"current_interval_total_count": )" + std::to_string(total) + "}]}")
        ->plan_type;
  };
  EXPECT_EQ(plan(999), "Token Plan");
  EXPECT_EQ(plan(1000), "Token Plan · Plus");
  EXPECT_EQ(plan(3000), "Token Plan · Max");
  EXPECT_EQ(plan(10000), "Token Plan · Ultra");
  // Without a general or default item the largest total wins, the later one on a tie.
  const auto largest = run(Provider::MiniMax, AuthMethod::ApiKey, R"({"modelRemains": [
    {"current_interval_total_count": 1500, "current_interval_usage_count": 400},
    {"current_interval_total_count": 1500, "current_interval_usage_count": 100}, {}]})");
  EXPECT_EQ(largest->windows[0].sub_label, "已用 1.4k / 1.5k 次");
  EXPECT_EQ(largest->windows[0].used_pct, std::nullopt);
  const auto empty = run(Provider::MiniMax, AuthMethod::ApiKey, R"({"model_remains": []})");
  EXPECT_EQ(*empty, (ParsedQuota{"Token Plan", {}, std::nullopt}));
}

TEST(QuotaParse, RepliesWithoutAResult) {
  struct Case {
    Provider provider;
    AuthMethod method;
    const char* reply;
  };
  const Case cases[] = {
      {Provider::Kimi, AuthMethod::ApiKey, "{}"},
      {Provider::Kimi, AuthMethod::ApiKey, R"({"usage": {"limit": 0}})"},
      {Provider::Kimi, AuthMethod::ApiKey, R"({"usages": {"limit_5h": {"limit": 0}}})"},
      {Provider::Kimi, AuthMethod::BrowserLogin, "[]"},
      {Provider::Volcengine, AuthMethod::BrowserLogin, R"({"Result": {}})"},
      {Provider::Volcengine, AuthMethod::BrowserLogin, R"({"Result": {"QuotaUsage": []}})"},
      {Provider::Volcengine, AuthMethod::BrowserLogin, R"({"Result": null, "result": {"QuotaUsage": [{}]}})"},
      {Provider::DeepSeek, AuthMethod::ApiKey, R"({"balance_infos": []})"},
      {Provider::DeepSeek, AuthMethod::ApiKey, R"({"balance_infos": [{"total_balance": " 1"}]})"},
      {Provider::DeepSeek, AuthMethod::ApiKey, R"({"balance_infos": [{"total_balance": "inf"}]})"},
      {Provider::Zhipu, AuthMethod::ApiKey, R"({"success": false, "data": {"limits": []}})"},
      {Provider::Zhipu, AuthMethod::ApiKey, R"({"data": {}})"},
      {Provider::Zhipu, AuthMethod::ApiKey, R"({"data": {"limits": {}}})"},
      {Provider::MiniMax, AuthMethod::ApiKey, R"({"model_remains": {}})"},
      {Provider::MiniMax, AuthMethod::ApiKey, "{}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(run(c.provider, c.method, c.reply)) << c.reply;
}

TEST(QuotaParse, FromBytesThroughTheStrictReader) {
  EXPECT_TRUE(parse_provider_reply(Provider::Kimi, AuthMethod::BrowserLogin, "{}", kNow));
  for (std::string_view bytes : {"", "{", R"({"a":1,"a":2})", "{} x", "\xff"}) {
    auto result = parse_provider_reply(Provider::Kimi, AuthMethod::BrowserLogin, bytes, kNow);
    ASSERT_FALSE(result) << bytes;
    EXPECT_EQ(result.error(), "额度数据格式异常");
  }
}

}  // namespace
}  // namespace quillmere::quota::parsers
