/*
 * Exercises the thread pool, its panic handling, and the channels, one-shot replies, flags and
 * clock that tasks use to talk to each other. The pool tests make tasks block on one another, so
 * they pass only if the runtime adds threads when its workers are busy and lets idle ones go
 * afterwards. Tasks report back through one-shots, atomics or flags, and waits are mostly bounded,
 * so broken code tends to show up as a failed check and not as a hang. The panic tests replace a
 * process-wide handler and must put it back.
 */
#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "framework/panic.hpp"

namespace qf = quillmere::framework;
using namespace std::chrono_literals;

namespace {

// Generous bound for waits that only fail when the code under test is broken.
constexpr auto kBound = 10s;

// A meeting point for `n` parties; false when not everyone arrived in time.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : remaining_(n) {}
  // The last party finds the count at 0, wakes the others and passes straight through. The count
  // never goes up again, so an object serves one meeting only; the predicate also covers a wake-up
  // that came before the wait began.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--remaining_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, kBound, [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

// Polls every 2 ms, for conditions that nothing signals. The predicate is tested before the clock,
// so one that already holds succeeds at once.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The mutex guards reports, which the handler fills from worker threads. The flag stays set after
// the first report, so it cannot announce a second one.
struct Recorder {
  std::mutex mutex;
  std::vector<qf::PanicInfo> reports;
  qf::WatchedFlag reported;
};

class RuntimePanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler holds its own reference to the recorder, so a report arriving late still has
    // somewhere to go.
    qf::set_panic_handler([r = recorder_](const qf::PanicInfo& info) {
      std::lock_guard lock(r->mutex);
      r->reports.push_back(info);
      r->reported.set();
    });
  }
  // The handler is process-wide, so leaving it in place would carry it into later tests.
  void TearDown() override { qf::set_panic_handler(nullptr); }
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace

TEST(RuntimeTest, GrowsSoTasksThatWaitOnEachOtherAllRun) {
  // One idle worker is kept and the others may idle for 30 s, longer than the waits here, so
  // threads do not retire before they are counted.
  qf::Runtime runtime(1, 30s);
  constexpr int kTasks = 24;
  Rendezvous meeting(kTasks);
  std::atomic<int> met{0};
  auto [done_tx, done_rx] = qf::OneShot<int>::make();
  // Shared so that each of the 24 tasks can hold the sender; whichever finishes last uses it.
  auto done = std::make_shared<qf::OneShot<int>::Sender>(std::move(done_tx));
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&, done] {
      // met is raised before finished, so the task that brings finished to 24 sends a complete
      // count.
      if (meeting.arrive_and_wait()) ++met;
      if (++finished == kTasks) done->send(met.load());
    });
  }
  auto result = done_rx.wait_for(kBound);
  ASSERT_TRUE(result.has_value()) << "the tasks deadlocked";
  EXPECT_EQ(*result, kTasks) << "every task must have run at the same time as every other";
  EXPECT_GE(runtime.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(RuntimeTest, TaskWaitingOnATaskItSpawnsGetsItsAnswer) {
  // With no idle worker kept, the inner task needs a second thread while the outer one blocks its
  // own. The answer is 41 + 1 = 42, or -1 if the inner task never ran.
  qf::Runtime runtime(0, 30s);
  auto [outer_tx, outer_rx] = qf::OneShot<int>::make();
  auto outer = std::make_shared<qf::OneShot<int>::Sender>(std::move(outer_tx));
  runtime.spawn([&runtime, outer] {
    auto [inner_tx, inner_rx] = qf::OneShot<int>::make();
    auto inner = std::make_shared<qf::OneShot<int>::Sender>(std::move(inner_tx));
    runtime.spawn([inner] { inner->send(41); });
    auto value = inner_rx.wait_for(kBound);
    outer->send(value ? *value + 1 : -1);
  });
  EXPECT_EQ(outer_rx.wait_for(kBound), 42);
}

TEST(RuntimeTest, IdleWorkersBeyondMaxIdleEnd) {
  qf::Runtime runtime(2, 20ms);
  constexpr int kTasks = 6;
  // The test thread is the seventh party, so once it gets through, all six tasks have been running
  // on threads of their own.
  Rendezvous meeting(kTasks + 1);
  for (int i = 0; i < kTasks; ++i) runtime.spawn([&] { meeting.arrive_and_wait(); });
  ASSERT_TRUE(meeting.arrive_and_wait());
  EXPECT_GE(runtime.thread_count(), static_cast<std::size_t>(kTasks));
  // Six or more threads have to shrink to the two that may stay idle. Each ends only after its 20
  // ms of idling, so the count is polled.
  EXPECT_TRUE(eventually([&] { return runtime.thread_count() == 2; }))
      << "left with " << runtime.thread_count() << " threads";

  // The kept workers still take work, without a new thread.
  qf::WatchedFlag ran;
  runtime.spawn([&] { ran.set(); });
  EXPECT_TRUE(ran.wait_for(kBound));
  EXPECT_EQ(runtime.thread_count(), 2u);
}

TEST(RuntimeTest, ThreadsKnowTheirRuntimeAndCarryPoolNames) {
  qf::Runtime runtime;
  qf::Runtime other;
  // The defaults are the opposite of what is expected, so a field that was never filled in fails
  // its check.
  struct Seen {
    bool on_runtime = false;
    bool on_other = true;
    std::string name;
  };
  auto [task_tx, task_rx] = qf::OneShot<Seen>::make();
  auto [blocking_tx, blocking_rx] = qf::OneShot<Seen>::make();
  auto task_reply = std::make_shared<qf::OneShot<Seen>::Sender>(std::move(task_tx));
  auto blocking_reply = std::make_shared<qf::OneShot<Seen>::Sender>(std::move(blocking_tx));
  auto seen = [&] {
    return Seen{runtime.on_runtime_thread(), other.on_runtime_thread(), qf::thread_name().value_or("")};
  };
  runtime.spawn([&, task_reply] { task_reply->send(seen()); });
  runtime.spawn_blocking([&, blocking_reply] { blocking_reply->send(seen()); });

  auto task = task_rx.wait_for(kBound);
  auto blocking = blocking_rx.wait_for(kBound);
  ASSERT_TRUE(task && blocking);
  EXPECT_TRUE(task->on_runtime);
  EXPECT_FALSE(task->on_other);
  EXPECT_EQ(task->name, "qm-worker");
  EXPECT_TRUE(blocking->on_runtime);
  EXPECT_FALSE(blocking->on_other);
  EXPECT_EQ(blocking->name, "qm-blocking");
  // The test's own thread belongs to no pool, even though it created the runtime.
  EXPECT_FALSE(runtime.on_runtime_thread());
}

TEST(RuntimeTest, DestructorJoinsRunningTasks) {
  std::atomic<bool> finished{false};
  auto [go_tx, go_rx] = qf::OneShot<bool>::make();
  qf::WatchedFlag started;
  {
    qf::Runtime runtime;
    auto go = std::make_shared<qf::OneShot<bool>::Receiver>(std::move(go_rx));
    runtime.spawn([&, go] {
      started.set();
      (void)go->wait_for(kBound);
      finished = true;
    });
    // The task has to be running, not just queued, when the scope ends, because the test is about
    // a task in progress.
    ASSERT_TRUE(started.wait_for(kBound));
    // Sent just before the runtime is destroyed, so the task may still be busy at that moment. The
    // destructor must wait until finished is set.
    go_tx.send(true);
  }
  EXPECT_TRUE(finished) << "the running task must have ended before the runtime was gone";
}

TEST(RuntimeTest, RuntimeDestroyedByItsOwnTask) {
  auto runtime = std::make_shared<qf::Runtime>();
  // A shared pointer to a shared pointer lets the task drop the runtime's last reference itself.
  // The flags are shared too, because the worker may still be using them after the test has
  // returned.
  auto last = std::make_shared<std::shared_ptr<qf::Runtime>>(runtime);
  auto released = std::make_shared<qf::WatchedFlag>();
  auto go = std::make_shared<qf::WatchedFlag>();
  runtime->spawn([last, released, go] {
    go->wait();
    last->reset();  // the last reference: ~Runtime runs on this worker
    released->set();
  });
  // The test's own reference must go before the signal; otherwise the task's reset would not be
  // the last and the destructor would run here instead.
  runtime.reset();
  go->set();
  EXPECT_TRUE(released->wait_for(kBound));
}

TEST_F(RuntimePanicTest, PanicOrExceptionEndsOnlyThatTask) {
  qf::Runtime runtime(1, 30s);
  runtime.spawn([] { QM_PANIC("quota loop broke"); });
  ASSERT_TRUE(recorder_->reported.wait_for(kBound));

  // The spawn call has to stay on the very next line, since its line number is checked below; even
  // a comment between the two breaks the test.
  const auto spawn_line = std::source_location::current().line() + 1;
  runtime.spawn([] { throw std::runtime_error("bad json"); });
  // The flag is still set from the first report, so the second is awaited by polling the count
  // under the lock.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->reports.size() == 2;
  }));

  qf::WatchedFlag later;
  runtime.spawn([&] { later.set(); });
  EXPECT_TRUE(later.wait_for(kBound)) << "the runtime keeps running tasks after a failed one";

  std::lock_guard lock(recorder_->mutex);
  ASSERT_EQ(recorder_->reports.size(), 2u);
  EXPECT_EQ(recorder_->reports[0].message, "quota loop broke");
  EXPECT_EQ(recorder_->reports[1].message, "bad json");
  EXPECT_EQ(recorder_->reports[1].location.line(), spawn_line) << "an exception names the spawn site";
  // The path is compared as compiled in, so the build has to pass this file's name relative to the
  // source root.
  EXPECT_STREQ(recorder_->reports[1].location.file_name(), "tests/framework/runtime_test.cpp");
}

TEST_F(RuntimePanicTest, HandlerThatPanicsIsNotReentered) {
  qf::set_panic_handler([r = recorder_](const qf::PanicInfo& info) {
    {
      // The inner block releases the lock before the handler panics, so the mutex is not held
      // while that second panic is dealt with.
      std::lock_guard lock(r->mutex);
      r->reports.push_back(info);
    }
    QM_PANIC("inside the handler");
  });
  qf::Runtime runtime;
  qf::WatchedFlag done;
  runtime.spawn([&] {
    // done is set only if run_guarded returns, so the test covers both the single report and the
    // survival of the task.
    qf::run_guarded([] { QM_PANIC("first"); });
    done.set();
  });
  ASSERT_TRUE(done.wait_for(kBound));
  std::lock_guard lock(recorder_->mutex);
  ASSERT_EQ(recorder_->reports.size(), 1u);
  EXPECT_EQ(recorder_->reports[0].message, "first");
}

// ---- channels and flags ------------------------------------------------------------------------

TEST(RuntimeChannelTest, TrySendAnswersFullAndClosed) {
  // With room for two, 1 and 2 go in and 3 is turned away; taking out 1 makes room for 4. After
  // the close 5 is refused, but 2 and 4 still come out in order.
  qf::BoundedChannel<int> channel(2);
  EXPECT_EQ(channel.try_send(1), qf::TrySend::Ok);
  EXPECT_EQ(channel.try_send(2), qf::TrySend::Ok);
  EXPECT_EQ(channel.try_send(3), qf::TrySend::Full);
  EXPECT_EQ(channel.recv(), 1);
  EXPECT_EQ(channel.try_send(4), qf::TrySend::Ok);
  channel.close();
  EXPECT_EQ(channel.try_send(5), qf::TrySend::Closed);
  // Queued items survive the close; then the receiver learns the end.
  EXPECT_EQ(channel.recv(), 2);
  EXPECT_EQ(channel.recv(), 4);
  EXPECT_EQ(channel.recv(), std::nullopt);
  EXPECT_EQ(channel.recv_for(1ms), std::nullopt);
}

TEST(RuntimeChannelTest, SendWaitsForRoomAndEndsOnClose) {
  qf::BoundedChannel<int> channel(1);
  ASSERT_EQ(channel.send(1), qf::TrySend::Ok);
  auto [tx, rx] = qf::OneShot<qf::TrySend>::make();
  std::thread sender([&, tx = std::move(tx)]() mutable { tx.send(channel.send(2)); });
  // An empty answer after 20 ms means that send(2) has not returned, since the value 1 still fills
  // the only place.
  EXPECT_EQ(rx.wait_for(20ms), std::nullopt) << "a full channel holds the sender";
  EXPECT_EQ(channel.recv(), 1);
  EXPECT_EQ(rx.wait_for(kBound), qf::TrySend::Ok) << "one unit of room lets it in";
  sender.join();
  EXPECT_EQ(channel.recv(), 2);

  ASSERT_EQ(channel.send(3), qf::TrySend::Ok);
  auto [tx2, rx2] = qf::OneShot<qf::TrySend>::make();
  // The 3 fills the channel, so send(4) cannot succeed. Whether the close comes before or during
  // its wait, the answer is Closed.
  std::thread blocked([&, tx2 = std::move(tx2)]() mutable { tx2.send(channel.send(4)); });
  channel.close();
  EXPECT_EQ(rx2.wait_for(kBound), qf::TrySend::Closed);
  blocked.join();
}

TEST(RuntimeChannelTest, CloseWakesAWaitingReceiver) {
  qf::BoundedChannel<int> channel(1);
  auto [tx, rx] = qf::OneShot<bool>::make();
  // The close may come before recv() starts or while it waits; either way the empty, closed
  // channel gives no value, so false is sent.
  std::thread receiver([&, tx = std::move(tx)]() mutable { tx.send(channel.recv().has_value()); });
  channel.close();
  EXPECT_EQ(rx.wait_for(kBound), false);
  receiver.join();
}

TEST(RuntimeOneShotTest, ValueTimeoutAndDroppedSender) {
  {
    auto [tx, rx] = qf::OneShot<std::string>::make();
    EXPECT_TRUE(tx.send("ack"));
    EXPECT_FALSE(tx.send("again")) << "one value only";
    EXPECT_EQ(rx.wait_for(kBound), "ack");
  }
  {
    auto [tx, rx] = qf::OneShot<int>::make();
    EXPECT_EQ(rx.wait_for(5ms), std::nullopt) << "no value within the time";
    EXPECT_TRUE(tx.send(1)) << "a late value can still be sent";
  }
  {
    auto [tx, rx] = qf::OneShot<int>::make();
    // Moving the sender into a local destroys it on that thread without a value being sent.
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.wait_for(kBound), std::nullopt);
    // Both a dropped sender and a timeout give an empty result, so the elapsed time is what tells
    // them apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound) << "a dropped sender ends the wait";
    dropper.join();
  }
}

TEST(RuntimeWatchedFlagTest, WaitsEndOnSetTimeoutOrStop) {
  {
    qf::WatchedFlag flag;
    EXPECT_FALSE(flag.get());
    EXPECT_FALSE(flag.wait_for(5ms));
    std::thread setter([&] { flag.set(); });
    flag.wait();
    setter.join();
    EXPECT_TRUE(flag.get());
    EXPECT_TRUE(flag.wait_for(0ms)) << "a set flag answers at once";
  }
  {
    qf::WatchedFlag flag;
    std::stop_source stop;
    std::atomic<int> answer{-1};
    // The stop may arrive before or during the wait, and both must give 0. The initial -1 would
    // mean that no answer was stored.
    std::thread waiter([&] { answer = flag.wait(stop.get_token()) ? 1 : 0; });
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(answer, 0) << "a stop request ends the wait with false";
    EXPECT_FALSE(flag.get());
  }
  {
    qf::WatchedFlag flag;
    std::stop_source stop;
    std::atomic<int> answer{-1};
    std::thread waiter([&] { answer = flag.wait(stop.get_token()) ? 1 : 0; });
    flag.set();
    waiter.join();
    EXPECT_EQ(answer, 1);
  }
}

TEST(RuntimeClockTest, SystemClockSleepWakesOnStop) {
  auto clock = qf::system_clock();
  // Repeated calls hand out the same clock object.
  EXPECT_EQ(clock.get(), qf::system_clock().get());
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Two separate readings are compared, so up to a second of difference is allowed.
  EXPECT_LE(std::abs(clock->now_ms() - wall), 1000);

  std::stop_source stop;
  // Sleeping the full time answers true, even for a length of zero; being stopped answers false.
  EXPECT_TRUE(clock->sleep_for(0ms, stop.get_token()));
  std::atomic<int> answer{-1};
  std::thread sleeper([&] { answer = clock->sleep_for(std::chrono::hours(1), stop.get_token()) ? 1 : 0; });
  stop.request_stop();
  sleeper.join();  // would hang for an hour if the stop were not seen
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(clock->sleep_for(1ms, stop.get_token())) << "an already stopped token does not sleep";

  // "Forever" must not overflow into an immediate wake-up.
  std::stop_source forever;
  std::atomic<int> slept{-1};
  std::thread long_sleeper([&] { slept = clock->sleep_for(std::chrono::milliseconds::max(), forever.get_token()) ? 1 : 0; });
  // Nothing sets this flag; waiting on it is simply a 5 ms pause in which a sleep that ended too
  // early would store its answer.
  qf::WatchedFlag flag;
  EXPECT_FALSE(flag.wait_for(5ms));
  EXPECT_EQ(slept, -1) << "a sleep without end returned early";
  // Only this request can end the sleep, so it has to come before the join. The final 0 shows that
  // the sleep was stopped and did not run out.
  forever.request_stop();
  long_sleeper.join();
  EXPECT_EQ(slept, 0);
}
