// Writing the quota snapshot for 50 instances of 10 windows each, the text form (straight into one
// buffer) and the value form (a tree, then written), against the JSON library's own dump of the same
// tree; and parsing one Zhipu reply of 20 limits against the bare strict read of its bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "quota_snapshot_fixture.hpp"
#include "quota/parsers.hpp"
#include "quota_v2/snapshot.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::quota_v2;

void SnapshotTextForm(benchmark::State& state) {
  const auto snapshot = bench::make_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(model::serialize_snapshot_json(snapshot));
}
BENCHMARK(SnapshotTextForm);

void SnapshotValueFormWritten(benchmark::State& state) {
  const auto snapshot = bench::make_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(strict_json::write_value(*model::snapshot_to_value(snapshot)));
}
BENCHMARK(SnapshotValueFormWritten);

void LibraryDumpOfTheSameTree(benchmark::State& state) {
  const auto tree = *model::snapshot_to_value(bench::make_snapshot());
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
