// The island and main-window quota commands through the program's dispatcher: the shared frame (argument
// decoding, window guard, runtime lookup), acknowledgement with its stored effect and its repeat,
// the notice switch, the bootstrap's once-per-process starts and the scope change.
#include "quota_v2/alert_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quota_v2/legacy_cleanup.hpp"
#include "quota_v2/refresh.hpp"
#include "quota_v2/runtime.hpp"
#include "support/quota_refresh_fixture.hpp"

namespace quillmere::quota_v2::commands {
namespace {

using quillmere::quota::model::AuthMethod;
using quillmere::quota::model::Provider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

TEST(QuotaCommandFrame, DecodingThenWindowThenRuntime) {
  testing::QuotaHarness h;
  testing::QuotaHarness unregistered(true, false);
  struct Case {
    std::string command;
    json args;
    std::string allowed;
  };
  for (const auto& c : std::vector<Case>{{"quota_v2_alert_ack", {{"noticeId", "n"}}, "dynamic-island"},
                                         {"quota_v2_notice_ready", json::object(), "dynamic-island"},
                                         {"quota_v2_notice_unavailable", json::object(), "dynamic-island"},
                                         {"quota_bootstrap_v2", json::object(), "main"},
                                         {"quota_v2_scope_changed", {{"nextScope", "u"}}, "main"}}) {
    for (const char* wrong : {"main", "settings", "tray-menu", "Dynamic-Island"}) {
      if (c.allowed == wrong) continue;
      auto denied = h.call(c.command, c.args, wrong);
      ASSERT_FALSE(denied) << c.command;
      EXPECT_EQ(denied.error(), std::string("QUOTA_V2_WINDOW_DENIED: ") + wrong) << c.command;
    }
    auto missing = unregistered.call(c.command, c.args, c.allowed);
    ASSERT_FALSE(missing) << c.command;
    EXPECT_EQ(missing.error(), "STORAGE|额度 V2 运行时未初始化") << c.command;
  }
  // A bad argument is refused before the window is looked at.
  for (auto [command, args] : std::vector<std::pair<std::string, json>>{
           {"quota_v2_alert_ack", json::object()},
           {"quota_v2_alert_ack", {{"noticeId", 5}}},
           {"quota_v2_scope_changed", {{"nextScope", 5}}}}) {
    auto refused = h.call(command, args, "settings");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(command));
    EXPECT_THAT(refused.error(), ::testing::Not(HasSubstr("WINDOW_DENIED")));
  }
}

TEST(QuotaRefreshNow, AsksForAPassFromTheThreeQuotaWindowsOnly) {
  testing::QuotaHarness h;
  EXPECT_EQ(h.call("quota_v2_refresh_now", json::object(), "tray-menu").error(), "QUOTA_V2_WINDOW_DENIED: tray-menu");
  EXPECT_FALSE(h.rt().scheduler.refresh_requested);
  for (const char* label : {"main", "settings", "dynamic-island"}) {
    h.rt().scheduler.refresh_requested = false;
    auto answer = h.call("quota_v2_refresh_now", json::object(), label);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(h.rt().scheduler.refresh_requested) << label;
  }
}

class QuotaAlertAck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& view = h.rt().view;
    view.scope = "u1";
    view.instances_file.instances = {testing::quota_instance(a, "A", Provider::Zhipu, AuthMethod::ApiKey)};
    first = add_alert("5h", 100, true);
    ASSERT_TRUE(store::save_alert_state(h.rt().store(), "u1", view.alert_state));
  }
  alert::PendingAlert add_alert(const std::string& window, std::uint64_t at, bool with_record) {
    std::string key = "quota-low:" + a + ":" + window;
    alert::PendingAlert p{key + ":" + std::to_string(at), key, a, window, window, "A", 5, false, at};
    h.rt().view.alert_state.pending.push_back(p);
    if (with_record) h.rt().view.alert_state.windows[key] = alert::WindowDedup{false, at, 5, p.notice_id};
    return p;
  }
  Result<std::string> ack(const std::string& id) {
    auto answer = h.call("quota_v2_alert_ack", {{"noticeId", id}}, "dynamic-island");
    if (!answer) return fail(answer.error());
    return answer->dump();
  }
  void ready() { ASSERT_TRUE(h.call("quota_v2_notice_ready", json::object(), "dynamic-island")); }

  testing::QuotaHarness h;
  std::string a = testing::quota_uuid(1);
  alert::PendingAlert first;
  const std::string fresh = R"({"accepted":true,"alreadyAcknowledged":false})";
  const std::string again = R"({"accepted":true,"alreadyAcknowledged":true})";
};

TEST_F(QuotaAlertAck, RefusedUntilTheIslandIsReady) {
  EXPECT_EQ(ack(first.notice_id).error(), "INVALID|通知模块未就绪，拒绝确认");
  ready();
  ASSERT_TRUE(h.call("quota_v2_notice_unavailable", json::object(), "dynamic-island"));
  EXPECT_EQ(ack(first.notice_id).error(), "INVALID|通知模块未就绪，拒绝确认");
  EXPECT_EQ(h.stored_alert_state("u1").pending.size(), 1u);
}

TEST_F(QuotaAlertAck, RecordsOnceAnswersTheRepeatAndIsNotReplayed) {
  ready();
  EXPECT_EQ(*ack(first.notice_id), fresh);
  auto stored = h.stored_alert_state("u1");
  EXPECT_THAT(stored.pending, IsEmpty());
  EXPECT_EQ(stored.windows.at(first.alert_key), (alert::WindowDedup{true, 100, 5, first.notice_id}));
  EXPECT_EQ(h.rt().view.alert_state, stored);
  EXPECT_EQ(*ack(first.notice_id), again);
  EXPECT_EQ(h.stored_alert_state("u1"), stored);
  h.rt().first_pass_done = true;
  ready();
  EXPECT_THAT(h.alerts(), IsEmpty());
  // Only the latest acknowledged id of a window is remembered.
  h.rt().view.alert_state.pending.push_back(
      {first.alert_key + ":200", first.alert_key, a, "5h", "5h", "A", 4, false, 200});
  EXPECT_EQ(*ack(first.alert_key + ":200"), fresh);
  EXPECT_EQ(ack(first.notice_id).error(), "INVALID|未知或已失效的通知");
}

TEST_F(QuotaAlertAck, UnknownIdsAndAlertsWithoutARecord) {
  ready();
  auto orphan = add_alert("week", 100, false);
  for (std::string id : {std::string(""), std::string("QUOTA-LOW") + first.notice_id.substr(9)})
    EXPECT_EQ(ack(id).error(), "INVALID|未知或已失效的通知") << id;
  EXPECT_EQ(*ack(orphan.notice_id), fresh);
  EXPECT_EQ(ack(orphan.notice_id).error(), "INVALID|未知或已失效的通知");
}

TEST_F(QuotaAlertAck, AFailedStoreKeepsTheAlertPendingAndTheAckCanBeRepeated) {
  ready();
  ASSERT_TRUE(h.pool->execute("ALTER TABLE user_settings RENAME TO user_settings_away"));
  auto failed = ack(first.notice_id);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("STORAGE|告警确认持久失败: "));
  EXPECT_THAT(h.view_pending(), ElementsAre(first.notice_id));
  ASSERT_TRUE(h.pool->execute("ALTER TABLE user_settings_away RENAME TO user_settings"));
  EXPECT_EQ(h.stored_alert_state("u1").pending.size(), 1u);
  EXPECT_EQ(*ack(first.notice_id), fresh);
}

TEST_F(QuotaAlertAck, ReadyAnswersAfterTheReplayHasDelivered) {
  h.rt().first_pass_done = true;
  ready();
  ASSERT_EQ(h.alerts().size(), 1u);
  EXPECT_EQ(h.alerts()[0]["noticeId"], first.notice_id);
}

class QuotaMainCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store::InstancesFile file;
    file.revision = 4;
    h.save_instances("u1", file);
    h.set_current_user("u1");
  }
  Result<nlohmann::ordered_json> bootstrap() { return h.call("quota_bootstrap_v2", json::object(), "main"); }
  Result<nlohmann::ordered_json> change(json args) { return h.call("quota_v2_scope_changed", std::move(args), "main"); }
  runtime::SchedulerState scheduler() {
    std::lock_guard lock(h.rt().scheduler_mutex);
    return h.rt().scheduler;
  }
  std::uint64_t epoch() {
    std::shared_lock view(h.rt().view_mutex);
    return h.rt().view.scope_epoch;
  }
  testing::QuotaHarness h;
};

TEST_F(QuotaMainCommands, BootstrapLoadsOnceStartsTheTickerOnceAndAsksForAPass) {
  auto answer = bootstrap();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(h.rt().view.scope, "u1");
  EXPECT_TRUE(h.rt().view.scope_loaded);
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(4));
  auto marks = scheduler();
  EXPECT_TRUE(marks.ticker_started && marks.legacy_cleanup_started && marks.refresh_requested);
  // The clean-up task has run its first pass and recorded it.
  ASSERT_TRUE(h.t.backend->pump_until([&] {
    auto done = store::get_key(h.rt().store(), "", legacy_cleanup::kDoneKey);
    auto pending = store::get_key(h.rt().store(), "", legacy_cleanup::kLegacyPendingKey);
    return (done && *done) || (pending && *pending);
  }));
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));  // the ticker waits for its first second

  {
    std::lock_guard lock(h.rt().scheduler_mutex);
    h.rt().scheduler.refresh_requested = false;
  }
  const auto before = epoch();
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(epoch(), before);  // nothing loaded again
  EXPECT_TRUE(scheduler().refresh_requested);
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(4));
  // Another signed-in user: that scope is loaded.
  h.set_current_user("u2");
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(h.rt().view.scope, "u2");
  EXPECT_FALSE(h.clock->wait_for_sleepers(2, std::chrono::milliseconds(50)));  // still one ticker
}

TEST_F(QuotaMainCommands, AFailedResolutionStartsOnlyTheCleanUpAndAStoppedRuntimeNothing) {
  testing::QuotaHarness closed(false);
  auto failed = closed.call("quota_bootstrap_v2", json::object(), "main");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "数据库尚未就绪");
  EXPECT_TRUE(closed.rt().scheduler.legacy_cleanup_started);
  EXPECT_FALSE(closed.rt().scheduler.ticker_started || closed.rt().scheduler.refresh_requested);

  h.rt().mark_stopped();
  EXPECT_EQ(bootstrap().error(), "运行时已停止");
  EXPECT_FALSE(scheduler().legacy_cleanup_started || scheduler().ticker_started);
}

TEST_F(QuotaMainCommands, ScopeChangeLoadsByTheTextAndNullAlways) {
  ASSERT_TRUE(change({{"nextScope", "u1"}}));
  EXPECT_EQ(h.rt().view.scope, "u1");
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(4));
  // The same text: nothing, even though nothing asks for a pass either.
  ASSERT_TRUE(change({{"nextScope", "u1"}}));
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(4));
  ASSERT_TRUE(change({{"nextScope", nullptr}}));
  ASSERT_TRUE(change(json::object()));
  EXPECT_EQ(h.rt().view.scope, "");
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(4, 0, 0));
  ASSERT_TRUE(change({{"nextScope", ""}}));  // the empty text equals the view's scope
  EXPECT_EQ(h.snapshot_revisions().size(), 3u);
  EXPECT_FALSE(scheduler().refresh_requested);

  h.put_raw("u3", "quota_instances_v2", "not json");
  auto failed = change({{"nextScope", "u3"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("quota_instances_v2 解析失败: "));
  EXPECT_EQ(h.rt().view.scope, "u3");
}

}  // namespace
}  // namespace quillmere::quota_v2::commands
