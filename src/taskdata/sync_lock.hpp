// The shared-folder sync lock: ".quillmere.lock" in the database directory, the text
// "<device id>|<unix seconds>|<pid>", held for 300 seconds from its time of taking and then taken over.
//
// Between processes of this machine, taking, taking over and giving back run under an advisory lock on
// the database directory (released by the kernel when a holder dies), so of two processes that find the
// same stale lock exactly one takes it. A new lock file appears with its whole content at once (written
// aside, then linked to its name), so no reader ever sees a half-written lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

inline constexpr std::string_view kSyncLockFile = ".quillmere.lock";

struct SyncLock {
  std::string device_id;
  std::int64_t timestamp = 0;  // Unix seconds
  bool operator==(const SyncLock&) const = default;
};

// "锁文件格式错误", "锁文件时间戳解析失败: {}", "锁文件 pid 字段非法".
Result<SyncLock> parse_sync_lock(std::string_view text);

// Held when the time of taking is at most 60 s ahead of `now` and at most 299 s behind it.
bool sync_lock_is_fresh(std::int64_t timestamp, std::int64_t now);

// Creates the lock file exclusively with this process's id; the error keeps the system's error code
// (std::errc::file_exists when a lock file is there).
std::expected<void, std::error_code> create_sync_lock_file(const std::filesystem::path& lock_path,
                                                           std::string_view device_id, std::int64_t now);

// Takes the lock at `lock_path` for `device_id` at time `now` (Unix seconds): true when this call
// created the lock file, false when a fresh lock is held or the lock cannot be taken;
// "创建同步锁失败 ({}): {}" when the file cannot be created for another reason than an existing one.
Result<bool> take_sync_lock(const std::filesystem::path& lock_path, std::string_view device_id, std::int64_t now);

// The lock in `dir` when it is readable, parsable and fresh at `now`.
std::optional<SyncLock> read_fresh_sync_lock(const std::filesystem::path& dir, std::int64_t now);

// Gives back this device's and this process's lock; nothing to do without a lock file.
Status release_sync_lock_file(const framework::App& app);

// The quit path (main thread): gives the lock back, writing "[quit] 退出时释放同步锁失败: {}" to standard
// error when that fails, and asks the application to end with exit code 0.
void release_sync_lock_and_exit(const framework::App& app);

// acquire_sync_lock, release_sync_lock.
void register_sync_lock_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
