// The patrol run on a manual clock, with the test playing the cart page: the guards, one snapshot
// stored, the waits of 60 and 150 seconds with the probe after them, and the forced re-capture.
#include "price_monitor/patrol_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "price_monitor/session_fixture.hpp"

namespace pm = quillmere::price_monitor;
namespace pp = quillmere::price_monitor::patrol;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Runs a patrol on a worker thread while the test thread plays the cart page. A test starts the
// patrol, waits for the numbered script it sends to the shop's window, takes the id out of it,
// then answers with a snapshot or moves the clock. The worker sleeps on a manual clock, so time
// passes only when the test says so, and the test thread must keep pumping for the run to finish.
// Report, session status and stored rows are checked afterwards.
class PatrolRun : public quillmere::testing::SessionTest {
 protected:
  // run_patrol blocks until the page answers or time runs out, so it can't share the thread that
  // pumps and answers. The texts are captured by value because the caller's may be gone before the
  // task reads them.
  std::future<pp::PatrolResult> start(const std::string& platform, const std::string& trigger) {
    return std::async(std::launch::async, [this, platform, trigger] { return pp::run_patrol(*t.app, platform, trigger); });
  }
  // Pumps until the future is ready instead of blocking on it, since the patrol needs this
  // thread's pump to go on. `get` empties the future, so call this once per run.
  pp::PatrolReport finish(std::future<pp::PatrolResult>& f) {
    EXPECT_TRUE(pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return f.get().report;
  }
  std::string patrol_rows() {
    EXPECT_TRUE(pump_until([&] { return !events_named("price-monitor://patrol-done").empty(); }));
    // The row is written by a task of its own, after the event.
    pump_until([&] { return scalar("SELECT COUNT(*) FROM price_patrols") != "0"; });
    // IFNULL is needed because joining a NULL message would turn the whole row text into NULL.
    return scalar("SELECT group_concat(trigger_type || ' ' || outcome || ' ' || IFNULL(message, 'NULL'), '|') FROM price_patrols");
  }
};

TEST_F(PatrolRun, ACartSnapshotIsStoredAndReported) {
  auto f = start("jd", "manual");
  const json task = task_of(script_number("jd", 1));
  ASSERT_EQ(task["mode"], "patrol");
  const std::string id = task["patrolId"];
  EXPECT_TRUE(id.starts_with("patrol-"));
  EXPECT_EQ(state->last_patrol_started_at.with([](auto& m) { return m["jd"]; }), quillmere::testing::kStart);
  send_snapshot(cart("jd", id, json::array({{{"skuId", "s1"}, {"title", "Kettle"}, {"priceCents", 1990}},
                                            {{"skuId", "s2"}, {"title", "Cup"}, {"priceCents", 450}}})));
  auto report = finish(f);
  EXPECT_EQ(report.outcome, "ok");
  EXPECT_EQ(report.item_count, 2u);
  EXPECT_EQ(report.trigger, "manual");
  EXPECT_EQ(scalar("SELECT group_concat(sku_id || '=' || last_price_cents, ',') FROM price_items ORDER BY sku_id"),
            "s1=1990,s2=450");
  EXPECT_EQ(patrol_rows(), "manual ok NULL");
  // The last group holds four comparisons, each 1 when true, followed by the sync flag: 1, 1, 1,
  // 1, 0 reads as 11110.
  EXPECT_EQ(scalar("SELECT platform || ' ' || item_count || ' ' || (started_at = " + std::to_string(report.started_at) +
                   ") || (finished_at = " + std::to_string(report.finished_at) +
                   ") || (created_at = finished_at) || (updated_at = finished_at) || cloud_synced FROM price_patrols"),
            "jd 2 11110");
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::Ok);
}

TEST_F(PatrolRun, GuardsSkipWithTheirMessages) {
  {
    // Holds the patrol lock for this block only; the braces release it before the next guard is
    // tried.
    auto held = state->patrol_lock.try_take();
    auto report = pp::run_patrol(*t.app, "jd", "scheduled").report;
    EXPECT_EQ(report.outcome, "skipped");
    EXPECT_EQ(report.message, "已有巡逻正在进行");
    EXPECT_EQ(report.started_at, quillmere::testing::kStart);
  }
  EXPECT_EQ(patrol_rows(), "scheduled skipped 已有巡逻正在进行");
  // A skipped run leaves no start time, so it doesn't count towards the patrol interval.
  EXPECT_TRUE(state->last_patrol_started_at.with([](auto& m) { return m.empty(); }));

  // A session token together with the placeholder user means the login isn't settled yet, and a
  // patrol now would store rows under the wrong user. A real id with the token is fine, and so is
  // having neither, as the following steps show.
  exec("INSERT INTO app_state (key, value) VALUES ('session_token', 'tok'), ('current_user_id', 'local')");
  EXPECT_EQ(pp::run_patrol(*t.app, "jd", "manual").report.message,
            "登录身份尚未就绪，本轮巡逻已跳过（不计入巡逻间隔）");
  exec("UPDATE app_state SET value = 'u-1' WHERE key = 'current_user_id'");
  EXPECT_TRUE(pp::read_login_identity(*t.app));
  exec("UPDATE app_state SET value = '' WHERE key = 'session_token'");
  exec("UPDATE app_state SET value = '' WHERE key = 'current_user_id'");
  EXPECT_TRUE(pp::read_login_identity(*t.app));

  state->set_status("tb", pm::SessionStatus::LoggedOut);
  EXPECT_EQ(pp::run_patrol(*t.app, "tb", "scheduled").report.message,
            "会话需要人工验证或登录，本时段已跳过（验证完成后自动恢复巡逻）");
  EXPECT_FALSE(window("tb"));  // the window was not touched

  // A manual patrol waits for nobody: it is skipped only while the window is on screen.
  ASSERT_TRUE(quillmere::price_monitor::session::ensure_session_window(*t.app, "tb", true));
  EXPECT_EQ(pp::run_patrol(*t.app, "tb", "manual").report.message,
            "会话窗口正在等待人工验证/登录：请先在窗口中完成验证；或关闭窗口（会自动补跑一轮巡逻取最新价格）");
  EXPECT_TRUE(state->last_patrol_started_at.with([](auto& m) { return m.empty(); }));
  // The status is still LoggedOut, but with the window hidden a manual patrol goes ahead where the
  // scheduled one was skipped.
  quillmere::price_monitor::session::hide_session_window(*t.app, "tb");
  auto f = start("tb", "manual");
  EXPECT_EQ(task_of(script_number("tb", 1))["mode"], "patrol");
  // tb gets the long wait of 150 seconds, then the probe, then five more seconds for its answer.
  // The second script is awaited between the two steps because a sleep counts from the moment it
  // begins; moving the clock too early would be lost on it.
  clock->advance(150000);
  (void)script_number("tb", 2);
  clock->advance(5000);
  EXPECT_EQ(finish(f).outcome, "timeout");
}

TEST_F(PatrolRun, SilentPagesTimeOutAfterTheWaitAndTheProbe) {
  for (const auto& [platform, wait_s] : {std::pair{"jd", 60}, std::pair{"tb", 150}}) {
    SCOPED_TRACE(platform);
    auto f = start(platform, "recovery");
    (void)script_number(platform, 1);
    clock->advance(wait_s * 1000 - 1);
    // Still waiting a millisecond before the end: no probe yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    t.backend->pump();
    EXPECT_EQ(window(platform)->scripts.size(), 1u);
    clock->advance(1);
    const std::string probe = script_number(platform, 2);
    EXPECT_TRUE(id_after(probe, "patrolId:").starts_with("probe-")) << probe;
    clock->advance(5000);
    auto report = finish(f);
    EXPECT_EQ(report.outcome, "timeout");
    // The message names the main wait only, without the five seconds spent on the probe.
    EXPECT_EQ(report.message, std::to_string(wait_s) + " 秒内未收到页面回传");
  }
}

TEST_F(PatrolRun, ACleanProbeForcesARecaptureUnderThePatrolId) {
  auto f = start("jd", "scheduled");
  const std::string id = task_of(script_number("jd", 1))["patrolId"];
  clock->advance(60000);
  const std::string probe_id = id_after(script_number("jd", 2), "patrolId:");
  // The page answers but shows no verification (the last flag), so it is alive and merely didn't
  // report.
  send_snapshot(probe("jd", probe_id, true, true, false));
  const std::string collect = script_number("jd", 3);
  // The re-capture is asked for under the patrol's id, not the probe's, so the cart sent next
  // reaches the patrol as an ordinary answer.
  EXPECT_EQ(collect, quillmere::price_monitor::session::collect_now_script(id));
  send_snapshot(cart("jd", id, json::array({{{"skuId", "s9"}, {"title", "Pan"}, {"priceCents", 3000}}})));
  auto report = finish(f);
  EXPECT_EQ(report.outcome, "ok");
  EXPECT_EQ(report.item_count, 1u);
}

TEST_F(PatrolRun, AProbeThatSeesAVerificationIsClassifiedAsIs) {
  auto f = start("jd", "manual");
  (void)script_number("jd", 1);
  clock->advance(60000);
  const std::string probe_id = id_after(script_number("jd", 2), "patrolId:");
  // Differs from the clean probe only in the last flag, which is enough to end the run without
  // another capture.
  send_snapshot(probe("jd", probe_id, true, true, true));
  auto report = finish(f);
  EXPECT_EQ(report.outcome, "needs_verification");
  EXPECT_EQ(window("jd")->scripts.size(), 2u);  // no re-capture
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::NeedsVerification);
}

TEST_F(PatrolRun, AWindowThatCannotBeBuiltEndsAsATimeoutWithTheReason) {
  // A file where the profiles' directory belongs.
  const auto data = home.root() / ".local/share/com.quillmere.app";
  std::filesystem::create_directories(data);
  // A plain file with the directory's name makes creating the profile directory fail. No page is
  // involved, so the patrol can run on the test's own thread.
  std::ofstream(data / "price-monitor") << "in the way";
  auto report = pp::run_patrol(*t.app, "tb", "manual").report;
  EXPECT_EQ(report.outcome, "timeout");
  // Only the beginning is compared, as the rest depends on the system's error text.
  EXPECT_THAT(report.message.value_or(""), ::testing::StartsWith("创建 profile 目录失败: "));
  EXPECT_THAT(patrol_rows(), ::testing::StartsWith("manual timeout 创建 profile 目录失败: "));
  EXPECT_FALSE(window("tb"));
}

// The pair says whether a patrol started within the last minute and how many milliseconds remain:
// started 20000 ago leaves 60000 - 20000 = 40000. At exactly one minute the guard is already
// lifted, and with no recorded start it doesn't apply.
TEST_F(PatrolRun, OneMinuteGuard) {
  EXPECT_FALSE(pp::last_patrol_started_at(*t.app, "jd").first);
  state->last_patrol_started_at.with([&](auto& m) { m["jd"] = quillmere::testing::kStart - 20000; });
  EXPECT_EQ(pp::last_patrol_started_at(*t.app, "jd"), std::make_pair(true, std::int64_t{40000}));
  clock->advance(40000);
  EXPECT_FALSE(pp::last_patrol_started_at(*t.app, "jd").first);
}

}  // namespace
