// A headless app with windows main, settings and dynamic-island, the quota database loaded as the front
// end loads it, and a quota runtime built as the setup hook builds it (its loop started on demand), with
// helpers to seed and read the stored documents and to collect `quota_v2:snapshot` events.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/invoke.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "quota_v2/documents.hpp"
#include "quota_v2/request_loop.hpp"
#include "quota_v2/runtime.hpp"
#include "support/app_database.hpp"
#include "support/sql_app.hpp"
#include "support/test_app.hpp"

namespace quillmere::testing::quota {

namespace qr = quota_v2::runtime;
namespace qs = quota_v2::store;
namespace qm = quillmere::quota::model;

inline quillmere::quota::model::InstanceConfig instance(std::string id, std::string name, std::int64_t order = 0,
                                   qm::Provider provider = qm::Provider::Kimi,
                                   qm::AuthMethod method = qm::AuthMethod::ApiKey, bool enabled = true) {
  quillmere::quota::model::InstanceConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.provider = provider;
  c.auth_method = method;
  c.enabled = enabled;
  c.order = order;
  c.revision = 1;
  c.has_credential = true;
  c.created_at = c.updated_at = 1700000000;
  if (provider == qm::Provider::MiniMax) c.region = qm::Region::Cn;
  return c;
}

// UUID texts for test instances: id(1) = "00000000-0000-4000-8000-000000000001".
inline std::string id(int n) {
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

class QuotaRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("APPDATA", (home.root() / "appdata").c_str(), 1);
    start_sql_app(t, instances, {app_window("main"), app_window("settings"), app_window("dynamic-island")});
    if (HasFatalFailure()) return;
    auto loaded = load_app_database(*t.app, *instances);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;

    runtime = std::make_shared<qr::QuotaRuntime>();
    runtime->app_handle = t.app.get();
    runtime->stop = t.app->runtime().stop_token();
    runtime->requests = std::make_shared<qr::RequestChannel>(qr::kRequestCapacity);
    t.app->listen("quota_v2:snapshot", [this](const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex);
      events.push_back(payload.dump());
    });
  }
  void TearDown() override {
    if (runtime && runtime->requests) runtime->requests->close();
    if (instances) instances->close_all();
    unsetenv("APPDATA");
  }

  // What the setup hook does after building the runtime.
  void start_loop() {
    t.app->runtime().spawn([rt = runtime, requests = runtime->requests, stop = t.app->runtime().stop_token()] {
      qr::runtime_loop_task(rt, requests, stop);
    });
  }
  void manage() { t.app->manage(runtime); }

  // The store as a test reaches it: never stopped.
  qs::StoreHandle store() const { return qs::StoreHandle{t.app.get(), {}}; }

  void seed(const std::string& scope, std::vector<quillmere::quota::model::InstanceConfig> list, std::uint64_t revision = 1) {
    qs::InstancesFile file;
    file.revision = revision;
    file.instances = std::move(list);
    ASSERT_TRUE(qs::save_instances(store(), scope, file));
  }
  // Seeds the document and shows it in the view as the scope loader would.
  void seed_and_show(const std::string& scope, std::vector<quillmere::quota::model::InstanceConfig> list, std::uint64_t revision = 1) {
    seed(scope, list, revision);
    std::unique_lock lock(runtime->view_mutex);
    runtime->view.scope = scope;
    runtime->view.instances_file = *qs::load_instances(store(), scope);
  }
  qs::InstancesFile stored(const std::string& scope) {
    auto file = qs::load_instances(store(), scope);
    EXPECT_TRUE(file) << file.error();
    return file ? *file : qs::InstancesFile{};
  }
  // The raw stored text of a key (or "<none>").
  std::string raw(const std::string& scope, const std::string& key) {
    auto value = qs::get_key(store(), scope, key);
    if (!value) return "<error: " + value.error() + ">";
    return value->value_or("<none>");
  }
  std::vector<std::string> taken_events() {
    std::lock_guard lock(events_mutex);
    return std::exchange(events, {});
  }
  void exec(const std::string& sql) { ASSERT_TRUE(pool->execute(sql)) << sql; }

  Result<nlohmann::json> call(const std::string& window, const std::string& command, nlohmann::json args) {
    return t.backend->call(window, command, std::move(args), "quillmere://localhost/index.html?window=" + window,
                           std::chrono::seconds(30));
  }

  TempHome home;
  TestApp t;
  std::shared_ptr<framework::sql::DbInstances> instances;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<qr::QuotaRuntime> runtime;
  std::mutex events_mutex;
  std::vector<std::string> events;
};

}  // namespace quillmere::testing::quota
