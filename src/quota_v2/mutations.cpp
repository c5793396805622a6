#include "quota_v2/mutations.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "quota/browser.hpp"
#include "quota_v2/alert_purge.hpp"
#include "quota_v2/dir_cleanup.hpp"
#include "quota_v2/documents.hpp"
#include "quota_v2/view_snapshot.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace quillmere::quota_v2::runtime {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCredentialMismatch = "凭据与实例的厂商或凭据方式不一致";

std::uint64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::unexpected<RuntimeError> storage(std::string message) {
  return std::unexpected(RuntimeError{Storage{std::move(message)}});
}
std::unexpected<RuntimeError> invalid(std::string message) {
  return std::unexpected(RuntimeError{Invalid{std::move(message)}});
}

// The answer to a refused base revision or a missing instance: the view's snapshot, taken now.
template <class Error>
std::unexpected<RuntimeError> with_current_snapshot(QuotaRuntime& runtime) {
  auto snapshot = read_snapshot(runtime);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::unexpected(RuntimeError{Error{std::move(*snapshot)}});
}

// Common opening: the stored document and a matching base revision.
std::expected<store::InstancesFile, RuntimeError> open_document(QuotaRuntime& runtime, std::string_view scope,
                                                                std::uint64_t base_revision) {
  auto file = store::load_instances(runtime.store(), scope);
  if (!file) return storage(file.error());
  if (file->revision != base_revision) return with_current_snapshot<RevisionConflict>(runtime);
  return std::move(*file);
}

// Taken after the view is released: the view and the scheduler are never held together.
void mark_refresh_requested(QuotaRuntime& runtime) {
  std::lock_guard lock(runtime.scheduler_mutex);
  runtime.scheduler.refresh_requested = true;
}

bool credential_fits(const quota::model::Credential& credential, quota::model::Provider provider, quota::model::AuthMethod method) {
  return quota::model::credential_provider(credential) == provider && quota::model::credential_auth_method(credential) == method;
}

quota::model::InstanceConfig* find_instance(store::InstancesFile& file, std::string_view id) {
  for (auto& instance : file.instances)
    if (instance.id == id) return &instance;
  return nullptr;
}

// The name of an error's kind as the log lines give it.
std::string error_kind_name(const std::error_code& error) {
  switch (error.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EBUSY: return "ResourceBusy";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ENOTDIR: return "NotADirectory";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

// Removes a deleted browser_login instance's profile directory; a failure is logged and registered for
// the clean-up task to retry.
void remove_profile_directory(const std::shared_ptr<QuotaRuntime>& runtime, const std::string& id) {
  if (runtime->app_handle == nullptr) return;
  const fs::path dir = quota::browser::profile_dir(".quota-browser-v2-" + id);
  const int rc = quota::browser::remove_profile_tree(dir);
  if (rc == 0) return;
  const std::error_code ec(rc, std::generic_category());
  util::log_line(
      fmt::format("[quota_v2] 浏览器目录清理失败，已登记待重试 instance={} kind={}", id, error_kind_name(ec)));
  runtime->app_handle->runtime().spawn(
      [runtime, id] { legacy_cleanup::register_instance_dir_cleanup(runtime, id); });
}

}  // namespace


std::expected<quota::model::Credential, RuntimeError> missing_credential_error(std::optional<quota::model::Credential> credential) {
  if (!credential) return invalid(kMissingCredential);
  return std::move(*credential);
}

MutationReply handle_create(QuotaRuntime& runtime, CreateRequest& request) {
  auto file = open_document(runtime, request.scope, request.base_revision);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t revision = file->revision + 1;

  auto name = quota::model::validate_instance_name(request.name, file->instances, std::nullopt);
  if (!name) return invalid(name.error());
  if (auto ok = quota::model::validate_auth_method(request.provider, request.auth_method); !ok) return invalid(ok.error());
  if (auto ok = quota::model::validate_region(request.provider, request.region); !ok) return invalid(ok.error());
  auto credential = missing_credential_error(std::move(request.credential));
  if (!credential) return std::unexpected(credential.error());
  if (!credential_fits(*credential, request.provider, request.auth_method)) return invalid(kCredentialMismatch);

  quota::model::InstanceConfig instance;
  instance.id = quota::model::new_instance_id();
  instance.name = std::move(*name);
  instance.provider = request.provider;
  instance.auth_method = request.auth_method;
  instance.region = request.region;
  instance.enabled = true;
  instance.order = 1;
  if (!file->instances.empty()) {
    auto top = std::max_element(file->instances.begin(), file->instances.end(),
                                [](const auto& a, const auto& b) { return a.order < b.order; });
    // A hand-edited document may hold the largest order already: the new instance then shares it
    // (and, the sort being stable, still shows last) instead of overflowing.
    instance.order = top->order == std::numeric_limits<std::int64_t>::max() ? top->order : top->order + 1;
  }
  instance.revision = revision;
  instance.has_credential = true;
  instance.created_at = instance.updated_at = now_secs();

  const auto store = runtime.store();
  if (auto saved = store::save_credential(store, request.scope, instance.id, *credential); !saved)
    return storage(saved.error());
  file->instances.push_back(instance);
  file->revision = revision;
  if (auto saved = store::save_instances(store, request.scope, *file); !saved) {
    (void)store::delete_key(store, request.scope, store::credential_key(instance.id));
    return storage(saved.error());
  }

  {
    std::unique_lock lock(runtime.view_mutex);
    if (runtime.view.scope == request.scope) {
      runtime.view.instance_states.insert_or_assign(instance.id, quota::model::new_loading_state(instance));
      runtime.view.instance_generations.insert_or_assign(instance.id, 0);
    }
  }
  mark_refresh_requested(runtime);
  return commit_view_and_publish(runtime, request.scope, std::move(*file));
}

MutationReply handle_update(QuotaRuntime& runtime, UpdateRequest& request) {
  auto file = open_document(runtime, request.scope, request.base_revision);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t revision = file->revision + 1;
  quota::model::InstanceConfig* instance = find_instance(*file, request.instance_id);
  if (instance == nullptr) return with_current_snapshot<NotFound>(runtime);

  bool changed = false;
  bool purge = false;
  std::optional<std::string> name;
  if (request.name) {
    auto valid = quota::model::validate_instance_name(*request.name, file->instances, std::string_view(instance->id));
    if (!valid) return invalid(valid.error());
    name = std::move(*valid);
  }
  if (request.region) {
    if (auto ok = quota::model::validate_region(instance->provider, request.region); !ok) return invalid(ok.error());
    if (instance->region != request.region) changed = purge = true;
  }
  if (request.auth_method) {
    if (auto ok = quota::model::validate_auth_method(instance->provider, *request.auth_method); !ok)
      return invalid(ok.error());
    if (!request.credential) return invalid("切换凭据方式必须同时提交新凭据");
    changed = purge = true;
  }
  const quota::model::AuthMethod method = request.auth_method.value_or(instance->auth_method);

  const auto store = runtime.store();
  std::optional<quota::model::Credential> previous;
  bool wrote_credential = false;
  if (request.credential) {
    if (!credential_fits(*request.credential, instance->provider, method)) return invalid(kCredentialMismatch);
    auto stored = store::load_credential(store, request.scope, instance->id);
    if (!stored) return storage(stored.error());
    previous = std::move(*stored);
    if (auto saved = store::save_credential(store, request.scope, instance->id, *request.credential); !saved)
      return storage(saved.error());
    wrote_credential = true;
    changed = purge = true;
  }

  if (name) instance->name = std::move(*name);
  if (request.region) instance->region = request.region;
  if (request.enabled && *request.enabled != instance->enabled) {
    instance->enabled = *request.enabled;
    changed = true;
    if (!instance->enabled) purge = true;
  }
  if (request.auth_method) instance->auth_method = *request.auth_method;
  if (wrote_credential) instance->has_credential = true;
  instance->updated_at = now_secs();
  instance->revision = revision;
  file->revision = revision;
  const quota::model::InstanceConfig updated = *instance;

  if (auto saved = store::save_instances(store, request.scope, *file); !saved) {
    if (wrote_credential) {
      if (previous) {
        (void)store::save_credential(store, request.scope, updated.id, *previous);
      } else {
        (void)store::delete_key(store, request.scope, store::credential_key(updated.id));
      }
    }
    return storage(saved.error());
  }

  {
    std::unique_lock lock(runtime.view_mutex);
    if (runtime.view.scope == request.scope) {
      if (changed) ++runtime.view.instance_generations[updated.id];
      runtime.view.instance_states.insert_or_assign(
          updated.id, updated.enabled ? quota::model::new_loading_state(updated) : quota::model::new_disabled_state(updated));
    }
  }
  if (updated.enabled) mark_refresh_requested(runtime);
  if (purge) alert::purge_instance_alerts(runtime, request.scope, updated.id);
  return commit_view_and_publish(runtime, request.scope, std::move(*file));
}

MutationReply handle_reorder(QuotaRuntime& runtime, ReorderRequest& request) {
  auto file = open_document(runtime, request.scope, request.base_revision);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t revision = file->revision + 1;
  if (request.instance_ids.size() != file->instances.size()) return invalid("排序列表与实例集合不一致");
  std::set<std::string_view> seen;
  for (const auto& id : request.instance_ids) {
    if (!seen.insert(id).second) return invalid("排序列表含重复 id");
    if (find_instance(*file, id) == nullptr) return invalid("未知实例: " + id);
  }
  const std::uint64_t now = now_secs();
  for (std::size_t i = 0; i < request.instance_ids.size(); ++i) {
    quota::model::InstanceConfig* instance = find_instance(*file, request.instance_ids[i]);
    instance->order = static_cast<std::int64_t>(i);
    instance->revision = revision;
    instance->updated_at = now;
  }
  file->revision = revision;
  if (auto saved = store::save_instances(runtime.store(), request.scope, *file); !saved) return storage(saved.error());
  return commit_view_and_publish(runtime, request.scope, std::move(*file));
}

MutationReply handle_delete(const std::shared_ptr<QuotaRuntime>& runtime_ptr, DeleteRequest& request) {
  QuotaRuntime& runtime = *runtime_ptr;
  auto file = open_document(runtime, request.scope, request.base_revision);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t revision = file->revision + 1;
  auto found = std::find_if(file->instances.begin(), file->instances.end(),
                            [&](const auto& i) { return i.id == request.instance_id; });
  if (found == file->instances.end()) return with_current_snapshot<NotFound>(runtime);
  if (!util::is_uuid_text(found->id)) return invalid("实例 id 非法");
  const quota::model::InstanceConfig removed = *found;
  file->instances.erase(found);
  file->revision = revision;

  const auto store = runtime.store();
  auto previous = store::load_credential(store, request.scope, removed.id);
  if (!previous) return storage(previous.error());
  if (auto gone = store::delete_key(store, request.scope, store::credential_key(removed.id)); !gone)
    return storage(gone.error());
  if (auto saved = store::save_instances(store, request.scope, *file); !saved) {
    if (*previous) (void)store::save_credential(store, request.scope, removed.id, **previous);
    return storage(saved.error());
  }

  {
    std::unique_lock lock(runtime.view_mutex);
    if (runtime.view.scope == request.scope) {
      ++runtime.view.instance_generations[removed.id];
      runtime.view.instance_states.erase(removed.id);
      runtime.view.credential_texts.erase(removed.id);
    }
  }
  alert::purge_instance_alerts(runtime, request.scope, removed.id);
  if (removed.auth_method == quota::model::AuthMethod::BrowserLogin) remove_profile_directory(runtime_ptr, removed.id);
  return commit_view_and_publish(runtime, request.scope, std::move(*file));
}

bool handle_persist_refreshed_tokens(QuotaRuntime& runtime, const PersistRefreshedTokensRequest& request) {
  {
    std::shared_lock lock(runtime.view_mutex);
    const View& view = runtime.view;
    if (view.scope != request.scope || view.scope_epoch != request.scope_epoch) return false;
    auto generation = view.instance_generations.find(request.instance_id);
    if ((generation == view.instance_generations.end() ? 0 : generation->second) != request.generation) return false;
  }
  const auto store = runtime.store();
  auto file = store::load_instances(store, request.scope);
  if (!file) return false;
  const quota::model::InstanceConfig* instance = find_instance(*file, request.instance_id);
  if (instance == nullptr || instance->provider != quota::model::Provider::Kimi ||
      instance->auth_method != quota::model::AuthMethod::BrowserLogin)
    return false;
  auto stored = store::load_credential(store, request.scope, request.instance_id);
  if (!stored || !*stored) return false;
  const auto* kimi = std::get_if<quota::model::KimiBrowser>(&**stored);
  if (kimi == nullptr || kimi->refresh_token != request.used_refresh_token) return false;
  quota::model::KimiBrowser fresh{request.access_token, request.refresh_token, std::nullopt};
  return store::save_credential(store, request.scope, request.instance_id, quota::model::Credential{fresh}).has_value();
}

}  // namespace quillmere::quota_v2::runtime
