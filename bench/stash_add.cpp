// Adding a dropped batch of files to the stash, against the floor it is built on: the same canonicalisation
// and the same four statements per path, prepared once, inside one BEGIN IMMEDIATE transaction on a bare
// SQLite connection, side by side in one run on one database file. The stash adds the key folding, the row
// decoding and its pool around that. StashAdd/cache:0 is the stash with the connections' statement cache
// off, as the connection layer was before it: every statement prepared afresh.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "island/stash_path.hpp"
#include "island/stash_store.hpp"
#include "taskdata/db_location.hpp"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr int kFiles = 100;

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS island_stash (id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, path TEXT NOT NULL,"
    " path_key TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL, last_used_at INTEGER NOT NULL)";

struct Fixture {
  fs::path root;
  std::vector<std::string> paths;
  std::unique_ptr<framework::App> app;
  std::shared_ptr<db::Pool> pool;
  fs::path db_file;

  Fixture() {
    char pattern[] = "/tmp/qm-bench-stash-XXXXXX";
    root = fs::path(mkdtemp(pattern));
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
    unsetenv("QUILLMERE_E2E");
    fs::create_directories(root / "files");
    for (int i = 0; i < kFiles; ++i) {
      auto file = root / "files" / ("Dropped File " + std::to_string(i) + ".PDF");
      std::ofstream(file) << i;
      paths.push_back(file.string());
    }
    framework::AppContext ctx;
    ctx.product_name = "羽澜 Quillmere";
    ctx.identifier = "com.quillmere.app";
    ctx.package.name = ctx.product_name;
    ctx.package.version = "1.1.1";
    ctx.plugins = {{"sql", {{"preload", nlohmann::json::array()}}}};
    framework::Builder builder;
    builder.plugin("sql", framework::sql::facility());
    auto built = builder.build(std::move(ctx), framework::make_headless_backend());
    if (!built || !*built) return;
    app = std::make_unique<framework::App>(**built);
    auto key = quillmere::taskdata::db_connection_string(*app);
    if (!key) return;
    db_file = key->substr(7);
    auto loaded = app->state<framework::sql::DbInstances>()->load(*key, db_file, framework::sql::pool_options(true));
    if (!loaded) return;
    pool = *loaded;
    (void)pool->execute(kSchema);
  }
  ~Fixture() {
    if (pool) pool->close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void clear() { (void)pool->execute("DELETE FROM island_stash"); }

  // Opens the program's pool again with `cache` statements kept per connection.
  bool reopen(std::size_t cache) {
    auto key = quillmere::taskdata::db_connection_string(*app);
    if (!key) return false;
    auto instances = app->state<framework::sql::DbInstances>();
    pool.reset();
    instances->close(*key);
    auto options = framework::sql::pool_options(true);
    options.connection.statement_cache = cache;
    auto loaded = instances->load(*key, db_file, options);
    if (!loaded) return false;
    pool = *loaded;
    return true;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void StashAdd(benchmark::State& state) {
  auto& f = fixture();
  if (!f.pool) return state.SkipWithError("no database");
  if (!f.reopen(static_cast<std::size_t>(state.range(0)))) return state.SkipWithError("could not reopen the pool");
  auto clock = framework::system_clock();
  for (auto _ : state) {
    state.PauseTiming();
    f.clear();
    state.ResumeTiming();
    auto added = island::stash::stash_add(*f.app, f.paths, *clock);
    if (!added || added->size() != kFiles) return state.SkipWithError("stash_add failed");
    benchmark::DoNotOptimize(added);
  }
}

// The floor: realpath and the four statements per path, prepared once, on a connection of its own.
void BareStatements(benchmark::State& state) {
  auto& f = fixture();
  if (!f.pool) return state.SkipWithError("no database");
  sqlite3* db = nullptr;
  if (sqlite3_open(f.db_file.c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite3_open failed");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *lookup, *count, *upsert, *read_back;
  sqlite3_prepare_v2(db, "SELECT id FROM island_stash WHERE path_key = ?", -1, &lookup, nullptr);
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM island_stash", -1, &count, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO island_stash (id, kind, path, path_key, created_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(path_key) DO UPDATE SET last_used_at = excluded.last_used_at, kind = excluded.kind, "
                     "path = excluded.path",
                     -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, "SELECT id, kind, path, path_key, created_at, last_used_at FROM island_stash WHERE path_key = ?",
                     -1, &read_back, nullptr);
  static std::atomic<int> seq{0};
  for (auto _ : state) {
    state.PauseTiming();
    f.clear();
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& p : f.paths) {
      char resolved[PATH_MAX];
      if (!realpath(p.c_str(), resolved)) return state.SkipWithError("realpath failed");
      std::string key = resolved;  // the same length of work as the key, without the case folding
      for (char& c : key)
        if (c == '/') c = '\\';
      sqlite3_bind_text(lookup, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      bool found = sqlite3_step(lookup) == SQLITE_ROW;
      sqlite3_reset(lookup);
      if (!found) {
        sqlite3_step(count);
        benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
        sqlite3_reset(count);
      }
      std::error_code ec;
      const char* kind = fs::is_directory(resolved, ec) ? "folder" : "file";
      std::string id = std::to_string(seq++);
      sqlite3_bind_text(upsert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 2, kind, -1, SQLITE_STATIC);
      sqlite3_bind_text(upsert, 3, resolved, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 4, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(upsert, 5, 1);
      sqlite3_bind_int64(upsert, 6, 1);
      if (sqlite3_step(upsert) != SQLITE_DONE) return state.SkipWithError("upsert failed");
      sqlite3_reset(upsert);
      sqlite3_bind_text(read_back, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(read_back) != SQLITE_ROW) return state.SkipWithError("read-back failed");
      for (int c = 0; c < 4; ++c) benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(read_back, c))));
      sqlite3_reset(read_back);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (auto* st : {lookup, count, upsert, read_back}) sqlite3_finalize(st);
  sqlite3_close(db);
}

BENCHMARK(BareStatements)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(StashAdd)
    ->ArgName("cache")
    ->Arg(0)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
