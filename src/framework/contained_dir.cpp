// Folders opened without following a link below their root, and the file work done relative to them.
#include "framework/contained_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "util/log.hpp"

namespace quillmere::framework {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW covers only the last component of a path. It is enough here because these flags are
// used with single names relative to an open folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Temporaries of this process still being filled: (folder device, folder inode, name).
using TempKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;
std::mutex& temps_mutex() {
  static std::mutex m;
  return m;
}
// Callers must hold temps_mutex() for as long as they use the returned set.
std::set<TempKey>& temps() {
  static std::set<TempKey> s;
  return s;
}

// Rounds down to whole milliseconds: 2 s and 345,678,901 ns give 2345.
std::int64_t ms_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// `st` must come from a stat that doesn't follow links, otherwise a link would be reported as the
// type of its target.
DirEntry entry_of(std::string name, const struct stat& st) {
  DirEntry e;
  e.name = std::move(name);
  e.type = S_ISREG(st.st_mode)   ? DirEntry::Type::File
           : S_ISDIR(st.st_mode) ? DirEntry::Type::Dir
           : S_ISLNK(st.st_mode) ? DirEntry::Type::Link
                                 : DirEntry::Type::Other;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime_ms = ms_of(st.st_mtim);
  return e;
}

// A single file name: not empty, no "/", not "." or "..", no NUL.
bool plain_name(std::string_view name) {
  // A NUL would cut the name at c_str(): "a\0b" would pass as one name and act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Why `name` in `dir` could not be opened as a folder.
DirError refusal(int dir, const std::string& name, int code, const fs::path& shown) {
  // The errno of a refused open doesn't reliably single out a link, since O_DIRECTORY can turn it
  // into ENOTDIR, so the name is looked at again. That call may overwrite errno, which is why the
  // original value comes in as `code`.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return {DirError::Kind::Link, ELOOP, shown};
  if (code == ENOENT) return {DirError::Kind::Missing, code, shown};
  return {DirError::Kind::Other, code, shown};
}

// Reads all names before returning, so callers can delete entries without disturbing a running
// listing. A folder that can't be listed gives the same empty result as an empty one.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. Both share one read position, hence the rewind: without it a second listing would start
  // where the first ended.
  int listed = ::dup(dir);
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (d == nullptr) {
    if (listed >= 0) ::close(listed);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Deletes depth first, as a folder must be empty before it can go. A link is removed itself and
// its target left alone; a name already gone counts as success. The first other error stops the
// work and leaves the rest of the tree in place. Each level keeps one descriptor open during the
// recursion.
int remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    // If the folder was swapped for a link since the stat, this open fails and the removal doesn't
    // wander into the target.
    util::UniqueFd sub(::openat(dir, name.c_str(), kDirFlags));
    if (!sub) return errno;
    for (const auto& n : names_in(sub.get()))
      if (int rc = remove_tree_at(sub.get(), n); rc != 0) return rc;
  }
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

namespace temporaries {

// Entries are keyed by the folder's device and inode, so two handles to one folder reached by
// different paths see the same temporaries.
void add(std::uint64_t dev, std::uint64_t ino, const std::string& name) {
  std::lock_guard lock(temps_mutex());
  temps().emplace(dev, ino, name);
}

void drop(std::uint64_t dev, std::uint64_t ino, const std::string& name) {
  std::lock_guard lock(temps_mutex());
  temps().erase(TempKey{dev, ino, name});
}

bool contains(std::uint64_t dev, std::uint64_t ino, const std::string& name) {
  std::lock_guard lock(temps_mutex());
  return temps().contains(TempKey{dev, ino, name});
}

}  // namespace temporaries

std::string DirError::text() const {
  switch (kind) {
    case Kind::Link: return fmt::format("目录是符号链接，已拒绝并跳过（不跟随链接）: {}", path.string());
    case Kind::Missing: return fmt::format("目录不存在: {}", path.string());
    case Kind::Other: break;
  }
  return fmt::format("目录打开失败（{}）: {}", util::errno_text(code), path.string());
}

ContainedDir::ContainedDir(util::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {
  // The identity is taken from the open descriptor and not from the path, so it belongs to this
  // folder even if the path is renamed or replaced meanwhile.
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

std::expected<ContainedDir, DirError> ContainedDir::open(const fs::path& root, const fs::path& below,
                                                        std::optional<mode_t> create_mode) {
  // Joining an absolute `below` would discard `root` altogether, so it is refused.
  if (root.empty() || below.is_absolute()) return std::unexpected(DirError{DirError::Kind::Other, EINVAL, root / below});
  if (create_mode) {
    std::error_code ec;
    // The error is dropped because the open that follows reports whether the root is usable.
    fs::create_directories(root, ec);
  }
  // No O_NOFOLLOW here: the root itself may be a link, and the rule starts with the first
  // component under it.
  util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    int code = errno;
    return std::unexpected(DirError{code == ENOENT ? DirError::Kind::Missing : DirError::Kind::Other, code, root});
  }
  ContainedDir dir(std::move(fd), root);
  // One component at a time, each opened relative to the folder before it; opening "a/b" in one
  // call would follow a link at "a". A ".." is refused by sub() with EINVAL.
  for (const auto& part : below) {
    const std::string name = part.string();
    // A trailing slash yields an empty last component: "a/b/" walks "a", "b" and "".
    if (name.empty() || name == ".") continue;
    auto next = dir.sub(name, create_mode);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return dir;
}

std::optional<ContainedDir> ContainedDir::open_logged(std::string_view tag, const fs::path& root, const fs::path& below,
                                                      std::optional<mode_t> create_mode) {
  auto dir = open(root, below, create_mode);
  if (dir) return std::move(*dir);
  // A missing folder is passed over silently; links and other failures are logged. The caller gets
  // nothing in either case.
  if (dir.error().kind != DirError::Kind::Missing)
    util::log_line(fmt::format("{} {}", tag, dir.error().text()));
  return std::nullopt;
}

std::expected<ContainedDir, DirError> ContainedDir::sub(std::string_view name, std::optional<mode_t> create_mode) const {
  const std::string n(name);
  const fs::path shown = path_ / n;
  if (!plain_name(name)) return std::unexpected(DirError{DirError::Kind::Other, EINVAL, shown});
  util::UniqueFd next(::openat(fd_.get(), n.c_str(), kDirFlags));
  if (!next && errno == ENOENT && create_mode) {
    // EEXIST means someone else created the name after the first open. The second open uses the
    // same flags, so a link put there in between is still refused.
    if (::mkdirat(fd_.get(), n.c_str(), *create_mode) != 0 && errno != EEXIST)
      return std::unexpected(refusal(fd_.get(), n, errno, shown));
    next.reset(::openat(fd_.get(), n.c_str(), kDirFlags));
  }
  if (!next) return std::unexpected(refusal(fd_.get(), n, errno, shown));
  return ContainedDir(std::move(next), shown);
}

std::vector<DirEntry> ContainedDir::list() const {
  std::vector<DirEntry> out;
  for (auto& name : names_in(fd_.get())) {
    struct stat st {};
    // An entry that disappeared between the listing and this call is left out.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(entry_of(std::move(name), st));
  }
  return out;
}

std::optional<DirEntry> ContainedDir::stat(std::string_view name) const {
  if (!plain_name(name)) return std::nullopt;
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return entry_of(n, st);
}

// Returns 0 or an errno value, and a missing file is 0 because the wanted state is reached. Unlike
// remove_tree(), it refuses a link (ELOOP) and a folder (EISDIR).
int ContainedDir::remove_file(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EPERM;
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

int ContainedDir::remove_tree(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  return remove_tree_at(fd_.get(), std::string(name));
}

SysResult<util::UniqueFd> ContainedDir::open_file(std::string_view name, int flags, mode_t mode) const {
  if (!plain_name(name)) return std::unexpected(EINVAL);
  util::UniqueFd fd(::openat(fd_.get(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

SysResult<std::string> ContainedDir::read_file(std::string_view name, std::uint64_t limit) const {
  // Non-blocking, so a FIFO in its place cannot hold the open.
  auto fd = open_file(name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = util::read_regular_fd(fd->get(), limit);
  // Anything but a regular file is EPERM here.
  if (!bytes && (bytes.error() == EISDIR || bytes.error() == EINVAL)) return std::unexpected(EPERM);
  return bytes;
}

// The caller chooses the name, and O_EXCL makes an existing file an EEXIST failure, never a reuse.
// The result removes its file on destruction unless commit() succeeded.
SysResult<ContainedTemp> ContainedDir::create_temporary(std::string name, mode_t mode) const {
  if (!plain_name(name)) return std::unexpected(EINVAL);
  // The temporary gets its own descriptor of the folder, so it can outlive this ContainedDir.
  util::UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  // Held across creation and registration; otherwise remove_unused_temporary() could find the new
  // file unregistered and delete it.
  std::lock_guard lock(temps_mutex());
  util::UniqueFd fd(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  temps().emplace(dev_, ino_, name);
  ContainedTemp temp(std::move(dir), dev_, ino_, std::move(name), std::move(fd));
  temp.registered_ = true;
  return temp;
}

int ContainedDir::write_replace(std::string_view name, std::string_view bytes,
                                const util::ReplaceOptions& options) const {
  if (!plain_name(name)) return EINVAL;
  // The hooks slot is needed for the registration below, so a caller's own hooks can't be
  // honoured.
  if (options.hooks != nullptr || options.keep_temp_on_failure) return EINVAL;
  // By default "state.json" is filled as "state.json.tmp". Two concurrent writes to one target
  // thus share a temporary name, and the later one gets EBUSY while the first is registered.
  const std::string tmp = options.temp_name.empty() ? std::string(name) + ".tmp" : options.temp_name;
  if (int rc = remove_unused_temporary(tmp); rc != 0) return rc;  // what a kill left
  // Created and registered in one step against the sweep; dropped once renamed away or removed.
  const util::TempHooks hooks{
      .open =
          [this](int dir, const std::string& temp, mode_t temp_mode) {
            std::lock_guard lock(temps_mutex());
            const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, temp_mode);
            // The hook reports failure as a negative errno, since values from 0 up are
            // descriptors.
            if (fd < 0) return -errno;
            temps().emplace(dev_, ino_, temp);
            return fd;
          },
      .gone =
          [this](const std::string& temp) {
            std::lock_guard lock(temps_mutex());
            temps().erase(TempKey{dev_, ino_, temp});
          },
  };
  util::ReplaceOptions registered = options;
  registered.temp_name = tmp;
  registered.hooks = &hooks;
  return util::replace_file_at(fd_.get(), name, bytes, registered);
}

int ContainedDir::remove_unused_temporary(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  // Under the registry's lock: a temporary created meanwhile is either seen here or made after the removal.
  std::lock_guard lock(temps_mutex());
  if (temps().contains(TempKey{dev_, ino_, std::string(name)})) return EBUSY;
  // remove_file() takes no lock itself, so calling it with the registry locked can't deadlock.
  return remove_file(name);
}

// The answer can be outdated once the lock is released. To delete, use remove_unused_temporary(),
// which checks and removes under one lock.
bool ContainedDir::in_use(std::string_view name) const {
  std::lock_guard lock(temps_mutex());
  return temps().contains(TempKey{dev_, ino_, std::string(name)});
}

int ContainedDir::rename(std::string_view from, std::string_view to) const { return rename_to(from, *this, to); }

int ContainedDir::rename_to(std::string_view from, const ContainedDir& to_dir, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return EINVAL;
  // An existing target file is replaced in one step, and a link at either name is treated as the
  // link itself. Folders on different file systems fail with EXDEV.
  if (::renameat(fd_.get(), std::string(from).c_str(), to_dir.fd_.get(), std::string(to).c_str()) != 0) return errno;
  return 0;
}

ContainedTemp::ContainedTemp(util::UniqueFd dir, std::uint64_t dev, std::uint64_t ino, std::string name, util::UniqueFd fd)
    : dir_(std::move(dir)), dev_(dev), ino_(ino), name_(std::move(name)), fd_(std::move(fd)) {}

// Clearing the source's flag passes on the duty to clean up; with both set, the moved-from
// object's destructor would delete the file the new owner is still filling.
ContainedTemp::ContainedTemp(ContainedTemp&& o) noexcept
    : dir_(std::move(o.dir_)),
      dev_(o.dev_),
      ino_(o.ino_),
      name_(std::move(o.name_)),
      fd_(std::move(o.fd_)),
      registered_(std::exchange(o.registered_, false)) {}

int ContainedTemp::commit(std::string_view target) {
  // Also refuses a second commit and a moved-from object. When the commit fails the flag stays
  // set, so the destructor still cleans up.
  if (!registered_ || !plain_name(target)) return EINVAL;
  // Gone from its name before it leaves the registry, so a sweep never finds it unregistered.
  if (int rc = util::commit_temporary(dir_.get(), fd_, name_, std::string(target), util::Durability::Consistent);
      rc != 0)
    return rc;
  std::lock_guard lock(temps_mutex());
  temps().erase(TempKey{dev_, ino_, name_});
  registered_ = false;
  return 0;
}

ContainedTemp::~ContainedTemp() {
  if (!registered_) return;
  fd_.reset();
  // Removal and deregistration happen under one lock, so a new temporary of the same name can't be
  // created in between and lose its entry to the erase.
  std::lock_guard lock(temps_mutex());
  ::unlinkat(dir_.get(), name_.c_str(), 0);
  temps().erase(TempKey{dev_, ino_, name_});
}

}  // namespace quillmere::framework
