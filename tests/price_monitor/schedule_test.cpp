// The pure schedule: SipHash-1-3 against published and independently computed vectors, the slot-time
// parser, the daily jitter and stagger of fixed dates, local slots across daylight-saving changes and the
// choice of the next patrol moment.
#include "price_monitor/schedule.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/siphash.hpp"
#include "price_monitor/tz_guard.hpp"

namespace pm = quillmere::price_monitor;
namespace sc = quillmere::price_monitor::scheduler;
using quillmere::testing::TzGuard;

namespace {

std::uint64_t le_bytes(const std::string& hex16) {
  // openssl prints the tag as its little-endian bytes.
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::stoul(hex16.substr(i * 2, 2), nullptr, 16);
  return v;
}

std::string range_bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// CPython's hash test suite publishes SipHash-1-3 values with the all-zero key (hash seed 0), as signed
// 64-bit numbers: "abc" in one byte per character, and "äú∑ℇ" in two bytes per character, both byte orders.
TEST(SipHash13, PublishedZeroKeyVectors) {
  EXPECT_EQ(static_cast<std::int64_t>(quillmere::util::siphash13(0, 0, "abc")), -4594863902769663758LL);
  EXPECT_EQ(static_cast<std::int64_t>(quillmere::util::siphash13(0, 0, std::string("\xe4\x00\xfa\x00\x11\x22\x07\x21", 8))),
            -2810468059467891395LL);
  EXPECT_EQ(static_cast<std::int64_t>(quillmere::util::siphash13(0, 0, std::string("\x00\xe4\x00\xfa\x22\x11\x21\x07", 8))),
            4925090034378237276LL);
}

// The reference message layout (bytes 0..n-1, key 00..0f) at the block edges, as OpenSSL's SIPHASH mac
// with c-rounds 1 and d-rounds 3 computes them.
TEST(SipHash13, KeyedVectorsAcrossBlockEdges) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const struct {
    int length;
    const char* tag;
  } cases[] = {{0, "DCC40F055801ACAB"},  {1, "93CA577DF39BF4C9"},  {7, "4011B19B987D92D3"},
               {8, "8E9A298D11959036"},  {15, "5699512A6DD820D3"}, {16, "668B907D1ADD4FCC"},
               {63, "A8B3BBB76290199D"}};
  for (const auto& c : cases) EXPECT_EQ(quillmere::util::siphash13(k0, k1, range_bytes(c.length)), le_bytes(c.tag)) << c.length;
}

TEST(SlotTime, ParsesAndRefuses) {
  const struct {
    const char* text;
    std::optional<int> minute;
  } cases[] = {
      {" 8:30 ", 510}, {"008:30", 510}, {"0:00", 0}, {"23:59", 1439}, {"\u30008:30\u3000", 510}, {"\t12:05\n", 725},
      {"8:5", {}},     {"24:00", {}},   {"12:60", {}}, {"-1:00", {}},  {"+8:30", {}},  {"8:+5", {}},
      {"8 :30", {}},   {"8: 30", {}},   {"830", {}},   {"", {}},       {":30", {}},    {"8:", {}},
      {"8:300", {}},   {"０8:30", {}},  {"12:30:00", {}}, {"99999999999999999999:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::parse_hhmm(c.text), c.minute) << '"' << c.text << '"';
}

// Known answers computed with an independent SipHash-1-3 (the interpreter's byte-string hash with a
// zero seed) over date, 0xFF, tag, 0xFF.
TEST(DailyShift, JitterAndStaggerOfFixedDates) {
  const struct {
    const char* date;
    std::uint64_t jitter_hash;
    int jitter, stagger;
  } cases[] = {{"2026-03-09", 0xccf0a1468a748910ULL, 12, 46},
               {"2026-12-31", 0x83505cfed91b71bdULL, -12, 38},
               {"2027-01-01", 0x80b73ef0f0339a4cULL, -4, 60},
               {"2024-02-29", 0x4c04b6f2b6ba7f43ULL, -1, 33}};
  EXPECT_EQ(sc::kJitterTag.size(), 22u);
  EXPECT_EQ(sc::kStaggerTag.size(), 23u);
  for (const auto& c : cases) {
    EXPECT_EQ(sc::day_hash(c.date, sc::kJitterTag), c.jitter_hash) << c.date;
    EXPECT_EQ(sc::daily_jitter_minutes(c.date), c.jitter) << c.date;
    EXPECT_EQ(sc::taobao_stagger_minutes(c.date), c.stagger) << c.date;
  }
  for (int day = 1; day <= 28; ++day) {
    const std::string date = sc::date_text({2026, 2, day});
    EXPECT_GE(sc::daily_jitter_minutes(date), -20);
    EXPECT_LE(sc::daily_jitter_minutes(date), 20);
    EXPECT_GE(sc::taobao_stagger_minutes(date), 30);
    EXPECT_LE(sc::taobao_stagger_minutes(date), 60);
  }
}

TEST(LocalTime, DatesAndSlotsInAZoneWithoutDaylightSaving) {
  TzGuard tz("CST-8");
  const std::int64_t t = 1773014400000;  // 2026-03-09 08:00 local
  EXPECT_EQ(sc::local_date_of(t), (sc::LocalDate{2026, 3, 9}));
  EXPECT_EQ(sc::local_ms_of_day(t), 8 * 3600000LL);
  EXPECT_EQ(sc::local_slot_time({2026, 3, 9}, 480), t);
  EXPECT_EQ(sc::local_slot_time({2026, 3, 9}, -15), t - 8 * 3600000LL);   // clamped to 00:00
  EXPECT_EQ(sc::local_slot_time({2026, 3, 9}, 1450), t + 959 * 60000LL);  // clamped to 23:59
  EXPECT_EQ(sc::next_day({2026, 12, 31}), (sc::LocalDate{2027, 1, 1}));
  EXPECT_EQ(sc::next_day({2024, 2, 28}), (sc::LocalDate{2024, 2, 29}));
  EXPECT_EQ(sc::format_local_minute(t + 42 * 60000), "2026-03-09 08:42");
}

TEST(LocalTime, GapsAndOverlapsAreNotOneInstant) {
  TzGuard tz("America/New_York");
  EXPECT_FALSE(sc::local_slot_time({2026, 3, 8}, 2 * 60 + 30));   // clocks jump 02:00 -> 03:00
  EXPECT_FALSE(sc::local_slot_time({2026, 11, 1}, 1 * 60 + 30));  // 01:00-01:59 happens twice
  EXPECT_EQ(sc::local_slot_time({2026, 3, 8}, 3 * 60 + 30), 1772955000000);   // 07:30Z
  EXPECT_EQ(sc::local_slot_time({2026, 11, 1}, 2 * 60 + 30), 1793518200000);  // 07:30Z
  // The day after the change is found by the calendar, not by adding 24 hours.
  EXPECT_EQ(sc::next_day({2026, 3, 8}), (sc::LocalDate{2026, 3, 9}));
}

TEST(Plan, NextSlotOfTodayWithTheDaysJitter) {
  TzGuard tz("CST-8");
  const std::int64_t t = 1773014400000;  // 2026-03-09 08:00, jitter +12
  const auto defaults = sc::slots_from_config(std::nullopt);
  EXPECT_EQ(defaults, (std::vector<int>{30, 510, 750, 1230}));
  auto plan = sc::plan_next(t, defaults);
  EXPECT_TRUE(plan.is_slot);
  EXPECT_EQ(sc::format_local_minute(plan.at_ms), "2026-03-09 08:42");
  // At exactly 08:42 that slot is not strictly later any more: the next one is taken.
  plan = sc::plan_next(t + 42 * 60000, defaults);
  EXPECT_EQ(sc::format_local_minute(plan.at_ms), "2026-03-09 12:42");
  plan = sc::plan_next(t + 42 * 60000 - 1, defaults);
  EXPECT_EQ(sc::format_local_minute(plan.at_ms), "2026-03-09 08:42");
}

TEST(Plan, TomorrowTakesTomorrowsJitterAndClamps) {
  TzGuard tz("CST-8");
  const std::int64_t evening = 1798729200000;  // 2026-12-31 23:00; jitter -12, tomorrow -4
  auto plan = sc::plan_next(evening, {30, 510});
  EXPECT_EQ(sc::format_local_minute(plan.at_ms), "2027-01-01 00:26");
  // A slot at 00:02 with tomorrow's -4 is planned at 00:00; today's 00:02-12 is never later than now.
  plan = sc::plan_next(evening, {2});
  EXPECT_EQ(sc::format_local_minute(plan.at_ms), "2027-01-01 00:00");
  // 23:50 with +12 would be 24:02: still later than 23:00 today, placed at 23:59.
  plan = sc::plan_next(1773014400000, {1430});
  EXPECT_EQ(sc::format_local_minute(plan.at_ms), "2026-03-09 23:59");
}

TEST(Plan, RechecksWithoutSlotsAndAroundClockChanges) {
  {
    TzGuard tz("CST-8");
    const auto plan = sc::plan_next(1000, {});
    EXPECT_FALSE(plan.is_slot);
    EXPECT_EQ(plan.at_ms, 1000 + 6 * 3600000LL);
  }
  TzGuard tz("America/New_York");
  const std::int64_t spring = 1772949600000;  // 2026-03-08 01:00 EST, jitter +17: 02:00 -> 02:17 missing
  auto plan = sc::plan_next(spring, {120});
  EXPECT_FALSE(plan.is_slot);
  EXPECT_EQ(plan.at_ms, spring + 3600000);
  const std::int64_t autumn = 1793505600000;  // 2026-11-01 00:00 EDT, jitter -12: 01:42 -> 01:30 twice
  plan = sc::plan_next(autumn, {102});
  EXPECT_FALSE(plan.is_slot);
  EXPECT_EQ(plan.at_ms, autumn + 3600000);
}

TEST(Plan, SlotsFromStoredText) {
  EXPECT_EQ(sc::slots_from_config(R"(["20:30", " 8:05 ", "bad", "24:00"])"), (std::vector<int>{485, 1230}));
  EXPECT_EQ(sc::slots_from_config(R"(["-1:00"])"), (std::vector<int>{}));
  EXPECT_EQ(sc::slots_from_config(R"([])"), (std::vector<int>{}));
  for (const char* fallback : {"not json", R"({"a":1})", R"(["08:30", 5])", "\"08:30\""})
    EXPECT_EQ(sc::slots_from_config(fallback), (std::vector<int>{30, 510, 750, 1230})) << fallback;
}

}  // namespace
