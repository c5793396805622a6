/*
 * Replaces, shows and destroys the one stash menu window, which is found by its label rather than
 * by a kept handle. An open runs in a fixed order: check the arguments, close the old window and
 * wait until its label is free, create the new window hidden, place it, show it, then focus it.
 * Closing and querying look up the same label, so they need nothing from the open that came
 * before.
 */
#include "island/stash_menu.hpp"

#include <cmath>
#include <stop_token>

#include <fmt/format.h>

#include "framework/tray.hpp"
#include "util/white_space.hpp"

namespace quillmere::island::stash {

namespace {

constexpr int kGonePolls = 30;
constexpr std::chrono::milliseconds kGonePollInterval{10};

// An empty id is refused. An id such as "1234567890123-000042", the form next_stash_id makes,
// passes, while "12&kind=x" fails at the ampersand.
bool digits_and_hyphens(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

}  // namespace

framework::WindowOptions stash_menu_window_options(std::string_view kind, std::string_view entry_id) {
  framework::WindowOptions o;
  o.label = std::string(kStashMenuLabel);
  o.url = fmt::format("index.html?window={}&kind={}&entryId={}", kStashMenuLabel, kind, entry_id);
  o.title = "羽澜暂存菜单";
  o.width = 160;
  o.height = kind == "folder" ? 96 : 124;
  o.resizable = false;
  o.decorations = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.visible = false;
  o.focus = true;
  o.transparent = true;
  return o;
}

Status stash_menu_open(const framework::App& app, const std::string& kind, const std::string& entry_id, double x,
                       double y, framework::Clock& clock) {
  if (kind != "file" && kind != "folder") return fail("stash:menu:kind 仅支持 file|folder");
  // Only digits and hyphens reach the page's URL: nothing there needs escaping.
  const std::string_view id = util::trim_white_space(entry_id);
  if (!digits_and_hyphens(id)) return fail("stash:menu:entryId 非法");
  if (!std::isfinite(x) || !std::isfinite(y)) return fail("stash:menu:坐标非法");

  if (auto old = app.window(kStashMenuLabel)) {
    (void)old->close();
    // Ends as soon as the label is free. After the last poll the creation is tried anyway, and a
    // failure is reported from there.
    for (int i = 0; i < kGonePolls && app.window(kStashMenuLabel); ++i) clock.sleep_for(kGonePollInterval, {});
  }

  auto menu = app.create_window(stash_menu_window_options(kind, id));
  if (!menu) return fail(fmt::format("stash:menu:创建菜单窗口失败（{}）", menu.error()));
  const int left = framework::to_screen_coordinate(x), top = framework::to_screen_coordinate(y);
  // The second move keeps the point where a window manager places a window again as it maps it.
  (void)menu->set_position(left, top);
  (void)menu->set_position(left, top);
  // A menu that cannot be shown is closed again, so no hidden window keeps the label.
  if (auto shown = menu->show(); !shown) {
    (void)menu->close();
    return fail(fmt::format("stash:menu:显示菜单窗口失败（{}）", shown.error()));
  }
  (void)menu->set_focus();
  return {};
}

void stash_menu_close(const framework::App& app) {
  if (auto menu = app.window(kStashMenuLabel)) (void)menu->close();
}

bool stash_menu_is_open(const framework::App& app) {
  auto menu = app.window(kStashMenuLabel);
  if (!menu) return false;
  // A failed visibility query counts as not open, and so does a window that exists but is still
  // hidden.
  auto visible = menu->is_visible();
  return visible && *visible;
}

}  // namespace quillmere::island::stash
