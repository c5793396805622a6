// Snapshot ingest on a fixture database, checked with SQL: price holds, coupon rule, missing marking,
// historic-low and target-band alerts with their texts, paused items, titles, and the short row ids.
#include "price_monitor/ingest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "price_monitor/price_db.hpp"

namespace pm = quillmere::price_monitor;
namespace ig = quillmere::price_monitor::ingest;
using ::testing::HasSubstr;

namespace {

// Runs captures through the ingest against a fixture database and reads the result back with SQL.
// A test builds items, passes them with a capture time and a flag for whether the cart was read
// completely, then checks the returned counts and alerts beside the stored rows. Later calls in a
// test depend on what earlier ones stored, since holds, lows and target alerts compare with known
// prices, so their order matters. Direct SQL updates set up states in between. This base time is
// fixed, so expected timestamps can be written out.
constexpr std::int64_t kT = 1700000000000;

// Only the three basics are set. Coupon, image and presale flag keep their defaults, and tests
// that need them set them afterwards.
pm::CapturedItem item(std::string sku, std::int64_t price, std::string title = "商品") {
  pm::CapturedItem i;
  i.sku_id = std::move(sku);
  i.price_cents = price;
  i.title = std::move(title);
  return i;
}

class Ingest : public ::testing::Test {
 protected:
  // Returns the raw result so that the failure test can look at the error; tests that expect
  // success go through `ok`. The user is fixed to u1, and rows for another user need a direct
  // call.
  quillmere::Result<ig::IngestOutcome> run(std::vector<pm::CapturedItem> items, std::int64_t at, bool complete = true,
                                const std::string& platform = "jd") {
    return ig::ingest_snapshot(*db.pool, "u1", platform, items, at, complete);
  }
  ig::IngestOutcome ok(std::vector<pm::CapturedItem> items, std::int64_t at, bool complete = true) {
    auto r = run(std::move(items), at, complete);
    EXPECT_TRUE(r) << r.error();
    // After a failure the test goes on with an empty outcome instead of reading a value that isn't
    // there.
    return r ? *r : ig::IngestOutcome{};
  }
  std::string item_col(const std::string& sku, const std::string& col) {
    // The column name is pasted into the SQL, so pass literals only. The lookup is by SKU alone
    // and is meant for SKUs with a single row; where two users share one, the tests name the user
    // themselves.
    return db.scalar("SELECT " + col + " FROM price_items WHERE sku_id = ?", {sku});
  }
  std::string id_of(const std::string& sku) { return item_col(sku, "id"); }
  // One text per snapshot: type, cents, coupon text or a dash, time. Sorting by type within a time
  // puts cart before coupon, which keeps the expected lists stable.
  std::vector<std::string> snapshots(const std::string& sku) {
    return db.column(
        "SELECT s.price_type || ':' || s.price_cents || ':' || COALESCE(s.coupon_desc, '-') || ':' || s.captured_at "
        "FROM price_snapshots s JOIN price_items i ON i.id = s.item_id WHERE i.sku_id = ? ORDER BY s.captured_at, s.price_type",
        {sku});
  }
  quillmere::testing::PriceDb db;
};

// An empty SKU, a zero price and a negative price are all filtered out. Although the capture is
// flagged complete, the stored item isn't marked missing: a page from which nothing usable was
// read must not empty the whole cart.
TEST_F(Ingest, NothingTakesPartNothingIsTouched) {
  db.exec("INSERT INTO price_items (id, user_id, platform, sku_id, status) VALUES ('x', 'u1', 'jd', 'old', 'active')");
  auto out = ok({item("", 100), item("s", 0), item("t", -5)}, kT);
  EXPECT_EQ(out.items_written + out.missing_marked + out.snapshots_written, 0u);
  EXPECT_TRUE(out.alerts.empty());
  EXPECT_EQ(item_col("old", "status"), "active");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM price_items"), "1");
}

TEST_F(Ingest, FirstCaptureStoresItemAndSnapshotWithoutAlert) {
  auto first = item("s1", 10000, "标题");
  first.image_url = "https://img/1.jpg";
  auto out = ok({first}, kT);
  EXPECT_EQ(out.items_written, 1u);
  EXPECT_EQ(out.snapshots_written, 1u);
  EXPECT_TRUE(out.alerts.empty());
  EXPECT_EQ(db.scalar("SELECT user_id || '|' || platform || '|' || title || '|' || image_url || '|' || status || '|' || "
                      "last_price_cents || '|' || last_checked_at || '|' || created_at || '|' || cloud_synced FROM price_items"),
            "u1|jd|标题|https://img/1.jpg|active|10000|1700000000000|1700000000000|0");
  EXPECT_THAT(snapshots("s1"), ::testing::ElementsAre("cart:10000:-:1700000000000"));
  EXPECT_TRUE(std::regex_match(id_of("s1"), std::regex(R"(\d{13}-[0-9a-z]{6})")));
  // A later capture without image and with an empty title keeps both, and keeps id and created_at.
  const std::string id = id_of("s1");
  ok({item("s1", 9000, "")}, kT + 1000);
  EXPECT_EQ(id_of("s1"), id);
  EXPECT_EQ(item_col("s1", "title"), "标题");
  EXPECT_EQ(item_col("s1", "image_url"), "https://img/1.jpg");
  EXPECT_EQ(item_col("s1", "created_at"), "1700000000000");
  EXPECT_EQ(item_col("s1", "updated_at"), "1700000001000");
}

// The hold compares four times the new price with the known one: 2499 * 4 = 9996 is under 10000
// and is held, while 2500 * 4 = 10000 is not. A held item still gets its title and check time
// updated, but neither price nor snapshot.
TEST_F(Ingest, QuarterPriceAndPresaleAreHeld) {
  ok({item("s1", 10000), item("s2", 5000)}, kT);
  // Changes both columns first, so the checks below can tell that the held item's row was really
  // written and queued for sync again.
  db.exec("UPDATE price_items SET title = 'old', cloud_synced = 1");
  auto presale = item("s2", 800, "新名");
  presale.presale_suspect = true;
  ::testing::internal::CaptureStderr();
  auto out = ok({item("s1", 2499, "新名"), presale}, kT + 1000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[price-monitor] 疑似定金/异常低价，本轮不更新价格：jd s1 新价 ¥24.99（已知现价 ¥100.00）\n"));
  EXPECT_THAT(err, HasSubstr("jd s2 新价 ¥8.00（已知现价 ¥50.00），采集侧判定预售定金口径\n"));
  EXPECT_EQ(out.items_written, 2u);
  EXPECT_EQ(out.snapshots_written, 0u);
  EXPECT_EQ(out.missing_marked, 0u);  // held items count as present
  EXPECT_EQ(item_col("s1", "last_price_cents"), "10000");
  EXPECT_EQ(item_col("s1", "title"), "新名");
  EXPECT_EQ(item_col("s1", "last_checked_at"), "1700000001000");
  EXPECT_EQ(item_col("s1", "cloud_synced"), "0");
  EXPECT_EQ(snapshots("s1").size(), 1u);
  // Exactly a quarter is no hold; a presale item without a row gets no row.
  auto unknown = item("s9", 100);
  unknown.presale_suspect = true;
  ::testing::internal::CaptureStderr();
  out = ok({item("s1", 2500), item("s2", 5000), unknown}, kT + 2000);
  // For a SKU with no stored row the known price is logged as zero. The presale flag alone holds
  // it, as there is nothing to compare with.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("s9 新价 ¥1.00（已知现价 ¥0.00），"));
  EXPECT_EQ(item_col("s1", "last_price_cents"), "2500");
  EXPECT_EQ(item_col("s9", "id"), "no row");
}

// A coupon price counts when it is above zero, below the cart price and not itself held. It then
// becomes the last price and gets a snapshot of its own beside the cart one, with a stock text if
// the page gave none.
TEST_F(Ingest, CouponRule) {
  auto c = item("s1", 10000);
  c.coupon_price_cents = 9000;
  ok({c}, kT);
  EXPECT_EQ(item_col("s1", "last_price_cents"), "9000");
  EXPECT_THAT(snapshots("s1"), ::testing::ElementsAre("cart:10000:-:1700000000000", "coupon:9000:页面券后价:1700000000000"));

  db.exec("UPDATE price_items SET last_price_cents = 40000");
  c.coupon_desc = "满减";
  // The refused coupon falls back to the cart price, so the single snapshot is the cart's.
  auto out = ok({c}, kT + 1);  // 9000 * 4 < 40000: refused; 10000 * 4 = 40000 is no hold
  EXPECT_EQ(item_col("s1", "last_price_cents"), "10000");
  EXPECT_EQ(out.snapshots_written, 1u);
  // A coupon equal to the cart price is no discount and zero is no price, so each leaves just the
  // cart snapshot. Adding the value to the time gives the two captures different timestamps.
  for (std::int64_t bad : {std::int64_t{10000}, std::int64_t{0}}) {
    c.coupon_price_cents = bad;
    out = ok({c}, kT + 2 + bad);
    EXPECT_EQ(out.snapshots_written, 1u) << bad;
  }
}

TEST_F(Ingest, MissingMarkingOnCompleteCartsOnly) {
  ok({item("s1", 100), item("s2", 100), item("s3", 100), item("s4", 100)}, kT);
  // These rows share the database but belong to another platform and another user. The second
  // reuses SKU s3, so marking by SKU alone would show up.
  ASSERT_TRUE(ig::ingest_snapshot(*db.pool, "u1", "tb", {item("t1", 100)}, kT, true));
  ASSERT_TRUE(ig::ingest_snapshot(*db.pool, "u2", "jd", {item("s3", 100)}, kT, true));
  db.exec("UPDATE price_items SET status = 'paused' WHERE sku_id = 's4' AND user_id = 'u1'");
  // s3 is absent here too, but an incomplete cart proves nothing about items it didn't show.
  auto out = ok({item("s1", 100), item("s2", 100)}, kT + 1, false);
  EXPECT_EQ(out.missing_marked, 0u);
  out = ok({item("s1", 100), item("s2", 100)}, kT + 2, true);
  // Only s3 is counted: s4 is absent as well, but paused by the user, and that status must not be
  // overwritten.
  EXPECT_EQ(out.missing_marked, 1u);
  EXPECT_EQ(db.column("SELECT sku_id || ':' || status FROM price_items WHERE user_id = 'u1' ORDER BY sku_id"),
            (std::vector<std::string>{"s1:active", "s2:active", "s3:missing", "s4:paused", "t1:active"}));
  EXPECT_EQ(db.scalar("SELECT status FROM price_items WHERE user_id = 'u2'"), "active");
  // Back in the cart: active again; paused stays paused.
  ok({item("s3", 100), item("s4", 100)}, kT + 3, false);
  EXPECT_EQ(db.scalar("SELECT status FROM price_items WHERE user_id = 'u1' AND sku_id = 's3'"), "active");
  EXPECT_EQ(db.scalar("SELECT status FROM price_items WHERE user_id = 'u1' AND sku_id = 's4'"), "paused");
}

// Target 10000, previous capture at `previous`, now 9900 (never a new low: the first capture was 9000).
TEST_F(Ingest, TargetBandEdges) {
  // The band reaches two percent above the target. A previous price of 10200 is already inside, so
  // reaching 9900 is no news; 10201 is outside and the crossing alerts. With no previous capture
  // at all, being under the target is enough.
  const struct {
    std::optional<std::int64_t> previous;
    bool alerts;
  } cases[] = {{10200, false}, {10201, true}, {9950, false}, {std::nullopt, true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string sku = "band" + std::to_string(n++);
    if (c.previous) {
      ok({item(sku, 9000)}, kT);
      ok({item(sku, *c.previous)}, kT + 10);
    } else {
      ok({item(sku, 9000)}, kT + 10);
      // Removes the history but keeps the item row, which gives a known item without a previous
      // capture.
      db.exec("DELETE FROM price_snapshots WHERE item_id = ?", {id_of(sku)});
    }
    db.exec("UPDATE price_items SET target_price_cents = 10000 WHERE sku_id = ?", {sku});
    // Not flagged complete, because the items of the earlier rounds are absent and would otherwise
    // be marked missing.
    auto out = ok({item(sku, 9900, "耳机")}, kT + 20, false);
    ASSERT_EQ(out.alerts.size(), c.alerts ? 1u : 0u) << sku;
    if (c.alerts) {
      EXPECT_EQ(out.alerts[0], (pm::patrol::AlertEvent{id_of(sku), "target_hit", "「耳机」已到目标价",
                                                       "当前 ¥99（目标 ¥100）", 9900}));
    }
  }
}

TEST_F(Ingest, HistoricLowBeatsTargetAndIsStored) {
  const std::string long_title = "一个名字非常非常长的商品标题超过了二十四个字符的限制呀呀";
  ok({item("s1", 2000)}, kT);
  db.exec("UPDATE price_items SET target_price_cents = 5000");
  // 1990 is below the earlier low of 2000 and far above a quarter of it, so it is stored and
  // alerts.
  auto out = ok({item("s1", 1990, long_title)}, kT + 1);
  ASSERT_EQ(out.alerts.size(), 1u);
  const auto a = out.alerts[0];
  EXPECT_EQ(a.alert_type, "historic_low");
  // The name in the alert is cut after 24 characters, counted as characters and not bytes.
  EXPECT_EQ(a.title, "「一个名字非常非常长的商品标题超过了二十四个字符的」创监控以来新低");
  EXPECT_EQ(a.body, "当前 ¥19.9（此前最低 ¥20）");
  EXPECT_EQ(item_col("s1", "title"), long_title);  // stored whole
  EXPECT_EQ(db.scalar("SELECT user_id || '|' || item_id || '|' || alert_type || '|' || body || '|' || price_cents || '|' "
                      "|| created_at || '|' || cloud_synced FROM price_alerts"),
            "u1|" + id_of("s1") + "|historic_low|当前 ¥19.9（此前最低 ¥20）|1990|1700000000001|0");
  // Equal to the low: no new low, but the target (previous 1990 is within the band of 5000) stays quiet.
  out = ok({item("s1", 1990)}, kT + 2);
  EXPECT_TRUE(out.alerts.empty());
  // Compares the exact text, so both the names and the order of the keys are fixed.
  EXPECT_EQ(pm::patrol::to_json(a).dump(), R"({"itemId":")" + id_of("s1") + R"(","alertType":"historic_low","title":")" +
                                                a.title + R"(","body":"当前 ¥19.9（此前最低 ¥20）","priceCents":1990})");
}

TEST_F(Ingest, PausedItemsGetSnapshotsButNoAlert) {
  ok({item("s1", 5000)}, kT);
  db.exec("UPDATE price_items SET status = 'paused'");
  // 1999 * 4 = 7996 is above 5000, so no hold gets in the way. It would be a new low, and the
  // pause alone keeps it quiet.
  auto out = ok({item("s1", 1999)}, kT + 1);
  EXPECT_TRUE(out.alerts.empty());
  EXPECT_EQ(snapshots("s1").size(), 2u);
  EXPECT_EQ(item_col("s1", "status"), "paused");
}

TEST_F(Ingest, DuplicateSkusAreReadInTurn) {
  // 2000 * 4 = 8000 is below the 10000 just stored by the first entry.
  auto out = ok({item("s1", 10000), item("s1", 2000)}, kT);
  // The second entry is compared with the price the first one stored: under a quarter, held.
  EXPECT_EQ(item_col("s1", "last_price_cents"), "10000");
  EXPECT_EQ(out.items_written, 2u);
  EXPECT_EQ(out.snapshots_written, 0u);  // the held SKU is skipped in the second pass altogether
}

TEST_F(Ingest, DatabaseErrorLeavesNothingBehind) {
  // The trigger fails the snapshot insert, when item rows may already have been written. That the
  // item table is empty afterwards shows both belong to one transaction.
  db.exec("CREATE TRIGGER fail_snap BEFORE INSERT ON price_snapshots BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto r = run({item("s1", 100), item("s2", 200)}, kT);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("disk says no"));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM price_items"), "0");
}

TEST(ShortId, FormAndKnownSuffixes) {
  // Zero input stays zero through the multiplication and the shift, which also shows that short
  // results are padded to six digits.
  EXPECT_EQ(ig::short_id_suffix(0, 0), "000000");
  // x = (n ^ k*golden) * murmur; x ^= x >> 33; six base-36 digits, least significant first.
  EXPECT_EQ(ig::short_id_suffix(1, 0), "64lxa6");
  EXPECT_EQ(ig::short_id_suffix(1700000000000000000ULL, 7), "erthn8");
  std::set<std::string> seen;
  // Many of these ids can fall in the same millisecond, where only the suffix tells them apart.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = ig::new_short_id();
    ASSERT_TRUE(std::regex_match(id, std::regex(R"(\d{13}-[0-9a-z]{6})"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Money, YuanTextsAndTitleCut) {
  // Trailing zeros are dropped and the point goes with them: 1990 gives 19.9 and 2000 gives 20.
  // The sign is kept.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1990, "19.9"}, {2000, "20"}, {1999, "19.99"}, {1, "0.01"}, {0, "0"}, {-250, "-2.5"}, {129900, "1299"}};
  for (const auto& [cents, text] : cases) EXPECT_EQ(ig::yuan_text(cents), text) << cents;
  // The emoji takes four bytes in UTF-8 but counts as one character and isn't split.
  EXPECT_EQ(ig::first_chars("ab😀cd", 3), "ab😀");
  EXPECT_EQ(ig::first_chars("ab", 24), "ab");
}

}  // namespace
