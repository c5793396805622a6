#include "db/statement_cache.hpp"

#include <sqlite3.h>

namespace quillmere::db {

CachedStatement* StatementCache::find(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &*it->second;
}

CachedStatement* StatementCache::insert(CachedStatement&& entry) {
  if (capacity_ == 0 || index_.contains(entry.sql)) return nullptr;
  if (entries_.size() >= capacity_) {
    auto victim = entries_.end();
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!it->in_use) {
        victim = std::prev(it.base());
        break;
      }
    }
    if (victim == entries_.end()) return nullptr;
    index_.erase(victim->sql);
    sqlite3_finalize(victim->stmt);
    entries_.erase(victim);
  }
  entries_.push_front(std::move(entry));
  index_.emplace(entries_.front().sql, entries_.begin());
  return &entries_.front();
}

void StatementCache::clear() {
  index_.clear();
  for (auto& entry : entries_) sqlite3_finalize(entry.stmt);
  entries_.clear();
}

}  // namespace quillmere::db
