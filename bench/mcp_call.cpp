// Answering one "tools/call get_quota_status" for 50 instances of 10 windows each (checks, status tree,
// its text, the response and its size check), against the JSON library writing the snapshot's value
// tree twice, which is the least the tool must do (its status is written once as text and once inside
// the response).
#include <benchmark/benchmark.h>

#include <string>

#include "quota_v2/mcp.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::quota_v2;

model::Snapshot make_snapshot() {
  model::Snapshot s;
  s.revision = 42;
  s.refresh_secs = 15;
  for (int i = 0; i < 50; ++i) {
    store::InstanceConfig c;
    c.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    c.name = "实例 " + std::to_string(i);
    c.provider = static_cast<model::Provider>(i % 5);
    if (c.provider == model::Provider::MiniMax) c.region = model::Region::Cn;
    c.order = i;
    s.instances.push_back(c);
    model::InstanceState st = model::new_loading_state(c);
    st.status = model::InstanceStatus::Ok;
    st.plan_type = "Coding Plan";
    st.windows.emplace();
    for (int w = 0; w < 10; ++w) {
      st.windows->push_back({"w" + std::to_string(w), "周额度", 12.5 + w, std::nullopt, "%", "1小时0分后",
                             std::string("已用 900 / 1.5k 次")});
    }
    st.last_success_at = st.last_attempt_at = 1767225600;
    s.states.push_back(st);
  }
  return s;
}

void ToolsCallAnswer(benchmark::State& state) {
  mcp::CallView view;
  view.snapshot = make_snapshot();
  const nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                  {"params", {{"name", "get_quota_status"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(mcp::answer_request(request, view, 1767225600000).dump());
}
BENCHMARK(ToolsCallAnswer);

void SnapshotTreeWrittenTwice(benchmark::State& state) {
  const auto snapshot = make_snapshot();
  for (auto _ : state) {
    const auto tree = *model::snapshot_to_value(snapshot);
    benchmark::DoNotOptimize(tree.dump());
    benchmark::DoNotOptimize(nlohmann::json(tree.dump()).dump());
  }
}
BENCHMARK(SnapshotTreeWrittenTwice);

}  // namespace

BENCHMARK_MAIN();
