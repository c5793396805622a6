// The SQL facility's database instance map: connection key -> open pool, shared by the front end's SQL
// commands and the native services (registered in the app's state registry; find it with
// `app.state<framework::sql::DbInstances>()`).
//
// Keys are kept exactly as given to `load` ("sqlite:" and the path); nothing normalises them. Readers
// clone a pool handle under the read lock and let go at once. Removal takes the write lock for one entry at
// a time and closes the removed pool after the lock is released, so readers are never blocked while
// connections drain.
//
// A database-file operation (restore, relocation, ...) holds a FileOperation from before it closes the
// pools until its copies are done; `load` waits for it, so no window opens a pool on a half-copied file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/pool.hpp"
#include "util/result.hpp"

namespace quillmere::framework::sql {

class DbInstances {
 public:
  DbInstances() = default;
  DbInstances(const DbInstances&) = delete;
  DbInstances& operator=(const DbInstances&) = delete;

  // Held by a database-file operation; `load` waits while one is alive. File operations exclude each
  // other too.
  class FileOperation {
   public:
    explicit FileOperation(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

   private:
    std::unique_lock<std::mutex> lock_;
  };

  // The pool under `key` when there is one; otherwise opens `file` with `options` and registers it
  // under `key`. Waits while a file operation runs.
  Result<std::shared_ptr<db::Pool>> load(const std::string& key, const std::filesystem::path& file,
                                         const db::PoolOptions& options = {});

  // The pool under `key` (exact text), or null.
  std::shared_ptr<db::Pool> get(std::string_view key) const;

  // The pool under `key` (or null) with the read lock kept for the guard's life, so no removal (and no
  // file operation) can start meanwhile. Take no other lock of this map while holding one.
  struct HeldPool {
    std::shared_lock<std::shared_mutex> lock;
    std::shared_ptr<db::Pool> pool;
  };
  HeldPool get_held(std::string_view key) const;
  std::vector<std::string> keys() const;

  // Removes the entry under the write lock and answers it (null when absent); the caller closes it.
  std::shared_ptr<db::Pool> remove(std::string_view key);
  // Removes every entry, one write lock per key, and answers the removed pools; the caller closes them.
  std::vector<std::shared_ptr<db::Pool>> remove_all();

  // remove(key) and close it (waits for its borrowed connections); false when there was none.
  bool close(std::string_view key);
  // remove_all() and close each pool; answers how many were closed.
  std::size_t close_all();

  // Starts a database-file operation (waits for a running one and for a `load` in progress).
  FileOperation begin_file_operation();

 private:
  mutable std::shared_mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<db::Pool>> pools_;
  // Serialises `load`'s opening of a new pool with the file operations. Lock order: file_op_mutex_, then
  // map_mutex_.
  std::mutex file_op_mutex_;
};

}  // namespace quillmere::framework::sql
