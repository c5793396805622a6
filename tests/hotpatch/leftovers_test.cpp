// The patch root's folders are entered without following a link: a linked root, "staging", "trash" or
// "quarantine" never has the user's files deleted or a patch moved into it; and the start-up sweep
// removes what a killed install left ("staging", "trash" beside a standing "current", "state.json.tmp").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "hotpatch/commands.hpp"
#include "hotpatch/install.hpp"
#include "hotpatch/state.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/linked_folder.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;
using testing::LinkedFolder;

class PatchRootLinks : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::TestApp t = testing::make_test_app();
  fs::path root = *hotpatch_root(*t.app);
  std::string archive() { return testing::make_zip(testing::patch_entries(testing::sample_patch()), home.root() / "work"); }
};

TEST_F(PatchRootLinks, ALinkedRootIsRefusedByEveryOperation) {
  LinkedFolder user(root, home.root() / "user",
                    {{"staging/index.html", "user"}, {"trash/a.txt", "user"}, {"current/index.html", "user"},
                     {"state.json.tmp", "user"}, {"state.json", "user"}, {"hotpatch.log.old", "user"}});
  ::testing::internal::CaptureStderr();
  auto installed = install_patch_archive(*t.app, "1.1.1.5", std::nullopt, archive());
  remove_install_leftovers(*t.app);
  HotpatchState state;
  quarantine_current(*t.app, root, state, "test");
  append_log(*t.app, "a line");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("[hotpatch] 目录是符号链接，已拒绝并跳过"));
  EXPECT_THAT(write_state(root, {}).error(), ::testing::HasSubstr("目录是符号链接"));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "热更目录不可用（不跟随符号链接）");
  EXPECT_EQ(user.listing(), user.before());
}

TEST_F(PatchRootLinks, LinkedFoldersInTheRootGoAsLinksAndNothingMovesIntoThem) {
  fs::create_directories(root);
  LinkedFolder staging(root / "staging", home.root() / "user-staging", {{"index.html", "user"}});
  LinkedFolder trash(root / "trash", home.root() / "user-trash", {{"old.txt", "user"}});
  ASSERT_TRUE(install_patch_archive(*t.app, "1.1.1.5", std::nullopt, archive()));
  ASSERT_TRUE(fs::is_directory(root / "current"));
  EXPECT_EQ(staging.listing(), staging.before());
  EXPECT_EQ(trash.listing(), trash.before());

  LinkedFolder quarantine(root / "quarantine", home.root() / "user-quarantine", {{"kept.txt", "user"}});
  HotpatchState state;
  state.applied_version = "1.1.1.5";
  quarantine_current(*t.app, root, state, "test");
  EXPECT_TRUE(fs::is_directory(root / "current")) << "the patch stays where it was";
  EXPECT_EQ(state.applied_version, "1.1.1.5");
  EXPECT_EQ(quarantine.listing(), quarantine.before());
}

// A kill during an install leaves these; the next start removes them, but keeps "trash" when it holds
// the only copy of the old patch.
TEST_F(PatchRootLinks, StartSweepRemovesAKilledInstallsLeftovers) {
  testing::write_patch_dir(root / "current", testing::sample_patch("1.1.1.5"));
  testing::write_patch_dir(root / "staging", testing::sample_patch("1.1.1.6"));
  testing::write_patch_dir(root / "trash", testing::sample_patch("1.1.1.4"));
  testing::write_file(root / "state.json.tmp", "{\"applied");
  testing::write_file(root / "state.json", "{}");
  remove_install_leftovers(*t.app);
  for (auto name : {"staging", "trash", "state.json.tmp"}) EXPECT_FALSE(fs::exists(root / name)) << name;
  EXPECT_EQ(testing::files_below(root / "current").size(), 3u);
  EXPECT_TRUE(fs::exists(root / "state.json"));
  EXPECT_THAT(testing::read_file(root / "hotpatch.log"), ::testing::HasSubstr("已清理中断安装留下的 staging"));

  fs::rename(root / "current", root / "trash");
  testing::write_patch_dir(root / "staging", testing::sample_patch("1.1.1.6"));
  remove_install_leftovers(*t.app);
  EXPECT_FALSE(fs::exists(root / "staging"));
  EXPECT_EQ(testing::files_below(root / "trash").size(), 3u) << "the old patch is all there is";
}

// A confirmation that starts while the sweep stands just before removing "state.json.tmp" cannot write
// its record until the sweep is done, so the sweep never takes the confirmation's temporary and the
// confirmation is kept (once it answered that the temporary was missing and stayed pending).
TEST_F(PatchRootLinks, AConfirmationDuringTheSweepIsKept) {
  testing::write_patch_dir(root / "current", testing::sample_patch("1.1.1.5"));
  ASSERT_TRUE(write_state(root, HotpatchState{"1.1.1.5", true, 1, std::nullopt}));
  testing::write_file(root / "state.json.tmp", "{\"applied");  // what a killed write left
  Coordination& shared = coordination(*t.app);
  std::future<Status> confirmed;
  bool state_lock_free = true;
  shared.before_leftover_removal = [&] {
    std::thread probe([&] {
      state_lock_free = shared.state.try_lock();
      if (state_lock_free) shared.state.unlock();
    });
    probe.join();
    confirmed = std::async(std::launch::async, [&] { return hotpatch_confirm_ok(*t.app); });
  };
  remove_install_leftovers(*t.app);
  shared.before_leftover_removal = nullptr;
  ASSERT_TRUE(confirmed.valid());
  auto answer = confirmed.get();
  EXPECT_FALSE(state_lock_free) << "a record write could start between the sweep's look and its removal";
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_state(root), (HotpatchState{"1.1.1.5", false, 0, std::nullopt}));
  EXPECT_FALSE(fs::exists(root / "state.json.tmp"));
}

}  // namespace
}  // namespace quillmere::hotpatch
