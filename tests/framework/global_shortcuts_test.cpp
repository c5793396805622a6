// The global-shortcut facility over the headless backend: claims, releases, the press handler, and
// calls from other threads.
#include "framework/global_shortcuts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/shell_app.hpp"

namespace quillmere {
namespace {

namespace gs = framework::global_shortcuts;
using ::testing::ElementsAre;

TEST(GlobalShortcutFacility, ClaimsOnceReleasesWhatItHoldsAndReleasesAll) {
  testing::ShellApp shell;
  auto& app = shell.app();
  auto keys = gs::parse("ctrl+k");
  ASSERT_TRUE(keys);
  ASSERT_TRUE(gs::register_shortcut(app, *keys, [](auto&&...) {}));
  EXPECT_TRUE(gs::is_registered(app, *gs::parse("Control+K")));
  auto again = gs::register_shortcut(app, "Ctrl+K", [](auto&&...) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Ctrl+K is already registered");

  auto absent = gs::unregister(app, "Ctrl+J");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Ctrl+J is not registered");
  auto unreadable = gs::unregister(app, "Ctrl+");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "unrecognised shortcut \"Ctrl+\": a name is missing around \"+\"");

  shell.backend().taken_shortcuts.insert("Alt+F4");
  auto taken = gs::register_shortcut(app, "Alt+F4", [](auto&&...) {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Alt+F4 is already taken by another program");
  EXPECT_FALSE(gs::is_registered(app, *gs::parse("Alt+F4")));

  ASSERT_TRUE(gs::register_shortcut(app, "Super+Space", [](auto&&...) {}));
  ASSERT_TRUE(gs::unregister_all(app));
  EXPECT_TRUE(shell.backend().grabs.empty());
  EXPECT_FALSE(gs::is_registered(app, *keys));
  EXPECT_THAT(shell.backend().grab_log, ElementsAre("grab Ctrl+K", "grab Alt+F4", "grab Super+Space", "ungrab Ctrl+K",
                                                    "ungrab Super+Space"));
}

TEST(GlobalShortcutFacility, PressesReachTheHandlerOnTheMainThreadAndCallsMayComeFromAnyThread) {
  testing::ShellApp shell;
  auto& app = shell.app();
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  Status claimed = fail("not run");
  std::thread worker([&] {
    claimed = gs::register_shortcut(app, "Ctrl+Alt+F5", [&](const framework::App&, const framework::Accelerator& keys,
                                                             gs::ShortcutEvent event) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      EXPECT_EQ(event.id, gs::shortcut_id(keys));
      seen.push_back(keys.text() + (event.state == gs::ShortcutState::Pressed ? " pressed" : " released"));
    });
    done = true;
  });
  ASSERT_TRUE(shell.backend().pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_TRUE(shell.backend().press_shortcut("Ctrl+Alt+F5"));
  ASSERT_TRUE(shell.backend().press_shortcut("Ctrl+Alt+F5"));
  EXPECT_THAT(seen, ElementsAre("Ctrl+Alt+F5 pressed", "Ctrl+Alt+F5 pressed"));

  // Released: the handler is gone with it.
  ASSERT_TRUE(gs::unregister(app, "ctrl+alt+f5"));
  EXPECT_FALSE(shell.backend().press_shortcut("Ctrl+Alt+F5"));
}

TEST(GlobalShortcutFacility, WithoutTheFacilityEveryCallFails) {
  testing::TempHome home;
  auto t = testing::make_test_app();
  auto claimed = gs::register_shortcut(*t.app, "Ctrl+K", [](auto&&...) {});
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "the global-shortcut facility is not registered");
  EXPECT_FALSE(gs::unregister_all(*t.app));
  EXPECT_FALSE(gs::is_registered(*t.app, *gs::parse("Ctrl+K")));
}

}  // namespace
}  // namespace quillmere
