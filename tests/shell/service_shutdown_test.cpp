// The background services the boot task starts end when the runtime that runs them stops (each also has a
// control of its own), so an App can be shut down and destroyed while they wait: for the database, for
// their next cycle or for a patrol slot.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dispatch/boot_flags.hpp"
#include "email/poll.hpp"
#include "island/clipboard_settings.hpp"
#include "price_monitor/scheduler.hpp"
#include "price_monitor/state.hpp"
#include "support/test_app.hpp"
#include "taskdata/reminder.hpp"

namespace quillmere {
namespace {

TEST(ServiceShutdown, AnAppWithEveryServiceWaitingCanBeDestroyed) {
  testing::TempHome home;
  auto t = testing::make_test_app();
  ASSERT_TRUE(t.app);
  framework::App app = *t.app;
  quillmere::dispatch::boot_flags::register_flags(app);
  app.manage(std::make_shared<price_monitor::PriceMonitorState>());
  // No database ever becomes ready: each service waits without a deadline.
  const std::string key = "sqlite:" + (home.root() / "none.db").string();
  app.runtime().spawn([app, key] { quillmere::taskdata::reminder::reminder_task_entry(app, key); });
  app.runtime().spawn([app, key] { email::poller::poll_task_entry(app, key); });
  app.runtime().spawn([app, key] { island::clipboard::startup_cleanup_task(app, key); });
  app.runtime().spawn([app] { price_monitor::scheduler::patrol_scheduler_task(app); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let each reach its wait

  std::weak_ptr<framework::AppCore> core = app.core();
  // Destroyed on a thread of its own so that a hang fails the test instead of stalling it.
  auto destroyed = std::make_shared<std::promise<void>>();
  auto done = destroyed->get_future();
  std::thread([app = std::move(app), owner = std::move(t.app), destroyed]() mutable {
    framework::App last = std::move(app);
    owner.reset();
    { framework::App gone = std::move(last); }
    destroyed->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "destroying the app joined a service that waits forever";
  EXPECT_TRUE(core.expired()) << "a service still held the app after its owner shut it down";
}

}  // namespace
}  // namespace quillmere
