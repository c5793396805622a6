// Purging one instance's alert records: only that instance's (an id that begins another id is not its
// prefix), saved and installed for the shown scope, only saved for another scope, nothing saved when
// nothing changes.
#include "quota_v2/alert_purge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace quillmere::testing::quota {
namespace {

namespace qa = quota_v2::alert;

// Gives each id one window record and one pending alert under the same alert key, so a test can
// build the expected state from the surviving ids alone.
qa::AlertState alerts_of(std::vector<std::string> ids) {
  qa::AlertState state;
  for (const auto& i : ids) {
    // The episode start of 1 matches the ":1" that ends the notice id below.
    state.windows["quota-low:" + i + ":5h"] = {.notified = true, .episode_start = 1};
    qa::PendingAlert alert;
    alert.notice_id = "quota-low:" + i + ":5h:1";
    alert.alert_key = "quota-low:" + i + ":5h";
    alert.instance_id = i;
    alert.window_id = "5h";
    state.pending.push_back(alert);
  }
  return state;
}

class AlertPurge : public QuotaRuntimeTest {};

TEST_F(AlertPurge, RemovesOnlyTheInstancesRecordsInStoreAndView) {
  {
    std::unique_lock lock(runtime->view_mutex);
    runtime->view.scope = "local";
    // "abc" is also the beginning of "abcd", so matching keys by bare text prefix would remove the
    // second instance's records too.
    runtime->view.alert_state = alerts_of({"abc", "abcd", "x"});
  }
  qa::purge_instance_alerts(*runtime, "local", "abc");
  const qa::AlertState expected = alerts_of({"abcd", "x"});
  {
    std::shared_lock lock(runtime->view_mutex);
    EXPECT_EQ(runtime->view.alert_state, expected);
  }
  // The test put the alerts into the view only, so the stored state read here was written by the
  // purge.
  EXPECT_EQ(*qs::load_alert_state(store(), "local"), expected);
}

TEST_F(AlertPurge, NothingToRemoveSavesNothing) {
  {
    std::unique_lock lock(runtime->view_mutex);
    runtime->view.scope = "local";
    runtime->view.alert_state = alerts_of({"x"});
  }
  qa::purge_instance_alerts(*runtime, "local", "y");
  // The key has no stored value at all, which shows that the save was skipped rather than repeated
  // with equal content.
  EXPECT_EQ(raw("local", "quota_alert_state_v2"), "<none>");
}

TEST_F(AlertPurge, AScopeNoLongerShownChangesOnlyItsStoredState) {
  ASSERT_TRUE(qs::save_alert_state(store(), "old", alerts_of({"a", "b"})));
  {
    std::unique_lock lock(runtime->view_mutex);
    runtime->view.scope = "local";
    // The shown scope also has an alert for "a"; it must survive, because the purge names the
    // scope "old".
    runtime->view.alert_state = alerts_of({"a"});
  }
  qa::purge_instance_alerts(*runtime, "old", "a");
  EXPECT_EQ(*qs::load_alert_state(store(), "old"), alerts_of({"b"}));
  std::shared_lock lock(runtime->view_mutex);
  EXPECT_EQ(runtime->view.alert_state, alerts_of({"a"}));
}

TEST_F(AlertPurge, AnUnreadableStoredStateIsLoggedAndLeftAlone) {
  // The text is not valid JSON, so the load fails. The purge must then leave the raw text in place
  // instead of overwriting it with an empty state.
  ASSERT_TRUE(qs::put_key(store(), "old", "quota_alert_state_v2", "{broken"));
  ::testing::internal::CaptureStderr();
  qa::purge_instance_alerts(*runtime, "old", "a");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("[quota_v2] 实例告警清理读取持久状态失败（切号交错）\n"));
  EXPECT_EQ(raw("old", "quota_alert_state_v2"), "{broken");
}

}  // namespace
}  // namespace quillmere::testing::quota
