// Whole-file writes and reads, and the descriptor owner; see file_io.hpp.
#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2, RENAME_NOREPLACE
#include <system_error>

namespace quillmere::util {

namespace {

// One file name: not empty, no "/", not "." or "..", no NUL.
bool plain_name(std::string_view name) {
  // Names go to the *at calls as C strings, relative to an open folder: a "/" would lead out of
  // that folder, and a NUL would cut the name short there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The source gives up its descriptor before reset closes the one held here, so one object owns
  // it throughout.
  if (this != &o) reset(std::exchange(o.fd_, -1));
  return *this;
}

// `fd` must not be the descriptor already held, which would be closed and then kept. An error from
// close is dropped here, so code that has to report one closes the result of release() itself.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // If 4 of 10 bytes are taken, the view shrinks to the other 6 and the loop goes on. Empty
    // input returns 0 without a write.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<std::string, int> read_all(int fd, std::uint64_t limit) {
  std::string out;
  struct stat st {};
  // The size is only a hint to save reallocations: a failed fstat or a size of 0 does not stop the
  // read, and the limit caps what is reserved up front.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    // out.size() never passes `limit`, so the subtraction cannot wrap, while a sum could with
    // kNoLimit. With a limit of 100000, a first read of 65536 leaves room for 34464; exactly that
    // many more pass, one more is EFBIG.
    if (static_cast<std::uint64_t>(n) > limit - out.size()) return std::unexpected(EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_file(const std::filesystem::path& path, std::uint64_t limit, int extra_flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd) return std::unexpected(errno);
  return read_all(fd.get(), limit);
}

std::expected<std::string, int> read_regular_fd(int fd, std::uint64_t limit) {
  struct stat st {};
  // The open descriptor is examined, not the path, so the check and the read concern the same file
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // A sparse file is refused by its size, before a byte of it is read.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(EFBIG);
  // The limit is passed on because the file may grow after its size was taken.
  return read_all(fd, limit);
}

std::expected<std::string, int> read_peer_file(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NOFOLLOW covers only the last name of the path; links among its folders are still followed.
  // O_NOCTTY keeps a terminal device at this name from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  return read_regular_fd(fd.get(), limit);
}

std::optional<std::string_view> peer_file_refusal(int error_number) {
  switch (error_number) {
    case ELOOP: return "a symbolic link, not a file";
    case EINVAL:
    case ENXIO:  // a socket, or a device without its driver
      return "not a regular file";
    case EFBIG: return "larger than a record can be";
    // A missing file (ENOENT) or a folder (EISDIR) ends here too, so the caller handles it as an
    // ordinary error.
    default: return std::nullopt;
  }
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Any failure of lstat gives false, a folder that may not be searched as well as a missing name.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string errno_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

void sync_dir(int dir_fd) { (void)::fsync(dir_fd); }

void sync_dir(const std::filesystem::path& dir) {
  if (UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd) sync_dir(fd.get());
}

int flush_fd(int fd, std::optional<mode_t> mode) {
  // The mode is set before the fsync so that the same flush covers it. The mask drops the file
  // type bits, so a whole st_mode can be passed: 0100644 becomes 0644.
  if (mode && ::fchmod(fd, *mode & 07777) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

int flush_file(const std::filesystem::path& path, std::optional<mode_t> mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return errno;
  if (int rc = flush_fd(fd.get(), mode); rc != 0) return rc;
  // Closed by hand to report a late write error; release() first, so the destructor does not close
  // the number a second time.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

namespace {

// The rename that leaves a file already under `target` alone: EEXIST. A file system without the
// no-replace rename gets a second name and the temporary's is removed.
int rename_no_replace(int dir_fd, const std::string& temp, const std::string& target) {
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three mean that the flag is not supported. Any other error, EEXIST among them, is the
  // final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // linkat also refuses an existing target with EEXIST, so the fallback keeps the same promise.
  // Until the unlink both names lead to the same file.
  if (::linkat(dir_fd, temp.c_str(), dir_fd, target.c_str(), 0) != 0) return errno;
  (void)::unlinkat(dir_fd, temp.c_str(), 0);
  return 0;
}

// commit_temporary, telling which step failed.
int commit_steps(int dir_fd, UniqueFd& fd, const std::string& temp, const std::string& target, Durability durability,
                 bool no_replace, ReplaceStep& step) {
  // `step` is set ahead of the work it names, so an early return leaves the caller with the step
  // that failed.
  step = ReplaceStep::Temporary;
  // Flushed before the rename: a crash never leaves a renamed but empty file.
  if (::fsync(fd.get()) != 0) return errno;
  // `fd` is empty from here on, even when close fails, so the caller's later reset does nothing.
  if (::close(fd.release()) != 0) return errno;
  step = ReplaceStep::Rename;
  if (no_replace) {
    if (int rc = rename_no_replace(dir_fd, temp, target); rc != 0) return rc;
  } else if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) {
    return errno;
  }
  // The folder is flushed after the rename, since it is the changed entry that has to reach the
  // disk.
  if (durability == Durability::Durable) sync_dir(dir_fd);
  return 0;
}

}  // namespace

// On failure the temporary stays under its name, and removing it is up to the caller. `fd` is
// still open if the flush failed, but released once the close was tried.
int commit_temporary(int dir_fd, UniqueFd& fd, const std::string& temp, const std::string& target,
                     Durability durability, bool no_replace) {
  ReplaceStep ignored;
  return commit_steps(dir_fd, fd, temp, target, durability, no_replace, ignored);
}

int replace_file_at(int dir_fd, std::string_view name, std::string_view bytes, const ReplaceOptions& options) {
  ReplaceStep step = ReplaceStep::Temporary;
  // `step` is captured by reference, so the value reported is the one it has when the failure is
  // returned.
  const auto failed = [&](int rc) {
    if (options.failed_step != nullptr) *options.failed_step = step;
    return rc;
  };
  if (!plain_name(name)) return failed(EINVAL);
  const std::string target(name);
  const std::string temp = options.temp_name.empty() ? target + ".tmp" : options.temp_name;
  // If both names were equal, the unlink below would remove the very file to be replaced.
  if (!plain_name(temp) || temp == target) return failed(EINVAL);
  UniqueFd fd;
  if (options.hooks != nullptr) {
    const int opened = options.hooks->open(dir_fd, temp, options.mode);
    // A hook reports failure as a negative errno: -13 becomes 13.
    if (opened < 0) return failed(-opened);
    fd.reset(opened);
  } else {
    // O_EXCL would fail with EEXIST on a leftover temporary, so it is removed first. ENOENT is the
    // usual case, with nothing to remove.
    if (::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
    fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd) return failed(errno);
  }
  // Best effort, as the umask's result is a usable file too.
  if (options.exact_mode) (void)::fchmod(fd.get(), options.mode);
  int rc = write_all(fd.get(), bytes);
  // Commit only after a complete write: a short temporary must never be renamed over the target. A
  // write failure leaves `step` at Temporary.
  if (rc == 0) rc = commit_steps(dir_fd, fd, temp, target, options.durability, options.no_replace, step);
  if (rc != 0) {
    fd.reset();
    if (!options.keep_temp_on_failure) (void)::unlinkat(dir_fd, temp.c_str(), 0);
  }
  // A temporary that is kept is not reported as gone, so the caller's record of it stays.
  if (options.hooks != nullptr && options.hooks->gone && (rc == 0 || !options.keep_temp_on_failure))
    options.hooks->gone(temp);
  return rc == 0 ? 0 : failed(rc);
}

int replace_file(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options) {
  // "notes.txt" has an empty parent, opened below as ".". A path ending in "/" has an empty file
  // name, which replace_file_at refuses with EINVAL.
  const std::filesystem::path dir = path.parent_path();
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno;
  return replace_file_at(folder.get(), path.filename().native(), bytes, options);
}

}  // namespace quillmere::util
