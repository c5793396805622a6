/*
 * Turns database rows into clipboard entries and entries into JSON, and gives the commands their
 * access to the database. `entry_from_row` is the single decoder, used by the list queries and by
 * `fetch_entry`, so `kEntryColumns`, the struct and `serialize_entry` must change together. The
 * character helpers at the end work on raw UTF-8 bytes and assume well-formed text.
 */
#include "island/clipboard_entry.hpp"

#include <fmt/format.h>

#include "taskdata/db_location.hpp"
#include "taskdata/task_db.hpp"

namespace quillmere::island::clipboard {

namespace {

Result<std::string> text_or_empty(const db::Row& row, std::string_view column) {
  auto v = row.optional_text(column);
  if (!v) return fail(v.error());
  return v->value_or(std::string());
}

Result<std::int64_t> integer_or_zero(const db::Row& row, std::string_view column) {
  auto v = row.optional_integer(column);
  if (!v) return fail(v.error());
  return v->value_or(0);
}

}  // namespace

// Decodes all columns before filling the entry, so an error returns at the first bad column and no
// half-filled entry gets out.
Result<IslandClipboardEntry> entry_from_row(const db::Row& row) {
  IslandClipboardEntry e;
  auto id = text_or_empty(row, "id");
  if (!id) return fail(id.error());
  auto kind = text_or_empty(row, "kind");
  if (!kind) return fail(kind.error());
  auto content = row.optional_text("content_text");
  if (!content) return fail(content.error());
  auto file = row.optional_text("file_path");
  if (!file) return fail(file.error());
  auto thumb = row.optional_text("thumb_path");
  if (!thumb) return fail(thumb.error());
  auto meta = row.optional_text("meta_json");
  if (!meta) return fail(meta.error());
  auto pinned = integer_or_zero(row, "pinned");
  if (!pinned) return fail(pinned.error());
  auto created = integer_or_zero(row, "created_at");
  if (!created) return fail(created.error());
  e.id = std::move(*id);
  e.kind = std::move(*kind);
  e.content_text = std::move(*content);
  e.file_path = std::move(*file);
  e.thumb_path = std::move(*thumb);
  e.meta_json = std::move(*meta);
  e.pinned = *pinned;
  e.created_at = *created;
  return e;
}

nlohmann::ordered_json serialize_entry(const IslandClipboardEntry& e) {
  // Keeps an absent value as JSON null, distinct from an empty string.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The ordered object keeps insertion order, so these lines fix the key order the front end
  // receives. `list_item` looks for the key `content_text` by name.
  out["id"] = e.id;
  out["kind"] = e.kind;
  out["content_text"] = opt(e.content_text);
  out["file_path"] = opt(e.file_path);
  out["thumb_path"] = opt(e.thumb_path);
  out["meta_json"] = opt(e.meta_json);
  out["pinned"] = e.pinned;
  out["created_at"] = e.created_at;
  return out;
}

std::shared_ptr<db::Pool> clipboard_db(const framework::App& app, std::string_view key) {
  return taskdata::get_database_pool(app, key);
}

std::string current_user_id(db::Pool& pool) {
  // "local" for an unreadable, missing, NULL or empty value.
  auto stored = taskdata::stored_current_user_id(pool);
  // Peels three layers in order: the query result, the row, and the nullable value. The
  // short-circuit keeps each dereference behind its own check.
  if (!stored || !*stored || !**stored || (**stored)->empty()) return "local";
  return std::move(***stored);
}

Result<std::shared_ptr<db::Pool>> open_pool(const framework::App& app) {
  return taskdata::task_pool(app, kDbNotReady);
}

Result<IslandClipboardEntry> fetch_entry(db::Pool& pool, std::string_view id) {
  // Only the constant column list is formatted into the SQL; the id is bound as a parameter.
  auto row = pool.query_one(fmt::format("SELECT {} FROM island_clipboard WHERE id = ?", kEntryColumns),
                            {std::string(id)});
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kEntryMissing));
  return entry_from_row(**row);
}

// Counts the bytes that are not continuation bytes (binary 10xxxxxx). For "é", C3 A9, the C3
// counts and the A9 does not, giving 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t char_prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the first character beyond the limit. For "aéb" and 2
      // characters, `seen` is 2 when "b" is reached at index 3, so the prefix is 3 bytes and "é"
      // stays whole.
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace quillmere::island::clipboard
