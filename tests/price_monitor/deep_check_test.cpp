// The deep price check, the manual patrol command and the login watches through the dispatcher, with the
// test playing the shop pages on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "price_monitor/commands.hpp"
#include "price_monitor/patrol_run.hpp"
#include "price_monitor/session_fixture.hpp"

namespace pm = quillmere::price_monitor;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// A deep check or patrol blocks until the page answers, so start() runs it on a second thread
// while the test thread pumps messages, sends snapshots and moves the clock. Refusals come back
// without a page and can go through call() directly.
class DeepAndManual : public quillmere::testing::SessionTest {
 protected:
  // The command body on a thread of its own while this (main) thread plays the page.
  std::future<quillmere::Result<nlohmann::ordered_json>> start(const std::string& command, json args) {
    // launch::async forces a real thread; a deferred future would never become ready when polled.
    // The command and its arguments are captured by copy because the thread may outlive this call.
    return std::async(std::launch::async, [this, command, args]() -> quillmere::Result<nlohmann::ordered_json> {
      if (command == "price_deep_check")
        return pm::commands::price_deep_check(*t.app, args["platform"], args["itemId"], args["skuId"]);
      return pm::commands::price_patrol_now(*t.app, args["platform"]);
    });
  }
};

TEST_F(DeepAndManual, DeepCheckRefusals) {
  const auto ask = [&](const std::string& platform) {
    auto r = call("price_deep_check", {{"platform", platform}, {"itemId", "i"}, {"skuId", "s"}});
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(ask("pdd"), "不支持的平台: pdd");
  {
    // The lock is held for this block only. The same request gets another error after it, which
    // shows that a busy lock is reported before the platform limit.
    auto held = state->patrol_lock.try_take();
    EXPECT_EQ(ask("tb"), "已有巡逻或深度查价正在进行，请稍后再试");
  }
  EXPECT_EQ(ask("tb"), "淘宝深度查价暂不支持（一期仅京东），后续版本开放");
  // A start 20 seconds ago leaves 60 - 20 = 40 seconds to wait.
  state->last_patrol_started_at.with([&](auto& m) { m["jd"] = quillmere::testing::kStart - 20000; });
  EXPECT_EQ(ask("jd"), "距上次巡逻不足 1 分钟（还需约 40 秒），稍后再试");
  // Exactly 60 seconds have now passed, which is enough, so the next refusal comes from the stored
  // session token instead of the interval.
  clock->advance(40000);
  exec("INSERT INTO app_state (key, value) VALUES ('session_token', 'tok')");
  EXPECT_EQ(ask("jd"), "登录身份尚未就绪（登录状态恢复中），请稍后再试");
  // None of the refusals may leave the lock taken, or later checks and patrols would be turned
  // away.
  EXPECT_TRUE(state->patrol_lock.is_free());
  auto missing = call("price_deep_check", {{"platform", "jd"}, {"itemId", "i"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("skuId"));
}

TEST_F(DeepAndManual, DeepCheckReadsTheCheckoutAndLeavesTheRestOfTheCart) {
  exec(R"(INSERT INTO price_items (id, user_id, platform, sku_id, title, status, last_price_cents, created_at, updated_at)
          VALUES ('i1', 'local', 'jd', 's1', 'Kettle', 'active', 2000, 1, 1),
                 ('i2', 'local', 'jd', 's2', 'Cup', 'active', 500, 1, 1))");
  auto f = start("price_deep_check", {{"platform", "jd"}, {"itemId", "i1"}, {"skuId", "s1"}});
  // The patrolId is known only from the task in the script, so the answer sent back below is built
  // from it.
  const json task = task_of(script_number("jd", 1));
  EXPECT_EQ(task["mode"], "deep");
  EXPECT_EQ(task["stage"], 1);
  EXPECT_EQ(task["skuId"], "s1");
  EXPECT_TRUE(window("jd")->visible);  // the user sees the cart and the checkout
  // Starts from an ordinary cart snapshot and turns it into the answer of the checkout stage,
  // which adds the payable total, the promotions and the page address.
  json checkout = cart("jd", task["patrolId"], json::array({{{"skuId", "s1"}, {"title", "Kettle"}, {"priceCents", 1890}}}));
  checkout["mode"] = "deep";
  checkout["stage"] = 2;
  checkout["payableTotalCents"] = 1890;
  checkout["promotions"] = {"满100减10"};
  checkout["pageUrl"] = "https://trade.jd.com/order";
  send_snapshot(checkout);
  // A zero wait only polls, so this thread can go on playing the page; a blocking get() here would
  // stop it.
  ASSERT_TRUE(pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto got = f.get();
  ASSERT_TRUE(got) << got.error();
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(got->dump(), R"({"itemId":"i1","payableTotalCents":1890,"itemPriceCents":1890,"promotions":["满100减10"],)"
                         R"("pageUrl":"https://trade.jd.com/order"})");
  // The snapshot lists only s1. In a deep check, an item missing from it must not count as gone
  // from the cart, so i2 stays active, while i1 goes from 2000 to 1890.
  EXPECT_EQ(scalar("SELECT status FROM price_items WHERE id = 'i2'"), "active");
  EXPECT_EQ(scalar("SELECT last_price_cents FROM price_items WHERE id = 'i1'"), "1890");
  // The deep check counts as the platform's last start.
  auto again = call("price_patrol_now", {{"platform", "jd"}});
  ASSERT_FALSE(again);
  // The clock has not moved since the check started, so the full 60 seconds remain.
  EXPECT_EQ(again.error(), "距上次巡逻不足 1 分钟（还需约 60 秒），到点后再试");
}

TEST_F(DeepAndManual, DeepCheckTimesOutAndAnswersAMissingCheckoutButton) {
  auto f = start("price_deep_check", {{"platform", "jd"}, {"itemId", "i1"}, {"skuId", "s1"}});
  (void)script_number("jd", 1);
  // The clock moves only after the script has been seen, so the check is already waiting for the
  // page when its 90 seconds run out.
  clock->advance(90000);
  ASSERT_TRUE(pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "深度查价超时（90 秒），已中止。可稍后重试");

  // The second check starts 90 + 60 = 150 seconds after the first, beyond the one-minute interval.
  clock->advance(60000);
  f = start("price_deep_check", {{"platform", "jd"}, {"itemId", "i1"}, {"skuId", "s1"}});
  // Scripts are counted per window across checks, so the second check's task is number 2.
  const json task = task_of(script_number("jd", 2));
  json stage1 = cart("jd", task["patrolId"], json::array());
  stage1["mode"] = "deep";
  stage1["stage"] = 1;
  // An error reported by the page ends the check at stage 1 without waiting for the timeout, and
  // its text reaches the caller unchanged.
  stage1["deepError"] = "未找到「去结算」入口";
  send_snapshot(stage1);
  ASSERT_TRUE(pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "未找到「去结算」入口");
  EXPECT_TRUE(state->patrol_lock.is_free());
}

TEST_F(DeepAndManual, ManualPatrolAnswersTheReportWhateverItsOutcome) {
  EXPECT_EQ(call("price_patrol_now", {{"platform", "x"}}).error(), "不支持的平台: x");
  {
    // A busy lock is an error for the deep check, but here it gives a normal report with the
    // outcome "skipped". An unknown platform and a start that comes too soon remain errors.
    auto held = state->patrol_lock.try_take();
    auto got = t.backend->call_ordered("main", "price_patrol_now", {{"platform", "tb"}},
                                       "quillmere://localhost/index.html?window=main");
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> keys;
    for (const auto& [k, _] : got->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "outcome", "itemCount", "trigger", "startedAt", "finishedAt",
                                              "message"}));
    EXPECT_EQ((*got)["outcome"], "skipped");
    EXPECT_EQ((*got)["message"], "已有巡逻正在进行");
  }
  auto f = start("price_patrol_now", {{"platform", "jd"}});
  const json task = task_of(script_number("jd", 1));
  send_snapshot(cart("jd", task["patrolId"], json::array({{{"skuId", "s1"}, {"title", "T"}, {"priceCents", 100}}})));
  ASSERT_TRUE(pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto got = f.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["outcome"], "ok");
  EXPECT_EQ((*got)["trigger"], "manual");
  // The key is left out altogether when there is nothing to say, not sent as null or empty text.
  EXPECT_FALSE(got->contains("message"));
  clock->advance(30000);
  // The minute runs from the patrol's start: 60 - 30 = 30 seconds remain.
  EXPECT_EQ(call("price_patrol_now", {{"platform", "jd"}}).error(), "距上次巡逻不足 1 分钟（还需约 30 秒），到点后再试");
}

TEST_F(DeepAndManual, EachLoginKeepsItsOwnWatchForItsOwnPlatform) {
  ASSERT_TRUE(call("price_login", {{"platform", "tb"}}));
  ASSERT_TRUE(call("price_login", {{"platform", "jd"}}));
  EXPECT_EQ(window("jd")->options.url, pm::session::login_url("jd"));
  // A logged-in JD page completes the JD watch only.
  page_event("cart.jd.com");
  ASSERT_TRUE(pump_until([&] { return events_named("price-monitor://login-result").size() == 1; }));
  EXPECT_EQ(json::parse(events_named("price-monitor://login-result")[0]), json::parse(R"({"platform":"jd","ok":true})"));
  // Hiding the window is awaited separately, since it need not have happened when the result event
  // arrives.
  ASSERT_TRUE(pump_until([&] { return !window("jd")->visible; }));
  EXPECT_TRUE(window("tb")->visible);
  // The one watch left is Taobao's; a finished watch removes itself from the map.
  EXPECT_EQ(state->login_waiter.with([](auto& w) { return w.size(); }), 1u);

  // A login page does not count; ten minutes without a Taobao login time the watch out.
  page_event("login.taobao.com");
  // 599 seconds is one second short of the ten-minute limit.
  clock->advance(599000);
  page_event("passport.jd.com");
  // An event that must not come cannot be waited for, so a wrong result gets 200 ms of real time
  // to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.backend->pump();
  EXPECT_EQ(events_named("price-monitor://login-result").size(), 1u);
  // 599 + 1 = 600 seconds reaches the limit exactly.
  clock->advance(1000);
  ASSERT_TRUE(pump_until([&] { return events_named("price-monitor://login-result").size() == 2; }));
  EXPECT_EQ(json::parse(events_named("price-monitor://login-result")[1]),
            json::parse(R"({"platform":"tb","ok":false,"message":"等待登录超时（10 分钟）"})"));
  // Unlike after a successful login, the window stays open after a timeout.
  EXPECT_TRUE(window("tb")->visible);
  EXPECT_EQ(state->login_waiter.with([](auto& w) { return w.size(); }), 0u);
}

TEST_F(DeepAndManual, ALoginNineMinutesLaterCompletesTheWatch) {
  ASSERT_TRUE(call("price_login", {{"platform", "tb"}}));
  // 540000 ms is nine minutes, so one minute of the watch is left when the cart page appears.
  clock->advance(540000);
  page_event("cart.taobao.com");
  ASSERT_TRUE(pump_until([&] { return events_named("price-monitor://login-result").size() == 1; }));
  EXPECT_EQ(json::parse(events_named("price-monitor://login-result")[0]), json::parse(R"({"platform":"tb","ok":true})"));
}

}  // namespace
