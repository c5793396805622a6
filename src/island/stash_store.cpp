/*
 * Keeps the stash's rows in SQLite and reports on paths in the file system. An add normalizes and
 * deduplicates its paths before it takes a connection, then writes them all in one transaction, so
 * either every accepted path is stored or none is. The other row operations are single statements
 * on the pool. Rows become items in one converter, and items become JSON in one serializer, which
 * keeps the column list, the struct and the JSON keys in step.
 */
#include "island/stash_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "island/stash_path.hpp"
#include "taskdata/task_db.hpp"

namespace quillmere::island::stash {

namespace {

using nlohmann::ordered_json;

// Shared by the listing and the read-back. It must name every column stash_item_from_row reads, as
// that function looks them up by name.
constexpr const char* kColumns = "id, kind, path, path_key, created_at, last_used_at";

// On a known path_key the stored id and created_at stay as they are, and only the use time, kind
// and path text are replaced. The conflict clause needs a unique index on path_key.
constexpr const char* kUpsert =
    "INSERT INTO island_stash (id, kind, path, path_key, created_at, last_used_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(path_key) DO UPDATE SET\n"
    "           last_used_at = excluded.last_used_at,\n"
    "           kind = excluded.kind,\n"
    "           path = excluded.path";

// Atomic because ids may be made on several threads at once. Only the number itself matters, so
// relaxed ordering is enough.
std::atomic<std::uint32_t> g_sequence{0};

std::string tx_error(const std::string& message) { return "stash:tx:" + message; }

// The writes of one add, on the connection that holds BEGIN IMMEDIATE. A limit refusal is the bare
// "stash:limit"; every statement error is already "stash:tx:".
Result<std::vector<StashItem>> add_in_transaction(db::Connection& conn, const std::vector<NormalizedPath>& paths,
                                                  std::int64_t now) {
  std::vector<StashItem> out;
  out.reserve(paths.size());
  const std::string read_back = fmt::format("SELECT {} FROM island_stash WHERE path_key = ?", kColumns);
  for (const auto& p : paths) {
    // Tells a refresh from a new row. A path already in the stash skips the limit check, so it can
    // be added again even when the stash is full.
    auto existing = conn.query_one("SELECT id FROM island_stash WHERE path_key = ?", {p.key});
    if (!existing) return fail(tx_error(existing.error()));
    std::optional<std::string> id;
    if (*existing) {
      auto text = (*existing)->text("id");
      if (!text) return fail(tx_error(text.error()));
      id = std::move(*text);
    } else {
      auto count = conn.query_one("SELECT COUNT(*) FROM island_stash");
      if (!count) return fail(tx_error(count.error()));
      if (!*count || (*count)->size() == 0) return fail(tx_error("COUNT(*) answered no row"));
      const db::Value& n = (*count)->at(0);
      // The count includes rows this transaction has already inserted. With 199 rows stored and
      // two new paths, the first makes 200 and the second is refused, and the caller's rollback
      // then takes the first out again.
      if (std::holds_alternative<std::int64_t>(n) && std::get<std::int64_t>(n) >= kStashLimit)
        return fail("stash:limit");
    }
    std::error_code ec;
    // An error, such as the path vanishing since it was normalized, leaves the kind as "file".
    const std::string kind = std::filesystem::is_directory(p.canonical, ec) ? "folder" : "file";
    if (!id) id = next_stash_id(now);
    auto upserted = conn.execute(kUpsert, {*id, kind, p.text, p.key, now, now});
    if (!upserted) return fail(tx_error(upserted.error()));
    // Read back instead of built from the values above, because after a conflict the row keeps its
    // older created_at.
    auto row = conn.query_one(read_back, {p.key});
    if (!row) return fail(tx_error(row.error()));
    if (!*row) return fail(tx_error("no rows returned by a query that expected to return at least one row"));
    auto item = stash_item_from_row(**row);
    if (!item) return fail(tx_error(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<db::Pool>> stash_db(const framework::App& app) {
  auto pool = taskdata::task_pool(app, "数据库未就绪");
  if (!pool) return fail(tx_error(pool.error()));
  return pool;
}

// Stops at the first column that cannot be read, so a caller never gets a half-filled item.
Result<StashItem> stash_item_from_row(const db::Row& row) {
  StashItem item;
  auto text = [&](const char* column, std::string& into) -> Status {
    auto v = row.text(column);
    if (!v) return fail(v.error());
    into = std::move(*v);
    return {};
  };
  auto integer = [&](const char* column, std::int64_t& into) -> Status {
    auto v = row.integer(column);
    if (!v) return fail(v.error());
    into = *v;
    return {};
  };
  if (auto s = text("id", item.id); !s) return fail(s.error());
  if (auto s = text("kind", item.kind); !s) return fail(s.error());
  if (auto s = text("path", item.path); !s) return fail(s.error());
  if (auto s = text("path_key", item.path_key); !s) return fail(s.error());
  if (auto s = integer("created_at", item.created_at); !s) return fail(s.error());
  if (auto s = integer("last_used_at", item.last_used_at); !s) return fail(s.error());
  return item;
}

ordered_json serialize_stash_item(const StashItem& item) {
  // An ordered_json keeps insertion order, so the keys come out in the order of these assignments.
  ordered_json o = ordered_json::object();
  o["id"] = item.id;
  o["kind"] = item.kind;
  o["path"] = item.path;
  o["path_key"] = item.path_key;
  o["created_at"] = item.created_at;
  o["last_used_at"] = item.last_used_at;
  return o;
}

ordered_json serialize_stash_items(const std::vector<StashItem>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(serialize_stash_item(item));
  return out;
}

// With the counter at 42, the time 1234567890123 gives "1234567890123-000042". The fixed widths
// make ids sort as text by time, and the counter separates ids made in the same millisecond.
std::string next_stash_id(std::int64_t now_ms) {
  const std::uint32_t n = g_sequence.fetch_add(1, std::memory_order_relaxed);  // wraps at 2^32
  return fmt::format("{:013}-{:06}", now_ms, n % 1000000u);
}

Result<std::vector<StashItem>> stash_add(const framework::App& app, const std::vector<std::string>& paths,
                                         framework::Clock& clock) {
  auto pool = stash_db(app);
  if (!pool) return fail(pool.error());

  std::vector<NormalizedPath> accepted;
  // Keys, not texts, decide what a duplicate is: two spellings that lead to the same file through
  // a link count once.
  std::set<std::string> keys;
  for (const auto& raw : paths) {
    auto normalized = normalize_stash_path(raw);
    if (!normalized) continue;  // invalid paths are skipped silently
    if (!keys.insert(normalized->key).second) continue;  // the first occurrence of a key wins
    accepted.push_back(std::move(*normalized));
  }
  if (accepted.empty()) return fail("stash:invalid:没有有效的文件路径");

  // One time for the whole batch, so its rows tie on last_used_at and stash_list orders them by
  // rowid.
  const std::int64_t now = clock.now_ms();
  auto lease = (*pool)->acquire();
  if (!lease) return fail(tx_error(lease.error()));
  // A transaction belongs to its connection, so every statement from BEGIN to COMMIT must go
  // through this lease and not through the pool.
  db::Connection& conn = **lease;
  // Takes the write lock at once. With a plain BEGIN another writer could insert between the count
  // and the insert and push the table over the limit.
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) return fail(tx_error(begun.error()));

  auto items = add_in_transaction(conn, accepted, now);
  // The rollback comes before the lease ends, so the connection does not go back with an open
  // transaction.
  if (!items) {
    (void)conn.execute("ROLLBACK");
    return fail(items.error());
  }
  // A COMMIT that fails, for example on a busy database, can leave the transaction open.
  if (auto committed = conn.execute("COMMIT"); !committed) {
    (void)conn.execute("ROLLBACK");
    return fail(tx_error(committed.error()));
  }
  return items;
}

Result<std::vector<StashItem>> stash_list(const framework::App& app) {
  auto pool = stash_db(app);
  if (!pool) return fail(pool.error());
  auto rows = (*pool)->query(
      fmt::format("SELECT {} FROM island_stash ORDER BY last_used_at DESC, rowid DESC LIMIT ?", kColumns),
      {kStashLimit});
  if (!rows) return fail(tx_error(rows.error()));
  std::vector<StashItem> out;
  out.reserve(rows->size());
  // One unreadable row fails the whole listing instead of being left out.
  for (const auto& row : *rows) {
    auto item = stash_item_from_row(row);
    if (!item) return fail(tx_error(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

Status stash_touch(const framework::App& app, const std::string& id, framework::Clock& clock) {
  auto pool = stash_db(app);
  if (!pool) return fail(pool.error());
  auto done = (*pool)->execute("UPDATE island_stash SET last_used_at = ? WHERE id = ?", {clock.now_ms(), id});
  if (!done) return fail(tx_error(done.error()));
  // An update that matches no row is no SQL error, so an unknown id shows only in the row count.
  if (done->rows_affected == 0) return fail("stash:not_found");
  return {};
}

Status stash_remove(const framework::App& app, const std::string& id) {
  auto pool = stash_db(app);
  if (!pool) return fail(pool.error());
  auto done = (*pool)->execute("DELETE FROM island_stash WHERE id = ?", {id});
  if (!done) return fail(tx_error(done.error()));
  if (done->rows_affected == 0) return fail("stash:not_found");
  return {};
}

std::vector<StashStat> stash_stat_task(const std::vector<std::string>& paths) {
  // One result per input in the same order, with duplicates kept, so a caller can match them by
  // position.
  std::vector<StashStat> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    StashStat s{p, false, ""};
    // Any failure of stat, including a directory that may not be searched, leaves the entry as not
    // existing with an empty kind. Whatever exists and is not a directory counts as "file".
    struct stat st{};
    // A text with a NUL names no file (the system call would see a shorter path).
    if (p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0) {
      s.exists = true;
      s.kind = S_ISDIR(st.st_mode) ? "folder" : "file";
    }
    out.push_back(std::move(s));
  }
  return out;
}

ordered_json serialize_stash_stats(const std::vector<StashStat>& stats) {
  ordered_json out = ordered_json::array();
  for (const auto& s : stats) {
    ordered_json o = ordered_json::object();
    o["path"] = s.path;
    o["exists"] = s.exists;
    o["kind"] = s.kind;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace quillmere::island::stash
