// quota_v2_login through the program's dispatcher: the order of its checks, the login's own failure text
// passed on, the removal of the draft's browser profile whatever the outcome (and a failed removal that
// changes nothing but a log line), and with Debian's Chromium under a private Xvfb a Kimi login answered
// as a credential object that the credential check accepts.
#include "quota_v2/login_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/temp_dir.hpp"
#include "quota/api_fetch.hpp"
#include "quota/model.hpp"
#include "support/scoped_env.hpp"
#include "support/http_server.hpp"
#include "support/xvfb.hpp"
#include "support/test_app.hpp"
#include "shell/commands_registry.hpp"

namespace quillmere::quota_v2::commands {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::Env;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kNoBrowser = "未找到 Chrome 或 Edge 浏览器,请先安装一个";
constexpr const char* kDraft = "0f8e7d6c-5b4a-4392-8170-6e5d4c3b2a19";

class QuotaLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::Builder builder;
    builder.invoke_handler(quillmere::shell::invoke_handler);
    t = testing::make_test_app(std::move(builder), testing::minimal_context());
    ASSERT_TRUE(t.app);
    for (const char* label : {"settings", "main"}) ASSERT_TRUE(t.app->create_window(testing::app_window(label)));
    t.app->listen("quota:progress", [this](const json& payload) { progress.push_back(payload); });
  }

  Result<nlohmann::ordered_json> login(json args, const std::string& label = "settings",
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return t.backend->call_ordered(label, "quota_v2_login", std::move(args),
                                   "quillmere://localhost/index.html?window=" + label, timeout);
  }

  fs::path profile(const std::string& draft) const {
    return dir.path() / "appdata" / "quillmere" / (std::string(kLoginProfilePrefix) + draft);
  }

  quillmere::testing::TempDir dir;
  Env env{{"PROGRAMFILES", std::nullopt},
          {"PROGRAMFILES(X86)", std::nullopt},
          {"LOCALAPPDATA", std::nullopt},
          {"APPDATA", (dir.path() / "appdata").string()}};
  testing::TestApp t;
  std::vector<json> progress;
};

TEST_F(QuotaLogin, ChecksRunInOrderAndTheFirstFailureAnswers) {
  struct Case {
    const char* what;
    json args;
    const char* label;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"window before provider", {{"draftId", "x"}, {"provider", "nope"}, {"cleanupDir", true}}, "main",
       "QUOTA_V2_WINDOW_DENIED: main"},
      {"provider compared exactly", {{"draftId", kDraft}, {"provider", "MiniMax"}, {"cleanupDir", false}}, "settings",
       "INVALID|未知厂商"},
      {"region compared exactly", {{"draftId", kDraft}, {"provider", "kimi"}, {"cleanupDir", false}, {"region", "CN"}},
       "settings", "INVALID|未知区域"},
      {"region before MiniMax", {{"draftId", "x"}, {"provider", "minimax"}, {"cleanupDir", false}, {"region", "eu"}},
       "settings", "INVALID|未知区域"},
      {"MiniMax before the draft id", {{"draftId", "x"}, {"provider", "minimax"}, {"cleanupDir", false}}, "settings",
       "INVALID|MiniMax 不支持浏览器登录"},
      {"no hyphens", {{"draftId", "0f8e7d6c5b4a43928170" "6e5d4c3b2a19"}, {"provider", "kimi"}, {"cleanupDir", false}},
       "settings", "INVALID|草稿 UUID 非法"},
      {"in braces", {{"draftId", std::string("{") + kDraft + "}"}, {"provider", "zhipu"}, {"cleanupDir", false}},
       "settings", "INVALID|草稿 UUID 非法"},
      {"one character more", {{"draftId", std::string(kDraft) + "0"}, {"provider", "deepseek"}, {"cleanupDir", false}},
       "settings", "INVALID|草稿 UUID 非法"},
      {"a non-hex digit", {{"draftId", "0f8e7d6c-5b4a-4392-8170-6e5d4c3b2a1g"}, {"provider", "kimi"}, {"cleanupDir", false}},
       "settings", "INVALID|草稿 UUID 非法"},
      {"a path in the id", {{"draftId", "../../../../../../../../../../tmp/x"}, {"provider", "kimi"}, {"cleanupDir", true}},
       "settings", "INVALID|草稿 UUID 非法"},
      {"missing argument", {{"provider", "kimi"}, {"cleanupDir", false}}, "settings",
       "invalid args `draftId` for command `quota_v2_login`: command quota_v2_login missing required key draftId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = login(c.args, c.label);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
  }
  // Decoding fails on a mistyped argument and on a region that is neither a string nor null.
  for (const json& args : {json{{"draftId", kDraft}, {"provider", "kimi"}, {"cleanupDir", "yes"}},
                           json{{"draftId", kDraft}, {"provider", "kimi"}, {"cleanupDir", true}, {"region", 1}}}) {
    auto answer = login(args);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), ::testing::StartsWith("invalid args `"));
  }
  t.backend->pump();
  EXPECT_TRUE(progress.empty());  // nothing was started
}

TEST_F(QuotaLogin, AcceptedRequestsRunTheLoginAndPassItsFailureOn) {
  const std::vector<json> accepted = {
      {{"draftId", "0F8E7D6C-5B4A-4392-8170-6E5D4C3B2A19"}, {"provider", "kimi"}, {"cleanupDir", false}},
      {{"draftId", kDraft}, {"provider", "kimi"}, {"cleanupDir", false}, {"region", "global"}},
      {{"draftId", kDraft}, {"provider", "volcengine"}, {"cleanupDir", false}, {"region", nullptr}},
      {{"draftId", kDraft}, {"provider", "deepseek"}, {"cleanupDir", true}},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& args : accepted) {
    SCOPED_TRACE(args.dump());
    auto answer = login(args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kNoBrowser);
  }
  // No directory was ever made, so the clean-up had nothing to say.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("清理登录草稿目录失败")));
  t.backend->pump_until([&] { return progress.size() >= 4; });
  EXPECT_EQ(progress, (std::vector<json>{"Kimi:查找浏览器...", "Kimi:查找浏览器...", "火山引擎:查找浏览器...",
                                         "DeepSeek:查找浏览器..."}));
}

TEST_F(QuotaLogin, TheDraftProfileGoesOnlyWhenAskedAndAFailedRemovalChangesNoAnswer) {
  // A profile kept by an earlier login with cleanupDir false.
  fs::create_directories(profile(kDraft) / "Default");
  std::ofstream(profile(kDraft) / "Default" / "Cookies") << "c";
  ASSERT_EQ(login({{"draftId", kDraft}, {"provider", "zhipu"}, {"cleanupDir", false}}).error(), kNoBrowser);
  EXPECT_TRUE(fs::exists(profile(kDraft) / "Default" / "Cookies"));
  ASSERT_EQ(login({{"draftId", kDraft}, {"provider", "zhipu"}, {"cleanupDir", true}}).error(), kNoBrowser);
  EXPECT_FALSE(fs::exists(profile(kDraft)));

  // A symbolic link in the profile's place is removed itself; what it points at stays.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep") << "k";
  fs::create_symlink(elsewhere, profile(kDraft));
  ASSERT_EQ(login({{"draftId", kDraft}, {"provider", "kimi"}, {"cleanupDir", true}}).error(), kNoBrowser);
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile(kDraft))));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));

  // A profile path the system cannot even look at: one log line, the same answer.
  fs::create_symlink("loop", dir.path() / "loop");
  Env looped{{"APPDATA", (dir.path() / "loop").string()}};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(login({{"draftId", kDraft}, {"provider", "kimi"}, {"cleanupDir", true}}).error(), kNoBrowser);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[quota_v2] 清理登录草稿目录失败（忽略，无实例指向）: "));
  EXPECT_THAT(log, HasSubstr("symbolic links"));
}

// ---- end to end with Chromium --------------------------------------------------------------------------

TEST_F(QuotaLogin, AKimiLoginAnswersTheTokenPairWithoutExpiryAndRemovesTheProfile) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  quillmere::testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  // The search finds Chromium through the Windows-style candidate under LOCALAPPDATA: a file whose name
  // holds the backslashes.
  const fs::path starter = dir.path() / "L\\Google\\Chrome\\Application\\chrome.exe";
  std::ofstream(starter) << "#!/bin/sh\nexec /usr/bin/chromium \"$@\"\n";
  fs::permissions(starter, fs::perms::owner_all);
  Env browser{{"LOCALAPPDATA", (dir.path() / "L").string()}, {"DISPLAY", xvfb.display()}};
  testing::HttpServer server([](const testing::HttpRequest&) {
    return testing::HttpReply::make(200, "OK",
                                    "<!doctype html><script>localStorage.setItem('access_token', 'a'.repeat(64));"
                                    "localStorage.setItem('refresh_token', 'r'.repeat(32));</script>",
                                    {{"Content-Type", "text/html; charset=utf-8"}});
  });
  quota::FetchSettings settings;
  settings.hosts.kimi_web = server.base_url();
  quota::set_fetch_settings(settings);

  auto answer = login({{"draftId", kDraft}, {"provider", "kimi"}, {"cleanupDir", true}, {"region", "cn"}}, "settings",
                      std::chrono::seconds(90));
  quota::set_fetch_settings({});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"accessToken":")" + std::string(64, 'a') +
                                R"(","authMethod":"browser_login","expiresAt":null,"provider":"kimi","refreshToken":")" +
                                std::string(32, 'r') + R"("})");
  EXPECT_FALSE(fs::exists(profile(kDraft)));
  // Passed back unchanged as a credential, it validates.
  auto checked = quillmere::quota::model::validate_credential(json::parse(answer->dump()));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(std::get<quillmere::quota::model::KimiBrowser>(*checked).expires_at, std::nullopt);
}

}  // namespace
}  // namespace quillmere::quota_v2::commands
