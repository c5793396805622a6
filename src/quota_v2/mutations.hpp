// The request loop's handlers: the only code that writes a scope's instance document and its credential
// keys. Each handler reads the document fresh, checks the caller's base revision, validates, writes in a
// fixed order (compensating an earlier write when a later one fails), updates the view and answers the
// snapshot that commit_view_and_publish returns.
#pragma once

#include <optional>

#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::runtime {

inline constexpr const char* kMissingCredential = "新建实例必须提供凭据";

MutationReply handle_create(QuotaRuntime& runtime, CreateRequest& request);
MutationReply handle_update(QuotaRuntime& runtime, UpdateRequest& request);
MutationReply handle_reorder(QuotaRuntime& runtime, ReorderRequest& request);
// Shared ownership: a failed directory removal hands the id to a detached registration task.
MutationReply handle_delete(const std::shared_ptr<QuotaRuntime>& runtime, DeleteRequest& request);
// True when the new Kimi token pair was stored; nothing else changes.
bool handle_persist_refreshed_tokens(QuotaRuntime& runtime, const PersistRefreshedTokensRequest& request);

// The credential, or Invalid "新建实例必须提供凭据".
std::expected<quota::model::Credential, RuntimeError> missing_credential_error(std::optional<quota::model::Credential> credential);

}  // namespace quillmere::quota_v2::runtime
