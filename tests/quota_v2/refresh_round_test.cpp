// The refresh pass on a real database and a real Secret Service: credentials decide between a worker and
// an error state, disabled instances, the fetch limit of three with eight workers against a provider that
// answers after one second, the one snapshot event after the last worker, and the replay that waits for
// the end of the scope's first pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "quota/api_fetch.hpp"
#include "quota_v2/alert.hpp"
#include "quota_v2/refresh.hpp"
#include "quota_v2/runtime.hpp"
#include "support/http_server.hpp"
#include "support/quota_refresh_fixture.hpp"
#include "support/secret_service.hpp"

namespace quillmere::quota_v2::runtime {
namespace {

using quillmere::quota::model::AuthMethod;
using quillmere::quota::model::InstanceStatus;
using quillmere::quota::model::Provider;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

std::string zhipu_used(double pct) {
  return fmt::format(
      R"({{"success":true,"data":{{"limits":[{{"type":"TOKENS_LIMIT","percentage":{},"nextResetTime":1767229200000}}]}}}})",
      pct);
}

class QuotaRound : public ::testing::Test {
 protected:
  QuotaRound()
      : server([this](const testing::HttpRequest&) {
          int now = ++current;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          if (slow) std::this_thread::sleep_for(1s);  // the provider answers after one second
          {
            // How many workers are alive (spawned, not yet ended) as this request is answered.
            std::lock_guard in_flight(h.rt().in_flight_mutex);
            workers_peak = std::max<std::size_t>(workers_peak, h.rt().in_flight.size());
          }
          --current;
          ++served;
          return testing::HttpReply::make(200, "OK", zhipu_used(used), {{"Content-Type", "application/json"}});
        }) {
    quota::FetchSettings s;
    s.hosts.zhipu_open_platform = server.base_url();
    s.shared_timeout = 5s;
    quota::set_fetch_settings(s);
  }
  ~QuotaRound() override { quota::set_fetch_settings({}); }

  void SetUp() override {
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    h.set_current_user("u1");
    {
      std::lock_guard lock(h.rt().scheduler_mutex);
      h.rt().scheduler.pass_running = true;  // as the ticker leaves it
    }
  }

  quillmere::quota::model::InstanceConfig add(int n, bool enabled = true, Provider provider = Provider::Zhipu,
                            AuthMethod method = AuthMethod::ApiKey) {
    auto instance = testing::quota_instance(testing::quota_uuid(n), fmt::format("实例{}", n), provider, method, enabled, n);
    file.instances.push_back(instance);
    return instance;
  }
  void credential(const quillmere::quota::model::InstanceConfig& instance, quillmere::quota::model::Credential c) {
    auto saved = testing::off_main([&] { return store::save_credential(h.rt().store(), "u1", instance.id, c); });
    ASSERT_TRUE(saved) << saved.error();
  }
  // The pass, off the main thread as the ticker runs it.
  void pass() {
    h.save_instances("u1", file);
    testing::off_main([&] {
      refresh_round_task(h.runtime);
      return 0;
    });
  }
  bool running() {
    std::lock_guard lock(h.rt().scheduler_mutex);
    return h.rt().scheduler.pass_running;
  }
  std::optional<quillmere::quota::model::InstanceState> state(const quillmere::quota::model::InstanceConfig& instance) {
    std::shared_lock view(h.rt().view_mutex);
    auto found = h.rt().view.instance_states.find(instance.id);
    if (found == h.rt().view.instance_states.end()) return std::nullopt;
    return found->second;
  }

  testing::SecretService keyring;
  testing::QuotaHarness h;
  store::InstancesFile file;
  std::atomic<int> current{0}, peak{0}, served{0};
  std::size_t workers_peak = 0;  // under the runtime's in-flight mutex
  std::atomic<bool> slow{false};
  std::atomic<double> used{20};
  testing::HttpServer server;
};

TEST_F(QuotaRound, EightWorkersThreeFetchesAtOnceAndOneSnapshotAfterTheLast) {
  for (int i = 1; i <= 8; ++i) credential(add(i), quillmere::quota::model::ApiKey{Provider::Zhipu, "k"});
  file.revision = 5;
  slow = true;
  // Each event, and whether any worker was still in flight when it was sent.
  std::mutex mutex;
  std::vector<bool> busy;
  h.app().listen("quota_v2:snapshot", [&](const nlohmann::json&) {
    std::lock_guard in_flight(h.rt().in_flight_mutex);
    std::lock_guard lock(mutex);
    busy.push_back(!h.rt().in_flight.empty());
  });
  pass();
  EXPECT_EQ(served.load(), 8);
  EXPECT_EQ(peak.load(), 3);
  // All eight workers were spawned before the first of them ended: five of them waited for a permit.
  EXPECT_EQ(workers_peak, 8u);
  for (const auto& instance : file.instances) EXPECT_EQ(state(instance)->status, InstanceStatus::Ok) << instance.id;
  // The scope load, one event per worker, then the pass's own once every worker has ended.
  ASSERT_EQ(busy.size(), 10u);
  EXPECT_EQ(std::count(busy.begin() + 1, busy.end() - 1, true), 8);
  EXPECT_FALSE(busy.back());
  EXPECT_EQ(h.snapshot_revisions(), std::vector<std::uint64_t>(10, 5));
  EXPECT_TRUE(h.rt().first_pass_done);
  EXPECT_FALSE(running());
}

TEST_F(QuotaRound, CredentialsDecideBetweenAWorkerAndAnErrorState) {
  auto missing = add(1);
  auto other_provider = add(2);
  credential(other_provider, quillmere::quota::model::ApiKey{Provider::Kimi, "k"});
  auto browser_for_key = add(3);
  credential(browser_for_key, quillmere::quota::model::ZhipuBrowser{"t"});
  auto fits = add(4);
  credential(fits, quillmere::quota::model::ApiKey{Provider::Zhipu, "k"});
  auto busy = add(5);
  credential(busy, quillmere::quota::model::ApiKey{Provider::Zhipu, "k"});
  auto disabled = add(6, false);
  auto disabled_busy = add(7, false);
  {
    std::lock_guard lock(h.rt().in_flight_mutex);
    h.rt().in_flight = {busy.id, disabled_busy.id};  // workers of an earlier pass still run
  }
  pass();
  for (const auto& instance : {missing, other_provider, browser_for_key}) {
    auto s = state(instance);
    ASSERT_TRUE(s) << instance.id;
    EXPECT_EQ(s->error, (quillmere::quota::model::InstanceError{"unauthorized", "凭据无效或已过期"}));
    EXPECT_EQ(s->last_attempt_at, testing::kClockStartMs / 1000);
  }
  EXPECT_EQ(state(fits)->status, InstanceStatus::Ok);
  EXPECT_EQ(served.load(), 1);  // no second worker for the busy instance
  EXPECT_FALSE(state(busy));
  EXPECT_EQ(state(disabled)->status, InstanceStatus::Disabled);
  EXPECT_FALSE(state(disabled_busy));
  EXPECT_EQ(h.rt().in_flight, (std::set<std::string>{busy.id, disabled_busy.id}));
}

TEST_F(QuotaRound, NothingButTheMarkWhenStoppedAndTheCurrentRevisionWithoutInstances) {
  h.rt().stopped = true;
  pass();
  EXPECT_FALSE(running());
  EXPECT_THAT(h.snapshot_revisions(), IsEmpty());
  h.rt().stopped = false;
  file.revision = 3;
  pass();
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(3, 3));
  EXPECT_TRUE(h.rt().first_pass_done);
  EXPECT_FALSE(running());
}

TEST_F(QuotaRound, TheFirstPassDeliversStoredAlertsOnlyAtItsEnd) {
  auto instance = add(1);
  credential(instance, quillmere::quota::model::ApiKey{Provider::Zhipu, "k"});
  used = 95;
  // An alert raised in an earlier run, still pending; and one of an instance deleted since.
  const std::string key = "quota-low:" + instance.id + ":5h";
  alert::AlertState stored;
  stored.windows[key] = alert::WindowDedup{false, 100, 5, key + ":100"};
  stored.pending = {{key + ":100", key, instance.id, "5h", "5小时", "实例1", 5, false, 100},
                    {"quota-low:gone:5h:100", "quota-low:gone:5h", "gone", "5h", "5小时", "旧", 5, false, 100}};
  ASSERT_TRUE(store::save_alert_state(h.rt().store(), "u1", stored));
  h.save_instances("u1", file);
  ASSERT_TRUE(ensure_scope_loaded(h.rt()));
  set_notice_ready(h.rt(), true);  // the island is ready before the first pass has ended
  EXPECT_THAT(h.alerts(), IsEmpty());
  EXPECT_EQ(h.stored_alert_state("u1").pending.size(), 1u);  // the replay has swept the deleted one

  pass();
  // Still low with the same value: no new alert; the pending one arrives at the end of the pass.
  ASSERT_EQ(h.alerts().size(), 1u);
  EXPECT_EQ(h.alerts()[0]["noticeId"], key + ":100");
  EXPECT_EQ(h.alerts()[0]["title"], "实例1 · 5小时低于 10%");
  // A later pass in the same readiness period sends nothing again.
  h.clock->advance(16s);
  pass();
  EXPECT_EQ(h.alerts().size(), 1u);
}

// The whole road on the manual clock: the island reports ready, the main window bootstraps, the ticker's
// passes refresh the instance, and the alert is raised once, acknowledged, cleared and raised again.
TEST_F(QuotaRound, TickerPassesAlertsAndAcknowledgementThroughTheCommands) {
  auto instance = add(1);
  credential(instance, quillmere::quota::model::ApiKey{Provider::Zhipu, "k"});
  h.save_instances("u1", file);
  {
    std::lock_guard lock(h.rt().scheduler_mutex);
    h.rt().scheduler.pass_running = false;
  }
  used = 95;
  const nlohmann::json none = nlohmann::json::object();
  ASSERT_TRUE(h.call("quota_v2_notice_ready", none, "dynamic-island"));
  ASSERT_TRUE(h.call("quota_bootstrap_v2", none, "main"));
  std::uint64_t passes = 0;
  auto next_pass = [&](std::chrono::seconds wait) {
    ++passes;
    for (auto waited = 0s; waited < wait; ++waited) {
      // One tick at a time: the ticker is asleep again before the clock moves on.
      ASSERT_TRUE(h.clock->wait_for_sleepers(1));
      auto calls = h.clock->sleep_calls();
      h.clock->advance(1s);
      ASSERT_TRUE(h.clock->wait_for_sleep_calls(calls + 1));
    }
    ASSERT_TRUE(h.t.backend->pump_until(
        [&] { return h.rt().first_pass_done && !running() && std::uint64_t(served.load()) == passes; }));
  };
  const std::uint64_t t0 = testing::kClockStartMs / 1000;
  const std::string key = "quota-low:" + instance.id + ":5h";

  next_pass(1s);  // the bootstrap asked for a pass at the first tick
  ASSERT_EQ(h.alerts().size(), 1u);
  const std::string first = fmt::format("{}:{}", key, t0 + 1);
  EXPECT_EQ(h.alerts()[0]["noticeId"], first);
  auto acked = h.call("quota_v2_alert_ack", {{"noticeId", first}}, "dynamic-island");
  ASSERT_TRUE(acked) << acked.error();
  EXPECT_EQ(acked->dump(), R"({"accepted":true,"alreadyAcknowledged":false})");

  next_pass(16s);  // still low: nothing new, and the acknowledged alert is not replayed
  EXPECT_EQ(h.alerts().size(), 1u);
  used = 90;
  next_pass(16s);  // back at the threshold: the episode ends
  EXPECT_EQ(h.stored_alert_state("u1"), alert::AlertState{});
  used = 96;
  next_pass(16s);
  ASSERT_EQ(h.alerts().size(), 2u);
  EXPECT_EQ(h.alerts()[1]["noticeId"], fmt::format("{}:{}", key, t0 + 1 + 48));
  EXPECT_EQ(h.alerts()[1]["body"], "剩余 4.00%");
}

TEST(QuotaRoundWithoutSecretStore, UnreadableCredentialsGiveUnknown) {
  testing::SecretService bus(testing::SecretService::Kind::BusOnly);
  testing::QuotaHarness h;
  h.set_current_user("");
  store::InstancesFile file;
  file.instances = {testing::quota_instance(testing::quota_uuid(1), "A", Provider::DeepSeek, AuthMethod::ApiKey)};
  h.save_instances("", file);
  testing::off_main([&] {
    refresh_round_task(h.runtime);
    return 0;
  });
  auto s = h.rt().view.instance_states.at(file.instances[0].id);
  EXPECT_EQ(s.error, (quillmere::quota::model::InstanceError{"unknown", "读取失败"}));
}

}  // namespace
}  // namespace quillmere::quota_v2::runtime
