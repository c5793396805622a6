// Operations on database files: the copy of a database with its "-wal" and "-shm" companions, the SQLite
// header test, kept copies that never overwrite one another, the online backup of an open database, the
// backup-file picker, and the guard every operation that replaces the database file holds.
//
// A copy over a database survives a kill at any moment: the new content is first built as one
// self-contained file beside the target (a source with a write-ahead log is read through SQLite, so the
// log's content is inside), flushed; then the target's own log is checkpointed into its main file, its
// emptied companions are removed, and one rename puts the new file in place. Until that rename the
// target holds its old content in full, after it the new. A surviving database never loses its log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/sql/instances.hpp"
#include "taskdata/leftovers.hpp"
#include "util/result.hpp"

namespace quillmere::db {
class Pool;
}

namespace quillmere::taskdata {

// Unix time now, in milliseconds and in whole seconds (0 before 1970).
std::int64_t unix_ms_now();
std::int64_t unix_secs_now();

// Device and inode of the file `path` names (links followed), or nothing when it cannot be read.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// Whether the file's metadata can be read (links followed).
bool file_exists(const std::filesystem::path& path);

// True when `a` and `b` name one file: the same components, the same resolved path, or the same device
// and inode.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The files of the live databases: `database` and every file of an open pool of the SQL facility, each
// with its "-wal" and "-shm" companions.
std::vector<std::filesystem::path> live_database_files(const framework::App& app, const std::filesystem::path& database);
// True when `path` is one of `live` by name, resolved path or identity.
bool is_live_file(const std::filesystem::path& path, const std::vector<std::filesystem::path>& live);
// An open pool of the SQL facility on the file `path` names (by identity), under whatever key.
std::shared_ptr<db::Pool> open_pool_on_file(const framework::App& app, const std::filesystem::path& path);
// True when `path` is, by identity, the main file of an open pool (its header is known good; reading it
// with plain file I/O would drop SQLite's locks on it when the descriptor closes).
bool is_open_pool_file(const framework::App& app, const std::filesystem::path& path);

// Copies `source` over `target` as described above. Errors: "删除目标 WAL 文件失败 ({}): {}",
// "删除目标 SHM 文件失败 ({}): {}", "复制数据库文件失败 ({} -> {}): {}". The target ends with no companions
// (the source's log is folded into the copy; its index is SQLite's to rebuild). Two names of one file
// copy nothing; a missing source copies nothing and removes the target's companions only when the target
// has no main file. The source's files are never changed.
Status copy_database_files(const std::filesystem::path& source, const std::filesystem::path& target);

// The whole content of the database `source` (its log folded in) in a flushed temporary file beside
// `beside`, with the source's permission bits. The operating system's or SQLite's error text.
Result<TemporaryFile> self_contained_copy(const std::filesystem::path& source, const std::filesystem::path& beside);

// Puts the flushed file `built` in place of the database `target` as described above; the error text of
// the step that failed (the target is then unchanged).
Status install_database_file(TemporaryFile& built, const std::filesystem::path& target);

// Checkpoints the write-ahead log of `database` into its main file, so that the log can go without
// losing anything. Nothing to do without a log or when the file is no database. SQLite's error text.
Status fold_write_ahead_log(const std::filesystem::path& database);

// "无法打开备份文件: {}", "读取备份文件头失败: {}", "备份文件不是有效的 SQLite 数据库".
Status check_sqlite_header(const std::filesystem::path& path);
// SQLite's "PRAGMA quick_check" on the file opened read-only: SQLite's text of the first fault.
Status quick_check_database(const std::filesystem::path& path);

// Keeps `database` as a self-contained copy under `first_choice`, else "<first_choice>.1", ".2", ...
// (a name taken together with its companions is skipped). The copy appears under its name complete, at
// once: no empty file ever holds the name. Error: "复制数据库文件失败 ({} -> {}): {}".
Status keep_database_copy(const std::filesystem::path& database, const std::filesystem::path& first_choice);

// Copies the database open in `pool` into `target` with SQLite's online backup (a consistent snapshot
// with the write-ahead log's content, taken while other connections keep working), built beside the
// target and installed as above.
Status online_backup(db::Pool& pool, const std::filesystem::path& target);

// The backup picker ("SQLite 数据库": db, sqlite), opened at the start path (its folder when that exists).
// Waits for the user: call it from a worker. "已取消选择备份文件" when cancelled.
Result<std::string> pick_backup_file(const framework::App& app, const std::optional<std::string>& start);

// Held by every command that copies, moves or replaces the database file, from before the pools are
// closed until the command ends: `load` of the SQL facility waits meanwhile, so no window opens a pool
// on a half-copied file, and such commands exclude one another.
class DatabaseFileOperation {
 public:
  // Starts the operation and, unless told otherwise, closes every pool.
  enum class Pools { Close, KeepOpen };
  explicit DatabaseFileOperation(const framework::App& app, Pools pools = Pools::Close);

 private:
  std::shared_ptr<framework::sql::DbInstances> instances_;  // outlives the gate it owns
  std::optional<framework::sql::DbInstances::FileOperation> gate_;
};

}  // namespace quillmere::taskdata
