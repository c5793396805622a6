// The setup hook's quick-add key and tray icon: what a taken key and a failed icon do to start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "island/clipboard_state.hpp"
#include "shell/setup.hpp"
#include "shell/shortcuts_state.hpp"
#include "support/shell_app.hpp"
#include "shell/tray_state.hpp"

namespace quillmere {
namespace {

using ::testing::ElementsAre;

class SetupShell : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::ShellApp shell;
};

TEST_F(SetupShell, ClaimsQuickAddAndBuildsTheTrayIconWiredToTheClicks) {
  auto* main = shell.open("main", false, {"shortcut-quick-add"});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(quillmere::shell::setup(shell.app()));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(::testing::HasSubstr("[main]")));
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Ctrl+Shift+T"}));
  auto icon = shell.app().state<quillmere::shell::TrayIconState>();
  ASSERT_TRUE(icon && icon->icon);
  auto* tray = shell.backend().tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->tooltip, "羽澜 Quillmere");

  ASSERT_TRUE(shell.backend().press_shortcut("Ctrl+Shift+T"));
  EXPECT_TRUE(main->visible);
  EXPECT_THAT(shell.events("main"), ElementsAre("shortcut-quick-add null"));

  // A right click from the status area reaches the pre-built menu window.
  framework::TrayEvent right;
  right.button = framework::TrayButton::Right;
  right.x = 640;
  right.y = 12;
  ASSERT_TRUE(shell.backend().fire_tray_event(right));
  auto* menu = shell.window("tray-menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->visible);
  EXPECT_EQ(menu->x, 640);
  EXPECT_EQ(menu->y, 12);
}

TEST_F(SetupShell, ATakenQuickAddKeyIsLoggedOnceAndStartUpGoesOn) {
  shell.backend().taken_shortcuts.insert("Ctrl+Shift+T");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(quillmere::shell::setup(shell.app()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "[main] 注册 Ctrl+Shift+T 全局快捷键失败: Ctrl+Shift+T is already taken by another program\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line));
  EXPECT_TRUE(shell.app().state<quillmere::shell::TrayIconState>());
  EXPECT_TRUE(shell.app().state<island::clipboard::IslandClipboardState>());
  EXPECT_TRUE(shell.backend().tray());
}

TEST_F(SetupShell, AFailedTrayIconFailsTheHookAndRegistersNothingAfterIt) {
  shell.backend().tray_error = "the status area cannot be reached";
  auto status = quillmere::shell::setup(shell.app());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "the status area cannot be reached");
  EXPECT_TRUE(shell.app().state<quillmere::shell::tray::TrayMenuState>());
  EXPECT_TRUE(shell.window("tray-menu"));
  EXPECT_FALSE(shell.app().state<quillmere::shell::TrayIconState>());
  EXPECT_FALSE(shell.app().state<island::clipboard::IslandClipboardState>());
}

TEST_F(SetupShell, AnAppWhoseHookFailedAfterTheQuotaLoopStartedCanBeDestroyed) {
  shell.backend().tray_error = "the status area cannot be reached";
  ASSERT_FALSE(quillmere::shell::setup(shell.app()));
  // The runtime's pools take tasks in order: once this one runs, the quota loop has been taken and is running.
  std::promise<void> behind;
  shell.app().runtime().spawn([&behind] { behind.set_value(); });
  ASSERT_EQ(behind.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // No Exit event ever came; destroying the app must still end the loop. Destroyed on a thread of its own
  // so a hang fails the test instead of stalling it (the stuck thread is then left behind on purpose).
  auto destroyed = std::make_shared<std::promise<void>>();
  auto done = destroyed->get_future();
  std::thread([app = std::move(shell.t.app), destroyed]() mutable {
    app.reset();
    destroyed->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "destroying the app joined a task that waits forever";
}

}  // namespace
}  // namespace quillmere
