#include "quota_v2/legacy_cleanup.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "quota/browser.hpp"
#include "quota_v2/dir_cleanup.hpp"
#include "quota_v2/store.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::quota_v2::legacy_cleanup {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHasOldSettings = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '_old_settings'";
constexpr const char* kPurgeUserSettings = "DELETE FROM user_settings WHERE key IN (?, ?, ?, ?)";
constexpr const char* kPurgeOldSettings = "DELETE FROM _old_settings WHERE key IN (?, ?, ?, ?)";
constexpr const char* kCountLeft = "SELECT COUNT(*) FROM user_settings WHERE key IN (?, ?, ?, ?)";
constexpr std::string_view kInstanceDirPrefix = ".quota-browser-v2-";

std::vector<db::Value> legacy_key_values() {
  std::vector<db::Value> values;
  for (auto key : kLegacyKeys) values.emplace_back(std::string(key));
  return values;
}

std::int64_t first_integer(const std::optional<db::Row>& row) {
  if (!row || row->size() == 0) return 0;
  const auto* n = std::get_if<std::int64_t>(&row->at(0));
  return n != nullptr ? *n : 0;
}

// Removes the four keys of every user in one deferred transaction and proves none is left. The failure
// text is the pool's own error, a database error's category, or "residual:" and the count.
Status purge_legacy_keys(const runtime::QuotaRuntime& runtime) {
  if (runtime.app_handle == nullptr) return fail(store::kDbNotReady);
  auto pool = store::db_pool(*runtime.app_handle);
  if (!pool) return fail(pool.error());
  const auto keys = legacy_key_values();

  auto has_old = (*pool)->query_one(kHasOldSettings);
  if (!has_old) return fail(db_error_category(has_old.error()));
  const bool old_table = first_integer(*has_old) > 0;
  {
    auto lease = (*pool)->acquire();
    if (!lease) return fail(db_error_category(lease.error()));
    db::Connection& conn = **lease;
    // A failure leaves the transaction open; the lease rolls it back when it goes.
    if (auto begun = conn.execute("BEGIN"); !begun) return fail(db_error_category(begun.error()));
    if (auto gone = conn.execute(kPurgeUserSettings, keys); !gone) return fail(db_error_category(gone.error()));
    if (old_table) {
      if (auto gone = conn.execute(kPurgeOldSettings, keys); !gone) return fail(db_error_category(gone.error()));
    }
    if (auto committed = conn.execute("COMMIT"); !committed) return fail(db_error_category(committed.error()));
  }
  auto left = (*pool)->query_one(kCountLeft, keys);
  if (!left) return fail(db_error_category(left.error()));
  if (const std::int64_t n = first_integer(*left); n > 0) return fail("residual:" + std::to_string(n));
  return {};
}

// Runs `job` on the App's blocking pool and waits for it; inline without an App. A job the pool drops
// (the App is stopping) is simply not waited for; how it ended is not this caller's business.
void run_blocking(const runtime::QuotaRuntime& runtime, std::function<void()> job) {
  if (runtime.app_handle == nullptr) return job();
  (void)dispatch::run_blocking<bool>(
      *runtime.app_handle, [job = std::move(job)]() -> Result<bool> { job(); return true; }, dispatch::describe_failure);
}

std::optional<std::string> remove_under(const std::optional<fs::path>& base, std::string_view name) {
  if (!base) return std::string("Other");
  return remove_tree(*base / std::string(name));
}

// Under dir_cleanup_lock for the whole read-modify-write: a registration made meanwhile waits for the
// rewrite instead of being overwritten by it. Lock order: dir_cleanup_lock is the only runtime lock held
// here (it comes first in the runtime's order); store calls take none.
void retry_instance_dirs(runtime::QuotaRuntime& runtime, const std::optional<fs::path>& base) {
  std::lock_guard guard(runtime.dir_cleanup_lock);
  const auto store = runtime.store();
  auto stored = store::get_key(store, "", kBrowserCleanupPendingKey);
  if (!stored || !*stored) return;
  auto ids = parse_pending_list(**stored);
  if (!ids) return;
  std::vector<std::string> kept;
  for (const auto& id : *ids) {
    if (!util::is_uuid_text(id)) {
      util::log_line("[quota_v2] 实例目录待清理清单含非法 UUID，已剔除");
      continue;
    }
    if (auto kind = remove_under(base, std::string(kInstanceDirPrefix) + id)) {
      util::log_line("[quota_v2] 实例浏览器目录重试仍失败 instance=" + id + " kind=" + *kind);
      kept.push_back(id);
    } else {
      util::log_line("[quota_v2] 实例浏览器目录待清理重试成功 instance=" + id);
    }
  }
  if (kept.size() == ids->size()) return;
  (void)store::put_key(store, "", kBrowserCleanupPendingKey, write_pending_list(kept));
}

}  // namespace

std::string write_pending_objects(const std::vector<PendingObject>& objects) {
  std::string out = "[";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"kind":)";
    out += objects[i].kind == PendingObject::Kind::Key ? R"("key")" : R"("dir")";
    out += R"(,"name":)";
    util::strict_json::append_string(out, objects[i].name);
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<std::vector<PendingObject>> parse_pending_objects(std::string_view text) {
  auto value = util::strict_json::parse_value(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<PendingObject> objects;
  for (const auto& element : *value) {
    if (!element.is_object()) return std::nullopt;
    auto kind = element.find("kind");
    auto name = element.find("name");
    if (kind == element.end() || !kind->is_string() || name == element.end() || !name->is_string()) return std::nullopt;
    const auto& tag = kind->get_ref<const std::string&>();
    if (tag != "key" && tag != "dir") return std::nullopt;
    objects.push_back({tag == "key" ? PendingObject::Kind::Key : PendingObject::Kind::Dir, name->get<std::string>()});
  }
  return objects;
}

std::optional<fs::path> cleanup_base() {
  const char* raw = std::getenv("APPDATA");
  if (raw == nullptr || !util::utf8::valid(raw)) return std::nullopt;
  const std::string_view trimmed = util::trim_white_space(raw);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  return fs::path(std::string(trimmed)) / "quillmere";
}

std::string io_error_kind(std::error_code error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return "Other";
  switch (error.value()) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case ETIMEDOUT: return "TimedOut";
    case ENOMEM: return "OutOfMemory";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    default: return "Uncategorized";
  }
}

std::optional<std::string> remove_tree(const fs::path& path) {
  const int rc = quota::browser::remove_profile_tree(path);
  if (rc == 0 || rc == ENOENT) return std::nullopt;
  return io_error_kind(std::error_code(rc, std::generic_category()));
}

void remove_browser_dirs_blocking(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    // The path itself is not logged.
    if (auto kind = remove_tree(path)) util::log_line("[quota_v2] 旧浏览器目录预清理未成功（交核验登记） kind=" + *kind);
  }
}

bool load_cleanup_state(runtime::QuotaRuntime& runtime) {
  const auto store = runtime.store();
  auto done = store::get_key(store, "", kDoneKey);
  if (!done || !*done || **done != "1") return true;
  if (auto legacy = store::get_key(store, "", kLegacyPendingKey); legacy && *legacy) {
    auto objects = parse_pending_objects(**legacy);
    if (objects && !objects->empty()) return true;
  }
  if (auto instances = store::get_key(store, "", kBrowserCleanupPendingKey); instances && *instances) {
    auto ids = parse_pending_list(**instances);
    if (ids && !ids->empty()) return true;
  }
  return false;
}

void run_legacy_cleanup(runtime::QuotaRuntime& runtime) {
  // Nothing is written once the application is exiting.
  if (runtime.stopped.load()) return;
  const auto base = cleanup_base();
  if (base) {
    std::vector<fs::path> paths;
    for (auto name : kLegacyDirs) paths.push_back(*base / std::string(name));
    run_blocking(runtime, [paths] { remove_browser_dirs_blocking(paths); });
  }

  std::vector<PendingObject> pending;
  if (auto purged = purge_legacy_keys(runtime); !purged) {
    util::log_line("[quota_v2] 旧设置键清理失败（登记待重试）: " + std::to_string(kLegacyKeys.size()) +
                   " 个精确键 cat=" + purged.error());
    for (auto key : kLegacyKeys) pending.push_back({PendingObject::Kind::Key, std::string(key)});
  }
  for (auto name : kLegacyDirs) {
    if (auto kind = remove_under(base, name)) {
      util::log_line("[quota_v2] 旧浏览器目录清理失败（登记待重试）: " + std::string(name) + " kind=" + *kind);
      pending.push_back({PendingObject::Kind::Dir, std::string(name)});
    }
  }

  // A failed write or delete here is dropped: the next pass writes again.
  const auto store = runtime.store();
  if (pending.empty()) {
    (void)store::put_key(store, "", kDoneKey, "1");
    (void)store::put_key(store, "", kLegacyPendingKey, "[]");
    util::log_line("[quota_v2] 旧额度数据清理完成（全账号旧键与四旧目录已核验不存在）");
  } else {
    (void)store::delete_key(store, "", kDoneKey);
    (void)store::put_key(store, "", kLegacyPendingKey, write_pending_objects(pending));
    util::log_line("[quota_v2] 旧额度数据清理部分失败（不写 done，60 秒/重启重试）: " + std::to_string(pending.size()) +
                   " 项");
  }

  retry_instance_dirs(runtime, base);
}

Pass run_legacy_cleanup_call(std::shared_ptr<runtime::QuotaRuntime> runtime) {
  return [runtime = std::move(runtime)] { run_legacy_cleanup(*runtime); };
}

void legacy_cleanup_task(std::shared_ptr<runtime::QuotaRuntime> runtime, PassFactory passes,
                         std::chrono::milliseconds interval) {
  runtime::QuotaRuntime* rt = runtime.get();
  legacy_cleanup_task(std::move(runtime), std::move(passes), interval,
                      [rt](std::optional<std::chrono::milliseconds> timeout) {
                        if (timeout)
                          (void)rt->cleanup_wakeup.wait_for(*timeout, rt->stop);
                        else
                          (void)rt->cleanup_wakeup.wait(rt->stop);
                        return !rt->stop.stop_requested();
                      });
}

void legacy_cleanup_task(std::shared_ptr<runtime::QuotaRuntime> runtime, PassFactory passes,
                         std::chrono::milliseconds interval, const BetweenPasses& wait) {
  const auto ended = [&] { return runtime->stopped.load() || runtime->stop.stop_requested(); };
  for (;;) {
    passes(runtime)();
    if (ended()) return;
    const bool work_remains = load_cleanup_state(*runtime);
    if (!wait(work_remains ? std::optional(interval) : std::nullopt)) return;
    if (ended()) return;
  }
}

}  // namespace quillmere::quota_v2::legacy_cleanup
