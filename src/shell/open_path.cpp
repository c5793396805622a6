#include "shell/open_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "taskdata/db_paths.hpp"
#include "framework/process.hpp"
#include "util/ascii.hpp"

namespace quillmere::shell {

namespace {

constexpr const char* kBlocked = "不允许打开可执行或脚本类文件";

}  // namespace

std::optional<std::string> path_extension(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return util::ascii_lower(last.substr(dot + 1));
}

bool extension_blocked(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return false;
  for (auto blocked : BLOCKED_OPEN_EXTENSIONS)
    if (*ext == blocked) return true;
  for (auto blocked : BLOCKED_LINUX_OPEN_EXTENSIONS)
    if (*ext == blocked) return true;
  return false;
}

Status check_open_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(fmt::format("路径必须为绝对路径: {}", path));
  auto normal = taskdata::normalize_path_lexically(path);
  if (!normal) return fail(fmt::format("路径包含非法的上级目录成分（..）: {}", path));
  if (extension_blocked(*normal)) return fail(kBlocked);
  struct stat st{};
  if (::stat(normal->c_str(), &st) != 0) return fail(fmt::format("文件不存在: {}", path));
  // The opener acts on what a link leads to, so its target's name counts as well.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(*normal, ec);
  if (ec) return fail(fmt::format("文件不存在: {}", path));
  if (extension_blocked(target.string())) return fail(kBlocked);
  return {};
}

Status open_path(std::string_view path) {
  if (auto s = check_open_path(path); !s) return s;
  if (auto s = framework::process::spawn_detached({"xdg-open", std::string(path)}); !s)
    return fail(fmt::format("打开文件失败: {}", s.error()));
  return {};
}

}  // namespace quillmere::shell
