// One rule set per provider (and, for Kimi and DeepSeek, per authentication method) that reads a reply
// loosely: numbers as JSON numbers or decimal texts, "A else B" meaning B only when A is not a member.
#include "quota/parsers.hpp"

#include <algorithm>
#include <cmath>

#include "util/strict_json.hpp"
#include "util/unicode_case.hpp"

namespace quillmere::quota::parsers {

namespace {

using quota::model::AuthMethod;
using quota::model::Provider;
using Json = nlohmann::json;

// The member `a` when the object has it (whatever its value), else the member `b`.
const Json* either(const Json* object, std::string_view a, std::string_view b) {
  if (!object) return nullptr;
  if (const Json* found = member(*object, a)) return found;
  return member(*object, b);
}

const Json* either(const Json& object, std::string_view a, std::string_view b) { return either(&object, a, b); }

const std::string* text_of(const Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

std::string datetime_reset(const Json* value, std::uint64_t now) {
  const std::string* text = text_of(value);
  return text ? parse_datetime_epoch(*text, now) : std::string();
}

// Seconds from now until `at` (whole seconds since the epoch), saturating at the signed 64-bit limits.
std::int64_t seconds_until(std::int64_t at, std::uint64_t now) {
  const std::int64_t current = now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
  std::int64_t left;
  if (__builtin_sub_overflow(at, current, &left)) return current < 0 ? INT64_MAX : INT64_MIN;
  return left;
}

// ---- Kimi ----------------------------------------------------------------------------------------------

std::string kimi_plan(const Json& reply) {
  const std::string* level = text_of(at_pointer(reply, "/user/membership/level"));
  if (!level || level->empty()) return "Code Plan";
  std::string_view rest = *level;
  while (rest.starts_with("LEVEL_")) rest.remove_prefix(6);
  return "Code Plan · " + std::string(rest);
}

std::optional<ParsedQuota> kimi_api_key(const Json& reply, std::uint64_t now) {
  if (!non_empty_object(reply)) return std::nullopt;
  ParsedQuota out;
  out.plan_type = kimi_plan(reply);

  const Json* usage = member(reply, "usage");
  if (usage && usage->is_object()) {
    const Json* source = nullptr;
    const Json* limits = member(reply, "limits");
    if (limits && limits->is_array() && !limits->empty()) {
      const Json* matched = nullptr;
      for (const auto& item : *limits) {
        const std::string* unit = text_of(at_pointer(item, "/window/timeUnit"));
        const auto duration = numeric_value(at_pointer(item, "/window/duration"));
        if (!unit || !duration) continue;
        if ((*unit == "TIME_UNIT_MINUTE" && *duration == 300) || (*unit == "TIME_UNIT_HOUR" && *duration == 5)) {
          matched = &item;
          break;
        }
      }
      if (matched) source = member(*matched, "detail");
      if (!source) {
        for (const auto& item : *limits) {
          if (const Json* detail = member(item, "detail")) {
            source = detail;
            break;
          }
        }
      }
    }
    std::vector<QuotaWindow> windows;
    if (source) {
      if (auto pct = used_percent_of_limit(*source)) {
        windows.push_back(make_window("5h", "5小时内额度", true, *pct,
                                      datetime_reset(either(*source, "resetTime", "reset_time"), now)));
      }
    }
    if (auto pct = used_percent_of_limit(*usage)) {
      windows.push_back(
          make_window("week", "周额度", true, *pct, datetime_reset(either(*usage, "resetTime", "reset_time"), now)));
    }
    if (!windows.empty()) {
      out.windows = std::move(windows);
      return out;
    }
  }

  const Json* usages = member(reply, "usages");
  if (!usages || !usages->is_object()) return std::nullopt;
  struct Entry {
    const char* key;
    const char* label;
    const Json* source;
  };
  const Entry entries[] = {
      {"5h", "5小时内额度", member(*usages, "limit_5h")},
      {"week", "周额度", member(*usages, "limit_7d")},
      {"month", "月额度", either(*usages, "limit_month_total", "limit_month_code")},
  };
  for (const auto& entry : entries) {
    if (!entry.source || !entry.source->is_object()) continue;
    const Json& source = *entry.source;
    if (auto limit = numeric_value(member(source, "limit")); limit && *limit <= 0) continue;
    double pct = 0;
    if (auto ratio = numeric_value(either(source, "used_ratio", "usedRatio"))) {
      pct = ratio_rule(*ratio);
    } else if (auto of_limit = used_percent_of_limit(source)) {
      pct = *of_limit;
    } else {
      bool present = false;
      for (const char* name : {"used_ratio", "usedRatio", "limit", "used"}) {
        const Json* value = member(source, name);
        present = present || (value && !value->is_null());
      }
      if (present) continue;
    }
    out.windows.push_back(make_window(entry.key, entry.label, true, pct,
                                      datetime_reset(either(source, "reset_time", "resetTime"), now)));
  }
  if (out.windows.empty()) return std::nullopt;
  return out;
}

std::optional<ParsedQuota> kimi_browser(const Json& reply, std::uint64_t now) {
  if (!reply.is_object()) return std::nullopt;
  ParsedQuota out;
  out.plan_type = "Code Plan";
  const Json* five = either(reply, "ratelimitCode5h", "ratelimit-code-5h");
  const Json* seven = either(reply, "ratelimitCode7d", "ratelimit-code-7d");
  const Json* subscription = either(reply, "subscriptionBalance", "subscription_balance");
  const Json* gifts = either(reply, "giftBalances", "gift_balances");

  out.windows.push_back(make_window("5h", "5小时内额度", true, read_ratio(five).value_or(0),
                                    datetime_reset(either(five, "resetTime", "ResetTime"), now)));
  out.windows.push_back(make_window("week", "周额度", true, read_ratio(seven).value_or(0),
                                    datetime_reset(either(seven, "resetTime", "ResetTime"), now)));
  if (subscription && subscription->is_object()) {
    if (auto ratio = numeric_value(either(*subscription, "amountUsedRatio", "amount_used_ratio"))) {
      const std::string* expiry = text_of(either(*subscription, "expireTime", "expire_time"));
      out.windows.push_back(make_window("month", "月额度", true, ratio_rule(*ratio),
                                        expiry ? parse_datetime_epoch(*expiry, now) : "下个计费周期重置"));
    }
  }
  if (gifts && gifts->is_array() && !gifts->empty()) {
    const Json& first = (*gifts)[0];
    if (auto ratio = numeric_value(either(first, "kimiCodeUsedRatio", "kimi_code_used_ratio"));
        ratio && ratio_rule(*ratio) > 0) {
      out.windows.push_back(make_window("gift", "赠送已用", true, ratio_rule(*ratio),
                                        datetime_reset(either(first, "expireTime", "expire_time"), now)));
    }
  }
  return out;
}

// ---- Volcengine ----------------------------------------------------------------------------------------

std::optional<ParsedQuota> volcengine(const Json& reply, std::uint64_t now) {
  if (!non_empty_object(reply)) return std::nullopt;
  const Json* data = either(reply, "Result", "result");
  if (!data || !non_empty_object(*data)) return std::nullopt;
  const Json* list = either(*data, "QuotaUsage", "quotaUsage");
  if (!list || !list->is_array() || list->empty()) return std::nullopt;

  std::vector<std::pair<int, QuotaWindow>> ranked;
  for (const auto& element : *list) {
    const std::string* level_text = text_of(either(element, "Level", "level"));
    const std::string level = level_text ? util::unicode_lower(*level_text) : std::string();
    std::string key = level, label = level;
    int rank = 99;
    if (level == "session") {
      key = "5h", label = "5小时内额度", rank = 0;
    } else if (level == "weekly") {
      key = "week", label = "周额度", rank = 1;
    } else if (level == "monthly") {
      key = "month", label = "月额度", rank = 2;
    }
    const double pct = numeric_value(either(element, "Percent", "percent")).value_or(0);
    std::string reset;
    if (auto stamp = numeric_value(either(element, "ResetTimestamp", "resetTimestamp"))) {
      const std::int64_t left = seconds_until(to_whole(*stamp), now);
      reset = left > 0 ? format_reset_in(static_cast<std::uint64_t>(left)) : "即将重置";
    }
    ranked.emplace_back(rank, make_window(std::move(key), std::move(label), true, pct, std::move(reset)));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  ParsedQuota out;
  for (auto& [rank, window] : ranked) out.windows.push_back(std::move(window));
  if (const std::string* status = text_of(either(*data, "Status", "status"))) {
    out.plan_type = *status == "Running" ? "Coding Plan" : *status;
  }
  return out;
}

// ---- DeepSeek ------------------------------------------------------------------------------------------

// A JSON number or a decimal text read as it stands, finite only.
std::optional<double> untrimmed_amount(const Json* value) {
  if (!value) return std::nullopt;
  std::optional<double> out;
  if (value->is_number()) out = value->get<double>();
  if (value->is_string()) out = parse_decimal(value->get_ref<const std::string&>());
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

std::optional<ParsedQuota> deepseek_api_key(const Json& reply) {
  if (!non_empty_object(reply)) return std::nullopt;
  const Json* infos = member(reply, "balance_infos");
  if (!infos || !infos->is_array() || infos->empty()) return std::nullopt;
  const Json* chosen = &(*infos)[0];
  for (const auto& entry : *infos) {
    const std::string* currency = text_of(member(entry, "currency"));
    if (currency && *currency == "CNY") {
      chosen = &entry;
      break;
    }
  }
  auto total = untrimmed_amount(member(*chosen, "total_balance"));
  if (!total) return std::nullopt;
  const auto amount = [&](const char* name) {
    auto value = untrimmed_amount(member(*chosen, name));
    return value ? two_decimals(*value) : std::string("0.00");
  };
  ParsedQuota out;
  out.plan_type = "按量付费";
  out.balance = Balance{two_decimals(*total), amount("granted_balance"), amount("topped_up_balance")};
  return out;
}

ParsedQuota deepseek_browser(const Json& reply) {
  ParsedQuota out;
  out.plan_type = "按量付费";
  if (!reply.is_object()) return out;
  const auto text_or_zero = [&](const char* name) {
    const std::string* text = text_of(member(reply, name));
    return text ? *text : std::string("0.00");
  };
  struct Row {
    const char* key;
    const char* label;
    const char* name;
  };
  for (const Row& row : {Row{"today", "当天消耗", "today_cost"}, Row{"week", "本周消耗", "week_cost"},
                         Row{"month", "近一月消耗", "month_cost"}, Row{"total", "累计消耗", "total_cost"}}) {
    QuotaWindow window = make_window(row.key, row.label, false, 0, "");
    window.unit = "¥";
    window.used_amt = text_or_zero(row.name);
    out.windows.push_back(std::move(window));
  }
  if (const std::string* total = text_of(member(reply, "balance_total"))) {
    out.balance = Balance{*total, text_or_zero("balance_granted"), text_or_zero("balance_topped")};
  }
  return out;
}

// ---- Zhipu ---------------------------------------------------------------------------------------------

QuotaWindow zhipu_limit_window(const Json& item, const char* key, const char* label, std::string_view amount_unit,
                               std::uint64_t now) {
  const double pct = numeric_value(member(item, "percentage")).value_or(0);
  std::string reset;
  if (auto next = numeric_value(member(item, "nextResetTime"))) {
    const std::int64_t left = seconds_until(to_whole(*next / 1000), now);
    reset = left < 1 ? "即将重置" : format_reset_in(static_cast<std::uint64_t>(left));
  }
  std::optional<std::string> sub_label;
  const auto current_value = numeric_value(member(item, "currentValue"));
  const auto usage = numeric_value(member(item, "usage"));
  if (current_value && usage && *usage > 0) {
    sub_label = "已用 " + compact_number(*current_value) + " / " + compact_number(*usage) + " " + std::string(amount_unit);
  }
  return make_window(key, label, true, pct, std::move(reset), std::move(sub_label));
}

std::optional<ParsedQuota> zhipu(const Json& reply, std::uint64_t now) {
  if (!non_empty_object(reply)) return std::nullopt;
  if (const Json* success = member(reply, "success"); success && success->is_boolean() && !success->get<bool>()) {
    return std::nullopt;
  }
  const Json* data = member(reply, "data");
  if (!data || !non_empty_object(*data)) return std::nullopt;
  const Json* limits = member(*data, "limits");
  if (!limits || !limits->is_array()) return std::nullopt;

  const Json* five = nullptr;
  const Json* week = nullptr;
  std::vector<const Json*> extras;
  for (const auto& item : *limits) {
    const std::string* type = text_of(member(item, "type"));
    if (!type || (*type != "TOKENS_LIMIT" && *type != "CREDIT_LIMIT")) continue;
    const auto unit = numeric_value(member(item, "unit"));
    const auto number = numeric_value(member(item, "number"));
    const std::int64_t u = unit ? to_whole(*unit) : -1, n = number ? to_whole(*number) : -1;
    if (unit && number && u == 3 && n == 5 && !five) {
      five = &item;
    } else if (unit && number && u == 6 && n == 1 && !week) {
      week = &item;
    } else {
      extras.push_back(&item);
    }
  }
  std::stable_sort(extras.begin(), extras.end(), [](const Json* a, const Json* b) { return next_reset_less(*a, *b); });
  if (!five && !extras.empty()) {
    five = extras.front();
    extras.erase(extras.begin());
  }
  if (!week && !extras.empty()) {
    week = extras.front();
    extras.erase(extras.begin());
  }

  ParsedQuota out;
  if (five) out.windows.push_back(zhipu_limit_window(*five, "5h", "5小时", "额度", now));
  if (week) out.windows.push_back(zhipu_limit_window(*week, "week", "周/总量", "额度", now));
  for (const Json* extra : extras) out.windows.push_back(zhipu_limit_window(*extra, "extra", "其他额度", "额度", now));
  for (const auto& item : *limits) {
    const std::string* type = text_of(member(item, "type"));
    if (type && *type == "TIME_LIMIT") out.windows.push_back(zhipu_limit_window(item, "time", "调用次数", "次", now));
  }
  const std::string* level = text_of(at_pointer(reply, "/data/level"));
  out.plan_type = level && !level->empty() ? "GLM · " + util::unicode_upper(*level) : "Coding Plan";
  return out;
}

// ---- MiniMax -------------------------------------------------------------------------------------------

std::optional<ParsedQuota> minimax(const Json& reply, std::uint64_t now) {
  if (!non_empty_object(reply)) return std::nullopt;
  const Json* list = either(reply, "model_remains", "modelRemains");
  if (!list || !list->is_array()) return std::nullopt;
  ParsedQuota out;
  out.plan_type = "Token Plan";
  if (list->empty()) return out;

  const auto named = [&](std::string_view wanted) -> const Json* {
    for (const auto& item : *list) {
      const std::string* name = text_of(either(item, "model_name", "modelName"));
      if (name && *name == wanted) return &item;
    }
    return nullptr;
  };
  const Json* chosen = named("general");
  if (!chosen) chosen = named("default");
  if (!chosen && list->size() == 1) chosen = &(*list)[0];
  if (!chosen) {
    std::int64_t best = 0;
    for (const auto& item : *list) {
      const auto count = numeric_value(either(item, "current_interval_total_count", "currentIntervalTotalCount"));
      const std::int64_t total = count ? to_whole(*count) : 0;
      if (!chosen || total >= best) {
        chosen = &item;
        best = total;
      }
    }
  }
  const Json& item = *chosen;
  const auto remaining = read_number_field(
      item, {"current_interval_remaining_percent", "interval_remaining_percent", "current_interval_remaining"});
  const auto total = read_number_field(item, {"current_interval_total_count", "interval_total_count"});
  const auto left = read_number_field(item, {"current_interval_usage_count", "interval_usage_count"});
  const auto weekly_remaining = read_number_field(
      item, {"current_weekly_remaining_percent", "weekly_remaining_percent", "current_weekly_remaining"});
  const auto weekly_total = read_number_field(item, {"current_weekly_total_count", "weekly_total_count"});
  const auto weekly_left = read_number_field(item, {"current_weekly_usage_count", "weekly_usage_count"});

  if (total) {
    if (*total >= 10000) {
      out.plan_type = "Token Plan · Ultra";
    } else if (*total >= 3000) {
      out.plan_type = "Token Plan · Max";
    } else if (*total >= 1000) {
      out.plan_type = "Token Plan · Plus";
    }
  }
  const auto window = [&](const char* key, const char* label, const std::optional<double>& remain,
                          const std::optional<double>& all, const std::optional<double>& still, const char* end_name,
                          const char* remains_name) {
    const double used_pct = remain ? std::max(100 - ratio_rule(*remain), 0.0) : 0;
    const double used = all && still ? std::max(*all - *still, 0.0) : 0;
    return make_window(key, label, remain.has_value(), used_pct, reset_text_from_fields(item, end_name, remains_name, now),
                       format_used_of_total(all.has_value(), all && still, all.value_or(0), used));
  };
  out.windows.push_back(window("5h", "5小时已用", remaining, total, left, "end_time", "remains_time"));
  out.windows.push_back(
      window("week", "本周已用", weekly_remaining, weekly_total, weekly_left, "weekly_end_time", "weekly_remains_time"));
  return out;
}

}  // namespace

std::optional<ParsedQuota> parse_provider_windows(Provider provider, AuthMethod auth_method, const Json& reply,
                                                  std::uint64_t now) {
  switch (provider) {
    case Provider::Kimi:
      return auth_method == AuthMethod::ApiKey ? kimi_api_key(reply, now) : kimi_browser(reply, now);
    case Provider::Volcengine: return volcengine(reply, now);
    case Provider::DeepSeek:
      if (auth_method == AuthMethod::ApiKey) return deepseek_api_key(reply);
      return deepseek_browser(reply);
    case Provider::Zhipu: return zhipu(reply, now);
    case Provider::MiniMax: return minimax(reply, now);
  }
  return std::nullopt;
}

Result<ParsedQuota> parse_provider_reply(Provider provider, AuthMethod auth_method, std::string_view bytes,
                                         std::uint64_t now) {
  auto value = util::strict_json::parse_value(bytes);
  if (!value) return fail("额度数据格式异常");
  auto parsed = parse_provider_windows(provider, auth_method, *value, now);
  if (!parsed) return fail("额度数据格式异常");
  return std::move(*parsed);
}

}  // namespace quillmere::quota::parsers
