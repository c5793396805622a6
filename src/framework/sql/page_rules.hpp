// What holds a page's SQL to what a page needs: the authorizer's rule for each action, the settings of a
// page connection (defensive, untrusted schema, no tokenizer pointers, no extensions, a deadline per
// statement), and the file check that is made once: a file a page opens or attaches is resolved to its
// real path with its folder held open, and every file SQLite then opens for that page must be that very
// file (or its journal, WAL or shared-memory file) in that very folder, compared by device and inode on
// the descriptor SQLite got.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "util/file_io.hpp"
#include "util/result.hpp"

namespace quillmere::framework::sql {

// Why the page may not take `action` (an SQLITE_* authorizer code with its first two texts), or nothing.
// ATTACH is not judged here: its file goes through the file check.
std::optional<std::string> page_action_refusal(int action, const char* first, const char* second);

// A file resolved once: its real path (no link in it), the folder it is in, held open from the check on.
struct CheckedFile {
  std::filesystem::path path;
  std::string name;
  util::UniqueFd folder;
};

// "the file changed between its check and its opening": the answer when SQLite was handed another file.
inline constexpr std::string_view kFileChanged = "the file changed between its check and its opening";

// Resolves `file` (absolute) once. Refuses what is there but no regular file, and a link that appears
// while it is resolved.
Result<CheckedFile> check_file_once(const std::filesystem::path& file);

// The per-connection state of a page connection: the call its statements run for, the files checked on it,
// its deadline.
struct PageConnectionState {
  std::function<std::optional<std::string>(const char* name)> attach_check;  // for the run under way
  std::optional<std::string> refusal;  // why the authorizer refused, in the run under way
  std::deque<CheckedFile> attached;    // files this connection's ATTACHes were checked for (the newest kept)
  std::string caller;                  // who ran the last statement: a new caller re-checks kept statements
  std::chrono::steady_clock::time_point deadline{};
  bool timed = false;    // a statement is running under the deadline
  bool stopped = false;  // the deadline stopped it
  std::optional<std::string> open_refusal;  // set by the open check when SQLite got another file
};

// The page side of a connection: the settings above, the authorizer and the progress handler. For
// db::PoolOptions::page_setup.
Status setup_page_connection(db::Connection& connection);
PageConnectionState* page_state(db::Connection& connection);
// Puts the connection's kept statements through the authorizer again at their next run (a new caller).
void expire_page_statements(db::Connection& connection);

// "the statement was stopped: it ran longer than N s" (N in seconds, to a tenth below one second).
std::string stopped_text(std::chrono::milliseconds deadline);

// While alive on a thread, every file SQLite opens on that thread must be one of `main` and the files in
// `*attached` (or a fresh temporary, a folder, the random device); any other open fails, and is noted in
// `*refused`. Nests: the previous scope comes back when it ends.
class OpenCheckScope {
 public:
  OpenCheckScope(const CheckedFile* main, std::optional<std::string>* refused);
  ~OpenCheckScope();
  OpenCheckScope(const OpenCheckScope&) = delete;
  OpenCheckScope& operator=(const OpenCheckScope&) = delete;
  void set_attached(const std::deque<CheckedFile>* attached) { attached_ = attached; }

  bool admits(const char* path, int flags, int fd) const;
  void note_refusal() const;

 private:
  const CheckedFile* main_;
  const std::deque<CheckedFile>* attached_ = nullptr;
  std::optional<std::string>* refused_;
  const OpenCheckScope* previous_;
};

// Routes the open() of SQLite's file layer through the check above; a thread without a scope opens as
// before. Idempotent; call before any database is opened.
void install_open_check();

}  // namespace quillmere::framework::sql
