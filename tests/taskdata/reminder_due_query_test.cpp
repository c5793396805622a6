// The reminder service's due query against the single statement it replaces: on random databases the
// same rows in the same order, with times on every boundary, through the watch's reminder moment and
// without it; both halves reading an index range; the watch trusted only whole, and an earlier watch
// given the moment by the next migration; and the marking of a cycle's due nodes in one transaction.
// Likewise the stale marking against the one statement it replaces: the same rows marked, by index reads,
// and the write lock only when it marks; and the watch, exact after any mix of writes to nodes and tasks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/temp_dir.hpp"
#include "support/fixture_db.hpp"
#include "support/reminder_reference.hpp"
#include "taskdata/reminder.hpp"

namespace db = quillmere::db;
namespace rm = quillmere::taskdata::reminder;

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

  // Random writes of every kind the watch's triggers answer: status, deletion and id of tasks, tasks
  // inserted after their nodes, the watched columns of nodes (the lead and has_time among them),
  // deletions and REPLACE on both tables (whose deletion fires no trigger).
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
        {"UPDATE nodes SET notify_minutes_before = ? WHERE id = ?",
         {rng() % 4 == 0 ? db::Value(nullptr) : db::Value(static_cast<std::int64_t>(rng() % 200) - 2),
          any(nodes, "n")}},
        {"UPDATE nodes SET has_time = ? WHERE id = ?",
         {rng() % 3 == 0 ? db::Value(nullptr) : db::Value(std::int64_t(rng() % 2)), any(nodes, "n")}},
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

  // The watch holds exactly the unreminded, undeleted nodes of pending, undeleted tasks, each with its
  // reminder moment when it has its own lead and may be reminded at all.
  void expect_watch_exact(std::uint64_t seed) {
    auto text = [&](std::string_view sql) {
      auto rows = pool_->query(sql);
      EXPECT_TRUE(rows) << rows.error();
      std::vector<std::string> out;
      if (rows)
        for (const auto& row : *rows) out.push_back(*row.text("r"));
      return out;
    };
    EXPECT_EQ(text("SELECT node_id || '|' || quote(user_id) || '|' || quote(node_time) || '|' || quote(remind_at) "
                   "AS r FROM reminder_watch ORDER BY node_id"),
              text("SELECT nodes.id || '|' || quote(nodes.user_id) || '|' || quote(nodes.node_time) || '|' || "
                   "quote(CASE WHEN nodes.notify_minutes_before IS NULL OR nodes.notify_minutes_before = -1 OR "
                   "(COALESCE(nodes.has_time, 1) != 1 AND nodes.notify_minutes_before < 0) THEN NULL "
                   "ELSE nodes.node_time - 60000 * nodes.notify_minutes_before END) AS r "
                   "FROM nodes JOIN tasks ON tasks.id = nodes.task_id WHERE nodes.reminded = 0 AND "
                   "nodes.deleted = 0 AND tasks.status = 'pending' AND tasks.deleted_at IS NULL ORDER BY nodes.id"))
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

  quillmere::testing::TempDir dir_;
  std::shared_ptr<db::Pool> pool_;
};

// Through the watch's moment (after random writes of every kind, the leads among them, on the random
// database) and without it (a front end older than it, or a part of it lost: nodes_remind_at). Leads sit
// on due nodes and on nodes that can never be due: of finished or deleted tasks, past the window,
// reminded.
TEST_F(DueQuery, GivesTheSingleStatementsRowsInItsOrderOnRandomDatabases) {
  const std::vector<std::int64_t> advances{15, 0, 30, -5, 1440};
  for (const char* lost : {"", "DROP INDEX reminder_watch_moment", "DROP TRIGGER reminder_watch_node_update"}) {
    SCOPED_TRACE(*lost ? lost : "through the watch");
    if (*lost) ASSERT_TRUE(pool_->execute(lost));
    auto watch = rm::read_watch(*pool_);
    ASSERT_TRUE(watch) << watch.error();
    ASSERT_EQ(watch->moment && watch->stale, !*lost);
    int nonempty = 0, due_with_lead = 0, passed_with_lead = 0;
    for (std::uint64_t seed = 1; seed <= 2000; ++seed) {
      std::mt19937_64 rng(seed);
      const std::int64_t advance = advances[rng() % advances.size()];
      fill(rng, kNow, advance);
      if (HasFatalFailure()) return;
      for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
        edit(rng);
        if (HasFatalFailure()) return;
      }
      if (!*lost) expect_watch_exact(seed);
      const auto expected = single_statement(kNow, advance);
      ASSERT_EQ(split_query(kNow, advance), expected) << "seed " << seed << ", advance " << advance;
      if (!expected.empty()) ++nonempty;
      auto counts = pool_->query_one(
          "SELECT (SELECT COUNT(*) FROM nodes JOIN tasks ON tasks.id = nodes.task_id WHERE nodes.id IN (SELECT value "
          "FROM json_each(?)) AND nodes.notify_minutes_before IS NOT NULL) AS due, "
          "(SELECT COUNT(*) FROM nodes WHERE notify_minutes_before >= 0 AND node_time - notify_minutes_before * 60000 "
          "<= ? AND id NOT IN (SELECT value FROM json_each(?))) AS passed",
          {nlohmann::json(expected).dump(), kNow, nlohmann::json(expected).dump()});
      ASSERT_TRUE(counts) << counts.error();
      if (*(*counts)->integer("due") > 0) ++due_with_lead;
      if (*(*counts)->integer("passed") > 0) ++passed_with_lead;
    }
    // The comparison means something only if many databases had due nodes, due nodes with their own
    // lead, and nodes whose own moment has passed that are not due.
    EXPECT_GT(nonempty, 700);
    EXPECT_GT(due_with_lead, 400);
    EXPECT_GT(passed_with_lead, 1000);
  }
}

// What the engine plans for the service's statement, as the database file is after the migrations:
// through the watch, the nodes with their own lead by the moment of the unreminded nodes of pending
// tasks; without it, by the moment of every unreminded node.
TEST_F(DueQuery, EachHalfReadsAnIndexRangeBoundedByNow) {
  const std::vector<db::Value> params{std::string("local"), kNow, std::int64_t{15}};
  const std::string nodes_due =
      "INDEX nodes_due (user_id=? AND reminded=? AND deleted=? AND node_time>? AND node_time<?)";
  const std::string watched = plan(rm::due_query_sql(true), params);
  EXPECT_NE(watched.find("SEARCH watch USING COVERING INDEX reminder_watch_moment (user_id=? AND remind_at<?)"),
            std::string::npos)
      << watched;
  EXPECT_NE(watched.find("SEARCH nodes USING INDEX sqlite_autoindex_nodes_1 (id=?)"), std::string::npos) << watched;
  EXPECT_NE(watched.find(nodes_due), std::string::npos) << watched;
  EXPECT_EQ(watched.find("SCAN watch"), std::string::npos) << watched;
  EXPECT_EQ(watched.find("nodes_remind_at"), std::string::npos) << watched;
  const std::string plain = plan(rm::due_query_sql(false), params);
  EXPECT_NE(plain.find("INDEX nodes_remind_at (user_id=? AND reminded=? AND deleted=? AND <expr><?)"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find(nodes_due), std::string::npos) << plain;
}

// The service trusts the watch's moment only when its index and the four triggers that fill it are
// there; the stale marking needs the table, its index and all six triggers.
TEST_F(DueQuery, WatchIsTrustedOnlyWhole) {
  struct Case {
    const char* change;
    bool stale;
    bool moment;
  };
  const Case cases[] = {
      {"", true, true},
      {"DROP INDEX reminder_watch_moment", true, false},
      {"DROP TRIGGER reminder_watch_task_insert", false, false},
      {"DROP TRIGGER reminder_watch_node_delete", false, true},
      {"DROP INDEX reminder_watch_time", false, true},
      // A trigger of the name that no longer fills the moment (as the watch's first triggers did not).
      {"DROP TRIGGER reminder_watch_node_update; CREATE TRIGGER reminder_watch_node_update AFTER UPDATE OF "
       "reminded ON nodes BEGIN DELETE FROM reminder_watch WHERE node_id = OLD.id; END",
       true, false},
      {"DROP TABLE reminder_watch", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    quillmere::testing::TempDir dir;
    ASSERT_TRUE(quillmere::testing::make_fixture_db(dir / "quillmere.db"));
    auto pool = db::Pool::open(dir / "quillmere.db");
    ASSERT_TRUE(pool) << pool.error();
    auto changed = (*pool)->execute(c.change);
    ASSERT_TRUE(changed) << changed.error();
    auto watch = rm::read_watch(**pool);
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ(watch->stale, c.stale);
    EXPECT_EQ(watch->moment, c.moment);
    // Whatever is left, the cycle's statements run.
    EXPECT_TRUE(rm::mark_stale_nodes(**pool, "local", kNow));
    EXPECT_TRUE(rm::query_due_nodes(**pool, "local", kNow, 15));
  }
}

// A database the front end migrated before the watch had the moment: its next start runs the one new
// migration (as the front end does, in one transaction), which rebuilds the watch with the moment of the
// nodes it already has.
TEST_F(DueQuery, EarlierWatchGetsTheMomentFromTheNextMigration) {
  auto files = quillmere::testing::migration_files();
  ASSERT_TRUE(files) << files.error();
  ASSERT_FALSE(files->empty());
  const auto last = files->back();
  files->pop_back();
  const auto path = dir_ / "earlier.db";
  auto run = [&](const std::vector<quillmere::testing::MigrationFile>& which) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    ASSERT_TRUE(quillmere::testing::configure_connection(db.get()));
    for (const auto& file : which) {
      std::ifstream in(file.path);
      std::stringstream sql;
      sql << "BEGIN IMMEDIATE;\n" << in.rdbuf() << "\nCOMMIT;";
      char* message = nullptr;
      ASSERT_EQ(sqlite3_exec(db.get(), sql.str().c_str(), nullptr, nullptr, &message), SQLITE_OK)
          << file.path << ": " << (message ? message : "");
    }
  };
  run(*files);
  if (HasFatalFailure()) return;
  auto earlier = db::Pool::open(path);
  ASSERT_TRUE(earlier) << earlier.error();
  pool_ = *earlier;
  auto watch = rm::read_watch(*pool_);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_TRUE(watch->stale);
  EXPECT_FALSE(watch->moment);
  std::mt19937_64 rng(11);
  fill(rng, kNow, 15);
  if (HasFatalFailure()) return;
  const auto expected = single_statement(kNow, 15);
  ASSERT_EQ(split_query(kNow, 15), expected);

  run({last});
  if (HasFatalFailure()) return;
  watch = rm::read_watch(*pool_);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_TRUE(watch->stale);
  EXPECT_TRUE(watch->moment);
  expect_watch_exact(11);
  auto with_moment = pool_->query_one("SELECT COUNT(*) AS n FROM reminder_watch WHERE remind_at IS NOT NULL");
  ASSERT_TRUE(with_moment) << with_moment.error();
  EXPECT_GT(*(*with_moment)->integer("n"), 0);
  EXPECT_EQ(split_query(kNow, 15), expected);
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
