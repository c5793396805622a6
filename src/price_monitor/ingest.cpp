/*
 * Stores one capture and works out its alerts in two passes over the same items, inside a single
 * transaction. The first pass compares each price with the last known one, sets doubtful prices
 * aside and upserts the rest; the step between marks absent items. The second pass reads the
 * stored rows back, compares with earlier observations, adds the new ones and builds alerts. The
 * passes share the set of held skus and the accepted coupon price per sku, so the first must
 * finish before the second starts.
 */
#include "price_monitor/ingest.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "price_monitor/state.hpp"
#include "util/log.hpp"

namespace quillmere::price_monitor::patrol {

// Each inner pair starts with a string, so the JSON library reads the braces as an object, not as
// an array of arrays.
nlohmann::ordered_json to_json(const AlertEvent& alert) {
  return {{"itemId", alert.item_id},
          {"alertType", alert.alert_type},
          {"title", alert.title},
          {"body", alert.body},
          {"priceCents", alert.price_cents}};
}

}  // namespace quillmere::price_monitor::patrol

namespace quillmere::price_monitor::ingest {

namespace {

// Shared by all threads; each id takes its own value, so two ids made at the same clock reading
// still feed different input to the suffix.
std::atomic<std::uint64_t> g_id_counter{0};

// On a conflict the stored row keeps its id and created_at, and the newly generated id is
// discarded. A paused item stays paused, while a missing one that turns up again becomes active.
constexpr std::string_view kUpsertItem =
    "INSERT INTO price_items (id, user_id, platform, sku_id, title, image_url, status, last_price_cents, "
    "last_checked_at, created_at, updated_at, cloud_synced)\n"
    "     VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, 0)\n"
    "     ON CONFLICT(platform, sku_id, user_id) DO UPDATE SET\n"
    // An empty captured title (a deep check, a page without names) keeps the stored one.
    "       title = COALESCE(NULLIF(excluded.title, ''), price_items.title),\n"
    "       image_url = COALESCE(excluded.image_url, price_items.image_url),\n"
    "       status = CASE WHEN price_items.status = 'paused' THEN 'paused' ELSE 'active' END,\n"
    "       last_price_cents = excluded.last_price_cents,\n"
    "       last_checked_at = excluded.last_checked_at,\n"
    "       updated_at = excluded.updated_at,\n"
    "       cloud_synced = 0";

// An update without an insert, and without last_price_cents: the known price survives, and a held
// item that has no row yet does not get one.
constexpr std::string_view kRefreshHeld =
    "UPDATE price_items SET title = COALESCE(NULLIF(?, ''), price_items.title), image_url = COALESCE(?, "
    "price_items.image_url), status = CASE WHEN price_items.status = 'paused' THEN 'paused' ELSE 'active' END, "
    "last_checked_at = ?, updated_at = ?, cloud_synced = 0 WHERE user_id = ? AND platform = ? AND sku_id = ?";

// The common head of both observation inserts; the caller appends the VALUES part, where 'cart' or
// 'coupon' is written as the price type.
constexpr std::string_view kSnapshotColumns =
    "INSERT INTO price_snapshots (id, user_id, item_id, price_cents, price_type, coupon_desc, captured_at, "
    "created_at, updated_at, cloud_synced)\n";

constexpr std::string_view kInsertAlert =
    "INSERT INTO price_alerts (id, user_id, item_id, alert_type, title, body, price_cents, created_at, updated_at, "
    "cloud_synced)\n"
    "                 VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";

// NULL for an absent image lets the COALESCE in the item statements keep the stored one.
db::Value text_or_null(const std::optional<std::string>& v) { return v ? db::Value(*v) : db::Value(nullptr); }

// No row and a NULL column both give an empty optional, so an unknown item and a MIN over no
// observations read alike. A value of any type but integer is an error, not an empty result.
Result<std::optional<std::int64_t>> optional_integer_at(const std::optional<db::Row>& row, std::size_t column) {
  if (!row) return std::optional<std::int64_t>{};
  const db::Value& v = row->at(column);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::optional<std::int64_t>{};
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::optional<std::int64_t>(*i);
  return fail(fmt::format("column {} is {}, expected INTEGER", column,
                          db::storage_class_name(db::storage_class(v))));
}

std::uint64_t wall_nanos() {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives 0, as a negative count would wrap to a huge unsigned number.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::string short_id_suffix(std::uint64_t nanos, std::uint64_t counter) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Unsigned arithmetic wraps by definition, so overflow is harmless here. The shift then folds
  // the high bits into the low ones, which the digits below are taken from.
  std::uint64_t x = (nanos ^ (counter * 0x9E3779B97F4A7C15ULL)) * 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  std::string out(6, '0');
  for (int i = 0; i < 6; ++i) {
    // Lowest digit first: a mixed value of 37 gives "1", then "1", then zeros, so "110000". Clock
    // 0 with counter 0 gives "000000".
    out[i] = kAlphabet[x % 36];
    x /= 36;
  }
  return out;
}

std::string new_short_id() {
  const std::uint64_t k = g_id_counter.fetch_add(1);
  const std::string suffix = short_id_suffix(wall_nanos(), k);
  return fmt::format("{}-{}", now_ms(), suffix);
}

std::string yuan_text(std::int64_t cents) { return fmt::format("{}", static_cast<double>(cents) / 100.0); }

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls just
    // before a lead byte. For "「ab" and count 2, the cut comes at byte 4, before "b", and leaves
    // "「a".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

Result<IngestOutcome> ingest_snapshot(db::Pool& pool, const std::string& user_id, const std::string& platform,
                                      const std::vector<CapturedItem>& items, std::int64_t captured_at,
                                      bool cart_complete) {
  // Pointers into the caller's vector, which must stay unchanged until the transaction has ended.
  std::vector<const CapturedItem*> taking_part;
  for (const auto& item : items)
    if (!item.sku_id.empty() && item.price_cents > 0) taking_part.push_back(&item);
  // Without a usable item nothing is written, even for a complete cart, so an empty capture cannot
  // mark the whole platform missing. It also means the NOT IN list below has at least one entry.
  if (taking_part.empty()) return IngestOutcome{};

  return pool.transaction([&](db::Connection& conn) -> Result<IngestOutcome> {
    IngestOutcome out;
    // Keyed by sku, so one held entry keeps any other entry of that sku out of the second pass as
    // well.
    std::set<std::string> held;
    std::map<std::string, std::optional<std::int64_t>> coupon_by_sku;

    // First pass: items and their known prices.
    for (const CapturedItem* item : taking_part) {
      auto row = conn.query_one("SELECT last_price_cents FROM price_items WHERE user_id = ? AND platform = ? AND sku_id = ?",
                                {user_id, platform, item->sku_id});
      if (!row) return std::unexpected(row.error());
      // An empty result means there is no price to compare with, so only the presale flag can hold
      // the item.
      auto known = optional_integer_at(*row, 0);
      if (!known) return std::unexpected(known.error());

      // Held when below a quarter of the known price, multiplied out to stay in integers: with
      // 10000 known, 2499 is held (9996 < 10000) and 2500 is not.
      const bool hold = item->presale_suspect || (*known && **known > 0 && item->price_cents * 4 < **known);
      if (hold) {
        held.insert(item->sku_id);
        coupon_by_sku[item->sku_id] = std::nullopt;
        util::log_line(fmt::format("[price-monitor] 疑似定金/异常低价，本轮不更新价格：{} {} 新价 ¥{:.2f}（已知现价 ¥{:.2f}）{}",
                                   platform, item->sku_id, item->price_cents / 100.0, known->value_or(0) / 100.0,
                                   item->presale_suspect ? "，采集侧判定预售定金口径" : ""));
        auto refreshed = conn.execute(kRefreshHeld, {item->title, text_or_null(item->image_url), captured_at,
                                                     captured_at, user_id, platform, item->sku_id});
        if (!refreshed) return std::unexpected(refreshed.error());
        // Zero rows means the item is not stored yet; it is then left out of the count.
        if (refreshed->rows_affected > 0) ++out.items_written;
        continue;
      }
      std::optional<std::int64_t> coupon;
      // A coupon price counts if it is at least 1 cent, below the cart price and not under a
      // quarter of the known price. With 10000 known and 8000 in the cart, 7000 is taken, while
      // 2400 (9600 < 10000) is ignored and 8000 stands.
      if (item->coupon_price_cents && *item->coupon_price_cents >= 1 && *item->coupon_price_cents < item->price_cents &&
          (!*known || **known <= 0 || *item->coupon_price_cents * 4 >= **known))
        coupon = item->coupon_price_cents;
      coupon_by_sku[item->sku_id] = coupon;
      const std::int64_t effective = coupon.value_or(item->price_cents);
      // last_price_cents receives the coupon price where one was accepted, so the next capture is
      // measured against that.
      auto upserted = conn.execute(kUpsertItem, {new_short_id(), user_id, platform, item->sku_id, item->title,
                                                 text_or_null(item->image_url), effective, captured_at, captured_at,
                                                 captured_at});
      if (!upserted) return std::unexpected(upserted.error());
      ++out.items_written;
    }

    // Missing marking: active items of this platform that a complete cart no longer holds.
    if (cart_complete) {
      // Only active items change: paused ones keep their state, and those already missing are not
      // touched again. An incomplete cart must not get here, since items it merely failed to show
      // would be marked.
      std::string sql =
          "UPDATE price_items SET status = 'missing', updated_at = ?, cloud_synced = 0 WHERE user_id = ? AND platform = "
          "? AND status = 'active' AND sku_id NOT IN (";
      std::vector<db::Value> params{captured_at, user_id, platform};
      // One placeholder per item, "?,?,?" for three. Held items are listed too, because a doubtful
      // price does not mean the item left the cart.
      for (std::size_t i = 0; i < taking_part.size(); ++i) {
        sql += i ? ",?" : "?";
        params.emplace_back(taking_part[i]->sku_id);
      }
      sql += ")";
      auto marked = conn.execute(sql, params);
      if (!marked) return std::unexpected(marked.error());
      out.missing_marked = static_cast<std::uint64_t>(marked->rows_affected);
    }

    // Second pass: observations and alerts.
    for (const CapturedItem* item : taking_part) {
      if (held.contains(item->sku_id)) continue;
      // Read back after the upsert, because an existing row kept its own id and perhaps its title,
      // target and paused status.
      auto row = conn.query_one(
          "SELECT id, target_price_cents, title, status FROM price_items WHERE user_id = ? AND platform = ? AND sku_id = ?",
          {user_id, platform, item->sku_id});
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;
      auto item_id = (*row)->text("id");
      auto target = (*row)->optional_integer("target_price_cents");
      auto stored_title = (*row)->optional_text("title");
      auto status = (*row)->optional_text("status");
      if (!item_id) return std::unexpected(item_id.error());
      if (!target) return std::unexpected(target.error());
      if (!stored_title) return std::unexpected(stored_title.error());
      if (!status) return std::unexpected(status.error());

      // Strictly earlier captures only, so rows carrying this capture's own time never count as
      // history.
      auto low_row = conn.query_one("SELECT MIN(price_cents) FROM price_snapshots WHERE item_id = ? AND captured_at < ?",
                                    {*item_id, captured_at});
      if (!low_row) return std::unexpected(low_row.error());
      auto lowest_before = optional_integer_at(*low_row, 0);
      if (!lowest_before) return std::unexpected(lowest_before.error());
      // A capture may have left a cart and a coupon row; the lower one is its price. With 9000 and
      // 8500 stored last time, the previous price is 8500.
      auto prev_row = conn.query_one(
          "SELECT MIN(price_cents) FROM price_snapshots WHERE item_id = ? AND captured_at = (SELECT MAX(captured_at) "
          "FROM price_snapshots WHERE item_id = ? AND captured_at < ?)",
          {*item_id, *item_id, captured_at});
      if (!prev_row) return std::unexpected(prev_row.error());
      auto previous = optional_integer_at(*prev_row, 0);
      if (!previous) return std::unexpected(previous.error());

      // Records the cart price even if a coupon applies; the coupon price gets a row of its own
      // below.
      auto cart = conn.execute(std::string(kSnapshotColumns) + "             VALUES (?, ?, ?, ?, 'cart', NULL, ?, ?, ?, 0)",
                               {new_short_id(), user_id, *item_id, item->price_cents, captured_at, captured_at, captured_at});
      if (!cart) return std::unexpected(cart.error());
      ++out.snapshots_written;
      const std::optional<std::int64_t> coupon = coupon_by_sku[item->sku_id];
      if (coupon) {
        auto written = conn.execute(
            std::string(kSnapshotColumns) + "                 VALUES (?, ?, ?, ?, 'coupon', ?, ?, ?, ?, 0)",
            {new_short_id(), user_id, *item_id, *coupon, item->coupon_desc.value_or("页面券后价"), captured_at,
             captured_at, captured_at});
        if (!written) return std::unexpected(written.error());
        ++out.snapshots_written;
      }

      const std::int64_t p = coupon.value_or(item->price_cents);
      // Paused items still collect observations but raise no alerts.
      if (*status == std::optional<std::string>("paused") || p <= 0) continue;
      const std::string name = first_chars(stored_title->value_or(item->title), 24);
      std::optional<patrol::AlertEvent> alert;
      // The first capture of an item has no earlier low and cannot set a record, and equalling the
      // low is not enough. This case is tested first, so a price that also meets the target gives
      // one alert, not two.
      if (*lowest_before && p < **lowest_before) {
        alert = patrol::AlertEvent{*item_id, "historic_low", fmt::format("「{}」创监控以来新低", name),
                                   fmt::format("当前 ¥{}（此前最低 ¥{}）", yuan_text(p), yuan_text(**lowest_before)), p};
      } else if (*target && p <= **target && (!*previous || **previous > **target * 102 / 100)) {
        // Raised when the price comes down to the target from more than 2% above it, or without a
        // previous price. With a target of 10000 the limit is 10200: after 10300 it is raised,
        // after 10100 it is not, so a price hovering around the target does not alert each time.
        alert = patrol::AlertEvent{*item_id, "target_hit", fmt::format("「{}」已到目标价", name),
                                   fmt::format("当前 ¥{}（目标 ¥{}）", yuan_text(p), yuan_text(**target)), p};
      }
      if (!alert) continue;
      auto stored = conn.execute(kInsertAlert, {new_short_id(), user_id, alert->item_id, alert->alert_type, alert->title,
                                                alert->body, p, captured_at, now_ms()});
      // Unlike the writes above, a failed alert insert is only logged: the prices are kept and the
      // alert is still returned.
      if (!stored) util::log_line("[price-monitor] 预警落库失败: " + stored.error());
      out.alerts.push_back(std::move(*alert));
    }
    return out;
  });
}

}  // namespace quillmere::price_monitor::ingest
