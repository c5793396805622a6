// Verification polling and recovery on a manual clock: probes every 5 s, recovery after three clean
// probes in a row or when the user closed the window, the back-off and the one-minute spacing of
// recoveries with their retries, a newer polling taking over, and the 30-minute give-up.
#include "price_monitor/verification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/notify.hpp"
#include "price_monitor/patrol_run.hpp"
#include "price_monitor/session_fixture.hpp"
#include "support/notification_server.hpp"

namespace pm = quillmere::price_monitor;
namespace pp = quillmere::price_monitor::patrol;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

class Verification : public quillmere::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    exec("INSERT INTO price_config (key, value) VALUES ('enabled', 'false')");
    ASSERT_TRUE(pm::session::ensure_session_window(*t.app, "jd", true));
    pump_until([] { return true; });  // its login page reports itself
    state->set_status("jd", pm::SessionStatus::NeedsVerification);
  }
  // One polling cycle: wait for the poll's sleep, move 5 s on, and answer the probe it sends.
  void cycle(std::optional<json> (*answer)(const std::string& id)) {
    const std::size_t before = window("jd")->scripts.size();
    advance_when_asleep(5000);
    const std::string script = script_number("jd", before + 1);
    const std::string id = id_after(script, "patrolId:");
    ASSERT_TRUE(id.starts_with("verify-")) << script;
    if (auto payload = answer(id)) {
      send_snapshot(*payload);
    } else {
      // No answer: the probe's 3 s pass.
      clock->advance(3000);
    }
  }
  static std::optional<json> clean(const std::string& id) { return probe("jd", id, true, true, false); }
  static std::optional<json> hint_only(const std::string& id) { return probe("jd", id, true, false, false, true); }
  static std::optional<json> captcha(const std::string& id) { return probe("jd", id, true, true, true, true); }
  static std::optional<json> silent(const std::string&) { return std::nullopt; }
  std::vector<std::string> recoveries() {
    std::vector<std::string> out;
    for (const auto& e : events_named("price-monitor://session-changed"))
      if (e.find(R"("status":"ok")") != std::string::npos) out.push_back(e);
    return out;
  }
  bool recovered() { return !recoveries().empty(); }
  void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.backend->pump();
  }
};

TEST_F(Verification, ThreeCleanProbesInARowRecover) {
  ::testing::internal::CaptureStderr();
  pp::start_verification_poll(*t.app, "jd");
  // clean, hint-only (clean too), captcha, clean, clean, silent, clean, clean, clean
  for (auto* a : {clean, hint_only, captcha, clean, clean, silent, clean, clean}) {
    cycle(a);
    settle();
    ASSERT_FALSE(recovered());
  }
  cycle(clean);
  ASSERT_TRUE(pump_until([&] { return recovered(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[price-monitor] 验证轮询已拉起（代际 1）: jd"));
  EXPECT_THAT(err, HasSubstr("[price-monitor] 验证轮询稳定确认完成（连续 3 轮干净），恢复会话: jd"));
  EXPECT_EQ(recoveries(), std::vector<std::string>{R"({"platform":"jd","status":"ok"})"});
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::Ok);
  EXPECT_EQ(state->last_recovery_at.with([](auto v) { return v; }), clock->now_ms());
  // `enabled` is "false": no recovery patrol.
  settle();
  EXPECT_EQ(window("jd")->scripts.size(), 9u);
}

TEST_F(Verification, AClosedWindowRecoversAndTheRecoveryPatrolRuns) {
  exec("DELETE FROM price_config");
  pp::start_verification_poll(*t.app, "jd");
  cycle(captcha);
  ASSERT_TRUE(t.app->window("price-session-jd")->close());
  t.backend->pump();
  ::testing::internal::CaptureStderr();
  advance_when_asleep(5000);
  // The recovery patrol builds the window again, hidden on the cart page, and navigates it.
  const json task = task_of(script_number("jd", 1));
  EXPECT_EQ(task["mode"], "patrol");
  send_snapshot(cart("jd", task["patrolId"], json::array({{{"skuId", "s1"}, {"title", "T"}, {"priceCents", 100}}})));
  ASSERT_TRUE(pump_until([&] { return !events_named("price-monitor://patrol-done").empty(); }));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[price-monitor] 会话窗口被手动关闭，视为验证完成，补跑巡逻: jd"));
  const json done = json::parse(events_named("price-monitor://patrol-done")[0]);
  EXPECT_EQ(done["outcome"], "ok");
  EXPECT_EQ(done["itemCount"], 1);
  EXPECT_EQ(done["trigger"], "recovery");
}

TEST_F(Verification, EndsSilentlyWithoutAWindowOrWhenTheSessionIsNoLongerBlocked) {
  // A running poll holds the monitor state: back at this count, it has ended, and whatever it asked of
  // the main thread (a window lookup, a probe) has been answered.
  const long idle = state.use_count();
  auto poll_ended = [&] { return pump_until([&] { return state.use_count() == idle; }); };
  ASSERT_TRUE(t.app->window("price-session-jd")->close());
  t.backend->pump();
  pp::start_verification_poll(*t.app, "jd");
  advance_when_asleep(5000);
  // Ended before a window is built again: a late lookup would find that window and probe it.
  ASSERT_TRUE(poll_ended());
  EXPECT_FALSE(window("jd"));
  EXPECT_FALSE(recovered());
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::NeedsVerification);

  ASSERT_TRUE(pm::session::ensure_session_window(*t.app, "jd", true));
  // Its login page reports itself first: that marks the session logged out, which is blocked.
  pump_until([] { return true; });
  ASSERT_EQ(state->status_of("jd"), pm::SessionStatus::LoggedOut);
  pp::start_verification_poll(*t.app, "jd");
  // Cleared while the poll sleeps: what it finds on waking counts, not what it saw before.
  ASSERT_TRUE(pump_until([&] { return clock->sleepers() == 1; }));
  state->set_status("jd", pm::SessionStatus::Ok);
  clock->advance(5000);
  // A poll that probes waits for the answer and so never ends here: the probe is looked for as well.
  ASSERT_TRUE(pump_until([&] { return state.use_count() == idle || !window("jd")->scripts.empty(); }));
  EXPECT_TRUE(window("jd")->scripts.empty());
  EXPECT_EQ(clock->sleepers(), 0);
}

TEST_F(Verification, ANewerPollingTakesOver) {
  pp::start_verification_poll(*t.app, "jd");
  ASSERT_TRUE(pump_until([&] { return clock->sleepers() == 1; }));
  pp::start_verification_poll(*t.app, "jd");
  ASSERT_TRUE(pump_until([&] { return clock->sleepers() == 2; }));
  clock->advance(5000);
  // Only the newer one probes.
  (void)script_number("jd", 1);
  settle();
  EXPECT_EQ(window("jd")->scripts.size(), 1u);
}

TEST_F(Verification, RecoveryWaitsForTheBackoffAndTheMinuteAndNeverDuringAPatrol) {
  {
    auto held = state->patrol_lock.try_take();
    ::testing::internal::CaptureStderr();
    pp::recover_session(*t.app, "jd");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::NeedsVerification);
  }
  state->backoff_until.with([&](auto& m) { m["jd"] = clock->now_ms() + 600000; });
  ::testing::internal::CaptureStderr();
  pp::recover_session(*t.app, "jd");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[price-monitor] 恢复补跑退避中，约 600000 毫秒后重试: jd"));
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::NeedsVerification);
  // The retry task sleeps out the back-off and recovers then.
  advance_when_asleep(600000);
  ASSERT_TRUE(pump_until([&] { return recovered(); }));
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::Ok);

  // Another platform 30 s later: held back for the rest of the minute, then recovered by the retry.
  state->set_status("tb", pm::SessionStatus::LoggedOut);
  clock->advance(30000);
  ::testing::internal::CaptureStderr();
  pp::recover_session(*t.app, "tb");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("约 30000 毫秒后重试: tb"));
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::LoggedOut);
  advance_when_asleep(30000);
  ASSERT_TRUE(pump_until([&] { return state->status_of("tb") == pm::SessionStatus::Ok; }));
}

TEST_F(Verification, GivesUpAfter360CyclesWithANotification) {
  // The give-up notice is shown whatever the notification settings and the quiet hours say.
  quillmere::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  quillmere::testing::FakeNotificationServer server{bus.address()};
  ASSERT_TRUE(server.ok());
  t.app->manage(std::make_shared<quillmere::framework::notify::Notifier>("quillmere", bus.address()));
  exec(R"(INSERT INTO price_config (key, value) VALUES ('notify_channels', '{"systemNotification":false}'),
                                                        ('quiet_hours', '00:00-23:59'))");
  ASSERT_TRUE(pm::session::ensure_session_window(*t.app, "tb", true));
  pump_until([] { return true; });
  state->set_status("tb", pm::SessionStatus::NeedsVerification);
  ::testing::internal::CaptureStderr();
  pp::start_verification_poll(*t.app, "tb");
  for (int i = 0; i < 360; ++i) {
    const std::size_t before = window("tb")->scripts.size();
    advance_when_asleep(5000);
    const std::string id = id_after(script_number("tb", before + 1), "patrolId:");
    send_snapshot(probe("tb", id, true, true, true));  // the slider is still there
  }
  ASSERT_TRUE(pump_until([&] { return clock->sleepers() == 0; }));
  ASSERT_TRUE(server.wait_for(1));
  settle();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[price-monitor] 验证轮询 30 分钟耗尽，未确认验证完成: tb"));
  const auto shown = server.received();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "价格监控：淘宝验证等待已超时");
  EXPECT_EQ(shown[0].body, "30 分钟内未能确认验证是否完成。可打开会话窗口重试；或关闭窗口后点「立即巡逻」手动恢复。");
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::NeedsVerification);
  EXPECT_FALSE(recovered());
}

}  // namespace
