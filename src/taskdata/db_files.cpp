#include "taskdata/db_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "taskdata/db_location.hpp"
#include "util/file_io.hpp"
#include "taskdata/db_paths.hpp"
#include "db/pool.hpp"
#include "framework/dialog.hpp"
#include "util/utf8.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {

using util::UniqueFd;

// A symbolic link is followed to the file it names, so the data and SQLite's companions (which SQLite
// keeps beside the resolved file) are found where they are.
fs::path follow_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// Writes `source` into the existing file `out_path` (same permission bits), flushed to the disk; the
// operating system's error text.
Status copy_contents(const fs::path& source, const fs::path& out_path) {
  // Non-blocking open, so a FIFO in place of a file never hangs the copy.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(util::errno_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(util::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("the source is not a regular file");
  (void)::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out) return fail(util::errno_text(errno));
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(util::errno_text(errno));

  bool use_range = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n;
    if (use_range) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        use_range = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(util::errno_text(errno));
      if (n == 0) break;
      continue;
    }
    if (buffer.empty()) buffer.resize(1 << 20);
    n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(util::errno_text(errno));
    if (n == 0) break;
    if (int rc = util::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); rc != 0)
      return fail(util::errno_text(rc));
  }
  if (int rc = util::flush_fd(out.get()); rc != 0) return fail(util::errno_text(rc));
  if (::close(out.release()) != 0) return fail(util::errno_text(errno));
  return {};
}

std::string sqlite_text(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// A destination for SQLite to fill in one go: no journal (the file is a temporary one until it is
// installed) and no syncs (it is flushed once, at the end).
Result<sqlite3*> open_destination(const fs::path& path) {
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(dest, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string error = sqlite_text(dest, rc);
    sqlite3_close(dest);
    return fail(error);
  }
  return dest;
}

// Copies every page of `source` into `dest` (SQLite's online backup); SQLite's error text.
Status backup_pages(sqlite3* source, sqlite3* dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (!backup) return fail(std::string(sqlite3_errmsg(dest)));
  int rc;
  // Busy only while another connection recovers the log; a few short retries are enough.
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 250) {
      sqlite3_sleep(20);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(std::string(sqlite3_errstr(rc)));
  return {};
}

// `source` read through SQLite (its log applied) into the empty file `out_path`. The source is opened
// read-only and never checkpointed, so its files stay as they are.
Status sqlite_copy(const fs::path& source, const fs::path& out_path) {
  sqlite3* src = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    std::string error = sqlite_text(src, rc);
    sqlite3_close(src);
    return fail(error);
  }
  sqlite3_db_config(src, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(src, 5000);
  auto dest = open_destination(out_path);
  if (!dest) {
    sqlite3_close(src);
    return fail(dest.error());
  }
  Status copied = backup_pages(src, *dest);
  if (sqlite3_close(*dest) != SQLITE_OK && copied) copied = fail(std::string("the copy could not be closed"));
  sqlite3_close(src);
  return copied;
}

bool has_nonempty_log(const fs::path& database) {
  struct stat st {};
  return ::stat(wal_path(database).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Deletes `path` when an entry of that name exists; the OS error text on failure.
Status remove_if_present(const fs::path& path) {
  if (!util::entry_exists(path)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(util::errno_text(errno));
  return {};
}

}  // namespace

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t unix_secs_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (paths_equal(a.native(), b.native())) return true;
  auto ia = file_identity(a), ib = file_identity(b);
  if (ia && ib) return *ia == *ib;
  // Files that do not exist yet are compared by the path they resolve to (a linked directory).
  std::error_code ea, eb;
  fs::path ra = fs::weakly_canonical(a, ea), rb = fs::weakly_canonical(b, eb);
  return !ea && !eb && paths_equal(ra.native(), rb.native());
}

std::vector<fs::path> live_database_files(const framework::App& app, const fs::path& database) {
  std::vector<fs::path> out{database, wal_path(database), shm_path(database)};
  if (auto instances = app.state<framework::sql::DbInstances>()) {
    for (const auto& key : instances->keys()) {
      if (auto pool = instances->get(key)) {
        out.push_back(pool->path());
        out.push_back(wal_path(pool->path()));
        out.push_back(shm_path(pool->path()));
      }
    }
  }
  return out;
}

bool is_live_file(const fs::path& path, const std::vector<fs::path>& live) {
  for (const auto& file : live)
    if (same_file(path, file)) return true;
  return false;
}

std::shared_ptr<db::Pool> open_pool_on_file(const framework::App& app, const fs::path& path) {
  auto id = file_identity(path);
  auto instances = app.state<framework::sql::DbInstances>();
  if (!id || !instances) return nullptr;
  for (const auto& key : instances->keys()) {
    auto pool = instances->get(key);
    if (pool && file_identity(pool->path()) == id) return pool;
  }
  return nullptr;
}

bool is_open_pool_file(const framework::App& app, const fs::path& path) { return open_pool_on_file(app, path) != nullptr; }

Result<TemporaryFile> self_contained_copy(const fs::path& source, const fs::path& beside) {
  auto temp = TemporaryFile::create(beside);
  if (!temp) return fail(temp.error());
  if (has_nonempty_log(source)) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail(util::errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("the source is not a regular file");
    if (auto copied = sqlite_copy(source, temp->path()); !copied) return fail(copied.error());
    // SQLite wrote it with synchronous=OFF; it takes the source's mode.
    if (int rc = util::flush_file(temp->path(), st.st_mode); rc != 0) return fail(util::errno_text(rc));
  } else if (auto copied = copy_contents(source, temp->path()); !copied) {
    return fail(copied.error());
  }
  return std::move(*temp);
}

Status fold_write_ahead_log(const fs::path& database) {
  if (!file_exists(database) || !has_nonempty_log(database)) return {};
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string error;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0) error = "the database is in use by another connection";
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK && error.empty()) error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
  } else {
    error = sqlite_text(db, rc);
  }
  // A file that is no database has no content a log could belong to.
  if (rc == SQLITE_NOTADB) error.clear();
  if (db && sqlite3_close(db) != SQLITE_OK && error.empty()) error = "the database could not be closed";
  if (!error.empty()) return fail(error);
  // SQLite removes the log when its last connection closes; one that stays with content is another's.
  if (rc == SQLITE_OK && has_nonempty_log(database)) return fail(std::string("the database is in use by another connection"));
  return {};
}

namespace {

enum class InstallStep { Log, Index, Rename };
struct InstallError {
  InstallStep step;
  std::string text;
};

// The target's log folded into its main file and its companions gone (so no old log can join the new
// file), then one rename. Until the rename the target holds its old content in full.
std::optional<InstallError> install(TemporaryFile& built, const fs::path& dst) {
  if (auto folded = fold_write_ahead_log(dst); !folded) return InstallError{InstallStep::Log, folded.error()};
  if (auto r = remove_if_present(wal_path(dst)); !r) return InstallError{InstallStep::Log, r.error()};
  if (auto r = remove_if_present(shm_path(dst)); !r) return InstallError{InstallStep::Index, r.error()};
  if (::rename(built.path().c_str(), dst.c_str()) != 0) return InstallError{InstallStep::Rename, util::errno_text(errno)};
  built.release();
  util::sync_dir(dst.parent_path());
  return std::nullopt;
}

}  // namespace

Status install_database_file(TemporaryFile& built, const fs::path& target) {
  if (auto failed = install(built, follow_link(target))) return fail(failed->text);
  return {};
}

Status copy_database_files(const fs::path& source, const fs::path& target) {
  const fs::path src = follow_link(source), dst = follow_link(target);
  const fs::path src_wal = wal_path(src), src_shm = shm_path(src);
  const fs::path dst_wal = wal_path(dst), dst_shm = shm_path(dst);
  const bool source_exists = file_exists(src), target_exists = file_exists(dst);

  // Two names of one database: nothing to copy (a copy onto itself would destroy it).
  if (same_file(src, dst)) return {};
  // A target that is one of the source's companions, or the reverse, would overwrite live data.
  for (const auto& s : {src, src_wal, src_shm})
    for (const auto& t : {dst, dst_wal, dst_shm})
      if (same_file(s, t))
        return fail(fmt::format("复制数据库文件失败 ({} -> {}): 源文件与目标文件重叠", source.string(), target.string()));

  if (!source_exists) {
    // A surviving target keeps its write-ahead log; orphan companions of a missing target must go,
    // or SQLite would apply a stale log to the next file of that name.
    if (target_exists) return {};
    if (auto r = remove_if_present(dst_wal); !r)
      return fail(fmt::format("删除目标 WAL 文件失败 ({}): {}", dst_wal.string(), r.error()));
    if (auto r = remove_if_present(dst_shm); !r)
      return fail(fmt::format("删除目标 SHM 文件失败 ({}): {}", dst_shm.string(), r.error()));
    return {};
  }

  auto built = self_contained_copy(src, dst);
  if (!built)
    return fail(fmt::format("复制数据库文件失败 ({} -> {}): {}", source.string(), target.string(), built.error()));
  if (auto failed = install(*built, dst)) {
    switch (failed->step) {
      case InstallStep::Log: return fail(fmt::format("删除目标 WAL 文件失败 ({}): {}", dst_wal.string(), failed->text));
      case InstallStep::Index: return fail(fmt::format("删除目标 SHM 文件失败 ({}): {}", dst_shm.string(), failed->text));
      case InstallStep::Rename:
        return fail(fmt::format("复制数据库文件失败 ({} -> {}): {}", source.string(), target.string(), failed->text));
    }
  }
  return {};
}

Status check_sqlite_header(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(fmt::format("无法打开备份文件: {}", util::errno_text(errno)));
  unsigned char header[16];
  std::size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("读取备份文件头失败: {}", util::errno_text(errno)));
    if (n == 0) return fail("读取备份文件头失败: unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  static constexpr unsigned char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  if (std::memcmp(header, kHeader, sizeof header) != 0) return fail("备份文件不是有效的 SQLite 数据库");
  return {};
}

Status quick_check_database(const fs::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string result;
  if (rc == SQLITE_OK) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
    } else {
      result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  } else {
    result = sqlite_text(db, rc);
  }
  sqlite3_close(db);
  if (result != "ok") return fail(result);
  return {};
}

Status keep_database_copy(const fs::path& database, const fs::path& first_choice) {
  auto failed = [&](const std::string& why) {
    return fail(fmt::format("复制数据库文件失败 ({} -> {}): {}", database.string(), first_choice.string(), why));
  };
  auto built = self_contained_copy(follow_link(database), first_choice);
  if (!built) return failed(built.error());
  for (int n = 0; n < 100000; ++n) {
    fs::path candidate = first_choice;
    if (n > 0) candidate += fmt::format(".{}", n);
    if (util::entry_exists(candidate) || util::entry_exists(wal_path(candidate)) || util::entry_exists(shm_path(candidate))) continue;
    // A link gives the complete copy its name at once and never replaces a file that took the name.
    if (::link(built->path().c_str(), candidate.c_str()) == 0) {
      util::sync_dir(candidate.parent_path());
      return {};  // the temporary name goes with `built`
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return failed(util::errno_text(errno));
    // A file system without hard links: a rename that refuses to replace, else a plain one.
    if (::renameat2(AT_FDCWD, built->path().c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0 ||
        ((errno == EINVAL || errno == ENOSYS) && ::rename(built->path().c_str(), candidate.c_str()) == 0)) {
      built->release();
      util::sync_dir(candidate.parent_path());
      return {};
    }
    if (errno != EEXIST) return failed(util::errno_text(errno));
  }
  return failed(util::errno_text(EEXIST));
}

Status online_backup(db::Pool& pool, const fs::path& target) {
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto temp = TemporaryFile::create(target);
  if (!temp) return fail(temp.error());
  auto dest = open_destination(temp->path());
  if (!dest) return fail(dest.error());
  Status copied = backup_pages((*lease)->raw(), *dest);
  if (sqlite3_close(*dest) != SQLITE_OK && copied) copied = fail(std::string("the backup file could not be closed"));
  if (!copied) return copied;
  if (int rc = util::flush_file(temp->path()); rc != 0) return fail(util::errno_text(rc));
  return install_database_file(*temp, target);
}

Result<std::string> pick_backup_file(const framework::App& app, const std::optional<std::string>& start) {
  framework::FileDialogRequest request;
  request.mode = framework::FileDialogRequest::Mode::Open;
  request.filters.push_back(framework::FileFilter{"SQLite 数据库", {"db", "sqlite"}});
  if (start) {
    // A trailing "/" or "." step does not hide the last name.
    std::string text = *start;
    while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/.")))
      text.resize(text.size() - (text.ends_with('/') ? 1 : 2));
    if (!text.empty()) request.default_path = fs::path(text);
  }
  auto chosen = framework::dialog::pick_blocking(app, std::move(request));
  if (chosen.empty()) return fail("已取消选择备份文件");
  return util::utf8::lossy(chosen.front().native());
}

DatabaseFileOperation::DatabaseFileOperation(const framework::App& app, Pools pools)
    : instances_(app.state<framework::sql::DbInstances>()) {
  if (instances_) gate_.emplace(instances_->begin_file_operation());
  if (pools == Pools::Close) disconnect_database(app);
}

}  // namespace quillmere::taskdata
