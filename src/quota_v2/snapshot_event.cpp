/*
 * Emits an event that carries just the revision number, so a listener that wants the snapshot's
 * contents must get them separately.
 */
#include "quota_v2/snapshot_event.hpp"

#include "framework/app.hpp"
#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::runtime {

void emit_snapshot_event(QuotaRuntime& runtime, std::uint64_t revision) {
  if (runtime.app_handle == nullptr) return;
  nlohmann::ordered_json payload;
  payload["revision"] = revision;
  (void)runtime.app_handle->emit("quota_v2:snapshot", payload);
}

}  // namespace quillmere::quota_v2::runtime
