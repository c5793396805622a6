// The quota runtime's shared state: the view of the current scope's instances, their display states and
// alert state, the refresh scheduler's marks, the alert-delivery state, the stop flag and the request
// channel through which every change of the instance configuration and the stored credentials passes.
//
// Lock order (a thread holding one may take only those below it, never one above):
//   1. dir_cleanup_lock   (held across store reads and writes of the pending clean-up list)
//   2. alert_lock         (held across the alert state's read-modify-write and its delivery; never while
//                          waiting on the request loop)
//   3. view               (short sections, no store call and no wait inside)
//   4. scheduler, in_flight, delivered_notices, alert_sink_mutex (leaves: nothing is taken under them)
// The loop never holds the view together with the scheduler mutex. C++ locks are never poisoned: an
// exception escaping a section releases the lock, so the "poisoned lock" paths do not arise here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/runtime.hpp"
#include "quota/model.hpp"
#include "quota_v2/documents.hpp"
#include "quota_v2/providers.hpp"
#include "quota_v2/snapshot.hpp"
#include "quota_v2/store.hpp"
#include "util/result.hpp"

namespace quillmere::framework {
class App;
}

namespace quillmere::quota_v2::runtime {

// ---- errors and requests ----------------------------------------------------------------------------

struct RevisionConflict {
  quota_v2::snapshot::Snapshot snapshot;
};
struct NotFound {
  quota_v2::snapshot::Snapshot snapshot;
};
struct Invalid {
  std::string message;
};
struct Storage {
  std::string message;
};
struct ShuttingDown {};

// The error reply of the four mutation kinds, variants in this order.
using RuntimeError = std::variant<RevisionConflict, NotFound, Invalid, Storage, ShuttingDown>;
using MutationReply = std::expected<quota_v2::snapshot::Snapshot, RuntimeError>;

struct ShutdownAck {};

struct CreateRequest {
  std::optional<quota::model::Credential> credential;
  std::string name;
  quota::model::AuthMethod auth_method = quota::model::AuthMethod::ApiKey;
  std::optional<quota::model::Region> region;
  quota::model::Provider provider = quota::model::Provider::Kimi;
  std::string scope;
  std::uint64_t base_revision = 0;
  framework::OneShot<MutationReply>::Sender reply;
};

struct UpdateRequest {
  std::string instance_id;
  std::optional<quota::model::Credential> credential;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<quota::model::Region> region;
  std::optional<quota::model::AuthMethod> auth_method;
  std::string scope;
  std::uint64_t base_revision = 0;
  framework::OneShot<MutationReply>::Sender reply;
};

struct ReorderRequest {
  std::vector<std::string> instance_ids;
  std::string scope;
  std::uint64_t base_revision = 0;
  framework::OneShot<MutationReply>::Sender reply;
};

struct DeleteRequest {
  std::string instance_id;
  std::string scope;
  std::uint64_t base_revision = 0;
  framework::OneShot<MutationReply>::Sender reply;
};

struct PersistRefreshedTokensRequest {
  std::string scope;
  std::string instance_id;
  std::string used_refresh_token;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t scope_epoch = 0;
  std::uint64_t generation = 0;
  framework::OneShot<bool>::Sender reply;  // true when the new pair was stored
};

struct ShutdownRequest {
  framework::OneShot<ShutdownAck>::Sender reply;
};

// One message on the channel; kinds in declaration order.
using Request = std::variant<CreateRequest, UpdateRequest, ReorderRequest, DeleteRequest,
                             PersistRefreshedTokensRequest, ShutdownRequest>;
using RuntimeRequest = Request;
using RequestChannel = framework::BoundedChannel<Request>;
inline constexpr std::size_t kRequestCapacity = 64;

// ---- state ------------------------------------------------------------------------------------------

// The fields behind the view lock.
struct View {
  std::string scope;  // user id whose documents are loaded; kept across the exit reset
  store::InstancesFile instances_file;
  alert::AlertState alert_state;
  std::map<std::string, quota::model::InstanceState> instance_states;
  std::map<std::string, std::uint64_t> instance_generations;  // absent counts as 0
  // The credential texts each instance's last committed refresh used: the snapshot's self-check looks for
  // them in the shown values. Memory only.
  std::map<std::string, std::vector<std::string>> credential_texts;
  std::uint64_t scope_epoch = 0;
  bool scope_loaded = false;
  bool scope_loading = false;
};

struct SchedulerState {
  std::uint64_t refresh_secs = 15;
  bool ticker_started = false;
  bool legacy_cleanup_started = false;
  bool refresh_requested = false;
  bool pass_running = false;
};

// A wake-up that is not lost when nobody waits yet: `notify` leaves a permit that the next wait takes.
class Notification {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    cv_.notify_all();
  }
  // True when notified before the timeout; false on time-out or a stop request.
  bool wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    bool woken = cv_.wait_for(lock, stop, timeout, [&] { return permit_; });
    if (woken) permit_ = false;
    return woken;
  }
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    bool woken = cv_.wait(lock, stop, [&] { return permit_; });
    if (woken) permit_ = false;
    return woken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// Receives one alert payload; answers the sink's error text on failure.
using AlertSink = std::function<Status(const nlohmann::ordered_json& payload)>;

inline constexpr std::ptrdiff_t kFetchPermits = 3;

struct QuotaRuntime {
  // Reaches the database for every store operation, emits events, removes browser directories. Without
  // one no event is emitted and no directory is removed. The App outlives the runtime's threads: they all
  // end on `stop`, the App's runtime stop token.
  const framework::App* app_handle = nullptr;
  // Where `app_handle` points when the setup hook built the runtime: the hook's own handle lives only while
  // the hook runs, so the runtime keeps one of its own, which does not own the App (the App owns the
  // runtime through its state registry).
  std::shared_ptr<const framework::App> app_keep;
  // The App's runtime stop token: every thread of this runtime ends when it is requested.
  std::stop_token stop;
  // Requested together with `stopped`: the store refuses writes from then on.
  std::stop_source writes_stopped;
  std::shared_ptr<RequestChannel> requests;
  const providers::ProviderClient* provider_client = &providers::provider_client();
  std::counting_semaphore<kFetchPermits> fetch_limiter{kFetchPermits};
  // The refresh ticker's one-second sleeps and every attempt time; tests inject their own.
  std::shared_ptr<framework::Clock> clock = framework::system_clock();

  std::shared_mutex view_mutex;
  View view;

  std::mutex scheduler_mutex;
  SchedulerState scheduler;

  std::mutex in_flight_mutex;
  std::set<std::string> in_flight;

  std::mutex alert_lock;

  std::mutex delivered_notices_mutex;
  std::set<std::string> delivered_notices;

  std::shared_mutex alert_sink_mutex;
  AlertSink alert_sink;  // the island emitter unless a test replaces it

  Notification cleanup_wakeup;
  std::mutex dir_cleanup_lock;

  std::atomic<bool> stopped{false};
  std::atomic<bool> notice_ready{false};
  std::atomic<bool> first_pass_done{false};

  // The store as this runtime reaches it: writes are refused once the runtime is stopped.
  store::StoreHandle store() const { return store::StoreHandle{app_handle, writes_stopped.get_token()}; }
  // Sets `stopped` (never cleared) and stops the store's writes.
  void mark_stopped() {
    stopped.store(true);
    writes_stopped.request_stop();
  }
};

// The exit reset: marks the runtime stopped, then empties the instance document, the states and the generations
// (the scope and the alert state stay).
void reset_after_exit(QuotaRuntime& runtime);

}  // namespace quillmere::quota_v2::runtime
