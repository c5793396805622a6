// The retry list of browser profile directories that could not be removed when their instance was deleted
// ("quota_browser_cleanup_v2_pending" in app_state: a compact JSON array of instance ids, in registration
// order, no id twice), and the short category texts of database errors that the clean-up reports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::legacy_cleanup {

inline constexpr std::string_view kBrowserCleanupPendingKey = "quota_browser_cleanup_v2_pending";

// Waits between attempts; the default sleeps on the runtime's stop token (a stop cuts the wait short).
using RetryWait = std::function<void(std::chrono::milliseconds)>;

// Adds `instance_id` to the pending list under dir_cleanup_lock (three attempts, 200/400/600 ms apart)
// and wakes the clean-up task. Runs as a detached task; failures are logged only.
void register_instance_dir_cleanup(std::shared_ptr<runtime::QuotaRuntime> runtime, std::string instance_id);
void register_instance_dir_cleanup(std::shared_ptr<runtime::QuotaRuntime> runtime, std::string instance_id,
                                   const RetryWait& wait);

// The list a stored value holds; nothing when it is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_pending_list(std::string_view text);
std::string write_pending_list(const std::vector<std::string>& ids);

// "db:" and locked, database, io, pool-timeout, pool-closed or other; never the error's own message.
std::string db_error_category(std::string_view error);

}  // namespace quillmere::quota_v2::legacy_cleanup
