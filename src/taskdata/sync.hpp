// Shared-folder sync: the metadata file "quillmere.sync.json" beside the database records the last write
// of the shared database (when, by which device, how many so far); this installation's own last sync
// time is `last_sync_at` of db_config.json. Comparing the two tells the front end whether another
// device has written since, and a conflict is resolved by copying one database over the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

inline constexpr std::string_view kSyncMetaFile = "quillmere.sync.json";

struct SyncMeta {
  std::int64_t last_write_at = 0;  // Unix milliseconds
  std::string last_write_by;      // device id
  std::int64_t version = 0;       // recorded writes; 1 for the first
  bool operator==(const SyncMeta&) const = default;
};

// The file's exact format: three required keys in this order, two-space pretty print, no final newline.
Result<SyncMeta> parse_sync_meta(std::string_view text);
std::string serialize_sync_meta(const SyncMeta& meta);

// None when there is no file; an unparsable file is archived (".corrupt.<ms>") and counts as none.
Result<std::optional<SyncMeta>> load_sync_meta(const framework::App& app);
Status save_sync_meta(const framework::App& app, const SyncMeta& meta);

// Records a write: the metadata's version counts up, and this installation's last_sync_at takes the same
// time.
Status bump_sync_metadata(const framework::App& app);

struct SyncConflictStatus {
  bool has_conflict = false;
  std::optional<std::int64_t> remote_write_at;
  std::optional<std::string> remote_device;
  std::optional<std::int64_t> local_sync_at;
  bool locked = false;
  std::optional<std::string> lock_by;
  std::optional<std::int64_t> lock_since;  // Unix milliseconds
};
// Every key always present, null where absent.
nlohmann::ordered_json to_json(const SyncConflictStatus& status);

Result<SyncConflictStatus> check_sync_conflict(const framework::App& app);
Status resolve_sync_conflict(const framework::App& app, bool use_remote, const std::optional<std::string>& remote_path);

// update_sync_metadata, check_sync_conflict, resolve_sync_conflict.
void register_sync_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
