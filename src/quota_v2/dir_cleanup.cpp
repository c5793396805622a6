#include "quota_v2/dir_cleanup.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota_v2::legacy_cleanup {

namespace {

constexpr std::string_view kPoolTimeout = "timed out waiting for a database connection";
constexpr std::string_view kOpenFailed = "打开数据库失败";

// One read-append-write of the list; false when any step failed.
bool append_once(const runtime::QuotaRuntime& runtime, const std::string& instance_id) {
  const auto store = runtime.store();
  auto stored = store::get_key(store, "", kBrowserCleanupPendingKey);
  if (!stored) return false;
  std::vector<std::string> ids;
  if (*stored) {
    auto parsed = parse_pending_list(**stored);
    if (parsed) {
      ids = std::move(*parsed);
    } else {
      util::log_line("[quota_v2] 实例目录待清理清单损坏，已按空清单重建");
    }
  }
  if (std::find(ids.begin(), ids.end(), instance_id) == ids.end()) ids.push_back(instance_id);
  return store::put_key(store, "", kBrowserCleanupPendingKey, write_pending_list(ids)).has_value();
}

}  // namespace

std::optional<std::vector<std::string>> parse_pending_list(std::string_view text) {
  auto value = util::strict_json::parse_value(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(value->size());
  for (const auto& entry : *value) {
    if (!entry.is_string()) return std::nullopt;
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

std::string write_pending_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    util::strict_json::append_string(out, ids[i]);
  }
  out += ']';
  return out;
}

void register_instance_dir_cleanup(std::shared_ptr<runtime::QuotaRuntime> runtime, std::string instance_id) {
  const std::stop_token stop = runtime->stop;
  register_instance_dir_cleanup(std::move(runtime), std::move(instance_id), [stop](std::chrono::milliseconds d) {
    (void)framework::system_clock()->sleep_for(d, stop);
  });
}

void register_instance_dir_cleanup(std::shared_ptr<runtime::QuotaRuntime> runtime, std::string instance_id,
                                   const RetryWait& wait) {
  // Held across the waits, so registrations run one after another; the clean-up pass takes it too
  // when it rewrites the list. Lock order: dir_cleanup_lock before any other runtime lock.
  std::lock_guard guard(runtime->dir_cleanup_lock);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (append_once(*runtime, instance_id)) {
      runtime->cleanup_wakeup.notify();
      return;
    }
    wait(std::chrono::milliseconds(200 * attempt));
  }
  util::log_line("[quota_v2] 实例浏览器目录待清理登记失败（目录可能残留） instance=" + instance_id);
}

std::string db_error_category(std::string_view error) {
  // The engine's errors read "(code: N) message".
  constexpr std::string_view kEngine = "(code: ";
  if (error.starts_with(kEngine)) {
    auto close = error.find(')', kEngine.size());
    std::string_view code = close == std::string_view::npos ? std::string_view()
                                                             : error.substr(kEngine.size(), close - kEngine.size());
    std::string_view message = close == std::string_view::npos ? error : error.substr(close + 1);
    if (code == "5" || code == "6") return "db:locked";
    if (message.find("locked") != std::string_view::npos || message.find("busy") != std::string_view::npos)
      return "db:locked";
    return "db:database";
  }
  if (error == db::kPoolClosed) return "db:pool-closed";
  if (error == kPoolTimeout) return "db:pool-timeout";
  if (error.starts_with(kOpenFailed)) return "db:io";
  return "db:other";
}

}  // namespace quillmere::quota_v2::legacy_cleanup
