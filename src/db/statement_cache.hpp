// The prepared statements of one connection, keyed by their SQL text, so that a statement the program
// runs again and again is compiled once. Bounded: past the capacity the statement used longest ago is
// finalized. An entry is handed out to one user at a time as a lease, which resets the statement and
// clears its bindings when it ends (on every path out of the user, an exception included), so an idle
// entry holds no lock, no snapshot and no bound value, and an entry in use is never handed out again.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
};

class StatementCache {
  struct Slot {
    CachedStatement statement;
    bool leased = false;
  };

 public:
  // One user's hold on a kept statement. Ending it (destruction, or assigning another) resets the
  // statement, clears its bindings and gives it back. Empty when nothing was handed out. Every lease
  // ends before the cache is cleared or destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        end();
        slot_ = std::exchange(other.slot_, nullptr);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { end(); }

    explicit operator bool() const { return slot_ != nullptr; }
    CachedStatement& operator*() const { return slot_->statement; }
    CachedStatement* operator->() const { return &slot_->statement; }

   private:
    friend class StatementCache;
    explicit Lease(Slot* slot) : slot_(slot) { slot_->leased = true; }
    void end() noexcept;
    Slot* slot_ = nullptr;
  };

  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of this text, made the most recently used; empty when there is none or it is leased
  // (to a call further up the same thread's stack).
  Lease acquire(std::string_view sql);
  // Takes `entry` (its statement included) and leases it; when full, finalizes the least recently used
  // entry that is not leased first. Empty when every entry is leased or the text is held already:
  // `entry` is then untouched and its statement stays the caller's to finalize.
  Lease insert(CachedStatement&& entry);
  // Finalizes every statement (before the connection closes).
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::list<Slot> entries_;  // most recently used first
  // Keys view the text held by the list node, which never moves.
  std::unordered_map<std::string_view, std::list<Slot>::iterator> index_;
};

}  // namespace quillmere::db
