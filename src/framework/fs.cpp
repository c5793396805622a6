#include "framework/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace quillmere::framework::fs {

namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using Answer = Result<json>;

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// One call's arguments, with its command's short name for the error texts.
struct Call {
  const Invocation& invocation;
  std::string name;
  const json& args() const { return invocation.args(); }
  const json& options() const {
    static const json empty = json::object();
    const json* o = member(args(), "options");
    return o != nullptr && o->is_object() ? *o : empty;
  }
};

Result<bool> flag(const Call& c, const char* key, bool fallback) {
  const json* v = member(c.options(), key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean())
    return fail(args_error(c.name, fmt::format("options.{}", key),
                           fmt::format("invalid type: {}, expected a boolean", v->type_name())));
  return v->get<bool>();
}

// The path under `key`, joined to its base directory when one is named (under `base_key` in options),
// and checked against the scope.
Result<stdfs::path> path_arg(const Call& c, const ScopeCheck& check, const char* key = "path",
                             const char* base_key = "baseDir") {
  const json* v = member(c.args(), key);
  if (v == nullptr) return fail(args_error(c.name, key, fmt::format("command {} missing required key {}", c.name, key)));
  if (!v->is_string())
    return fail(args_error(c.name, key, fmt::format("invalid type: {}, expected a string", v->type_name())));
  stdfs::path path(v->get<std::string>());
  if (const json* base = member(c.options(), base_key)) {
    if (!base->is_string())
      return fail(args_error(c.name, fmt::format("options.{}", base_key),
                             fmt::format("invalid type: {}, expected a string", base->type_name())));
    auto dir = base_directory(c.invocation.app(), base->get<std::string>());
    if (!dir) return fail(dir.error());
    if (!path.is_absolute()) path = *dir / path;
  }
  if (auto s = check(c.invocation, path); !s) return fail(s.error());
  return path;
}

Result<std::string> read_all(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("failed to open file at path: {} with error: {}", path.string(), os_error(errno)));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(fmt::format("failed to read file at path: {} with error: {}", path.string(), os_error(err)));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status write_all(const stdfs::path& path, std::string_view data, bool append, bool create) {
  int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(fmt::format("failed to open file at path: {} with error: {}", path.string(), os_error(errno)));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(fmt::format("failed to write file at path: {} with error: {}", path.string(), os_error(err)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0)
    return fail(fmt::format("failed to write file at path: {} with error: {}", path.string(), os_error(errno)));
  return {};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (int k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    auto b1 = static_cast<unsigned char>(len > 1 ? s[i + 1] : 0);
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
      return false;
    i += len;
  }
  return true;
}

std::int64_t ms_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

Answer stat_answer(const stdfs::path& path, bool follow) {
  struct stat st{};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(fmt::format("failed to get metadata of path: {} with error: {}", path.string(), os_error(errno)));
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
  auto data = read_all(*path);
  if (!data) return fail(data.error());
  if (!valid_utf8(*data)) return fail(fmt::format("file at path: {} is not valid UTF-8", path->string()));
  return *data;
}

Answer read_file(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  auto data = read_all(*path);
  if (!data) return fail(data.error());
  json bytes = json::array();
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
  auto append = flag(c, "append", false);
  if (!append) return fail(append.error());
  auto create = flag(c, "create", true);
  if (!create) return fail(create.error());
  if (auto s = write_all(*path, data, *append, *create); !s) return fail(s.error());
  return nullptr;
}

Answer exists(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  struct stat st{};
  return ::stat(path->c_str(), &st) == 0;
}

Answer make_dir(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  auto recursive = flag(c, "recursive", false);
  if (!recursive) return fail(recursive.error());
  std::error_code ec;
  if (*recursive)
    stdfs::create_directories(*path, ec);
  else if (::mkdir(path->c_str(), 0777) != 0)
    ec = std::error_code(errno, std::generic_category());
  if (ec) return fail(fmt::format("failed to create directory at path: {} with error: {}", path->string(), ec.message()));
  return nullptr;
}

Answer remove(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  auto recursive = flag(c, "recursive", false);
  if (!recursive) return fail(recursive.error());
  std::error_code ec;
  // remove_all deletes links themselves, never what they lead to.
  if (*recursive)
    stdfs::remove_all(*path, ec);
  else if (!stdfs::remove(*path, ec) && !ec)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail(fmt::format("failed to remove path: {} with error: {}", path->string(), ec.message()));
  return nullptr;
}

Answer read_dir(const Call& c, const ScopeCheck& check) {
  auto path = path_arg(c, check);
  if (!path) return fail(path.error());
  std::error_code ec;
  stdfs::directory_iterator it(*path, ec);
  if (ec) return fail(fmt::format("failed to read directory at path: {} with error: {}", path->string(), ec.message()));
  std::vector<json> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    auto link = it->symlink_status(e2);
    auto target = it->status(e2);
    entries.push_back(json{{"name", it->path().filename().string()},
                           {"isDirectory", stdfs::is_directory(target)},
                           {"isFile", stdfs::is_regular_file(target)},
                           {"isSymlink", stdfs::is_symlink(link)}});
  }
  if (ec) return fail(fmt::format("failed to read directory at path: {} with error: {}", path->string(), ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const json& a, const json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  return json(entries);
}

Answer copy_file(const Call& c, const ScopeCheck& check) {
  auto from = path_arg(c, check, "fromPath", "fromPathBaseDir");
  if (!from) return fail(from.error());
  auto to = path_arg(c, check, "toPath", "toPathBaseDir");
  if (!to) return fail(to.error());
  std::error_code ec;
  stdfs::copy_file(*from, *to, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("failed to copy {} to {}: {}", from->string(), to->string(), ec.message()));
  return nullptr;
}

Answer rename(const Call& c, const ScopeCheck& check) {
  auto from = path_arg(c, check, "oldPath", "oldPathBaseDir");
  if (!from) return fail(from.error());
  auto to = path_arg(c, check, "newPath", "newPathBaseDir");
  if (!to) return fail(to.error());
  if (::rename(from->c_str(), to->c_str()) != 0)
    return fail(fmt::format("failed to rename {} to {}: {}", from->string(), to->string(), os_error(errno)));
  return nullptr;
}

}  // namespace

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
    const std::pair<const char*, Body> commands[] = {
        {"read_text_file", read_text_file},
        {"read_file", read_file},
        {"write_text_file", [](const Call& c, const ScopeCheck& k) { return write(c, k, true); }},
        {"write_file", [](const Call& c, const ScopeCheck& k) { return write(c, k, false); }},
        {"exists", exists},
        {"stat", [](const Call& c, const ScopeCheck& k) -> Answer {
           auto p = path_arg(c, k);
           return p ? stat_answer(*p, true) : fail(p.error());
         }},
        {"lstat", [](const Call& c, const ScopeCheck& k) -> Answer {
           auto p = path_arg(c, k);
           return p ? stat_answer(*p, false) : fail(p.error());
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
                                    call.app().runtime().spawn_blocking([call, check, body, name] {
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

}  // namespace quillmere::framework::fs
