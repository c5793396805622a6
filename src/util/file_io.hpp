// The one way this program writes, replaces and reads a whole file, and owns a file descriptor.
//
// A replacement states its guarantee at the call: Consistent (a temporary beside the file, flushed,
// then renamed over it: a kill or power loss leaves the old file or the new one, never a part) or
// Durable (also the folder flushed after the rename: once the call returns, the new file stays).
// Everything is done relative to an open folder, and the final name is never followed as a link.
// Errors are errno values (0 for success).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::util {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes`: continued after a partial write, retried after EINTR; a write that takes
// nothing is EIO, not a reason to try again. 0 or an errno. Async-signal-safe: no allocation, no lock.
int write_all(int fd, std::string_view bytes) noexcept;

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Reads `fd` from where it stands to its end; more than `limit` bytes is EFBIG.
std::expected<std::string, int> read_all(int fd, std::uint64_t limit = kNoLimit);
// Opens `path` for reading (`extra_flags` added, e.g. O_NOFOLLOW or O_NONBLOCK) and reads it whole.
std::expected<std::string, int> read_file(const std::filesystem::path& path, std::uint64_t limit = kNoLimit,
                                          int extra_flags = 0);

// Enough for every small record a peer or another process writes (sync record, lock, state files).
inline constexpr std::uint64_t kPeerFileLimit = 64 * 1024;

// Reads a file another process or a peer device can put in place: opened without following a link and
// without waiting (a FIFO opens at once and is not read), accepted only as a regular file of at most
// `limit` bytes, so a hostile name neither blocks nor fills memory. ELOOP for a link, ENXIO for a
// socket, EINVAL for anything else but a regular file or a folder (EISDIR, as a plain read answers),
// EFBIG past the limit; any other errno as the open or read gave it.
std::expected<std::string, int> read_peer_file(const std::filesystem::path& path, std::uint64_t limit = kPeerFileLimit);
// For the errors of read_peer_file that say what stands at the name is no record of ours (a link, a
// FIFO, a socket, a device, a huge file), which its readers treat as unparsable: what it is, in words.
// Nothing for any other error.
std::optional<std::string_view> peer_file_refusal(int error_number);
// The bounded read both readers of outside files share: `fd` must be a regular file (EISDIR for a
// folder, EINVAL for anything else) of at most `limit` bytes by its size (EFBIG, before a byte is read).
std::expected<std::string, int> read_regular_fd(int fd, std::uint64_t limit);

enum class Durability {
  Consistent,  // old or new after a crash; the new one may still be lost with the folder's last change
  Durable,     // as Consistent, and the rename itself flushed with the folder
};

// For a caller that keeps a record of the temporaries it is filling (so a sweep leaves them alone).
struct TempHooks {
  // Creates `temp` exclusively in `dir_fd` with `mode`, never through a link, and records it: an fd or -errno.
  std::function<int(int dir_fd, const std::string& temp, mode_t mode)> open;
  // `temp` is gone: renamed over the file or removed after a failure.
  std::function<void(const std::string& temp)> gone;
};

enum class ReplaceStep { Temporary, Rename };

struct ReplaceOptions {
  Durability durability = Durability::Consistent;
  mode_t mode = 0600;     // of a new file, less the umask
  std::string temp_name;  // in the same folder; empty: "<name>.tmp"
  // Without hooks a temporary a kill left under the name is removed and made again.
  const TempHooks* hooks = nullptr;
  // A failed replacement leaves its temporary, for a caller whose sweep at the next start takes it.
  bool keep_temp_on_failure = false;
  // Set on failure, when given: making, filling or flushing the temporary, or the rename.
  ReplaceStep* failed_step = nullptr;
  // The temporary gets `mode` exactly, not lessened by the umask (a replaced file keeps its mode).
  bool exact_mode = false;
  // The rename never takes the name from a file already there: EEXIST, and the temporary is removed.
  bool no_replace = false;
};

// Replaces `name` in the folder `dir_fd` with `bytes`. On failure the file is left as it was and the
// temporary is removed (unless asked to stay).
int replace_file_at(int dir_fd, std::string_view name, std::string_view bytes, const ReplaceOptions& options = {});
// The same by path: the folder is opened as given, the final name is reached inside it.
int replace_file(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options = {});

// The last step of a replacement for a temporary the caller filled: flushes and closes `fd`, renames
// `temp` over `target` in `dir_fd` (never over a file there with `no_replace`: EEXIST) and, when
// Durable, flushes the folder.
int commit_temporary(int dir_fd, UniqueFd& fd, const std::string& temp, const std::string& target,
                     Durability durability, bool no_replace = false);

// Flushes a file written by other means (SQLite without syncs, a copy), first giving it `mode` when
// asked: by its descriptor (left open), or opened by path for it and closed again. 0 or the errno of
// the open, chmod, flush or close.
int flush_fd(int fd, std::optional<mode_t> mode = std::nullopt);
int flush_file(const std::filesystem::path& path, std::optional<mode_t> mode = std::nullopt);

// Whether anything stands at `path` itself (a file, a folder, a link, dangling or not): lstat.
bool entry_exists(const std::filesystem::path& path);

// What an errno says, in the system's words (the text file errors are reported with).
std::string errno_text(int error_number);

// Flushes a folder, so a rename or creation in it survives a crash. Errors are not reported: the
// change itself has been made, and a folder a file system cannot flush is no reason to undo it. By
// path the folder is opened as given (an empty path is the working folder); one that cannot be
// opened is left.
void sync_dir(int dir_fd);
void sync_dir(const std::filesystem::path& dir);

}  // namespace quillmere::util
