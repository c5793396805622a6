// The settings window's instance commands (add, change, delete, reorder) and the snapshot command, with
// the reply texts they share: each command checks what it can without the stored list, hands one request
// to the request loop and answers the loop's snapshot as JSON or "CLASS|rest".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "quota_v2/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::quota_v2::commands {

inline constexpr const char* kRuntimeMissing = "STORAGE|额度 V2 运行时未初始化";
inline constexpr const char* kShuttingDown = "SHUTTING_DOWN|";

// The `args` record of quota_v2_upsert_instance, as sent.
struct UpsertInstanceArgs {
  std::string name;
  std::string provider;
  std::string auth_method;
  std::optional<std::string> region;
  nlohmann::json credential;  // any value, null included
  std::optional<std::uint64_t> base_revision;
};

// The `patch` record of quota_v2_update_instance; absent and null fields are not given.
struct UpdateInstanceArgs {
  std::string instance_id;
  std::uint64_t base_revision = 0;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> region;
  std::optional<std::string> auth_method;
  std::optional<nlohmann::json> credential;
};

// Record readers: keys matched exactly, unknown keys ignored, the first missing required key (in field
// order) or mistyped key is the error, in the argument decoder's words.
Result<UpsertInstanceArgs> read_upsert_args(const nlohmann::json& value);
Result<UpdateInstanceArgs> read_update_args(const nlohmann::json& value);

// A snapshot passes unchanged; an error becomes "REVISION_CONFLICT|<snapshot>", "NOT_FOUND|<snapshot>",
// "INVALID|m", "STORAGE|m" or "SHUTTING_DOWN|".
Result<quota_v2::snapshot::Snapshot> runtime_error_text(runtime::MutationReply reply);
// A credential check's error e becomes "INVALID|e".
Result<quota::model::Credential> format_invalid_error(Result<quota::model::Credential> checked);
// The given revision, else the view's current one.
std::uint64_t resolve_base_revision(std::optional<std::uint64_t> base_revision, runtime::QuotaRuntime& runtime);

// The command bodies, after argument decoding (`window` is the caller's label).
Result<nlohmann::ordered_json> quota_v2_upsert_instance(const framework::App& app, std::string_view window,
                                                        const UpsertInstanceArgs& args);
Result<nlohmann::ordered_json> quota_v2_update_instance(const framework::App& app, std::string_view window,
                                                        const UpdateInstanceArgs& patch);
Result<nlohmann::ordered_json> quota_v2_delete_instance(const framework::App& app, std::string_view window,
                                                        std::string instance_id, std::uint64_t base_revision);
Result<nlohmann::ordered_json> quota_v2_reorder_instances(const framework::App& app, std::string_view window,
                                                          std::vector<std::string> instance_ids,
                                                          std::uint64_t base_revision);
Result<nlohmann::ordered_json> quota_v2_get_snapshot(const framework::App& app, std::string_view window);

void register_instance_commands(dispatch::Registry& registry);

}  // namespace quillmere::quota_v2::commands
