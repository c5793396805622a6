// A pool of connections to one database file. A connection is borrowed per operation and comes back when
// its lease ends; one that comes back inside a transaction is rolled back first, so an abandoned
// transaction never leaks into the next borrower.
//
// Closing marks the pool closed, waits until every borrowed connection is back and closes them all, so
// that with the WAL journal the last close checkpoints and removes the -wal and -shm files. A closed pool
// never opens the file again: a service still holding the handle gets an error, not a fresh connection on
// a file that is being replaced.
//
// Statements that come from outside (a page's) borrow with acquire_page(): those leases get connections
// of their own, set up by `page_setup` when opened and never handed to a native borrower, and at most
// `max_page_leases` are out at once. The native side keeps all of its `max_connections`, so no number of
// page statements can keep a native command from its connection, and nothing a page connection is set to
// reaches a native one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace quillmere::db {

struct PoolOptions {
  std::size_t max_connections = 8;
  // How long a borrower waits when every connection is out.
  std::chrono::milliseconds acquire_timeout{30000};
  ConnectionOptions connection;
  // Page leases out at once (at least 1), on connections apart from the native ones.
  std::size_t max_page_leases = 4;
  // Run on each new page connection before its first lease; an error fails that acquire.
  std::function<Status(Connection&)> page_setup;
  // Kept with the pool for the page side's own use (what it checked when it opened the file).
  std::shared_ptr<const void> page_context;
};

// The error of every borrow from a closed pool.
inline constexpr std::string_view kPoolClosed = "the database pool is closed";

class Pool;

// A borrowed connection; returned to its pool when destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection, bool page);
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  bool page_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the first connection at once, so a file that cannot be opened (or, without
  // `create_if_missing`, does not exist) fails here.
  static Result<std::shared_ptr<Pool>> open(std::filesystem::path path, PoolOptions options = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<const void>& page_context() const { return options_.page_context; }

  // A connection: an idle one, a new one while fewer than `max_connections` exist, or the next one
  // returned. Fails with kPoolClosed once the pool is closed.
  Result<Lease> acquire();
  // A page connection: an idle one, a new one (set up by `page_setup`) while fewer than
  // `max_page_leases` are out, or the next one returned; waits as acquire() does.
  Result<Lease> acquire_page();

  // One operation on a borrowed connection.
  Result<ExecResult> execute(std::string_view sql, const std::vector<Value>& params = {});
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params = {});
  Result<std::optional<Row>> query_one(std::string_view sql, const std::vector<Value>& params = {});

  // Runs `body(Connection&)` inside "BEGIN IMMEDIATE" ... "COMMIT" on one borrowed connection; an error
  // of the body (or of the commit) rolls back and is answered. `body` answers Result<T>.
  template <class F>
  auto transaction(F&& body) -> decltype(body(std::declval<Connection&>()));

  // Idempotent; waits for borrowed connections, then closes every connection. A thread that holds a
  // lease of this pool must not call it (it would wait for itself).
  void close();
  bool is_closed() const;

  // Native connections now open (idle and borrowed), and page ones; for tests.
  std::size_t open_connections() const;
  std::size_t open_page_connections() const;

 private:
  Pool(std::filesystem::path path, PoolOptions options);
  friend class Lease;
  // One kind of connection: the native ones or the page ones.
  struct Side {
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t borrowed = 0;  // out on a lease or being opened
  };
  Result<Lease> acquire_from(Side& side, std::size_t limit, bool page);
  void give_back(std::unique_ptr<Connection> connection, bool page);

  const std::filesystem::path path_;
  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Side native_;
  Side page_;
  bool closed_ = false;
};

template <class F>
auto Pool::transaction(F&& body) -> decltype(body(std::declval<Connection&>())) {
  using R = decltype(body(std::declval<Connection&>()));
  auto lease = acquire();
  if (!lease) return R(fail(lease.error()));
  Connection& conn = **lease;
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) return R(fail(begun.error()));
  R result = body(conn);
  if (!result) {
    if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
    return result;
  }
  if (auto committed = conn.execute("COMMIT"); !committed) {
    if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
    return R(fail(committed.error()));
  }
  return result;
}

}  // namespace quillmere::db
