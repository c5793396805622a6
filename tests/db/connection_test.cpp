// One connection on a real file: set-up pragmas, parameter binding, multi-statement texts and decoding by
// stored type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/temp_dir.hpp"

namespace qdb = quillmere::db;
using quillmere::testing::TempDir;
using namespace std::string_literals;

namespace {

class DbConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = qdb::Connection::open(dir_ / "test.db", {});
    ASSERT_TRUE(opened) << opened.error();
    conn_ = std::move(*opened);
  }

  qdb::Value one(const std::string& sql, const std::vector<qdb::Value>& params = {}) {
    auto row = conn_->query_one(sql, params);
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) return nullptr;
    return (*row)->at(0);
  }

  TempDir dir_;
  std::unique_ptr<qdb::Connection> conn_;
};

TEST_F(DbConnection, OpensWithTheProgramsPragmas) {
  EXPECT_EQ(one("PRAGMA foreign_keys"), qdb::Value(std::int64_t{1}));
  EXPECT_EQ(one("PRAGMA recursive_triggers"), qdb::Value(std::int64_t{0}));
  EXPECT_EQ(one("PRAGMA journal_mode"), qdb::Value("wal"s));
  EXPECT_EQ(one("PRAGMA busy_timeout"), qdb::Value(std::int64_t{5000}));
}

TEST_F(DbConnection, ForeignKeysAreEnforcedAndErrorsCarrySqlitesMessage) {
  ASSERT_TRUE(conn_->execute("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                             "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id))"));
  auto bad = conn_->execute("INSERT INTO c (p) VALUES (?)", {std::int64_t{42}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("FOREIGN KEY constraint failed"), std::string::npos) << bad.error();

  auto missing = conn_->query("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "(code: 1) no such table: nowhere");
}

TEST_F(DbConnection, RecursiveTriggersStayOff) {
  // With recursive triggers on, this trigger would fire itself until SQLite's depth limit fails the insert.
  ASSERT_TRUE(conn_->execute(
      "CREATE TABLE t (n INTEGER);"
      "CREATE TRIGGER more AFTER INSERT ON t WHEN NEW.n < 5 BEGIN INSERT INTO t VALUES (NEW.n + 1); END;"));
  ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(one("SELECT count(*) FROM t"), qdb::Value(std::int64_t{2}));
}

struct RoundTrip {
  const char* name;
  qdb::Value value;
  const char* sqlite_type;
};

TEST_F(DbConnection, ParameterTypesRoundTripThroughAColumn) {
  const std::vector<RoundTrip> cases = {
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "integer"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "integer"},
      {"zero", std::int64_t{0}, "integer"},
      {"real", 3.25, "real"},
      {"tiny real", 5e-324, "real"},
      {"huge real", -1.7976931348623157e308, "real"},
      {"text with NUL", "a\0b\0"s, "text"},
      {"utf-8 text", "羽澜 Quillmere ✓ 😀"s, "text"},
      {"empty text", ""s, "text"},
      {"blob", qdb::Blob{0x00, 0xff, 0x10, 0x00}, "blob"},
      {"empty blob", qdb::Blob{}, "blob"},
      {"null", nullptr, "null"},
  };
  ASSERT_TRUE(conn_->execute("CREATE TABLE v (id INTEGER PRIMARY KEY, x)"));  // no affinity
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ins = conn_->execute("INSERT INTO v (x) VALUES (?)", {c.value});
    ASSERT_TRUE(ins) << ins.error();
    auto row = conn_->query_one("SELECT x, typeof(x) FROM v WHERE id = ?", {ins->last_insert_id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->at(0), c.value);
    EXPECT_EQ((*row)->at(1), qdb::Value(std::string(c.sqlite_type)));
  }
}

TEST_F(DbConnection, NumberedParametersTakeTheirValueWhereverTheyStand) {
  const std::vector<qdb::Value> abc = {"a"s, "b"s, "c"s};
  struct Case {
    const char* sql;
    std::vector<qdb::Value> expected;
  };
  const std::vector<Case> cases = {
      {"SELECT ?, ?", {"a"s, "b"s}},
      {"SELECT ?2, ?1, ?2", {"b"s, "a"s, "b"s}},
      // SQLite numbers "$N" by first appearance; the value is still the N-th.
      {"SELECT $2, $1, $2", {"b"s, "a"s, "b"s}},
      {"SELECT $1 || ?2", {"ab"s}},
      // A "?" follows the highest number used before it, as in SQLite.
      {"SELECT ?2, ?", {"b"s, "c"s}},
      {"SELECT ?1, $2, ?", {"a"s, "b"s, "c"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto row = conn_->query_one(c.sql, abc);
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(*row);
    EXPECT_EQ((*row)->values(), c.expected);
  }
}

TEST_F(DbConnection, ParameterErrorsAreReported) {
  auto too_few = conn_->query("SELECT ?3", {std::int64_t{1}, std::int64_t{2}});
  ASSERT_FALSE(too_few);
  EXPECT_NE(too_few.error().find("?3"), std::string::npos) << too_few.error();

  auto anonymous = conn_->query("SELECT ?, ?", {std::int64_t{1}});
  EXPECT_FALSE(anonymous);

  auto named = conn_->query("SELECT :name", {std::int64_t{1}});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().find(":name"), std::string::npos) << named.error();
}

TEST_F(DbConnection, MultiStatementTextRunsEveryStatement) {
  // Anonymous parameters keep counting across statements; only rows the statements change are counted
  // (not the DDL, the SELECT, or a trigger's rows).
  auto r = conn_->execute(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER);"
      "CREATE TABLE log (n INTEGER);"
      "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.n); END;"
      "INSERT INTO t (n) VALUES (?), (?);"
      "SELECT * FROM t;"
      "INSERT INTO t (n) VALUES (?);"
      "-- a trailing comment\n",
      {std::int64_t{10}, std::int64_t{20}, std::int64_t{30}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rows_affected, 3);
  EXPECT_EQ(r->last_insert_id, 3);
  auto rows = conn_->query("SELECT n FROM t ORDER BY id; SELECT count(*) AS logged FROM log");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[2].at(0), qdb::Value(std::int64_t{30}));
  EXPECT_EQ((*rows)[3].integer("logged").value(), 3);

  // A failing statement stops the text; the ones before it stay done.
  auto failed = conn_->execute("INSERT INTO t (n) VALUES (40); INSERT INTO nowhere VALUES (1); INSERT INTO t (n) VALUES (50)");
  EXPECT_FALSE(failed);
  EXPECT_EQ(one("SELECT group_concat(n) FROM t"), qdb::Value("10,20,30,40"s));
}

TEST_F(DbConnection, RowsDecodeByTheStoredType) {
  // Column affinity decides what is stored; decoding then follows the stored class only.
  ASSERT_TRUE(conn_->execute("CREATE TABLE t (i INTEGER, s TEXT, r REAL, b BLOB)"));
  ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES ('abc', 5, 2, x'00ff')"));
  ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES ('12', NULL, 1.5, 'text')"));
  auto rows = conn_->query("SELECT i, s, r, b FROM t ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const auto& first = (*rows)[0];
  const auto& second = (*rows)[1];

  EXPECT_EQ(first.at(0), qdb::Value("abc"s));  // not a number: kept as TEXT
  auto as_int = first.integer("i");
  ASSERT_FALSE(as_int);
  EXPECT_EQ(as_int.error(), "error decoding column \"i\": expected INTEGER, found TEXT");
  EXPECT_EQ(first.text("s").value(), "5");  // TEXT affinity stored the number as text
  EXPECT_EQ(first.at(2), qdb::Value(2.0));  // REAL affinity
  EXPECT_EQ(first.blob("b").value(), (qdb::Blob{0x00, 0xff}));

  EXPECT_EQ(second.integer("i").value(), 12);  // INTEGER affinity converted the text
  EXPECT_FALSE(second.text("s"));
  EXPECT_EQ(second.optional_text("s").value(), std::nullopt);
  EXPECT_FALSE(second.blob("b"));  // a TEXT is no BLOB
  EXPECT_FALSE(second.text("nope"));
}

TEST_F(DbConnection, RowsKeepEveryColumnOfAName) {
  auto row = conn_->query_one("SELECT 1 AS x, 2 AS x");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->size(), 2u);
  EXPECT_EQ((*row)->integer("x").value(), 1);  // by name: the first
  EXPECT_EQ((*row)->at(1), qdb::Value(std::int64_t{2}));
}

TEST(DbConnectionOpen, WithoutCreateAMissingFileFailsAndStaysMissing) {
  TempDir dir;
  qdb::ConnectionOptions options;
  options.create_if_missing = false;
  auto opened = qdb::Connection::open(dir / "absent.db", options);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

}  // namespace

namespace {

// SQLite stops at a NUL and points at it again; the text is refused instead of prepared from there forever.
TEST_F(DbConnection, ATextWithANulCharacterIsRefused) {
  for (std::string text : {"SELECT 1;\0SELECT 2"s, "\0"s, "CREATE TABLE n(x);\0"s}) {
    auto ran = conn_->execute(text);
    ASSERT_FALSE(ran) << text.size();
    EXPECT_EQ(ran.error(), "the statement text holds a NUL character");
  }
  EXPECT_FALSE(conn_->query("SELECT 1;\0"s));
}

}  // namespace
