#include "framework/sql/instances.hpp"

namespace quillmere::framework::sql {

Result<std::shared_ptr<db::Pool>> DbInstances::load(const std::string& key, const std::filesystem::path& file,
                                                    const db::PoolOptions& options) {
  if (auto pool = get(key)) return pool;
  // Opening waits for a file operation in progress, and a file operation waits for this open.
  std::lock_guard gate(file_op_mutex_);
  if (auto pool = get(key)) return pool;  // opened by another caller meanwhile
  auto opened = db::Pool::open(file, options);
  if (!opened) return fail(opened.error());
  std::unique_lock lock(map_mutex_);
  pools_.emplace(key, *opened);
  return *opened;
}

std::shared_ptr<db::Pool> DbInstances::get(std::string_view key) const {
  std::shared_lock lock(map_mutex_);
  auto it = pools_.find(std::string(key));
  if (it == pools_.end()) return nullptr;
  return it->second;
}

DbInstances::HeldPool DbInstances::get_held(std::string_view key) const {
  HeldPool held{std::shared_lock(map_mutex_), nullptr};
  if (auto it = pools_.find(std::string(key)); it != pools_.end()) held.pool = it->second;
  return held;
}

std::vector<std::string> DbInstances::keys() const {
  std::shared_lock lock(map_mutex_);
  std::vector<std::string> out;
  out.reserve(pools_.size());
  for (const auto& [key, pool] : pools_) out.push_back(key);
  return out;
}

std::shared_ptr<db::Pool> DbInstances::remove(std::string_view key) {
  std::unique_lock lock(map_mutex_);
  auto it = pools_.find(std::string(key));
  if (it == pools_.end()) return nullptr;
  auto pool = std::move(it->second);
  pools_.erase(it);
  return pool;
}

std::vector<std::shared_ptr<db::Pool>> DbInstances::remove_all() {
  // Keys listed first, then one write lock per key: readers get in between removals, and a key added
  // after the listing is left alone.
  std::vector<std::shared_ptr<db::Pool>> removed;
  for (const auto& key : keys()) {
    if (auto pool = remove(key)) removed.push_back(std::move(pool));
  }
  return removed;
}

bool DbInstances::close(std::string_view key) {
  auto pool = remove(key);
  if (!pool) return false;
  pool->close();  // after the write lock is released: draining never blocks readers
  return true;
}

std::size_t DbInstances::close_all() {
  std::size_t closed = 0;
  for (const auto& key : keys()) {
    if (auto pool = remove(key)) {
      pool->close();
      ++closed;
    }
  }
  return closed;
}

DbInstances::FileOperation DbInstances::begin_file_operation() {
  return FileOperation(std::unique_lock<std::mutex>(file_op_mutex_));
}

}  // namespace quillmere::framework::sql
