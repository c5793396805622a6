#include "db/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace quillmere::db {

namespace {

// Finalizes on every path out of a statement loop.
struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::string error_of(sqlite3* db) {
  return fmt::format("(code: {}) {}", sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Longer texts are one-off batches; keeping them would pin memory for nothing.
constexpr std::size_t kMaxCachedText = 16384;

std::string error_of_code(int code) { return fmt::format("(code: {}) {}", code, sqlite3_errstr(code)); }

// The 1-based value index of a parameter named "?N" or "$N"; nothing for any other name.
std::optional<std::size_t> numbered_parameter(std::string_view name) {
  if (name.size() < 2 || (name[0] != '?' && name[0] != '$')) return std::nullopt;
  std::size_t n = 0;
  const char* first = name.data() + 1;
  const char* last = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last || n == 0) return std::nullopt;
  return n;
}

int bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& v) const {
      // The explicit length keeps embedded NUL characters.
      return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& v) const {
      // A null pointer would bind NULL, not an empty blob.
      static const std::uint8_t empty = 0;
      return sqlite3_bind_blob64(stmt, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{stmt, index}, value);
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return p ? Blob(p, p + n) : Blob{};
    }
    default: return nullptr;
  }
}

// The value index (from 1) of each parameter of `stmt`: "?N" and "$N" take N, "?" the one after the
// highest so far (carried across the statements of a text); 0 marks a name of another form.
std::vector<std::size_t> parameter_slots(sqlite3_stmt* stmt, std::size_t& highest) {
  const int count = sqlite3_bind_parameter_count(stmt);
  std::vector<std::size_t> slots;
  slots.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (name == nullptr) {
      slots.push_back(++highest);
    } else if (auto n = numbered_parameter(name)) {
      slots.push_back(*n);
      highest = std::max(highest, *n);
    } else {
      slots.push_back(0);
    }
  }
  return slots;
}

Status bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<std::size_t>& slots,
                const std::vector<Value>& params) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    const char* name = sqlite3_bind_parameter_name(stmt, position);
    const std::size_t index = slots[i];
    if (index == 0) return fail(fmt::format("unsupported parameter {}: use ?, ?N or $N", name));
    if (index > params.size())
      return fail(fmt::format("parameter {} has no value ({} given)", name ? name : fmt::format("?#{}", index),
                              params.size()));
    if (bind_value(stmt, position, params[index - 1]) != SQLITE_OK) return fail(error_of(db));
  }
  return {};
}

// The result's column names; a cached statement keeps them until SQLite re-compiles it.
std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt, CachedStatement* entry) {
  const int prepared = entry ? sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
  if (entry && entry->names && entry->names_prepared == prepared) return entry->names;
  auto names = std::make_shared<std::vector<std::string>>();
  const int columns = sqlite3_column_count(stmt);
  for (int c = 0; c < columns; ++c) {
    const char* n = sqlite3_column_name(stmt, c);
    names->emplace_back(n ? n : "");
  }
  if (entry) {
    entry->names = names;
    entry->names_prepared = prepared;
  }
  return names;
}

// Steps a bound statement to its end, or to its first row when asked, appending rows when `rows` is
// given and its changes to `result`; answers whether it stopped at the first row.
Result<bool> step_all(sqlite3* db, sqlite3_stmt* stmt, std::vector<Row>* rows, bool first_row_only,
                      CachedStatement* entry, ExecResult& result) {
  const sqlite3_int64 total_before = sqlite3_total_changes64(db);
  std::shared_ptr<const std::vector<std::string>> names;
  bool stop = false;
  while (!stop) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(error_of(db));
    if (rows == nullptr) continue;
    if (!names) names = column_names(stmt, entry);
    const int columns = sqlite3_column_count(stmt);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) values.push_back(column_value(stmt, c));
    rows->emplace_back(names, std::move(values));
    if (first_row_only) stop = true;
  }
  // changes() keeps the last INSERT/UPDATE/DELETE's count through statements that change nothing
  // (DDL, SELECT); count it only when this statement changed rows.
  if (sqlite3_total_changes64(db) != total_before) result.rows_affected += sqlite3_changes64(db);
  return stop;
}

bool is_blank(const char* first, const char* last) {
  return std::all_of(first, last,
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, ConnectionOptions options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? error_of(raw) : error_of_code(rc);
    sqlite3_close(raw);
    return fail(message);
  }
  std::unique_ptr<Connection> conn(new Connection(raw, options.statement_cache));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  // Debian's library turns recursive triggers on by default; the schema is written for them off.
  if (auto s = conn->execute("PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = OFF"); !s) return fail(s.error());
  auto mode = conn->query_one("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  const std::string* text = *mode ? std::get_if<std::string>(&(*mode)->at(0)) : nullptr;
  if (text == nullptr || (*text != "wal" && *text != "WAL"))
    return fail(fmt::format("could not switch {} to the WAL journal (mode is {})", path.string(),
                            text ? *text : std::string("unknown")));
  return conn;
}

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_(cache_capacity > 0 ? std::make_unique<StatementCache>(cache_capacity) : nullptr) {}

Connection::~Connection() { (void)close(); }

Status Connection::close() {
  if (db_ == nullptr) return {};
  if (cache_) cache_->clear();
  int rc = sqlite3_close(db_);
  if (rc == SQLITE_BUSY) {
    // Statements left open keep the file (and its WAL) alive; finalize them and close for real.
    while (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(stmt);
    rc = sqlite3_close(db_);
  }
  std::string message = rc == SQLITE_OK ? std::string() : error_of(db_);
  if (rc != SQLITE_OK) sqlite3_close_v2(db_);  // hand it to SQLite to release when it can
  db_ = nullptr;
  if (rc != SQLITE_OK) return fail(message);
  return {};
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::last_error() const { return db_ ? error_of(db_) : "the connection is closed"; }

Result<ExecResult> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  return run(sql, params, nullptr, false);
}

Result<std::vector<Row>> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  if (auto r = run(sql, params, &rows, false); !r) return fail(r.error());
  return rows;
}

Result<std::optional<Row>> Connection::query_one(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  if (auto r = run(sql, params, &rows, true); !r) return fail(r.error());
  if (rows.empty()) return std::optional<Row>{};
  return std::optional<Row>(std::move(rows.front()));
}

Result<ExecResult> Connection::run(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
                                   bool first_row_only) {
  if (db_ == nullptr) return fail("the connection is closed");
  if (cache_) {
    // An entry in use belongs to a call further up this thread's stack; this one prepares its own.
    if (StatementCache::Lease lease = cache_->acquire(sql)) return run_cached(*lease, params, rows, first_row_only);
  }
  ExecResult result;
  // A "?" takes the value after the highest one used so far in the text (SQLite's own numbering,
  // carried across the statements).
  std::size_t highest = 0;
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  bool first = true;
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v3(db_, tail, static_cast<int>(end - tail), cache_ ? SQLITE_PREPARE_PERSISTENT : 0,
                                &raw, &next);
    if (rc != SQLITE_OK) return fail(error_of(db_));
    Statement stmt(raw);
    // SQLite stops reading at a NUL and points there again: the rest of the text would never be reached.
    if (next == nullptr || next <= tail) return fail("the statement text holds a NUL character");
    const bool whole_text = first && stmt && is_blank(next, end);
    first = false;
    tail = next;
    if (!stmt) continue;  // white space or a comment

    std::vector<std::size_t> slots = parameter_slots(stmt.get(), highest);
    // An EXPLAIN is never re-compiled after a schema change, so a kept one would describe the old schema.
    if (whole_text && cache_ && sql.size() <= kMaxCachedText && sqlite3_stmt_isexplain(stmt.get()) == 0) {
      CachedStatement entry{std::string(sql), stmt.get(), std::move(slots)};
      if (StatementCache::Lease lease = cache_->insert(std::move(entry))) {
        (void)stmt.release();
        return run_cached(*lease, params, rows, first_row_only);
      }
      slots = std::move(entry.slots);
    }
    if (auto bound = bind_all(db_, stmt.get(), slots, params); !bound) return fail(bound.error());
    auto stopped = step_all(db_, stmt.get(), rows, first_row_only, nullptr, result);
    if (!stopped) return fail(stopped.error());
    if (*stopped) break;
  }
  result.last_insert_id = sqlite3_last_insert_rowid(db_);
  return result;
}

Result<ExecResult> Connection::run_cached(CachedStatement& entry, const std::vector<Value>& params,
                                          std::vector<Row>* rows, bool first_row_only) {
  ExecResult result;
  if (auto bound = bind_all(db_, entry.stmt, entry.slots, params); !bound) return fail(bound.error());
  if (auto stopped = step_all(db_, entry.stmt, rows, first_row_only, &entry, result); !stopped)
    return fail(stopped.error());
  result.last_insert_id = sqlite3_last_insert_rowid(db_);
  return result;
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

}  // namespace quillmere::db
