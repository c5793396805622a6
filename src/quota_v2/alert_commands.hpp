// The quota commands of the island window (notice channel ready or unavailable, alert acknowledgement),
// of the main window (bootstrap, scope change) and the refresh request of the three quota windows. Each runs the quota command frame: arguments decoded
// by the dispatcher, then the window guard, then the runtime lookup.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::dispatch {
class Registry;
}

namespace quillmere::quota_v2::runtime {
struct QuotaRuntime;
}

namespace quillmere::quota_v2::commands {

// {"accepted": true, "alreadyAcknowledged": b}, or an INVALID| / STORAGE| text.
Result<nlohmann::ordered_json> alert_ack(runtime::QuotaRuntime& runtime, const std::string& notice_id);
// Starts the legacy clean-up and the ticker once each, loads the current user's scope unless it is loaded,
// and asks for a refresh pass.
Status bootstrap(const std::shared_ptr<runtime::QuotaRuntime>& runtime);
// Switches to `next_scope` (none: the empty scope, loaded on every call; a text equal to the view's scope
// loads nothing).
Status scope_changed(runtime::QuotaRuntime& runtime, const std::optional<std::string>& next_scope);

void register_alert_commands(dispatch::Registry& registry);

}  // namespace quillmere::quota_v2::commands
