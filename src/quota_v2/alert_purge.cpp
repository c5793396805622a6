#include "quota_v2/alert_purge.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "quota_v2/alert.hpp"
#include "quota_v2/documents.hpp"
#include "util/log.hpp"

namespace quillmere::quota_v2::alert {

void purge_instance_alerts(runtime::QuotaRuntime& runtime, std::string_view scope, std::string_view instance_id) {
  // Lock order: alert_lock, then the view (never the other way round).
  std::lock_guard alert_guard(runtime.alert_lock);
  // The trailing colon keeps an id that begins another instance's id from matching it.
  const std::string prefix = "quota-low:" + std::string(instance_id) + ":";

  AlertState before;
  bool in_memory = false;
  {
    std::shared_lock lock(runtime.view_mutex);
    if (runtime.view.scope == scope) {
      before = runtime.view.alert_state;
      in_memory = true;
    }
  }
  if (!in_memory) {
    auto loaded = store::load_alert_state(runtime.store(), scope);
    if (!loaded) {
      util::log_line("[quota_v2] 实例告警清理读取持久状态失败（切号交错）");
      return;
    }
    before = std::move(*loaded);
  }

  AlertState working = before;
  std::erase_if(working.windows, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  std::erase_if(working.pending, [&](const PendingAlert& alert) { return alert.instance_id == instance_id; });
  if (working == before) return;

  auto saved = store::save_alert_state(runtime.store(), scope, working);
  if (in_memory) {
    if (!saved) {
      util::log_line(fmt::format("[quota_v2] 实例告警清理持久失败（重放时孤儿清扫兜底）: {}", saved.error()));
      return;
    }
    (void)commit_alert_state_if_scope_current(runtime, std::string(scope), std::move(working));
  } else if (!saved) {
    util::log_line(fmt::format("[quota_v2] 实例告警清理持久失败（切号交错，待重启后不再产生）: {}", saved.error()));
  }
}

}  // namespace quillmere::quota_v2::alert
