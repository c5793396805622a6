/*
 * Turns file-system calls from the front end into work on descriptors that have been checked
 * against a scope. `facility` registers one handler per command; it hands the body to the blocking
 * pool, and the answer goes back from there as JSON or as an error text. A body first gets its
 * path from `path_arg`, which does the first scope check, and then opens it and checks again where
 * the descriptor really lies. Reads go through `open_checked`, while creating, replacing, moving
 * and removing go through `open_parent` and then act by name inside that folder. The order
 * matters: nothing is changed until both checks have passed.
 */
#include "framework/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "util/file_io.hpp"

namespace quillmere::framework::fs {

namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using Answer = Result<json>;

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// A JSON null counts as absent, so `{"options": null}` behaves like no options at all. The pointer
// leads into `o` and is valid only while that object lives unchanged.
const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// One call's arguments, with its command's short name for the error texts.
struct Call {
  // A reference, not a copy: the invocation must outlive the `Call`. The worker lambda in
  // `facility` guarantees this by holding its own copy while the body runs.
  const Invocation& invocation;
  std::string name;
  const json& args() const { return invocation.args(); }
  // Options that are missing or not an object read as empty, so callers can look up keys without
  // testing first. The shared empty object is static because a reference to it is returned.
  const json& options() const {
    static const json empty = json::object();
    const json* o = member(args(), "options");
    return o != nullptr && o->is_object() ? *o : empty;
  }
};

// An absent option takes the fallback, but one of the wrong type is an error and is not converted:
// `append: 1` fails instead of counting as true.
Result<bool> flag(const Call& c, const char* key, bool fallback) {
  const json* v = member(c.options(), key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean())
    return fail(args_error(c.name, fmt::format("options.{}", key),
                           fmt::format("invalid type: {}, expected a boolean", v->type_name())));
  return v->get<bool>();
}

std::mutex hook_mutex;
std::function<void(const stdfs::path&)> after_check_hook;  // guarded by hook_mutex

// The hook is copied under the lock and run after it is released. A hook that calls
// `set_after_check` itself would otherwise deadlock, since the mutex is not recursive.
void after_check(const stdfs::path& path) {
  std::function<void(const stdfs::path&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = after_check_hook;
  }
  if (hook) hook(path);
}

// The path under `key`, joined to its base directory when one is named (under `base_key` in options),
// and checked against the scope.
Result<stdfs::path> path_arg(const Call& c, const ScopeCheck& check, const char* key = "path",
                             const char* base_key = "baseDir", Reach reach = Reach::Path) {
  const json* v = member(c.args(), key);
  if (v == nullptr) return fail(args_error(c.name, key, fmt::format("command {} missing required key {}", c.name, key)));
  if (!v->is_string())
    return fail(args_error(c.name, key, fmt::format("invalid type: {}, expected a string", v->type_name())));
  stdfs::path path(v->get<std::string>());
  // The base directory is looked up even when the path is absolute, so an unknown name fails in
  // both cases.
  if (const json* base = member(c.options(), base_key)) {
    if (!base->is_string())
      return fail(args_error(c.name, fmt::format("options.{}", base_key),
                             fmt::format("invalid type: {}, expected a string", base->type_name())));
    auto dir = base_directory(c.invocation.app(), base->get<std::string>());
    if (!dir) return fail(dir.error());
    // With `baseDir` "AppData", "notes/a.txt" lands below the data directory, while "/tmp/a.txt"
    // stays as it is.
    if (!path.is_absolute()) path = *dir / path;
  }
  // The first check judges the path as text, before any link in it is resolved. The callers
  // therefore still have to verify what they open.
  if (auto s = check(c.invocation, path, reach); !s) return fail(s.error());
  after_check(path);
  return path;
}

std::string forbidden(const stdfs::path& path) { return fmt::format("forbidden path: {}", path.string()); }

using Fd = util::UniqueFd;

// Where an open descriptor really is.
Result<stdfs::path> real_path(int fd) {
  // The kernel keeps `/proc/self/fd/N` pointing at the file the descriptor holds, with links
  // already resolved. Things without a place in the file system, such as a pipe, read as
  // "pipe:[...]", which is not absolute and is refused.
  std::error_code ec;
  stdfs::path real = stdfs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || !real.is_absolute()) return fail("cannot tell where an opened file lies");
  return real;
}

// Checks an opened file or folder where it really is: a link swapped in after the first check is caught here.
Status verify(const Call& c, const ScopeCheck& check, int fd, const stdfs::path& given, Reach reach = Reach::Path) {
  // An unknown location is treated like one outside the scope. The error names the path the caller
  // gave, not the place it led to.
  auto real = real_path(fd);
  if (!real || !check(c.invocation, *real, reach)) return fail(forbidden(given));
  return {};
}

// Opens `path` following links (reads may go through a link that stays inside the scope), then verifies it.
Result<Fd> open_checked(const Call& c, const ScopeCheck& check, const stdfs::path& path, int flags,
                        std::string_view what) {
  // The open comes before the check, because a descriptor stays on the same file whatever happens
  // to the name afterwards. `flags` must therefore not change anything by themselves: with O_TRUNC
  // the file would be emptied before `verify` could refuse it.
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return fail(fmt::format("failed to open {} at path: {} with error: {}", what, path.string(), util::errno_text(errno)));
  if (auto s = verify(c, check, fd.get(), path, Reach::Path); !s) return fail(s.error());
  return fd;
}

// The folder that holds `path`'s final component, opened and verified, and that component's name: what
// is created, replaced or removed is then reached by name inside it and never through a final link.
struct Parent {
  // Opened with O_PATH, so it serves as the anchor for the `*at` calls but can't be listed or
  // read.
  Fd dir;
  std::string name;
};

Result<Parent> open_parent(const Call& c, const ScopeCheck& check, const stdfs::path& path, Reach reach) {
  // Normalising works on the text alone. "/a/./b/" becomes "/a/b/", whose filename is empty, so
  // the next step drops the trailing slash and leaves "/a/b" with the name "b".
  stdfs::path lexical = path.lexically_normal();
  if (lexical.has_relative_path() && lexical.filename().empty()) lexical = lexical.parent_path();
  std::string name = lexical.filename().string();
  // The name must be a real entry inside the parent. For "/" there is none, and "." or ".." would
  // make the later call act on a folder other than the one verified.
  if (name.empty() || name == "." || name == "..") return fail(forbidden(path));
  // Links in the parent part are followed here; the check on the real location below decides
  // whether the result is allowed.
  Fd dir(::open(lexical.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return fail(fmt::format("failed to open directory at path: {} with error: {}", lexical.parent_path().string(),
                            util::errno_text(errno)));
  // The scope is asked about the real folder plus the name. If "/a/link" leads to "/b", then
  // "/a/link/x" is checked as "/b/x".
  auto real = real_path(dir.get());
  if (!real || !check(c.invocation, *real / name, reach)) return fail(forbidden(path));
  return Parent{std::move(dir), std::move(name)};
}

// Opens the final component by name for writing, never through a link.
Result<Fd> open_for_write(const Parent& parent, const stdfs::path& path, int flags, mode_t mode) {
  // O_NOFOLLOW makes the open fail with ELOOP when the final component is a link, which is
  // reported below as a forbidden path. `mode` matters only when O_CREAT makes a new file, and the
  // umask still applies to it.
  Fd fd(::openat(parent.dir.get(), parent.name.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) return fd;
  if (errno == ELOOP) return fail(forbidden(path));
  return fail(fmt::format("failed to open file at path: {} with error: {}", path.string(), util::errno_text(errno)));
}

// `util::write_all` hands back the error number itself, with 0 for success, so `errno` is not
// consulted here.
Status write_fd(int fd, std::string_view data, const stdfs::path& path) {
  if (int rc = util::write_all(fd, data); rc != 0)
    return fail(fmt::format("failed to write file at path: {} with error: {}", path.string(), util::errno_text(rc)));
  return {};
}

Result<std::string> read_fd(int fd, const stdfs::path& path) {
  auto data = util::read_all(fd);
  if (!data)
    return fail(fmt::format("failed to read file at path: {} with error: {}", path.string(), util::errno_text(data.error())));
  return std::move(*data);
}

Result<std::string> read_all(const Call& c, const ScopeCheck& check, const stdfs::path& path) {
  auto fd = open_checked(c, check, path, O_RDONLY, "file");
  if (!fd) return fail(fd.error());
  return read_fd(fd->get(), path);
}

// The parent is verified before the file is opened, because the open itself may create or truncate
// it.
Status write_all(const Call& c, const ScopeCheck& check, const stdfs::path& path, std::string_view data, bool append,
                 bool create) {
  auto parent = open_parent(c, check, path, Reach::Path);
  if (!parent) return fail(parent.error());
  // Without append, existing content is gone as soon as the open succeeds. Without `create`, a
  // missing file fails instead of being made.
  auto fd = open_for_write(*parent, path, (append ? O_APPEND : O_TRUNC) | (create ? O_CREAT : 0), 0644);
  if (!fd) return fail(fd.error());
  if (auto s = write_fd(fd->get(), data, path); !s) return s;
  // Some file systems report a failed write only at close, so the result is tested here instead of
  // leaving the close to the destructor. `release` gives up ownership first, so the descriptor
  // isn't closed twice.
  if (::close(fd->release()) != 0)
    return fail(fmt::format("failed to write file at path: {} with error: {}", path.string(), util::errno_text(errno)));
  return {};
}

// Removes `name` in `dir` and, for a folder, everything below it; links are removed, never followed.
Status remove_tree(int dir, const std::string& name, const stdfs::path& shown) {
  struct stat st{};
  // A link to a folder is seen as a link, not as a folder, so it is unlinked below without
  // descending into its target.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(fmt::format("failed to remove path: {} with error: {}", shown.string(), util::errno_text(errno)));
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW is needed again: the entry could have become a link since the `fstatat` above,
    // and then this open fails.
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(fmt::format("failed to remove path: {} with error: {}", shown.string(), util::errno_text(errno)));
    // All names are collected before anything is deleted, because what `readdir` returns from a
    // folder that changes during the listing is unspecified. It also lets the stream close before
    // the recursion starts.
    std::vector<std::string> names;
    {
      // `closedir` closes the descriptor its stream was built on. The stream gets a duplicate so
      // that `sub` stays open as the anchor for the recursive calls.
      int listed = ::dup(sub.get());
      DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
      if (d == nullptr) {
        if (listed >= 0) ::close(listed);
        return fail(fmt::format("failed to remove path: {} with error: {}", shown.string(), util::errno_text(errno)));
      }
      while (dirent* e = ::readdir(d)) {
        // The view points into the stream's own buffer, which the next `readdir` may overwrite;
        // `emplace_back` makes the copy that lasts.
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
    }
    // The first failure ends the walk, and entries removed before it stay removed.
    for (const auto& n : names)
      if (auto s = remove_tree(sub.get(), n, shown / n); !s) return s;
  }
  // Children go first because a folder can be removed only when it is empty. AT_REMOVEDIR selects
  // the folder form of the call; files and links need the plain one.
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    return fail(fmt::format("failed to remove path: {} with error: {}", shown.string(), util::errno_text(errno)));
  return {};
}

// Walks the text one sequence at a time and rejects whatever is not well-formed UTF-8. Empty text
// is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
    // only start overlong forms, and bytes above 0xF4 would exceed U+10FFFF; they all get length 0
    // and fail.
    int len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // Four lead bytes allow only part of the continuation range. E0 80 80 would be an overlong
    // form, ED A0 80 is the surrogate U+D800, and F4 90 80 80 would be U+110000, so all three are
    // rejected.
    auto b1 = static_cast<unsigned char>(len > 1 ? s[i + 1] : 0);
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
      return false;
    i += len;
  }
  return true;
}

// The seconds are widened before multiplying so that the product is computed in 64 bits. Fractions
// of a millisecond are dropped: 5 s and 250,999,999 ns give 5250.
std::int64_t ms_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

Answer stat_answer(const Call& c, const ScopeCheck& check, const stdfs::path& path, bool follow) {
  struct stat st{};
  // O_PATH needs no read permission on the file and doesn't block on a pipe. Together with
  // O_NOFOLLOW it yields a descriptor for the link itself instead of failing, which is what lstat
  // needs.
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("failed to get metadata of path: {} with error: {}", path.string(), util::errno_text(errno)));
  // A link itself (lstat) is where it was checked; what a followed path reached is checked again.
  if (!S_ISLNK(st.st_mode))
    if (auto s = verify(c, check, fd.get(), path); !s) return fail(s.error());
  // `readonly` means that no write bit is set for anyone, so 0444 gives true and 0644 false; it
  // doesn't tell whether this process may write. `mode` keeps the file-type bits: a regular file
  // with 0644 is reported as 33188, which is octal 100644.
  return json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", S_ISLNK(st.st_mode)},
              {"size", static_cast<std::uint64_t>(st.st_size)},
              {"mtime", ms_of(st.st_mtim)},
              {"atime", ms_of(st.st_atim)},
              {"readonly", (st.st_mode & 0222) == 0},
              {"mode", static_cast<unsigned>(st.st_mode)}};
}

Result<std::string> bytes_arg(const Call& c) {
  const json* v = member(c.args(), "data");
  if (v == nullptr) return fail(args_error(c.name, "data", fmt::format("command {} missing required key data", c.name)));
  if (!v->is_array())
    return fail(args_error(c.name, "data", fmt::format("invalid type: {}, expected a sequence", v->type_name())));
  std::string out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    // The type test comes first because `get` throws on a string or another non-number. 0 and 255
    // pass; -1, 256 and 1.0 are refused. An unsigned value too large for 64 signed bits turns
    // negative in the conversion and is refused too.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return fail(args_error(c.name, "data", "expected a sequence of bytes"));
    out.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return out;
}

using Body = std::function<Answer(const Call&, const ScopeCheck&)>;

Answer read_text_file(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  auto data = read_all(c, check, *path);
  if (!data) return fail(data.error());
  // A JSON string has to be UTF-8, and nlohmann throws when it serialises one that isn't. Binary
  // files must go through `read_file`.
  if (!valid_utf8(*data)) return fail(fmt::format("file at path: {} is not valid UTF-8", path->string()));
  return *data;
}

Answer read_file(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  auto data = read_all(c, check, *path);
  if (!data) return fail(data.error());
  json bytes = json::array();
  // Iterating as unsigned char keeps the byte 0xFF at 255; a signed char would give -1.
  for (unsigned char b : *data) bytes.push_back(b);
  return bytes;
}

Answer write(const Call& c, const ScopeCheck& check, bool text) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  std::string data;
  if (text) {
    const json* v = member(c.args(), "data");
    if (v == nullptr) return fail(args_error(c.name, "data", fmt::format("command {} missing required key data", c.name)));
    if (!v->is_string())
      return fail(args_error(c.name, "data", fmt::format("invalid type: {}, expected a string", v->type_name())));
    data = v->get<std::string>();
  } else {
    auto bytes = bytes_arg(c);
    if (!bytes) return fail(bytes.error());
    data = std::move(*bytes);
  }
  // Data and options are validated in full before `write_all` runs, since opening the file may
  // already truncate it. A call with a bad argument leaves the file untouched.
  auto append = flag(c, "append", false);
  if (!append) return fail(append.error());
  auto create = flag(c, "create", true);
  if (!create) return fail(create.error());
  if (auto s = write_all(c, check, *path, data, *append, *create); !s) return fail(s.error());
  return nullptr;
}

Answer exists(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  // Any failure to open reads as "does not exist", including a dangling link or a folder that may
  // not be searched. A path outside the scope is an error instead of false.
  Fd fd(::open(path->c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return false;
  if (auto s = verify(c, check, fd.get(), *path); !s) return fail(s.error());
  return true;
}

Answer make_dir(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  auto recursive = flag(c, "recursive", false);
  if (!recursive) return fail(recursive.error());
  auto failed = [&](int err) {
    return fail(fmt::format("failed to create directory at path: {} with error: {}", path->string(), util::errno_text(err)));
  };
  // The plain form needs an existing parent and fails if the folder is already there, while the
  // recursive form accepts an existing folder. The umask reduces 0777 in both.
  if (!*recursive) {
    auto parent = open_parent(c, check, *path, Reach::Path);
    if (!parent) return fail(parent.error());
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0777) != 0) return failed(errno);
    return nullptr;
  }
  // The missing folders, created one by one below the nearest one that exists; each is entered by name
  // without following a link.
  stdfs::path existing = path->lexically_normal();
  if (existing.has_relative_path() && existing.filename().empty()) existing = existing.parent_path();
  std::vector<std::string> missing;
  struct stat st{};
  // `lstat` makes a dangling link count as existing, so it isn't taken for a missing folder. For
  // "/a/b/c/d" with only "/a/b" present, `missing` becomes d, c and `existing` ends at "/a/b".
  // Errors other than ENOENT stop the climb, as does reaching the root.
  while (::lstat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) return failed(errno);
    missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  Fd dir(::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed(errno);
  auto real = real_path(dir.get());
  if (!real) return fail(forbidden(*path));
  // The complete target is rebuilt from the real location and checked before the first folder is
  // made, so a refused call leaves no partial chain behind. The names were collected from the
  // deepest up, hence the reverse order.
  stdfs::path target = *real;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) target /= *it;
  if (!check(c.invocation, target, Reach::Path)) return fail(forbidden(*path));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder in the meantime. The
    // `openat` that follows confirms that it is a folder.
    if (::mkdirat(dir.get(), it->c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
    Fd next(::openat(dir.get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno == ELOOP ? fail(forbidden(*path)) : failed(errno);
    // The new folder becomes the anchor for the next name, so each step starts from a descriptor
    // and not from a path looked up again.
    dir = std::move(next);
  }
  return nullptr;
}

Answer remove(const Call& c, const ScopeCheck& check) {
  // Read before the path, because it decides how far the scope check has to reach: deleting a tree
  // needs permission for everything below it.
  auto recursive = flag(c, "recursive", false);
  if (!recursive) return fail(recursive.error());
  Reach reach = *recursive ? Reach::Tree : Reach::Path;
  auto path = path_arg(c, check, "path", "baseDir", reach);
  if (!path) return fail(path.error());
  auto parent = open_parent(c, check, *path, reach);
  if (!parent) return fail(parent.error());
  if (*recursive) {
    if (auto s = remove_tree(parent->dir.get(), parent->name, *path); !s) return fail(s.error());
    return nullptr;
  }
  // Without `recursive`, a folder is removed only when it is empty; otherwise the system call
  // fails and its error is returned. A link is removed itself, whatever it leads to.
  struct stat st{};
  int rc = ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc == 0) rc = ::unlinkat(parent->dir.get(), parent->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  if (rc != 0) return fail(fmt::format("failed to remove path: {} with error: {}", path->string(), util::errno_text(errno)));
  return nullptr;
}

Answer read_dir(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  auto fd = open_checked(c, check, *path, O_RDONLY | O_DIRECTORY, "directory");
  if (!fd) return fail(fmt::format("failed to read directory at path: {} with error: {}", path->string(), fd.error()));
  // Kept apart because `fd` gives up the descriptor below, while the `fstatat` calls still need it
  // until `closedir`.
  int dir_fd = fd->get();
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr)
    return fail(fmt::format("failed to read directory at path: {} with error: {}", path->string(), util::errno_text(errno)));
  fd->release();  // the stream owns it now
  std::vector<json> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Each entry is examined twice, as itself and as what it leads to. A link to a folder reports
    // both `isSymlink` and `isDirectory`; a dangling link reports `isSymlink` alone.
    struct stat link{}, target{};
    bool have_link = ::fstatat(dir_fd, e->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0;
    bool have_target = ::fstatat(dir_fd, e->d_name, &target, 0) == 0;
    entries.push_back(json{{"name", std::string(name)},
                           {"isDirectory", have_target && S_ISDIR(target.st_mode)},
                           {"isFile", have_target && S_ISREG(target.st_mode)},
                           {"isSymlink", have_link && S_ISLNK(link.st_mode)}});
  }
  ::closedir(d);
  // `readdir` promises no order. The comparison is by bytes, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const json& a, const json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  return json(entries);
}

Answer copy_file(const Call& c, const ScopeCheck& check) {
  auto from = path_arg(c, check, "fromPath", "fromPathBaseDir");
  if (!from) return fail(from.error());
  auto to = path_arg(c, check, "toPath", "toPathBaseDir");
  if (!to) return fail(to.error());
  auto failed = [&](const std::string& why) {
    return fail(fmt::format("failed to copy {} to {}: {}", from->string(), to->string(), why));
  };
  auto source = open_checked(c, check, *from, O_RDONLY, "file");
  // A refusal passes through unchanged so that it reads the same as from the other commands; other
  // errors are wrapped with both paths.
  if (!source) return source.error().starts_with("forbidden path: ") ? fail(source.error()) : failed(source.error());
  struct stat src{};
  if (::fstat(source->get(), &src) != 0) return failed(util::errno_text(errno));
  // A folder can be opened for reading as well, so the open alone doesn't prove that there is
  // content to copy.
  if (!S_ISREG(src.st_mode)) return failed("the source is not a regular file");
  auto parent = open_parent(c, check, *to, Reach::Path);
  if (!parent) return fail(parent.error());
  // O_TRUNC is left out on purpose: the target must keep its content until it is known to differ
  // from the source. A new target takes the source's permission bits, without setuid, setgid and
  // sticky.
  auto target = open_for_write(*parent, *to, O_CREAT, src.st_mode & 0777);
  if (!target) return fail(target.error());
  struct stat dst{};
  if (::fstat(target->get(), &dst) != 0) return failed(util::errno_text(errno));
  // Truncating the source onto itself would lose it.
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return failed("the source and the target are one file");
  if (::ftruncate(target->get(), 0) != 0) return failed(util::errno_text(errno));
  // The whole source is held in memory between reading and writing, so the cost grows with the
  // file's size.
  auto data = read_fd(source->get(), *from);
  if (!data) return failed(data.error());
  if (auto s = write_fd(target->get(), *data, *to); !s) return failed(s.error());
  if (::close(target->release()) != 0) return failed(util::errno_text(errno));
  return nullptr;
}

Answer rename(const Call& c, const ScopeCheck& check) {
  // Both ends use `Reach::Tree`, because moving a folder takes its content out of one place and
  // puts it into another.
  auto from = path_arg(c, check, "oldPath", "oldPathBaseDir", Reach::Tree);
  if (!from) return fail(from.error());
  auto to = path_arg(c, check, "newPath", "newPathBaseDir", Reach::Tree);
  if (!to) return fail(to.error());
  // Both parents are opened and verified before the move, so a refusal on either side changes
  // nothing.
  auto old_parent = open_parent(c, check, *from, Reach::Tree);
  if (!old_parent) return fail(old_parent.error());
  auto new_parent = open_parent(c, check, *to, Reach::Tree);
  if (!new_parent) return fail(new_parent.error());
  // renameat moves the final component itself, link or not, and never what a link leads to.
  if (::renameat(old_parent->dir.get(), old_parent->name.c_str(), new_parent->dir.get(), new_parent->name.c_str()) != 0)
    return fail(fmt::format("failed to rename {} to {}: {}", from->string(), to->string(), util::errno_text(errno)));
  return nullptr;
}

}  // namespace

// Names match exactly, including case.
Result<stdfs::path> base_directory(const App& app, std::string_view base_dir) {
  if (base_dir == "AppConfig") return app.config_dir();
  if (base_dir == "AppData") return app.data_dir();
  if (base_dir == "AppLocalData") return app.local_data_dir();
  if (base_dir == "AppCache") return app.cache_dir();
  if (base_dir == "AppLog") return app.log_dir();
  return fail(fmt::format("unknown base directory: {}", base_dir));
}

Facility facility(ScopeCheck check) {
  return [check = std::move(check)](App& app) -> Result<bool> {
    // Maps each command's short name to its body. The table is local to this call, so every
    // registered handler takes its own copy of the body and the name.
    const std::pair<const char*, Body> commands[] = {
        {"read_text_file", read_text_file},
        {"read_file", read_file},
        {"write_text_file", [](const Call& c, const ScopeCheck& k) { return write(c, k, true); }},
        {"write_file", [](const Call& c, const ScopeCheck& k) { return write(c, k, false); }},
        {"exists", exists},
        {"stat", [](const Call& c, const ScopeCheck& k) -> Answer {
           auto p = path_arg(c, k);
           return p ? stat_answer(c, k, *p, true) : fail(p.error());
         }},
        {"lstat", [](const Call& c, const ScopeCheck& k) -> Answer {
           auto p = path_arg(c, k);
           return p ? stat_answer(c, k, *p, false) : fail(p.error());
         }},
        {"mkdir", make_dir},
        {"remove", remove},
        {"read_dir", read_dir},
        {"copy_file", copy_file},
        {"rename", rename},
    };
    for (const auto& [name, body] : commands) {
      app.register_plugin_command(fmt::format("plugin:fs|{}", name),
                                  [check, body, name = std::string(name)](const Invocation& call) {
                                    // Everything is captured by value, since the handler returns
                                    // before the worker runs and its locals are gone by then.
                                    call.app().runtime().spawn_blocking([call, check, body, name] {
                                      // An exception such as a JSON or allocation error becomes an
                                      // ordinary failure, so that the front end still gets its
                                      // answer.
                                      Answer answer = fail("the file-system command failed");
                                      try {
                                        answer = body(Call{call, name}, check);
                                      } catch (const std::exception& e) {
                                        answer = fail(fmt::format("the file-system command failed: {}", e.what()));
                                      }
                                      call.respond(std::move(answer));
                                    });
                                    return true;
                                  });
    }
    return true;
  };
}

namespace testing {
// Calls that copied the previous hook before the swap may still run it after this returns.
void set_after_check(std::function<void(const stdfs::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  after_check_hook = std::move(hook);
}
}  // namespace testing

}  // namespace quillmere::framework::fs
