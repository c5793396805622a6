// The quota documents of one scope, kept in the quota key-value store: the instance document
// ("quota_instances_v2"), one credential document per instance ("quota_credential_v2:" + id) and the
// alert state ("quota_alert_state_v2"). Readers are strict (a member given twice is refused, except alert
// keys inside "windows", where the last wins; unknown members are skipped) and pure functions of the text,
// so a fuzz target can call them. Writers are compact, members in record order. No load repairs or
// rewrites a stored document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quota/model.hpp"
#include "quota_v2/store.hpp"
#include "util/json_reader.hpp"
#include "util/result.hpp"

namespace quillmere::quota_v2::store {

inline constexpr std::string_view kInstancesKey = "quota_instances_v2";
inline constexpr std::string_view kAlertStateKey = "quota_alert_state_v2";

struct InstancesFile {
  std::uint32_t version = 2;
  std::uint64_t refresh_secs = 15;
  std::uint64_t revision = 0;
  std::vector<quota::model::InstanceConfig> instances;
  bool operator==(const InstancesFile&) const = default;
};

// Member readers; errors in the JSON reader's words, ending with the line and column.
Result<quota::model::Provider> deserialize_provider(const util::strict_json::Node& node);
// The five provider names; anything else is an "unknown variant" error.
Result<quota::model::Provider> visit_provider_field(std::string_view name, util::strict_json::Position at);
Result<quota::model::AuthMethod> deserialize_auth_method(const util::strict_json::Node& node);
// Null reads as no region.
Result<std::optional<quota::model::Region>> deserialize_region(const util::strict_json::Node& node);
Result<quota::model::InstanceConfig> deserialize_instance(const util::strict_json::Node& node);

// The texts: a blank text gives the default file; errors carry no prefix.
Result<InstancesFile> parse_instances_file(std::string_view text);
Result<std::string> write_instances_file(const InstancesFile& file);

std::string credential_key(std::string_view instance_id);
// A stored credential document: any JSON value, judged by the credential check. Unreadable text answers
// "凭据解析失败: " and the reader's description.
Result<quota::model::Credential> parse_credential(std::string_view text);

Result<InstancesFile> load_instances(const StoreHandle& store, std::string_view scope);
Status save_instances(const StoreHandle& store, std::string_view scope, const InstancesFile& file);
Result<std::optional<quota::model::Credential>> load_credential(const StoreHandle& store, std::string_view scope,
                                                         std::string_view instance_id);
Status save_credential(const StoreHandle& store, std::string_view scope, std::string_view instance_id,
                       const quota::model::Credential& credential);

}  // namespace quillmere::quota_v2::store

namespace quillmere::quota_v2::alert {

struct WindowDedup {
  bool notified = false;
  std::uint64_t episode_start = 0;
  double last_remaining = 0;
  std::optional<std::string> last_notice_id;
  bool operator==(const WindowDedup&) const = default;
  static Result<WindowDedup> deserialize(const util::strict_json::Node& node);
};

struct PendingAlert {
  std::string notice_id;
  std::string alert_key;
  std::string instance_id;
  std::string window_id;
  std::string window_name;
  std::string instance_name;
  double remaining = 0;
  bool deepseek_balance = false;
  std::uint64_t created_at = 0;
  bool operator==(const PendingAlert&) const = default;
  static Result<PendingAlert> deserialize(const util::strict_json::Node& node);
};

struct AlertState {
  std::uint32_t version = 2;  // a stored document without "version" reads as 0
  std::map<std::string, WindowDedup> windows;
  std::vector<PendingAlert> pending;
  bool operator==(const AlertState&) const = default;
};

Result<AlertState> parse_alert_state(std::string_view text);
std::string write_alert_state(const AlertState& state);

}  // namespace quillmere::quota_v2::alert

namespace quillmere::quota_v2::store {

Result<alert::AlertState> load_alert_state(const StoreHandle& store, std::string_view scope);
Status save_alert_state(const StoreHandle& store, std::string_view scope, const alert::AlertState& state);

}  // namespace quillmere::quota_v2::store
