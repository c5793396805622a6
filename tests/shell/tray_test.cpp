// The tray icon's clicks, the tray-menu commands and the status looks, on the headless backend.
#include "shell/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "shell/tray_icon.hpp"
#include "framework/image.hpp"
#include "support/shell_app.hpp"
#include "shell/commands_registry.hpp"

namespace quillmere {
namespace {

using framework::TrayButton;
using framework::TrayButtonState;
using framework::TrayEvent;
using framework::TrayEventKind;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds made-up tray events and front-end commands to the tray code on a headless backend, then
// reads back window positions, calls, events, tooltips and pictures. This helper builds one click,
// released unless told otherwise, because clicks act on release and a pressed button does nothing.
// One fixture hands events straight to the handler and sends menu actions as the menu window. The
// other builds a tray icon over a temporary resource folder and changes its look by command. The
// island flag lives in a shared state: a right click reports it to the menu, and the toggle action
// changes it.
TrayEvent click(TrayButton button, double x = 0, double y = 0, TrayButtonState state = TrayButtonState::Up) {
  TrayEvent e;
  e.kind = TrayEventKind::Click;
  e.button = button;
  e.button_state = state;
  e.x = x;
  e.y = y;
  return e;
}

// Both windows start hidden and no tray icon is built, since the tests call the event handler
// themselves.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    app().manage(std::make_shared<quillmere::shell::tray::TrayMenuState>(false));
    // Main listens for the menu's own event too; without that, its empty event list would not
    // prove that the event went to the menu alone.
    main = shell.open("main", false, {"tray-toggle-island", "island-visibility-changed", "tray-menu:opened"});
    menu = shell.open("tray-menu", false, {"tray-menu:opened", "tray-toggle-island"});
    ASSERT_TRUE(main && menu);
  }
  framework::App& app() { return shell.app(); }
  void fire(const TrayEvent& e) { quillmere::shell::tray::on_tray_icon_event(app(), e); }
  // Sent as the tray-menu window, which is where the user picks an action.
  Result<json> action(const std::string& name) { return shell.call("tray_menu_action", {{"action", name}}, "tray-menu"); }

  testing::TempHome home;
  testing::ShellApp shell;
  framework::headless::HeadlessWindow* main = nullptr;
  framework::headless::HeadlessWindow* menu = nullptr;
};

TEST_F(Tray, RightClickPlacesTheMenuAtThePointerShowsFocusesAndTellsIt) {
  struct Case {
    double x, y;
    int left, top;
  };
  // Halves round away from zero: 100.5 gives 101, -0.5 gives -1 and -2.5 gives -3, while 200.4
  // gives 200. Values beyond 32 bits stop at the nearest limit instead of overflowing.
  const Case cases[] = {{100.5, 200.4, 101, 200},
                        {-0.5, -2.5, -1, -3},
                        {1918, 5, 1918, 5},  // at the screen's edge: not pulled back
                        {1e12, -1e12, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}};
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // Cleared for each case, because the calls of earlier clicks would otherwise pile up.
    menu->calls.clear();
    fire(click(TrayButton::Right, c.x, c.y));
    EXPECT_EQ(menu->x, c.left);
    EXPECT_EQ(menu->y, c.top);
    EXPECT_THAT(menu->calls, ElementsAre("show", "set_focus"));
    // The events are not cleared, so the nth click must bring the list to n entries.
    EXPECT_EQ(shell.events("tray-menu").size(), static_cast<std::size_t>(++opened));
  }
  EXPECT_EQ(shell.events("tray-menu").back(), "tray-menu:opened false");
  EXPECT_THAT(shell.events("main"), IsEmpty());  // to the menu only

  // The flag as recorded, whatever the island window does.
  ASSERT_TRUE(shell.call("set_tray_island_toggle", {{"open", true}}));
  fire(click(TrayButton::Right, 1, 2));
  EXPECT_EQ(shell.events("tray-menu").back(), "tray-menu:opened true");
}

TEST_F(Tray, OtherEventsAndPositionsThatAreNotFiniteDoNothing) {
  // Each of these is one step away from a click that works: pressed instead of released, the
  // middle button, or a position that is not finite. Converting NaN or infinity to an integer is
  // undefined in C++, so such an event has to be dropped before the rounding.
  std::vector<TrayEvent> events = {
      click(TrayButton::Right, 5, 5, TrayButtonState::Down), click(TrayButton::Left, 5, 5, TrayButtonState::Down),
      click(TrayButton::Middle, 5, 5), click(TrayButton::Right, std::nan(""), 5),
      click(TrayButton::Right, 5, std::numeric_limits<double>::infinity())};
  for (auto kind : {TrayEventKind::DoubleClick, TrayEventKind::Enter, TrayEventKind::Move, TrayEventKind::Leave}) {
    for (auto button : {TrayButton::Left, TrayButton::Right}) {
      // Starts as a released click, so only the changed kind can be the reason it is ignored.
      TrayEvent e = click(button, 5, 5);
      e.kind = kind;
      events.push_back(e);
    }
  }
  ::testing::internal::CaptureStderr();
  for (const auto& e : events) fire(e);
  // Ignored events leave no log line either; pointer moves would flood the log.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(menu->calls, IsEmpty());
  EXPECT_THAT(main->calls, IsEmpty());
  // Still the starting value; a click that was let through would have put 5 here.
  EXPECT_EQ(menu->x, 0);
  EXPECT_THAT(shell.events("tray-menu"), IsEmpty());
}

TEST_F(Tray, LeftClickRaisesMain) {
  main->minimized = true;
  fire(click(TrayButton::Left, 3, 4));
  EXPECT_THAT(main->calls, ElementsAre("unminimize", "show", "set_focus"));
  // Raising main leaves the menu window alone.
  EXPECT_THAT(menu->calls, IsEmpty());
}

TEST_F(Tray, RightClickWithoutTheMenuWindowSaysSo) {
  // The handler looks the window up at each click, so closing it here is enough to take the menu
  // away.
  menu->close();
  ::testing::internal::CaptureStderr();
  fire(click(TrayButton::Right, 3, 4));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tray] tray-menu 窗口不存在，右键菜单不可用\n");
}

TEST_F(Tray, MenuActions) {
  fire(click(TrayButton::Right, 10, 10));
  ASSERT_TRUE(menu->visible);
  // Names are matched exactly: a capital letter, an empty name and a trailing blank are all
  // unknown.
  for (const std::string bad : {"Quit", "", "show_main "}) {
    auto r = action(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tray:menu:未知动作 " + bad);
  }
  // A refused name leaves the menu open, while a known action hides it.
  EXPECT_TRUE(menu->visible);

  main->calls.clear();
  ASSERT_EQ(action("show_main"), json(nullptr));
  EXPECT_THAT(main->calls, ElementsAre("unminimize", "show", "set_focus"));
  EXPECT_FALSE(menu->visible);

  // No island window: the flag becomes true and the front end is asked to open it.
  fire(click(TrayButton::Right, 10, 10));
  // The flag starts false and there is no window to look at, so the toggle turns it to true and
  // leaves the opening to the front end.
  ASSERT_EQ(action("toggle_island"), json(nullptr));
  EXPECT_FALSE(menu->visible);
  EXPECT_THAT(shell.events("main"), ElementsAre("tray-toggle-island null"));
  EXPECT_EQ(shell.call("tray_menu_state"), json(true));

  // An island window that is shown: hidden, then shown again (without focus), told to every window.
  auto* island = shell.open("dynamic-island", true, {});
  ASSERT_EQ(action("toggle_island"), json(nullptr));
  EXPECT_FALSE(island->visible);
  EXPECT_EQ(shell.call("tray_menu_state"), json(false));
  ASSERT_EQ(action("toggle_island"), json(nullptr));
  EXPECT_TRUE(island->visible);
  EXPECT_THAT(island->calls, ElementsAre("hide", "show"));
  EXPECT_EQ(shell.call("tray_menu_state"), json(true));
  // The whole test's events: one request from the toggle without a window, then one notice for
  // each of the two toggles with it. The request is not repeated once the window exists.
  EXPECT_THAT(shell.events("main"), ElementsAre("tray-toggle-island null", "island-visibility-changed false",
                                                "island-visibility-changed true"));

  ASSERT_EQ(shell.call("tray_menu_close", json::object(), "tray-menu"), json(nullptr));
  // With the menu window gone, closing the menu and running an action must still succeed, because
  // there is simply nothing to hide.
  menu->close();
  EXPECT_EQ(shell.call("tray_menu_close"), json(nullptr));  // no menu window: still null
  EXPECT_EQ(action("show_main"), json(nullptr));
}

TEST_F(Tray, QuitHidesTheMenuAndEndsTheProgramWithZero) {
  fire(click(TrayButton::Right, 10, 10));
  ASSERT_EQ(action("quit"), json(nullptr));
  EXPECT_FALSE(menu->visible);
  // The exit code is read after the backend has worked through its queue, since the quit request
  // may still be waiting there when the action answers.
  shell.backend().pump();
  EXPECT_EQ(shell.backend().quit_code, 0);
}

TEST(TrayWithoutState, FlagCommandsWithoutTheMenuState) {
  testing::TempHome home;
  testing::ShellApp shell;
  ASSERT_TRUE(shell.open("main", true, {}));
  auto r = shell.call("set_tray_island_toggle", {{"open", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "托盘菜单状态未初始化");
  // Reading falls back to false where writing reports an error, so the front end can ask for the
  // flag at any time.
  EXPECT_EQ(shell.call("tray_menu_state"), json(false));
  // The internal setter has no way to report the missing state and must return quietly.
  quillmere::shell::tray::set_island_toggle_state(shell.app(), true);  // nothing to write
  r = shell.call("set_tray_island_toggle", json::object());
  ASSERT_FALSE(r);
  // The missing argument is reported ahead of the missing state, because arguments are checked
  // before the command runs.
  EXPECT_THAT(r.error(), ::testing::StartsWith("invalid args `open` for command `set_tray_island_toggle`"));
}

// ---- status looks ----------------------------------------------------------------------------

class TrayLooks : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::AppContext ctx = testing::minimal_context();
    resources = home.root() / "resources";
    std::filesystem::create_directories(resources / "icons");
    // Copied into the temporary folder so that a test can delete or damage one without touching
    // the source tree.
    for (const char* name : {"icon-normal.ico", "icon-done.ico", "icon-danger.ico", "icon-warning.ico"})
      std::filesystem::copy_file(std::filesystem::path(QUILLMERE_SOURCE_DIR) / "icons" / name, resources / "icons" / name);
    ctx.resource_dir = resources;
    // Four by four pixels of four bytes each, 64 bytes in all. The width of 4 tells this icon from
    // the status pictures, which load at 64.
    default_pixels.assign(4 * 4 * 4, 0x7f);
    ctx.default_icon = {4, 4, std::span<const std::uint8_t>(default_pixels)};
    framework::Builder builder;
    builder.invoke_handler(quillmere::shell::invoke_handler);
    t = testing::make_test_app(std::move(builder), std::move(ctx));
    ASSERT_TRUE(t.app->create_window(testing::app_window("main")));
    auto icon = framework::build_tray_icon(*t.app, quillmere::shell::tray::tray_icon_options(*t.app));
    ASSERT_TRUE(icon) << icon.error();
    // The set_tray_icon command reaches the icon through this state.
    t.app->manage(std::make_shared<quillmere::shell::TrayIconState>(*icon));
    native = t.backend->tray();
    ASSERT_NE(native, nullptr);
    // Drops what building the icon recorded, so a test sees only the calls of its own command.
    native->calls.clear();
  }
  Result<json> look(const std::string& state) { return t.backend->call("main", "set_tray_icon", {{"state", state}}); }

  testing::TempHome home;
  std::filesystem::path resources;
  // The app's default icon is a span over these bytes and does not own them. Declared before the
  // app, they outlive it.
  std::vector<std::uint8_t> default_pixels;
  testing::TestApp t;
  framework::headless::HeadlessTray* native = nullptr;
};

TEST_F(TrayLooks, BuiltWithTheDefaultIconAndTheProductName) {
  EXPECT_EQ(native->tooltip, "羽澜 Quillmere");
  EXPECT_EQ(native->options.title, "羽澜 Quillmere");
  EXPECT_FALSE(native->options.id.empty());
  ASSERT_TRUE(native->icon);
  EXPECT_EQ(native->icon->width, 4);
}

TEST_F(TrayLooks, EachStatusPicksItsFileAndTooltip) {
  // The match is exact, so "Done" with a capital gets the plain look, just like the empty name and
  // "normal".
  const std::pair<std::string, std::string> cases[] = {
      {"done", "羽澜 Quillmere - 今日任务全部完成"}, {"danger", "羽澜 Quillmere - 有过期任务"},
      {"warning", "羽澜 Quillmere - 有任务即将到期"}, {"Done", "羽澜 Quillmere"},
      {"", "羽澜 Quillmere"},                         {"normal", "羽澜 Quillmere"}};
  for (const auto& [state, tooltip] : cases) {
    SCOPED_TRACE(state);
    // Emptied first, so a picture found afterwards must come from this call and not from the
    // previous case.
    native->icon.reset();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(look(state), json(nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(native->tooltip, tooltip);
    ASSERT_TRUE(native->icon);
    EXPECT_EQ(native->icon->width, 64);  // the largest image of the file
  }
  // The command shows only the resulting picture, so the file chosen for an unknown name is
  // checked at its source.
  EXPECT_EQ(quillmere::shell::tray_look("Done").icon_file, "icons/icon-normal.ico");
  // The files differ by status: the done picture is not the normal one.
  ASSERT_EQ(look("done"), json(nullptr));
  auto done = native->icon->rgba;
  ASSERT_EQ(look("normal"), json(nullptr));
  EXPECT_NE(done, native->icon->rgba);
}

TEST_F(TrayLooks, AMissingOrBrokenFileFallsBackToTheDefaultIcon) {
  std::filesystem::remove(resources / "icons/icon-danger.ico");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(look("danger"), json(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tray] 无法加载状态图标 (danger), 使用默认图标: 图标文件不存在: " + (resources / "icons/icon-danger.ico").string() +
                "\n");
  ASSERT_TRUE(native->icon);
  // Width 4 marks the default icon; a status picture would be 64 wide.
  EXPECT_EQ(native->icon->width, 4);
  // Only the picture falls back; the tooltip still tells the user about the overdue tasks.
  EXPECT_EQ(native->tooltip, "羽澜 Quillmere - 有过期任务");
  EXPECT_THAT(native->calls, ElementsAre("set_icon", "set_tooltip"));

  { std::ofstream(resources / "icons/icon-warning.ico") << "not an icon"; }
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(look("warning"), json(nullptr));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("[tray] 无法加载状态图标 (warning), 使用默认图标: the image format is not supported"));
  EXPECT_EQ(native->icon->width, 4);
}

TEST_F(TrayLooks, FailuresToApplyArePassedOn) {
  native->icon_error = "picture refused";
  auto r = look("done");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "picture refused");
  // The picture is applied first, and its failure ends the command before the tooltip is touched.
  EXPECT_EQ(native->tooltip, "羽澜 Quillmere");  // unchanged
  native->icon_error.reset();
  // Now the picture goes through and the second step fails, which shows that the first is not
  // undone.
  native->tooltip_error = "tooltip refused";
  r = look("done");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tooltip refused");
  ASSERT_TRUE(native->icon);
  EXPECT_EQ(native->icon->width, 64);  // the new picture stays
}

TEST(TrayLooksWithoutDefaultIcon, AFailedLoadKeepsThePicture) {
  testing::TempHome home;
  framework::AppContext ctx = testing::minimal_context();
  // The folder does not exist, so no status file can load, and this context is given no default
  // icon to fall back on.
  ctx.resource_dir = home.root() / "nothing-here";
  framework::Builder builder;
  builder.invoke_handler(quillmere::shell::invoke_handler);
  auto t = testing::make_test_app(std::move(builder), std::move(ctx));
  ASSERT_TRUE(t.app->create_window(testing::app_window("main")));
  auto icon = framework::build_tray_icon(*t.app, quillmere::shell::tray::tray_icon_options(*t.app));
  ASSERT_TRUE(icon);
  t.app->manage(std::make_shared<quillmere::shell::TrayIconState>(*icon));
  ::testing::internal::CaptureStderr();
  // The command still succeeds: a picture that cannot be loaded is not an error for the caller.
  ASSERT_EQ(t.backend->call("main", "set_tray_icon", {{"state", "done"}}), json(nullptr));
  (void)::testing::internal::GetCapturedStderr();
  // With no picture to offer, set_icon is not called at all, so whatever the tray showed before
  // stays.
  EXPECT_THAT(t.backend->tray()->calls, ElementsAre("set_tooltip"));
  EXPECT_FALSE(t.backend->tray()->icon);
}

}  // namespace
}  // namespace quillmere
