// Low-quota alerts: readings of a refreshed state, the episode rules with the 10 threshold and the 0.01
// step, the island payload, delivery once per readiness period, and the replay's recovery test, sweep
// and first-pass rule on a real database.
#include "quota_v2/alert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "quota_v2/refresh.hpp"
#include "quota_v2/runtime.hpp"
#include "support/quota_refresh_fixture.hpp"

namespace quillmere::quota_v2::alert {
namespace {

using quillmere::quota::model::AuthMethod;
using quillmere::quota::model::InstanceState;
using quillmere::quota::model::InstanceStatus;
using quillmere::quota::model::Provider;
using quillmere::quota::model::QuotaWindow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

QuotaWindow window(std::string key, std::string label, std::optional<double> used) {
  QuotaWindow w;
  w.key = std::move(key);
  w.label = std::move(label);
  w.used_pct = used;
  return w;
}

// The fixed id "i1" is the one the recovery cases look up. Without a total the state has no
// balance at all, which differs from a balance whose text is not a number.
InstanceState ok_state(Provider provider, std::vector<QuotaWindow> windows, std::optional<std::string> total = {}) {
  InstanceState s;
  s.instance_id = "i1";
  s.provider = provider;
  s.status = InstanceStatus::Ok;
  s.windows = std::move(windows);
  if (total) s.balance = quillmere::quota::model::Balance{*total, "0.00", "0.00"};
  return s;
}

TEST(QuotaAlertReadings, MergesWindowsSkipsUnusableAndAddsTheWallet) {
  const double inf = std::numeric_limits<double>::infinity();
  // The remaining value is 100 minus the used one. The two "5h" windows leave 8 and 3, and the
  // lower one wins together with its label. The windows with no value and with infinity are
  // dropped, while 101 used is kept as -1.
  auto state = ok_state(Provider::DeepSeek,
                        {window("5h", "b-label", 92), window("5h", "a-label", 97), window("week", "周", std::nullopt),
                         window("month", "月", inf), window("x", "Extra  Label", 101)},
                        "9.99");
  auto readings = collect_readings(Provider::DeepSeek, state);
  EXPECT_EQ(readings, (std::vector<Reading>{{"5h", "a-label", 3, false},
                                            {"semantic:deepseek:x:extra label", "Extra  Label", -1, false},
                                            {"balance", "余额", 9.99, true}}));
  // The wallet counts for DeepSeek only, and only as a finite number.
  EXPECT_EQ(collect_readings(Provider::Kimi, ok_state(Provider::Kimi, {}, "1.00")).size(), 0u);
  EXPECT_THAT(collect_readings(Provider::DeepSeek, ok_state(Provider::DeepSeek, {}, "n/a")), IsEmpty());
}

// The state lives in the fixture, so successive apply calls within one test act on the same
// episode, as successive refreshes would.
class QuotaAlertEpisodes : public ::testing::Test {
 protected:
  quillmere::quota::model::InstanceConfig instance =
      testing::quota_instance("id-1", "主账号", Provider::Zhipu, AuthMethod::ApiKey);
  AlertState state;
  // Feeds a single "5h" percentage reading; the time given becomes the episode start, and so the
  // end of the notice id, when the reading opens a new episode.
  EvaluationOutcome apply(double remaining, std::uint64_t now) {
    return apply_readings(state, instance, {{"5h", "5小时", remaining, false}}, now);
  }
};

TEST_F(QuotaAlertEpisodes, OneAlertPerLowEpisodeFollowingTheValue) {
  // 5 is below the threshold of 10 and no record exists yet, so this opens an episode that starts
  // at 1000.
  auto first = apply(5, 1000);
  ASSERT_EQ(first.new_alerts.size(), 1u);
  const auto& alert = first.new_alerts[0];
  EXPECT_EQ(alert.notice_id, "quota-low:id-1:5h:1000");
  EXPECT_EQ(alert.alert_key, "quota-low:id-1:5h");
  EXPECT_EQ(alert.instance_name, "主账号");
  EXPECT_EQ(state.pending, first.new_alerts);
  // The record holds the episode start, the last value and the notice id. The notified flag stays
  // false, since applying readings only queues the alert and does not deliver it.
  EXPECT_EQ(state.windows.at("quota-low:id-1:5h"), (WindowDedup{false, 1000, 5, "quota-low:id-1:5h:1000"}));

  // 95.004 used: a move below 0.01 changes nothing; 95.02 only follows the value.
  auto tiny = apply(100 - 95.004, 1100);
  EXPECT_FALSE(tiny.changed);
  // 4.98 is 0.02 away from the recorded 5, which is enough to update the record, but the episode
  // is already open and raises no second alert.
  auto moved = apply(100 - 95.02, 1200);
  EXPECT_TRUE(moved.changed);
  EXPECT_THAT(moved.new_alerts, IsEmpty());
  // 100 - 95.02 is not exact in binary floating point, hence the tolerance.
  EXPECT_NEAR(state.windows.at("quota-low:id-1:5h").last_remaining, 4.98, 1e-9);
  EXPECT_EQ(state.pending.size(), 1u);
}

TEST_F(QuotaAlertEpisodes, ExactlyTenRecoversAndANewEpisodeRaisesAgain) {
  apply(3, 1000);
  // The threshold itself counts as recovered: low means strictly below 10. Recovery drops both the
  // window record and the pending alert, so the next low reading finds no open episode.
  auto recovered = apply(10, 1100);
  EXPECT_TRUE(recovered.changed);
  EXPECT_THAT(recovered.recovered, ElementsAre("5h"));
  EXPECT_THAT(state.windows, IsEmpty());
  EXPECT_THAT(state.pending, IsEmpty());
  EXPECT_FALSE(apply(50, 1150).changed);  // nothing to recover
  auto again = apply(9.99, 1200);
  ASSERT_EQ(again.new_alerts.size(), 1u);
  // The new start time gives the second episode its own notice id, so it cannot be mistaken for a
  // repeat of the first alert.
  EXPECT_EQ(again.new_alerts[0].notice_id, "quota-low:id-1:5h:1200");
}

TEST(QuotaAlertPayload, TitleBodyAndTimestamp) {
  struct Case {
    std::string window_name;
    double remaining;
    bool wallet;
    std::uint64_t created_at;
    std::string title, body;
    std::uint64_t ts;
  };
  // Used to push the conversion from seconds to milliseconds past the range of the type: max / 10
  // times 1000 does not fit, and the expected timestamp stays at the maximum instead of wrapping
  // around.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The wallet flag selects yuan instead of percent in both title and body. Values are rounded to
  // two decimals, so 4.256 becomes 4.26, and a negative remainder is shown as it is.
  for (const auto& c : std::vector<Case>{
           {"5小时内额度", 3, false, 1767225600, "主账号 · 5小时内额度低于 10%", "剩余 3.00%", 1767225600000},
           {"5h", 4.256, false, 1, "主账号 · 5h低于 10%", "剩余 4.26%", 1000},
           {"5h", -2.5, false, 0, "主账号 · 5h低于 10%", "剩余 -2.50%", 0},
           {"余额", 9.5, true, 7, "主账号 · 余额低于 ¥10", "余额 ¥9.50", 7000},
           {"余额", 0, true, max / 10, "主账号 · 余额低于 ¥10", "余额 ¥0.00", max},
       }) {
    PendingAlert alert{"n-1", "k", "i", "w", c.window_name, "主账号", c.remaining, c.wallet, c.created_at};
    auto payload = alert_payload(alert);
    // Comparing the dumped text of ordered JSON also fixes the order of the keys, which comparing
    // parsed values might not.
    EXPECT_EQ(payload.dump(), nlohmann::ordered_json({{"noticeId", "n-1"},
                                                      {"title", c.title},
                                                      {"body", c.body},
                                                      {"ts", c.ts}})
                                  .dump());
  }
}

// An alert may be withdrawn only on positive evidence of recovery. Missing, loading, failed or
// unusable data keeps it pending, because none of these says that the quota came back.
TEST(QuotaAlertRecovery, OnlyAnOkStateAtOrAboveTheThresholdRestores) {
  PendingAlert window_alert{"n-w", "quota-low:i1:5h", "i1", "5h", "5h", "A", 5, false, 1};
  PendingAlert wallet_alert{"n-b", "quota-low:i1:balance", "i1", "balance", "余额", "A", 5, true, 1};
  struct Case {
    const char* what;
    std::optional<InstanceState> state;
    const PendingAlert* alert;
    bool kept;
  };
  // Both values are well above the threshold here (50 percent left, a balance of 20), so the
  // status alone decides whether the alert is kept.
  auto status = [](InstanceStatus s) {
    auto st = ok_state(Provider::DeepSeek, {window("5h", "L", 50)}, "20");
    st.status = s;
    return st;
  };
  // With several windows of the same key the lowest remainder decides: 88 and 92 used leave 12 and
  // 8, and the 8 keeps the alert. 120 used leaves -20, which is still low.
  const std::vector<Case> cases = {
      {"no state", std::nullopt, &window_alert, true},
      {"loading", status(InstanceStatus::Loading), &window_alert, true},
      {"error", status(InstanceStatus::Error), &window_alert, true},
      {"window back at 50", ok_state(Provider::DeepSeek, {window("5h", "L", 50)}), &window_alert, false},
      {"two matching windows 12 and 8", ok_state(Provider::DeepSeek, {window("5h", "L", 88), window("5h", "M", 92)}),
       &window_alert, true},
      {"window gone", ok_state(Provider::DeepSeek, {window("week", "W", 0)}), &window_alert, true},
      {"no used_pct", ok_state(Provider::DeepSeek, {window("5h", "L", std::nullopt)}), &window_alert, true},
      {"above 100 used", ok_state(Provider::DeepSeek, {window("5h", "L", 120)}), &window_alert, true},
      {"wallet 9.99", ok_state(Provider::DeepSeek, {}, "9.99"), &wallet_alert, true},
      {"wallet 10", ok_state(Provider::DeepSeek, {}, "10"), &wallet_alert, false},
      {"wallet 10.00", ok_state(Provider::DeepSeek, {}, "10.00"), &wallet_alert, false},
      {"wallet not a number", ok_state(Provider::DeepSeek, {}, "abc"), &wallet_alert, true},
      {"no balance", ok_state(Provider::DeepSeek, {}), &wallet_alert, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, InstanceState> statuses;
    // Another instance that has recovered must have no influence on the alert of "i1".
    statuses["other"] = status(InstanceStatus::Ok);
    if (c.state) statuses["i1"] = *c.state;
    // Starts with the alert's own window record, so that its removal on recovery can be seen. Were
    // it left behind, the next low reading would look like part of the old episode.
    std::map<std::string, WindowDedup> windows{{c.alert->alert_key, {}}};
    std::vector<std::string> restored;
    // The return value says whether to keep the alert. On recovery the call also erases the window
    // record and appends to the restored list, so the three results must agree.
    EXPECT_EQ(retain_unrecovered_pending(statuses, windows, restored, *c.alert), c.kept) << c.what;
    EXPECT_EQ(windows.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(restored.size(), c.kept ? 0u : 1u) << c.what;
  }
}

// Delivery and the replay on a runtime whose view holds scope "u1" with two enabled instances.
class QuotaAlertDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& view = h.rt().view;
    view.scope = "u1";
    view.instances_file.instances = {testing::quota_instance(a, "A", Provider::Zhipu, AuthMethod::ApiKey),
                                     testing::quota_instance(b, "B", Provider::Zhipu, AuthMethod::ApiKey)};
  }
  // Builds the key and the notice id in the form the episode rules use, so the sweep can find the
  // instance id inside the key.
  PendingAlert pending(const std::string& instance, const std::string& window, std::uint64_t at) {
    std::string key = "quota-low:" + instance + ":" + window;
    return PendingAlert{key + ":" + std::to_string(at), key, instance, window, window, "A", 5, false, at};
  }
  // Reads the notice ids in the order in which the sink received the payloads, so tests can check
  // order as well as number.
  std::vector<std::string> delivered_ids() {
    std::vector<std::string> ids;
    for (const auto& p : h.alerts()) ids.push_back(p["noticeId"].get<std::string>());
    return ids;
  }

  testing::QuotaHarness h;
  std::string a = testing::quota_uuid(1), b = testing::quota_uuid(2);
};

// Delivery remembers the notice ids it has sent. Only a successful send is remembered, so a
// failure leaves the alert open for another try.
TEST_F(QuotaAlertDelivery, OncePerReadinessPeriodAndNeverWhileUnavailable) {
  auto alert = pending(a, "5h", 100);
  deliver_pending_alert(h.rt(), alert);  // island not ready: nothing
  EXPECT_THAT(h.alerts(), IsEmpty());
  // Set directly rather than through set_notice_ready, which would also run a replay; here only
  // the single delivery call is under test.
  h.rt().notice_ready = true;
  deliver_pending_alert(h.rt(), alert);
  deliver_pending_alert(h.rt(), alert);
  EXPECT_THAT(delivered_ids(), ElementsAre(alert.notice_id));
  // A failed send is not remembered: the next try sends it.
  auto other = pending(b, "5h", 100);
  // The failing send must leave no trace. If the id were recorded before the result is known, the
  // second call would be skipped and the alert lost for this period.
  h.sink_fails = true;
  deliver_pending_alert(h.rt(), other);
  h.sink_fails = false;
  deliver_pending_alert(h.rt(), other);
  EXPECT_THAT(delivered_ids(), ElementsAre(alert.notice_id, other.notice_id));
}

// Three conditions act together: the first pass is done, the island is ready, and the notice id
// has not been sent in the current readiness period.
TEST_F(QuotaAlertDelivery, ReplayWaitsForTheFirstPassThenDeliversUntilTheNextSwitch) {
  auto& view = h.rt().view;
  view.alert_state.pending = {pending(a, "5h", 100), pending(b, "week", 101)};
  view.alert_state.windows["quota-low:" + a + ":5h"] = {};
  view.alert_state.windows["quota-low:" + b + ":week"] = {};
  // Becoming ready triggers a replay by itself, but until the first pass has finished no instance
  // has a fresh state, so a pending alert may already be out of date and is not sent.
  runtime::set_notice_ready(h.rt(), true);  // before the first pass: cleans only
  EXPECT_THAT(h.alerts(), IsEmpty());
  h.rt().first_pass_done = true;
  replay_pending(h.rt());
  // The second replay finds both ids already sent, so the total stays at two.
  replay_pending(h.rt());
  EXPECT_THAT(delivered_ids(), ElementsAre(view.alert_state.pending[0].notice_id, view.alert_state.pending[1].notice_id));
  // Unavailable, then ready again: the still-pending alerts are sent once more, same ids.
  runtime::set_notice_ready(h.rt(), false);
  replay_pending(h.rt());
  EXPECT_EQ(h.alerts().size(), 2u);
  runtime::set_notice_ready(h.rt(), true);
  // The two repeats come from set_notice_ready alone, with no explicit replay: two alerts from the
  // first period and two from the second.
  EXPECT_EQ(h.alerts().size(), 4u);
  // Nothing changed, so nothing was stored.
  EXPECT_THAT(h.stored_alert_state("u1").pending, IsEmpty());
}

// The replay first sweeps records whose instance is gone or disabled, then drops alerts that have
// recovered, then stores the result and delivers what is left.
TEST_F(QuotaAlertDelivery, ReplaySweepsDisabledAndRestoredAndStoresTheResult) {
  auto& view = h.rt().view;
  view.instances_file.instances[1].enabled = false;  // B disabled
  // 40 used leaves 60, so A's "5h" alert has recovered. The state has no "week" window, which
  // proves nothing, and that alert stays pending.
  view.instance_states[a] = ok_state(Provider::Zhipu, {window("5h", "5小时", 40)});
  view.alert_state.pending = {pending(a, "5h", 100), pending(a, "week", 100), pending(b, "5h", 100)};
  // The sweep counts two windows: B's, because B is disabled, and "no-colon", which names no
  // instance. A's "5h" record goes later, through recovery, and is not part of that count.
  view.alert_state.windows = {{"quota-low:" + a + ":5h", {}},
                              {"quota-low:" + a + ":week", {}},
                              {"quota-low:" + b + ":5h", {}},
                              {"no-colon", {}},
                              {"quota-low:" + a, {}}};
  h.rt().first_pass_done = true;
  h.rt().notice_ready = true;
  ::testing::internal::CaptureStderr();
  replay_pending(h.rt());
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("重放时清扫已删除/停用实例的告警记录 windows=2 pending=1"));
  EXPECT_THAT(log, ::testing::HasSubstr("重放时发现已恢复，取消过期 pending instance=" + a + " window=5h"));
  // Only A's week alert is left, delivered; "quota-low:<A>" names a live instance and stays.
  const std::string week = "quota-low:" + a + ":week:100";
  EXPECT_THAT(delivered_ids(), ElementsAre(week));
  auto stored = h.stored_alert_state("u1");
  ASSERT_EQ(stored.pending.size(), 1u);
  EXPECT_EQ(stored.pending[0].notice_id, week);
  std::vector<std::string> keys;
  for (const auto& [key, record] : stored.windows) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("quota-low:" + a, "quota-low:" + a + ":week"));
  // The view and the store must end up equal, or a later save from the view would bring swept
  // records back.
  EXPECT_EQ(h.rt().view.alert_state, stored);
}

TEST_F(QuotaAlertDelivery, AFailedStoreDeliversNeitherRestoredNorSwept) {
  auto& view = h.rt().view;
  view.instances_file.instances[1].enabled = false;
  // A has no state, so its alert is not recovered and is still due. B is disabled, so its alert
  // falls to the sweep.
  view.alert_state.pending = {pending(a, "5h", 100), pending(b, "5h", 100)};
  h.rt().first_pass_done = true;
  h.rt().notice_ready = true;
  h.rt().mark_stopped();  // the store refuses every write from now on
  replay_pending(h.rt());
  // B's alert is held back even though its removal could not be saved: what gets delivered follows
  // the swept result, not the old list that the view still holds.
  EXPECT_THAT(delivered_ids(), ElementsAre("quota-low:" + a + ":5h:100"));
  EXPECT_EQ(h.view_pending().size(), 2u);  // the view keeps what could not be stored
}

// The commit takes effect only while the view still shows the scope the state was computed for.
// Otherwise alerts of one account could land in the view of another after a switch.
TEST_F(QuotaAlertDelivery, CommitComparesTheScopeText) {
  AlertState other;
  other.pending = {pending(a, "5h", 1)};
  // The view shows "u1", so a state for "u2" is refused and the view is left untouched.
  EXPECT_FALSE(commit_alert_state_if_scope_current(h.rt(), "u2", other));
  EXPECT_THAT(h.view_pending(), IsEmpty());
  EXPECT_TRUE(commit_alert_state_if_scope_current(h.rt(), "u1", other));
  EXPECT_EQ(h.view_pending().size(), 1u);
}

TEST(QuotaAlertSink, EmitsToTheIslandOnly) {
  testing::QuotaHarness h(false);
  // Both windows subscribe to the same event. An emit to all windows would therefore reach "main"
  // too and fail the last check.
  for (const char* label : {"dynamic-island", "main"}) {
    ASSERT_TRUE(h.app().create_window(testing::app_window(label)));
    (void)h.t.backend->call(label, "plugin:event|listen", {{"event", "quota-alert"}, {"handler", 1}});
  }
  nlohmann::ordered_json payload = {{"noticeId", "n"}, {"title", "t"}, {"body", "b"}, {"ts", 1}};
  ASSERT_TRUE(emit_quota_alert(h.app(), payload));
  // The backend hands over queued events only when pumped, so the windows are inspected after this
  // call.
  h.t.backend->pump();
  auto* island = h.t.backend->find("dynamic-island");
  ASSERT_EQ(island->events.size(), 1u);
  EXPECT_EQ(island->events[0].event, "quota-alert");
  EXPECT_EQ(island->events[0].payload_text, payload.dump());
  EXPECT_THAT(h.t.backend->find("main")->events, IsEmpty());
}

}  // namespace
}  // namespace quillmere::quota_v2::alert
