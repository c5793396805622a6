// The file stash's rows in `island_stash`: adding paths (at most 200 rows, one per path key, the limit
// checked inside the same write transaction as the inserts), listing by last use, touching, removing,
// and reporting whether paths still exist. One stash serves every user; no file on disk is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/row.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::island::stash {

inline constexpr std::int64_t kStashLimit = 200;

struct StashItem {
  std::string id;
  std::string kind;  // "file" or "folder"
  std::string path;
  std::string path_key;
  std::int64_t created_at = 0;
  std::int64_t last_used_at = 0;
  bool operator==(const StashItem&) const = default;
};

// The front end's pool: "stash:tx:" and the key's error, or "stash:tx:数据库未就绪" without a pool.
Result<std::shared_ptr<db::Pool>> stash_db(const framework::App& app);

// By column name; a missing column or a wrong storage class fails with the SQL layer's error.
Result<StashItem> stash_item_from_row(const db::Row& row);
nlohmann::ordered_json serialize_stash_item(const StashItem& item);
nlohmann::ordered_json serialize_stash_items(const std::vector<StashItem>& items);

// "{:013}-{:06}": the millisecond time and the next number of the process-wide counter (mod 1000000).
std::string next_stash_id(std::int64_t now_ms);

Result<std::vector<StashItem>> stash_add(const framework::App& app, const std::vector<std::string>& paths,
                                         framework::Clock& clock);
Result<std::vector<StashItem>> stash_list(const framework::App& app);
Status stash_touch(const framework::App& app, const std::string& id, framework::Clock& clock);
Status stash_remove(const framework::App& app, const std::string& id);

struct StashStat {
  std::string path;
  bool exists = false;
  std::string kind;  // "folder", "file", or "" when it does not exist
};
// Each text exactly as given (not trimmed; a relative one against the working directory), links followed.
std::vector<StashStat> stash_stat_task(const std::vector<std::string>& paths);
nlohmann::ordered_json serialize_stash_stats(const std::vector<StashStat>& stats);

}  // namespace quillmere::island::stash
