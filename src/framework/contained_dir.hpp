// A folder the program keeps its own files in, below a known root (the data, cache or configuration
// directory, or a folder the user chose), opened one component at a time without following a link.
// Everything created, renamed, listed or deleted in it is then reached by name relative to the opened
// folder, so a folder replaced by a link (at any level below the root) is refused and nothing outside
// the root is touched. The root itself is opened as given: it is where the user keeps the program's files.
//
// Temporaries made through `create_temporary` are registered while their owner lives, so the start-up
// sweep (`remove_unused_temporary`) never takes a file an operation is still filling for a leftover.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_io.hpp"

namespace quillmere::framework {


// An errno value on failure.
template <class T>
using SysResult = std::expected<T, int>;

struct DirEntry {
  enum class Type { File, Dir, Link, Other };
  std::string name;  // the bytes as stored
  Type type = Type::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

struct DirError {
  enum class Kind { Missing, Link, Other };
  Kind kind = Kind::Other;
  int code = 0;
  std::filesystem::path path;  // the folder that could not be opened, for logs
  std::string text() const;
};

class ContainedDir;

// The temporaries this process is filling, by their folder's device and inode and their name: those of
// create_temporary, and those that other code creates by path, registered before they are created and
// dropped once they are renamed away or removed. A sweep leaves every name registered here.
namespace temporaries {
void add(std::uint64_t dev, std::uint64_t ino, const std::string& name);
void drop(std::uint64_t dev, std::uint64_t ino, const std::string& name);
bool contains(std::uint64_t dev, std::uint64_t ino, const std::string& name);
}  // namespace temporaries

// A file created exclusively in a contained folder and registered as in use until it is renamed into
// place (`commit`) or dropped; dropping it removes it.
class ContainedTemp {
 public:
  ContainedTemp(ContainedTemp&& o) noexcept;
  ContainedTemp& operator=(ContainedTemp&&) = delete;
  ~ContainedTemp();
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Flushes, closes and renames the file over `target` in the same folder; `target` is one plain
  // name (EINVAL otherwise, the temporary stays registered).
  int commit(std::string_view target);

 private:
  friend class ContainedDir;
  ContainedTemp(util::UniqueFd dir, std::uint64_t dev, std::uint64_t ino, std::string name, util::UniqueFd fd);
  util::UniqueFd dir_;  // its own handle on the folder, so the temporary may outlive the ContainedDir
  std::uint64_t dev_ = 0, ino_ = 0;
  std::string name_;
  util::UniqueFd fd_;
  bool registered_ = false;
};

class ContainedDir {
 public:
  // `root` joined with each component of `below` (relative, no ".."); with `create_mode` missing
  // folders are made with that mode (the root with create_directories). An empty `below` is the root.
  static std::expected<ContainedDir, DirError> open(const std::filesystem::path& root,
                                                    const std::filesystem::path& below,
                                                    std::optional<mode_t> create_mode = std::nullopt);
  // As open; a refusal other than a missing folder is logged as "<tag> <why>", and nothing is answered.
  static std::optional<ContainedDir> open_logged(std::string_view tag, const std::filesystem::path& root,
                                                 const std::filesystem::path& below,
                                                 std::optional<mode_t> create_mode = std::nullopt);

  ContainedDir(ContainedDir&&) noexcept = default;
  ContainedDir& operator=(ContainedDir&&) noexcept = default;

  // One folder directly below this one, by name, never through a link.
  std::expected<ContainedDir, DirError> sub(std::string_view name, std::optional<mode_t> create_mode = std::nullopt) const;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Every entry but "." and "..", as lstat sees it, in listing order; empty when unreadable.
  std::vector<DirEntry> list() const;
  std::optional<DirEntry> stat(std::string_view name) const;

  // Removes one regular file; a missing one counts as removed; a link, folder or other entry in its
  // place is left (ELOOP, EISDIR, EPERM). 0 or an errno.
  int remove_file(std::string_view name) const;
  // Removes `name` and, for a folder, everything below it; links are removed themselves, never
  // followed. A missing name counts as removed. 0 or the first errno.
  int remove_tree(std::string_view name) const;
  // Opens a file by name, never through a link (ELOOP when the name is one).
  SysResult<util::UniqueFd> open_file(std::string_view name, int flags, mode_t mode = 0600) const;
  // Reads a regular file whole; nothing past `limit` bytes is read (EFBIG).
  SysResult<std::string> read_file(std::string_view name, std::uint64_t limit) const;
  // Creates `name` exclusively (0 for success) and registers it as in use.
  SysResult<ContainedTemp> create_temporary(std::string name, mode_t mode = 0600) const;
  // Writes `bytes` under the options' temporary name in this folder (registered as in use meanwhile;
  // a leftover of that name no temporary of this process holds is removed first), then renames it
  // over `name`, as util::replace_file_at does with the same options. The registration is this
  // folder's own: options with hooks, or asking to keep a failed temporary (which would stay
  // registered), are refused with EINVAL.
  int write_replace(std::string_view name, std::string_view bytes, const util::ReplaceOptions& options = {}) const;
  // Whether a temporary of this process made through create_temporary still holds the name.
  bool in_use(std::string_view name) const;
  // Removes the regular file `name` (as remove_file) unless a temporary of this process holds it
  // (EBUSY); the look and the removal are one step against create_temporary.
  int remove_unused_temporary(std::string_view name) const;

  int rename(std::string_view from, std::string_view to) const;
  int rename_to(std::string_view from, const ContainedDir& to_dir, std::string_view to) const;

 private:
  ContainedDir(util::UniqueFd fd, std::filesystem::path path);
  util::UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace quillmere::framework
