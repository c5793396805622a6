// The manual clock and the quota runtime harness of the refresh and alert tests.
#include "support/app_database.hpp"
#include "support/quota_refresh_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/sql/facility.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "framework/sql/instances.hpp"

namespace quillmere::testing {

// Without open_database, pool stays null and no DbInstances enter the app's state.
QuotaHarness::QuotaHarness(bool open_database, bool register_runtime) {
  framework::Builder builder;
  builder.invoke_handler(quillmere::shell::invoke_handler);
  t = make_test_app(std::move(builder), minimal_context());
  if (open_database) {
    auto instances = std::make_shared<framework::sql::DbInstances>();
    t.app->manage(instances);
    auto loaded = load_app_database(*t.app, *instances);
    EXPECT_TRUE(loaded) << loaded.error();
    pool = *loaded;
  }
  clock = std::make_shared<ManualClock>(kClockStartMs);
  runtime = std::make_shared<quota_v2::runtime::QuotaRuntime>();
  runtime->app_handle = t.app.get();
  runtime->stop = stop.get_token();
  runtime->clock = clock;
  runtime->requests = std::make_shared<quota_v2::runtime::RequestChannel>(quota_v2::runtime::kRequestCapacity);
  runtime->alert_sink = [this](const nlohmann::ordered_json& payload) -> Status {
    std::lock_guard lock(mutex_);
    // A refused alert is not recorded, so alerts() holds only those the sink accepted.
    if (sink_fails) return fail("告警事件广播失败");
    alerts_.push_back(payload);
    return {};
  };
  // Registered only after its fields are filled, so a command that looks the runtime up finds
  // clock, channel and sink in place.
  if (register_runtime) t.app->manage(runtime);
  t.app->listen("quota_v2:snapshot", [this](const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    revisions_.push_back(payload.at("revision").get<std::uint64_t>());
  });
}

// The flag and the stop token are raised before the channel closes, so whoever sees it closed
// finds the stop already requested.
QuotaHarness::~QuotaHarness() {
  runtime->stopped.store(true);
  stop.request_stop();
  runtime->requests->close();
}

// Needs an open database, as pool is null otherwise. The old row is deleted first, so a second
// call replaces the value. A failed ASSERT ends only this function, not the calling test.
void QuotaHarness::set_current_user(const std::optional<std::string>& user) {
  ASSERT_TRUE(pool->execute("DELETE FROM app_state WHERE key = 'current_user_id'"));
  if (user)
    ASSERT_TRUE(pool->execute("INSERT INTO app_state (key, value, updated_at) VALUES ('current_user_id', ?, 0)", {*user}));
}

void QuotaHarness::put_raw(const std::string& scope, const std::string& key, const std::string& value) {
  ASSERT_TRUE(quota_v2::store::put_key(runtime->store(), scope, key, value));
}

void QuotaHarness::save_instances(const std::string& scope, const quota_v2::store::InstancesFile& file) {
  ASSERT_TRUE(quota_v2::store::save_instances(runtime->store(), scope, file));
}

// ASSERT cannot be used in a function that returns a value, so a failed load is recorded and a
// default state returned.
quota_v2::alert::AlertState QuotaHarness::stored_alert_state(const std::string& scope) {
  auto state = quota_v2::store::load_alert_state(runtime->store(), scope);
  EXPECT_TRUE(state) << state.error();
  return state ? *state : quota_v2::alert::AlertState{};
}

// The label serves both as the calling window and, unescaped, as the end of its page address: main
// gives ?window=main.
Result<nlohmann::ordered_json> QuotaHarness::call(const std::string& command, nlohmann::json args,
                                                 const std::string& label) {
  return t.backend->call_ordered(label, command, std::move(args), "quillmere://localhost/index.html?window=" + label);
}

std::vector<std::uint64_t> QuotaHarness::snapshot_revisions() {
  std::lock_guard lock(mutex_);
  return revisions_;
}

std::vector<nlohmann::ordered_json> QuotaHarness::alerts() {
  std::lock_guard lock(mutex_);
  return alerts_;
}

// Takes the runtime's own view lock, not mutex_, and takes it shared, so other readers are not
// blocked.
std::vector<std::string> QuotaHarness::view_pending() {
  std::shared_lock view(runtime->view_mutex);
  std::vector<std::string> out;
  for (const auto& alert : runtime->view.alert_state.pending) out.push_back(alert.notice_id);
  return out;
}

// Only builds the value; save_instances() stores it. has_credential is just a flag here, as no
// secret is stored with it.
quillmere::quota::model::InstanceConfig quota_instance(std::string id, std::string name, quota::model::Provider provider,
                                               quota::model::AuthMethod method, bool enabled, std::int64_t order) {
  quillmere::quota::model::InstanceConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.provider = provider;
  config.auth_method = method;
  config.enabled = enabled;
  config.order = order;
  config.revision = 1;
  config.has_credential = true;
  return config;
}

// Keep n within 0 to 255: 26 gives the ending 1a, while 256 would give 100 and a last group of 13
// digits.
std::string quota_uuid(int n) { return fmt::format("00000000-0000-4000-8000-0000000000{:02x}", n); }

}  // namespace quillmere::testing
