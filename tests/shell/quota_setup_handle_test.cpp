// The quota runtime built by the setup hook keeps working after the hook returns: the framework hands
// the hook a handle that lives only while the hook runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quota_v2/runtime.hpp"
#include "quota_v2/store.hpp"
#include "shell/setup.hpp"
#include "support/test_app.hpp"

namespace quillmere {
namespace {

// As the framework calls it: with a handle of its own that is gone once the hook has returned.
[[gnu::noinline]] void run_setup_with_a_passing_handle(framework::App& app) {
  framework::App hook_handle(app.core());
  ASSERT_TRUE(quillmere::shell::setup(hook_handle));
}

// Leaves other values where the hook's handle was.
[[gnu::noinline]] void scribble_the_stack() {
  volatile char bytes[4096];
  for (auto& b : bytes) b = static_cast<char>(0xA5);
}

TEST(QuotaSetupHandle, TheRuntimeReachesTheAppAfterTheHookHasReturned) {
  testing::TempHome home;
  auto t = testing::make_test_app();
  ASSERT_TRUE(t.app->create_window(testing::app_window("dynamic-island")));
  (void)t.backend->call("dynamic-island", "plugin:event|listen", {{"event", "quota-alert"}, {"handler", 1}});
  run_setup_with_a_passing_handle(*t.app);
  scribble_the_stack();

  auto runtime = t.app->state<quota_v2::runtime::QuotaRuntime>();
  ASSERT_TRUE(runtime);
  ASSERT_NE(runtime->app_handle, nullptr);
  EXPECT_EQ(runtime->app_handle->window_labels(), t.app->window_labels());
  EXPECT_EQ(quota_v2::store::get_key(runtime->store(), "", "k").error(), quota_v2::store::kDbNotReady);
  nlohmann::ordered_json payload = {{"noticeId", "n"}, {"title", "t"}, {"body", "b"}, {"ts", 1}};
  ASSERT_TRUE(runtime->alert_sink(payload));
  t.backend->pump();
  auto* island = t.backend->find("dynamic-island");
  ASSERT_EQ(island->events.size(), 1u);
  EXPECT_EQ(island->events[0].payload_text, payload.dump());
}

}  // namespace
}  // namespace quillmere
