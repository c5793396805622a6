// The prepared statements of one connection, keyed by their SQL text, so that a statement the program
// runs again and again is compiled once. Bounded: past the capacity the statement used longest ago is
// finalized. Entries are handed out one user at a time; the user resets them and clears their bindings
// before giving them back, so an idle entry holds no lock, no snapshot and no bound value.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;

namespace quillmere::db {

struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  // The value index (from 1) of each parameter, in SQLite's order; 0 for a name of an unsupported form.
  std::vector<std::size_t> slots;
  // The result's column names, and the statement's re-prepare count when they were read: SQLite
  // re-compiles a statement after a schema change, which may rename its columns.
  std::shared_ptr<const std::vector<std::string>> names;
  int names_prepared = -1;
  bool in_use = false;
};

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of this text, made the most recently used; null when there is none.
  CachedStatement* find(std::string_view sql);
  // Takes `entry` (its statement included) and answers it; when full, finalizes the least recently used
  // entry that is not in use first. Null when every entry is in use or the text is held already: the
  // statement then stays the caller's to finalize.
  CachedStatement* insert(CachedStatement&& entry);
  // Finalizes every statement (before the connection closes).
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::list<CachedStatement> entries_;  // most recently used first
  // Keys view the text held by the list node, which never moves.
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> index_;
};

}  // namespace quillmere::db
