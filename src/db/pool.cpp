#include "db/pool.hpp"

#include <fmt/format.h>

namespace quillmere::db {

// ---- Lease ---------------------------------------------------------------------------------------
Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
  pool_.reset();
  connection_.reset();
}

// ---- Pool ----------------------------------------------------------------------------------------
Pool::Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(std::move(options)) {}

Pool::~Pool() { close(); }

Result<std::shared_ptr<Pool>> Pool::open(std::filesystem::path path, PoolOptions options) {
  if (options.max_connections == 0) options.max_connections = 1;
  auto first = Connection::open(path, options.connection);
  if (!first) return fail(fmt::format("打开数据库失败 ({}): {}", path.string(), first.error()));
  std::shared_ptr<Pool> pool(new Pool(std::move(path), std::move(options)));
  pool->idle_.push_back(std::move(*first));
  return pool;
}

Result<Lease> Pool::acquire() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    if (closed_) return fail(std::string(kPoolClosed));
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      ++borrowed_;
      return Lease(shared_from_this(), std::move(conn));
    }
    if (idle_.size() + borrowed_ < options_.max_connections) break;
    if (std::chrono::steady_clock::now() >= deadline) return fail("timed out waiting for a database connection");
    cv_.wait_until(lock, deadline);
  }
  // Open outside the lock; the slot is counted as borrowed so close() waits for it.
  ++borrowed_;
  lock.unlock();
  auto conn = Connection::open(path_, options_.connection);
  if (!conn) {
    lock.lock();
    --borrowed_;
    cv_.notify_all();
    return fail(conn.error());
  }
  lock.lock();
  if (closed_) {
    --borrowed_;
    lock.unlock();
    (void)(*conn)->close();
    cv_.notify_all();
    return fail(std::string(kPoolClosed));
  }
  lock.unlock();
  return Lease(shared_from_this(), std::move(*conn));
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  // The next borrower must start outside any transaction the last one left open.
  if (connection->in_transaction()) (void)connection->execute("ROLLBACK");
  bool healthy = !connection->in_transaction();
  {
    std::lock_guard lock(mutex_);
    --borrowed_;
    if (healthy) idle_.push_back(std::move(connection));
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
    cv_.wait(lock, [&] { return borrowed_ == 0; });
    closing.swap(idle_);
  }
  for (auto& conn : closing) {
    if (auto s = conn->close(); !s)
      fmt::print(stderr, "[sql] 关闭数据库连接失败 ({}): {}\n", path_.string(), s.error());
  }
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size() + borrowed_;
}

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
