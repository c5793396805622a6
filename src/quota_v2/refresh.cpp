// The refresh ticker, the refresh pass and the instance worker, and the island's notice switch.
#include "quota_v2/refresh.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "framework/app.hpp"
#include "quota/parsers.hpp"
#include "quota_v2/alert.hpp"
#include "quota_v2/redaction.hpp"
#include "quota_v2/runtime.hpp"
#include "quota_v2/view_snapshot.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quillmere::quota_v2::runtime {

namespace {

// Runs `fn` when the scope ends, on every path (an exception included).
template <class F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

void spawn_task(QuotaRuntime& runtime, std::function<void()> task) {
  if (runtime.app_handle != nullptr) {
    runtime.app_handle->runtime().spawn(std::move(task));
    return;
  }
  std::thread(std::move(task)).detach();
}

// Counts the workers of one pass still running.
class WaitGroup {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int running_ = 0;
};

std::uint64_t view_revision(QuotaRuntime& runtime) {
  std::shared_lock view(runtime.view_mutex);
  return runtime.view.instances_file.revision;
}

bool credential_fits(const quota::model::Credential& credential, const quota::model::InstanceConfig& instance) {
  return quota::model::credential_provider(credential) == instance.provider &&
         quota::model::credential_auth_method(credential) == instance.auth_method;
}

// Steps 10 to 20 of a worker: the low-quota evaluation of a committed ok state, under alert_lock.
void evaluate_alerts(QuotaRuntime& runtime, const std::string& instance_id, std::uint64_t attempt) {
  std::lock_guard alerts(runtime.alert_lock);
  std::string scope;
  quota::model::InstanceConfig instance;
  quota::model::InstanceState state;
  alert::AlertState working;
  {
    std::shared_lock view(runtime.view_mutex);
    const auto& list = runtime.view.instances_file.instances;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& i) { return i.id == instance_id; });
    if (found == list.end() || !found->enabled) return;
    auto entry = runtime.view.instance_states.find(instance_id);
    if (entry == runtime.view.instance_states.end()) return;
    if (entry->second.status != quota::model::InstanceStatus::Ok) return;
    // A later worker for this instance has committed already: its evaluation is the one that counts.
    if (entry->second.last_attempt_at != attempt) return;
    scope = runtime.view.scope;
    instance = *found;
    state = entry->second;
    // Copied in the same hold as the scope: a switch in between would otherwise have the other
    // account's alert state saved as this scope's document.
    working = runtime.view.alert_state;
  }
  auto readings = alert::collect_readings(instance.provider, state);
  auto outcome = alert::apply_readings(working, instance, readings, attempt);
  for (const auto& window : outcome.recovered)
    util::log_line(fmt::format("[quota_v2] 告警恢复取消 pending instance={} window={}", instance.id, window));
  if (!outcome.changed) return;
  if (auto saved = store::save_alert_state(runtime.store(), scope, working); !saved) {
    util::log_line("[quota_v2] 告警状态持久失败（保留原状待重试）: " + saved.error());
    return;
  }
  bool committed = alert::commit_alert_state_if_scope_current(runtime, scope, std::move(working));
  std::size_t pending = 0;
  {
    std::shared_lock view(runtime.view_mutex);
    pending = runtime.view.alert_state.pending.size();
  }
  util::log_line(fmt::format("[quota_v2] 告警评估 instance={} provider={} pending新增={} pending存留={}", instance.id,
                             quota::model::provider_name(instance.provider), outcome.new_alerts.size(), pending));
  if (!committed) {
    util::log_line("[quota_v2] 评估落库期间账号已切换，本次告警不投递 instance=" + instance.id);
    return;
  }
  for (const auto& alert : outcome.new_alerts) alert::deliver_pending_alert(runtime, alert);
}

// The fetch with at most one Kimi renewal; the caller holds a fetch permit.
// `secrets` gains the renewed tokens when the fetch used them.
Result<nlohmann::json> fetch_with_renewal(QuotaRuntime& runtime, const RefreshJob& job,
                                          std::vector<std::string>& secrets) {
  const auto& client = *runtime.provider_client;
  auto result = client.fetch(job.credential, job.instance.region);
  const auto* kimi = std::get_if<quota::model::KimiBrowser>(&job.credential);
  if (result || kimi == nullptr || kimi->refresh_token.empty()) return result;
  if (quota::model::classify_error(result.error()) != quota::model::InstanceErrorCode::Unauthorized) return result;
  auto tokens = client.refresh_kimi_token(kimi->refresh_token);
  if (!tokens) return result;
  auto [sender, receiver] = framework::OneShot<bool>::make();
  PersistRefreshedTokensRequest request{job.scope,          job.instance.id,         kimi->refresh_token,
                                        tokens->access_token, tokens->refresh_token, job.scope_epoch,
                                        job.generation,       std::move(sender)};
  if (runtime.requests == nullptr || runtime.requests->send(std::move(request)) != framework::TrySend::Ok)
    return result;
  auto stored = receiver.wait();
  if (!stored || !*stored) return result;
  quota::model::Credential renewed = quota::model::KimiBrowser{tokens->access_token, tokens->refresh_token, std::nullopt};
  for (auto& text : redaction::credential_texts(renewed)) secrets.push_back(std::move(text));
  return client.fetch(std::move(renewed), job.instance.region);
}

}  // namespace

std::uint64_t now_secs(QuotaRuntime& runtime) {
  auto ms = runtime.clock->now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
}

quota::model::InstanceState make_instance_error(const quota::model::InstanceConfig& instance, quota::model::InstanceErrorCode code,
                                         std::uint64_t now) {
  quota::model::InstanceState state;
  state.instance_id = instance.id;
  state.display_name = instance.name;
  state.provider = instance.provider;
  state.revision = instance.revision;
  state.status = quota::model::InstanceStatus::Error;
  state.error = quota::model::InstanceError{std::string(quota::model::error_code_text(code)), std::string(quota::model::error_code_message(code))};
  state.last_attempt_at = now;
  return state;
}

void request_refresh(QuotaRuntime& runtime) {
  std::lock_guard scheduler(runtime.scheduler_mutex);
  runtime.scheduler.refresh_requested = true;
}

void refresh_ticker_task(std::shared_ptr<QuotaRuntime> runtime) {
  std::uint64_t ticks = 0;  // since the last pass this ticker started
  while (!runtime->stopped.load()) {
    if (!runtime->clock->sleep_for(std::chrono::seconds(1), runtime->stop)) return;
    if (runtime->stopped.load()) return;
    std::uint64_t interval = 0;
    bool requested = false;
    bool running = false;
    {
      std::lock_guard scheduler(runtime->scheduler_mutex);
      interval = std::max<std::uint64_t>(runtime->scheduler.refresh_secs, 1);
      requested = runtime->scheduler.refresh_requested;
      running = runtime->scheduler.pass_running;
    }
    if (!(requested || ticks >= interval) || running) {
      // Not due, or due while a pass runs: a request stays set for the first tick after it.
      ++ticks;
      continue;
    }
    {
      std::lock_guard scheduler(runtime->scheduler_mutex);
      if (runtime->scheduler.pass_running) continue;
      runtime->scheduler.refresh_requested = false;
      runtime->scheduler.pass_running = true;
    }
    ticks = 0;
    spawn_task(*runtime, [runtime] { refresh_round_task(runtime); });
  }
}

void refresh_round_task(std::shared_ptr<QuotaRuntime> runtime_ptr) {
  auto& runtime = *runtime_ptr;
  AtExit clear_running{[&runtime] {
    std::lock_guard scheduler(runtime.scheduler_mutex);
    runtime.scheduler.pass_running = false;
  }};
  if (runtime.stopped.load()) return;
  if (!ensure_scope_loaded(runtime)) return;

  std::vector<quota::model::InstanceConfig> all;
  std::string scope;
  std::uint64_t epoch = 0;
  {
    std::shared_lock view(runtime.view_mutex);
    all = runtime.view.instances_file.instances;
    scope = runtime.view.scope;
    epoch = runtime.view.scope_epoch;
  }

  std::vector<std::pair<std::string, quota::model::InstanceState>> updates;
  std::vector<RefreshJob> jobs;
  for (const auto& instance : all) {
    if (!instance.enabled) continue;
    std::uint64_t generation = 0;
    {
      std::shared_lock view(runtime.view_mutex);
      if (auto g = runtime.view.instance_generations.find(instance.id); g != runtime.view.instance_generations.end())
        generation = g->second;
    }
    auto credential = store::load_credential(runtime.store(), scope, instance.id);
    if (!credential) {
      updates.emplace_back(instance.id, make_instance_error(instance, quota::model::InstanceErrorCode::Unknown, now_secs(runtime)));
    } else if (!*credential || !credential_fits(**credential, instance)) {
      updates.emplace_back(instance.id,
                           make_instance_error(instance, quota::model::InstanceErrorCode::Unauthorized, now_secs(runtime)));
    } else {
      jobs.push_back(RefreshJob{std::move(**credential), instance, scope, epoch, generation});
    }
  }
  for (const auto& instance : all) {
    if (instance.enabled) continue;
    bool in_flight = false;
    {
      std::lock_guard lock(runtime.in_flight_mutex);
      in_flight = runtime.in_flight.contains(instance.id);
    }
    // A worker still running for it writes its own state.
    if (!in_flight) updates.emplace_back(instance.id, quota::model::new_disabled_state(instance));
  }
  {
    std::unique_lock view(runtime.view_mutex);
    if (runtime.view.scope != scope || runtime.view.scope_epoch != epoch) return;
    for (auto& [id, state] : updates) runtime.view.instance_states[id] = std::move(state);
  }

  auto workers = std::make_shared<WaitGroup>();
  for (auto& job : jobs) {
    {
      std::lock_guard lock(runtime.in_flight_mutex);
      if (!runtime.in_flight.insert(job.instance.id).second) continue;  // its earlier worker still runs
    }
    workers->add();
    // Counted as finished when the task ends, and also when it is dropped unrun (a runtime that stops).
    auto finished = std::shared_ptr<void>(nullptr, [workers](void*) { workers->done(); });
    spawn_task(runtime, [job = std::move(job), runtime_ptr, finished]() mutable {
      refresh_instance_task(std::move(job), runtime_ptr);
    });
  }
  workers->wait();

  emit_snapshot_event(runtime, view_revision(runtime));
  {
    std::shared_lock view(runtime.view_mutex);
    if (runtime.view.scope_epoch == epoch) runtime.first_pass_done.store(true);
  }
  if (runtime.notice_ready.load()) alert::replay_pending(runtime);
}

void refresh_instance_task(RefreshJob job, std::shared_ptr<QuotaRuntime> runtime_ptr) {
  auto& runtime = *runtime_ptr;
  const std::string id = job.instance.id;
  AtExit leave_in_flight{[&runtime, &id] {
    std::lock_guard lock(runtime.in_flight_mutex);
    runtime.in_flight.erase(id);
  }};

  std::uint64_t attempt = 0;
  Result<nlohmann::json> fetched = fail("");
  std::vector<std::string> secrets = redaction::credential_texts(job.credential);
  {
    // At most three workers talk to providers at a time; the permit covers a Kimi renewal too.
    runtime.fetch_limiter.acquire();
    AtExit release{[&runtime] { runtime.fetch_limiter.release(); }};
    attempt = now_secs(runtime);
    fetched = fetch_with_renewal(runtime, job, secrets);
  }
  if (fetched) {
    // A reply that echoes the credential (a plan or level text holding the key) is read as one without
    // that text.
    const redaction::CredentialMatcher matcher(secrets);
    // The keys of what was dropped, never its text.
    if (const auto dropped = redaction::drop_quoting_texts(*fetched, matcher); !dropped.empty())
      util::log_line(fmt::format("[quota_v2] 供应商回复含凭据内容，已忽略 {} 处 instance={} provider={} keys={}", dropped.size(),
                                 id, quota::model::provider_name(job.instance.provider), fmt::join(dropped, ",")));
  }

  quota::model::InstanceState state;
  if (!fetched) {
    // The provider's text may quote a credential: only the class is logged.
    auto code = quota::model::classify_error(fetched.error());
    util::log_line(fmt::format("[quota_v2] 刷新失败 instance={} provider={} code={}", id,
                               quota::model::provider_name(job.instance.provider), quota::model::error_code_text(code)));
    state = make_instance_error(job.instance, code, attempt);
  } else if (auto parsed = quota::parsers::parse_provider_windows(job.instance.provider, job.instance.auth_method,
                                                                   *fetched, attempt);
             !parsed) {
    state = make_instance_error(job.instance, quota::model::InstanceErrorCode::Parse, attempt);
  } else {
    state.instance_id = id;
    state.display_name = job.instance.name;
    state.provider = job.instance.provider;
    state.revision = job.instance.revision;
    state.status = quota::model::InstanceStatus::Ok;
    if (!util::trim_white_space(parsed->plan_type).empty()) state.plan_type = std::move(parsed->plan_type);
    state.windows = std::move(parsed->windows);
    state.balance = std::move(parsed->balance);
    state.last_success_at = attempt;
    state.last_attempt_at = attempt;
  }

  const bool ok = state.status == quota::model::InstanceStatus::Ok;
  {
    std::unique_lock view(runtime.view_mutex);
    auto generation = runtime.view.instance_generations.find(id);
    const std::uint64_t current = generation == runtime.view.instance_generations.end() ? 0 : generation->second;
    if (runtime.stopped.load() || runtime.view.scope != job.scope || runtime.view.scope_epoch != job.scope_epoch ||
        current != job.generation)
      return;  // stale: no state, no alerts, no event
    runtime.view.instance_states[id] = std::move(state);
    runtime.view.credential_texts[id] = std::move(secrets);
  }
  if (ok) evaluate_alerts(runtime, id, attempt);
  emit_snapshot_event(runtime, view_revision(runtime));
}

void set_notice_ready(QuotaRuntime& runtime, bool ready) {
  runtime.notice_ready.exchange(ready);
  {
    std::lock_guard delivered(runtime.delivered_notices_mutex);
    runtime.delivered_notices.clear();
  }
  if (!ready) {
    util::log_line("[quota_v2] notice unavailable：停止告警投递，pending 保留");
    return;
  }
  util::log_line("[quota_v2] notice ready：开始告警投递并重放当前 scope 的 pending");
  alert::replay_pending(runtime);
}

}  // namespace quillmere::quota_v2::runtime
