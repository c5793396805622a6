// Removing every low-quota alert record of one instance (deleted, disabled or re-configured): its
// de-duplication windows and its pending alerts, in the stored alert state and, when the scope is still
// shown, in the view.
#pragma once

#include <string_view>

#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::alert {

// Holds alert_lock for its whole run (then the view's lock, briefly). Logs its own failures.
void purge_instance_alerts(runtime::QuotaRuntime& runtime, std::string_view scope, std::string_view instance_id);

}  // namespace quillmere::quota_v2::alert
