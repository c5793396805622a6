// One SQLite connection, set up the way every connection of the program must be: foreign keys on,
// recursive triggers off (Debian's library turns them on by default), a busy timeout, the WAL journal.
// A connection is used by one thread at a time; the pool hands it out.
//
// Statements take positional parameters: "?N" and "$N" take value N (from 1); "?" takes the value after
// the highest used so far, as SQLite numbers it. A text of several statements runs them all in order and
// the numbering of "?" carries on across them. Missing values and other parameter forms are errors, and so
// is a NUL character in the text.
//
// A text of one statement is prepared once and kept, keyed by the text, for the connection's life (a
// bounded number of them); each use resets it and clears its bindings afterwards, so nothing between two
// calls holds a lock or a value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/row.hpp"
#include "db/statement_cache.hpp"
#include "db/value.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace quillmere::db {

struct ExecResult {
  std::int64_t rows_affected = 0;  // summed over the statements
  std::int64_t last_insert_id = 0;  // the connection's last inserted rowid afterwards
};

struct ConnectionOptions {
  bool create_if_missing = true;
  std::chrono::milliseconds busy_timeout{5000};
  // Statements kept prepared per connection; 0 prepares every call afresh.
  std::size_t statement_cache = 64;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<ExecResult> execute(std::string_view sql, const std::vector<Value>& params = {});
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& params = {});
  // The first row, or none.
  Result<std::optional<Row>> query_one(std::string_view sql, const std::vector<Value>& params = {});

  // True while a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;

  // Closes the handle; an error (statements left open) still leaves the handle released.
  Status close();

  // For SQLite APIs the wrapper does not cover (the online backup, checkpoints).
  sqlite3* raw() const { return db_; }

  // "(code: N) message" from the handle's last error.
  std::string last_error() const;

  // Statements now kept prepared; for tests.
  std::size_t cached_statements() const;

  // What a user of the connection keeps with it for the connection's life (a page connection's
  // authorizer state); released after the handle is closed.
  void set_attachment(std::shared_ptr<void> attachment) { attachment_ = std::move(attachment); }
  void* attachment() const { return attachment_.get(); }

 private:
  Connection(sqlite3* db, std::size_t cache_capacity);
  Result<ExecResult> run(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
                         bool first_row_only);
  Result<ExecResult> run_cached(CachedStatement& entry, const std::vector<Value>& params, std::vector<Row>* rows,
                                bool first_row_only);
  sqlite3* db_;
  std::shared_ptr<void> attachment_;  // declared before the cache: outlives the handle's close
  std::unique_ptr<StatementCache> cache_;  // null when the cache is off; emptied before the handle closes
};

}  // namespace quillmere::db
