// Answering one "tools/call get_quota_status" for 50 instances of 10 windows each (checks, status tree,
// its text, the response and its size check), against the JSON library writing the snapshot's value
// tree twice, which is the least the tool must do (its status is written once as text and once inside
// the response).
#include <benchmark/benchmark.h>

#include <string>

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

void SnapshotTreeWrittenTwice(benchmark::State& state) {
  const auto snapshot = bench::make_snapshot();
  for (auto _ : state) {
    const auto tree = *model::snapshot_to_value(snapshot);
    benchmark::DoNotOptimize(tree.dump());
    benchmark::DoNotOptimize(nlohmann::json(tree.dump()).dump());
  }
}
BENCHMARK(SnapshotTreeWrittenTwice);

}  // namespace

BENCHMARK_MAIN();
