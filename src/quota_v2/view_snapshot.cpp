#include "quota_v2/view_snapshot.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"

namespace quillmere::quota_v2::runtime {

namespace {

constexpr std::array<std::string_view, 8> kForbiddenKeys = {
    "token", "apiKey", "cookie", "api_key", "userToken", "accessToken", "refreshToken", "authorization"};

bool forbidden(std::string_view key) {
  for (auto f : kForbiddenKeys)
    if (key == f) return true;
  return false;
}

}  // namespace

model::Snapshot build_snapshot(const store::InstancesFile& instances_file,
                               const std::map<std::string, model::InstanceState>& instance_states) {
  model::Snapshot snapshot;
  snapshot.revision = instances_file.revision;
  snapshot.refresh_secs = instances_file.refresh_secs;
  snapshot.instances = instances_file.instances;
  sort_instance_views(snapshot.instances);
  snapshot.states.reserve(snapshot.instances.size());
  for (const auto& instance : snapshot.instances) {
    auto found = instance_states.find(instance.id);
    if (found != instance_states.end()) {
      snapshot.states.push_back(found->second);
    } else {
      snapshot.states.push_back(instance.enabled ? model::new_loading_state(instance)
                                                 : model::new_disabled_state(instance));
    }
  }
  return snapshot;
}

std::expected<model::Snapshot, RuntimeError> read_snapshot(QuotaRuntime& runtime) {
  std::shared_lock lock(runtime.view_mutex);
  return build_snapshot(runtime.view.instances_file, runtime.view.instance_states);
}

std::optional<std::string> first_forbidden_key(const nlohmann::json& value) {
  // A work list rather than recursion: the depth of a value is not ours to bound.
  std::vector<const nlohmann::json*> work{&value};
  while (!work.empty()) {
    const nlohmann::json* node = work.back();
    work.pop_back();
    if (node->is_object()) {
      for (const auto& [key, child] : node->items()) {
        if (forbidden(key)) return key;
        work.push_back(&child);
      }
    } else if (node->is_array()) {
      for (const auto& child : *node) work.push_back(&child);
    }
  }
  return std::nullopt;
}

Status redacted_snapshot_json(const model::Snapshot& snapshot) {
  auto value = model::snapshot_to_value(snapshot);
  if (!value) return fail(value.error());
  if (auto key = first_forbidden_key(*value)) return fail(std::string(kRedactionFailed) + *key);
  return {};
}

MutationReply commit_view_and_publish(QuotaRuntime& runtime, std::string_view scope, store::InstancesFile file) {
  const std::uint64_t revision = file.revision;
  bool installed = false;
  {
    std::unique_lock lock(runtime.view_mutex);
    if (runtime.view.scope == scope) {
      runtime.view.instances_file = std::move(file);
      installed = true;
    }
  }
  // Emitted after the write lock is released: a listener may read the view.
  if (installed) emit_snapshot_event(runtime, revision);
  auto snapshot = read_snapshot(runtime);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto checked = redacted_snapshot_json(*snapshot); !checked)
    return std::unexpected(RuntimeError{Storage{checked.error()}});
  return std::move(*snapshot);
}

void emit_snapshot_event(const QuotaRuntime& runtime, std::uint64_t revision) {
  if (runtime.app_handle == nullptr) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["revision"] = revision;
  (void)runtime.app_handle->emit(kSnapshotEvent, payload);
}

}  // namespace quillmere::quota_v2::runtime
