#include "shell/tray.hpp"

#include <fmt/format.h>

#include "config/window_labels.hpp"
#include "taskdata/sync_lock.hpp"
#include "shell/tray_icon.hpp"
#include "util/log.hpp"

namespace quillmere::shell::tray {

namespace {

void hide_tray_menu(const framework::App& app) {
  if (auto menu = app.window(config::kTrayMenuWindow)) (void)menu->hide();
}

bool island_flag(const framework::App& app) {
  auto state = app.state<TrayMenuState>();
  return state ? read_island_toggle_state(*state) : false;
}

void show_tray_menu(const framework::App& app, double x, double y) {
  auto menu = app.window(config::kTrayMenuWindow);
  if (!menu) {
    util::log_line("[tray] tray-menu 窗口不存在，右键菜单不可用");
    return;
  }
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const int left = framework::to_screen_coordinate(x), top = framework::to_screen_coordinate(y);
  // The second move keeps the point where a window manager places a window again as it maps it.
  (void)menu->set_position(left, top);
  (void)menu->set_position(left, top);
  if (auto shown = menu->show(); !shown) {
    util::log_line(fmt::format("[tray] 显示托盘菜单失败: {}", shown.error()));
    return;
  }
  (void)menu->set_focus();
  (void)menu->emit("tray-menu:opened", island_flag(app));
}

}  // namespace

bool read_island_toggle_state(TrayMenuState& state) {
  std::lock_guard lock(state.mutex);
  return state.island_shown;
}

void set_island_toggle_state(const framework::App& app, bool open) {
  auto state = app.state<TrayMenuState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->island_shown = open;
}

void raise_main_window(const framework::App& app) {
  auto main = app.window(config::kMainWindow);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void on_tray_icon_event(const framework::App& app, const framework::TrayEvent& event) {
  using framework::TrayButton;
  if (event.kind != framework::TrayEventKind::Click || event.button_state != framework::TrayButtonState::Up) return;
  if (event.button == TrayButton::Left) raise_main_window(app);
  if (event.button == TrayButton::Right) show_tray_menu(app, event.x, event.y);
}

Result<nlohmann::json> tray_menu_close(const framework::App& app) {
  hide_tray_menu(app);
  return nullptr;
}

Result<nlohmann::json> tray_menu_action(const framework::App& app, const std::string& action) {
  if (action == "show_main") {
    raise_main_window(app);
    hide_tray_menu(app);
    return nullptr;
  }
  if (action == "toggle_island") {
    if (auto island = app.window(config::kDynamicIslandWindow)) {
      auto visible = island->is_visible();
      const bool shown = !(visible && *visible);
      if (shown)
        (void)island->show();
      else
        (void)island->hide();
      set_island_toggle_state(app, shown);
      (void)app.emit("island-visibility-changed", shown);
    } else {
      // The front end opens the island window itself.
      set_island_toggle_state(app, true);
      (void)app.emit("tray-toggle-island", nullptr);
    }
    hide_tray_menu(app);
    return nullptr;
  }
  if (action == "quit") {
    hide_tray_menu(app);
    quit_application(app);
    return nullptr;
  }
  return fail(fmt::format("tray:menu:未知动作 {}", action));
}

Result<nlohmann::json> tray_menu_state(const framework::App& app) { return island_flag(app); }

Result<nlohmann::json> set_tray_island_toggle(const framework::App& app, bool open) {
  auto state = app.state<TrayMenuState>();
  if (!state) return fail("托盘菜单状态未初始化");
  std::lock_guard lock(state->mutex);
  state->island_shown = open;
  return nullptr;
}

void quit_application(const framework::App& app) { taskdata::release_sync_lock_and_exit(app); }

framework::TrayIconOptions tray_icon_options(const framework::App& app) {
  framework::TrayIconOptions options;
  options.icon = framework::default_window_icon(app);
  options.tooltip = kProductTooltip;
  options.on_event = on_tray_icon_event;
  return options;
}

void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::Run;
  registry.add({"tray_menu_close", Run::Sync, {},
                [](const framework::Invocation& call, const dispatch::Args&) { return tray_menu_close(call.app()); }});
  registry.add({"tray_menu_action", Run::Sync, {dispatch::required("action", ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) {
                  return tray_menu_action(call.app(), args.get<std::string>("action"));
                }});
  registry.add({"tray_menu_state", Run::Sync, {},
                [](const framework::Invocation& call, const dispatch::Args&) { return tray_menu_state(call.app()); }});
  registry.add({"set_tray_island_toggle", Run::Sync, {dispatch::required("open", ArgType::Bool)},
                [](const framework::Invocation& call, const dispatch::Args& args) {
                  return set_tray_island_toggle(call.app(), args.get<bool>("open"));
                }});
  registry.add({"set_tray_icon", Run::Sync, {dispatch::required("state", ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) {
                  return set_tray_icon(call.app(), args.get<std::string>("state"));
                }});
}

}  // namespace quillmere::shell::tray
