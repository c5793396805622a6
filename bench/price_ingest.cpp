// The price monitor's two heavy steps on a cart of 200 items: reading the snapshot payload (with a
// 150 000-character raw sample) beside a plain parse of the same text by the JSON library, and the
// ingest of the cart into a database file whose items have 0, 365 or 3,650 earlier snapshots each.
// The ingest runs as it is (new:1) and as it was (new:0: every statement prepared afresh, and the
// history indexes of price_snapshots as the price monitor's own migration left them), beside its floor:
// the same statements on a bare SQLite connection, prepared once, on a database like new:1's.
//
//   build/bench/bench_price_ingest [--benchmark_filter=Ingest]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "db/pool.hpp"
#include "price_monitor/ingest.hpp"
#include "price_monitor/payload.hpp"
#include "support/fixture_db.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// Two pairs of benchmarks share one cart size: payload reading against a bare parse, and ingest
// against its SQL floor. For the second pair make_database builds a file with the wanted history,
// cart supplies ever lower prices, and each iteration stores one round at a later time. Rounds
// therefore add to the same database, and both sides must see the same history, prices and times
// for their figures to compare. The payload, the fixture rows and the placeholders of the missing
// marking all follow this constant.
constexpr int kItems = 200;

std::string payload_text() {
  std::string items;
  // Doubled braces are literal braces to fmt. The comma goes before every item but the first, so
  // the array stays valid JSON; item 3 gets sku3, price 10003 and coupon price 9003.
  for (int i = 0; i < kItems; ++i)
    items += fmt::format(R"({}{{"skuId":"sku{}","title":"商品名称 {} 的一个较长标题","priceCents":{},)"
                         R"("couponPriceCents":{},"couponDesc":"满减","presaleSuspect":false,"imageUrl":"https://img/{}.jpg"}})",
                         i ? "," : "", i, i, 10000 + i, 9000 + i, i);
  return fmt::format(R"({{"platform":"jd","patrolId":"patrol-1-1","isTop":true,"mode":"patrol","pageUrl":"https://cart/",)"
                     R"("capturedAt":1700000000000,"loginOk":true,"items":[{}],"rawSample":"{}","rawUrls":["a","b"]}})",
                     items, std::string(150000, 'x'));
}

void BareJsonParse(benchmark::State& state) {
  // The text is built before the loop, so only the parse is timed; SnapshotPayloadRead does the
  // same with the same text.
  const std::string text = payload_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

void SnapshotPayloadRead(benchmark::State& state) {
  const std::string text = payload_text();
  for (auto _ : state) {
    auto p = price_monitor::parse_snapshot_payload(text);
    if (!p) state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p);
  }
}

// Milliseconds, as are all times here: 24 * 3600 * 1000.
constexpr std::int64_t kDay = 86400000;
// The dividing point in time: fixture history lies whole days before it, and round n is captured n
// milliseconds after it.
constexpr std::int64_t kFirstRound = 1700000000000;

struct DbCloser {
  // Unlike sqlite3_close, the v2 form accepts a connection with unfinalized statements and frees
  // it once the last of them is gone.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// A database of every migration whose 200 items have `history` daily snapshots each before the first
// round; `current` 0 puts back price_snapshots' indexes as they were before the history indexes.
fs::path make_database(int history, bool current, const std::string& name) {
  // The process id keeps the files of two simultaneous runs apart.
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillmere-bench-ingest-{}", getpid());
  fs::create_directories(dir);
  const fs::path path = dir / (name + ".db");
  // The side files go too, since a leftover write-ahead log does not belong to the new database. A
  // repeated run under the same name thus starts without the earlier rounds' rows.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  if (auto made = testing::make_fixture_db(path); !made) {
    std::fprintf(stderr, "fixture: %s\n", made.error().c_str());
    std::exit(1);
  }
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  // SQLite normally hands back a handle even when opening fails, so ownership is taken without
  // looking at the result.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  auto exec = [&](const std::string& sql) {
    // Any failure ends the process, because timings on a half-built database would mean nothing.
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db.get()));
      std::exit(1);
    }
  };
  if (!current)
    exec("DROP INDEX price_snapshots_item_price; DROP INDEX price_snapshots_item;"
         "CREATE INDEX price_snapshots_item ON price_snapshots (item_id, captured_at)");
  // One transaction covers all inserts. With 3650 days of history that is 730000 snapshots, and a
  // commit for each would make the setup very slow.
  exec("BEGIN");
  sqlite3_stmt *item = nullptr, *snapshot = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "INSERT INTO price_items (id, user_id, platform, sku_id, title, status, last_price_cents, "
                     "last_checked_at, created_at, updated_at, cloud_synced) VALUES (?, 'local', 'jd', ?, '商品', "
                     "'active', 12000, ?, ?, ?, 0)",
                     -1, &item, nullptr);
  sqlite3_prepare_v2(db.get(),
                     "INSERT INTO price_snapshots (id, user_id, item_id, price_cents, price_type, coupon_desc, "
                     "captured_at, created_at, updated_at, cloud_synced) VALUES (?, 'local', ?, ?, 'cart', NULL, ?, "
                     "?, ?, 0)",
                     -1, &snapshot, nullptr);
  // The fixed seed gives every database the same price sequence for the same history, from run to
  // run.
  std::mt19937_64 rng(5);
  for (int i = 0; i < kItems; ++i) {
    const std::string id = fmt::format("item{}", i), sku = fmt::format("sku{}", i);
    sqlite3_bind_text(item, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(item, 2, sku.c_str(), -1, SQLITE_TRANSIENT);
    for (int c = 3; c <= 5; ++c) sqlite3_bind_int64(item, c, kFirstRound - kDay);
    sqlite3_step(item);
    // A statement must be reset before its parameters can be bound again. The bindings survive the
    // reset, but each pass overwrites all of them.
    sqlite3_reset(item);
    for (int h = 0; h < history; ++h) {
      const std::string sid = fmt::format("hist-{}-{}", i, h);
      // h = 0 is one day before the first round and h = 364 is 365 days before it, so no fixture
      // snapshot shares a time with a round.
      const std::int64_t at = kFirstRound - (h + 1) * kDay;
      sqlite3_bind_text(snapshot, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(snapshot, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      // Prices run from 10000 to 14999, above the highest cart price of 9999 in round 1, so the
      // first round is already a new low where history exists.
      sqlite3_bind_int64(snapshot, 3, 10000 + static_cast<std::int64_t>(rng() % 5000));
      for (int c = 4; c <= 6; ++c) sqlite3_bind_int64(snapshot, c, at);
      sqlite3_step(snapshot);
      sqlite3_reset(snapshot);
    }
  }
  sqlite3_finalize(item);
  sqlite3_finalize(snapshot);
  exec("COMMIT");
  return path;
}

// Every round is cheaper than the last, so each item's price is a new low and the ingest writes an alert.
std::vector<price_monitor::CapturedItem> cart(int round) {
  // Round 1 runs from 9999 for item 0 down to 9800 for item 199; round 2 is one cent lower
  // throughout.
  std::vector<price_monitor::CapturedItem> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back({fmt::format("sku{}", i), "商品", 10000 - round - i, std::nullopt, std::nullopt, false, std::nullopt});
  return items;
}

void IngestCart(benchmark::State& state) {
  const int history = static_cast<int>(state.range(0));
  const bool current = state.range(1) == 1;
  db::PoolOptions options;
  // A cache size of 0 makes the connection prepare each statement anew; otherwise the default size
  // applies.
  options.connection.statement_cache = current ? db::ConnectionOptions{}.statement_cache : 0;
  auto pool = db::Pool::open(make_database(history, current, fmt::format("ingest-{}-{}", history, current)), options);
  if (!pool) return state.SkipWithError(pool.error().c_str());
  // Counts across iterations, since a repeated round would bring neither a lower price nor a later
  // capture time.
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto out = price_monitor::ingest::ingest_snapshot(**pool, "local", "jd", cart(round), kFirstRound + round, true);
    if (!out) return state.SkipWithError(out.error().c_str());
  }
  (*pool)->close();
}

// The floor: the statements the ingest runs for such a cart (per item a look-up and an upsert; the missing
// marking; per item the re-read, the lowest and the last earlier price, the snapshot and the alert), each
// prepared once, in one transaction, with ids of the ingest's form.
void IngestFloor(benchmark::State& state) {
  const int history = static_cast<int>(state.range(0));
  const fs::path path = make_database(history, true, fmt::format("floor-{}", history));
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  // The order matters: st[0] to st[6] below are these texts by position, and the bind numbers
  // follow their question marks.
  const char* texts[] = {
      "SELECT last_price_cents FROM price_items WHERE user_id = ? AND platform = ? AND sku_id = ?",
      "INSERT INTO price_items (id, user_id, platform, sku_id, title, image_url, status, last_price_cents, "
      "last_checked_at, created_at, updated_at, cloud_synced) VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, 0) "
      "ON CONFLICT(platform, sku_id, user_id) DO UPDATE SET title = COALESCE(NULLIF(excluded.title, ''), "
      "price_items.title), image_url = COALESCE(excluded.image_url, price_items.image_url), status = CASE WHEN "
      "price_items.status = 'paused' THEN 'paused' ELSE 'active' END, last_price_cents = excluded.last_price_cents, "
      "last_checked_at = excluded.last_checked_at, updated_at = excluded.updated_at, cloud_synced = 0",
      "SELECT id, target_price_cents, title, status FROM price_items WHERE user_id = ? AND platform = ? AND sku_id = ?",
      "SELECT MIN(price_cents) FROM price_snapshots WHERE item_id = ? AND captured_at < ?",
      "SELECT MIN(price_cents) FROM price_snapshots WHERE item_id = ? AND captured_at = (SELECT MAX(captured_at) "
      "FROM price_snapshots WHERE item_id = ? AND captured_at < ?)",
      "INSERT INTO price_snapshots (id, user_id, item_id, price_cents, price_type, coupon_desc, captured_at, "
      "created_at, updated_at, cloud_synced) VALUES (?, ?, ?, ?, 'cart', NULL, ?, ?, ?, 0)",
      "INSERT INTO price_alerts (id, user_id, item_id, alert_type, title, body, price_cents, created_at, updated_at, "
      "cloud_synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
  };
  std::string missing = "UPDATE price_items SET status = 'missing', updated_at = ?, cloud_synced = 0 WHERE user_id = ? "
                        "AND platform = ? AND status = 'active' AND sku_id NOT IN (";
  // Three parameters come before the list, so the 200 SKUs take positions 4 to 203.
  for (int i = 0; i < kItems; ++i) missing += i ? ",?" : "?";
  missing += ")";
  std::vector<sqlite3_stmt*> st;
  for (const char* text : texts) {
    sqlite3_stmt* one = nullptr;
    sqlite3_prepare_v2(db.get(), text, -1, &one, nullptr);
    st.push_back(one);
  }
  sqlite3_stmt* mark = nullptr;
  sqlite3_prepare_v2(db.get(), missing.c_str(), -1, &mark, nullptr);
  auto text = [](sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); };
  // Steps through all rows and drops them, then resets, which leaves the statement ready for new
  // bindings.
  auto run = [](sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  };
  const std::string user = "local", platform = "jd";
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::int64_t at = kFirstRound + round;
    const auto items = cart(round);
    // Takes the write lock at the start instead of at the first write after the look-up.
    sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& item : items) {
      text(st[0], 1, user), text(st[0], 2, platform), text(st[0], 3, item.sku_id);
      run(st[0]);
      // Used only when the row is new. On a conflict the upsert leaves the stored id alone, which
      // is why the second loop reads the id back.
      const std::string id = price_monitor::ingest::new_short_id();
      text(st[1], 1, id), text(st[1], 2, user), text(st[1], 3, platform), text(st[1], 4, item.sku_id);
      // The null image makes COALESCE keep whatever image the row already has.
      text(st[1], 5, item.title), sqlite3_bind_null(st[1], 6), sqlite3_bind_int64(st[1], 7, item.price_cents);
      for (int c = 8; c <= 10; ++c) sqlite3_bind_int64(st[1], c, at);
      run(st[1]);
    }
    // The cart holds every SKU of the fixture, so no row is marked, but the NOT IN test is still
    // paid for.
    sqlite3_bind_int64(mark, 1, at), text(mark, 2, user), text(mark, 3, platform);
    for (int i = 0; i < kItems; ++i) text(mark, 4 + i, items[static_cast<std::size_t>(i)].sku_id);
    run(mark);
    for (const auto& item : items) {
      text(st[2], 1, user), text(st[2], 2, platform), text(st[2], 3, item.sku_id);
      if (sqlite3_step(st[2]) != SQLITE_ROW) return state.SkipWithError("item missing");
      // The column pointers die at the reset, so both texts are copied first.
      const std::string item_id = reinterpret_cast<const char*>(sqlite3_column_text(st[2], 0));
      const std::string title = reinterpret_cast<const char*>(sqlite3_column_text(st[2], 2));
      sqlite3_reset(st[2]);
      text(st[3], 1, item_id), sqlite3_bind_int64(st[3], 2, at);
      sqlite3_step(st[3]);
      // MIN over no rows yields one row holding NULL, which reads as 0.
      const std::int64_t lowest = sqlite3_column_int64(st[3], 0);
      sqlite3_reset(st[3]);
      text(st[4], 1, item_id), text(st[4], 2, item_id), sqlite3_bind_int64(st[4], 3, at);
      // The last earlier price is fetched for its cost alone; its value is not used.
      run(st[4]);
      text(st[5], 1, price_monitor::ingest::new_short_id()), text(st[5], 2, user), text(st[5], 3, item_id);
      sqlite3_bind_int64(st[5], 4, item.price_cents);
      for (int c = 5; c <= 7; ++c) sqlite3_bind_int64(st[5], c, at);
      run(st[5]);
      // With no history, round 1 finds 0 and writes no alert; in round 2 item 0 has 9998 against
      // 9999 and gets one, shown as 99.98 and 99.99.
      if (lowest > 0 && item.price_cents < lowest) {
        text(st[6], 1, price_monitor::ingest::new_short_id()), text(st[6], 2, user), text(st[6], 3, item_id);
        text(st[6], 4, "historic_low"), text(st[6], 5, fmt::format("「{}」创监控以来新低", title));
        text(st[6], 6, fmt::format("当前 ¥{}（此前最低 ¥{}）", item.price_cents / 100.0, lowest / 100.0));
        sqlite3_bind_int64(st[6], 7, item.price_cents), sqlite3_bind_int64(st[6], 8, at), sqlite3_bind_int64(st[6], 9, at);
        run(st[6]);
      }
    }
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return state.SkipWithError(sqlite3_errmsg(db.get()));
  }
  // Statements are finalized before the connection's owner closes it at the end of the function.
  for (auto* one : st) sqlite3_finalize(one);
  sqlite3_finalize(mark);
}

BENCHMARK(BareJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotPayloadRead)->Unit(benchmark::kMillisecond);
// The fixed count makes each variant grow its database equally, by 30 rounds of 200 snapshots; a
// count chosen by the library would give faster variants more rows.
BENCHMARK(IngestFloor)->ArgName("history")->Arg(0)->Arg(365)->Arg(3650)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(IngestCart)
    ->ArgNames({"history", "new"})
    ->ArgsProduct({{0, 365, 3650}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
