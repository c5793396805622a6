// The patch root, the state file, the patch log and the quarantine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "hotpatch/state.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the object's life.
class ScopedEnv {
 public:
  // A null value removes the variable for the object's life. The name pointer is kept and not
  // copied, so it must outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again and not left behind as an empty one.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PatchRoot : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Cleared before the app below is made, so that a value from the surrounding environment cannot
  // move the root. Members are destroyed in reverse order, so the app goes before the variable is
  // restored.
  ScopedEnv e2e{"QUILLMERE_E2E", nullptr};
  testing::TestApp t = testing::make_test_app();
  // Asks the app anew on each call, so a variable changed within a test shows in the next result.
  fs::path root() const { return *hotpatch_root(*t.app); }
  std::string log() const { return testing::read_file(root() / "hotpatch.log"); }
};

TEST_F(PatchRoot, LiesInTheDataDirectoryAndMovesUnderE2eInTestMode) {
  EXPECT_EQ(root(), home.root() / ".local/share/com.quillmere.app/hotpatch");
  {
    // The XDG rules require an absolute path here, so a relative value is ignored and the default
    // under the home directory applies.
    ScopedEnv relative("XDG_DATA_HOME", "relative/dir");
    EXPECT_EQ(root(), home.root() / ".local/share/com.quillmere.app/hotpatch");
  }
  {
    ScopedEnv on("QUILLMERE_E2E", "1");
    EXPECT_EQ(root(), home.root() / ".local/share/com.quillmere.app/e2e/hotpatch");
  }
  {
    // Only the exact text "1" turns test mode on.
    ScopedEnv other("QUILLMERE_E2E", "true");
    EXPECT_EQ(root(), home.root() / ".local/share/com.quillmere.app/hotpatch");
  }
  EXPECT_FALSE(fs::exists(root()));  // resolving creates nothing
}

// One bad field discards the good ones too: a valid applied_version next to a count of -1 gives
// the defaults, not a record with the version kept. Missing fields, null versions and unknown keys
// are accepted.
TEST(StateFile, ReadsLenientlyAndFallsBackToDefaultsAsAWhole) {
  const HotpatchState full{"1.1.1.5", true, 1, "1.1.1.4"};
  struct Case {
    std::string text;
    HotpatchState expected;
  };
  // The count must be an unsigned 32-bit integer: 4294967295 is read, while 4294967296 and 1.0 are
  // refused. An array with the values in field order reads like the object. A repeated key or text
  // after the object makes the whole record fall back.
  const Case cases[] = {
      {"{}", {}},
      {R"({"applied_version":"1.1.1.5","pending":true,"boot_count_since_confirm":1,"banned_patch_version":"1.1.1.4"})", full},
      {R"({"pending":true,"extra":{"x":[1,2]}})", {std::nullopt, true, 0, std::nullopt}},
      {R"({"applied_version":null,"pending":false,"boot_count_since_confirm":4294967295})", {std::nullopt, false, 4294967295u, std::nullopt}},
      {R"(["1.1.1.5",true,1,"1.1.1.4"])", full},
      {R"({"applied_version":"1.1.1.5","boot_count_since_confirm":-1})", {}},
      {R"({"applied_version":"1.1.1.5","boot_count_since_confirm":4294967296})", {}},
      {R"({"applied_version":"1.1.1.5","boot_count_since_confirm":1.0})", {}},
      {R"({"applied_version":"1.1.1.5","applied_version":"1.1.1.6"})", {}},
      {R"({"applied_version":"1.1.1.5","pending":"yes"})", {}},
      {R"({"applied_version":"1.1.1.5"} {})", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_state(c.text), c.expected) << c.text;
}

TEST_F(PatchRoot, WritesOneCompactObjectInKeyOrderAndReadsItBack) {
  ASSERT_TRUE(write_state(root(), {"1.1.1.5", true, 0, std::nullopt}));
  EXPECT_EQ(testing::read_file(root() / "state.json"),
            R"({"applied_version":"1.1.1.5","pending":true,"boot_count_since_confirm":0,"banned_patch_version":null})");
  // The record goes through this temporary file, which must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(root() / "state.json.tmp"));
  EXPECT_EQ(read_state(root()), (HotpatchState{"1.1.1.5", true, 0, std::nullopt}));
  // A key the record does not know is lost at the next write.
  testing::write_file(root() / "state.json", R"({"pending":true,"later":1})");
  ASSERT_TRUE(write_state(root(), read_state(root())));
  EXPECT_EQ(testing::read_file(root() / "state.json"),
            R"({"applied_version":null,"pending":true,"boot_count_since_confirm":0,"banned_patch_version":null})");
}

TEST_F(PatchRoot, AStateFileWithTextThatIsNotUtf8ReadsAsDamagedAndTheNextWriteReplacesIt) {
  // Such a record once made every later write fail, so the crash guard's count and ban were never stored.
  fs::create_directories(root());
  // The byte 0xDA opens a two-byte UTF-8 sequence, but a quote follows it, so the text is invalid.
  // "pending" is lost together with the version.
  testing::write_file(root() / "state.json", "{\"applied_version\":\"\xda\",\"pending\":true}");
  HotpatchState state = read_state(root());
  EXPECT_EQ(state, HotpatchState{});
  state.boot_count_since_confirm = 1;
  state.banned_patch_version = "1.1.1.5";
  auto written = write_state(root(), state);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(testing::read_file(root() / "state.json"),
            R"({"applied_version":null,"pending":false,"boot_count_since_confirm":1,"banned_patch_version":"1.1.1.5"})");
  EXPECT_EQ(read_state(root()), state);
  // A record holding such bytes in memory is written as it is, never throwing.
  ASSERT_TRUE(write_state(root(), {"1.1.1.\xda", false, 0, std::nullopt}));
  EXPECT_EQ(testing::read_file(root() / "state.json"),
            "{\"applied_version\":\"1.1.1.\xda\",\"pending\":false,\"boot_count_since_confirm\":0,\"banned_patch_version\":null}");
  // The raw byte reached the file, so reading it back falls to the defaults just like the damaged
  // file above.
  EXPECT_EQ(read_state(root()), HotpatchState{});
}

TEST_F(PatchRoot, AFailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(write_state(root(), {"1.1.1.5", true, 0, std::nullopt}));
  // A folder at the temporary file's path makes opening it fail, before state.json itself is
  // touched.
  fs::create_directories(root() / "state.json.tmp");
  auto written = write_state(root(), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "写 state 临时文件失败: Is a directory");
  EXPECT_EQ(read_state(root()).applied_version, "1.1.1.5");

  testing::write_file(home.root() / "blocker", "a file where the root's parent should be");
  // The parent is a regular file, so the root folder cannot be created and the write fails at an
  // earlier step with a different text.
  auto blocked = write_state(home.root() / "blocker" / "hotpatch", {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建热更目录失败: ")) << blocked.error();
}

TEST_F(PatchRoot, TheLogRotatesOnlyAbove512KiB) {
  fs::create_directories(root());
  // 524288 is 512 * 1024, exactly the limit, and does not rotate yet. The size is checked before
  // the line is added, so "kept" takes the file past the limit and the next call rotates it.
  testing::write_file(root() / "hotpatch.log", std::string(524288, 'a'));
  append_log(*t.app, "kept");
  EXPECT_FALSE(fs::exists(root() / "hotpatch.log.old"));
  EXPECT_TRUE(log().ends_with("] kept\n"));
  // Rotation must replace an older log already there; the check below finds the "aaaa" text in its
  // place.
  testing::write_file(root() / "hotpatch.log.old", "older");
  append_log(*t.app, "rotated");
  const std::string old = testing::read_file(root() / "hotpatch.log.old");
  EXPECT_TRUE(old.starts_with("aaaa") && old.ends_with("] kept\n"));
  const std::string line = log();
  // The time itself varies, so only the length and a few fixed positions are compared. The bracket
  // is at 0 and the date and time fill 1 to 19, which puts "]" at 20.
  ASSERT_EQ(line.size(), std::string("[2024-01-01 00:00:00] rotated\n").size()) << line;
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[5], '-');
  EXPECT_EQ(line.substr(20), "] rotated\n");
}

TEST_F(PatchRoot, QuarantineMovesCurrentAndClearsTheMatchingAppliedVersion) {
  testing::write_patch_dir(root() / "current", testing::sample_patch("1.1.1.5"));
  HotpatchState state{"1.1.1.5", true, 1, std::nullopt};
  quarantine_current(*t.app, root(), state, "测试原因");
  EXPECT_FALSE(fs::exists(root() / "current"));
  // Only the applied version is cleared, through the caller's object; pending and the count keep
  // their values.
  EXPECT_EQ(state, (HotpatchState{std::nullopt, true, 1, std::nullopt}));
  auto moved = testing::files_below(root() / "quarantine");
  ASSERT_FALSE(moved.empty());
  // The listed paths are relative to the quarantine folder, so the part before the first slash is
  // the folder made for this patch.
  const std::string dir = moved.front().substr(0, moved.front().find('/'));
  EXPECT_TRUE(dir.starts_with("1.1.1.5-")) << dir;
  // The name is the version, a dash and a stamp of eight date digits, a dash and six time digits.
  EXPECT_EQ(dir.size(), std::string("1.1.1.5-20240101-000000").size());
  EXPECT_NE(log().find("补丁已隔离(测试原因): 1.1.1.5 -> " + (root() / "quarantine" / dir).string() + "\n"),
            std::string::npos)
      << log();
}

TEST_F(PatchRoot, QuarantineOfAPatchWithoutManifestIsUnknownAndKeepsTheAppliedVersion) {
  // Without a manifest the version cannot be read. The folder is named "unknown-", and as nothing
  // matches the applied version, that stays in the record.
  testing::write_file(root() / "current" / "index.html", "x");
  HotpatchState state{"1.1.1.5", false, 0, std::nullopt};
  quarantine_current(*t.app, root(), state, "r");
  EXPECT_EQ(state.applied_version, "1.1.1.5");
  auto moved = testing::files_below(root() / "quarantine");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved.front().starts_with("unknown-")) << moved.front();
}

TEST_F(PatchRoot, NothingHappensWithoutCurrentOrWhenTheMoveFails) {
  HotpatchState state{"1.1.1.5", true, 0, std::nullopt};
  // There is no "current" folder yet, so the call must leave neither a log nor an empty quarantine
  // folder behind.
  quarantine_current(*t.app, root(), state, "r");
  EXPECT_FALSE(fs::exists(root() / "hotpatch.log"));
  EXPECT_FALSE(fs::exists(root() / "quarantine"));

  // The target exists and is not empty (the same version set aside within the same second): the patch
  // stays, nothing is logged.
  testing::write_patch_dir(root() / "current", testing::sample_patch("1.1.1.5"));
  const std::time_t now = std::time(nullptr);
  // The second in which the move will happen is not known beforehand, so the names from one second
  // before to five seconds after are all taken.
  for (std::time_t t = now - 1; t <= now + 5; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // The file inside matters: a rename onto an empty folder would succeed on POSIX, while a
    // folder with content makes it fail.
    testing::write_file(root() / "quarantine" / (std::string("1.1.1.5-") + stamp) / "taken", "x");
  }
  quarantine_current(*t.app, root(), state, "r");
  EXPECT_TRUE(fs::exists(root() / "current" / "index.html"));
  // The version may be cleared only after a successful move, or the record would deny a patch that
  // is still in "current".
  EXPECT_EQ(state.applied_version, "1.1.1.5");
  EXPECT_FALSE(fs::exists(root() / "hotpatch.log"));
}

TEST_F(PatchRoot, BootSnapshotReadsAsInactiveUntilRegistered) {
  // With no state registered the snapshot gives an inactive default and does not fail, so hooks
  // can ask at any time.
  EXPECT_FALSE(boot_state_snapshot(*t.app).active);
  auto boot = std::make_shared<BootState>();
  boot->patch_version = "1.1.1.5";
  boot->active = true;
  t.app->manage(boot);
  auto snapshot = boot_state_snapshot(*t.app);
  EXPECT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.patch_version, "1.1.1.5");
}

}  // namespace
}  // namespace quillmere::hotpatch
