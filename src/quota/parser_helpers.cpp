// The number, ratio, rounding, countdown and date-time rules shared by the provider reply parsers.
#include <charconv>
#include <cmath>
#include <limits>

#include "quota/parsers.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::quota::parsers {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kI64Max : kI64Min;
  return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return out;
}

std::int64_t now_signed(std::uint64_t now) {
  return now > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(now);
}

std::string to_text(double value, std::chars_format format, std::optional<int> precision = std::nullopt) {
  char buffer[512];
  const auto result = precision ? std::to_chars(buffer, buffer + sizeof buffer, value, format, *precision)
                                : std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (result.ec != std::errc{}) return "0";
  return std::string(buffer, result.ptr);
}

// Is `at` the start of a character (or the end) of `text`?
bool on_boundary(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at == text.size();
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Days from 1970-01-01 to a proleptic Gregorian date; fields are combined as they come.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::string camel_case(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? util::ascii_upper(c) : c;
    upper = false;
  }
  return out;
}

std::int64_t reset_key(const nlohmann::json& item) {
  if (auto value = numeric_value(member(item, "nextResetTime"))) return to_whole(*value);
  return kI64Max;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  const std::string lower = util::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Only decimal digits, one point and an exponent: from_chars would also take "nan(...)" or "inf" forms.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double value = 0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (result.ptr != body.data() + body.size()) return std::nullopt;
  if (result.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as a decimal reader rounding correctly would.
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (result.ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> numeric_value(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  std::optional<double> out;
  if (value->is_number()) {
    out = value->get<double>();
  } else if (value->is_string()) {
    out = parse_decimal(util::trim_white_space(value->get_ref<const std::string&>()));
  }
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

std::int64_t to_whole(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return kI64Max;
  if (value < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(value);
}

std::uint64_t to_whole_unsigned(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

double ratio_rule(double value) { return value > 0 && value <= 1 ? value * 100 : value; }

double round_hundredths(double value) { return std::round(value * 100) / 100; }

std::string two_decimals(double value) { return to_text(value, std::chars_format::fixed, 2); }

std::string compact_number(double value) {
  if (value < 1000) return to_text(value, std::chars_format::fixed);
  return to_text(value / 1000, std::chars_format::fixed, 1) + "k";
}

QuotaWindow make_window(std::string key, std::string label, bool has_percentage, double percentage,
                        std::string reset_in, std::optional<std::string> sub_label) {
  QuotaWindow window;
  window.key = std::move(key);
  window.label = std::move(label);
  if (has_percentage) window.used_pct = round_hundredths(percentage);
  window.unit = "%";
  window.reset_in = std::move(reset_in);
  window.sub_label = std::move(sub_label);
  return window;
}

std::optional<double> read_number_field(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    const nlohmann::json* found = member(object, name);
    if (!found) found = member(object, camel_case(name));
    if (!found || found->is_null()) continue;
    return numeric_value(found);
  }
  return std::nullopt;
}

std::optional<double> read_ratio(const nlohmann::json* object) {
  if (!object || !object->is_object()) return std::nullopt;
  const nlohmann::json* ratio = member(*object, "ratio");
  if (!ratio) ratio = member(*object, "Ratio");
  auto value = numeric_value(ratio);
  if (!value) return std::nullopt;
  return round_hundredths(ratio_rule(*value));
}

std::optional<double> used_percent_of_limit(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto limit = numeric_value(member(object, "limit"));
  if (!limit || *limit <= 0) return std::nullopt;
  double used = 0;
  if (const auto* raw = member(object, "used"); raw && !raw->is_null()) {
    auto value = numeric_value(raw);
    if (!value) return std::nullopt;
    used = *value;
  }
  return round_hundredths(used / *limit * 100);
}

std::optional<std::string> format_used_of_total(bool total_present, bool both_present, double total, double used) {
  if (!total_present || !both_present || !(total > 0)) return std::nullopt;
  return "已用 " + compact_number(used) + " / " + compact_number(total) + " 次";
}

std::string format_reset_in(std::uint64_t seconds) {
  if (seconds >= 86400) {
    return std::to_string(seconds / 86400) + "天" + std::to_string(seconds % 86400 / 3600) + "小时后";
  }
  if (seconds < 3600) return std::to_string(std::max<std::uint64_t>(seconds / 60, 1)) + "分钟后";
  return std::to_string(seconds / 3600) + "小时" + std::to_string(seconds % 3600 / 60) + "分后";
}

std::optional<int> parse_offset_digits(std::string_view text, std::size_t position) {
  if (position > text.size() || text.size() - position < 2) return std::nullopt;
  if (!on_boundary(text, position) || !on_boundary(text, position + 2)) return std::nullopt;
  const char a = text[position], b = text[position + 1];
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(a) && digit(b)) return (a - '0') * 10 + (b - '0');
  if ((a == '+' || a == '-') && digit(b)) return a == '-' ? -(b - '0') : b - '0';
  return std::nullopt;
}

std::string parse_datetime_epoch(std::string_view text, std::uint64_t now) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return {};
  }
  // Year: four digits, or a sign and three digits.
  std::int64_t year = 0;
  {
    std::string_view digits = text.substr(0, 4);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      if (c < '0' || c > '9') return {};
      year = year * 10 + (c - '0');
    }
    if (negative) year = -year;
  }
  const auto month = parse_offset_digits(text, 5), day = parse_offset_digits(text, 8);
  const auto hour = parse_offset_digits(text, 11), minute = parse_offset_digits(text, 14);
  const auto second = parse_offset_digits(text, 17);
  if (!month || !day || !hour || !minute || !second) return {};
  std::int64_t epoch = days_from_civil(year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;

  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  if (text.size() - at >= 6 && (text[at] == '+' || text[at] == '-')) {
    const auto offset_hours = parse_offset_digits(text, at + 1);
    const auto offset_minutes = parse_offset_digits(text, at + 4);
    if (!offset_hours || !offset_minutes) return {};
    const std::int64_t offset = *offset_hours * 3600 + *offset_minutes * 60;
    epoch += text[at] == '+' ? -offset : offset;
  }
  const std::int64_t left = saturating_sub(epoch, now_signed(now));
  return left > 0 ? format_reset_in(static_cast<std::uint64_t>(left)) : "即将重置";
}

std::string reset_text_from_fields(const nlohmann::json& object, std::string_view end_name,
                                   std::string_view remaining_name, std::uint64_t now) {
  if (auto end = read_number_field(object, {end_name}); end && *end >= 1e12) {
    const std::int64_t left = saturating_sub(to_whole(*end), saturating_mul(now_signed(now), 1000));
    return left > 999 ? format_reset_in(static_cast<std::uint64_t>(left / 1000)) : "即将重置";
  }
  if (auto remaining = read_number_field(object, {remaining_name}); remaining && *remaining > 0) {
    const double seconds = *remaining > 1e6 ? *remaining / 1000 : *remaining;
    return format_reset_in(to_whole_unsigned(seconds));
  }
  return {};
}

bool next_reset_less(const nlohmann::json& a, const nlohmann::json& b) { return reset_key(a) < reset_key(b); }

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* at_pointer(const nlohmann::json& root, std::string_view pointer) {
  const nlohmann::json* node = &root;
  if (pointer.empty()) return node;
  if (pointer.front() != '/') return nullptr;
  std::size_t at = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', at), pointer.size());
    std::string token;
    for (std::size_t i = at; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    if (node->is_object()) {
      node = member(*node, token);
    } else if (node->is_array()) {
      std::size_t index = 0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), index);
      if (token.empty() || r.ec != std::errc{} || r.ptr != token.data() + token.size() || index >= node->size()) {
        return nullptr;
      }
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (!node) return nullptr;
    if (end == pointer.size()) return node;
    at = end + 1;
  }
}

double sum_cny_wallets(const nlohmann::json& summary, std::string_view list_name) {
  const nlohmann::json* list = at_pointer(summary, "/data/biz_data/" + std::string(list_name));
  if (!list || !list->is_array()) return 0;
  double sum = 0;
  for (const auto& wallet : *list) {
    if (!wallet.is_object() || wallet.empty()) continue;
    if (const auto* currency = member(wallet, "currency")) {
      if (!currency->is_string() || util::ascii_lower(currency->get_ref<const std::string&>()) != "cny") continue;
    }
    const auto* balance = member(wallet, "balance");
    if (!balance) continue;
    if (balance->is_number()) {
      sum += balance->get<double>();
    } else if (balance->is_string()) {
      auto value = parse_decimal(balance->get_ref<const std::string&>());
      if (value && std::isfinite(*value)) sum += *value;
    }
  }
  return sum;
}

std::string sum_deepseek_cost(const nlohmann::json& report) {
  double sum = 0;
  const nlohmann::json* data = at_pointer(report, "/data/biz_data/data");
  const auto each_object = [](const nlohmann::json* list, auto&& visit) {
    if (!list || !list->is_array()) return;
    for (const auto& item : *list) {
      if (item.is_object()) visit(item);
    }
  };
  each_object(data, [&](const nlohmann::json& entry) {
    each_object(member(entry, "series"), [&](const nlohmann::json& series) {
      each_object(member(series, "buckets"), [&](const nlohmann::json& bucket) {
        const auto* cost = member(bucket, "cost");
        if (cost && cost->is_string()) {
          auto value = parse_decimal(cost->get_ref<const std::string&>());
          if (value && std::isfinite(*value)) sum += *value;
        }
      });
    });
  });
  return two_decimals(sum);
}

}  // namespace quillmere::quota::parsers
