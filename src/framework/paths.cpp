#include "framework/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/file_io.hpp"

namespace quillmere::framework {

namespace fs = std::filesystem;

namespace {
constexpr const char* kUnknownPath = "unknown path";

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The home directory as the account database knows it, for processes started without HOME.
std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
  }
}

// An XDG base directory: the variable when it holds an absolute path, else `fallback` in the home directory.
Result<fs::path> base_dir(const char* variable, const char* fallback) {
  if (auto value = non_empty_env(variable)) {
    fs::path path(*value);
    if (path.is_absolute()) return path;
  }
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / fallback;
}

Result<fs::path> with_identifier(Result<fs::path> base, std::string_view identifier) {
  if (!base) return base;
  return *base / fs::path(std::string(identifier));
}
}  // namespace

Result<fs::path> home_dir() {
  if (auto home = non_empty_env("HOME")) return fs::path(*home);
  if (auto home = passwd_home()) return *home;
  return fail(kUnknownPath);
}

Result<fs::path> app_config_dir(std::string_view identifier) {
  return with_identifier(base_dir("XDG_CONFIG_HOME", ".config"), identifier);
}

Result<fs::path> app_data_dir(std::string_view identifier) {
  return with_identifier(base_dir("XDG_DATA_HOME", ".local/share"), identifier);
}

Result<fs::path> app_local_data_dir(std::string_view identifier) { return app_data_dir(identifier); }

Result<fs::path> app_cache_dir(std::string_view identifier) {
  return with_identifier(base_dir("XDG_CACHE_HOME", ".cache"), identifier);
}

Result<fs::path> app_log_dir(std::string_view identifier) {
  auto dir = app_local_data_dir(identifier);
  if (!dir) return dir;
  return *dir / "logs";
}

Result<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("unable to read the executable path: {}", ec.message()));
  return exe.parent_path();
}

std::vector<std::string> process_arguments() {
  const std::string all = util::read_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace quillmere::framework
