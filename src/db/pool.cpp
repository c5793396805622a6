/*
 * Lends database connections from two separately counted sides, native and page, that share one
 * mutex, one condition variable and one closed flag. Both acquire calls go through acquire_from(),
 * which reuses an idle connection, opens a new one or waits. The Lease it returns passes the
 * connection to give_back() when it ends. A side's borrowed count rises before an open and covers
 * the lease that follows, and close() waits for both counts to reach zero.
 */
#include "db/pool.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace quillmere::db {

// ---- Lease ---------------------------------------------------------------------------------------
Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection, bool page)
    : pool_(std::move(pool)), connection_(std::move(connection)), page_(page) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)), page_(other.page_) {}

// Gives back the connection already held before taking the other; without the self check, a
// self-assignment would return the connection and leave the lease empty.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    page_ = other.page_;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), page_);
  pool_.reset();
  connection_.reset();
}

// ---- Pool ----------------------------------------------------------------------------------------
Pool::Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(std::move(options)) {}

Pool::~Pool() { close(); }

Result<std::shared_ptr<Pool>> Pool::open(std::filesystem::path path, PoolOptions options) {
  if (options.max_connections == 0) options.max_connections = 1;
  // The page side starts with no connection, so with a limit of 0 it could neither reuse nor open
  // one.
  if (options.max_page_leases == 0) options.max_page_leases = 1;
  auto first = Connection::open(path, options.connection);
  if (!first) return fail(fmt::format("打开数据库失败 ({}): {}", path.string(), first.error()));
  std::shared_ptr<Pool> pool(new Pool(std::move(path), std::move(options)));
  pool->native_.idle.push_back(std::move(*first));
  return pool;
}

Result<Lease> Pool::acquire() { return acquire_from(native_, options_.max_connections, false); }

Result<Lease> Pool::acquire_page() { return acquire_from(page_, options_.max_page_leases, true); }

Result<Lease> Pool::acquire_from(Side& side, std::size_t limit, bool page) {
  std::unique_lock lock(mutex_);
  // Taken once, so wakeups that find nothing free do not extend the wait. Idle connections and
  // free slots are checked before the deadline, so one freed at the last moment is still taken.
  auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    if (closed_) return fail(std::string(kPoolClosed));
    if (!side.idle.empty()) {
      auto conn = std::move(side.idle.back());
      side.idle.pop_back();
      ++side.borrowed;
      return Lease(shared_from_this(), std::move(conn), page);
    }
    // idle is empty here, so borrowed decides: with a limit of 4, 3 borrowed leaves room to open
    // one, while 4 means waiting.
    if (side.idle.size() + side.borrowed < limit) break;
    if (std::chrono::steady_clock::now() >= deadline) return fail("timed out waiting for a database connection");
    cv_.wait_until(lock, deadline);
  }
  // Open outside the lock; the slot is counted as borrowed so close() waits for it.
  ++side.borrowed;
  lock.unlock();
  auto conn = Connection::open(path_, options_.connection);
  if (conn && page && options_.page_setup) {
    if (auto set = options_.page_setup(**conn); !set) {
      (void)(*conn)->close();
      conn = fail(set.error());
    }
  }
  if (!conn) {
    lock.lock();
    --side.borrowed;
    // Wakes everyone, because borrowers of both sides and close() wait on the same condition
    // variable; the freed slot lets a waiter try its own open.
    cv_.notify_all();
    return fail(conn.error());
  }
  lock.lock();
  if (closed_) {
    --side.borrowed;
    lock.unlock();
    (void)(*conn)->close();
    cv_.notify_all();
    return fail(std::string(kPoolClosed));
  }
  lock.unlock();
  return Lease(shared_from_this(), std::move(*conn), page);
}

void Pool::give_back(std::unique_ptr<Connection> connection, bool page) {
  // The next borrower must start outside any transaction the last one left open.
  if (connection->in_transaction()) (void)connection->execute("ROLLBACK");
  bool healthy = !connection->in_transaction();
  {
    std::lock_guard lock(mutex_);
    Side& side = page ? page_ : native_;
    --side.borrowed;
    // Moving leaves connection null, so the close below runs only for an unhealthy one.
    if (healthy) side.idle.push_back(std::move(connection));
    cv_.notify_all();
  }
  // A connection that cannot leave its transaction is not reused.
  if (connection) (void)connection->close();
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    cv_.notify_all();
    // Releases the mutex while waiting so that give_back() can get in. There is no timeout: a
    // lease that never ends blocks this call forever.
    cv_.wait(lock, [&] { return native_.borrowed == 0 && page_.borrowed == 0; });
    closing.swap(native_.idle);
    for (auto& conn : page_.idle) closing.push_back(std::move(conn));
    // The moved-from entries are null; clearing them keeps a second close() from dereferencing
    // them.
    page_.idle.clear();
  }
  for (auto& conn : closing) {
    if (auto s = conn->close(); !s)
      util::log_line(fmt::format("[sql] 关闭数据库连接失败 ({}): {}", path_.string(), s.error()));
  }
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return native_.idle.size() + native_.borrowed;
}

std::size_t Pool::open_page_connections() const {
  std::lock_guard lock(mutex_);
  return page_.idle.size() + page_.borrowed;
}

// The lease ends with this call, so a BEGIN sent this way is rolled back on return; use
// transaction() for work spanning several statements.
Result<ExecResult> Pool::execute(std::string_view sql, const std::vector<Value>& params) {
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  return (*lease)->execute(sql, params);
}

Result<std::vector<Row>> Pool::query(std::string_view sql, const std::vector<Value>& params) {
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  return (*lease)->query(sql, params);
}

Result<std::optional<Row>> Pool::query_one(std::string_view sql, const std::vector<Value>& params) {
  auto lease = acquire();
  if (!lease) return fail(lease.error());
  return (*lease)->query_one(sql, params);
}

}  // namespace quillmere::db
