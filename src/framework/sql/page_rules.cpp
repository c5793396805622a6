/*
 * Holds a page's SQL to its rules at two points: when SQLite compiles a statement and when it
 * opens a file. setup_page_connection hardens a connection and ties one PageConnectionState to it,
 * which the authorizer and the progress handler share to record a refusal or a passed deadline.
 * check_file_once turns a path into a real path with a held folder descriptor; while an
 * OpenCheckScope lives on a thread, checked_open compares what SQLite opened there with those
 * records.
 */
#include "framework/sql/page_rules.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace quillmere::framework::sql {

namespace {

namespace fs = std::filesystem;

// A null text matches nothing. For the deny lists that means no refusal, for the allow list
// kModules it means a refusal. ASCII case is ignored because SQLite's own names are
// case-insensitive.
bool one_of(const char* text, std::span<const std::string_view> names) {
  if (text == nullptr) return false;
  for (auto name : names)
    if (util::ascii_iequals(text, name)) return true;
  return false;
}

// Tables that show what no page may see or write: the raw pages of a file, the statements every
// connection of the process has prepared, the page layout.
constexpr std::array<std::string_view, 3> kHiddenTables = {"sqlite_dbpage", "sqlite_stmt", "dbstat"};

// Full-text and spatial indexes reach neither files nor pointers (the tokenizer that could is refused
// with fts3_tokenizer); every other module (dbstat, sqlite_dbpage, sqlite_stmt, fts3tokenize, ...) is.
constexpr std::array<std::string_view, 5> kModules = {"fts3", "fts4", "fts5", "fts5vocab", "rtree"};
constexpr std::array<std::string_view, 2> kFunctions = {"fts3_tokenizer", "load_extension"};
constexpr std::array<std::string_view, 3> kPragmas = {"temp_store_directory", "data_store_directory", "writable_schema"};
constexpr std::array<std::string_view, 5> kPragmasSet = {"soft_heap_limit", "hard_heap_limit", "trusted_schema",
                                                         "locking_mode", "journal_mode"};

}  // namespace

std::optional<std::string> page_action_refusal(int action, const char* first, const char* second) {
  switch (action) {
    case SQLITE_FUNCTION:
      // fts3_tokenizer hands out and takes a native pointer (also as a bound parameter); load_extension runs
      // a library's code.
      if (one_of(second, kFunctions))
        return fmt::format("a page may not call the function {}", second);
      return std::nullopt;
    case SQLITE_CREATE_VTABLE:
      if (!one_of(second, kModules))
        return fmt::format("a page may not create a virtual table of the module {}", second ? second : "");
      return std::nullopt;
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // Tables such as dbstat can be queried without any CREATE VIRTUAL TABLE, so the module check
      // alone would leave them readable.
      if (one_of(first, kHiddenTables)) return fmt::format("a page may not use the table {}", first);
      return std::nullopt;
    case SQLITE_PRAGMA:
      // Process-wide (every connection's temporary files, the heap limits), the schema's own rows, and
      // what changes how the file is kept for the native connections too (its lock, its journal).
      if (one_of(first, kPragmas))
        return fmt::format("a page may not use PRAGMA {}", first);
      if (second != nullptr && one_of(first, kPragmasSet))
        return fmt::format("a page may not set PRAGMA {}", first);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// ---- the file checked once -----------------------------------------------------------------------

Result<CheckedFile> check_file_once(const fs::path& file) {
  if (!file.is_absolute()) return fail(fmt::format("not a usable file path: {}", file.string()));
  // Normalised as text before any link is resolved: /data/x/../a.db becomes /data/a.db. A path
  // ending in a slash leaves an empty name and is refused.
  const fs::path normal = file.lexically_normal();
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(fmt::format("not a usable file path: {}", file.string()));
  fs::path real;
  if (char* resolved = ::realpath(normal.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  } else if (errno == ENOENT) {
    // A new file (or a link to nothing, which the folder check below sees): its folder's real path.
    char* folder = ::realpath(normal.parent_path().c_str(), nullptr);
    if (folder == nullptr) return fail(fmt::format("not a usable file path: {}: {}", file.string(), std::strerror(errno)));
    real = fs::path(folder) / name;
    std::free(folder);
  } else {
    return fail(fmt::format("not a usable file path: {}: {}", file.string(), std::strerror(errno)));
  }
  // The name is taken from the resolved path, so a link b.db pointing to a.db is recorded as a.db,
  // the name same_entry later expects.
  CheckedFile out{real, real.filename().string(), util::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))};
  if (!out.folder) return fail(fmt::format("not a usable file path: {}", file.string()));
  // Walked without following a link: the folder held is the one the real path names.
  for (const auto& part : real.parent_path().relative_path()) {
    // For /srv/data/a.db this opens srv under /, then data under srv. O_DIRECTORY is what makes a
    // link fail here: O_PATH with O_NOFOLLOW alone would return a descriptor of the link itself.
    int next = ::openat(out.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(std::string(kFileChanged));
    out.folder.reset(next);
  }
  struct stat st {};
  // Looked up in the held folder, not through the path again. A missing file is accepted, since
  // SQLite may create it; its inode is compared at that open.
  if (::fstatat(out.folder.get(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(std::string(kFileChanged));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("not a regular file: {}", file.string()));
  } else if (errno != ENOENT) {
    return fail(fmt::format("not a usable file path: {}: {}", file.string(), std::strerror(errno)));
  }
  return out;
}

// ---- the open check ------------------------------------------------------------------------------

namespace {

// The innermost live scope of this thread. Scopes chain through previous_, so they must end in
// reverse order, on the thread that made them.
thread_local const OpenCheckScope* t_scope = nullptr;

using OpenCall = int (*)(const char*, int, int);
OpenCall g_open = nullptr;

// Opens first and judges the descriptor, so the answer holds for the very file SQLite would use,
// even if the path is changed meanwhile. errno is set last because the calls before it may
// overwrite it.
int checked_open(const char* path, int flags, int mode) {
  int fd = g_open(path, flags, mode);
  const OpenCheckScope* scope = t_scope;
  if (fd < 0 || scope == nullptr || scope->admits(path, flags, fd)) return fd;
  ::close(fd);
  scope->note_refusal();
  errno = EACCES;
  return -1;
}

// With file.name a.db, the bases a.db, a.db-wal, a.db-shm and a.db-journal reach the inode test;
// a.db.bak does not. Device and inode are both compared because an inode number is unique only
// within its device.
bool same_entry(const CheckedFile& file, std::string_view base, const struct stat& opened) {
  if (base != file.name) {
    if (!base.starts_with(file.name)) return false;
    auto suffix = base.substr(file.name.size());
    if (suffix != "-wal" && suffix != "-shm" && suffix != "-journal") return false;
  }
  struct stat entry {};
  if (::fstatat(file.folder.get(), std::string(base).c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(entry.st_mode) && entry.st_dev == opened.st_dev && entry.st_ino == opened.st_ino;
}

}  // namespace

OpenCheckScope::OpenCheckScope(const CheckedFile* main, std::optional<std::string>* refused)
    : main_(main), refused_(refused), previous_(t_scope) {
  t_scope = this;
}

OpenCheckScope::~OpenCheckScope() { t_scope = previous_; }

bool OpenCheckScope::admits(const char* path, int flags, int fd) const {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return false;
  if (S_ISDIR(opened.st_mode)) return true;                      // a folder, opened to flush it
  if ((flags & O_CREAT) && (flags & O_EXCL)) return true;          // made by this very open: a temporary
  if (std::strcmp(path, "/dev/urandom") == 0 && S_ISCHR(opened.st_mode)) return true;
  if (!S_ISREG(opened.st_mode)) return false;
  // Only the last component counts. The folder part of the path proves nothing, so same_entry
  // looks the name up in the held folders.
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (main_ != nullptr && same_entry(*main_, base, opened)) return true;
  if (attached_ != nullptr)
    for (const auto& file : *attached_)
      if (same_entry(file, base, opened)) return true;
  return false;
}

void OpenCheckScope::note_refusal() const {
  if (refused_ != nullptr) *refused_ = std::string(kFileChanged);
}

void install_open_check() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) return;
    auto original = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    if (original == nullptr) return;
    // Stored before the swap: from the next statement on, SQLite may enter checked_open, which
    // calls through g_open.
    g_open = original;
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&checked_open));
  });
}

// ---- the page connection -------------------------------------------------------------------------

namespace {

// Every this many virtual-machine steps the deadline is looked at.
constexpr int kProgressSteps = 1000;

// SQLite calls this while compiling, once for each action of the statement. The first refusal is
// kept and later ones are dropped until it is cleared. An exception becomes a denial, since it
// must not unwind through SQLite's C code.
int page_authorizer(void* self, int action, const char* first, const char* second, const char*, const char*) {
  auto* state = static_cast<PageConnectionState*>(self);
  try {
    std::optional<std::string> why;
    if (action == SQLITE_ATTACH) {
      if (state->attach_check) why = state->attach_check(first);
    } else {
      why = page_action_refusal(action, first, second);
    }
    if (!why) return SQLITE_OK;
    if (!state->refusal) state->refusal = std::move(why);
  } catch (const std::exception& e) {
    if (!state->refusal) state->refusal = fmt::format("the statement could not be checked: {}", e.what());
  }
  return SQLITE_DENY;
}

// A nonzero return makes SQLite interrupt the statement, and stopped tells the caller that the
// deadline was the cause. The clock is read between steps, so a statement can overrun the deadline
// a little.
int page_progress(void* self) {
  auto* state = static_cast<PageConnectionState*>(self);
  if (!state->timed || std::chrono::steady_clock::now() < state->deadline) return 0;
  state->stopped = true;
  return 1;
}

}  // namespace

Status setup_page_connection(db::Connection& connection) {
  sqlite3* raw = connection.raw();
  struct Setting {
    int op;
    int value;
    const char* name;
  };
  static constexpr std::array<Setting, 4> kSettings{{
      {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive"},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "trusted_schema"},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "fts3_tokenizer"},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "load_extension"},
  }};
  for (const auto& s : kSettings) {
    int now = -1;
    // SQLite reports the setting in force through now, so a call that succeeds without taking
    // effect is caught too. The initial -1 equals no wanted value.
    if (sqlite3_db_config(raw, s.op, s.value, &now) != SQLITE_OK || now != s.value)
      return fail(fmt::format("could not set up the page connection ({})", s.name));
  }
  auto state = std::make_shared<PageConnectionState>();
  // SQLite keeps only the raw pointer; the attachment set below keeps the state alive. Moving the
  // shared_ptr does not change the object's address.
  sqlite3_set_authorizer(raw, &page_authorizer, state.get());
  sqlite3_progress_handler(raw, kProgressSteps, &page_progress, state.get());
  connection.set_attachment(std::move(state));
  return {};
}

PageConnectionState* page_state(db::Connection& connection) {
  return static_cast<PageConnectionState*>(connection.attachment());
}

// Callback and state are the same as before. A connection without page state is left alone and
// gains no authorizer.
void expire_page_statements(db::Connection& connection) {
  // Setting the authorizer expires every prepared statement of the connection.
  if (auto* state = page_state(connection))
    sqlite3_set_authorizer(connection.raw(), &page_authorizer, state);
}

std::string stopped_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return fmt::format("the statement was stopped: it ran longer than {} s", deadline.count() / 1000);
  return fmt::format("the statement was stopped: it ran longer than {:.1f} s", static_cast<double>(deadline.count()) / 1000.0);
}

}  // namespace quillmere::framework::sql
