// The snapshot that leaves the runtime: built from the view (instances in display order, one state per
// instance), checked to carry no credential field, and announced to the windows as `quota_v2:snapshot`
// with the committed revision only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quota_v2/runtime.hpp"
#include "quota_v2/snapshot.hpp"
#include "util/result.hpp"

namespace quillmere::quota_v2::runtime {

inline constexpr std::string_view kSnapshotEvent = "quota_v2:snapshot";
inline constexpr const char* kViewPoisoned = "view 锁中毒";
inline constexpr const char* kRedactionFailed = "快照脱敏自检失败：出现禁止字段 ";
inline constexpr const char* kCredentialShown = "快照脱敏自检失败：出现凭据内容 ";

// Instance id -> the credential texts its refreshes used (QuotaRuntime::View::credential_texts).
using CredentialTexts = std::map<std::string, std::vector<std::string>>;

// The caller holds the view's lock (read or write). States of ids that are no instance are not shown; an
// instance without a state gets a fresh one (loading when enabled, else disabled).
quota_v2::snapshot::Snapshot build_snapshot(const store::InstancesFile& instances_file,
                               const std::map<std::string, quota::model::InstanceState>& instance_states);

// build_snapshot under the view's read lock.
std::expected<quota_v2::snapshot::Snapshot, RuntimeError> read_snapshot(QuotaRuntime& runtime);

// The first forbidden key ("token", "apiKey", ...; exact, case-sensitive) met in a walk of the whole value.
std::optional<std::string> first_forbidden_key(const nlohmann::json& value);

// Fails with the first forbidden key ("token", "apiKey", ...; exact, case-sensitive) found anywhere in the
// snapshot's JSON value, or with the key of the first value that quotes a credential text of one of the
// snapshot's instances.
Status redacted_snapshot_json(const quota_v2::snapshot::Snapshot& snapshot, const CredentialTexts& credentials = {});
// A snapshot of the view and the credential texts of its instances, taken under one read lock.
struct CheckedView {
  quota_v2::snapshot::Snapshot snapshot;
  CredentialTexts credentials;
};
CheckedView read_view_for_check(QuotaRuntime& runtime);

// Installs `file` as the view's document when the view still shows `scope` and then announces its
// revision; answers the (checked) snapshot of whatever the view shows afterwards.
MutationReply commit_view_and_publish(QuotaRuntime& runtime, std::string_view scope, store::InstancesFile file);

// {"revision": n} to every window; nothing without an app handle, a failed emit is ignored.
void emit_snapshot_event(const QuotaRuntime& runtime, std::uint64_t revision);

}  // namespace quillmere::quota_v2::runtime
