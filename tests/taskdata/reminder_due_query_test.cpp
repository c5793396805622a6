// The reminder service's due query against the single statement it replaces: on random databases the
// same rows in the same order, with times on every boundary; both halves reading an index range; and
// the marking of a cycle's due nodes in one transaction. Likewise the stale marking against the one
// statement it replaces: the same rows marked, by index reads, and the write lock only when it marks; and
// the watch the marking reads, exact after any mix of writes to nodes and tasks.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "db/temp_dir.hpp"
#include "support/fixture_db.hpp"
#include "support/reminder_reference.hpp"
#include "taskdata/reminder.hpp"

namespace db = quillmere::db;
namespace rm = quillmere::reminder;

namespace {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kNow = 1714528800000;

class DueQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quillmere::testing::make_fixture_db(dir_ / "quillmere.db"));
    auto pool = db::Pool::open(dir_ / "quillmere.db");
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    // Thousands of small rewrites: durability does not matter here, time does.
    ASSERT_TRUE(pool_->execute("PRAGMA synchronous = OFF"));
  }

  static db::Value maybe(const std::optional<std::int64_t>& v) { return v ? db::Value(*v) : db::Value(nullptr); }

  // A random database of a few tasks and nodes whose times and leads sit on and around every boundary
  // of the due window at `now` with the user's `advance`.
  void fill(std::mt19937_64& rng, std::int64_t now, std::int64_t advance) {
    auto pick = [&](auto const& options) { return options[rng() % options.size()]; };
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    auto user = [&]() -> db::Value {
      static const std::vector<std::optional<std::string>> users{std::string("local"), std::string("local"),
                                                                 std::string("other"), std::nullopt};
      auto u = users[rng() % users.size()];
      return u ? db::Value(*u) : db::Value(nullptr);
    };
    auto status = pool_->transaction([&](db::Connection& c) -> quillmere::Status {
      for (const char* table : {"nodes", "tasks"})
        if (auto r = c.execute(fmt::format("DELETE FROM {}", table)); !r) return quillmere::fail(r.error());
      const int tasks = 1 + static_cast<int>(rng() % 6);
      for (int t = 0; t < tasks; ++t) {
        const std::vector<std::string> statuses{"pending", "pending", "pending", "done"};
        auto r = c.execute("INSERT INTO tasks (id, user_id, title, status, deleted_at) VALUES (?, ?, ?, ?, ?)",
                           {fmt::format("t{}", t), user(),
                            fmt::format("task {}", t), pick(statuses),
                            chance(10) ? db::Value(std::int64_t{1}) : db::Value(nullptr)});
        if (!r) return quillmere::fail(r.error());
      }
      const int nodes = static_cast<int>(rng() % 40);
      for (int n = 0; n < nodes; ++n) {
        const std::vector<std::optional<std::int64_t>> leads{std::nullopt, std::nullopt, std::nullopt, -1, 0, 5,
                                                             15, -5, 1440, 10080,
                                                             static_cast<std::int64_t>(rng() % 5000) - 100};
        const std::optional<std::int64_t> lead = pick(leads);
        const std::int64_t effective = lead ? *lead : advance;
        // Offsets from now: the stale edge, the reminder moment's edge, and anywhere within weeks.
        const std::vector<std::int64_t> offsets{-kDay,
                                                -kDay + 1,
                                                -kDay - 1,
                                                0,
                                                effective * kMinute,
                                                effective * kMinute + 1,
                                                effective * kMinute - 1,
                                                advance * kMinute,
                                                advance * kMinute + 1,
                                                static_cast<std::int64_t>(rng() % (60 * kDay)) - 30 * kDay,
                                                static_cast<std::int64_t>(rng() % (2 * kDay)) - kDay};
        const std::vector<std::optional<std::int64_t>> has_times{std::nullopt, 1, 1, 0};
        std::optional<std::int64_t> time = now + pick(offsets);
        if (chance(3)) time.reset();
        // Equal times on different nodes test the tie order.
        if (chance(15)) time = now;
        auto r = c.execute(
            "INSERT INTO nodes (id, task_id, user_id, node_type, node_time, has_time, notify_minutes_before, "
            "reminded, deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {fmt::format("n{:03}-{}", static_cast<int>(rng() % 1000), n),
             fmt::format("t{}", static_cast<int>(rng() % (tasks + 1))),
             user(), std::string("deadline"), maybe(time),
             maybe(pick(has_times)), maybe(lead), std::int64_t{chance(20) ? 1 : 0},
             std::int64_t{chance(10) ? 1 : 0}});
        if (!r) return quillmere::fail(r.error());
      }
      return {};
    });
    ASSERT_TRUE(status) << status.error();
  }

  std::vector<std::string> single_statement(std::int64_t now, std::int64_t advance) {
    auto rows = pool_->query(quillmere::testing::kSingleDueStatement,
                             {std::string("local"), std::string("local"), now, advance, now});
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    if (rows)
      for (const auto& row : *rows) ids.push_back(*row.text("id"));
    return ids;
  }

  std::vector<std::string> split_query(std::int64_t now, std::int64_t advance) {
    auto due = rm::query_due_nodes(*pool_, "local", now, advance);
    EXPECT_TRUE(due) << due.error();
    std::vector<std::string> ids;
    if (due)
      for (const auto& row : *due) ids.push_back(row.id);
    return ids;
  }

  quillmere::testing::TempDir dir_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(DueQuery, GivesTheSingleStatementsRowsInItsOrderOnRandomDatabases) {
  const std::vector<std::int64_t> advances{15, 0, 30, -5, 1440};
  int nonempty = 0;
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937_64 rng(seed);
    const std::int64_t advance = advances[rng() % advances.size()];
    fill(rng, kNow, advance);
    if (HasFatalFailure()) return;
    const auto expected = single_statement(kNow, advance);
    ASSERT_EQ(split_query(kNow, advance), expected) << "seed " << seed << ", advance " << advance;
    if (!expected.empty()) ++nonempty;
  }
  // The comparison means something only if many databases had due nodes.
  EXPECT_GT(nonempty, 1000);
}

TEST_F(DueQuery, EachHalfReadsAnIndexRangeBoundedByNow) {
  // What the engine plans for the service's statement, as the database file is after the migrations.
  auto plan = pool_->query(fmt::format("EXPLAIN QUERY PLAN {}", rm::due_query_sql()),
                           {std::string("local"), kNow, std::int64_t{15}});
  ASSERT_TRUE(plan) << plan.error();
  std::string text;
  for (const auto& row : *plan) text += *row.text("detail") + "\n";
  EXPECT_NE(text.find("INDEX nodes_remind_at (user_id=? AND reminded=? AND deleted=? AND <expr><?)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INDEX nodes_due (user_id=? AND reminded=? AND deleted=? AND node_time>? AND "
                      "node_time<?)"),
            std::string::npos)
      << text;
}

TEST_F(DueQuery, MarkingACyclesNodesIsOneTransactionThatSurvivesOneRefusedRow) {
  ASSERT_TRUE(pool_->execute("INSERT INTO tasks (id, user_id, title) VALUES ('t', 'local', 'T')"));
  for (const char* id : {"a", "bad", "c"})
    ASSERT_TRUE(pool_->execute("INSERT INTO nodes (id, task_id, user_id, node_type, node_time) VALUES (?, 't', 'local', 'deadline', ?)",
                               {std::string(id), kNow}));
  // One row refuses its update; the others are still marked, and nothing is left half-committed.
  ASSERT_TRUE(pool_->execute("CREATE TRIGGER refuse BEFORE UPDATE ON nodes WHEN NEW.id = 'bad' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto due = rm::query_due_nodes(*pool_, "local", kNow, 15);
  ASSERT_TRUE(due) << due.error();
  ASSERT_EQ(due->size(), 3u);
  std::vector<std::string> logs;
  rm::mark_reminded(*pool_, *due, kNow + 5, [&](std::string_view line) { logs.emplace_back(line); });

  auto rows = pool_->query("SELECT id, reminded, updated_at FROM nodes ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> states;
  for (const auto& row : *rows)
    states.push_back(fmt::format("{}:{}:{}", *row.text("id"), *row.integer("reminded"),
                                 row.optional_integer("updated_at")->value_or(-1)));
  EXPECT_EQ(states, (std::vector<std::string>{fmt::format("a:1:{}", kNow + 5), "bad:0:-1",
                                              fmt::format("c:1:{}", kNow + 5)}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("[reminder] failed to mark node bad reminded: ", 0), 0u) << logs[0];
}

// The stale marking against the one statement it replaces, run on the same database and rolled back.
class StaleMarking : public DueQuery {
 protected:
  // Every node's id, mark and update time.
  static std::vector<std::string> node_states_on(db::Connection& c) {
    auto rows = c.query("SELECT id, reminded, updated_at FROM nodes ORDER BY id");
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows)
        out.push_back(fmt::format("{}:{}:{}", *row.text("id"), *row.integer("reminded"),
                                  row.optional_integer("updated_at")->value_or(-1)));
    return out;
  }
  std::vector<std::string> node_states() {
    auto lease = pool_->acquire();
    EXPECT_TRUE(lease) << lease.error();
    return lease ? node_states_on(**lease) : std::vector<std::string>{};
  }

  // What the replaced statement marks at `now`: the states after it and its count.
  std::pair<std::vector<std::string>, std::int64_t> single_statement_marks(std::int64_t now) {
    std::pair<std::vector<std::string>, std::int64_t> out;
    auto done = pool_->transaction([&](db::Connection& c) -> quillmere::Status {
      auto marked = c.execute(quillmere::testing::kSingleStaleStatement,
                              {now, std::string("local"), std::string("local"), now});
      if (!marked) return quillmere::fail(marked.error());
      out.second = marked->rows_affected;
      out.first = node_states_on(c);
      return quillmere::fail("roll back");
    });
    EXPECT_FALSE(done);
    return out;
  }

  // Random writes of every kind the watch's triggers answer: status, deletion and id of tasks, tasks
  // inserted after their nodes, the watched columns of nodes, deletions and REPLACE on both tables
  // (whose deletion fires no trigger).
  void edit(std::mt19937_64& rng) {
    auto ids = [&](const char* table) {
      std::vector<std::string> out;
      auto rows = pool_->query(fmt::format("SELECT id FROM {} ORDER BY id", table));
      EXPECT_TRUE(rows) << rows.error();
      if (rows)
        for (const auto& row : *rows) out.push_back(*row.text("id"));
      return out;
    };
    const auto tasks = ids("tasks");
    const auto nodes = ids("nodes");
    auto any = [&](const std::vector<std::string>& from, const char* spare) {
      return from.empty() || rng() % 8 == 0 ? std::string(spare) : from[rng() % from.size()];
    };
    auto task = [&] { return rng() % 4 == 0 ? fmt::format("t{}", rng() % 8) : any(tasks, "t7"); };
    const std::int64_t time = kNow + static_cast<std::int64_t>(rng() % (4 * kDay)) - 3 * kDay;
    const std::vector<std::pair<std::string, std::vector<db::Value>>> writes{
        {"UPDATE tasks SET status = ? WHERE id = ?", {std::string(rng() % 2 ? "pending" : "done"), task()}},
        {"UPDATE tasks SET deleted_at = ? WHERE id = ?",
         {rng() % 2 ? db::Value(nullptr) : db::Value(std::int64_t{1}), task()}},
        {"UPDATE OR REPLACE tasks SET id = ? WHERE id = ?", {task(), task()}},
        {"DELETE FROM tasks WHERE id = ?", {task()}},
        {"INSERT OR REPLACE INTO tasks (id, user_id, title, status) VALUES (?, 'local', 'again', ?)",
         {task(), std::string(rng() % 3 ? "pending" : "done")}},
        {"UPDATE nodes SET reminded = ? WHERE id = ?", {std::int64_t(rng() % 2), any(nodes, "n")}},
        {"UPDATE nodes SET deleted = ? WHERE id = ?", {std::int64_t(rng() % 2), any(nodes, "n")}},
        {"UPDATE nodes SET task_id = ? WHERE id = ?", {task(), any(nodes, "n")}},
        {"UPDATE nodes SET node_time = ?, user_id = ? WHERE id = ?",
         {time, std::string(rng() % 3 ? "local" : "other"), any(nodes, "n")}},
        {"UPDATE nodes SET node_type = 'milestone', updated_at = 1 WHERE id = ?", {any(nodes, "n")}},
        {"UPDATE OR REPLACE nodes SET id = ? WHERE id = ?", {any(nodes, "n"), any(nodes, "n")}},
        {"DELETE FROM nodes WHERE id = ?", {any(nodes, "n")}},
        {"INSERT OR REPLACE INTO nodes (id, task_id, user_id, node_type, node_time, reminded) "
         "VALUES (?, ?, 'local', 'deadline', ?, ?)",
         {any(nodes, "n-new"), task(), time, std::int64_t(rng() % 4 == 0)}},
    };
    const auto& [sql, params] = writes[rng() % writes.size()];
    auto done = pool_->execute(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  // The watch holds exactly the unreminded, undeleted nodes of pending, undeleted tasks.
  void expect_watch_exact(std::uint64_t seed) {
    auto text = [&](std::string_view sql) {
      auto rows = pool_->query(sql);
      EXPECT_TRUE(rows) << rows.error();
      std::vector<std::string> out;
      if (rows)
        for (const auto& row : *rows)
          out.push_back(fmt::format("{}|{}|{}", *row.text("a"), row.optional_text("b")->value_or("-"),
                                    row.optional_integer("c")->value_or(-1)));
      return out;
    };
    EXPECT_EQ(text("SELECT node_id AS a, user_id AS b, node_time AS c FROM reminder_watch ORDER BY a"),
              text("SELECT nodes.id AS a, nodes.user_id AS b, nodes.node_time AS c FROM nodes JOIN tasks ON "
                   "tasks.id = nodes.task_id WHERE nodes.reminded = 0 AND nodes.deleted = 0 AND "
                   "tasks.status = 'pending' AND tasks.deleted_at IS NULL ORDER BY a"))
        << "seed " << seed;
  }

  std::string plan(std::string_view sql, std::vector<db::Value> params) {
    auto rows = pool_->query(fmt::format("EXPLAIN QUERY PLAN {}", sql), params);
    EXPECT_TRUE(rows) << rows.error();
    std::string text;
    if (rows)
      for (const auto& row : *rows) text += *row.text("detail") + "\n";
    return text;
  }
};

// With the watch (after random writes of every kind on the random database) and without it (a front end
// older than it, or a trigger lost: the planner's order over the tables).
TEST_F(StaleMarking, MarksTheSingleStatementsRowsOnRandomDatabases) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "without a trigger of the watch");
    if (!watched) {
      ASSERT_TRUE(pool_->execute("DROP TRIGGER reminder_watch_task_update"));
    }
    int marking = 0;
    for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
      std::mt19937_64 rng(seed);
      fill(rng, kNow, 15);
      if (HasFatalFailure()) return;
      for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
        edit(rng);
        if (HasFatalFailure()) return;
      }
      if (watched) expect_watch_exact(seed);
      const auto before = node_states();
      const auto [expected, expected_count] = single_statement_marks(kNow);
      ASSERT_EQ(node_states(), before) << "seed " << seed << ": the reference was not rolled back";
      auto marked = rm::mark_stale_nodes(*pool_, "local", kNow);
      ASSERT_TRUE(marked) << marked.error();
      ASSERT_EQ(*marked, expected_count) << "seed " << seed;
      ASSERT_EQ(node_states(), expected) << "seed " << seed;
      if (watched) expect_watch_exact(seed);
      if (expected_count > 0) ++marking;
    }
    // The comparison means something only if many databases had stale nodes.
    EXPECT_GT(marking, 250);
  }
}

TEST_F(StaleMarking, MarksMoreThanOneBatch) {
  ASSERT_TRUE(pool_->execute("INSERT INTO tasks (id, user_id, title) VALUES ('t', 'local', 'T'), "
                             "('done', 'local', 'D')"));
  ASSERT_TRUE(pool_->execute("UPDATE tasks SET status = 'done' WHERE id = 'done'"));
  auto filled = pool_->transaction([&](db::Connection& c) -> quillmere::Status {
    for (int n = 0; n < 260; ++n)
      if (auto r = c.execute("INSERT INTO nodes (id, task_id, user_id, node_type, node_time) VALUES (?, ?, 'local', "
                             "'deadline', ?)",
                             {fmt::format("n{:03}", n), std::string(n % 13 == 0 ? "done" : "t"), kNow - 2 * kDay - n});
          !r)
        return quillmere::fail(r.error());
    return {};
  });
  ASSERT_TRUE(filled) << filled.error();
  const auto [expected, expected_count] = single_statement_marks(kNow);
  ASSERT_EQ(expected_count, 240);
  auto marked = rm::mark_stale_nodes(*pool_, "local", kNow);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 240);
  EXPECT_EQ(node_states(), expected);
}

// A second writer holds the database: a cycle with nothing stale is not held up by it, and one with
// stale nodes waits for it (and here gives up) instead of marking outside a transaction.
TEST_F(StaleMarking, TakesTheWriteLockOnlyToMark) {
  ASSERT_TRUE(pool_->execute("INSERT INTO tasks (id, user_id, title) VALUES ('t', 'local', 'T')"));
  ASSERT_TRUE(pool_->execute("INSERT INTO nodes (id, task_id, user_id, node_type, node_time, reminded) VALUES "
                             "('old', 't', 'local', 'deadline', ?, 1), ('soon', 't', 'local', 'deadline', ?, 0)",
                             {kNow - 3 * kDay, kNow + kDay}));
  db::PoolOptions options;
  options.connection.busy_timeout = std::chrono::milliseconds(20);
  auto impatient = db::Pool::open(dir_ / "quillmere.db", options);
  ASSERT_TRUE(impatient) << impatient.error();
  auto writer = pool_->acquire();
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE((*writer)->execute("BEGIN IMMEDIATE"));

  auto nothing = rm::mark_stale_nodes(**impatient, "local", kNow);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, 0);
  // The replaced statement needed the lock even so.
  EXPECT_FALSE((*impatient)->execute(quillmere::testing::kSingleStaleStatement,
                                     {kNow, std::string("local"), std::string("local"), kNow}));

  ASSERT_TRUE((*writer)->execute("UPDATE nodes SET reminded = 0 WHERE id = 'old'; COMMIT"));
  ASSERT_TRUE((*writer)->execute("BEGIN IMMEDIATE"));
  auto blocked = rm::mark_stale_nodes(**impatient, "local", kNow);
  EXPECT_FALSE(blocked);
  ASSERT_TRUE((*writer)->execute("COMMIT"));
  auto marked = rm::mark_stale_nodes(**impatient, "local", kNow);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(*marked, 1);
  (*impatient)->close();
}

TEST_F(StaleMarking, ReadsTheWatchAndMarksByKey) {
  const std::string read = plan(rm::stale_candidates_sql(), {std::string("local"), kNow});
  EXPECT_NE(read.find("SEARCH watch USING COVERING INDEX reminder_watch_time (user_id=? AND node_time<?)"),
            std::string::npos)
      << read;
  EXPECT_NE(read.find("SEARCH nodes USING INDEX sqlite_autoindex_nodes_1 (id=?)"), std::string::npos) << read;
  // The task by its id, through whichever index holds the id first.
  const std::size_t tasks_at = read.find("SEARCH tasks USING");
  ASSERT_NE(tasks_at, std::string::npos) << read;
  const std::string tasks_line = read.substr(tasks_at, read.find('\n', tasks_at) - tasks_at);
  EXPECT_NE(tasks_line.find("(id=?"), std::string::npos) << read;
  EXPECT_EQ(read.find("SCAN"), std::string::npos) << read;
  std::vector<db::Value> params{std::string("local"), kNow};
  for (int i = 0; i < 100; ++i) params.emplace_back(std::string("n"));
  const std::string write = plan(rm::stale_mark_batch_sql(), params);
  EXPECT_NE(write.find("SEARCH marked USING"), std::string::npos) << write;
  EXPECT_NE(write.find("INDEX sqlite_autoindex_nodes_1 (id=?)"), std::string::npos) << write;
  EXPECT_NE(write.find("SEARCH nodes USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << write;
  EXPECT_EQ(write.find("SCAN"), std::string::npos) << write;
}

}  // namespace
