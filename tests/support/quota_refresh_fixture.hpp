// A quota runtime on a headless app with a real database file built from the migrations, a manual clock
// for the ticker and the attempt times, the snapshot events it emits and the alerts its sink received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "framework/runtime.hpp"
#include "quota_v2/documents.hpp"
#include "quota_v2/runtime.hpp"
#include "support/manual_clock.hpp"
#include "support/test_app.hpp"

namespace quillmere::testing {

inline constexpr std::int64_t kClockStartMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

class QuotaHarness {
 public:
  // `open_database` false: the front end has not opened its database yet. The app answers the program's
  // commands; `register_runtime` false leaves the runtime out of the state registry.
  explicit QuotaHarness(bool open_database = true, bool register_runtime = true);
  ~QuotaHarness();

  framework::App& app() { return *t.app; }
  quota_v2::runtime::QuotaRuntime& rt() { return *runtime; }

  // nullopt removes the row; a value is stored as it is.
  void set_current_user(const std::optional<std::string>& user);
  void put_raw(const std::string& scope, const std::string& key, const std::string& value);
  void save_instances(const std::string& scope, const quota_v2::store::InstancesFile& file);
  quota_v2::alert::AlertState stored_alert_state(const std::string& scope);

  // An IPC call of the program's commands from the window `label`.
  Result<nlohmann::ordered_json> call(const std::string& command, nlohmann::json args, const std::string& label);

  std::vector<std::uint64_t> snapshot_revisions();
  std::vector<nlohmann::ordered_json> alerts();
  // Pending notice ids of the view's alert state.
  std::vector<std::string> view_pending();

  TempHome home;
  TestApp t;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<quota_v2::runtime::QuotaRuntime> runtime;
  std::stop_source stop;
  bool sink_fails = false;  // the sink answers its error text

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> revisions_;
  std::vector<nlohmann::ordered_json> alerts_;
};

quillmere::quota::model::InstanceConfig quota_instance(std::string id, std::string name, quota::model::Provider provider,
                                               quota::model::AuthMethod method, bool enabled = true,
                                               std::int64_t order = 0);

// A UUID text ending in the two hexadecimal digits of `n`.
std::string quota_uuid(int n);

}  // namespace quillmere::testing
