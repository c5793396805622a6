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
  std::unique_ptr<Connection> conn(new Connection(raw));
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

Connection::~Connection() { (void)close(); }

Status Connection::close() {
  if (db_ == nullptr) return {};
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
  ExecResult result;
  // A "?" takes the value after the highest one used so far in the text (SQLite's own numbering,
  // carried across the statements).
  std::size_t highest = 0;
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return fail(error_of(db_));
    Statement stmt(raw);
    tail = next;
    if (!stmt) continue;  // white space or a comment

    int count = sqlite3_bind_parameter_count(stmt.get());
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt.get(), i);
      std::size_t index;
      if (name == nullptr) {
        index = ++highest;
      } else if (auto n = numbered_parameter(name)) {
        index = *n;
        highest = std::max(highest, index);
      } else {
        return fail(fmt::format("unsupported parameter {}: use ?, ?N or $N", name));
      }
      if (index > params.size())
        return fail(fmt::format("parameter {} has no value ({} given)", name ? name : fmt::format("?#{}", index),
                                params.size()));
      if (int brc = bind_value(stmt.get(), i, params[index - 1]); brc != SQLITE_OK) return fail(error_of(db_));
    }

    sqlite3_int64 total_before = sqlite3_total_changes64(db_);
    std::shared_ptr<std::vector<std::string>> names;
    bool stop = false;
    while (!stop) {
      rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(error_of(db_));
      if (rows == nullptr) continue;
      int columns = sqlite3_column_count(stmt.get());
      if (!names) {
        names = std::make_shared<std::vector<std::string>>();
        for (int c = 0; c < columns; ++c) {
          const char* n = sqlite3_column_name(stmt.get(), c);
          names->emplace_back(n ? n : "");
        }
      }
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) values.push_back(column_value(stmt.get(), c));
      rows->emplace_back(names, std::move(values));
      if (first_row_only) stop = true;
    }
    // changes() keeps the last INSERT/UPDATE/DELETE's count through statements that change nothing
    // (DDL, SELECT); count it only when this statement changed rows.
    if (sqlite3_total_changes64(db_) != total_before) result.rows_affected += sqlite3_changes64(db_);
    if (stop) break;
  }
  result.last_insert_id = sqlite3_last_insert_rowid(db_);
  return result;
}

}  // namespace quillmere::db
