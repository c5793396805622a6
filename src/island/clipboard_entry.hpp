// One row of the clipboard history as the native side reads it and sends it to the front end, the
// clipboard's access to the front end's database (pool, current user, the entry lookup every command
// opens with) and the small Unicode text helpers the history needs (lower-casing, character counts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::island::clipboard {

// The column list every entry query selects, in record order.
inline constexpr std::string_view kEntryColumns =
    "id, kind, content_text, file_path, thumb_path, meta_json, pinned, created_at";

inline constexpr std::string_view kDbNotReady = "数据库未就绪";
inline constexpr std::string_view kEntryMissing = "条目不存在";

struct IslandClipboardEntry {
  std::string id;
  std::string kind;
  std::optional<std::string> content_text;
  std::optional<std::string> file_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> meta_json;
  std::int64_t pinned = 0;
  std::int64_t created_at = 0;
};

// By column name: NULL in id/kind gives "", NULL in pinned/created_at gives 0; another storage class
// or a missing column is the row decoder's error.
Result<IslandClipboardEntry> entry_from_row(const db::Row& row);

// {"id", "kind", "content_text", "file_path", "thumb_path", "meta_json", "pinned", "created_at"}; absent
// optionals are null. meta_json travels as the stored text.
nlohmann::ordered_json serialize_entry(const IslandClipboardEntry& entry);

// The front end's pool under `key`, or null when it has not opened the database yet.
std::shared_ptr<db::Pool> clipboard_db(const framework::App& app, std::string_view key);

// app_state "current_user_id"; "local" when the query fails, finds nothing or the value is NULL or empty.
std::string current_user_id(db::Pool& pool);

// The opening steps of the entry commands: connection key (its error as is), the pool ("数据库未就绪").
Result<std::shared_ptr<db::Pool>> open_pool(const framework::App& app);

// "SELECT {columns} FROM island_clipboard WHERE id = ?"; "条目不存在" for no row, SQL errors unchanged.
Result<IslandClipboardEntry> fetch_entry(db::Pool& pool, std::string_view id);

// Unicode scalar values of UTF-8 text (continuation bytes are not counted).
std::size_t char_count(std::string_view text);
// The byte length of the first `chars` characters (the whole text when it is shorter).
std::size_t char_prefix_bytes(std::string_view text, std::size_t chars);

}  // namespace quillmere::island::clipboard
