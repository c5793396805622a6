// The asynchronous runtime: an executor that grows on demand (a task may wait on a service without a
// deadline, so a fixed pool could deadlock), a separate blocking pool for I/O and key derivation, and the
// small primitives the program waits on. Every task body runs inside the crash guard: a panic or an
// escaping exception ends that task only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <thread>
#include <vector>

namespace quillmere::framework {

class Runtime {
 public:
  // `max_idle` threads are kept; beyond that an idle worker ends after `idle_timeout`.
  explicit Runtime(std::size_t max_idle = 4,
                   std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Requests stop on `stop_token()` first, then drains nothing: queued tasks that have not started are
  // dropped, running ones are joined.
  ~Runtime();
  // What the destructor does, for the owner that must know every task has ended before it lets go of what
  // the tasks use. A task that calls it is not joined. Later spawns are dropped. Idempotent.
  void shutdown();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Detached task on the growable executor. Never blocks; a new worker starts when none is idle.
  // `location` (the caller) is what a report of an exception escaping the task names.
  void spawn(std::function<void()> task, std::source_location location = std::source_location::current());
  // Detached task on the blocking pool (I/O, key derivation, file copies).
  void spawn_blocking(std::function<void()> task,
                      std::source_location location = std::source_location::current());

  // True on a thread of this runtime (either pool).
  bool on_runtime_thread() const;

  // Requested when the runtime stops. A long-lived task waits on it (or closes its channel from a
  // `std::stop_callback` on it), so destroying the runtime never joins a task that waits forever.
  std::stop_token stop_token() const { return stop_.get_token(); }

  std::size_t thread_count() const;  // for tests

 private:
  struct Pool;
  std::stop_source stop_;
  // Shared with the workers, so a runtime destroyed by one of its own tasks outlives that task's return.
  std::shared_ptr<Pool> tasks_;
  std::shared_ptr<Pool> blocking_;
};

// Requests a service's own stop also when the runtime stops (its owner shutting the app down), for as
// long as the answer lives: a service stopped by its control is still ended by its owner.
inline auto link_stop(const Runtime& runtime, std::stop_source& service) {
  return std::stop_callback(runtime.stop_token(), [&service] { service.request_stop(); });
}

// A boolean that is set once and waited on (the boot flags).
class WatchedFlag {
 public:
  void set();
  bool get() const;
  void wait() const;
  // True when the flag was set before the deadline.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Waits until set or until `stop` is requested; true when set.
  bool wait(std::stop_token stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  bool value_ = false;
};

enum class TrySend { Ok, Full, Closed };

// Bounded multi-producer channel. `try_send` never waits; `recv` waits for an item or for every sender
// to be gone (close) and then answers nothing.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  TrySend try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return TrySend::Closed;
    if (queue_.size() >= capacity_) return TrySend::Full;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return TrySend::Ok;
  }

  // Waits while the channel is full; answers Ok or Closed (also when it closes during the wait).
  TrySend send(T value) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return TrySend::Closed;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return TrySend::Ok;
  }

  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return take(lock);
  }

  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; })) return std::nullopt;
    return take(lock);
  }

  // Later sends answer Closed; queued items can still be received.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
    room_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable room_;  // a unit of capacity came free
  std::deque<T> queue_;
  bool closed_ = false;
};

// Single-reply channel: one value, sent at most once, waited on by one receiver.
template <class T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    // A sender bound to no channel: sending answers false (a request not yet given its reply channel).
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    ~Sender() { drop(); }
    // False when a value was already sent.
    bool send(T value) {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (shared_->value || shared_->sender_gone) return false;
      shared_->value = std::move(value);
      shared_->cv.notify_all();
      return true;
    }

   private:
    void drop() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
      shared_->cv.notify_all();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    // The value, or nothing when the time ran out or the sender was dropped without sending.
    std::optional<T> wait_for(std::chrono::milliseconds timeout) {
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait_for(lock, timeout, [&] { return shared_->value || shared_->sender_gone; });
      return std::move(shared_->value);
    }
    std::optional<T> wait() {
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return shared_->value || shared_->sender_gone; });
      return std::move(shared_->value);
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

// Time for services, injectable so tests run hours of schedule in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds.
  virtual std::int64_t now_ms() = 0;
  // Interruptible sleep: false when `stop` was requested before the time passed.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The real clock: system time, sleeps wake early on a stop request.
std::shared_ptr<Clock> system_clock();

}  // namespace quillmere::framework
