#include "taskdata/backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "taskdata/db_files.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/db_paths.hpp"
#include "taskdata/leftovers.hpp"
#include "taskdata/sync.hpp"
#include "db/pool.hpp"
#include "util/log.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupIsLive = "备份目标不能是当前数据库及其 WAL/SHM 文件";
constexpr std::string_view kRestoreFromLive = "备份文件不能是当前数据库及其 WAL/SHM 文件";

bool names_database(const fs::path& path, const fs::path& database) {
  return is_live_file(path, {database, wal_path(database), shm_path(database)});
}

}  // namespace

Status backup_database(const framework::App& app, std::string_view path) {
  auto checked = validate_database_file_path(app, path);
  if (!checked) return fail(checked.error());
  const fs::path target(*checked);
  auto database = db_file_path(app);
  if (!database) return fail(database.error());
  // By name, resolved path or identity: a target that is a live database (or its log) would be deleted
  // below while the pool keeps writing to it.
  if (is_live_file(target, live_database_files(app, *database))) return fail(std::string(kBackupIsLive));
  if (fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("创建备份目录失败 ({}): {}", parent.string(), std::strerror(ec.value())));
  }
  auto key = db_connection_string(app);
  if (!key) return fail(key.error());

  // Leftovers of an interrupted backup go first; the previous backup stays until the new one is complete.
  remove_leftovers(target.parent_path());
  // VACUUM INTO writes a temporary name beside the target (it accepts an empty file), flushed and then
  // renamed over the target. It takes the name as text: a name that is no UTF-8 would be written under
  // another name, so such a target goes to the online backup, which takes the bytes.
  if (auto pool = get_database_pool(app, *key); pool && util::utf8::valid(target.native())) {
    std::string error;
    if (auto temp = TemporaryFile::create(target); !temp) {
      error = temp.error();
    } else if (auto vacuumed = pool->execute("VACUUM INTO ?1", {db::Value(util::utf8::lossy(temp->path().native()))}); !vacuumed) {
      error = vacuumed.error();
    } else if (int flushed = util::flush_file(temp->path()); flushed != 0) {  // VACUUM INTO leaves syncing to us
      return fail(fmt::format("复制数据库失败 ({} -> {}): {}", database->string(), target.string(), std::strerror(flushed)));
    } else if (auto installed = install_database_file(*temp, target); !installed) {
      return fail(fmt::format("复制数据库失败 ({} -> {}): {}", database->string(), target.string(), installed.error()));
    } else {
      return {};
    }
    util::log_line(fmt::format("[backup] VACUUM INTO 失败（{}），回退为 checkpoint + 复制主库文件", error));
  }

  // No pool may be opened on the file while it is read.
  DatabaseFileOperation operation(app, DatabaseFileOperation::Pools::KeepOpen);
  // The front end's pool, or another pool the facility has open on the same file (the preload's key).
  auto pool = get_database_pool(app, *key);
  if (!pool) pool = open_pool_on_file(app, *database);
  if (pool) (void)pool->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!file_exists(*database)) return fail(fmt::format("数据库文件不存在: {}", database->string()));
  // An open database is read through its pool (a plain read could tear against a checkpoint and would
  // drop SQLite's locks on the file); a closed one is copied with the content of any log it kept.
  Status copied;
  if (pool) {
    copied = online_backup(*pool, target);
  } else if (auto built = self_contained_copy(*database, target); !built) {
    copied = fail(built.error());
  } else {
    copied = install_database_file(*built, target);
  }
  if (!copied)
    return fail(fmt::format("复制数据库失败 ({} -> {}): {}", database->string(), target.string(), copied.error()));
  return {};
}

Status restore_database(const framework::App& app, const std::optional<std::string>& path) {
  std::string chosen;
  if (path) {
    if (auto checked = validate_database_file_path(app, *path)) {
      chosen = *checked;
    } else {
      auto picked = pick_backup_file(app, path);
      if (!picked) return fail(picked.error());
      chosen = *picked;
    }
  } else {
    auto picked = pick_backup_file(app, std::nullopt);
    if (!picked) return fail(picked.error());
    chosen = *picked;
  }
  const fs::path backup(chosen);
  if (!file_exists(backup)) return fail(fmt::format("备份文件不存在: {}", chosen));
  // Restoring the live database onto itself would delete its log and copy a file over itself.
  if (auto database = db_file_path(app); database && names_database(backup, *database))
    return fail(std::string(kRestoreFromLive));
  // A file some pool has open passed SQLite's own checks; reading it here would drop SQLite's locks.
  if (!is_open_pool_file(app, backup)) {
    if (auto header = check_sqlite_header(backup); !header) return header;
  }
  // A valid header says nothing of the rest: an interrupted copy must not replace the database.
  if (auto checked = quick_check_database(backup); !checked) return fail("备份文件不是有效的 SQLite 数据库");

  DatabaseFileOperation operation(app);
  auto database = db_file_path(app);
  if (!database) return fail(database.error());
  if (names_database(backup, *database)) return fail(std::string(kRestoreFromLive));
  remove_leftovers(database->parent_path());
  if (file_exists(*database)) {
    fs::path kept = database->parent_path() /
                    fmt::format("{}.restore-backup.{}", database->stem().string(), unix_ms_now());
    if (auto r = keep_database_copy(*database, kept); !r) return fail(fmt::format("恢复前备份当前数据库失败: {}", r.error()));
  }
  if (auto copied = copy_database_files(backup, *database); !copied)
    return fail(fmt::format("恢复数据库失败: {}", copied.error()));
  return bump_sync_metadata(app);
}

Status create_blank_database(const framework::App& app) {
  DatabaseFileOperation operation(app);
  auto database = db_file_path(app);
  if (!database) return fail(database.error());
  if (!file_exists(*database)) return {};
  const std::int64_t seconds = unix_secs_now();
  fs::path dir = database->parent_path();
  if (dir.empty()) return fail("无法获取数据库目录");
  remove_leftovers(dir);
  if (auto r = keep_database_copy(*database, dir / fmt::format("quillmere.db.bak.{}", seconds)); !r)
    return fail(fmt::format("备份当前数据库失败: {}", r.error()));
  // The log is folded in and the companions removed before the main file, so a kill never leaves a log
  // without its database (SQLite would apply it to the next file of that name).
  const fs::path wal = wal_path(*database);
  if (auto folded = fold_write_ahead_log(*database); !folded)
    return fail(fmt::format("删除 WAL 文件失败 ({}): {}", wal.string(), folded.error()));
  for (const auto& [companion, what] : {std::pair{wal, "WAL"}, std::pair{shm_path(*database), "SHM"}}) {
    struct stat st {};
    if (::lstat(companion.c_str(), &st) == 0 && ::unlink(companion.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("删除 {} 文件失败 ({}): {}", what, companion.string(), std::strerror(errno)));
  }
  if (::unlink(database->c_str()) != 0)
    return fail(fmt::format("删除原数据库失败 ({}): {}", database->string(), std::strerror(errno)));
  return {};
}

void register_backup_commands(dispatch::Registry& registry) {
  using nlohmann::json;
  auto answer = [](const Status& s) -> Result<json> {
    if (!s) return fail(s.error());
    return nullptr;
  };
  registry.add({"backup_database", dispatch::Run::Async, {dispatch::required("path", dispatch::ArgType::String)},
                [answer](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return answer(backup_database(call.app(), args.get<std::string>("path")));
                }});
  registry.add({"restore_database", dispatch::Run::Async, {dispatch::optional("path", dispatch::ArgType::String)},
                [answer](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return answer(restore_database(call.app(), args.opt<std::string>("path")));
                }});
  registry.add({"create_blank_database", dispatch::Run::Async, {},
                [answer](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return answer(create_blank_database(call.app()));
                }});
}

}  // namespace quillmere::taskdata
