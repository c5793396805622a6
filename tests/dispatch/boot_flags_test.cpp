// Boot flags: waits with and without a deadline (the deadline on a virtual clock), and the readiness
// commands through the headless app.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dispatch/boot_flags.hpp"
#include "dispatch/invoke.hpp"
#include "support/test_app.hpp"
#include "support/virtual_clock.hpp"

namespace qf = quillmere::framework;
namespace bf = quillmere::dispatch::boot_flags;
namespace inv = quillmere::dispatch;
using nlohmann::json;
using quillmere::testing::VirtualClock;
using namespace std::chrono_literals;

namespace {

// Boot flags are checked at two levels: directly, by waiting on them with a VirtualClock or real
// time, and through the commands of a headless app. The virtual-clock tests measure how far
// clock.now moved across a wait, so they check exact deadlines without real delay. The command
// tests share a fixture that keeps the flags in app state, sends commands as a named window and
// reads the flags back from that state. The setup callback runs at fire_ready, not when the app is
// built, so each command test must call fire_ready first.
TEST(BootFlagWait, AlreadyTrueAnswersAtOnceWithoutAClock) {
  bf::ReminderListenersReadyFlag flag;
  flag.set();
  VirtualClock clock{1'000'000};
  EXPECT_TRUE(bf::wait_flag_with_timeout(bf::kListenersReadyTimeout, flag, clock));
  EXPECT_EQ(clock.reads, 0);
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(BootFlagWait, FlagThatStaysFalseTimesOutAtTheDeadlineNotEarlier) {
  bf::EmailListenersReadyFlag email;
  bf::ReminderListenersReadyFlag reminder;
  bf::DbReadyFlag db;
  VirtualClock clock{1'000'000};
  const auto start = clock.now;
  // Other flags changing meanwhile neither wake the wait nor renew its deadline.
  clock.at(start + 1000, [&] { reminder.set(); });
  // One tick before the deadline: if this set renewed the wait, it would end at 9999 instead of
  // 5000.
  clock.at(start + 4999, [&] { db.set(); });
  EXPECT_FALSE(bf::wait_flag_with_timeout(bf::kListenersReadyTimeout, email, clock));
  // Equality catches both a wait that gives up early and one that overshoots.
  EXPECT_EQ(clock.now - start, 5000);
  EXPECT_FALSE(email.get());
  EXPECT_TRUE(reminder.get());
}

TEST(BootFlagWait, SetTwoSecondsInEndsTheWaitThen) {
  bf::ReminderListenersReadyFlag flag;
  VirtualClock clock{1'000'000};
  const auto start = clock.now;
  // 2000 lies well inside the 5000 limit, so the elapsed time shows that the set ended the wait
  // and not the timeout.
  clock.at(start + 2000, [&] { flag.set(); });
  EXPECT_TRUE(bf::wait_flag_with_timeout(bf::kListenersReadyTimeout, flag, clock));
  EXPECT_EQ(clock.now - start, 2000);
}

TEST(BootFlagWait, RealClockTinyTimeoutAndWakeFromAnotherThread) {
  bf::EmailListenersReadyFlag never;
  EXPECT_FALSE(bf::wait_flag_with_timeout(1ms, never));
  // A zero timeout on a flag that is still false answers false and does not wait forever.
  EXPECT_FALSE(bf::wait_flag_with_timeout(0ms, never));

  bf::EmailListenersReadyFlag flag;
  std::atomic<bool> result{false};
  // The set may land before or after this thread begins to wait, and both orders must give true.
  // With a ten-minute limit a lost wake-up shows as a hang, not as a quick false.
  std::thread waiter([&] { result = bf::wait_flag_with_timeout(10min, flag); });
  flag.set();
  waiter.join();  // ends at the set, long before the deadline
  EXPECT_TRUE(result);
}

TEST(BootFlagWait, PollReturnsOnSetAndHonoursStop) {
  bf::DbReadyFlag flag;
  std::thread waiter([&] { bf::poll_flag_set(flag); });
  flag.set();
  waiter.join();
  bf::poll_flag_set(flag);  // already true: returns without sleeping

  bf::MigrationsSettledFlag never;
  std::stop_source stop;
  // Starts at -1, so neither answer of the poll (1 for set, 0 for stopped) can be mistaken for the
  // initial value.
  std::atomic<int> outcome{-1};
  std::thread stopped([&] { outcome = bf::poll_flag_set(never, stop.get_token()) ? 1 : 0; });
  // Nothing sets this flag, so the stop request is all that can release the thread; if the poll
  // ignored it, the join below would hang.
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(never.get());
}

TEST(BootFlagWait, EverySetRaisesTheVersionAndTheValueStays) {
  bf::MigrationsSettledFlag flag;
  EXPECT_FALSE(flag.get());
  EXPECT_EQ(flag.version(), 0u);
  flag.set();
  flag.set();
  EXPECT_TRUE(flag.get());
  // The value was already true after the first set, so only the version tells two sets from one.
  EXPECT_EQ(flag.version(), 2u);
  EXPECT_EQ(flag.wait_change(1), 2u);  // a waiter that saw version 1 wakes at once
}

// ---- the commands ------------------------------------------------------------------------------

class BootFlagCommands : public ::testing::Test {
 protected:
  // Builds a fresh app for each test, so no flag value carries over. The callback captures this
  // and reads register_in_setup when it runs.
  void SetUp() override {
    auto registry = std::make_shared<inv::Registry>();
    bf::register_commands(*registry);
    qf::Builder builder;
    builder.invoke_handler(inv::handler(registry));
    builder.setup([this](qf::App& app) -> quillmere::Status {
      if (register_in_setup) bf::register_flags(app);
      return {};
    });
    t = quillmere::testing::make_test_app(std::move(builder),
                                          quillmere::testing::minimal_context({quillmere::testing::app_window("main")}));
    ASSERT_TRUE(t.app);
  }
  // The label is used twice, as the calling window and in the page address: "tray-menu" gives
  // "...index.html?window=tray-menu".
  quillmere::Result<json> call(const std::string& command, json args = json::object(), const std::string& label = "main") {
    return t.backend->call(label, command, std::move(args), "quillmere://localhost/index.html?window=" + label);
  }
  // A test may clear this in its body as long as it does so before fire_ready, because setup reads
  // it only then.
  bool register_in_setup = true;
  quillmere::testing::TestApp t;
};

TEST_F(BootFlagCommands, MigrationsSettledIsReadBackForTheRestOfTheRun) {
  t.backend->fire_ready();
  auto r = call("is_migrations_settled");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, false);
  // Repeating the command is allowed: it answers null both times, and the version read at the end
  // is 2.
  for (int i = 0; i < 2; ++i) {
    r = call("migrations_settled", {{"state", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
  }
  // Asked from a different window than the one that reported the state, because the flag belongs
  // to the app and not to a window.
  r = call("is_migrations_settled", json::object(), "tray-menu");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
  EXPECT_EQ(t.app->state<bf::MigrationsSettledFlag>()->version(), 2u);
}

TEST_F(BootFlagCommands, EachCommandSetsOnlyItsFlag) {
  t.backend->fire_ready();
  const qf::App& app = *t.app;
  // The order is database, migrations, reminder, email; the expected vectors below rely on it.
  auto values = [&] {
    return std::vector<bool>{app.state<bf::DbReadyFlag>()->get(), app.state<bf::MigrationsSettledFlag>()->get(),
                             app.state<bf::ReminderListenersReadyFlag>()->get(),
                             app.state<bf::EmailListenersReadyFlag>()->get()};
  };
  EXPECT_EQ(values(), (std::vector<bool>{false, false, false, false}));
  ASSERT_TRUE(call("email_poll_listeners_ready", json::object(), "dynamic-island"));
  EXPECT_EQ(values(), (std::vector<bool>{false, false, false, true}));
  ASSERT_TRUE(call("reminder_listeners_ready"));
  EXPECT_EQ(values(), (std::vector<bool>{false, false, true, true}));
  ASSERT_TRUE(call("db_pool_ready"));
  EXPECT_EQ(values(), (std::vector<bool>{true, false, true, true}));
  ASSERT_TRUE(call("migrations_settled"));
  EXPECT_EQ(values(), (std::vector<bool>{true, true, true, true}));
}

TEST_F(BootFlagCommands, DbPoolReadyReleasesAWaitingService) {
  t.backend->fire_ready();
  // The task gets its own App copy and a shared pointer to started, so it does not refer to this
  // function's locals.
  qf::App app = *t.app;
  auto started = std::make_shared<std::atomic<bool>>(false);
  app.runtime().spawn([app, started] {
    bf::wait_db_ready(app);
    *started = true;
  });
  // Sets a different flag first, which must not let the waiting task through.
  ASSERT_TRUE(call("reminder_listeners_ready"));
  EXPECT_FALSE(*started);
  ASSERT_TRUE(call("db_pool_ready"));
  // The task resumes on the runtime, not inside the call, so the test pumps until it reports.
  EXPECT_TRUE(t.backend->pump_until([&] { return started->load(); }));
}

TEST_F(BootFlagCommands, RegisteringKeepsPresentFlags) {
  t.backend->fire_ready();
  ASSERT_TRUE(call("db_pool_ready"));
  // A replacement flag would start at false, and services waiting on the database would then be
  // held although it is ready.
  bf::register_flags(*t.app);
  EXPECT_TRUE(t.app->state<bf::DbReadyFlag>()->get());
}

TEST_F(BootFlagCommands, WithoutRegisteredFlagsTheStateArgumentFails) {
  // Works because setup has not run yet; the command then fails while its arguments are decoded.
  register_in_setup = false;
  t.backend->fire_ready();
  auto r = call("db_pool_ready");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `state` for command `db_pool_ready`: state not registered");
}

}  // namespace
