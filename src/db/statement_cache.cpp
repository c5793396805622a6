// The prepared statements of one connection, kept by their text, and the leases that hand them out.
#include "db/statement_cache.hpp"

#include <sqlite3.h>

namespace quillmere::db {

void StatementCache::Lease::end() noexcept {
  if (slot_ == nullptr) return;
  // At once, on every path: a statement left mid-way would keep its read snapshot (and block
  // checkpoints) until its next use; cleared bindings do not pin the caller's values.
  sqlite3_reset(slot_->statement.stmt);
  sqlite3_clear_bindings(slot_->statement.stmt);
  slot_->leased = false;
  slot_ = nullptr;
}

StatementCache::Lease StatementCache::acquire(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return {};
  entries_.splice(entries_.begin(), entries_, it->second);
  if (it->second->leased) return {};
  return Lease(&*it->second);
}

StatementCache::Lease StatementCache::insert(CachedStatement&& entry) {
  if (capacity_ == 0 || index_.contains(entry.sql)) return {};
  if (entries_.size() >= capacity_) {
    auto victim = entries_.end();
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!it->leased) {
        victim = std::prev(it.base());
        break;
      }
    }
    if (victim == entries_.end()) return {};
    index_.erase(victim->statement.sql);
    sqlite3_finalize(victim->statement.stmt);
    entries_.erase(victim);
  }
  entries_.push_front(Slot{std::move(entry)});
  index_.emplace(entries_.front().statement.sql, entries_.begin());
  return Lease(&entries_.front());
}

void StatementCache::clear() {
  index_.clear();
  for (auto& slot : entries_) sqlite3_finalize(slot.statement.stmt);
  entries_.clear();
}

}  // namespace quillmere::db
