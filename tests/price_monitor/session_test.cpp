// The shop session windows on the headless backend: window settings and start pages, the test origin,
// finding versus building, showing and hiding, the navigation script with its task, and the probe.
#include "price_monitor/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "config/window_labels.hpp"
#include "price_monitor/session_fixture.hpp"
#include "price_monitor/session_side.hpp"

namespace pm = quillmere::price_monitor;
namespace ss = quillmere::price_monitor::session;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Sets or clears one environment variable for the object's life.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SessionPages, TestOriginOnlyInTestMode) {
  const struct {
    const char* e2e;
    const char* origin;
    const char* jd_cart;
    const char* tb_login;
  } cases[] = {
      {"1", "http://127.0.0.1:8765", "http://127.0.0.1:8765/cart.html", "http://127.0.0.1:8765/tb-login.html"},
      {"1", "http://127.0.0.1:8765/", "http://127.0.0.1:8765//cart.html", "http://127.0.0.1:8765//tb-login.html"},
      {"1", nullptr, "https://cart.jd.com/cart_index", "https://login.taobao.com/member/login.jhtml"},
      {"true", "http://127.0.0.1:8765", "https://cart.jd.com/cart_index", "https://login.taobao.com/member/login.jhtml"},
      {"11", "http://127.0.0.1:8765", "https://cart.jd.com/cart_index", "https://login.taobao.com/member/login.jhtml"},
      {"1 ", "http://127.0.0.1:8765", "https://cart.jd.com/cart_index", "https://login.taobao.com/member/login.jhtml"},
  };
  for (const auto& c : cases) {
    EnvVar e2e("QUILLMERE_E2E", c.e2e);
    EnvVar origin("QUILLMERE_PRICE_E2E_ORIGIN", c.origin);
    SCOPED_TRACE(std::string(c.e2e) + " " + (c.origin ? c.origin : "-"));
    EXPECT_EQ(ss::cart_url("jd"), c.jd_cart);
    EXPECT_EQ(ss::login_url("tb"), c.tb_login);
  }
  EXPECT_EQ(ss::cart_url("pdd"), "about:blank");
  EXPECT_EQ(ss::login_url(""), "about:blank");
  // The login pages lie on the hosts the page judgement takes for login pages; the carts do not.
  EXPECT_THAT(ss::login_url("jd"), HasSubstr("://passport."));
  EXPECT_THAT(ss::cart_url("tb"), HasSubstr("://cart.taobao.com/"));
}

// Taobao's test pages may have an origin of their own, whose host reads as Taobao's; the host rule itself is
// the same in every mode, so a Taobao test page on the loopback address still reads as JD's.
TEST(SessionPages, TaobaosOwnTestOriginMovesOnlyTaobaosTestPages) {
  const char* kLoop = "http://127.0.0.1:8765";
  const char* kTaobaoTest = "http://cart.taobao.com.localhost:8765";
  const char* kJdCart = "https://cart.jd.com/cart_index";
  const char* kTbCart = "https://cart.taobao.com/cart.htm";
  const char* kTbLogin = "https://login.taobao.com/member/login.jhtml";
  const struct {
    const char* e2e;
    const char* origin;
    const char* tb_origin;
    const char* jd_cart;
    const char* tb_cart;
    const char* tb_login;
    const char* tb_platform;  // what the host of Taobao's cart page reads as
  } cases[] = {
      {"1", kLoop, kTaobaoTest, "http://127.0.0.1:8765/cart.html", "http://cart.taobao.com.localhost:8765/tb-cart.html",
       "http://cart.taobao.com.localhost:8765/tb-login.html", "tb"},
      {"1", kLoop, nullptr, "http://127.0.0.1:8765/cart.html", "http://127.0.0.1:8765/tb-cart.html",
       "http://127.0.0.1:8765/tb-login.html", "jd"},
      {"1", kLoop, "", "http://127.0.0.1:8765/cart.html", "http://127.0.0.1:8765/tb-cart.html",
       "http://127.0.0.1:8765/tb-login.html", "jd"},
      // Beside no test origin it is not looked at, nor out of test mode.
      {"1", nullptr, kTaobaoTest, kJdCart, kTbCart, kTbLogin, "tb"},
      {"true", kLoop, kTaobaoTest, kJdCart, kTbCart, kTbLogin, "tb"},
      {nullptr, kLoop, kTaobaoTest, kJdCart, kTbCart, kTbLogin, "tb"},
  };
  for (const auto& c : cases) {
    EnvVar e2e("QUILLMERE_E2E", c.e2e);
    EnvVar origin("QUILLMERE_PRICE_E2E_ORIGIN", c.origin);
    EnvVar tb_origin("QUILLMERE_PRICE_E2E_TB_ORIGIN", c.tb_origin);
    SCOPED_TRACE(std::string(c.e2e ? c.e2e : "-") + " " + (c.origin ? c.origin : "-") + " " +
                 (c.tb_origin ? c.tb_origin : "-"));
    EXPECT_EQ(ss::cart_url("jd"), c.jd_cart);
    EXPECT_EQ(ss::cart_url("tb"), c.tb_cart);
    EXPECT_EQ(ss::login_url("tb"), c.tb_login);
    EXPECT_EQ(pm::platform_for_host(pm::page_host(ss::cart_url("jd")).value_or("")), "jd");
    EXPECT_EQ(pm::platform_for_host(pm::page_host(ss::cart_url("tb")).value_or("")), c.tb_platform);
  }
}

// The permission set grants the shop pages by these spelled-out labels, before any session window exists.
TEST(SessionPages, EachPlatformsWindowHasTheLabelThePermissionsGrant) {
  EXPECT_EQ(pm::patrol::session_window_label("jd"), quillmere::config::kPriceSessionJdWindow);
  EXPECT_EQ(pm::patrol::session_window_label("tb"), quillmere::config::kPriceSessionTbWindow);
}

TEST(SessionTasks, TaskKeysAndTheNavigationScriptKeepQuotesAndBackslashes) {
  EXPECT_EQ(ss::to_json(ss::patrol_task("p-1")).dump(), R"({"patrolId":"p-1","mode":"patrol"})");
  EXPECT_EQ(ss::to_json(ss::deep_task("d-1", "100")).dump(), R"({"patrolId":"d-1","mode":"deep","stage":1,"skuId":"100"})");

  const std::string id = "a\"b\\c</script>\n";
  const std::string url = "http://127.0.0.1/x?q=\"'\\";
  const std::string script = ss::navigation_script(ss::to_json(ss::patrol_task(id)), url);
  const auto cut = script.find(";location.href=");
  ASSERT_TRUE(script.starts_with("window.name=") && cut != std::string::npos) << script;
  // Both parts are JSON string literals: what the page reads back is what was sent.
  const auto name = json::parse(script.substr(12, cut - 12)).get<std::string>();
  EXPECT_EQ(json::parse(name)["patrolId"], id);
  EXPECT_EQ(json::parse(script.substr(cut + 15)).get<std::string>(), url);

  const std::string probe = ss::probe_script("jd", id);
  EXPECT_THAT(probe, HasSubstr(R"(patrolId:"a\"b\\c</script>\n")"));
  EXPECT_THAT(ss::collect_now_script("p\"1"), HasSubstr(R"(collectNow("p\"1"))"));
}

class SessionWindows : public quillmere::testing::SessionTest {};

TEST_F(SessionWindows, BuiltHiddenOnTheCartOrVisibleOnTheLoginPage) {
  auto hidden = ss::ensure_session_window(*t.app, "jd", false);
  ASSERT_TRUE(hidden) << hidden.error();
  auto* jd = window("jd");
  ASSERT_NE(jd, nullptr);
  const auto profile = home.root() / ".local/share/com.quillmere.app/price-monitor/jd-profile";
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  EXPECT_EQ(jd->options.data_directory, profile);
  EXPECT_EQ(jd->options.title, "羽澜 · 购物平台会话（价格监控）");
  EXPECT_EQ(jd->options.width, 780);
  EXPECT_EQ(jd->options.height, 700);
  EXPECT_TRUE(jd->options.resizable);
  EXPECT_TRUE(jd->options.decorations);
  EXPECT_FALSE(jd->options.always_on_top);
  EXPECT_FALSE(jd->visible);
  EXPECT_TRUE(jd->options.skip_taskbar);
  EXPECT_EQ(jd->options.url, ss::cart_url("jd"));

  ASSERT_TRUE(ss::ensure_session_window(*t.app, "tb", true));
  auto* tb = window("tb");
  ASSERT_NE(tb, nullptr);
  EXPECT_TRUE(tb->visible);
  EXPECT_FALSE(tb->options.skip_taskbar);
  EXPECT_EQ(tb->options.url, ss::login_url("tb"));
  EXPECT_EQ(tb->options.data_directory, profile.parent_path() / "tb-profile");

  auto refused = ss::ensure_session_window(*t.app, "pdd", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不支持的平台: pdd");
  EXPECT_FALSE(t.backend->find("price-session-pdd"));
}

TEST_F(SessionWindows, AnExistingWindowIsShownButNeverMovedOrHidden) {
  ASSERT_TRUE(ss::ensure_session_window(*t.app, "jd", false));
  auto* jd = window("jd");
  jd->calls.clear();
  jd->navigations.clear();
  // A login on a window built for a patrol shows it where it is.
  ASSERT_TRUE(ss::ensure_session_window(*t.app, "jd", true));
  EXPECT_THAT(jd->calls, ElementsAre("show", "set_focus"));
  EXPECT_TRUE(jd->navigations.empty());
  EXPECT_TRUE(jd->scripts.empty());
  // Hidden stays hidden from the taskbar; a patrol's ensure leaves a shown window shown.
  EXPECT_TRUE(jd->options.skip_taskbar);
  ASSERT_TRUE(ss::ensure_session_window(*t.app, "jd", false));
  EXPECT_TRUE(jd->visible);
  ss::hide_session_window(*t.app, "jd");
  EXPECT_FALSE(jd->visible);
}

TEST_F(SessionWindows, NavigationBuildsAHiddenWindowAndProbesNeedOne) {
  auto probe = ss::eval_probe(*t.app, "tb", "verify-1");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "会话窗口不存在");
  ss::hide_session_window(*t.app, "tb");
  EXPECT_FALSE(window("tb"));

  const auto task = ss::to_json(ss::patrol_task("patrol-1"));
  ASSERT_TRUE(ss::navigate_with_task(*t.app, "tb", "https://cart.taobao.com/cart.htm", task));
  auto* tb = window("tb");
  ASSERT_NE(tb, nullptr);
  EXPECT_FALSE(tb->visible);
  ASSERT_EQ(tb->scripts.size(), 1u);
  EXPECT_EQ(task_of(tb->scripts[0]), json::parse(R"({"patrolId":"patrol-1","mode":"patrol"})"));

  ASSERT_TRUE(ss::eval_probe(*t.app, "tb", "verify-2"));
  EXPECT_EQ(tb->scripts.back(), ss::probe_script("tb", "verify-2"));

  // The user closed it: probing fails, hiding builds nothing, and the next patrol builds it again.
  ASSERT_TRUE(t.app->window("price-session-tb")->close());
  t.backend->pump();
  EXPECT_EQ(ss::eval_probe(*t.app, "tb", "x").error(), "会话窗口不存在");
  ss::hide_session_window(*t.app, "tb");
  EXPECT_FALSE(window("tb"));
}

TEST_F(SessionWindows, AStartPageThatIsNoAddressIsRefused) {
  EnvVar e2e("QUILLMERE_E2E", "1");
  EnvVar origin("QUILLMERE_PRICE_E2E_ORIGIN", "no origin");
  auto built = ss::ensure_session_window(*t.app, "jd", false);
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error(), ::testing::StartsWith("会话起始 URL 非法: "));
  EXPECT_FALSE(window("jd"));
  // The navigation and the commands answer the same text.
  EXPECT_EQ(ss::navigate_with_task(*t.app, "jd", "https://cart.jd.com/", json::object()).error(), built.error());
  EXPECT_EQ(call("price_login", {{"platform", "jd"}}).error(), built.error());
}

TEST_F(SessionWindows, OpenSessionAndLoginBuildTheWindowThroughTheCommands) {
  ASSERT_TRUE(call("price_open_session", {{"platform", "jd"}}));
  auto* jd = window("jd");
  ASSERT_NE(jd, nullptr);
  EXPECT_TRUE(jd->visible);
  EXPECT_EQ(jd->options.url, ss::login_url("jd"));
  ASSERT_TRUE(call("price_login", {{"platform", "tb"}}));
  ASSERT_NE(window("tb"), nullptr);
  EXPECT_TRUE(window("tb")->visible);
  EXPECT_EQ((*call("price_get_state"))["sessions"][1]["windowExists"], true);
}

// The test mode's clock file moves the monitor's time on; outside test mode the file is not looked at.
TEST_F(SessionWindows, TheClockFileMovesTimeOnlyInTestMode) {
  const auto file = home.root() / "clock";
  {
    std::ofstream out(file);
    out << 3600000;
  }
  EnvVar named("QUILLMERE_PRICE_E2E_CLOCK_FILE", file.c_str());
  for (const char* mode : {"true", "1"}) {
    EnvVar e2e("QUILLMERE_E2E", mode);
    auto fresh = std::make_shared<pm::PriceMonitorState>();
    auto app = quillmere::testing::make_test_app();
    app.app->manage(fresh);
    ss::install(*app.app);
    const std::int64_t ahead = fresh->time()->now_ms() - pm::now_ms();
    SCOPED_TRACE(mode);
    if (std::string_view(mode) == "1") {
      EXPECT_NEAR(static_cast<double>(ahead), 3600000.0, 60000.0);
      // A sleep ends as soon as the moved time has reached its end.
      auto clock = fresh->time();
      auto slept = std::async(std::launch::async, [clock] { return clock->sleep_for(std::chrono::minutes(30), {}); });
      EXPECT_EQ(slept.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      {
        std::ofstream out(file);
        out << 7200000;
      }
      ASSERT_EQ(slept.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(slept.get());
    } else {
      EXPECT_NEAR(static_cast<double>(ahead), 0.0, 60000.0);
    }
  }
}

}  // namespace
