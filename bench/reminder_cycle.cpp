// One reminder cycle's database work with nothing due (current user, lead time, stale marking, due
// query) on task databases of 1k, 10k and 100k nodes, beside the single due statement the service ran
// before the reminder moment was indexed; the same cycle at 100k nodes with 0, 100k and 400k more past,
// never reminded nodes of finished tasks (two thirds with their own lead), as it is and as it was before
// the due query read the moment from the watch and before the stale marking read the watch; the marking
// of a cycle's due nodes, one transaction against one autocommit update per node; and what the watch's
// triggers add to the writes of nodes and tasks.
//
//   build/bench/bench_reminder_cycle [--benchmark_repetitions=5] [--benchmark_filter=Stale]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "support/fixture_db.hpp"
#include "support/reminder_reference.hpp"
#include "taskdata/reminder.hpp"

namespace db = quillmere::db;
namespace rm = quillmere::taskdata::reminder;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kNow = 1767225600000;


// A database of `nodes` nodes over nodes/10 tasks: 62 % future reminders (a third with their own lead),
// 2 % due now, the rest past and reminded, of finished tasks, or deleted. `due_marked` leaves the due
// ones already reminded, so a cycle finds nothing due.
std::shared_ptr<db::Pool> make_database(int nodes, bool due_marked, const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("qm-bench-reminder-{}", getpid());
  fs::create_directories(dir);
  const fs::path path = dir / (name + ".db");
  fs::remove(path);
  fs::remove(fs::path(path.string() + "-wal"));
  fs::remove(fs::path(path.string() + "-shm"));
  if (auto made = quillmere::testing::make_fixture_db(path); !made) {
    std::fprintf(stderr, "fixture: %s\n", made.error().c_str());
    std::exit(1);
  }
  auto pool = db::Pool::open(path);
  if (!pool) std::exit(1);
  std::mt19937_64 rng(42);
  auto filled = (*pool)->transaction([&](db::Connection& c) -> quillmere::Status {
    const int tasks = std::max(1, nodes / 10);
    for (int t = 0; t < tasks; ++t) {
      const bool done = t % 10 == 9;
      if (auto r = c.execute("INSERT INTO tasks (id, user_id, title, status) VALUES (?, 'local', ?, ?)",
                             {fmt::format("t{}", t), fmt::format("task {}", t),
                              std::string(done ? "done" : "pending")});
          !r)
        return quillmere::fail(r.error());
    }
    for (int n = 0; n < nodes; ++n) {
      const int kind = static_cast<int>(rng() % 100);
      std::int64_t time = kNow;
      std::int64_t reminded = 0, deleted = 0;
      db::Value lead = nullptr;
      int task = static_cast<int>(rng() % tasks);
      if (kind < 62) {  // future, up to a year ahead
        time = kNow + kDay + static_cast<std::int64_t>(rng() % (365 * kDay));
        if (rng() % 3 == 0) lead = static_cast<std::int64_t>(rng() % 1440);
      } else if (kind < 64) {  // due now
        time = kNow + static_cast<std::int64_t>(rng() % (10 * kMinute));
        reminded = due_marked ? 1 : 0;
        task -= task % 10;  // a pending task
      } else if (kind < 88) {  // past and reminded
        time = kNow - static_cast<std::int64_t>(rng() % (365 * kDay));
        reminded = 1;
      } else if (kind < 94) {  // of a finished task, never reminded
        time = kNow - static_cast<std::int64_t>(rng() % (365 * kDay));
        task = task - task % 10 + 9 < tasks ? task - task % 10 + 9 : task;
      } else {
        time = kNow + static_cast<std::int64_t>(rng() % (365 * kDay)) - 180 * kDay;
        deleted = 1;
      }
      if (auto r = c.execute("INSERT INTO nodes (id, task_id, user_id, node_type, node_time, has_time, "
                             "notify_minutes_before, reminded, deleted) VALUES (?, ?, 'local', 'deadline', ?, 1, "
                             "?, ?, ?)",
                             {fmt::format("n{}", n), fmt::format("t{}", task), time, lead, reminded, deleted});
          !r)
        return quillmere::fail(r.error());
    }
    return {};
  });
  if (!filled) {
    std::fprintf(stderr, "fill: %s\n", filled.error().c_str());
    std::exit(1);
  }
  (void)(*pool)->execute("ANALYZE");
  return *pool;
}

// Adds `count` nodes of finished tasks (ten to a task), all in the past beyond the stale window and never
// reminded: the deadlines of tasks done early, which no cycle will ever remind or mark. Two thirds carry
// their own lead (15, 30 or 60 minutes), as the reminders their users set.
void add_never_due(db::Pool& pool, int count) {
  const std::int64_t leads[] = {15, 30, 60};
  std::mt19937_64 rng(7);
  auto added = pool.transaction([&](db::Connection& c) -> quillmere::Status {
    for (int t = 0; t < count / 10; ++t)
      if (auto r = c.execute("INSERT INTO tasks (id, user_id, title, status) VALUES (?, 'local', ?, 'done')",
                             {fmt::format("done{}", t), fmt::format("finished {}", t)});
          !r)
        return quillmere::fail(r.error());
    for (int n = 0; n < count; ++n)
      if (auto r = c.execute("INSERT INTO nodes (id, task_id, user_id, node_type, node_time, has_time, "
                             "notify_minutes_before, reminded, deleted) VALUES (?, ?, 'local', 'deadline', ?, 1, ?, 0, 0)",
                             {fmt::format("past{}", n), fmt::format("done{}", n / 10),
                              kNow - kDay - 1 - static_cast<std::int64_t>(rng() % (3 * 365 * kDay)),
                              n % 3 == 0 ? db::Value(nullptr) : db::Value(leads[rng() % 3])});
          !r)
        return quillmere::fail(r.error());
    return {};
  });
  if (!added) {
    std::fprintf(stderr, "never due: %s\n", added.error().c_str());
    std::exit(1);
  }
  (void)pool.execute("ANALYZE");
}

db::Pool& database_beside_old(int never_due) {
  static std::map<int, std::shared_ptr<db::Pool>> made;
  auto& pool = made[never_due];
  if (!pool) {
    pool = make_database(100000, true, fmt::format("never-due-{}", never_due));
    add_never_due(*pool, never_due);
  }
  return *pool;
}

db::Pool& database(int nodes) {
  static std::map<int, std::shared_ptr<db::Pool>> made;
  auto& pool = made[nodes];
  if (!pool) pool = make_database(nodes, true, fmt::format("idle-{}", nodes));
  return *pool;
}

void CycleNothingDue(benchmark::State& state) {
  db::Pool& pool = database(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto user = rm::load_current_user_id(pool);
    auto lead = rm::load_advance_minutes(pool, *user);
    auto watch = rm::read_watch(pool);
    if (!watch) state.SkipWithError("no watch");
    auto stale = rm::mark_stale_nodes(pool, *user, kNow, *watch);
    auto due = rm::query_due_nodes(pool, *user, kNow, *lead, *watch);
    if (!due || !due->empty() || !stale) state.SkipWithError("unexpected cycle result");
    benchmark::DoNotOptimize(due);
  }
}

// The reference: the same cycle with the single due statement.
void CycleNothingDueSingleStatement(benchmark::State& state) {
  db::Pool& pool = database(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto user = rm::load_current_user_id(pool);
    auto lead = rm::load_advance_minutes(pool, *user);
    auto stale = rm::mark_stale_nodes(pool, *user, kNow);
    auto rows = pool.query(quillmere::testing::kSingleDueStatement, {*user, *user, kNow, *lead, kNow});
    if (!rows || !rows->empty() || !stale) state.SkipWithError("unexpected cycle result");
    benchmark::DoNotOptimize(rows);
  }
}

// A whole cycle with nothing due beside old nodes, as the service runs it (one look at the watch for both
// statements): "stage" 2 as it is; 1 with the due query's half for nodes with their own lead read from
// nodes_remind_at instead of the watch's moment, as before the moment was in the watch; 0 likewise and
// with the single stale statement the service ran before the watch (one UPDATE over every past
// unreminded node, under the write lock) in place of mark_stale_nodes.
void CycleBesideNeverDueNodes(benchmark::State& state) {
  db::Pool& pool = database_beside_old(static_cast<int>(state.range(0)));
  const auto stage = state.range(1);
  for (auto _ : state) {
    auto user = rm::load_current_user_id(pool);
    auto lead = rm::load_advance_minutes(pool, *user);
    auto watch = rm::read_watch(pool);
    if (!watch) state.SkipWithError("no watch");
    if (stage < 2) watch->moment = false;
    std::int64_t marked = -1;
    if (stage > 0) {
      auto stale = rm::mark_stale_nodes(pool, *user, kNow, *watch);
      if (stale) marked = *stale;
    } else {
      auto stale = pool.execute(quillmere::testing::kSingleStaleStatement, {kNow, *user, *user, kNow});
      if (stale) marked = stale->rows_affected;
    }
    auto due = rm::query_due_nodes(pool, *user, kNow, *lead, *watch);
    if (!due || !due->empty() || marked != 0) state.SkipWithError("unexpected cycle result");
    benchmark::DoNotOptimize(due);
  }
}

// Marking every due node of a 100k database (about 2,000), then clearing the marks outside the timing.
void MarkDue(benchmark::State& state) {
  static auto pool = make_database(100000, false, "due");
  const bool one_transaction = state.range(0) == 1;
  auto due = rm::query_due_nodes(*pool, "local", kNow, 15);
  if (!due) state.SkipWithError("no due nodes");
  for (auto _ : state) {
    if (one_transaction) {
      rm::mark_reminded(*pool, *due, kNow, [](std::string_view) {});
    } else {
      for (const auto& row : *due)
        (void)pool->execute("UPDATE nodes SET reminded = 1, updated_at = ? WHERE id = ?", {kNow, row.id});
    }
    state.PauseTiming();
    (void)pool->execute("UPDATE nodes SET reminded = 0 WHERE updated_at = ?", {kNow});
    state.ResumeTiming();
  }
  state.counters["due_nodes"] = static_cast<double>(due ? due->size() : 0);
}

// The writes the watch's triggers follow, in one transaction on a 100k database: 100 nodes added to
// pending tasks (two thirds with their own lead), their leads changed, 100 tasks (about ten nodes each)
// finished and reopened, the 100 nodes deleted; "watch" 0 on the same database with the triggers dropped.
void WatchedWrites(benchmark::State& state) {
  const bool watched = state.range(0) == 1;
  static std::map<bool, std::shared_ptr<db::Pool>> made;
  auto& pool = made[watched];
  if (!pool) {
    pool = make_database(100000, true, fmt::format("writes-{}", watched ? 1 : 0));
    if (!watched)
      for (const char* name : {"node_insert", "node_update", "node_delete", "task_insert", "task_update",
                               "task_delete"})
        (void)pool->execute(fmt::format("DROP TRIGGER reminder_watch_{}", name));
  }
  for (auto _ : state) {
    auto done = pool->transaction([&](db::Connection& c) -> quillmere::Status {
      for (int n = 0; n < 100; ++n)
        if (auto r = c.execute("INSERT INTO nodes (id, task_id, user_id, node_type, node_time, has_time, "
                               "notify_minutes_before) VALUES (?, ?, 'local', 'deadline', ?, 1, ?)",
                               {fmt::format("w{}", n), fmt::format("t{}", n * 10), kNow + kDay,
                                n % 3 == 0 ? db::Value(nullptr) : db::Value(std::int64_t{30})});
            !r)
          return quillmere::fail(r.error());
      for (int n = 0; n < 100; ++n)
        if (auto r = c.execute("UPDATE nodes SET notify_minutes_before = ? WHERE id = ?",
                               {n % 3 == 1 ? db::Value(nullptr) : db::Value(std::int64_t{60}), fmt::format("w{}", n)});
            !r)
          return quillmere::fail(r.error());
      for (const char* status : {"done", "pending"})
        for (int t = 0; t < 100; ++t)
          if (auto r = c.execute("UPDATE tasks SET status = ? WHERE id = ?",
                                 {std::string(status), fmt::format("t{}", t * 10)});
              !r)
            return quillmere::fail(r.error());
      if (auto r = c.execute("DELETE FROM nodes WHERE id LIKE 'w%'"); !r) return quillmere::fail(r.error());
      return {};
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
}

BENCHMARK(CycleNothingDue)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(CycleNothingDueSingleStatement)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(CycleBesideNeverDueNodes)
    ->ArgNames({"never_due", "stage"})
    ->ArgsProduct({{0, 100000, 400000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MarkDue)->ArgName("one_transaction")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(WatchedWrites)->ArgName("watch")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
