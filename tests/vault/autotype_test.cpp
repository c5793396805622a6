// Auto-type and password copy: the hot-key through the global-shortcut facility (claimed new before old,
// claimed again after a release of everything, one logged outcome per press), the window guard of
// autotype_trigger, and the checks that come before each unsupported-platform answer.
#include "vault/autotype.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/sql/instances.hpp"
#include "support/app_database.hpp"
#include "support/shell_app.hpp"
#include "vault/commands.hpp"

namespace quillmere {
namespace {

namespace gs = framework::global_shortcuts;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMaster = "Autotype-Master-5e1";

// Standard error sent into a pipe for the life of the object, so a line written by a task on another
// thread can be waited for.
class StderrPipe {
 public:
  // Buffered text is flushed to the real standard error first, so it can't turn up in the pipe.
  // Descriptor 2 itself is swapped, which also catches writes from other threads.
  StderrPipe() {
    std::fflush(stderr);
    saved_ = dup(2);
    if (pipe2(fds_, O_CLOEXEC) == 0) dup2(fds_[1], 2);
  }
  // The flush comes before the switch back, so text still buffered goes to the pipe and not to the
  // restored standard error.
  ~StderrPipe() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // The next whole line starting with `prefix` (what else the process writes meanwhile, a library's
  // warning on a busy machine say, is passed over), or empty when none arrives within `timeout_ms`.
  std::string next_line(std::string_view prefix = "[autotype]", int timeout_ms = 30000) {
    // Buffered text is used up before the next poll, because one read can bring several lines.
    // After two presses both lines may arrive in one chunk; the second call then finds its line in
    // buffer_ without waiting.
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.starts_with(prefix)) continue;
        return line;
      }
      pollfd p{fds_[0], POLLIN, 0};
      // The timeout bounds one wait, not the whole call: a line that is passed over starts it
      // afresh. The object holds a writing end itself, so a missing line shows up as a timeout and
      // not as end of file.
      if (poll(&p, 1, timeout_ms) <= 0) return {};
      char chunk[512];
      ssize_t n = read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
  std::string buffer_;
};

class Autotype : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUILLMERE_E2E");
    // The session functions take no app argument, so a key left by an earlier test in this process
    // would still count here.
    vault::lock_session();
    ASSERT_NE(shell.open("main", true, {}), nullptr);
    ASSERT_NE(shell.open("dynamic-island", true, {}), nullptr);
  }
  void TearDown() override { vault::lock_session(); }

  void open_database() {
    auto instances = std::make_shared<framework::sql::DbInstances>();
    app().manage(instances);
    auto loaded = testing::load_app_database(app(), *instances);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;
  }
  // Goes through the real commands in the order they depend on: the vault must exist before it can
  // be unlocked, and vault_save is refused while the session is locked.
  void unlock_with(const std::vector<vault::VaultEntry>& entries) {
    ASSERT_TRUE(call("vault_init", {{"masterPassword", kMaster}}));
    ASSERT_TRUE(call("vault_unlock", {{"masterPassword", kMaster}}));
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) text += ',';
      entries[i].serialize(text);
    }
    auto saved = call("vault_save", {{"entriesJson", text + "]"}});
    ASSERT_TRUE(saved) << saved.error();
  }
  static vault::VaultEntry entry(std::string id, std::string password) {
    vault::VaultEntry e;
    e.id = std::move(id);
    e.title = "t";
    e.password = std::move(password);
    return e;
  }

  Result<json> call(const std::string& command, json args = json::object(), const std::string& label = "dynamic-island") {
    return shell.call(command, std::move(args), label);
  }
  std::string error_of(const std::string& command, json args = json::object(), const std::string& label = "dynamic-island") {
    auto r = call(command, std::move(args), label);
    // A command that succeeds is recorded as a failure and answered as an empty string, which then
    // fails the caller's comparison as well.
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  Result<json> hotkey(json shortcut) { return call("autotype_register_shortcut", {{"shortcut", shortcut}}, "main"); }

  framework::App& app() { return shell.app(); }
  framework::headless::HeadlessBackend& backend() { return shell.backend(); }

  testing::TempHome home;
  testing::ShellApp shell;
  std::shared_ptr<db::Pool> pool;
};

TEST_F(Autotype, HotKeyIsTrimmedCheckedAndReplacedNewBeforeOld) {
  ASSERT_TRUE(hotkey("  Ctrl+Alt+P \t"));
  EXPECT_EQ(*quillmere::vault::autotype::hotkey_state(app())->shortcut, "Ctrl+Alt+P");
  EXPECT_EQ(backend().grab_log, std::vector<std::string>{"grab Ctrl+Alt+P"});
  ASSERT_TRUE(hotkey("Ctrl+Alt+P"));  // the same text: nothing claimed or released
  EXPECT_EQ(backend().grab_log.size(), 1u);

  for (const char* bad : {"P", "Shift+P", "Ctrl+Alt", "Ctrl+P+Q"})
    EXPECT_EQ(hotkey(bad).error(), fmt::format("无法识别的快捷键: {}", bad)) << bad;

  // The backend logs the attempt even when it refuses it, which is why Alt+F9 stands in the log
  // below without a matching ungrab.
  backend().taken_shortcuts.insert("Alt+F9");
  auto refused = hotkey("Alt+F9");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("快捷键 Alt+F9 注册失败（可能被系统或其他程序占用）: "));
  EXPECT_EQ(*quillmere::vault::autotype::hotkey_state(app())->shortcut, "Ctrl+Alt+P");
  EXPECT_TRUE(backend().grabs.contains("Ctrl+Alt+P")) << "a refused new key leaves the old one held";

  ASSERT_TRUE(hotkey("Alt+F8"));
  // The order matters: Alt+F8 is claimed while Ctrl+Alt+P is still held, and the old key is let go
  // last. Releasing first would leave no hot-key at all when the new claim is refused.
  EXPECT_EQ(backend().grab_log, (std::vector<std::string>{"grab Ctrl+Alt+P", "grab Alt+F9", "grab Alt+F8", "ungrab Ctrl+Alt+P"}));
  // Another spelling of the held combination keeps it held.
  ASSERT_TRUE(hotkey("alt+f8"));
  EXPECT_TRUE(backend().grabs.contains("Alt+F8"));
  EXPECT_EQ(*quillmere::vault::autotype::hotkey_state(app())->shortcut, "alt+f8");

  // Null clears the held key; the blank text then runs with nothing registered and must succeed as
  // well.
  for (const json& none : {json(nullptr), json("   ")}) {
    ASSERT_TRUE(hotkey(none));
    EXPECT_FALSE(quillmere::vault::autotype::hotkey_state(app())->shortcut);
  }
  EXPECT_FALSE(backend().grabs.contains("Alt+F8"));
  ASSERT_TRUE(call("autotype_register_shortcut", json::object(), "main"));
}

TEST_F(Autotype, EachPressLogsTheOutcomeLockedThenUnsupported) {
  open_database();
  ASSERT_TRUE(hotkey("Ctrl+Alt+P"));
  StderrPipe err;
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Alt+P"));
  EXPECT_EQ(err.next_line(), "[autotype] 热键触发失败: vault:locked");
  unlock_with({entry("a", "pw")});
  // Two presses before anything is read: each must log its own line, so equal outcomes aren't
  // merged into one.
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Alt+P"));
  ASSERT_TRUE(backend().press_shortcut("Ctrl+Alt+P"));
  EXPECT_EQ(err.next_line(), "[autotype] 热键触发失败: autotype:unsupported_platform");
  EXPECT_EQ(err.next_line(), "[autotype] 热键触发失败: autotype:unsupported_platform");
}

TEST_F(Autotype, AReleaseOfEveryCombinationIsFollowedByAClaimOfTheHotKey) {
  ASSERT_TRUE(hotkey("Ctrl+Alt+P"));
  // This release goes round the auto-type module, which still remembers the text of its hot-key;
  // reclaim_hotkey claims from that memory.
  ASSERT_TRUE(gs::unregister_all(app()));
  EXPECT_FALSE(backend().grabs.contains("Ctrl+Alt+P"));
  quillmere::vault::autotype::reclaim_hotkey(app());
  EXPECT_TRUE(backend().grabs.contains("Ctrl+Alt+P"));
  quillmere::vault::autotype::reclaim_hotkey(app());  // held already: nothing happens
  // One grab comes from the registration and one from the first reclaim; the second reclaim adds
  // none.
  EXPECT_EQ(std::count(backend().grab_log.begin(), backend().grab_log.end(), "grab Ctrl+Alt+P"), 2);
  // A refusal is only written down.
  ASSERT_TRUE(gs::unregister_all(app()));
  backend().taken_shortcuts.insert("Ctrl+Alt+P");
  ::testing::internal::CaptureStderr();
  quillmere::vault::autotype::reclaim_hotkey(app());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("[autotype] 重新注册热键 Ctrl+Alt+P 失败: "));
}

TEST_F(Autotype, TriggerAnswersOnlyTheIslandWindowAndNeverTypes) {
  ::testing::internal::CaptureStderr();
  // No database is open yet, so this answer shows that the window is checked before the vault is.
  EXPECT_EQ(error_of("autotype_trigger", json::object(), "main"),
            "WINDOW_DENIED: 命令 autotype_trigger 不允许由窗口 \"main\" 调用");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[autotype] autotype_trigger 拒绝窗口: main\n");
  open_database();
  EXPECT_EQ(error_of("autotype_trigger", {{"entryId", "a"}, {"delayMs", 5}}), "vault:locked");
  unlock_with({entry("a", "pw")});
  // Missing arguments and an unknown id change nothing once the vault is open: the platform answer
  // comes without a complaint about either.
  for (const json& args : {json::object(), json{{"entryId", "a"}}, json{{"entryId", "missing"}, {"delayMs", 0}}})
    EXPECT_EQ(error_of("autotype_trigger", args), "autotype:unsupported_platform") << args.dump();
}

TEST_F(Autotype, ReadinessForegroundAndCopyAnswerAfterTheirChecks) {
  EXPECT_EQ(error_of("autotype_foreground"), "autotype:unsupported_platform");
  EXPECT_EQ(error_of("autotype_ready"), "vault:tx:数据库未就绪");
  open_database();
  EXPECT_EQ(*call("autotype_ready"), false);
  EXPECT_EQ(error_of("vault_copy_password", {{"entryId", "a"}}), "vault:locked");
  // Entry "e" has an empty password, so its copy is refused for that reason before the platform
  // answer is reached.
  unlock_with({entry("a", "pw"), entry("e", "")});
  EXPECT_EQ(*call("autotype_ready", json::object(), "main"), true);
  struct Case {
    const char* id;
    const char* answer;
  };
  // The id is compared as it stands: " a" isn't trimmed to "a" and counts as unknown.
  for (const Case& c : {Case{"a", "clipboard:unsupported_platform"}, Case{"e", "vault:empty_password"},
                        Case{" a", "vault:not_found"}, Case{"zz", "vault:not_found"}})
    EXPECT_EQ(error_of("vault_copy_password", {{"entryId", c.id}}, "main"), c.answer) << c.id;
  EXPECT_EQ(error_of("autotype_foreground"), "autotype:unsupported_platform");
}

}  // namespace
}  // namespace quillmere
