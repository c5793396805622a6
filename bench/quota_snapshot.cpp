// Writing the quota snapshot for 50 instances of 10 windows each, the text form (straight into one
// buffer) and the value form (a tree, then written), against the JSON library's own dump of the same
// tree; and parsing one Zhipu reply of 20 limits against the bare strict read of its bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "quota/parsers.hpp"
#include "quota_v2/snapshot.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"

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

void SnapshotTextForm(benchmark::State& state) {
  const auto snapshot = make_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(model::serialize_snapshot_json(snapshot));
}
BENCHMARK(SnapshotTextForm);

void SnapshotValueFormWritten(benchmark::State& state) {
  const auto snapshot = make_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(strict_json::write_value(*model::snapshot_to_value(snapshot)));
}
BENCHMARK(SnapshotValueFormWritten);

void LibraryDumpOfTheSameTree(benchmark::State& state) {
  const auto tree = *model::snapshot_to_value(make_snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
}
BENCHMARK(LibraryDumpOfTheSameTree);

std::string zhipu_reply() {
  std::string limits;
  for (int i = 0; i < 20; ++i) {
    if (i) limits += ',';
    limits += R"({"type":"TOKENS_LIMIT","unit":)" + std::to_string(i % 7) + R"(,"number":5,"percentage":)" +
              std::to_string(i) + R"(,"nextResetTime":)" + std::to_string(1767229200000LL + i * 1000) +
              R"(,"currentValue":1500,"usage":45000})";
  }
  return R"({"success":true,"data":{"level":"pro","limits":[)" + limits + "]}}";
}

void ParseZhipuReply(benchmark::State& state) {
  const std::string bytes = zhipu_reply();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quota::parsers::parse_provider_reply(model::Provider::Zhipu, model::AuthMethod::ApiKey, bytes, 1767225600));
  }
}
BENCHMARK(ParseZhipuReply);

void StrictReadOfTheSameBytes(benchmark::State& state) {
  const std::string bytes = zhipu_reply();
  for (auto _ : state) benchmark::DoNotOptimize(strict_json::parse_value(bytes));
}
BENCHMARK(StrictReadOfTheSameBytes);

}  // namespace

BENCHMARK_MAIN();
