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
#include "taskdata/db_paths.hpp"
#include "db/pool.hpp"
#include "framework/dialog.hpp"

namespace quillmere::commands {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A symbolic link is followed to the file it names, so the data and SQLite's companions (which SQLite
// keeps beside the resolved file) are found where they are.
fs::path follow_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes `source` into a new temporary file beside `target` (same permission bits), flushed to the
// disk. Answers the temporary path, or the operating system's error text.
Result<fs::path> copy_to_temp(const fs::path& source, const fs::path& target) {
  // Non-blocking open, so a FIFO in place of a file never hangs the copy.
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("the source is not a regular file");
  (void)::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  std::string pattern = target.native() + ".tmp-XXXXXX";
  Fd out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (out.fd < 0) return fail(os_error(errno));
  fs::path tmp(pattern);
  auto give_up = [&](int err) -> Result<fs::path> {
    ::close(out.release());
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  };
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return give_up(errno);

  bool use_range = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n;
    if (use_range) {
      n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        use_range = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return give_up(errno);
      if (n == 0) break;
      continue;
    }
    if (buffer.empty()) buffer.resize(1 << 20);
    n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return give_up(w < 0 ? errno : EIO);
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return give_up(errno);
  if (::close(out.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  return tmp;
}

// Copy through a temporary file and one rename; the OS error text on failure.
Status replace_with_copy(const fs::path& source, const fs::path& target) {
  auto tmp = copy_to_temp(source, target);
  if (!tmp) return fail(tmp.error());
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return fail(os_error(err));
  }
  sync_directory(target.parent_path());
  return {};
}

// Deletes `path` when an entry of that name exists; the OS error text on failure.
Status remove_if_present(const fs::path& path) {
  if (!entry_exists(path)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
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

  auto tmp = copy_to_temp(src, dst);
  if (!tmp)
    return fail(fmt::format("复制数据库文件失败 ({} -> {}): {}", source.string(), target.string(), tmp.error()));
  auto abandon = [&] { ::unlink(tmp->c_str()); };
  // The old log and index belong to the old main file: gone before the new one takes its name.
  if (auto r = remove_if_present(dst_wal); !r) {
    abandon();
    return fail(fmt::format("删除目标 WAL 文件失败 ({}): {}", dst_wal.string(), r.error()));
  }
  if (auto r = remove_if_present(dst_shm); !r) {
    abandon();
    return fail(fmt::format("删除目标 SHM 文件失败 ({}): {}", dst_shm.string(), r.error()));
  }
  if (::rename(tmp->c_str(), dst.c_str()) != 0) {
    int err = errno;
    abandon();
    return fail(fmt::format("复制数据库文件失败 ({} -> {}): {}", source.string(), target.string(), os_error(err)));
  }
  sync_directory(dst.parent_path());

  if (file_exists(src_wal)) {
    if (auto r = replace_with_copy(src_wal, dst_wal); !r)
      return fail(fmt::format("复制 WAL 文件失败 ({} -> {}): {}", src_wal.string(), dst_wal.string(), r.error()));
  }
  if (file_exists(src_shm)) {
    if (auto r = replace_with_copy(src_shm, dst_shm); !r)
      return fail(fmt::format("复制 SHM 文件失败 ({} -> {}): {}", src_shm.string(), dst_shm.string(), r.error()));
  }
  return {};
}

Status copy_file_replacing(const fs::path& source, const fs::path& target) { return replace_with_copy(source, target); }

Status check_sqlite_header(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return fail(fmt::format("无法打开备份文件: {}", os_error(errno)));
  unsigned char header[16];
  std::size_t got = 0;
  while (got < sizeof header) {
    ssize_t n = ::read(fd.fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("读取备份文件头失败: {}", os_error(errno)));
    if (n == 0) return fail("读取备份文件头失败: unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  static constexpr unsigned char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  if (std::memcmp(header, kHeader, sizeof header) != 0) return fail("备份文件不是有效的 SQLite 数据库");
  return {};
}

Result<fs::path> reserve_kept_copy(const fs::path& first_choice) {
  for (int n = 0; n < 100000; ++n) {
    fs::path candidate = first_choice;
    if (n > 0) candidate += fmt::format(".{}", n);
    if (entry_exists(wal_path(candidate)) || entry_exists(shm_path(candidate))) continue;
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

void drop_empty_reservation(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

Status keep_database_copy(const fs::path& database, const fs::path& first_choice) {
  auto kept = reserve_kept_copy(first_choice);
  if (!kept)
    return fail(fmt::format("复制数据库文件失败 ({} -> {}): {}", database.string(), first_choice.string(), kept.error()));
  if (auto copied = copy_database_files(database, *kept); !copied) {
    drop_empty_reservation(*kept);
    return copied;
  }
  return {};
}

Status online_backup(db::Pool& pool, const fs::path& target) {
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  std::string pattern = target.native() + ".tmp-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  ::close(fd);
  fs::path tmp(pattern);

  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", (*lease)->raw(), "main");
    if (!backup) {
      error = sqlite3_errmsg(dest);
    } else {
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
      if (rc != SQLITE_DONE) error = sqlite3_errstr(rc);
    }
  } else {
    error = dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc);
  }
  if (dest && sqlite3_close(dest) != SQLITE_OK && error.empty()) error = "the backup file could not be closed";
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return fail(error);
  }
  {
    Fd f(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd >= 0) (void)::fsync(f.fd);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  sync_directory(target.parent_path());
  return {};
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
  return path_text_lossy(chosen.front());
}

DatabaseFileOperation::DatabaseFileOperation(const framework::App& app, Pools pools)
    : instances_(app.state<framework::sql::DbInstances>()) {
  if (instances_) gate_.emplace(instances_->begin_file_operation());
  if (pools == Pools::Close) disconnect_database(app);
}

}  // namespace quillmere::commands
