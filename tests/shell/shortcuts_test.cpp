// The shell's global shortcuts through the dispatcher and the facility on the headless backend: the
// user's shortcuts, the island summon key, suspension for recording, and what a press does.
#include "shell/shortcuts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/shell_app.hpp"
#include "shell/tray.hpp"

namespace quillmere {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace gs = framework::global_shortcuts;

// Sends shortcut commands and key presses to the shell on a headless backend that records which
// combinations are held, then checks window calls, events, log lines and the shared state. Three
// kinds of key are in play: the fixed Ctrl+Shift+T, the island key recorded in the state, and the
// user's list, which is replaced as a whole. The fixture registers the states, opens a visible
// main window and claims the fixed key, so a test starts with that key held. Commands go by name
// through the dispatcher with JSON arguments, while presses go through the backend to the handler
// of the claimed key.
class Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app and the fixture share this object, so tests can read what a command recorded and
    // poison its locks by hand.
    app().manage(state);
    app().manage(std::make_shared<quillmere::shell::tray::TrayMenuState>(false));
    main = shell.open("main", true, {"shortcut-quick-add", "shortcut-voice"});
    ASSERT_NE(main, nullptr);
    quillmere::shell::shortcuts::register_fixed_shortcut(app());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // fixed key.
    ASSERT_TRUE(backend().grabs.contains("Ctrl+Shift+T"));
  }

  framework::App& app() { return shell.app(); }
  framework::headless::HeadlessBackend& backend() { return shell.backend(); }
  // Takes raw JSON so that a test can pass null, which clears the key, as well as text.
  Result<json> island(json shortcut) { return shell.call("island_register_shortcut", {{"shortcut", shortcut}}); }
  Result<json> recording(bool on) { return shell.call("shortcuts_set_recording", {{"recording", on}}); }
  // The pairs are passed on unchecked, which lets a test send malformed lists.
  Result<json> user_shortcuts(json pairs) { return shell.call("register_shortcuts", {{"shortcuts", pairs}}); }
  // Reads the recorded flag, not the visibility of a window.
  bool island_shown() { return quillmere::shell::tray::read_island_toggle_state(*app().state<quillmere::shell::tray::TrayMenuState>()); }

  testing::TempHome home;
  testing::ShellApp shell;
  std::shared_ptr<quillmere::shell::shortcuts::IslandWindowState> state = std::make_shared<quillmere::shell::shortcuts::IslandWindowState>();
  framework::headless::HeadlessWindow* main = nullptr;
};

TEST_F(Shortcuts, FixedKeyRaisesMainAndTellsEveryWindow) {
  auto* settings = shell.open("settings", false, {"shortcut-quick-add"});
  // Hidden and minimised at once, so that each of the three calls expected below has something to
  // do.
  main->minimized = true;
  main->visible = false;
  main->calls.clear();
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Shift+T"));
  EXPECT_THAT(main->calls, ElementsAre("unminimize", "show", "set_focus"));
  EXPECT_THAT(shell.events("main"), ElementsAre("shortcut-quick-add null"));
  EXPECT_THAT(shell.events("settings"), ElementsAre("shortcut-quick-add null"));
  // Only main is raised; another window hears the event and stays hidden.
  EXPECT_FALSE(settings->visible);

  // Without `main` the event is still sent.
  main->close();
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Shift+T"));
  // Events pile up over the test, so the second press shows as a second entry.
  EXPECT_THAT(shell.events("settings"), ElementsAre("shortcut-quick-add null", "shortcut-quick-add null"));
}

TEST_F(Shortcuts, RegisterShortcutsReplacesTheSetAndAnswersTheFailedPairs) {
  // The island key and a first user key are claimed beforehand, to show that the rebuild keeps the
  // one and drops the other.
  ASSERT_TRUE(island("Alt+K"));
  ASSERT_TRUE(user_shortcuts(json::array({json::array({"voice", "Ctrl+Alt+V"})})));
  backend().taken_shortcuts.insert("Ctrl+Alt+X");
  ::testing::internal::CaptureStderr();
  // Names are matched exactly, so the leading blank makes " quick_add" unknown. The blank
  // combination mixes ASCII spaces with U+3000, so a trim that knew only ASCII would not skip it.
  auto answer = user_shortcuts(json::array({
      json::array({"quick_add", "Ctrl+Alt+Q"}),
      json::array({"voice", " \u3000 "}),              // skipped, not reported
      json::array({"toggle_window", "Ctrl+Alt+X"}),     // held by another program
      json::array({" quick_add", "Ctrl+Alt+Z"}),        // unknown name: claimed, does nothing
      json::array({"voice", "Ctrl+NotAKey"}),           // the facility cannot read it
  }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  // Pairs that fail do not fail the command: it answers them in the order given and claims the
  // others.
  EXPECT_EQ(*answer, json::array({json::array({"toggle_window", "Ctrl+Alt+X"}), json::array({"voice", "Ctrl+NotAKey"})}));
  EXPECT_EQ(err,
            "[shortcut] failed to register Ctrl+Alt+X for toggle_window: Ctrl+Alt+X is already taken by another program\n"
            "[shortcut] failed to register Ctrl+NotAKey for voice: unrecognised shortcut \"Ctrl+NotAKey\": \"NotAKey\" "
            "is not a key name\n");
  // The former user shortcut is gone; the fixed key is back, and so is the recorded island key.
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Alt+K", "Ctrl+Alt+Q", "Ctrl+Alt+Z", "Ctrl+Shift+T"}));
  EXPECT_EQ(state->island_shortcut, "Alt+K");

  main->calls.clear();
  // The press is delivered because the key is claimed; the unknown name then leads to no action.
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Alt+Z"));
  EXPECT_TRUE(main->calls.empty());
  EXPECT_TRUE(shell.events("main").empty());
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Alt+Q"));
  EXPECT_THAT(shell.events("main"), ElementsAre("shortcut-quick-add null"));
}

TEST_F(Shortcuts, AnEmptyListKeepsOnlyTheFixedKeyAndTheIslandKey) {
  ASSERT_TRUE(user_shortcuts(json::array({json::array({"voice", "Ctrl+Alt+V"})})));
  // Claimed directly at the facility. The rebuild releases every key held there, not just the
  // user's, so this one goes too and nothing claims it again.
  ASSERT_TRUE(gs::register_shortcut(app(), "Ctrl+Alt+P", [](auto&&...) {}));  // another module's key
  auto answer = user_shortcuts(json::array());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::array());
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Ctrl+Shift+T"}));

  // The island key recorded before is claimed again by the next rebuild and stays usable.
  ASSERT_TRUE(island("Ctrl+Alt+I"));
  ASSERT_TRUE(user_shortcuts(json::array()));
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Ctrl+Alt+I", "Ctrl+Shift+T"}));
  // Even a failed or repeated claim could leave a trace in the log, so an equal size is the sign
  // that the facility was left alone.
  auto log_before = backend().grab_log.size();
  ASSERT_TRUE(island("Ctrl+Alt+I"));
  EXPECT_EQ(backend().grab_log.size(), log_before);  // same text: nothing is asked of the facility
}

TEST_F(Shortcuts, FailuresToClaimTheFixedOrTheIslandKeyAgainAreOnlyLogged) {
  ASSERT_TRUE(island("Alt+K"));
  // Marked as taken only after the first claim succeeded, so it is the claim during the rebuild
  // that fails.
  backend().taken_shortcuts.insert("Alt+K");
  ::testing::internal::CaptureStderr();
  // Letter case does not matter to the facility, so this is the fixed combination. The user's
  // pairs are claimed first, and the fixed key then finds it in use.
  auto answer = user_shortcuts(json::array({json::array({"voice", "ctrl+shift+t"})}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer);
  // The answer lists only user pairs, so the failed fixed and island keys do not appear in it.
  EXPECT_EQ(*answer, json::array());
  EXPECT_EQ(err,
            "[shortcut] 补注册默认 Ctrl+Shift+T 失败: Ctrl+Shift+T is already registered\n"
            "[shortcut] 补注册岛呼出键 Alt+K 失败: Alt+K is already taken by another program\n");
  // The user's pair holds the combination now.
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Shift+T"));
  EXPECT_THAT(shell.events("main"), ElementsAre("shortcut-voice null"));
}

TEST_F(Shortcuts, MalformedPairsFailBeforeAnythingChanges) {
  // A copy of the whole log, to be compared once all the cases have been refused.
  const auto log_before = backend().grab_log;
  // Each case breaks the shape in another place: a pair too short, a pair too long, a combination
  // that is not text, an entry that is no pair, and an argument that is no list.
  const std::pair<json, std::string> cases[] = {
      {json::array({json::array({"voice"})}), "invalid length 1, expected a tuple of size 2"},
      {json::array({json::array({"voice", "Ctrl+K", "x"})}), "invalid length 3, expected a tuple of size 2"},
      {json::array({json::array({"voice", 5})}), "invalid type: integer `5`, expected a string"},
      {json::array({"voice"}), "invalid type: string \"voice\", expected a tuple of size 2"},
      {json("Ctrl+K"), "invalid type: string \"Ctrl+K\", expected a sequence"},
  };
  for (const auto& [pairs, reason] : cases) {
    auto answer = user_shortcuts(pairs);
    ASSERT_FALSE(answer) << pairs.dump();
    EXPECT_EQ(answer.error(), "invalid args `shortcuts` for command `register_shortcuts`: " + reason);
  }
  // The arguments are read in full before any key is released, so a bad list cannot cost the user
  // the keys already held.
  EXPECT_EQ(backend().grab_log, log_before);
}

TEST_F(Shortcuts, UserActions) {
  ASSERT_TRUE(user_shortcuts(json::array({json::array({"voice", "Alt+1"}), json::array({"toggle_window", "Alt+2"})})));
  main->calls.clear();
  ASSERT_TRUE(backend().press_shortcut("Alt+1"));
  EXPECT_THAT(main->calls, ElementsAre("unminimize", "show", "set_focus"));
  EXPECT_THAT(shell.events("main"), ElementsAre("shortcut-voice null"));

  // toggle_window: visible and not minimised hides; minimised or hidden shows and focuses; no event.
  main->calls.clear();
  ASSERT_TRUE(backend().press_shortcut("Alt+2"));
  EXPECT_THAT(main->calls, ElementsAre("hide"));
  // Main was hidden by the press before, so this one brings it back.
  ASSERT_TRUE(backend().press_shortcut("Alt+2"));
  main->minimized = true;
  ASSERT_TRUE(backend().press_shortcut("Alt+2"));
  // One call from the first press and three from each of the next two. Showing calls unminimize
  // even when the window was merely hidden, as on the second press.
  EXPECT_THAT(main->calls, ElementsAre("hide", "unminimize", "show", "set_focus", "unminimize", "show", "set_focus"));
  EXPECT_THAT(shell.events("main"), ElementsAre("shortcut-voice null"));
}

TEST_F(Shortcuts, IslandKeyIsTrimmedCheckedAndReplacedNewBeforeOld) {
  EXPECT_TRUE(island(nullptr));  // nothing set, nothing to clear
  ASSERT_TRUE(island("  Ctrl+Alt+A\t"));
  // The trimmed text is what gets recorded, so later comparisons and messages carry no stray
  // blanks.
  EXPECT_EQ(state->island_shortcut, "Ctrl+Alt+A");
  EXPECT_TRUE(backend().grabs.contains("Ctrl+Alt+A"));

  // Shift as the only modifier is turned down with the command's own message, which carries no
  // reason from the facility.
  auto refused = island("Shift+A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法识别的快捷键: Shift+A");
  refused = island(" Ctrl+Whatever ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "快捷键 Ctrl+Whatever 注册失败（可能被系统或其他程序占用）: unrecognised shortcut \"Ctrl+Whatever\": "
            "\"Whatever\" is not a key name");

  backend().grab_log.clear();
  ASSERT_TRUE(island("Ctrl+Alt+B"));
  // The new key is claimed before the old one is released, so a refused claim leaves the user with
  // a working key.
  EXPECT_THAT(backend().grab_log, ElementsAre("grab Ctrl+Alt+B", "ungrab Ctrl+Alt+A"));

  backend().taken_shortcuts.insert("Ctrl+Alt+C");
  refused = island("Ctrl+Alt+C");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "快捷键 Ctrl+Alt+C 注册失败（可能被系统或其他程序占用）: Ctrl+Alt+C is already taken by another program");
  // The refused Ctrl+Alt+C changed neither the record nor the held key.
  EXPECT_EQ(state->island_shortcut, "Ctrl+Alt+B");
  EXPECT_TRUE(backend().grabs.contains("Ctrl+Alt+B"));

  // The old key was released behind the command's back: a line, and the new key is recorded.
  ASSERT_TRUE(gs::unregister(app(), "Ctrl+Alt+B"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(island("Ctrl+Alt+D"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[island_window] 注销旧快捷键 Ctrl+Alt+B 失败: Ctrl+Alt+B is not registered\n");
  EXPECT_EQ(state->island_shortcut, "Ctrl+Alt+D");

  ASSERT_TRUE(island("   "));  // white space only clears
  EXPECT_FALSE(state->island_shortcut);
  EXPECT_FALSE(backend().grabs.contains("Ctrl+Alt+D"));
}

TEST_F(Shortcuts, RecordingSuspendsTheFixedAndIslandKeysOnly) {
  ASSERT_TRUE(island("Alt+K"));
  ASSERT_TRUE(user_shortcuts(json::array({json::array({"voice", "Alt+V"})})));
  ASSERT_TRUE(recording(true));
  // The user's own keys stay live while a shortcut is being recorded.
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Alt+V"}));
  ASSERT_TRUE(state->suspension);
  // The suspension remembers which island key it released, and the restore compares that with the
  // key recorded by then.
  EXPECT_EQ(state->suspension->island_shortcut, "Alt+K");

  // A second suspension must not release again: the keys are already out, and releasing an island
  // key that is not held is an error.
  auto log_before = backend().grab_log.size();
  ASSERT_TRUE(recording(true));  // already suspended
  EXPECT_EQ(backend().grab_log.size(), log_before);

  ASSERT_TRUE(recording(false));
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Alt+K", "Alt+V", "Ctrl+Shift+T"}));
  EXPECT_FALSE(state->suspension);
  log_before = backend().grab_log.size();
  ASSERT_TRUE(recording(false));  // not suspended
  EXPECT_EQ(backend().grab_log.size(), log_before);
}

TEST_F(Shortcuts, AnIslandKeyChangedWhileSuspendedIsNotClaimedAgainOnRestore) {
  ASSERT_TRUE(island("Alt+K"));
  ASSERT_TRUE(recording(true));
  ASSERT_TRUE(island("Alt+L"));  // claimed at once
  EXPECT_TRUE(backend().grabs.contains("Alt+L"));
  backend().grab_log.clear();
  ASSERT_TRUE(recording(false));
  // The suspension remembers Alt+K but the record now says Alt+L, so the old key is dropped. Alt+L
  // is already held and needs no claim, which leaves only the fixed key.
  EXPECT_THAT(backend().grab_log, ElementsAre("grab Ctrl+Shift+T"));
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Alt+L", "Ctrl+Shift+T"}));
}

TEST_F(Shortcuts, RestoreCountsAKeyThisProcessHoldsAsClaimed) {
  ASSERT_TRUE(island("Alt+K"));
  ASSERT_TRUE(recording(true));
  // Rebuilding the user's set during recording claims the fixed key at once; the island key stays out.
  ASSERT_TRUE(user_shortcuts(json::array()));
  // Alt+K is still recorded, but a rebuild during the suspension leaves it alone so that it cannot
  // fire while the user records.
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Ctrl+Shift+T"}));
  // The fixed key is already held by this process, and the restore takes that as success instead
  // of reporting a failed claim.
  auto restored = recording(false);
  EXPECT_TRUE(restored) << restored.error();
  EXPECT_EQ(shell.grabbed(), (std::set<std::string>{"Alt+K", "Ctrl+Shift+T"}));
}

TEST_F(Shortcuts, RestoreFailuresAreJoinedAndTheSuspensionEndsAnyway) {
  ASSERT_TRUE(island("Alt+K"));
  ASSERT_TRUE(recording(true));
  // Set after the suspension released both keys, so both claims of the restore fail.
  backend().taken_shortcuts = {"Ctrl+Shift+T", "Alt+K"};
  auto restored = recording(false);
  ASSERT_FALSE(restored);
  // The second claim is tried even though the first failed; both reasons come back as one text,
  // fixed key first.
  EXPECT_EQ(restored.error(),
            "恢复固定键 Ctrl+Shift+T 失败: Ctrl+Shift+T is already taken by another program；"
            "恢复岛呼出键 Alt+K 失败: Alt+K is already taken by another program");
  // With the suspension gone, another request to end recording has nothing to restore.
  EXPECT_FALSE(state->suspension);
}

TEST_F(Shortcuts, SuspendingFailsWhenTheIslandKeyCannotBeReleased) {
  ASSERT_TRUE(island("Alt+K"));
  // Released behind the state's back: Alt+K is still recorded but no longer held.
  ASSERT_TRUE(gs::unregister(app(), "Alt+K"));
  auto suspended = recording(true);
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error(), "挂起岛呼出键 Alt+K 失败: Alt+K is not registered");
  EXPECT_FALSE(state->suspension);
  // The failed suspension left the fixed key in place, so no key is lost without a record to
  // restore it from.
  EXPECT_TRUE(backend().grabs.contains("Ctrl+Shift+T"));

  // A fixed key that was never claimed is only logged.
  ASSERT_TRUE(island(nullptr));
  ASSERT_TRUE(gs::unregister(app(), "Ctrl+Shift+T"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recording(true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[island_window] 挂起固定键 Ctrl+Shift+T 失败（可能启动时未注册成功）: Ctrl+Shift+T is not registered\n");
  // A missing fixed key does not stop the suspension, unlike a missing island key.
  EXPECT_TRUE(state->suspension);
}

TEST_F(Shortcuts, PoisonedLocksAreRefused) {
  // The mark is set by hand, which stands for a task that failed while holding the lock.
  state->island_mutex.poisoned = true;
  auto r = island("Alt+K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  r = recording(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "岛快捷键状态锁不可用: poisoned lock: another task failed inside");
  EXPECT_FALSE(state->suspension);
  state->island_mutex.poisoned = false;
  state->suspension_mutex.poisoned = true;
  // Both directions need this lock, so ending a recording is refused as well as starting one.
  for (bool on : {true, false}) {
    r = recording(on);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "录制挂起状态锁不可用: poisoned lock: another task failed inside");
  }
  // None of the refused calls released the fixed key on its way to the error.
  EXPECT_TRUE(backend().grabs.contains("Ctrl+Shift+T"));
}

TEST_F(Shortcuts, IslandHotKeyTogglesAnExistingIslandWindowOnly) {
  ASSERT_TRUE(island("Alt+K"));
  ASSERT_TRUE(backend().press_shortcut("Alt+K"));  // no island window: nothing at all
  // Without a window the flag stays as it was, so it does not claim an island that nobody can see.
  EXPECT_FALSE(island_shown());

  auto* island_window = shell.open("dynamic-island", false, {"island-visibility-changed"});
  ASSERT_TRUE(backend().press_shortcut("Alt+K"));
  EXPECT_THAT(island_window->calls, ElementsAre("show"));  // not focused, not un-minimised
  EXPECT_TRUE(island_shown());
  ASSERT_TRUE(backend().press_shortcut("Alt+K"));
  EXPECT_THAT(island_window->calls, ElementsAre("show", "hide"));
  EXPECT_FALSE(island_shown());
  // The window listens for island-visibility-changed, yet the key sends no such event; only the
  // window and the flag change.
  EXPECT_TRUE(shell.events("dynamic-island").empty());

  // A release does nothing.
  quillmere::shell::shortcuts::on_island_shortcut(app(), *gs::parse("Alt+K"), {0, gs::ShortcutState::Released});
  EXPECT_THAT(island_window->calls, ElementsAre("show", "hide"));
}

TEST(ShortcutsWithoutState, CommandsNeedTheStateAndTheToggleSaysWhy) {
  testing::TempHome home;
  testing::ShellApp shell;
  ASSERT_TRUE(shell.open("main", true, {}));
  auto r = shell.call("shortcuts_set_recording", {{"recording", true}});
  ASSERT_FALSE(r);
  // The dispatcher refuses the call while it gathers the arguments, before the command itself
  // runs.
  EXPECT_EQ(r.error(), "invalid args `state` for command `shortcuts_set_recording`: state not registered");
  ::testing::internal::CaptureStderr();
  // Called without the dispatcher, the toggle has to notice the missing state itself; it logs a
  // line and returns.
  quillmere::shell::shortcuts::toggle_island_window(shell.app());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[island_window] 岛呼出快捷键触发但 IslandWindowState 缺失，跳过切换\n");
}

}  // namespace
}  // namespace quillmere
