/*
 * Implements one-way flags that threads can wait on, and the commands that set them. set() wakes
 * two kinds of waiter: those blocked in wait_change(), through the condition variable, and those
 * sleeping on a Clock, through the stop sources listed in sleepers_. Waits without a deadline take
 * the first path by way of poll_flag_set(), timed waits the second. register_flags() has to run
 * before wait_db_ready(), which panics on a missing flag.
 */
#include "dispatch/boot_flags.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>


#include "framework/panic.hpp"

namespace quillmere::dispatch::boot_flags {

namespace {

using nlohmann::json;

class MonotonicClock final : public framework::Clock {
 public:
  std::int64_t now_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so a spurious wakeup does not end the sleep; only the elapsed
    // time or a stop request does.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

template <class Flag>
dispatch::CommandSpec set_command(std::string name) {
  return {std::move(name), dispatch::Run::Sync, {dispatch::state<Flag>()},
          [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
            call.app().state<Flag>()->set();
            return json(nullptr);
          }};
}

}  // namespace

void WatchedBool::set() {
  {
    std::unique_lock lock(lock_);
    value_ = true;
    ++version_;
    // Done under the lock: each pointer refers to a local of a waiting call, which must take the
    // lock to remove it before the local dies. Stop callbacks run inside request_stop(), so none
    // may take this flag's lock.
    for (std::stop_source* sleeper : sleepers_) sleeper->request_stop();
  }
  changed_.notify_all();
}

bool WatchedBool::get() const {
  std::shared_lock lock(lock_);
  return value_;
}

std::uint64_t WatchedBool::version() const {
  std::shared_lock lock(lock_);
  return version_;
}

std::uint64_t WatchedBool::wait_change(std::uint64_t seen, std::stop_token stop) const {
  std::shared_lock lock(lock_);
  changed_.wait(lock, stop, [&] { return version_ != seen; });
  return version_;
}

void register_flags(const framework::App& app) {
  app.manage(std::make_shared<DbReadyFlag>());
  app.manage(std::make_shared<MigrationsSettledFlag>());
  app.manage(std::make_shared<ReminderListenersReadyFlag>());
  app.manage(std::make_shared<EmailListenersReadyFlag>());
}

bool poll_flag_set(const WatchedBool& flag, std::stop_token stop) {
  // Read before the value: a set between get() and wait_change() then moves the version past seen,
  // and the wait returns instead of missing it. The flag is tested before the stop, so a set flag
  // answers true even when both have happened.
  std::uint64_t seen = flag.version();
  for (;;) {
    if (flag.get()) return true;
    if (stop.stop_requested()) return false;
    seen = flag.wait_change(seen, stop);
  }
}

void poll_flag_set(const WatchedBool& flag) { poll_flag_set(flag, std::stop_token()); }

bool wait_db_ready(const framework::App& app, std::stop_token stop) {
  auto flag = app.state<DbReadyFlag>();
  if (!flag) QM_PANIC("DbReadyFlag is not registered");
  return poll_flag_set(*flag, std::move(stop));
}

void wait_db_ready(const framework::App& app) { wait_db_ready(app, std::stop_token()); }

bool wait_flag_with_timeout(std::chrono::milliseconds timeout, const WatchedBool& flag, framework::Clock& clock) {
  // Registered before the first read, so a set that lands between the read and the sleep still wakes it.
  std::stop_source wake;
  {
    std::unique_lock lock(flag.lock_);
    if (flag.value_) return true;
    flag.sleepers_.push_back(&wake);
  }
  // Declared after wake, so it is destroyed first and no set() can reach the stop source once it
  // is gone, whichever return is taken.
  struct Unregister {
    const WatchedBool& flag;
    std::stop_source* wake;
    ~Unregister() {
      std::unique_lock lock(flag.lock_);
      std::erase(flag.sleepers_, wake);
    }
  } unregister{flag, &wake};

  const std::int64_t deadline = clock.now_ms() + timeout.count();
  for (;;) {
    if (flag.get()) return true;
    const std::int64_t now = clock.now_ms();
    if (now >= deadline) return false;
    // Sleeps only the time left: a timeout of 5000 started at 1000 gives a deadline of 6000, so a
    // sleep that ends early at 3000 is followed by one of 3000.
    clock.sleep_for(std::chrono::milliseconds(deadline - now), wake.get_token());
    if (wake.stop_requested()) {
      // A set woke us: arm a fresh source under the lock, so no set is missed meanwhile.
      std::unique_lock lock(flag.lock_);
      if (flag.value_) return true;
      // sleepers_ holds the address of wake, so the new source needs no new registration.
      wake = std::stop_source();
    }
  }
}

namespace {

// The service's clock, but a stop request of the service ends its sleeps too, and once stopped it reports
// a far future so that the wait's deadline has passed.
class StopLinkedClock final : public framework::Clock {
 public:
  StopLinkedClock(framework::Clock& inner, std::stop_token stop) : inner_(inner), stop_(std::move(stop)) {}
  std::int64_t now_ms() override {
    if (stop_.stop_requested()) return std::numeric_limits<std::int64_t>::max() / 2;
    return inner_.now_ms();
  }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    // Merges both stop signals into the single token the inner clock accepts. The callbacks are
    // declared after this source, so they unregister before it is destroyed.
    std::stop_source either;
    std::stop_callback from_caller(stop, [&] { either.request_stop(); });
    std::stop_callback from_service(stop_, [&] { either.request_stop(); });
    return inner_.sleep_for(duration, either.get_token());
  }

 private:
  framework::Clock& inner_;
  std::stop_token stop_;
};

}  // namespace

bool wait_listeners_ready(const WatchedBool& flag, framework::Clock& clock, std::stop_token stop) {
  StopLinkedClock linked(clock, std::move(stop));
  return wait_flag_with_timeout(kListenersReadyTimeout, flag, linked);
}

bool wait_flag_with_timeout(std::chrono::milliseconds timeout, const WatchedBool& flag) {
  return wait_flag_with_timeout(timeout, flag, monotonic_clock());
}

framework::Clock& monotonic_clock() {
  static MonotonicClock clock;
  return clock;
}

// Only the migrations flag can be read back through a command. The four setters answer null, and
// repeating one leaves the flag true but raises its version again.
void register_commands(dispatch::Registry& registry) {
  registry.add({"is_migrations_settled", dispatch::Run::Sync, {dispatch::state<MigrationsSettledFlag>()},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return json(call.app().state<MigrationsSettledFlag>()->get());
                }});
  registry.add(set_command<MigrationsSettledFlag>("migrations_settled"));
  registry.add(set_command<EmailListenersReadyFlag>("email_poll_listeners_ready"));
  registry.add(set_command<ReminderListenersReadyFlag>("reminder_listeners_ready"));
  registry.add(set_command<DbReadyFlag>("db_pool_ready"));
}

}  // namespace quillmere::dispatch::boot_flags
