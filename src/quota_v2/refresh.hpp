// Bringing the quota view onto the signed-in user's documents and keeping it fresh: scope resolution and
// loading, the one-second refresh ticker, the refresh pass over the enabled instances, the worker that
// fetches one instance and evaluates its low-quota alerts, and the island's notice switch.
//
// Threads: the ticker, each pass and each worker run as tasks on the App's runtime (plain threads when
// the runtime has no App), all holding a shared reference to the runtime. The ticker ends on `stopped` or
// the App's stop token; a pass waits for the workers it started; a worker ends after one fetch (bounded
// by the provider time-outs). Lock order as in quota_v2/runtime.hpp; the view's lock is never held across
// a store call, a fetch, a channel send or a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quota/model.hpp"
#include "quota_v2/documents.hpp"
#include "util/result.hpp"

namespace quillmere::quota_v2::runtime {

struct QuotaRuntime;

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// ---- scope ----

// The `app_state` value under `current_user_id` as stored (no row or NULL: ""); without an App the
// view's own scope.
Result<std::string> resolve_current_user(QuotaRuntime& runtime);
// Switches the view to `target` and loads its instances document and alert state. A load overtaken by a
// later switch drops its documents and succeeds. A load never moves the view's instances document behind
// a revision a mutation has already committed for the same scope while it was reading.
Status load_scope_state(QuotaRuntime& runtime, const std::string& target);
struct InstalledScope {
  std::uint64_t revision = 0;
  std::uint64_t refresh_secs = 0;
};
// The install step of a load: the documents read for `target` go into the view while it still carries
// `target` and `epoch` (else nothing, the load was overtaken); the instances document only when it is not
// behind the view's. Answers what the view now holds.
std::optional<InstalledScope> install_scope_documents(QuotaRuntime& runtime, const std::string& target,
                                                      std::uint64_t epoch, store::InstancesFile instances,
                                                      alert::AlertState alerts);
// Reloads when the current user differs from the view's scope (or the scope is idle); empties the view
// when the user cannot be resolved.
Status ensure_scope_loaded(QuotaRuntime& runtime);

// ---- refresh ----

// Whole seconds since the Unix epoch on the runtime's clock (0 before the epoch).
std::uint64_t now_secs(QuotaRuntime& runtime);

// Asks for a pass at the next tick.
void request_refresh(QuotaRuntime& runtime);
// Wakes once a second on the runtime's clock and starts a pass when one is due, never two at once.
void refresh_ticker_task(std::shared_ptr<QuotaRuntime> runtime);
// One pass; started only by the ticker, with the pass-running mark already set (cleared on every path).
void refresh_round_task(std::shared_ptr<QuotaRuntime> runtime);

struct RefreshJob {
  quota::model::Credential credential;
  quota::model::InstanceConfig instance;
  std::string scope;
  std::uint64_t scope_epoch = 0;
  std::uint64_t generation = 0;
};

// Fetches one instance (at most three at once across workers), commits its display state while the
// scope, epoch and generation still match, evaluates its alerts and emits the snapshot event. The id is
// taken out of the in-flight set on every path.
void refresh_instance_task(RefreshJob job, std::shared_ptr<QuotaRuntime> runtime);

// The error display state: the fixed message of `code`, last attempt `now`.
quota::model::InstanceState make_instance_error(const quota::model::InstanceConfig& instance, quota::model::InstanceErrorCode code,
                                         std::uint64_t now);

// ---- island ----

// Delivery on or off; both directions forget what was delivered, and on replays the current scope.
void set_notice_ready(QuotaRuntime& runtime, bool ready);

}  // namespace quillmere::quota_v2::runtime
