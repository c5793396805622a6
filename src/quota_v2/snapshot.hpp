// The quota snapshot (instances in display order, one state per instance) and its two JSON forms: the text
// form writes members in record field order, the value form builds key-ordered objects. Both leave out
// the same absent members and write the same nulls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quota/model.hpp"
#include "util/result.hpp"

namespace quillmere::quota_v2::snapshot {

struct Snapshot {
  std::uint64_t revision = 0;
  std::uint64_t refresh_secs = 0;
  std::vector<quota::model::InstanceConfig> instances;
  std::vector<quota::model::InstanceState> states;  // states[i] describes instances[i]
};

Result<std::string> serialize_snapshot_json(const Snapshot& snapshot);
Result<nlohmann::json> snapshot_to_value(const Snapshot& snapshot);

// Writes the member "instances" into an object being written (a "," first unless `out` ends in "{").
Status serialize_instances(std::string& out, const std::vector<quota::model::InstanceConfig>& instances);
Result<nlohmann::json> serialize_balance(const quota::model::Balance& balance);

}  // namespace quillmere::quota_v2::snapshot

namespace quillmere::quota_v2::runtime {

// Stable, ascending by "order"; equal orders keep their list order.
void sort_instance_views(std::vector<quota::model::InstanceConfig>& instances);

}  // namespace quillmere::quota_v2::runtime
