/*
 * Answers the clipboard history commands by running SQL on `island_clipboard` and returning the
 * results as JSON. The queries share one path: open the pool, read the rows into entries,
 * serialize them, and hand the first error back to the caller. The deletions remove rows first and
 * picture files only once the database has accepted the change, so a failed delete never leaves a
 * row without its picture. Pausing works on the shared in-memory state instead of the table.
 * `register_commands` binds these functions to their command names and argument types.
 */
#include "island/clipboard_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "island/clipboard_entry.hpp"
#include "island/clipboard_files.hpp"
#include "island/clipboard_meta.hpp"
#include "island/clipboard_settings.hpp"
#include "island/clipboard_state.hpp"
#include "taskdata/db_location.hpp"
#include "util/log.hpp"
#include "util/unicode_case.hpp"
#include "util/white_space.hpp"

namespace quillmere::island::clipboard {

namespace {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

// Counted in characters, not bytes, so the cut in `list_item` cannot split a multi-byte character.
constexpr std::size_t kListTextChars = 1024;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Runs a query and decodes each row. The SQL must select `kEntryColumns`, since `entry_from_row`
// looks columns up by name. One undecodable row fails the whole call, so callers never get a
// partial list.
Result<std::vector<IslandClipboardEntry>> read_entries(db::Pool& pool, const std::string& sql,
                                                       const std::vector<db::Value>& params = {}) {
  auto rows = pool.query(sql, params);
  if (!rows) return fail(rows.error());
  std::vector<IslandClipboardEntry> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto e = entry_from_row(row);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

json entries_json(const std::vector<IslandClipboardEntry>& entries) {
  ordered_json out = ordered_json::array();
  for (const auto& e : entries) out.push_back(serialize_entry(e));
  return json(out);
}

// The page size used by both paged queries: 200 when absent, otherwise forced into 1 to 1000. A
// limit of 0 or -5 becomes 1, and 5000 becomes 1000, so a negative value never reaches SQLite,
// where it would mean no limit.
std::int64_t page_limit(std::optional<std::int64_t> limit) {
  if (!limit) return 200;
  return std::clamp<std::int64_t>(*limit, 1, 1000);
}

// Substring search over text, file path and source process name. `term` must already be
// lower-cased, because only the entry's side is folded here. Metadata that does not parse counts
// as no match, so one odd row cannot break a search.
bool matches(const IslandClipboardEntry& e, const std::string& term) {
  if (e.content_text && util::unicode_lower(*e.content_text).find(term) != std::string::npos) return true;
  if (e.file_path && util::unicode_lower(*e.file_path).find(term) != std::string::npos) return true;
  auto meta = deserialize_entry_meta(e.meta_json);
  return meta && meta->source && meta->source->process &&
         util::unicode_lower(*meta->source->process).find(term) != std::string::npos;
}

// Builds the shortened form of an entry used by the full list; paging and detail send the whole
// text. The entry is taken by value because its text is cut in place.
ordered_json list_item(IslandClipboardEntry e) {
  bool truncated = false;
  // A text of exactly 1024 characters stays whole. One of 1500 three-byte characters is cut to
  // 1024 characters, which is 3072 bytes, and flagged as truncated.
  if (e.content_text && char_count(*e.content_text) > kListTextChars) {
    e.content_text->resize(char_prefix_bytes(*e.content_text, kListTextChars));
    truncated = true;
  }
  ordered_json item = serialize_entry(e);
  ordered_json out = ordered_json::object();
  // Copying key by key into an ordered object places `content_truncated` directly after
  // `content_text`; setting it on `item` would append it at the end.
  for (auto& [k, v] : item.items()) {
    out[k] = v;
    if (k == "content_text") out["content_truncated"] = truncated;
  }
  return out;
}

}  // namespace

// Reads the whole table without a limit and filters in memory, pinned entries first. The `rowid`
// key settles the order of entries with equal `created_at`.
Result<json> list_entries(const framework::App& app, std::optional<std::string> search) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  const auto started = std::chrono::steady_clock::now();
  auto entries = read_entries(**pool, fmt::format("SELECT {} FROM island_clipboard ORDER BY pinned DESC, "
                                                  "created_at DESC, rowid DESC",
                                                  kEntryColumns));
  if (!entries) return fail(entries.error());
  std::string term;
  if (search) {
    std::string_view trimmed = util::trim_white_space(*search);
    // A search of white space alone leaves `term` empty, which the loop treats as no filter.
    if (!trimmed.empty()) term = util::unicode_lower(trimmed);
  }
  ordered_json out = ordered_json::array();
  for (auto& e : *entries) {
    // Matching runs on the full text before `list_item` shortens it, so a hit beyond character
    // 1024 still lists the entry.
    if (!term.empty() && !matches(e, term)) continue;
    out.push_back(list_item(std::move(e)));
  }
  util::log_line(fmt::format("[island_clipboard] list n={} elapsed={}ms", out.size(), elapsed_ms(started)));
  return json(out);
}

// Returns one page, newest first, without lifting pinned entries to the top as the list does. The
// `rowid` tie-break keeps entries with the same timestamp in a fixed order, so neighbouring pages
// neither repeat nor skip them while the table is unchanged.
Result<json> get_page(const framework::App& app, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  // A missing or negative offset starts at the first row.
  const std::int64_t off = offset && *offset > 0 ? *offset : 0;
  auto entries = read_entries(
      **pool, fmt::format("SELECT {} FROM island_clipboard ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                          kEntryColumns),
      {page_limit(limit), off});
  if (!entries) return fail(entries.error());
  return entries_json(*entries);
}

Result<json> get_recent(const framework::App& app, std::optional<std::int64_t> limit) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  auto entries = read_entries(
      **pool, fmt::format("SELECT {} FROM island_clipboard ORDER BY created_at DESC, rowid DESC LIMIT ?", kEntryColumns),
      {page_limit(limit)});
  if (!entries) return fail(entries.error());
  return entries_json(*entries);
}

Result<json> get_detail(const framework::App& app, const std::string& id) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  auto entry = fetch_entry(**pool, id);
  if (!entry) return fail(entry.error());
  return json(serialize_entry(*entry));
}

Result<json> delete_entry(const framework::App& app, const std::string& id) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  // The kind has to be read before the delete, because afterwards nothing tells whether the entry
  // had picture files. An unknown id is no error: the delete then affects no row and the answer is
  // false.
  auto row = (*pool)->query_one("SELECT kind FROM island_clipboard WHERE id = ?", {id});
  if (!row) return fail(row.error());
  bool image = false;
  if (*row) {
    auto kind = (*row)->optional_text("kind");
    if (!kind) return fail(kind.error());
    image = *kind && **kind == "image";
  }
  auto done = (*pool)->execute("DELETE FROM island_clipboard WHERE id = ?", {id});
  if (!done) return fail(done.error());
  // Files go only after the row is gone. A file that cannot be removed is logged by
  // `remove_entry_files` and does not change the answer.
  if (image) remove_entry_files(clipboard_dir(app), {id});
  return json(done->rows_affected > 0);
}

Result<json> clear_entries(const framework::App& app) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  auto done = (*pool)->execute("DELETE FROM island_clipboard");
  if (!done) return fail(done.error());
  if (auto dir = clipboard_dir(app)) {
    // The predicate accepts everything, so regular files in the picture folders that no row refers
    // to are removed as well.
    auto removed = remove_listed_files(*dir, [](const DirFile&) { return true; });
    if (removed.count > 0)
      util::log_line(fmt::format("[island_clipboard] 清空清理应用图片 n={} freed={}B", removed.count, removed.bytes));
  }
  // The answer is the number of deleted rows; removed files appear only in the log.
  return json(done->rows_affected);
}

// Precondition: `IslandClipboardState` is registered. The pointer is dereferenced unchecked here,
// and the registered handler tests it before calling.
Result<json> set_paused(const framework::App& app, bool paused) {
  auto state = app.state<IslandClipboardState>();
  auto key = taskdata::db_connection_string(app);
  if (!key) return fail(key.error());
  load_settings(*state, app, *key);
  // Set after the settings load, so the requested value is the one that stands whatever the load
  // put into the state.
  state->paused.exchange(paused, std::memory_order_seq_cst);
  return json(nullptr);
}

Result<json> set_pinned(const framework::App& app, const std::string& id, bool pinned) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  auto done = (*pool)->execute("UPDATE island_clipboard SET pinned = ? WHERE id = ?",
                               {std::int64_t{pinned ? 1 : 0}, id});
  if (!done) return fail(done.error());
  // False means that no entry has this id. Pinning an already pinned entry still gives true, since
  // SQLite counts the rows an UPDATE matches.
  return json(done->rows_affected > 0);
}

// Deletes all given ids in one transaction, so either every deletion takes effect or none does.
// Unknown ids are skipped, and a repeated id counts once because its second DELETE finds no row.
Result<json> delete_many(const framework::App& app, const std::vector<std::string>& ids) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  // Image ids are collected before the transaction, while the rows still exist. The look-ups go
  // through the pool and finish before a connection is leased below.
  std::vector<std::string> images;
  for (const auto& id : ids) {
    auto row = (*pool)->query_one("SELECT kind FROM island_clipboard WHERE id = ?", {id});
    if (!row) return fail(row.error());
    if (!*row) continue;
    auto kind = (*row)->optional_text("kind");
    if (!kind) return fail(kind.error());
    if (*kind && **kind == "image") images.push_back(id);
  }
  const auto started = std::chrono::steady_clock::now();
  // BEGIN, the deletes and COMMIT must run on the same connection, hence the lease instead of
  // separate pool calls.
  auto lease = (*pool)->acquire();
  if (!lease) return fail(fmt::format("事务开启失败: {}", lease.error()));
  db::Connection& c = **lease;
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer makes the start fail rather
  // than a delete halfway through.
  if (auto begun = c.execute("BEGIN IMMEDIATE"); !begun) return fail(fmt::format("事务开启失败: {}", begun.error()));
  std::int64_t total = 0;
  for (const auto& id : ids) {
    auto r = c.execute("DELETE FROM island_clipboard WHERE id = ?", {id});
    if (!r) {
      (void)c.execute("ROLLBACK");
      return fail(fmt::format("事务内删除失败: {}", r.error()));
    }
    total += r->rows_affected;
  }
  if (auto committed = c.execute("COMMIT"); !committed) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open. It is
    // rolled back so the connection does not carry it into later use.
    if (c.in_transaction()) (void)c.execute("ROLLBACK");
    return fail(fmt::format("事务提交失败: {}", committed.error()));
  }
  util::log_line(fmt::format("[island_clipboard] delete_many n={} deleted={} elapsed={}ms", ids.size(), total,
                             elapsed_ms(started)));
  // Reached only after the commit; a rollback therefore leaves the pictures of the surviving rows
  // in place.
  remove_entry_files(clipboard_dir(app), images);
  return json(total);
}

// Declares each command's arguments next to its handler. The names and types in a declaration must
// agree with the `get` and `opt` calls in the lambda beside it.
void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::optional;
  using dispatch::required;
  using dispatch::Run;
  using Call = const framework::Invocation&;
  using Args = const dispatch::Args&;
  registry.add({"island_clipboard_list", Run::Async, {optional("search", ArgType::String)},
                [](Call call, Args args) { return list_entries(call.app(), args.opt<std::string>("search")); }});
  registry.add({"island_clipboard_get_page", Run::Async,
                {optional("offset", ArgType::I64), optional("limit", ArgType::I64)}, [](Call call, Args args) {
                  return get_page(call.app(), args.opt<std::int64_t>("offset"), args.opt<std::int64_t>("limit"));
                }});
  registry.add({"island_clipboard_get_recent", Run::Async, {optional("limit", ArgType::I64)},
                [](Call call, Args args) { return get_recent(call.app(), args.opt<std::int64_t>("limit")); }});
  registry.add({"island_clipboard_get_detail", Run::Async, {required("id", ArgType::String)},
                [](Call call, Args args) { return get_detail(call.app(), args.get<std::string>("id")); }});
  registry.add({"island_clipboard_delete", Run::Async, {required("id", ArgType::String)},
                [](Call call, Args args) { return delete_entry(call.app(), args.get<std::string>("id")); }});
  registry.add({"island_clipboard_clear", Run::Async, {}, [](Call call, Args) { return clear_entries(call.app()); }});
  registry.add({"island_clipboard_set_paused", Run::Async, {required("paused", ArgType::Bool)},
                [](Call call, Args args) -> Result<json> {
                  // Guards the unchecked dereference in `set_paused` and turns missing state into
                  // an ordinary command error.
                  if (!call.app().state<IslandClipboardState>()) return fail("clipboard state is not registered");
                  return set_paused(call.app(), args.get<bool>("paused"));
                }});
  registry.add({"island_clipboard_set_pinned", Run::Async,
                {required("id", ArgType::String), required("pinned", ArgType::Bool)}, [](Call call, Args args) {
                  return set_pinned(call.app(), args.get<std::string>("id"), args.get<bool>("pinned"));
                }});
  registry.add({"island_clipboard_delete_many", Run::Async, {required("ids", ArgType::StringArray)},
                [](Call call, Args args) {
                  return delete_many(call.app(), args.get<std::vector<std::string>>("ids"));
                }});
  register_action_commands(registry);
}

}  // namespace quillmere::island::clipboard
