// Clean-up of the first-generation quota data: the four settings keys of every user (also in the front
// end's leftover `_old_settings` table) and the four fixed browser-profile directories. Each pass removes
// them, proves they are gone and records the outcome in app_state ("quota_legacy_cleanup_v2_done",
// "quota_legacy_cleanup_v2_pending"), so the work is repeated every 60 s and after a restart until it has
// succeeded. The same pass retries the profile directories of deleted instances whose removal failed
// ("quota_browser_cleanup_v2_pending", filled by register_instance_dir_cleanup).
//
// One task per process run, started by the main window's bootstrap; its only outputs are store rows,
// removed directories and "[quota_v2] " lines on standard error.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::legacy_cleanup {

inline constexpr std::string_view kDoneKey = "quota_legacy_cleanup_v2_done";
inline constexpr std::string_view kLegacyPendingKey = "quota_legacy_cleanup_v2_pending";
// In key order, the order of binding and of the pending list.
inline constexpr std::array<std::string_view, 4> kLegacyKeys = {"quota_config", "desktop:quota_config",
                                                                 "quota_widget_position",
                                                                 "desktop:quota_widget_position"};
inline constexpr std::array<std::string_view, 4> kLegacyDirs = {".quota-browser-kimi", ".quota-browser-deepseek",
                                                                ".quota-browser-zhipu", ".quota-browser-volcengine"};
inline constexpr std::chrono::seconds kRetryInterval{60};

// One thing a pass did not verify: a legacy settings key or a legacy directory name.
struct PendingObject {
  enum class Kind { Key, Dir };
  Kind kind = Kind::Key;
  std::string name;
  bool operator==(const PendingObject&) const = default;
};

// [{"kind":"key","name":"quota_config"},...], compact.
std::string write_pending_objects(const std::vector<PendingObject>& objects);
// Nothing unless the whole text is such an array (white space around it allowed).
std::optional<std::vector<PendingObject>> parse_pending_objects(std::string_view text);

// $APPDATA trimmed of Unicode white space, absolute, joined with "quillmere"; nothing otherwise.
std::optional<std::filesystem::path> cleanup_base();

// The name of an operating-system error's kind as the log lines print it ("NotFound",
// "PermissionDenied", "DirectoryNotEmpty", ...; "Uncategorized" for the rest).
std::string io_error_kind(std::error_code error);

// Removes `path` and everything below it (a symbolic link there is removed itself, never followed).
// Nothing when the path is gone afterwards (it may never have existed), else the error's kind.
std::optional<std::string> remove_tree(const std::filesystem::path& path);

// The pre-clean of the legacy directories, on the blocking pool; failures are logged by kind only.
void remove_browser_dirs_blocking(const std::vector<std::filesystem::path>& paths);

// True while work remains: no done flag "1", a non-empty legacy list, or a non-empty instance list.
bool load_cleanup_state(runtime::QuotaRuntime& runtime);

// One clean-up pass. It never fails as a whole: every failure is logged and recorded in the store.
void run_legacy_cleanup(runtime::QuotaRuntime& runtime);

// A pass made for one runtime, and the factory the task takes one new pass from each time.
using Pass = std::function<void()>;
using PassFactory = std::function<Pass(std::shared_ptr<runtime::QuotaRuntime>)>;
// The pass owns its reference to the runtime.
Pass run_legacy_cleanup_call(std::shared_ptr<runtime::QuotaRuntime> runtime);

// What the task waits for between passes: the wake-up signal and, given a timeout, the timer as well.
// False when the wait was ended by the runtime's stop token (the task then ends).
using BetweenPasses = std::function<bool(std::optional<std::chrono::milliseconds> timeout)>;

// The task body: a pass at once, then after each pass ends if `stopped` is set; otherwise waits for the
// interval or the wake-up while work remains, for the wake-up alone when none does, and runs the next
// pass. Also ends when the runtime's stop token is requested, so the thread never outlives the App.
void legacy_cleanup_task(std::shared_ptr<runtime::QuotaRuntime> runtime, PassFactory passes,
                         std::chrono::milliseconds interval);
void legacy_cleanup_task(std::shared_ptr<runtime::QuotaRuntime> runtime, PassFactory passes,
                         std::chrono::milliseconds interval, const BetweenPasses& wait);

}  // namespace quillmere::quota_v2::legacy_cleanup
