#include "price_monitor/schedule.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/ascii.hpp"
#include "util/siphash.hpp"
#include "util/strict_json.hpp"
#include "util/white_space.hpp"

namespace quillmere::price_monitor::scheduler {

namespace {

std::tm local_tm(std::int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

const std::vector<int>& default_slots() {
  static const std::vector<int> slots{30, 510, 750, 1230};
  return slots;
}

}  // namespace

std::optional<int> parse_hhmm(std::string_view text) {
  text = util::trim_white_space(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hour = text.substr(0, colon), minute = text.substr(colon + 1);
  if (!util::all_ascii_digits(hour) || !util::all_ascii_digits(minute) || minute.size() != 2) return std::nullopt;
  // Leading zeros are allowed, so the value is read digit by digit and capped early.
  int h = 0;
  for (char c : hour) {
    h = h * 10 + (c - '0');
    if (h > 23) return std::nullopt;
  }
  const int m = (minute[0] - '0') * 10 + (minute[1] - '0');
  if (m > 59) return std::nullopt;
  return h * 60 + m;
}

std::uint64_t day_hash(std::string_view date_text, std::string_view tag) {
  std::string bytes;
  bytes.reserve(date_text.size() + tag.size() + 2);
  bytes.append(date_text);
  bytes.push_back('\xff');
  bytes.append(tag);
  bytes.push_back('\xff');
  return util::siphash13(0, 0, bytes);
}

int daily_jitter_minutes(std::string_view date_text) {
  return static_cast<int>(day_hash(date_text, kJitterTag) % 41) - 20;
}

int taobao_stagger_minutes(std::string_view date_text) {
  return static_cast<int>(day_hash(date_text, kStaggerTag) % 31) + 30;
}

std::string date_text(const LocalDate& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

LocalDate local_date_of(std::int64_t unix_ms) {
  const std::tm tm = local_tm(unix_ms);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::int64_t local_ms_of_day(std::int64_t unix_ms) {
  const std::tm tm = local_tm(unix_ms);
  const std::int64_t ms = ((unix_ms % 1000) + 1000) % 1000;
  return ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms;
}

LocalDate next_day(const LocalDate& date) {
  // Noon, so no daylight-saving change can move the normalised day.
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day + 1;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::optional<std::int64_t> local_slot_time(const LocalDate& date, int minute) {
  minute = std::clamp(minute, 0, 1439);
  std::vector<std::time_t> found;
  // Try the time as standard and as daylight time; keep each reading the local clock really shows.
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = date.year - 1900;
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day;
    tm.tm_hour = minute / 60;
    tm.tm_min = minute % 60;
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_year + 1900 == date.year && back.tm_mon + 1 == date.month && back.tm_mday == date.day &&
        back.tm_hour == minute / 60 && back.tm_min == minute % 60 &&
        std::find(found.begin(), found.end(), t) == found.end())
      found.push_back(t);
  }
  if (found.size() != 1) return std::nullopt;
  return static_cast<std::int64_t>(found.front()) * 1000;
}

std::string format_local_minute(std::int64_t unix_ms) {
  const std::tm tm = local_tm(unix_ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::vector<int> slots_from_config(const std::optional<std::string>& patrol_times) {
  if (!patrol_times) return default_slots();
  const auto value = util::strict_json::parse_value(*patrol_times);
  if (!value || !value->is_array()) return default_slots();
  std::vector<int> slots;
  for (const auto& entry : *value) {
    if (!entry.is_string()) return default_slots();
    if (auto minute = parse_hhmm(entry.get_ref<const std::string&>())) slots.push_back(*minute);
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

Plan plan_next(std::int64_t now_ms, const std::vector<int>& slots) {
  if (slots.empty()) return {now_ms + kNoSlotRecheckMs, false};
  const LocalDate today = local_date_of(now_ms);
  const std::int64_t now_of_day = local_ms_of_day(now_ms);
  const int jitter = daily_jitter_minutes(date_text(today));
  std::optional<std::int64_t> chosen;
  bool found = false;
  for (int slot : slots) {
    // The shifted minute is compared unclamped; it is clamped only when placed on the date.
    const int shifted = slot + jitter;
    if (std::int64_t{shifted} * 60000 > now_of_day) {
      chosen = local_slot_time(today, shifted);
      found = true;
      break;
    }
  }
  if (!found) {
    const LocalDate tomorrow = next_day(today);
    chosen = local_slot_time(tomorrow, slots.front() + daily_jitter_minutes(date_text(tomorrow)));
  }
  if (!chosen) return {now_ms + kAmbiguousRecheckMs, false};
  return {*chosen, true};
}

}  // namespace quillmere::price_monitor::scheduler
