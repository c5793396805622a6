#include "shell/setup.hpp"

#include <fmt/format.h>

#include "shell/boot.hpp"
#include "config/window_labels.hpp"
#include "dispatch/boot_flags.hpp"
#include "hotpatch/boot.hpp"
#include "island/clipboard_state.hpp"
#include "quota_v2/alert.hpp"
#include "quota_v2/request_loop.hpp"
#include "quota_v2/runtime.hpp"
#include "shell/shortcuts.hpp"
#include "shell/shortcuts_state.hpp"
#include "shell/start_sweep.hpp"
#include "shell/tray.hpp"
#include "shell/tray_state.hpp"
#include "util/log.hpp"

namespace quillmere::shell {

framework::WindowOptions tray_menu_window_options() {
  framework::WindowOptions o;
  o.label = std::string(config::kTrayMenuWindow);
  o.url = fmt::format("index.html?window={}", config::kTrayMenuWindow);
  o.title = "羽澜托盘菜单";
  o.width = 168;
  o.height = 128;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.resizable = false;
  o.focus = false;
  o.visible = false;
  return o;
}

namespace {
void start_quota_runtime(framework::App& app) {
  auto requests = std::make_shared<quota_v2::runtime::RequestChannel>(quota_v2::runtime::kRequestCapacity);
  auto runtime = std::make_shared<quota_v2::runtime::QuotaRuntime>();
  runtime->app_keep = std::make_shared<const framework::App>(
      std::shared_ptr<framework::AppCore>(std::shared_ptr<framework::AppCore>(), app.core().get()));
  runtime->app_handle = runtime->app_keep.get();
  runtime->stop = app.runtime().stop_token();
  runtime->requests = requests;
  runtime->alert_sink = [handle = runtime->app_handle](const nlohmann::ordered_json& payload) {
    return quota_v2::alert::emit_quota_alert(*handle, payload);
  };
  app.runtime().spawn([runtime, requests, stop = app.runtime().stop_token()] {
    quota_v2::runtime::runtime_loop_task(runtime, requests, stop);
  });
  app.manage(runtime);
}

bool island_visible(framework::App& app) {
  auto island = app.window(config::kDynamicIslandWindow);
  if (!island) return false;
  auto visible = island->is_visible();
  return visible && *visible;
}
}  // namespace

Status setup(framework::App& app) {
  dispatch::boot_flags::register_flags(app);
  hotpatch::boot_decision(app);
  start_quota_runtime(app);
  app.manage(std::make_shared<shortcuts::IslandWindowState>());
  shortcuts::register_fixed_shortcut(app);
  app.manage(std::make_shared<tray::TrayMenuState>(island_visible(app)));
  if (auto built = app.create_window(tray_menu_window_options()); !built)
    util::log_line(fmt::format("[tray] 预建托盘菜单窗口失败（右键菜单将不可用）: {}", built.error()));
  // The icon appears when a status-area host registers it: no host is not a failure, only building it is.
  auto icon = framework::build_tray_icon(app, tray::tray_icon_options(app));
  if (!icon) return fail(icon.error());
  app.manage(std::make_shared<TrayIconState>(std::move(*icon)));
  app.manage(std::make_shared<island::clipboard::IslandClipboardState>());
  // What a kill left of an earlier run's file operations goes before the next one.
  app.runtime().spawn([handle = app] { sweep_temporaries_at_start(handle); });
  app.runtime().spawn([handle = app] { boot_task(handle); });
  return {};
}

}  // namespace quillmere::shell
