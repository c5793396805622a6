#include "taskdata/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "framework/contained_dir.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/db_paths.hpp"

namespace quillmere::commands {

namespace fs = std::filesystem;

namespace {

// Temporary files this process is filling. Lock order: lock_db_config() before this mutex.
std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& active_set() {
  static std::set<std::string> s;
  return s;
}

bool is_active(const fs::path& path) {
  std::lock_guard lock(active_mutex());
  return active_set().contains(path.native());
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool strip_suffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// "<stem>.tmp-XXXXXX" (mkstemp's six letters or digits), without any SQLite suffix.
std::optional<std::string_view> temporary_copy_base(std::string_view name) {
  for (std::string_view sqlite_suffix : {"-journal", "-wal", "-shm"})
    if (strip_suffix(name, sqlite_suffix)) break;
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() < kMark.size() + 6) return std::nullopt;
  std::string_view letters = name.substr(name.size() - 6);
  for (char c : letters)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - 6);
  if (!strip_suffix(rest, kMark) || rest.empty()) return std::nullopt;
  if (!passes_database_name_rule(rest) && !rest.starts_with("quillmere.")) return std::nullopt;
  return name;
}

bool kept_copy_name(std::string_view name) {
  for (std::string_view prefix : {"quillmere.db.bak.", "quillmere.restore-backup.", "quillmere.db.conflict."}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
  }
  return false;
}

// The pid of ".quillmere.lock.<pid>-<n>.tmp", or nothing.
std::optional<pid_t> lock_temp_pid(std::string_view name) {
  constexpr std::string_view kPrefix = ".quillmere.lock.";
  if (!name.starts_with(kPrefix) || !name.ends_with(".tmp")) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
  std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos || !all_digits(middle.substr(0, dash)) || !all_digits(middle.substr(dash + 1)))
    return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(middle.data(), middle.data() + dash, pid);
  if (ec != std::errc()) return std::nullopt;
  return pid;
}

// By name inside the opened folder: a folder swapped for a link meanwhile is never entered.
void remove_one(const framework::ContainedDir& dir, const std::string& name, LeftoverKind kind) {
  auto entry = dir.stat(name);
  if (!entry || entry->type != framework::DirEntry::Type::File) return;
  switch (kind) {
    case LeftoverKind::TemporaryCopy: {
      auto base = temporary_copy_base(name);
      if (!base || is_active(dir.path() / std::string(*base))) return;
      break;
    }
    case LeftoverKind::KeptCopyName:
      // An empty file that a kill left holding the name; a kept copy with content is the user's.
      if (entry->size != 0 || dir.stat(name + "-wal")) return;
      break;
    case LeftoverKind::SyncLockTemp: {
      auto pid = lock_temp_pid(name);
      if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) return;
      break;
    }
    case LeftoverKind::StateFileTemp:
      break;  // written and renamed under lock_db_config(), which the caller holds
    case LeftoverKind::None:
      return;
  }
  (void)dir.remove_file(name);
}

}  // namespace

LeftoverKind classify_leftover(std::string_view name) {
  if (name == "db_config.json.tmp" || name == "quillmere.sync.json.tmp") return LeftoverKind::StateFileTemp;
  if (temporary_copy_base(name)) return LeftoverKind::TemporaryCopy;
  if (kept_copy_name(name)) return LeftoverKind::KeptCopyName;
  if (lock_temp_pid(name)) return LeftoverKind::SyncLockTemp;
  return LeftoverKind::None;
}

void remove_leftovers(const fs::path& dir) {
  // No state file is written while the folder is swept.
  auto lock = lock_db_config();
  // The folder is one the user chose (or the configuration directory): it is opened as given, and
  // everything in it is reached by name relative to it.
  auto folder = framework::ContainedDir::open(dir.empty() ? fs::path(".") : dir, {});
  if (!folder) return;
  for (const auto& entry : folder->list()) {
    auto kind = classify_leftover(entry.name);
    if (kind != LeftoverKind::None) remove_one(*folder, entry.name, kind);
  }
}

void remove_leftovers_at_start(const framework::App& app) {
  if (auto config = db_config_path(app)) remove_leftovers(config->parent_path());
  if (auto dir = resolve_db_directory(app)) remove_leftovers(*dir);
}

Result<TemporaryFile> TemporaryFile::create(const fs::path& beside) {
  std::string pattern = beside.native() + ".tmp-XXXXXX";
  std::lock_guard lock(active_mutex());
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  ::close(fd);
  active_set().insert(pattern);
  return TemporaryFile(fs::path(pattern));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

void TemporaryFile::release() {
  if (path_.empty()) return;
  std::lock_guard lock(active_mutex());
  active_set().erase(path_.native());
  path_.clear();
}

TemporaryFile::~TemporaryFile() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path_.native() + suffix).c_str());
  std::lock_guard lock(active_mutex());
  active_set().erase(path_.native());
}

}  // namespace quillmere::commands
