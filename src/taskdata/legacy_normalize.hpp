// Bulk rewrite of task-node times with undo. The front end decides the new values; the execute applies
// them in one transaction and keeps what they replaced in a JSON snapshot (one file per batch, in
// `legacy-time-normalize` of the data directory, never deleted); the undo writes a snapshot's values
// back. Nothing is converted or validated here: all or nothing, and reversible.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

struct LegacyNodeUpdate {
  std::string node_id;
  std::string node_type;
  std::optional<std::int64_t> node_time;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> has_time;
  std::optional<std::int64_t> end_has_time;
  bool operator==(const LegacyNodeUpdate&) const = default;
};

struct LegacyNodeOriginal {
  std::string id;
  std::optional<std::string> node_type;
  std::optional<std::int64_t> node_time;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> has_time;
  std::optional<std::int64_t> end_has_time;
  bool operator==(const LegacyNodeOriginal&) const = default;
};

struct LegacyNormalizeResult {
  std::string batch_id;
  std::uint64_t updated_count = 0;
  std::string snapshot_path;
};

// Strict readers: an object by key or an array of six values in field order. The error texts are the
// JSON reader's ("missing field `node_id`", "invalid type: ..., expected i64", ...).
Result<LegacyNodeUpdate> read_legacy_node_update(const nlohmann::json& value);
Result<std::vector<LegacyNodeUpdate>> read_legacy_node_updates(const nlohmann::json& value);
Result<LegacyNodeOriginal> read_legacy_node_original(const nlohmann::json& value);
Result<std::vector<LegacyNodeOriginal>> read_legacy_node_originals(const nlohmann::json& value);

// The snapshot document: keys in byte order, two-space pretty print, no final line break.
std::string serialize_legacy_snapshot(std::string_view batch_id, std::int64_t executed_at,
                                      const std::vector<LegacyNodeOriginal>& originals);

// `legacy-time-normalize` in the application data directory; creates nothing.
Result<std::filesystem::path> legacy_snapshot_dir(const framework::App& app);

// The time of a new batch: `now`, or later when this process already used that millisecond (or a
// snapshot of that id exists in `dir`), so two batches never share an id or a snapshot file.
std::int64_t allocate_batch_time(std::int64_t now, const std::optional<std::filesystem::path>& dir);

Result<LegacyNormalizeResult> legacy_time_normalize_execute(const framework::App& app,
                                                            const std::vector<LegacyNodeUpdate>& updates,
                                                            framework::Clock& clock);
Result<std::int64_t> legacy_time_normalize_undo(const framework::App& app, std::string_view batch_id,
                                                framework::Clock& clock);

// legacy_time_normalize_execute, legacy_time_normalize_undo.
void register_legacy_normalize_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
