#include "quota_v2/view_snapshot.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "quota_v2/redaction.hpp"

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

quota_v2::snapshot::Snapshot build_snapshot(const store::InstancesFile& instances_file,
                               const std::map<std::string, quota::model::InstanceState>& instance_states) {
  quota_v2::snapshot::Snapshot snapshot;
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
      snapshot.states.push_back(instance.enabled ? quota::model::new_loading_state(instance)
                                                 : quota::model::new_disabled_state(instance));
    }
  }
  return snapshot;
}

std::expected<quota_v2::snapshot::Snapshot, RuntimeError> read_snapshot(QuotaRuntime& runtime) {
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

Status redacted_snapshot_json(const quota_v2::snapshot::Snapshot& snapshot, const CredentialTexts& credentials) {
  auto value = quota_v2::snapshot::snapshot_to_value(snapshot);
  if (!value) return fail(value.error());
  if (auto key = first_forbidden_key(*value)) return fail(std::string(kRedactionFailed) + *key);
  std::vector<std::string> secrets;
  for (const auto& instance : snapshot.instances)
    if (auto found = credentials.find(instance.id); found != credentials.end())
      secrets.insert(secrets.end(), found->second.begin(), found->second.end());
  const redaction::CredentialMatcher matcher(std::move(secrets));
  if (auto key = redaction::first_quoting_value(*value, matcher)) return fail(std::string(kCredentialShown) + *key);
  return {};
}

CheckedView read_view_for_check(QuotaRuntime& runtime) {
  std::shared_lock lock(runtime.view_mutex);
  return {build_snapshot(runtime.view.instances_file, runtime.view.instance_states), runtime.view.credential_texts};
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
  auto view = read_view_for_check(runtime);
  if (auto checked = redacted_snapshot_json(view.snapshot, view.credentials); !checked)
    return std::unexpected(RuntimeError{Storage{checked.error()}});
  return std::move(view.snapshot);
}

void emit_snapshot_event(const QuotaRuntime& runtime, std::uint64_t revision) {
  if (runtime.app_handle == nullptr) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["revision"] = revision;
  (void)runtime.app_handle->emit(kSnapshotEvent, payload);
}

}  // namespace quillmere::quota_v2::runtime
