// The quota snapshot (instances in display order, one state per instance) and its two JSON forms: the text
// form writes members in record field order, the value form builds key-ordered objects. Both leave out
// the same absent members and write the same nulls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "quota_v2/model.hpp"

namespace quillmere::quota_v2::model {

struct Snapshot {
  std::uint64_t revision = 0;
  std::uint64_t refresh_secs = 0;
  std::vector<store::InstanceConfig> instances;
  std::vector<InstanceState> states;  // states[i] describes instances[i]
};

Result<std::string> serialize_snapshot_json(const Snapshot& snapshot);
Result<nlohmann::json> snapshot_to_value(const Snapshot& snapshot);

// Writes the member "instances" into an object being written (a "," first unless `out` ends in "{").
Status serialize_instances(std::string& out, const std::vector<store::InstanceConfig>& instances);
Result<nlohmann::json> serialize_balance(const Balance& balance);

}  // namespace quillmere::quota_v2::model

namespace quillmere::quota_v2::runtime {

// Stable, ascending by "order"; equal orders keep their list order.
void sort_instance_views(std::vector<store::InstanceConfig>& instances);

}  // namespace quillmere::quota_v2::runtime
