// Answering one "tools/call get_quota_status" for 50 instances of 10 windows each (checks, status tree,
// its text, the response and its size check), against a floor outside our code: the same status object
// built from the snapshot's fields by a hand-written loop with the JSON library, written as text, put in a
// JSON-RPC response and that written too, which is the least the tool must do (its status goes out once
// as text and once inside the response).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quota_snapshot_fixture.hpp"
#include "quota_v2/mcp.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::quota_v2;

void ToolsCallAnswer(benchmark::State& state) {
  mcp::CallView view;
  view.snapshot = bench::make_snapshot();
  const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                  {"params", {{"name", "get_quota_status"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(mcp::answer_request(request, view, 1767225600000).dump());
}
BENCHMARK(ToolsCallAnswer);

// The provider and status names as the status carries them, spelled out here rather than taken from
// our own tables.
constexpr const char* kProviderNames[] = {"kimi", "volcengine", "deepseek", "zhipu", "minimax"};

nlohmann::json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void HandBuiltStatusWrittenTwice(benchmark::State& state) {
  const auto snapshot = bench::make_snapshot();
  for (auto _ : state) {
    nlohmann::json instances = nlohmann::json::array();
    for (std::size_t i = 0; i < snapshot.instances.size(); ++i) {
      const auto& instance = snapshot.instances[i];
      const auto& st = snapshot.states[i];
      const char* provider = kProviderNames[static_cast<int>(instance.provider) % 5];
      nlohmann::json windows = nlohmann::json::array();
      for (const auto& w : *st.windows) {
        windows.push_back({{"windowId", std::string(provider) + ":" + w.key + ":" + w.label},
                           {"label", w.label},
                           {"usedPct", *w.used_pct},
                           {"remainingPct", 100.0 - *w.used_pct},
                           {"used_amt", nullable(w.used_amt)},
                           {"unit", w.unit},
                           {"reset_in", w.reset_in},
                           {"sub_label", nullable(w.sub_label)}});
      }
      instances.push_back({{"instanceId", instance.id},
                           {"name", instance.name},
                           {"provider", provider},
                           {"plan", nullable(st.plan_type)},
                           {"authMethod", "api_key"},
                           {"region", instance.region ? nlohmann::json("cn") : nlohmann::json(nullptr)},
                           {"enabled", instance.enabled},
                           {"status", "ok"},
                           {"error", nullptr},
                           {"lastSuccessAt", *st.last_success_at * 1000},
                           {"lastAttemptAt", *st.last_attempt_at * 1000},
                           {"windows", std::move(windows)},
                           {"balance", nullptr}});
    }
    const nlohmann::json status = {{"available", true}, {"captured_at", 1767225600000}, {"instances", std::move(instances)}};
    nlohmann::json response = {{"jsonrpc", "2.0"}, {"id", 1},
                               {"result", {{"content", {{{"type", "text"}, {"text", status.dump()}}}}, {"isError", false}}}};
    benchmark::DoNotOptimize(response.dump());
  }
}
BENCHMARK(HandBuiltStatusWrittenTwice);

}  // namespace

BENCHMARK_MAIN();
