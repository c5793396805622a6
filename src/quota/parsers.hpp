// Turns the JSON replies of the five providers into a plan name, ordered quota windows and a balance, and
// holds the number, ratio, rounding and countdown rules they share. Everything here is pure: the current
// time is an argument and no local time zone takes part. Numbers go through <charconv> only, so the C
// library's locale never changes how a reply is read or a text is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quota/model.hpp"
#include "util/result.hpp"

namespace quillmere::quota::parsers {

using quota::model::Balance;
using quota::model::QuotaWindow;

struct ParsedQuota {
  std::string plan_type;
  std::vector<QuotaWindow> windows;
  std::optional<Balance> balance;
  bool operator==(const ParsedQuota&) const = default;
};

// The reply's plan, windows and balance, or nothing when the reply lacks what the provider's rules need.
std::optional<ParsedQuota> parse_provider_windows(quota::model::Provider provider,
                                                  quota::model::AuthMethod auth_method, const nlohmann::json& reply,
                                                  std::uint64_t now);

// The same from the reply's bytes (read with the strict reader): the text "额度数据格式异常" when the bytes
// are no JSON or the rules find nothing.
Result<ParsedQuota> parse_provider_reply(quota::model::Provider provider, quota::model::AuthMethod auth_method,
                                         std::string_view bytes, std::uint64_t now);

// ---- numbers -------------------------------------------------------------------------------------------

// A decimal text as it stands (no trimming): optional sign, digits with an optional fraction, optional
// exponent, or inf / infinity / nan in any case. Not-finite results are returned as they are.
std::optional<double> parse_decimal(std::string_view text);
// A JSON number, or a text that parses after trimming white space; finite only.
std::optional<double> numeric_value(const nlohmann::json* value);
// Toward zero, saturating at the signed 64-bit limits; not-a-number gives 0.
std::int64_t to_whole(double value);
// Toward zero, saturating at 0 and the unsigned 64-bit limit; not-a-number gives 0.
std::uint64_t to_whole_unsigned(double value);
// 0 < r <= 1 is a ratio (r × 100); anything else is already a percentage.
double ratio_rule(double value);
// Halves away from zero.
double round_hundredths(double value);
// Exactly two decimals ("12.50", "0.00").
std::string two_decimals(double value);
// Below 1000 the shortest plain decimal ("900", "12.5"); from 1000 on thousands with one decimal ("1.5k").
std::string compact_number(double value);

// ---- windows and readers -----------------------------------------------------------------------------

QuotaWindow make_window(std::string key, std::string label, bool has_percentage, double percentage,
                        std::string reset_in, std::optional<std::string> sub_label = std::nullopt);
// Each name, then its camel-case form when the name itself is missing; null members are passed over; the
// first non-null member decides.
std::optional<double> read_number_field(const nlohmann::json& object, std::initializer_list<std::string_view> names);
// "ratio" else "Ratio", through the ratio rule, rounded.
std::optional<double> read_ratio(const nlohmann::json* object);
// used ÷ limit × 100 rounded, limit > 0; "used" missing or null counts 0.
std::optional<double> used_percent_of_limit(const nlohmann::json& object);
// "已用 {used} / {total} 次" when both flags are set and total > 0.
std::optional<std::string> format_used_of_total(bool total_present, bool both_present, double total, double used);

// ---- reset times ---------------------------------------------------------------------------------------

// "1天1小时后", "1小时0分后", "2分钟后" (at least one minute).
std::string format_reset_in(std::uint64_t seconds);
// Two characters at a byte position: two digits, or a sign and one digit.
std::optional<int> parse_offset_digits(std::string_view text, std::size_t position);
// "YYYY-MM-DDTHH:MM:SS[.fff][±HH:MM]" (blank for T; UTC without an offset) as a countdown from now, "即将重置"
// when due, "" when the text has not that shape.
std::string parse_datetime_epoch(std::string_view text, std::uint64_t now);
// An end time in milliseconds (>= 10^12) or else a remaining time (ms above 10^6, else seconds).
std::string reset_text_from_fields(const nlohmann::json& object, std::string_view end_name,
                                   std::string_view remaining_name, std::uint64_t now);
// Limit items ascending by "nextResetTime"; items without one last.
bool next_reset_less(const nlohmann::json& a, const nlohmann::json& b);

// ---- DeepSeek sums -----------------------------------------------------------------------------------

// The balances of /data/biz_data/<list> whose currency is CNY (any ASCII case) or absent.
double sum_cny_wallets(const nlohmann::json& summary, std::string_view list_name);
// Every text "cost" under /data/biz_data/data[*].series[*].buckets[*], with two decimals.
std::string sum_deepseek_cost(const nlohmann::json& report);

// ---- lookups shared with the requests ------------------------------------------------------------------

// The member, or null when `object` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// A JSON pointer ("/a/b") walked without exceptions; array steps take decimal indices.
const nlohmann::json* at_pointer(const nlohmann::json& root, std::string_view pointer);

}  // namespace quillmere::quota::parsers
