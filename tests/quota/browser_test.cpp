// The browser search, profile directory, lock clean-up and launch settings of the provider logins, and
// with Debian's Chromium under a private Xvfb the four logins end to end against local login pages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "db/temp_dir.hpp"
#include "quota/api_fetch.hpp"
#include "quota/browser_login.hpp"
#include "support/scoped_env.hpp"
#include "support/http_server.hpp"
#include "support/xvfb.hpp"
#include "support/test_app.hpp"

namespace quillmere::quota {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

constexpr const char* kNoBrowser = "未找到 Chrome 或 Edge 浏览器,请先安装一个";

Env no_browser_vars() {
  return Env{{"PROGRAMFILES", std::nullopt}, {"PROGRAMFILES(X86)", std::nullopt}, {"LOCALAPPDATA", std::nullopt}};
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> texts;
  ProgressSink sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      texts.push_back(text);
    };
  }
};

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(QuotaBrowserSearch, NoVariablesMeansNoBrowserAndOneProgressText) {
  auto env = no_browser_vars();
  Recorder recorder;
  auto result = kimi::browser_login(recorder.sink(), ".quota-browser-v2-test");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoBrowser);
  EXPECT_EQ(recorder.texts, std::vector<std::string>{"Kimi:查找浏览器..."});
  EXPECT_EQ(volcengine::browser_login(recorder.sink(), "x").error(), kNoBrowser);
  EXPECT_EQ(recorder.texts.back(), "火山引擎:查找浏览器...");
  EXPECT_EQ(browser::browser_candidates().size(), 4u);  // only the fixed entries
}

TEST(QuotaBrowserSearch, CandidateOrderAndWhatCountsAsFound) {
  quillmere::testing::TempDir dir;
  const std::string base = dir.path().string();
  auto env = Env{{"PROGRAMFILES", base + "/pf"}, {"PROGRAMFILES(X86)", "\xff\xfe"}, {"LOCALAPPDATA", base + "/local"}};
  const auto candidates = browser::browser_candidates();
  ASSERT_EQ(candidates.size(), 7u);  // the value that is not UTF-8 counts as unset
  EXPECT_EQ(candidates[0], base + "/pf\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(candidates[1], base + "/local\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(candidates[2], base + "/pf\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(candidates[3], "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_FALSE(browser::find_chrome_or_edge());
  // Edge under PROGRAMFILES loses to Chrome under LOCALAPPDATA; a directory counts as found.
  touch(candidates[2]);
  EXPECT_EQ(browser::find_chrome_or_edge(), fs::path(candidates[2]));
  fs::create_directories(candidates[1]);
  EXPECT_EQ(browser::find_chrome_or_edge(), fs::path(candidates[1]));
}

TEST(QuotaBrowserSearch, AFoundEntryThatCannotRunFailsTheLaunch) {
  quillmere::testing::TempDir dir;
  const std::string local = (dir.path() / "L").string();
  fs::create_directories(local + "\\Google\\Chrome\\Application\\chrome.exe");  // a directory: found, not runnable
  auto env = Env{{"PROGRAMFILES", std::nullopt}, {"PROGRAMFILES(X86)", std::nullopt}, {"LOCALAPPDATA", local},
                 {"APPDATA", (dir.path() / "appdata").string()}};
  Recorder recorder;
  auto result = zhipu::browser_login(recorder.sink(), ".quota-browser-v2-x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("启动浏览器失败: ")) << result.error();
  EXPECT_EQ(recorder.texts, (std::vector<std::string>{"智谱:查找浏览器...", "智谱:已找到浏览器", "智谱:启动浏览器..."}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "appdata" / "quillmere" / ".quota-browser-v2-x"));
}

TEST(QuotaBrowserProfile, DirectoryLocksAndLaunchSettings) {
  quillmere::testing::TempDir dir;
  {
    auto env = Env{{"APPDATA", std::nullopt}};
    EXPECT_EQ(browser::profile_dir(".quota-browser-v2-abc"), fs::path("..quota-browser-v2-abc"));
  }
  {
    auto env = Env{{"APPDATA", "\xc0\xaf"}};
    EXPECT_EQ(browser::profile_dir(".quota-browser-v2-abc"), fs::path("..quota-browser-v2-abc"));
  }
  auto env = Env{{"APPDATA", dir.path().string()}};
  const fs::path profile = browser::profile_dir(".quota-browser-v2-abc");
  EXPECT_EQ(profile, dir.path() / "quillmere" / ".quota-browser-v2-abc");
  browser::remove_profile_locks(profile);  // not there yet: no report, nothing made
  EXPECT_FALSE(fs::exists(profile));
  browser::create_profile_dir(profile);
  struct stat info;
  ASSERT_EQ(stat(profile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(profile.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  touch(dir.path() / "target");
  fs::create_symlink(dir.path() / "target", profile / "SingletonLock");
  touch(profile / "SingletonCookie");
  touch(profile / "Preferences");
  browser::remove_profile_locks(profile);
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "SingletonLock")));
  EXPECT_FALSE(fs::exists(profile / "SingletonCookie"));
  EXPECT_TRUE(fs::exists(dir.path() / "target"));
  EXPECT_TRUE(fs::exists(profile / "Preferences"));

  const auto options = browser::launch_options("/bin/browser", profile, "900,700");
  std::vector<std::string> expected;
  if (geteuid() == 0) expected = {"--no-sandbox", "--disable-setuid-sandbox"};
  for (const char* s : {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check",
                        "--window-size=900,700"}) {
    expected.emplace_back(s);
  }
  EXPECT_EQ(options.extra_switches, expected);
  EXPECT_FALSE(options.headless);
  EXPECT_EQ(options.idle_timeout, 30s);
  const auto defaults = devtools::default_switches(options);
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "--remote-debugging-pipe"), defaults.end());
  EXPECT_NE(std::find(defaults.begin(), defaults.end(), "--disable-gpu"), defaults.end());
  for (const auto& s : defaults) EXPECT_EQ(s.find("--remote-debugging-port"), std::string::npos);
}

TEST(QuotaProgress, TextsGoOutAsQuotaProgressEvents) {
  auto t = quillmere::testing::make_test_app();
  std::vector<nlohmann::json> heard;
  t.app->listen("quota:progress", [&](const nlohmann::json& payload) { heard.push_back(payload); });
  progress_to(*t.app)("Kimi:查找浏览器...");
  t.backend->pump();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], nlohmann::json("Kimi:查找浏览器..."));
}

// ---- end to end with Chromium --------------------------------------------------------------------------

// Is any process still running with `needle` on its command line?
bool process_with_argument(const std::string& needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

HttpReply page(std::string script) {
  return HttpReply::make(200, "OK", "<!doctype html><title>login</title><script>" + script + "</script>",
                         {{"Content-Type", "text/html; charset=utf-8"}});
}

HttpReply json(std::string body) { return HttpReply::make(200, "OK", std::move(body), {{"Content-Type", "application/json"}}); }

class QuotaBrowserLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    xvfb_ = std::make_unique<quillmere::testing::Xvfb>();
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
    // The search finds Chromium through the Windows-style candidate under LOCALAPPDATA: a file whose name
    // holds the backslashes.
    const fs::path local = dir_.path() / "L";
    const fs::path starter = dir_.path() / "L\\Google\\Chrome\\Application\\chrome.exe";
    std::ofstream(starter) << "#!/bin/sh\nexec /usr/bin/chromium \"$@\"\n";
    fs::permissions(starter, fs::perms::owner_all);
    env_.reset(new Env{{"PROGRAMFILES", std::nullopt},
                                     {"PROGRAMFILES(X86)", std::nullopt},
                                     {"LOCALAPPDATA", local.string()},
                                     {"APPDATA", (dir_.path() / "appdata").string()},
                                     {"DISPLAY", xvfb_->display()}});
  }
  void TearDown() override {
    env_.reset();
    set_fetch_settings({});
  }

  void point_hosts_at(const HttpServer& server) {
    FetchSettings s;
    s.hosts.kimi_web = s.hosts.volcengine_console = s.hosts.zhipu_open_platform = s.hosts.deepseek_platform =
        server.base_url();
    set_fetch_settings(s);
  }

  LoginTiming fast{60, 250ms, 10s};
  quillmere::testing::TempDir dir_;
  std::unique_ptr<quillmere::testing::Xvfb> xvfb_;
  std::unique_ptr<Env> env_;
};

TEST_F(QuotaBrowserLogin, KimiTokenPair) {
  HttpServer server([](const HttpRequest&) {
    return page("setTimeout(() => { localStorage.setItem('access_token', 'a'.repeat(64));"
                " localStorage.setItem('refresh_token', 'r'.repeat(32)); }, 300);");
  });
  point_hosts_at(server);
  Recorder recorder;
  auto result = kimi::browser_login(recorder.sink(), ".quota-browser-v2-kimi", fast);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->access_token, std::string(64, 'a'));
  EXPECT_EQ(result->refresh_token, std::string(32, 'r'));
  EXPECT_EQ(recorder.texts, (std::vector<std::string>{"Kimi:查找浏览器...", "Kimi:已找到浏览器", "Kimi:启动浏览器...",
                                                      "Kimi:请在浏览器窗口中完成登录(含验证码),成功后自动关闭...",
                                                      "Kimi:✓ 已获取登录凭证"}));
  const fs::path profile = dir_.path() / "appdata" / "quillmere" / ".quota-browser-v2-kimi";
  EXPECT_TRUE(fs::is_directory(profile));
  // The browser is gone; its helpers, killed last, vanish a moment later (a bounded wait, not a timing).
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = !process_with_argument(profile.string())); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone);
}

TEST_F(QuotaBrowserLogin, KimiShortTokensTimeOut) {
  HttpServer server([](const HttpRequest&) {
    return page("localStorage.setItem('access_token', 'a'.repeat(63)); localStorage.setItem('refresh_token', 'r'.repeat(32));");
  });
  point_hosts_at(server);
  Recorder recorder;
  auto result = kimi::browser_login(recorder.sink(), ".quota-browser-v2-short", {4, 200ms, 10s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Kimi:等待登录超时(3 分钟),未检测到 127.0.0.1 登录态");
  EXPECT_EQ(recorder.texts.size(), 4u);  // no failure is sent as progress
}

TEST_F(QuotaBrowserLogin, VolcengineWaitsOutTheLoginPage) {
  HttpServer server([](const HttpRequest& r) {
    if (r.target.starts_with("/login")) {
      return page("setTimeout(() => { document.cookie = 'csrfToken=tok123; path=/';"
                  " location.href = '/ark/region:ark+cn-beijing/model'; }, 1200);");
    }
    return page("if (!document.cookie.includes('csrfToken')) location.href = '/login?next=model';");
  });
  point_hosts_at(server);
  Recorder recorder;
  auto result = volcengine::browser_login(recorder.sink(), ".quota-browser-v2-volc", fast);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "csrfToken=tok123");
  EXPECT_EQ(recorder.texts.back(), "火山引擎:✓ 已获取登录凭证");
}

TEST_F(QuotaBrowserLogin, ZhipuTriesCandidatesAgainstTheQuotaEndpoint) {
  const std::string token(40, 'z');
  HttpServer server([&](const HttpRequest& r) {
    if (r.target.starts_with("/api/monitor/usage/quota/limit")) {
      return json(r.values("Authorization") == std::vector<std::string>{"Bearer " + token}
                      ? R"({"success":true,"data":{"limits":[]}})"
                      : R"({"success":false})");
    }
    return page("localStorage.setItem('x-auth-data', JSON.stringify({token: '" + token + "'}));"
                " document.cookie = 'authToken=" + token + "; path=/';");
  });
  point_hosts_at(server);
  Recorder recorder;
  auto result = zhipu::browser_login(recorder.sink(), ".quota-browser-v2-zhipu", fast);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, token);  // the bare token, though only the bearer form was accepted
  EXPECT_EQ(recorder.texts.back(), "智谱:✓ 登录成功,凭证已验证");
}

TEST_F(QuotaBrowserLogin, DeepSeekChecksTheStoredUserToken) {
  const std::string token(40, 'd');
  HttpServer server([&](const HttpRequest& r) {
    if (r.target.starts_with("/api/v0/users/get_user_summary")) {
      return json(r.values("Authorization") == std::vector<std::string>{"Bearer " + token} ? R"({"code":0})"
                                                                                          : R"({"code":40003})");
    }
    return page("localStorage.setItem('userToken', JSON.stringify({value: 'Bearer " + token + "'}));");
  });
  point_hosts_at(server);
  Recorder recorder;
  auto result = deepseek::browser_login(recorder.sink(), ".quota-browser-v2-deepseek", fast);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, token);
  EXPECT_EQ(recorder.texts.back(), "DeepSeek:✓ 登录成功,凭证已验证");
}

TEST_F(QuotaBrowserLogin, AStartPageThatCannotOpenEndsTheLogin) {
  std::string closed;
  {
    HttpServer server([](const HttpRequest&) { return page(""); });
    closed = server.base_url();
  }
  FetchSettings s;
  s.hosts.deepseek_platform = closed;
  set_fetch_settings(s);
  Recorder recorder;
  auto result = deepseek::browser_login(recorder.sink(), ".quota-browser-v2-closed", fast);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("打开 127.0.0.1 失败: net::ERR_")) << result.error();
}

}  // namespace
}  // namespace quillmere::quota
