// The price monitor's two heavy steps on a cart of 200 items: reading the snapshot payload (with a
// 150 000-character raw sample) beside a plain parse of the same text by the JSON library, and the
// ingest of the cart into a database file beside the same number of bare inserts in one transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "price_monitor/ingest.hpp"
#include "price_monitor/payload.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr int kItems = 200;

std::string payload_text() {
  std::string items;
  for (int i = 0; i < kItems; ++i)
    items += fmt::format(R"({}{{"skuId":"sku{}","title":"商品名称 {} 的一个较长标题","priceCents":{},)"
                         R"("couponPriceCents":{},"couponDesc":"满减","presaleSuspect":false,"imageUrl":"https://img/{}.jpg"}})",
                         i ? "," : "", i, i, 10000 + i, 9000 + i, i);
  return fmt::format(R"({{"platform":"jd","patrolId":"patrol-1-1","isTop":true,"mode":"patrol","pageUrl":"https://cart/",)"
                     R"("capturedAt":1700000000000,"loginOk":true,"items":[{}],"rawSample":"{}","rawUrls":["a","b"]}})",
                     items, std::string(150000, 'x'));
}

void BareJsonParse(benchmark::State& state) {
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

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<db::Pool> fresh_db(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto pool = db::Pool::open(dir / "bench.db");
  if (!pool) return nullptr;
  (void)(*pool)->execute(
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT, applied_at INTEGER);"
      "CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER)");
  (void)(*pool)->execute(read_file(fs::path(QUILLMERE_SOURCE_DIR) / "frontend/migrations/0005_price_monitor.sql"));
  return *pool;
}

std::vector<price_monitor::CapturedItem> cart(int round) {
  std::vector<price_monitor::CapturedItem> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back({fmt::format("sku{}", i), "商品", 10000 - round - i, std::nullopt, std::nullopt, false, std::nullopt});
  return items;
}

void BareInsertsInOneTransaction(benchmark::State& state) {
  auto pool = fresh_db(fs::temp_directory_path() / "quillmere-bench-bare");
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto done = pool->transaction([&](db::Connection& c) -> Status {
      // As many statements as the ingest runs per item: a look-up, an upsert, a re-read, two minimum
      // queries and a snapshot insert.
      for (int i = 0; i < kItems; ++i) {
        for (int q = 0; q < 5; ++q) (void)c.query_one("SELECT ?", {std::int64_t{i}});
        if (auto r = c.execute("INSERT INTO price_snapshots (id, price_cents) VALUES (?, ?)",
                               {fmt::format("{}-{}", round, i), std::int64_t{i}});
            !r)
          return fail(r.error());
      }
      return {};
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
  pool->close();
}

void IngestCart(benchmark::State& state) {
  auto pool = fresh_db(fs::temp_directory_path() / "quillmere-bench-ingest");
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto out = price_monitor::ingest::ingest_snapshot(*pool, "local", "jd", cart(round), 1700000000000 + round, true);
    if (!out) state.SkipWithError(out.error().c_str());
  }
  pool->close();
}

BENCHMARK(BareJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotPayloadRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BareInsertsInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(IngestCart)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
