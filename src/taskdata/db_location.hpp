// Where the task database lives, and the one key under which the front end's pool is found.
// Nothing is cached: every call re-reads db_config.json and re-evaluates the test-mode condition, so a
// changed directory or test mode takes effect at the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/file_io.hpp"
#include "util/result.hpp"

namespace quillmere::db {
class Pool;
}

namespace quillmere::taskdata {

struct DbConfig {
  std::optional<std::string> db_dir;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> device_id;
  bool operator==(const DbConfig&) const = default;
};

// Parse and write in the file's exact format (three keys in order, two-space pretty print, no final newline).
Result<DbConfig> parse_db_config(std::string_view text);
std::string serialize_db_config(const DbConfig& config);

Result<std::filesystem::path> db_config_path(const framework::App& app);
// A file that does not parse is read again under lock_db_config() and, still unparsable, renamed to
// its corrupt-archive name; the default configuration is answered then.
Result<DbConfig> load_db_config(const framework::App& app);
// For tests: called by load_db_config between the first unparsable read and the read under the lock
// (another writer's moment); empty for none.
void set_db_config_archive_hook(std::function<void()> hook);
Status save_db_config(const framework::App& app, const DbConfig& config);

// name.tmp (0666 before the umask), then one rename over the target, flushed with its folder; a
// failure leaves the temporary for the start-up sweep.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// The answer of a replacement (util::replace_file) in these files' texts: the temporary `tmp` named
// for a failure to make, fill or flush it, the target for a failed rename.
Status replacement_status(int rc, util::ReplaceStep step, const std::filesystem::path& tmp,
                          const std::filesystem::path& target);
// Renames to "<path>.corrupt.<utc ms>"; nothing when the rename fails.
std::optional<std::filesystem::path> archive_corrupt_file(const std::filesystem::path& path);

std::filesystem::path resolve_db_dir(const std::filesystem::path& config_dir,
                                     const std::optional<std::string>& recorded);
Result<std::filesystem::path> resolve_db_directory(const framework::App& app);
Result<std::filesystem::path> db_file_path(const framework::App& app);
// "sqlite:" + the file path; creates the database directory when it is missing.
Result<std::string> db_connection_string(const framework::App& app);
Result<std::string> get_or_create_device_id(const framework::App& app);

// Serialises every load-change-save of db_config.json and of the sync metadata within the process (the
// device id's creation included). Recursive: a holder may call get_or_create_device_id. load_db_config
// takes it too when a file does not parse. Lock order: after a DatabaseFileOperation, before the
// registry of temporaries in use; nothing else is taken while it is held.
std::unique_lock<std::recursive_mutex> lock_db_config();
// Under that lock: load, change with `change`, save.
Status update_db_config(const framework::App& app, const std::function<void(DbConfig&)>& change);

// The front end's pool under `key` (exact text), or null. The native side never opens one itself.
std::shared_ptr<db::Pool> get_database_pool(const framework::App& app, std::string_view key);
// Closes every pool of the SQL facility (before the database file is copied, moved or replaced).
void disconnect_database(const framework::App& app);

// get_db_connection_string, get_db_directory, get_db_path.
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
