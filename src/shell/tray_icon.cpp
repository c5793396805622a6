#include "shell/tray_icon.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "framework/image.hpp"
#include "framework/tray.hpp"
#include "shell/tray_state.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"

namespace quillmere::shell {

namespace {


// The picture of one status look, or the cause it could not be loaded.
Result<framework::RgbaImage> load_icon(const framework::App& app, const std::string& relative) {
  auto resources = app.resource_dir();
  if (!resources) return fail(resources.error());
  const std::filesystem::path path = *resources / relative;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(fmt::format("图标文件不存在: {}", path.string()));
  auto bytes = util::read_file(path);
  if (!bytes) return fail(std::error_code(bytes.error(), std::system_category()).message());
  return framework::decode_image(*bytes);
}

}  // namespace

TrayLook tray_look(std::string_view state) {
  if (state == "done") return {"icons/icon-done.ico", "羽澜 Quillmere - 今日任务全部完成"};
  if (state == "danger") return {"icons/icon-danger.ico", "羽澜 Quillmere - 有过期任务"};
  if (state == "warning") return {"icons/icon-warning.ico", "羽澜 Quillmere - 有任务即将到期"};
  return {"icons/icon-normal.ico", "羽澜 Quillmere"};
}

Result<nlohmann::json> set_tray_icon(const framework::App& app, const std::string& state) {
  auto tray = app.state<TrayIconState>();
  if (!tray || !tray->icon) return fail("the tray icon has not been created");
  std::lock_guard lock(tray->mutex);
  const TrayLook look = tray_look(state);
  std::optional<framework::RgbaImage> picture;
  if (auto loaded = load_icon(app, look.icon_file)) {
    picture = std::move(*loaded);
  } else {
    util::log_line(fmt::format("[tray] 无法加载状态图标 ({}), 使用默认图标: {}", state, loaded.error()));
    picture = framework::default_window_icon(app);
  }
  if (picture) {
    if (auto applied = tray->icon->set_icon(std::move(*picture)); !applied) return fail(applied.error());
  }
  if (auto applied = tray->icon->set_tooltip(look.tooltip); !applied) return fail(applied.error());
  return nullptr;
}

}  // namespace quillmere::shell
