// The notification facility against a notification server of our own on a private session bus: what
// the daemon receives, a daemon that never answers, no daemon, no bus, and the front end's commands.
#include "framework/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/notification_server.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace notify = quillmere::framework::notify;
using nlohmann::json;
using quillmere::Status;
using quillmere::testing::FakeNotificationServer;
using quillmere::testing::PrivateBus;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// Outcomes handed to `done`, in arrival order.
class Outcomes {
 public:
  notify::Done callback() {
    return [this](Status status) {
      std::lock_guard lock(mutex_);
      list_.push_back(std::move(status));
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return list_.size() >= count; });
  }
  std::vector<Status> list() {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Status> list_;
};

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start"; }
  PrivateBus bus_;
};

TEST_F(Notifications, DaemonReceivesTitleBodyAndDefaults) {
  FakeNotificationServer server(bus_.address());
  ASSERT_TRUE(server.ok());
  Outcomes outcomes;
  notify::Notifier notifier("羽澜 Quillmere", bus_.address());
  ASSERT_TRUE(notifier.show({"节点提醒：写周报", "截止节点 将于 2024-05-01 10:15 到期"}, outcomes.callback()));
  // Text that is not UTF-8 (or holds a NUL) would make the daemon refuse the call; it is mended.
  ASSERT_TRUE(notifier.show({std::string("bad \xff title"), std::string("cut\0here", 8)}, outcomes.callback()));
  ASSERT_TRUE(outcomes.wait_for(2));
  for (const auto& status : outcomes.list()) EXPECT_TRUE(status) << status.error();

  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app_name, "羽澜 Quillmere");
  EXPECT_EQ(got[0].summary, "节点提醒：写周报");
  EXPECT_EQ(got[0].body, "截止节点 将于 2024-05-01 10:15 到期");
  EXPECT_EQ(got[0].replaces_id, 0u);
  EXPECT_EQ(got[0].app_icon, "");
  EXPECT_TRUE(got[0].actions.empty());
  EXPECT_EQ(got[0].hint_count, 0u);
  EXPECT_EQ(got[0].expire_timeout, -1);
  EXPECT_EQ(got[1].summary, "bad \xEF\xBF\xBD title");
  EXPECT_EQ(got[1].body, "cut");
}

TEST_F(Notifications, ManyThreadsAtOnceAllArrive) {
  FakeNotificationServer server(bus_.address());
  ASSERT_TRUE(server.ok());
  Outcomes outcomes;
  notify::Notifier notifier("q", bus_.address());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(notifier.show({fmt::format("{}-{}", t, i), ""}, outcomes.callback()));
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(outcomes.wait_for(30));
  for (const auto& status : outcomes.list()) EXPECT_TRUE(status) << status.error();
  EXPECT_EQ(server.received().size(), 30u);
}

TEST_F(Notifications, StuckDaemonCostsOnlyTheCallTimeout) {
  FakeNotificationServer server(bus_.address(), /*answer=*/false);
  ASSERT_TRUE(server.ok());
  Outcomes outcomes;
  notify::Notifier notifier("q", bus_.address(), 300ms);
  // show() hands over and returns; the outcome is a time-out reported later.
  ASSERT_TRUE(notifier.show({"one", ""}, outcomes.callback()));
  ASSERT_TRUE(notifier.show({"two", ""}, outcomes.callback()));
  ASSERT_TRUE(server.wait_for(2));
  ASSERT_TRUE(outcomes.wait_for(2));
  for (const auto& status : outcomes.list()) {
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), HasSubstr("Timeout"));
  }
}

TEST_F(Notifications, ShutdownEndsACallInFlight) {
  FakeNotificationServer server(bus_.address(), /*answer=*/false);
  ASSERT_TRUE(server.ok());
  Outcomes outcomes;
  {
    notify::Notifier notifier("q", bus_.address(), 600s);
    ASSERT_TRUE(notifier.show({"held", ""}, outcomes.callback()));
    ASSERT_TRUE(server.wait_for(1));
  }  // the destructor cancels the call instead of waiting for the daemon
  ASSERT_EQ(outcomes.list().size(), 1u);
  EXPECT_FALSE(outcomes.list()[0]);
}

TEST_F(Notifications, NoDaemonOnTheBusIsAnError) {
  Outcomes outcomes;
  notify::Notifier notifier("q", bus_.address());
  ASSERT_TRUE(notifier.show({"nobody listens", ""}, outcomes.callback()));
  ASSERT_TRUE(outcomes.wait_for(1));
  ASSERT_FALSE(outcomes.list()[0]);
  EXPECT_THAT(outcomes.list()[0].error(), HasSubstr("org.freedesktop.Notifications"));
}

TEST(NotificationsWithoutBus, UnreachableBusFailsEachRequestAndRetries) {
  Outcomes outcomes;
  notify::Notifier notifier("q", "unix:path=/nonexistent/quillmere-test-bus");
  ASSERT_TRUE(notifier.show({"a", ""}, outcomes.callback()));
  ASSERT_TRUE(outcomes.wait_for(1));
  ASSERT_TRUE(notifier.show({"b", ""}, outcomes.callback()));
  ASSERT_TRUE(outcomes.wait_for(2));
  for (const auto& status : outcomes.list()) {
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), HasSubstr("cannot connect to the session bus"));
  }
}

// ---- the front end's commands ------------------------------------------------------------------

class NotificationCommands : public Notifications {
 protected:
  void SetUp() override {
    Notifications::SetUp();
    qf::Builder builder;
    builder.plugin("notification", notify::facility(bus_.address()));
    t_ = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    ASSERT_TRUE(t_.app);
    ASSERT_TRUE(t_.app->state<notify::Notifier>());
  }
  quillmere::Result<json> call(const std::string& command, json args) {
    return t_.backend->call("main", "plugin:notification|" + command, std::move(args),
                            "quillmere://localhost/index.html?window=main");
  }
  quillmere::testing::TestApp t_;
};

TEST_F(NotificationCommands, PermissionIsGrantedAndNotifyReachesTheDaemon) {
  FakeNotificationServer server(bus_.address());
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(call("is_permission_granted", json::object()), json(true));
  EXPECT_EQ(call("request_permission", json::object()), json("granted"));
  auto shown = call("notify", {{"options", {{"title", "价格提醒"}, {"body", "到达目标价"}, {"icon", "x"}}}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, nullptr);
  ASSERT_TRUE(call("notify", {{"options", {{"title", "只有标题"}}}}));
  ASSERT_TRUE(server.wait_for(2));
  auto got = server.received();
  EXPECT_EQ(got[0].summary, "价格提醒");
  EXPECT_EQ(got[0].body, "到达目标价");
  EXPECT_EQ(got[1].summary, "只有标题");
  EXPECT_EQ(got[1].body, "");
}

TEST_F(NotificationCommands, MalformedNotifyIsRefused) {
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {json::object(), "invalid args `options` for command `notify`: command notify missing required key options"},
      {{{"options", "text"}}, "invalid args `options` for command `notify`: invalid type: string"},
      {{{"options", {{"body", "b"}}}}, "invalid args `options` for command `notify`: missing field `title`"},
      {{{"options", {{"title", "t"}, {"body", 5}}}}, "invalid args `options` for command `notify`: invalid type"},
  };
  for (const auto& c : cases) {
    auto r = call("notify", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
}

}  // namespace
