// The pool on a real file: every connection set up alike, abandoned transactions rolled back, BEGIN
// IMMEDIATE transactions, and closing that releases the file for good.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "db/temp_dir.hpp"

namespace qdb = quillmere::db;
namespace fs = std::filesystem;
using quillmere::testing::TempDir;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

// A connection of its own, outside the pool, as another process would have.
struct Raw {
  // Opened without SQLITE_OPEN_CREATE, so this handle can't bring a missing database into being.
  // What it reads after the pool has closed is what the pool left on disk.
  explicit Raw(const fs::path& path) { sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr); }
  ~Raw() { sqlite3_close(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  // Returns the first column of the first row, or -1 when the statement fails to prepare or gives
  // no row. A missing table therefore can't pass for an empty one, which counts 0.
  std::int64_t count(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }
  sqlite3* db = nullptr;
};

class DbPool : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. A failed open is recorded and the caller gets a null pointer.
  std::shared_ptr<qdb::Pool> open(qdb::PoolOptions options = {}) {
    auto pool = qdb::Pool::open(file_, options);
    EXPECT_TRUE(pool) << pool.error();
    return pool ? *pool : nullptr;
  }
  bool companions_exist() const {
    return fs::exists(file_.string() + "-wal") || fs::exists(file_.string() + "-shm");
  }

  // Must stay declared before file_, whose initializer builds its path from this directory.
  TempDir dir_;
  fs::path file_ = dir_ / "quillmere.db";
};

TEST_F(DbPool, EveryConnectionHasThePragmas) {
  auto pool = open();
  std::vector<qdb::Lease> leases;
  // The leases are kept in the vector until the checks are done. Giving each one back before the
  // next acquire would let the pool hand out the same connection four times.
  for (int i = 0; i < 4; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error();
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool->open_connections(), 4u);
  for (auto& lease : leases) {
    auto row = lease->query_one("SELECT * FROM pragma_foreign_keys, pragma_recursive_triggers, pragma_journal_mode");
    ASSERT_TRUE(row && *row) << (row ? "" : row.error());
    EXPECT_EQ((*row)->values(), (std::vector<qdb::Value>{std::int64_t{1}, std::int64_t{0}, "wal"s}));
  }
}

TEST_F(DbPool, ConnectionReturnedInsideATransactionIsRolledBack) {
  qdb::PoolOptions one;
  one.max_connections = 1;  // the next borrower gets the same connection
  auto pool = open(one);
  ASSERT_TRUE(pool->execute("CREATE TABLE t (n INTEGER)"));
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    // BEGIN has no matching COMMIT, so the lease ends at the closing brace with the transaction
    // still open and one uncommitted row.
    ASSERT_TRUE((*lease)->execute("BEGIN; INSERT INTO t VALUES (1)"));
    EXPECT_TRUE((*lease)->in_transaction());
  }
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->in_transaction());
  EXPECT_EQ((*lease)->query_one("SELECT count(*) FROM t").value()->at(0), qdb::Value(std::int64_t{0}));
  // And the write lock is free again for others.
  Raw other(file_);
  // No busy timeout is set on this handle, so a write lock still held by the pool would show at
  // once as SQLITE_BUSY.
  EXPECT_EQ(other.exec("INSERT INTO t VALUES (2)"), SQLITE_OK);
}

TEST_F(DbPool, TransactionIsImmediateAndCommitsOrRollsBack) {
  auto pool = open();
  ASSERT_TRUE(pool->execute("CREATE TABLE t (n INTEGER)"));
  Raw other(file_);
  // The probe inside the body runs on the thread that holds the write lock, so waiting could never
  // help. Zero makes it answer SQLITE_BUSY immediately.
  sqlite3_busy_timeout(other.db, 0);

  auto committed = pool->transaction([&](qdb::Connection& c) -> quillmere::Result<int> {
    // The write lock is taken at BEGIN, before the body writes anything.
    EXPECT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
    if (auto r = c.execute("INSERT INTO t VALUES (1)"); !r) return quillmere::fail(r.error());
    return 7;
  });
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(*committed, 7);
  // Read through the outside connection, which sees only committed rows, so 1 proves that the
  // commit took place and not just that the body ran.
  EXPECT_EQ(other.count("SELECT count(*) FROM t"), 1);

  // The insert runs before the body reports failure, so there is something to undo: the count
  // below stays at 1, where a commit would give 2.
  auto failed = pool->transaction([&](qdb::Connection& c) -> quillmere::Status {
    (void)c.execute("INSERT INTO t VALUES (2)");
    return quillmere::fail("body failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "body failed");
  EXPECT_EQ(other.count("SELECT count(*) FROM t"), 1);
  EXPECT_EQ(other.exec("BEGIN IMMEDIATE; COMMIT"), SQLITE_OK);  // nothing left locked
}

TEST_F(DbPool, CloseLeavesNoWalOrShmAndKeepsTheData) {
  auto pool = open();
  std::vector<qdb::Lease> leases;
  for (int i = 0; i < 3; ++i) leases.push_back(std::move(pool->acquire().value()));
  ASSERT_TRUE(leases[0]->execute("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2)"));
  EXPECT_TRUE(companions_exist());
  // The leases have to go before close(), which waits for borrowed connections. Held on this same
  // thread, they would keep it waiting.
  leases.clear();
  pool->close();
  EXPECT_TRUE(pool->is_closed());
  EXPECT_EQ(pool->open_connections(), 0u);
  EXPECT_FALSE(companions_exist());
  Raw reopened(file_);
  // The log is already gone here, so both rows must have reached the main database file.
  EXPECT_EQ(reopened.count("SELECT count(*) FROM t"), 2);
}

TEST_F(DbPool, ClosedPoolFailsAndNeverReopensTheFile) {
  auto pool = open();
  ASSERT_TRUE(pool->execute("CREATE TABLE t (n INTEGER)"));
  pool->close();
  pool->close();  // idempotent
  // With the file gone, any later attempt to open it would show, since the default options create
  // a missing database.
  fs::remove(file_);

  auto lease = pool->acquire();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), qdb::kPoolClosed);
  auto exec = pool->execute("CREATE TABLE again (n INTEGER)");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error(), qdb::kPoolClosed);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(companions_exist());
}

TEST_F(DbPool, CloseWaitsForABorrowedConnection) {
  auto pool = open();
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->execute("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"));

  auto closing = std::async(std::launch::async, [&] { pool->close(); });
  // Once closing has begun, new borrowers are refused at once while the held one still works.
  while (!pool->is_closed()) std::this_thread::yield();
  EXPECT_FALSE(pool->acquire());
  // A timeout here means that close() is still blocked on the held lease, although is_closed()
  // already reports true.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE((*held)->execute("INSERT INTO t VALUES (2)"));
  EXPECT_TRUE(companions_exist());

  { auto done = std::move(*held); }
  // Joined only after the lease has ended in the block above; calling get() earlier would wait on
  // a close that can't finish. The count of 2 below is the row written before closing began plus
  // the one written during it.
  closing.get();
  EXPECT_FALSE(companions_exist());
  Raw reopened(file_);
  EXPECT_EQ(reopened.count("SELECT count(*) FROM t"), 2);
}

TEST_F(DbPool, BorrowerWaitsForTheLastConnection) {
  qdb::PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 20ms;
  auto pool = open(options);
  // The lease stays out to the end of the test, so the single allowed connection is taken and the
  // next acquire can only run into its 20ms limit.
  auto held = std::make_unique<qdb::Lease>(std::move(pool->acquire().value()));

  auto timed_out = pool->acquire();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out waiting for a database connection");

  options.acquire_timeout = 30s;
  // A second pool on the same file has its own limit of one, so the lease still held from the
  // first pool doesn't use up its slot. The 30s timeout leaves the waiter ample time to be served.
  auto patient = open(options);
  auto first = std::make_unique<qdb::Lease>(std::move(patient->acquire().value()));
  auto waiter = std::async(std::launch::async, [&] { return patient->execute("SELECT 1").has_value(); });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  // Ending the lease is what lets the waiter go on. It is held by pointer so that it can be ended
  // at this exact point.
  first.reset();
  EXPECT_TRUE(waiter.get());
  // Still one connection: the waiter was served by the returned one, not by opening another.
  EXPECT_EQ(patient->open_connections(), 1u);
}

TEST_F(DbPool, WithoutCreateAMissingFileIsNotCreated) {
  qdb::PoolOptions options;
  options.connection.create_if_missing = false;
  auto pool = qdb::Pool::open(file_, options);
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().find(file_.string()), std::string::npos) << pool.error();
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace

namespace {

// Page leases get connections of their own, set up for pages, at most max_page_leases at once; the native
// side keeps every one of its connections however many page leases are out or waiting.
TEST_F(DbPool, PageLeasesAreCappedAndApartFromTheNativeConnections) {
  qdb::PoolOptions options;
  options.max_connections = 3;
  options.max_page_leases = 2;
  // query_only serves as a marker that can be read back: 1 on a connection that went through this
  // setup, 0 on one that didn't.
  options.page_setup = [](qdb::Connection& conn) -> quillmere::Status {
    if (auto set = conn.execute("PRAGMA query_only = ON"); !set) return quillmere::fail(set.error());
    return {};
  };
  auto pool = open(options);
  std::vector<qdb::Lease> pages;
  for (int i = 0; i < 2; ++i) {
    auto lease = pool->acquire_page();
    ASSERT_TRUE(lease) << lease.error();
    pages.push_back(std::move(*lease));
  }
  // Runs on another thread because both page leases are out, so this call blocks until one is
  // given back.
  auto third_page = std::async(std::launch::async, [&] { return pool->acquire_page(); });

  // Every native connection, while both page leases are out and a third waits.
  std::vector<qdb::Lease> natives;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error();
    natives.push_back(std::move(*lease));
  }
  for (auto& native : natives) {
    auto only = native->query_one("PRAGMA query_only");
    ASSERT_TRUE(only && *only);
    EXPECT_EQ((*only)->at(0), qdb::Value(std::int64_t{0})) << "a page setting reached a native connection";
  }
  EXPECT_EQ(pool->open_connections(), 3u);
  // Two, not three: the waiting request hasn't opened a connection beyond max_page_leases.
  EXPECT_EQ(pool->open_page_connections(), 2u);
  natives.clear();

  // The waiting page lease gets the connection the first one gives back, set up for pages.
  pages.erase(pages.begin());
  // Gets its result only because the erase above ended a page lease. Afterwards one lease remains
  // in the vector and one is here, so the count is still 2.
  auto third = third_page.get();
  ASSERT_TRUE(third) << third.error();
  auto only = (*third)->query_one("PRAGMA query_only");
  ASSERT_TRUE(only && *only);
  EXPECT_EQ((*only)->at(0), qdb::Value(std::int64_t{1}));
  EXPECT_EQ(pool->open_page_connections(), 2u);
}

}  // namespace
