// The connection's prepared-statement cache: a repeated text is compiled once and answers as a fresh
// statement would; the cache is bounded; a kept statement holds no snapshot between calls, follows
// schema changes, survives its errors and is not reused while it runs; closing finalizes it. Beneath the
// connection, a lease that ends on an early return or an exception gives its statement back reset.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/statement_cache.hpp"
#include "db/temp_dir.hpp"

namespace qdb = quillmere::db;
using quillmere::testing::TempDir;
using namespace std::string_literals;

namespace {

class StatementCache : public ::testing::Test {
 protected:
  std::unique_ptr<qdb::Connection> open(std::size_t cache = 64) {
    qdb::ConnectionOptions options;
    options.statement_cache = cache;
    auto opened = qdb::Connection::open(dir_ / "test.db", options);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  static std::vector<qdb::Value> column(qdb::Connection& conn, const std::string& sql,
                                        const std::vector<qdb::Value>& params = {}) {
    auto rows = conn.query(sql, params);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<qdb::Value> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.at(0));
    return out;
  }

  TempDir dir_;
};

TEST_F(StatementCache, RepeatedTextIsPreparedOnceAndAnswersEachCallsValues) {
  auto conn = open();
  const std::size_t at_open = conn->cached_statements();
  ASSERT_TRUE(conn->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  for (std::int64_t k = 1; k <= 5; ++k) {
    auto inserted = conn->execute("INSERT INTO t (k, v) VALUES (?, ?)", {k, fmt::format("v{}", k)});
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(inserted->rows_affected, 1);
    EXPECT_EQ(inserted->last_insert_id, k);
  }
  for (std::int64_t k = 1; k <= 5; ++k)
    EXPECT_EQ(column(*conn, "SELECT v FROM t WHERE k = ?", {k}), std::vector<qdb::Value>{fmt::format("v{}", k)});
  EXPECT_EQ(column(*conn, "SELECT v FROM t WHERE k = ?", {std::int64_t{9}}), std::vector<qdb::Value>{});
  // CREATE, INSERT and SELECT: one each.
  EXPECT_EQ(conn->cached_statements(), at_open + 3);

  // A text of several statements still runs them all, numbering carried across, and is not kept.
  ASSERT_TRUE(conn->execute("UPDATE t SET v = ? WHERE k = 1; UPDATE t SET v = ? WHERE k = 2", {"a"s, "b"s}));
  EXPECT_EQ(column(*conn, "SELECT v FROM t WHERE k <= 2 ORDER BY k"), (std::vector<qdb::Value>{"a"s, "b"s}));
  EXPECT_EQ(conn->cached_statements(), at_open + 4);

  auto off = open(0);
  EXPECT_EQ(column(*off, "SELECT v FROM t WHERE k = ?", {std::int64_t{3}}), std::vector<qdb::Value>{"v3"s});
  EXPECT_EQ(off->cached_statements(), 0u);
}

TEST_F(StatementCache, KeepsAtMostItsCapacityAndReprepares) {
  auto conn = open(3);
  for (int round = 0; round < 2; ++round)
    for (std::int64_t n = 0; n < 6; ++n)
      EXPECT_EQ(column(*conn, fmt::format("SELECT {} + ?", n), {std::int64_t{100}}),
                std::vector<qdb::Value>{std::int64_t{100 + n}});
  EXPECT_EQ(conn->cached_statements(), 3u);
}

// A SELECT left after its first row would keep its read snapshot, and no checkpoint could reset the log.
TEST_F(StatementCache, AKeptStatementHoldsNoSnapshotBetweenCalls) {
  auto conn = open();
  auto other = open();
  ASSERT_TRUE(conn->execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  auto first = conn->query_one("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(first && *first) << (first ? "no row" : first.error());
  EXPECT_FALSE(conn->in_transaction());

  ASSERT_TRUE(other->execute("INSERT INTO t VALUES (0)"));
  auto checkpoint = other->query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint && *checkpoint);
  EXPECT_EQ((*checkpoint)->at(0), qdb::Value(std::int64_t{0})) << "the checkpoint was blocked";
  auto again = conn->query_one("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->at(0), qdb::Value(std::int64_t{0}));
}

TEST_F(StatementCache, FollowsSchemaChanges) {
  auto conn = open();
  ASSERT_TRUE(conn->execute("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (7)"));
  auto names = [&] {
    auto row = conn->query_one("SELECT * FROM t");
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->names() : std::vector<std::string>{};
  };
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  ASSERT_TRUE(conn->execute("ALTER TABLE t RENAME COLUMN a TO b"));
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  ASSERT_TRUE(conn->execute("ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'x'"));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
  // A query plan describes the indexes of the moment.
  const std::string plan = "EXPLAIN QUERY PLAN SELECT * FROM t WHERE b = 7";
  auto before = conn->query_one(plan);
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(*(*before)->text("detail"), "SCAN t");
  ASSERT_TRUE(conn->execute("CREATE INDEX t_b ON t (b)"));
  auto after = conn->query_one(plan);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(*(*after)->text("detail"), "SEARCH t USING INDEX t_b (b=?)");
  ASSERT_TRUE(conn->execute("DROP TABLE t"));
  auto gone = conn->query("SELECT * FROM t");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "(code: 1) no such table: t");
}

TEST_F(StatementCache, AFailedCallLeavesTheStatementUsable) {
  auto conn = open();
  ASSERT_TRUE(conn->execute("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL)"));
  const std::string insert = "INSERT INTO t (k) VALUES (?1)";
  ASSERT_TRUE(conn->execute(insert, {"a"s}));
  auto duplicate = conn->execute(insert, {"a"s});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "(code: 1555) UNIQUE constraint failed: t.k");
  auto missing = conn->execute(insert);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "parameter ?1 has no value (0 given)");
  ASSERT_TRUE(conn->execute(insert, {"b"s}));
  auto bad_name = conn->query("SELECT :name");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "unsupported parameter :name: use ?, ?N or $N");
  EXPECT_FALSE(conn->query("SELECT :name"));
  EXPECT_EQ(column(*conn, "SELECT k FROM t ORDER BY k"), (std::vector<qdb::Value>{"a"s, "b"s}));
}

// A function that runs the text it is called from: the inner call must not reset the outer statement.
TEST_F(StatementCache, AStatementInUseIsNotHandedOutAgain) {
  auto conn = open();
  auto recurse = [](sqlite3_context* context, int, sqlite3_value** args) {
    auto* c = static_cast<qdb::Connection*>(sqlite3_user_data(context));
    const std::int64_t depth = sqlite3_value_int64(args[0]);
    if (depth == 0) return sqlite3_result_int64(context, 0);
    auto row = c->query_one("SELECT depth_sum(?) + ?", {depth - 1, depth});
    if (!row || !*row) return sqlite3_result_error(context, "inner call failed", -1);
    sqlite3_result_int64(context, std::get<std::int64_t>((*row)->at(0)));
  };
  ASSERT_EQ(sqlite3_create_function(conn->raw(), "depth_sum", 1, SQLITE_UTF8, conn.get(), recurse, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(column(*conn, "SELECT depth_sum(?) + ?", {std::int64_t{4}, std::int64_t{5}}),
            std::vector<qdb::Value>{std::int64_t{15}});
  EXPECT_EQ(column(*conn, "SELECT depth_sum(?) + ?", {std::int64_t{2}, std::int64_t{0}}),
            std::vector<qdb::Value>{std::int64_t{3}});
}

// The last connection's close checkpoints and removes the log: nothing kept may stop it.
TEST_F(StatementCache, ClosingFinalizesKeptStatements) {
  auto conn = open();
  ASSERT_TRUE(conn->execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)"));
  ASSERT_TRUE(conn->query_one("SELECT v FROM t"));
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?)", {std::int64_t{3}}));
  EXPECT_GT(conn->cached_statements(), 0u);
  auto closed = conn->close();
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_EQ(conn->cached_statements(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "test.db-wal"));
}

// The cache on a bare handle, as the connection uses it: each lease is left with its statement mid-way
// and a value bound, and ends by an early return or an exception.
TEST(StatementCacheLease, EndingOnAnyPathGivesTheStatementBackResetAndOnlyOnce) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto prepared = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    return qdb::CachedStatement{sql, st, {1}};
  };
  const std::string text = "SELECT v FROM t WHERE v >= ?";
  auto bound = [](sqlite3_stmt* st) {
    char* expanded = sqlite3_expanded_sql(st);
    std::string out = expanded ? expanded : "";
    sqlite3_free(expanded);
    return out;
  };
  {
    qdb::StatementCache cache(2);
    sqlite3_stmt* kept = nullptr;
    // Leaves the statement stepped once with 2 bound, then returns early or throws.
    auto use = [&](bool throw_out) {
      auto lease = cache.acquire(text);
      if (!lease) lease = cache.insert(prepared(text));
      if (!lease) return false;
      kept = lease->stmt;
      sqlite3_bind_int64(lease->stmt, 1, 2);
      EXPECT_EQ(sqlite3_step(lease->stmt), SQLITE_ROW);
      EXPECT_FALSE(cache.acquire(text)) << "handed out while leased";
      if (throw_out) throw std::runtime_error("out");
      return true;
    };
    for (bool throw_out : {false, true, false}) {
      SCOPED_TRACE(throw_out ? "exception" : "early return");
      try {
        EXPECT_TRUE(use(throw_out));
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(sqlite3_stmt_busy(kept), 0) << "left mid-way";
      EXPECT_EQ(bound(kept), "SELECT v FROM t WHERE v >= NULL");
      EXPECT_EQ(cache.size(), 1u) << "prepared again instead of reused";
    }
    auto again = cache.acquire(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->stmt, kept);

    // A leased entry is never evicted: with both entries leased a third is refused and stays the caller's.
    auto second = cache.insert(prepared("SELECT 2"));
    ASSERT_TRUE(second);
    auto refused = prepared("SELECT 3");
    EXPECT_FALSE(cache.insert(std::move(refused)));
    EXPECT_NE(refused.stmt, nullptr);
    sqlite3_finalize(refused.stmt);
    // Moving a lease onto another ends the one it replaces, which may then be evicted.
    again = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_TRUE(cache.insert(prepared("SELECT 4")));
    EXPECT_FALSE(cache.acquire(text)) << "the idle, least recently used entry was not the one evicted";
    EXPECT_FALSE(cache.acquire("SELECT 2")) << "still leased";
  }
  // Every statement the cache took was finalized with it.
  EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
