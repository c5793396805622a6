// Snapshot ingest: the captured items of one platform into `price_items`, one price observation per
// item and capture into `price_snapshots`, items absent from a complete cart marked missing, and the
// historic-low and target-price alerts stored in `price_alerts` and returned for delivery. Presale
// deposits and abnormally low amounts keep the known price for the capture. Money is integer cents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "price_monitor/payload.hpp"
#include "util/result.hpp"

namespace quillmere::price_monitor::patrol {

// The payload of `price-monitor://alert`.
struct AlertEvent {
  std::string item_id;
  std::string alert_type;  // "historic_low" or "target_hit"
  std::string title;
  std::string body;
  std::int64_t price_cents = 0;
  bool operator==(const AlertEvent&) const = default;
};
// Keys in the order itemId, alertType, title, body, priceCents.
nlohmann::ordered_json to_json(const AlertEvent& alert);

}  // namespace quillmere::price_monitor::patrol

namespace quillmere::price_monitor::ingest {

struct IngestOutcome {
  std::vector<patrol::AlertEvent> alerts;
  std::uint64_t items_written = 0;
  std::uint64_t missing_marked = 0;
  std::uint64_t snapshots_written = 0;
};

// Unix ms, "-" and 6 base-36 characters mixed from the nanosecond clock and a process-wide counter.
std::string new_short_id();
// The suffix for one clock reading and counter value (the mixing step alone).
std::string short_id_suffix(std::uint64_t nanos, std::uint64_t counter);

// Yuan of an amount in cents in the shortest form that reads back the same: 1990 -> "19.9", 2000 -> "20".
std::string yuan_text(std::int64_t cents);
// The first `count` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// All writes of one capture run in one BEGIN IMMEDIATE transaction: a database error leaves none of
// them behind and is answered.
Result<IngestOutcome> ingest_snapshot(db::Pool& pool, const std::string& user_id, const std::string& platform,
                                      const std::vector<CapturedItem>& items, std::int64_t captured_at,
                                      bool cart_complete);

}  // namespace quillmere::price_monitor::ingest
