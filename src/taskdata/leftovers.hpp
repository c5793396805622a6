// Files that only this program makes and that a kill can leave behind: temporary copies
// ("<name>.tmp-XXXXXX" with any journal SQLite gave them), the state files' "<file>.tmp", empty files
// under a kept-copy name, and the sync lock's private "<lock>.<pid>-<n>.tmp". They are removed at start
// and before each database-file operation on their folder. A temporary file that an operation of this
// process is still filling is registered while it lives and is never taken for a leftover.
#pragma once

#include <filesystem>
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace quillmere::commands {

enum class LeftoverKind {
  None,
  TemporaryCopy,   // <database name>.tmp-XXXXXX, -journal/-wal/-shm of one
  StateFileTemp,   // db_config.json.tmp, quillmere.sync.json.tmp
  KeptCopyName,    // quillmere.db.bak.<n>, quillmere.restore-backup.<n>, quillmere.db.conflict.<n> (+ ".<k>")
  SyncLockTemp,    // .quillmere.lock.<pid>-<n>.tmp
};

// What a file name in a database folder is, by its name alone.
LeftoverKind classify_leftover(std::string_view file_name);

// Removes the leftovers in `dir`: every temporary copy not in use, the state files' temporary files,
// kept-copy names that hold an empty file with no log beside it, and sync-lock temporaries of processes
// that are gone. Errors are ignored: what cannot be removed now is tried again next time.
void remove_leftovers(const std::filesystem::path& dir);

// At start: the configuration folder and the database folder.
void remove_leftovers_at_start(const framework::App& app);

// A temporary file beside `beside` ("<beside>.tmp-XXXXXX", created empty and exclusively), registered
// as in use until it is released or destroyed; destruction removes it unless it was released.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const std::filesystem::path& beside);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::filesystem::path& path() const { return path_; }
  // The file was renamed away: nothing to remove any more.
  void release();

 private:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace quillmere::commands
