// The hot-patch state commands and the test-mode seeding, driven through the dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "framework/headless/headless.hpp"
#include "hotpatch/protocol.hpp"
#include "hotpatch/state.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the hot-patch commands by name from the main window of a headless app and checks the
// answers against the state file, the log and the patch folders. Two sources feed the answers: the
// record on disk says which patch is applied, and the BootState held by the app says which one is
// served. Tests set them separately, through write_state and serve, because the start-up decision
// is not run here. The environment variable that turns on test mode is process-wide, so it is
// cleared before and after each test.
class HotpatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the app is built: a value of "1" inherited from the environment would move
    // the patch root to the test folder.
    unsetenv("QUILLMERE_E2E");
    framework::Builder builder;
    builder.invoke_handler(quillmere::shell::invoke_handler);
    builder.register_uri_scheme_protocol("hotpatch", handle_hotpatch_protocol);
    t = testing::make_test_app(builder, testing::minimal_context({testing::app_window("main")}));
    t.backend->fire_ready();
  }
  void TearDown() override { unsetenv("QUILLMERE_E2E"); }
  // Asked again on each call and not stored, because the answer changes when a test sets
  // QUILLMERE_E2E to "1".
  fs::path root() { return *hotpatch_root(*t.app); }
  Result<json> call(const std::string& command, json args = json::object()) {
    return t.backend->call("main", command, std::move(args));
  }
  void serve(const std::string& version) {
    // Puts the app in the state of serving this version, without looking at the disk; a test that
    // requests pages has to write "current" itself.
    auto boot = std::make_shared<BootState>();
    boot->patch_version = version;
    boot->active = true;
    t.app->manage(boot);
  }
  std::string seed_archive(const std::string& version) {
    // The archive as the seed command takes it: the sample patch zipped, then encoded as Base64
    // text.
    return testing::base64(testing::make_zip(testing::patch_entries(testing::sample_patch(version)), home.root() / "zip"));
  }

  testing::TempHome home;
  testing::TestApp t;
};

TEST_F(HotpatchCommands, AFreshProfileReportsNothingInstalled) {
  EXPECT_EQ(*call("hotpatch_state"), (json{{"shellVersion", "1.1.1"}, {"appliedVersion", nullptr}, {"pending", false},
                                           {"bannedPatchVersion", nullptr}, {"active", false}}));
  // Without a served patch the base address is an empty string, while the versions are null.
  EXPECT_EQ(*call("hotpatch_boot"), (json{{"active", false}, {"baseUrl", ""}, {"patchVersion", nullptr},
                                          {"shellVersion", "1.1.1"}, {"appliedVersion", nullptr}}));
  EXPECT_EQ(*call("hotpatch_confirm_ok"), json(nullptr));
  EXPECT_FALSE(fs::exists(root() / "state.json"));  // nothing pending: nothing written
}

TEST_F(HotpatchCommands, AnInstalledPatchIsReportedAsAppliedButNotServed) {
  ASSERT_TRUE(write_state(root(), {"1.1.1.5", true, 1, "1.1.1.3"}));
  EXPECT_EQ(*call("hotpatch_state"), (json{{"shellVersion", "1.1.1"}, {"appliedVersion", "1.1.1.5"}, {"pending", true},
                                           {"bannedPatchVersion", "1.1.1.3"}, {"active", false}}));
  // No BootState has been registered yet, so the record alone must not make the patch look served.
  EXPECT_EQ((*call("hotpatch_boot"))["patchVersion"], nullptr);
  EXPECT_EQ((*call("hotpatch_boot"))["appliedVersion"], "1.1.1.5");
  serve("1.1.1.4");
  EXPECT_EQ(*call("hotpatch_boot"), (json{{"active", true}, {"baseUrl", "http://hotpatch.localhost"},
                                          {"patchVersion", "1.1.1.4"}, {"shellVersion", "1.1.1"},
                                          {"appliedVersion", "1.1.1.5"}}));
}

TEST_F(HotpatchCommands, ConfirmationClearsPendingOnce) {
  ASSERT_TRUE(write_state(root(), {"1.1.1.5", true, 1, std::nullopt}));
  EXPECT_EQ(*call("hotpatch_confirm_ok"), json(nullptr));
  // Confirming also sets the boot counter back from 1 to 0; the applied version stays.
  EXPECT_EQ(read_state(root()), (HotpatchState{"1.1.1.5", false, 0, std::nullopt}));
  // Nothing is pending any more, so this call succeeds without a second log line.
  EXPECT_EQ(*call("hotpatch_confirm_ok"), json(nullptr));
  std::string log = testing::read_file(root() / "hotpatch.log");
  EXPECT_TRUE(log.ends_with("] 补丁页挂载确认（pending 清除）\n")) << log;
  // First and last occurrence are at the same place, so the text is there once; the check above
  // has already shown that it is there.
  EXPECT_EQ(log.find("补丁页挂载确认"), log.rfind("补丁页挂载确认"));  // logged once
}

TEST_F(HotpatchCommands, DisableQuarantinesTheServedPatchAndStopsServing) {
  testing::write_patch_dir(root() / "current", testing::sample_patch("1.1.1.5"));
  // The ban names another version, to show that disabling keeps an existing ban and does not add
  // the disabled patch to it.
  ASSERT_TRUE(write_state(root(), {"1.1.1.5", true, 1, "1.1.1.2"}));
  serve("1.1.1.5");
  // Shows that the page is served beforehand, so the 404 further down is the effect of the
  // command.
  ASSERT_EQ(t.backend->request("hotpatch://hotpatch.localhost/index.html")->status, 200);
  EXPECT_EQ(*call("hotpatch_disable"), json(nullptr));
  EXPECT_EQ(read_state(root()), (HotpatchState{std::nullopt, false, 0, "1.1.1.2"}));
  EXPECT_FALSE(fs::exists(root() / "current"));
  auto kept = testing::files_below(root() / "quarantine");
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(kept.front().starts_with("1.1.1.5-")) << kept.front();
  EXPECT_EQ(*call("hotpatch_boot"), (json{{"active", false}, {"baseUrl", ""}, {"patchVersion", nullptr},
                                          {"shellVersion", "1.1.1"}, {"appliedVersion", nullptr}}));
  EXPECT_EQ(t.backend->request("hotpatch://hotpatch.localhost/index.html")->status, 404);
  EXPECT_TRUE(testing::read_file(root() / "hotpatch.log").ends_with("] 用户回退内置版本\n"));
}

TEST_F(HotpatchCommands, AFailedWriteFailsDisableAndLeavesTheBootStateServing) {
  testing::write_patch_dir(root() / "current", testing::sample_patch("1.1.1.5"));
  ASSERT_TRUE(write_state(root(), {"1.1.1.5", true, 0, std::nullopt}));
  serve("1.1.1.5");
  // Blocks the temporary file of the state write, so the command fails at that step and not
  // earlier.
  fs::create_directories(root() / "state.json.tmp");
  auto answer = call("hotpatch_disable");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "写 state 临时文件失败: Is a directory");
  EXPECT_FALSE(fs::exists(root() / "current"));  // already set aside
  // The folder is moved first, then the record is written, and the served state is switched off
  // last. A failure in the middle therefore leaves the boot state active although the files are
  // already gone.
  EXPECT_EQ((*call("hotpatch_boot"))["active"], true);
  // The record was not rewritten and is still pending, so confirming needs a write too and meets
  // the same obstacle.
  auto confirm = call("hotpatch_confirm_ok");
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error(), "写 state 临时文件失败: Is a directory");
}

TEST_F(HotpatchCommands, SeedingIsForTestModeOnly) {
  // Test mode wants exactly "1"; words and padded values do not count.
  for (const char* value : {"true", " 1", "1 "}) {
    setenv("QUILLMERE_E2E", value, 1);
    auto answer = call("hotpatch_e2e_seed", {{"version", "1.1.1.5"}, {"zipB64", ""}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "hotpatch_e2e_seed 仅限 E2E 模式");
  }
  // The variable still holds "1 " from the loop, so test mode is off, yet the answer names the
  // absent argument: arguments are read before the mode is checked.
  auto missing = call("hotpatch_e2e_seed", {{"version", "1.1.1.5"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("zipB64"), std::string::npos) << missing.error();
}

TEST_F(HotpatchCommands, ASeedInstallsIntoTheTestRootWithoutALaunchSignature) {
  setenv("QUILLMERE_E2E", "1", 1);
  const fs::path test_root = home.root() / ".local/share/com.quillmere.app/e2e/hotpatch";
  // Stops the test before anything is seeded if the root has not moved to the test folder.
  ASSERT_EQ(root(), test_root);
  // White space around the text is removed before decoding; the strict decoder alone would refuse
  // the line breaks.
  auto answer = call("hotpatch_e2e_seed", {{"version", "1.1.1.5"}, {"zipB64", "\n  " + seed_archive("1.1.1.5") + "\r\n"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  EXPECT_TRUE(fs::exists(test_root / "current/index.html"));
  EXPECT_FALSE(fs::exists(test_root / "current/patch-manifest.sig.b64"));
  EXPECT_EQ(read_state(test_root), (HotpatchState{"1.1.1.5", true, 0, std::nullopt}));
  // The ordinary patch root next to the test folder must not even be created.
  EXPECT_FALSE(fs::exists(home.root() / ".local/share/com.quillmere.app/hotpatch"));

  // Four bytes encode to eight characters ending in two fill signs. Dropping both leaves six,
  // which the strict decoder refuses.
  std::string unfilled = testing::base64("abcd");
  unfilled.pop_back();
  unfilled.pop_back();
  EXPECT_EQ(call("hotpatch_e2e_seed", {{"version", "1.1.1.5"}, {"zipB64", unfilled}}).error(),
            "zip base64 解码失败: Invalid padding");
  // Empty text decodes to zero bytes without a fault, so the failure comes one step later, when
  // the archive is opened.
  EXPECT_TRUE(call("hotpatch_e2e_seed", {{"version", "1.1.1.5"}, {"zipB64", ""}}).error().starts_with("补丁包打开失败: "));
  // The version in the call must match the manifest inside the archive; the caller's word alone is
  // not taken.
  EXPECT_EQ(call("hotpatch_e2e_seed", {{"version", "1.1.1.6"}, {"zipB64", seed_archive("1.1.1.5")}}).error(),
            "补丁清单版本 1.1.1.5 与 manifest 版本 1.1.1.6 不一致");
}

}  // namespace
}  // namespace quillmere::hotpatch
