#include "framework/runtime.hpp"

#include <algorithm>
#include <list>
#include <string>
#include <system_error>

#include "framework/panic.hpp"

namespace quillmere::framework {

namespace {
thread_local const Runtime* t_runtime = nullptr;

// now() + a huge duration overflows the clock and would end a wait at once; "a century" is forever here.
std::chrono::milliseconds clamp_wait(std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds kForever = std::chrono::hours(24 * 365 * 100);
  return std::min(duration, kForever);
}

void join_or_detach(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();  // the runtime is being destroyed by one of its own tasks
  else
    thread.join();
}
}  // namespace

// One growable set of workers. A worker that finds no task waits; every queued task that no idle worker
// can take gets a new worker, so tasks that wait on each other always make progress.
struct Runtime::Pool : std::enable_shared_from_this<Runtime::Pool> {
  struct Job {
    std::function<void()> body;
    std::source_location location;
  };

  Pool(const Runtime* owner, std::string name, std::size_t max_idle, std::chrono::milliseconds idle_timeout)
      : owner(owner), name(std::move(name)), max_idle(max_idle), idle_timeout(clamp_wait(idle_timeout)) {}

  const Runtime* const owner;
  const std::string name;
  const std::size_t max_idle;
  const std::chrono::milliseconds idle_timeout;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::size_t idle = 0;
  bool stopping = false;
  std::list<std::thread> threads;     // live workers
  std::vector<std::thread> finished;  // workers that ended on idle time-out, joined by the next spawn

  void submit(Job job) {
    std::vector<std::thread> reap;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;  // dropped like every queued task; `job` dies after the lock is released
      queue.push_back(std::move(job));
      reap.swap(finished);
      if (queue.size() > idle) start_worker_locked();
      cv.notify_one();
    }
    for (auto& thread : reap) join_or_detach(thread);
  }

  void start_worker_locked() {
    auto self = threads.emplace(threads.end());
    try {
      *self = std::thread(&Pool::work, shared_from_this(), self);
    } catch (const std::system_error&) {
      // No thread now: the task stays queued for the next worker that frees up.
      threads.erase(self);
    }
  }

  static void work(std::shared_ptr<Pool> pool, std::list<std::thread>::iterator self) {
    t_runtime = pool->owner;
    set_thread_name(pool->name);
    std::unique_lock lock(pool->mutex);
    while (!pool->stopping) {
      if (!pool->queue.empty()) {
        Job job = std::move(pool->queue.front());
        pool->queue.pop_front();
        lock.unlock();
        run_guarded(job.body, job.location);
        job = {};  // captured state is released outside the lock
        lock.lock();
        continue;
      }
      ++pool->idle;
      bool woken = pool->cv.wait_for(lock, pool->idle_timeout,
                                     [&] { return pool->stopping || !pool->queue.empty(); });
      --pool->idle;
      if (!woken && pool->threads.size() > pool->max_idle) break;
    }
    if (!pool->stopping) {
      pool->finished.push_back(std::move(*self));
      pool->threads.erase(self);
    }
    // When stopping, the destructor owns the thread handles and joins this one.
  }

  void stop() {
    std::deque<Job> dropped;
    std::list<std::thread> live;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      dropped.swap(queue);
      live.swap(threads);
      ended.swap(finished);
      cv.notify_all();
    }
    dropped.clear();
    for (auto& thread : ended) join_or_detach(thread);
    for (auto& thread : live) join_or_detach(thread);
  }

  std::size_t count() const {
    std::lock_guard lock(mutex);
    return threads.size();
  }
};

Runtime::Runtime(std::size_t max_idle, std::chrono::milliseconds idle_timeout)
    : tasks_(std::make_shared<Pool>(this, "qm-worker", max_idle, idle_timeout)),
      blocking_(std::make_shared<Pool>(this, "qm-blocking", max_idle, idle_timeout)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  stop_.request_stop();
  tasks_->stop();
  blocking_->stop();
}

void Runtime::spawn(std::function<void()> task, std::source_location location) {
  tasks_->submit({std::move(task), location});
}

void Runtime::spawn_blocking(std::function<void()> task, std::source_location location) {
  blocking_->submit({std::move(task), location});
}

bool Runtime::on_runtime_thread() const { return t_runtime == this; }

std::size_t Runtime::thread_count() const { return tasks_->count() + blocking_->count(); }

// ---- WatchedFlag ---------------------------------------------------------------------------------

void WatchedFlag::set() {
  std::lock_guard lock(mutex_);
  value_ = true;
  cv_.notify_all();
}

bool WatchedFlag::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void WatchedFlag::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return value_; });
}

bool WatchedFlag::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, clamp_wait(timeout), [&] { return value_; });
}

bool WatchedFlag::wait(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  return cv_.wait(lock, stop, [&] { return value_; });
}

// ---- the real clock ------------------------------------------------------------------------------

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Measured on the monotonic clock, so a change of the wall clock neither shortens nor stretches a sleep.
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    (void)cv.wait_for(lock, stop, clamp_wait(duration), [] { return false; });
    return !stop.stop_requested();
  }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace quillmere::framework
