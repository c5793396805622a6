// The patrol schedule as pure functions of the time: the "HH:MM" slot parser, the daily jitter and the
// Taobao stagger (both from a hash of the local date, so a day's values are the same on every run), the
// turning of a local slot into an instant (refused inside a daylight-saving gap or overlap), and the
// choice of the next patrol moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::price_monitor::scheduler {

// A minute of the day 0..1439 from "H:MM" / "HH:MM" (white space around the text trimmed, an hour of
// one or more ASCII digits 0..23, a minute of exactly two ASCII digits); nothing for anything else.
std::optional<int> parse_hhmm(std::string_view text);

// Fixed texts that pick which jitter and stagger fall on which date.
inline constexpr std::string_view kJitterTag = "quillmere:price:jitter";    // 22 bytes
inline constexpr std::string_view kStaggerTag = "quillmere:price:stagger";  // 23 bytes

// SipHash-1-3 with a zero key over the date text, 0xFF, the tag and 0xFF.
std::uint64_t day_hash(std::string_view date_text, std::string_view tag);
// -20..=20 minutes for a date text "YYYY-MM-DD".
int daily_jitter_minutes(std::string_view date_text);
// 30..=60 minutes for a date text "YYYY-MM-DD".
int taobao_stagger_minutes(std::string_view date_text);

struct LocalDate {
  int year = 1970, month = 1, day = 1;
  bool operator==(const LocalDate&) const = default;
};

// "YYYY-MM-DD", zero-padded.
std::string date_text(const LocalDate& date);
// The local date of a Unix-ms instant, and the milliseconds since that local midnight's wall time
// (hour, minute, second and millisecond; not the elapsed time across a clock change).
LocalDate local_date_of(std::int64_t unix_ms);
std::int64_t local_ms_of_day(std::int64_t unix_ms);
// The calendar's next day.
LocalDate next_day(const LocalDate& date);
// The instant at which the local clock shows `minute` (clamped to 0..1439) on `date`; nothing when that
// local time does not exist or exists twice.
std::optional<std::int64_t> local_slot_time(const LocalDate& date, int minute);
// "%Y-%m-%d %H:%M" in local time.
std::string format_local_minute(std::int64_t unix_ms);

inline constexpr std::int64_t kNoSlotRecheckMs = 6LL * 3600 * 1000;
inline constexpr std::int64_t kAmbiguousRecheckMs = 3600LL * 1000;

// The slots of `patrol_times`: a JSON array of texts, each parsed, invalid ones left out, sorted. A
// missing value, or one that is not an array of texts, gives the four default slots.
std::vector<int> slots_from_config(const std::optional<std::string>& patrol_times);

struct Plan {
  std::int64_t at_ms = 0;
  bool is_slot = false;  // false: a recheck moment, after which only a new plan is made
};

// The next patrol moment after `now_ms` for the sorted slots.
Plan plan_next(std::int64_t now_ms, const std::vector<int>& slots);

}  // namespace quillmere::price_monitor::scheduler
