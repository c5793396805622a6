// The shared number, ratio, rounding, countdown and date-time rules of the reply parsers.
#include <clocale>
#include <cstdlib>
#include <cmath>

#include <gtest/gtest.h>

#include "quota/parsers.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota::parsers {
namespace {

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

nlohmann::json parse(std::string_view text) { return *quillmere::util::strict_json::parse_value(text); }

TEST(QuotaNumbers, NumericValueOfNumbersAndTexts) {
  struct Case {
    const char* json;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"42", 42},          {R"(" 42 ")", 42},    {R"("1e3")", 1000}, {R"("-2.5")", -2.5}, {R"("+7")", 7},
      {R"("abc")", {}},    {R"("inf")", {}},     {R"("NaN")", {}},   {"true", {}},        {"null", {}},
      {R"("")", {}},       {R"("1,5")", {}},     {R"("0x10")", {}},  {R"x("nan(1)")x", {}}, {"[1]", {}},
      {R"("\u30001\u3000")", 1},                 {R"("1e999")", {}},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.json);
    EXPECT_EQ(numeric_value(&value), c.value) << c.json;
  }
  EXPECT_EQ(parse_decimal(" 1"), std::nullopt);  // the untrimmed reader
  EXPECT_TRUE(std::isinf(*parse_decimal("-Infinity")));
}

TEST(QuotaNumbers, ConversionsRatiosRoundingAndTexts) {
  EXPECT_EQ(to_whole(1e300), INT64_MAX);
  EXPECT_EQ(to_whole(-1e300), INT64_MIN);
  EXPECT_EQ(to_whole(std::nan("")), 0);
  EXPECT_EQ(to_whole(-2.9), -2);
  EXPECT_EQ(to_whole_unsigned(1e30), UINT64_MAX);
  EXPECT_EQ(to_whole_unsigned(-5), 0u);
  for (auto [in, out] : std::vector<std::pair<double, double>>{{0.25, 25}, {1, 100}, {25, 25}, {0, 0}, {-0.5, -0.5},
                                                               {1.5, 1.5}}) {
    EXPECT_EQ(ratio_rule(in), out) << in;
  }
  EXPECT_EQ(round_hundredths(2.0 / 3 * 100), 66.67);
  EXPECT_EQ(round_hundredths(12.5), 12.5);
  EXPECT_EQ(round_hundredths(0.125), 0.13);  // halves away from zero
  EXPECT_EQ(two_decimals(12.5), "12.50");
  EXPECT_EQ(two_decimals(0), "0.00");
  EXPECT_EQ(two_decimals(3.456), "3.46");
  EXPECT_EQ(compact_number(900), "900");
  EXPECT_EQ(compact_number(12.5), "12.5");
  EXPECT_EQ(compact_number(1500), "1.5k");
  EXPECT_EQ(compact_number(12000), "12.0k");
  EXPECT_EQ(format_used_of_total(true, true, 1500, 900), "已用 900 / 1.5k 次");
  EXPECT_EQ(format_used_of_total(true, false, 1500, 900), std::nullopt);
  EXPECT_EQ(format_used_of_total(true, true, 0, 0), std::nullopt);
}

TEST(QuotaNumbers, TextsDoNotFollowTheLocale) {
  const char* before = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = before ? before : "C";
  // scripts/test names the locale that scripts/install-deps generates: there its absence is a failure.
  if (const char* required = std::getenv("QUILLMERE_TEST_DECIMAL_COMMA_LOCALE")) {
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, required)) << required << " is not installed";
  } else if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  EXPECT_EQ(two_decimals(12.5), "12.50");
  EXPECT_EQ(parse_decimal("2.5"), 2.5);
  EXPECT_EQ(compact_number(1500), "1.5k");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(QuotaNumbers, FieldReadersRatiosAndLimits) {
  const auto names = {std::string_view("a_b"), std::string_view("c")};
  EXPECT_EQ(read_number_field(parse(R"({"aB":3,"c":5})"), names), 3);
  EXPECT_EQ(read_number_field(parse(R"({"a_b":null,"aB":3,"c":5})"), names), 5);
  EXPECT_EQ(read_number_field(parse(R"({"a_b":"x","c":5})"), names), std::nullopt);
  EXPECT_EQ(read_number_field(parse(R"([1])"), names), std::nullopt);
  EXPECT_EQ(read_number_field(parse(R"({"current_interval_total_count":"7"})"), {"current_interval_total_count"}), 7);

  const auto ratio = parse(R"({"Ratio":0.5})");
  EXPECT_EQ(read_ratio(&ratio), 50);
  const auto lower_wins = parse(R"({"ratio":"x","Ratio":0.5})");
  EXPECT_EQ(read_ratio(&lower_wins), std::nullopt);
  EXPECT_EQ(read_ratio(nullptr), std::nullopt);

  struct Case {
    const char* json;
    std::optional<double> pct;
  };
  const Case limits[] = {
      {R"({"limit":3,"used":2})", 66.67},       {R"({"limit":8,"used":1})", 12.5},
      {R"({"limit":0,"used":1})", {}},          {R"({"limit":200})", 0},
      {R"({"limit":"200","used":"50"})", 25},   {R"({"limit":100,"used":150})", 150},
      {R"({"limit":100,"used":true})", {}},     {R"({"limit":100,"used":null})", 0},
  };
  for (const auto& c : limits) EXPECT_EQ(used_percent_of_limit(parse(c.json)), c.pct) << c.json;
}

TEST(QuotaResetTimes, Countdowns) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1分钟后"},          {30, "1分钟后"},         {59, "1分钟后"},         {150, "2分钟后"},
      {3599, "59分钟后"},      {3600, "1小时0分后"},    {3660, "1小时1分后"},    {86399, "23小时59分后"},
      {86400, "1天0小时后"},   {90061, "1天1小时后"},
  };
  for (auto [seconds, text] : cases) EXPECT_EQ(format_reset_in(seconds), text) << seconds;
}

TEST(QuotaResetTimes, DateTimesAgainstAFixedClock) {
  const std::uint64_t an_hour_before = kNow - 3600;
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-01T00:00:00Z", "1小时0分后"},
      {"2026-01-01 00:00:00", "1小时0分后"},
      {"2026-01-01T08:00:00+08:00", "1小时0分后"},
      {"2025-12-31T19:00:00-05:00", "1小时0分后"},
      {"2026-01-01T00:00:00.123456Z", "1小时0分后"},
      {"2026-01-01T08:00:00+0800", "9小时0分后"},  // without the colon the offset is ignored
      {"2026-1-01T00:00:00", ""},
      {"2026-01-01T00:00", ""},
      {"2026-01-01T00:00:0x", ""},
      {"2025-12-31T23:00:00Z", "即将重置"},
      {"2026-01-02T00:00:00+ab:cd", ""},
      {"2026-01-01T00:00:00+é:00", ""},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(parse_datetime_epoch(text, an_hour_before), expected) << text;
  EXPECT_EQ(parse_offset_digits("07", 0), 7);
  EXPECT_EQ(parse_offset_digits("-3", 0), -3);
  EXPECT_EQ(parse_offset_digits("+a", 0), std::nullopt);
  EXPECT_EQ(parse_offset_digits("é1", 1), std::nullopt);  // inside a character
  EXPECT_EQ(parse_offset_digits("1", 0), std::nullopt);
}

TEST(QuotaResetTimes, FieldPairs) {
  const auto at = [](const std::string& json) { return reset_text_from_fields(parse(json), "end", "left", kNow); };
  // An end time in seconds is ignored and the remaining time is used.
  EXPECT_EQ(at(R"({"end":)" + std::to_string(kNow + 60) + R"(,"left":7200})"), "2小时0分后");
  EXPECT_EQ(at(R"({"left":7200000})"), "2小时0分后");
  EXPECT_EQ(at(R"({"end":)" + std::to_string(kNow * 1000 + 500) + "}"), "即将重置");
  EXPECT_EQ(at(R"({"end":)" + std::to_string(kNow * 1000 + 90'000) + "}"), "1分钟后");
  EXPECT_EQ(at(R"({"end":1e300})"), "106751970713天7小时后");  // saturates, never wraps
  EXPECT_EQ(at("{}"), "");
}

TEST(QuotaResetTimes, LimitOrderIsStableWithMissingLast) {
  auto items = parse(R"([{"nextResetTime":300,"id":1},{"id":2},{"nextResetTime":100,"id":3},
                         {"nextResetTime":"200","id":4},{"nextResetTime":100,"id":5},"x"])");
  std::vector<nlohmann::json> list(items.begin(), items.end());
  std::stable_sort(list.begin(), list.end(), next_reset_less);
  std::vector<int> ids;
  for (const auto& item : list) ids.push_back(item.is_object() ? item["id"].get<int>() : 0);
  EXPECT_EQ(ids, (std::vector<int>{3, 5, 4, 1, 2, 0}));
}

TEST(QuotaDeepSeekSums, WalletsAndCosts) {
  EXPECT_EQ(sum_cny_wallets(parse(R"({"data":{"biz_data":{"normal_wallets":[
      {"currency":"cny","balance":"10"},{"currency":"USD","balance":5},{"balance":1.5},{},
      {"currency":null,"balance":9},{"currency":"CNY","balance":"x"}]}}})"), "normal_wallets"),
            11.5);
  EXPECT_EQ(sum_cny_wallets(parse(R"({"data":{"biz_data":{"normal_wallets":{}}}})"), "normal_wallets"), 0);
  EXPECT_EQ(sum_deepseek_cost(parse(R"({"data":{"biz_data":{"data":[
      {"series":[{"buckets":[{"cost":"1.005"},{"cost":2},{"cost":"0.5"}]},"x"]},{"series":{}}]}}})")),
            "1.50");
  EXPECT_EQ(sum_deepseek_cost(parse(R"({"data":{"biz_data":{"data":[{"series":[{"buckets":[{"cost":3}]}]}]}}})")),
            "0.00");
}

}  // namespace
}  // namespace quillmere::quota::parsers
