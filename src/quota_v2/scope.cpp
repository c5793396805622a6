// Scope resolution and loading: which user's quota documents the view holds, and the switch onto them.
// Every switch and identity reset raises scope_epoch, so a load or a refresh job started before it can no
// longer install its results.
#include <mutex>
#include <shared_mutex>

#include "framework/app.hpp"
#include "quota_v2/refresh.hpp"
#include "quota_v2/runtime.hpp"
#include "quota_v2/view_snapshot.hpp"
#include "taskdata/task_db.hpp"
#include "util/log.hpp"

namespace quillmere::quota_v2::runtime {

namespace {

void clear_delivered(QuotaRuntime& runtime) {
  std::lock_guard delivered(runtime.delivered_notices_mutex);
  runtime.delivered_notices.clear();
}

// Under the view's write lock: no documents, no states, the load marks cleared.
void empty_view(QuotaRuntime& runtime) {
  auto& view = runtime.view;
  view.scope_epoch += 1;
  view.instance_states.clear();
  view.credential_texts.clear();
  view.instance_generations.clear();
  view.instances_file = store::InstancesFile{};
  view.alert_state = alert::AlertState{};
  view.scope_loaded = false;
  view.scope_loading = false;
  runtime.first_pass_done.store(false);
}

}  // namespace

Result<std::string> resolve_current_user(QuotaRuntime& runtime) {
  if (runtime.app_handle == nullptr) {
    std::shared_lock view(runtime.view_mutex);
    return runtime.view.scope;
  }
  // The database-ready flag is not awaited: a database the front end has not opened fails at once.
  auto pool = taskdata::task_pool(*runtime.app_handle, store::kDbNotReady);
  if (!pool) return fail(pool.error());
  // No row and a NULL value are both the empty (signed-out) scope.
  auto stored = taskdata::stored_current_user_id(**pool);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::string();
  return (*stored)->value_or(std::string());
}

std::optional<InstalledScope> install_scope_documents(QuotaRuntime& runtime, const std::string& target,
                                                     std::uint64_t epoch, store::InstancesFile instances,
                                                     alert::AlertState alerts) {
  std::unique_lock view(runtime.view_mutex);
  if (runtime.view.scope != target || runtime.view.scope_epoch != epoch) return std::nullopt;
  // A mutation of this scope may have committed a later revision while the documents were read: the
  // view never goes back behind it.
  if (instances.revision >= runtime.view.instances_file.revision) runtime.view.instances_file = std::move(instances);
  runtime.view.alert_state = std::move(alerts);
  runtime.view.scope_loaded = true;
  runtime.view.scope_loading = false;
  return InstalledScope{runtime.view.instances_file.revision, runtime.view.instances_file.refresh_secs};
}

Status load_scope_state(QuotaRuntime& runtime, const std::string& target) {
  std::uint64_t epoch = 0;
  {
    std::unique_lock view(runtime.view_mutex);
    empty_view(runtime);
    runtime.view.scope = target;
    runtime.view.scope_loading = true;
    epoch = runtime.view.scope_epoch;
  }
  clear_delivered(runtime);

  auto instances = store::load_instances(runtime.store(), target);
  if (!instances) {
    std::unique_lock view(runtime.view_mutex);
    if (runtime.view.scope == target && runtime.view.scope_epoch == epoch) runtime.view.scope_loading = false;
    return fail(instances.error());
  }
  auto alerts = store::load_alert_state(runtime.store(), target);
  if (!alerts) {
    util::log_line("[quota_v2] 告警状态加载失败，按空状态起步: " + alerts.error());
    alerts = alert::AlertState{};
  }

  auto installed = install_scope_documents(runtime, target, epoch, std::move(*instances), std::move(*alerts));
  if (!installed) {
    util::log_line("[quota_v2] scope 加载过期已丢弃 target=" + target);
    return {};
  }
  const auto [revision, refresh_secs] = *installed;
  {
    std::lock_guard scheduler(runtime.scheduler_mutex);
    runtime.scheduler.refresh_secs = refresh_secs == 0 ? 1 : refresh_secs;
  }
  emit_snapshot_event(runtime, revision);
  return {};
}

Status ensure_scope_loaded(QuotaRuntime& runtime) {
  auto user = resolve_current_user(runtime);
  if (!user) {
    {
      // Identity reset: nothing of the previous account stays visible; the scope text is kept.
      std::unique_lock view(runtime.view_mutex);
      empty_view(runtime);
    }
    clear_delivered(runtime);
    emit_snapshot_event(runtime, 0);
    return fail(user.error());
  }
  {
    std::shared_lock view(runtime.view_mutex);
    if (runtime.view.scope == *user && (runtime.view.scope_loaded || runtime.view.scope_loading)) return {};
  }
  return load_scope_state(runtime, *user);
}

}  // namespace quillmere::quota_v2::runtime
