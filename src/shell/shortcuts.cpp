#include "shell/shortcuts.hpp"

#include <fmt/format.h>

#include "config/window_labels.hpp"
#include "shell/tray.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"
#include "vault/autotype.hpp"

namespace quillmere::shell::shortcuts {

namespace gs = framework::global_shortcuts;

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

void raise_main(const framework::App& app) { tray::raise_main_window(app); }

void toggle_main_window(const framework::App& app) {
  auto main = app.window(config::kMainWindow);
  if (!main) return;
  auto minimized = main->is_minimized();
  const bool is_minimized = minimized && *minimized;
  auto visible = main->is_visible();
  if (visible && *visible && !is_minimized) {
    (void)main->hide();
    return;
  }
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

// Claims the recorded island key again after everything was released, unless recording has it out.
// Runs on the main thread, where the commands that change the record run too.
void reclaim_island_key(const framework::App& app) {
  auto state = app.state<IslandWindowState>();
  if (!state) return;
  app.run_on_main_and_wait([&] {
    util::PoisonGuard suspension(state->suspension_mutex);
    if (suspension.poisoned() || state->suspension) return;
    util::PoisonGuard island(state->island_mutex);
    if (island.poisoned() || !state->island_shortcut) return;
    const std::string key = *state->island_shortcut;
    if (auto claimed = gs::register_shortcut(app, key, on_island_shortcut); !claimed)
      util::log_line(fmt::format("[shortcut] 补注册岛呼出键 {} 失败: {}", key, claimed.error()));
  });
}

// A key this process holds already counts as claimed.
Status claim_or_held(const framework::App& app, const std::string& text, gs::Handler handler) {
  if (auto keys = gs::parse(text); keys && gs::is_registered(app, *keys)) return {};
  return gs::register_shortcut(app, text, std::move(handler));
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Each element an array of exactly two texts.
std::optional<std::string> check_pairs(const nlohmann::json& value) {
  for (const auto& pair : value) {
    if (!pair.is_array()) return fmt::format("invalid type: {}, expected a tuple of size 2", describe(pair));
    if (pair.size() != 2) return fmt::format("invalid length {}, expected a tuple of size 2", pair.size());
    for (const auto& text : pair)
      if (!text.is_string()) return fmt::format("invalid type: {}, expected a string", describe(text));
  }
  return std::nullopt;
}

}  // namespace

void on_fixed_shortcut(const framework::App& app, const framework::Accelerator&, gs::ShortcutEvent event) {
  if (event.state == gs::ShortcutState::Pressed) quick_add(app);
}

void on_island_shortcut(const framework::App& app, const framework::Accelerator&, gs::ShortcutEvent event) {
  if (event.state == gs::ShortcutState::Pressed) toggle_island_window(app);
}

gs::Handler action_handler(std::string action) {
  return [action = std::move(action)](const framework::App& app, const framework::Accelerator&, gs::ShortcutEvent event) {
    if (event.state == gs::ShortcutState::Pressed) dispatch_shortcut_action(action, app);
  };
}

void quick_add(const framework::App& app) {
  raise_main(app);
  (void)app.emit("shortcut-quick-add", nullptr);
}

void dispatch_shortcut_action(const std::string& action, const framework::App& app) {
  if (action == "quick_add") {
    quick_add(app);
  } else if (action == "voice") {
    raise_main(app);
    (void)app.emit("shortcut-voice", nullptr);
  } else if (action == "toggle_window") {
    toggle_main_window(app);
  }
}

void toggle_island_window(const framework::App& app) {
  if (!app.state<IslandWindowState>()) {
    util::log_line("[island_window] 岛呼出快捷键触发但 IslandWindowState 缺失，跳过切换");
    return;
  }
  auto island = app.window(config::kDynamicIslandWindow);
  if (!island) return;
  auto visible = island->is_visible();
  if (!visible) return;
  if (*visible) {
    (void)island->hide();
    tray::set_island_toggle_state(app, false);
  } else {
    (void)island->show();
    tray::set_island_toggle_state(app, true);
  }
}

void register_fixed_shortcut(const framework::App& app) {
  auto keys = gs::parse(kFixedShortcut);
  Status claimed = keys ? gs::register_shortcut(app, *keys, on_fixed_shortcut) : Status(fail(keys.error()));
  if (!claimed) util::log_line(fmt::format("[main] 注册 Ctrl+Shift+T 全局快捷键失败: {}", claimed.error()));
}

Result<nlohmann::json> register_shortcuts(const framework::App& app, const nlohmann::json& pairs) {
  if (auto released = gs::unregister_all(app); !released) return fail(released.error());
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& pair : pairs) {
    const std::string action = pair[0].get<std::string>();
    const std::string shortcut = pair[1].get<std::string>();
    if (util::trim_white_space(shortcut).empty()) continue;
    if (auto claimed = gs::register_shortcut(app, shortcut, action_handler(action)); !claimed) {
      util::log_line(fmt::format("[shortcut] failed to register {} for {}: {}", shortcut, action, claimed.error()));
      failed.push_back(pair);
    }
  }
  if (auto claimed = gs::register_shortcut(app, kFixedShortcut, on_fixed_shortcut); !claimed)
    util::log_line(fmt::format("[shortcut] 补注册默认 Ctrl+Shift+T 失败: {}", claimed.error()));
  // Releasing everything took the island key too, while its record still names it.
  reclaim_island_key(app);
  vault::autotype::reclaim_hotkey(app);
  return failed;
}

Result<nlohmann::json> shortcuts_set_recording(const framework::App& app, IslandWindowState& state, bool recording) {
  if (recording) {
    util::PoisonGuard suspension(state.suspension_mutex);
    if (suspension.poisoned()) return fail(fmt::format("录制挂起状态锁不可用: {}", kPoisoned));
    if (state.suspension) return nullptr;
    std::optional<std::string> island_key;
    {
      util::PoisonGuard island(state.island_mutex);
      if (island.poisoned()) return fail(fmt::format("岛快捷键状态锁不可用: {}", kPoisoned));
      island_key = state.island_shortcut;
    }
    if (island_key) {
      if (auto released = gs::unregister(app, *island_key); !released)
        return fail(fmt::format("挂起岛呼出键 {} 失败: {}", *island_key, released.error()));
    }
    if (auto released = gs::unregister(app, kFixedShortcut); !released)
      util::log_line(fmt::format("[island_window] 挂起固定键 {} 失败（可能启动时未注册成功）: {}", kFixedShortcut,
                                 released.error()));
    state.suspension = Suspension{island_key};
    return nullptr;
  }

  std::optional<std::string> island_key;
  {
    util::PoisonGuard island(state.island_mutex);
    if (island.poisoned()) return fail(fmt::format("岛快捷键状态锁不可用: {}", kPoisoned));
    island_key = state.island_shortcut;
  }
  util::PoisonGuard suspension(state.suspension_mutex);
  if (suspension.poisoned()) return fail(fmt::format("录制挂起状态锁不可用: {}", kPoisoned));
  std::optional<Suspension> taken = std::exchange(state.suspension, std::nullopt);
  if (!taken) return nullptr;
  std::vector<std::string> errors;
  // A key claimed again meanwhile (register_shortcuts claims the fixed key at once) is active: no error.
  if (auto claimed = claim_or_held(app, kFixedShortcut, on_fixed_shortcut); !claimed)
    errors.push_back(fmt::format("恢复固定键 {} 失败: {}", kFixedShortcut, claimed.error()));
  if (taken->island_shortcut && island_key && *taken->island_shortcut == *island_key) {
    if (auto claimed = claim_or_held(app, *island_key, on_island_shortcut); !claimed)
      errors.push_back(fmt::format("恢复岛呼出键 {} 失败: {}", *island_key, claimed.error()));
  }
  if (errors.empty()) return nullptr;
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
  return fail(std::move(joined));
}

Result<nlohmann::json> island_register_shortcut(const framework::App& app, IslandWindowState& state,
                                                std::optional<std::string> shortcut) {
  std::optional<std::string> wanted;
  if (shortcut) {
    const std::string trimmed(util::trim_white_space(*shortcut));
    if (!trimmed.empty()) wanted = trimmed;
  }
  if (wanted && !gs::parse_shortcut(*wanted)) return fail(fmt::format("无法识别的快捷键: {}", *wanted));
  util::PoisonGuard island(state.island_mutex);
  if (island.poisoned()) return fail(kPoisoned);
  if (wanted == state.island_shortcut) return nullptr;
  // The new key is claimed before the old one goes: when it cannot be, the old one stays.
  if (wanted) {
    if (auto claimed = gs::register_shortcut(app, *wanted, on_island_shortcut); !claimed)
      return fail(fmt::format("快捷键 {} 注册失败（可能被系统或其他程序占用）: {}", *wanted, claimed.error()));
  }
  if (state.island_shortcut) {
    if (auto released = gs::unregister(app, *state.island_shortcut); !released)
      util::log_line(fmt::format("[island_window] 注销旧快捷键 {} 失败: {}", *state.island_shortcut, released.error()));
  }
  state.island_shortcut = wanted;
  return nullptr;
}

void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::Run;
  dispatch::Param pairs = dispatch::required("shortcuts", ArgType::Array);
  pairs.refine = check_pairs;
  registry.add({"register_shortcuts", Run::Async, {pairs},
                [](const framework::Invocation& call, const dispatch::Args& args) {
                  return register_shortcuts(call.app(), *args.find("shortcuts"));
                }});
  registry.add({"shortcuts_set_recording", Run::Sync,
                {dispatch::state<IslandWindowState>(), dispatch::required("recording", ArgType::Bool)},
                [](const framework::Invocation& call, const dispatch::Args& args) {
                  return shortcuts_set_recording(call.app(), *call.app().state<IslandWindowState>(),
                                                 args.get<bool>("recording"));
                }});
  registry.add({"island_register_shortcut", Run::Sync,
                {dispatch::state<IslandWindowState>(), dispatch::optional("shortcut", ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) {
                  return island_register_shortcut(call.app(), *call.app().state<IslandWindowState>(),
                                                  args.opt<std::string>("shortcut"));
                }});
}

}  // namespace quillmere::shell::shortcuts
