// The setup hook's registrations and pre-built window, and the boot task's start order.
#include "price_monitor/scheduler.hpp"
#include "price_monitor/state.hpp"
#include "shell/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "shell/boot.hpp"
#include "dispatch/boot_flags.hpp"
#include "hotpatch/protocol.hpp"
#include "island/clipboard_state.hpp"
#include "quota_v2/runtime.hpp"
#include "shell/shortcuts_state.hpp"
#include "support/test_app.hpp"
#include "shell/tray_state.hpp"

namespace quillmere {
namespace {

using ::testing::ElementsAre;

// Runs the start-up hook and the boot task against a headless app and checks what they leave
// behind: registered states, a hidden menu window, a quota loop that answers and services started
// with the database key. The hook tests call setup and then read the states back by type. The
// boot-task tests skip the hook, so they register the flags themselves and set the migrations flag
// before the call. They also ask the price monitor's scheduler to stop before they end.
class SetupHook : public ::testing::Test {
 protected:
  // Declared before the app, so the home exists while the app is built and is removed only after
  // the app is gone.
  testing::TempHome home;
  testing::TestApp t = testing::make_test_app();
};

TEST_F(SetupHook, RegistersEveryStateAndBuildsTheHiddenTrayMenu) {
  ASSERT_TRUE(quillmere::shell::setup(*t.app));
  const auto& app = *t.app;
  EXPECT_TRUE(app.state<quillmere::dispatch::boot_flags::DbReadyFlag>());
  EXPECT_TRUE(app.state<quillmere::dispatch::boot_flags::MigrationsSettledFlag>());
  EXPECT_TRUE(app.state<quillmere::dispatch::boot_flags::ReminderListenersReadyFlag>());
  EXPECT_TRUE(app.state<quillmere::dispatch::boot_flags::EmailListenersReadyFlag>());
  ASSERT_TRUE(app.state<hotpatch::BootState>());
  EXPECT_FALSE(app.state<hotpatch::BootState>()->active);
  ASSERT_TRUE(app.state<quota_v2::runtime::QuotaRuntime>());
  ASSERT_TRUE(app.state<quillmere::shell::shortcuts::IslandWindowState>());
  EXPECT_FALSE(app.state<quillmere::shell::shortcuts::IslandWindowState>()->island_shortcut);
  ASSERT_TRUE(app.state<quillmere::shell::tray::TrayMenuState>());
  EXPECT_FALSE(app.state<quillmere::shell::tray::TrayMenuState>()->island_shown);  // no island window at start-up
  EXPECT_TRUE(app.state<quillmere::shell::TrayIconState>());
  auto clipboard = app.state<island::clipboard::IslandClipboardState>();
  ASSERT_TRUE(clipboard);
  // ElementsAre compares order as well as content, so moving a default entry fails here too.
  EXPECT_THAT(clipboard->settings.blacklist,
              ElementsAre("1password.exe", "keepass.exe", "bitwarden.exe", "enpass.exe"));
  EXPECT_EQ(clipboard->settings.history_limit, 500);
  EXPECT_EQ(clipboard->settings.otp_ttl_minutes, 10u);
  EXPECT_FALSE(clipboard->paused.load());

  auto* menu = t.backend->find("tray-menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(menu->visible);
  EXPECT_EQ(menu->options.title, "羽澜托盘菜单");
  EXPECT_EQ(menu->options.width, 168);
  EXPECT_EQ(menu->options.height, 128);
  EXPECT_FALSE(menu->options.decorations);
  EXPECT_TRUE(menu->options.skip_taskbar);
  EXPECT_TRUE(menu->options.always_on_top);
  EXPECT_FALSE(menu->options.focus);
  EXPECT_FALSE(menu->options.resizable);
}

TEST_F(SetupHook, IslandVisibilityIsRecordedWhenTheWindowExists) {
  // The window has to exist before the hook runs, because the hook takes the flag from the window
  // it finds.
  ASSERT_TRUE(t.app->create_window(testing::app_window("dynamic-island", true)));
  ASSERT_TRUE(quillmere::shell::setup(*t.app));
  EXPECT_TRUE(t.app->state<quillmere::shell::tray::TrayMenuState>()->island_shown);
}

TEST_F(SetupHook, QuotaLoopAcknowledgesShutdown) {
  ASSERT_TRUE(quillmere::shell::setup(*t.app));
  auto runtime = t.app->state<quota_v2::runtime::QuotaRuntime>();
  auto [sender, receiver] = framework::OneShot<quota_v2::runtime::ShutdownAck>::make();
  // Ok says only that the request was queued; the acknowledgement below shows that the loop is
  // running and took it.
  ASSERT_EQ(runtime->requests->try_send(quota_v2::runtime::ShutdownRequest{std::move(sender)}),
            framework::TrySend::Ok);
  EXPECT_TRUE(receiver.wait_for(std::chrono::seconds(10)));
}

TEST_F(SetupHook, BootTaskStartsKeyedServicesInOrderAfterMigrations) {
  quillmere::dispatch::boot_flags::register_flags(*t.app);
  // Set up front, so the task, called on this thread, finds the migrations settled and goes on to
  // the services.
  t.app->state<quillmere::dispatch::boot_flags::MigrationsSettledFlag>()->set();
  std::mutex m;
  std::vector<std::string> started;
  std::atomic<int> count{0};
  auto service = [&](std::string name) {
    // The name is copied because the factory's parameter is gone when the service runs; the rest
    // is captured by reference and must outlive both services.
    return [&, name](framework::App, std::string key) {
      std::lock_guard lock(m);
      started.push_back(name + " " + key);
      // Counted after the entry is stored and still under the lock, so a count of 2 means both
      // entries are in the list.
      ++count;
    };
  };
  ::testing::internal::CaptureStderr();
  quillmere::shell::boot_task(*t.app, {{"[a]", service("a")}, {"[b]", service("b")}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[boot] 迁移收尾信号已置位，启动后台读表服务（reminder/email-poll/clipboard/price-monitor）\n"
            "[price-monitor] 服务已启动（默认未启用，等待用户在设置中开启）\n");
  // The price monitor's state is registered and its scheduler waits for the database until it is stopped.
  EXPECT_TRUE(t.app->state<price_monitor::PriceMonitorState>());
  t.app->state<price_monitor::scheduler::SchedulerControl>()->stop.request_stop();
  while (count.load() < 2) std::this_thread::yield();
  // With a home of /tmp/h the key is sqlite:/tmp/h/.config/com.quillmere.app/quillmere.db.
  std::string key = "sqlite:" + (home.root() / ".config/com.quillmere.app/quillmere.db").string();
  // The last service may still hold the lock when the count reaches 2; taking it here waits for
  // that service to let go.
  std::lock_guard lock(m);
  EXPECT_THAT(started, ::testing::UnorderedElementsAre("a " + key, "b " + key));
}

TEST_F(SetupHook, BootTaskSkipsServicesWhoseKeyCannotBeDerived) {
  quillmere::dispatch::boot_flags::register_flags(*t.app);
  t.app->state<quillmere::dispatch::boot_flags::MigrationsSettledFlag>()->set();
  // A config directory below a plain file cannot be created.
  std::ofstream(home.root() / "blocker") << "x";
  // The key contains a path in the configuration directory, so a directory that cannot be made
  // leaves the services without a key.
  setenv("XDG_CONFIG_HOME", (home.root() / "blocker").c_str(), 1);
  std::atomic<int> ran{0};
  auto never = [&](framework::App, std::string) { ++ran; };
  ::testing::internal::CaptureStderr();
  quillmere::shell::boot_task(*t.app, {{"[reminder]", never}, {"[email-poll]", never}});
  std::string err = ::testing::internal::GetCapturedStderr();
  t.app->state<price_monitor::scheduler::SchedulerControl>()->stop.request_stop();
  // One line for each skipped service in list order, then the price monitor, which starts all the
  // same. Only the end is anchored, so earlier lines are allowed.
  EXPECT_THAT(err, ::testing::ContainsRegex("\\[reminder\\] 无法计算数据库连接 key: .+\n\\[email-poll\\] 无法计算数据库连接 key: "
                                            ".+\n\\[price-monitor\\] 服务已启动（默认未启用，等待用户在设置中开启）\n$"));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace quillmere
