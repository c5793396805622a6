// Writing the quota snapshot for 50 instances of 10 windows each, the text form (straight into one
// buffer) and the value form (a tree, then written), against the JSON library's own dump of the same
// tree; and parsing one Zhipu reply of 20 limits against the JSON library's plain parse of the same bytes
// with the limits' fields read out by a hand-written loop (a reference outside our own reader).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::quota_v2::snapshot::serialize_snapshot_json(snapshot));
}
BENCHMARK(SnapshotTextForm);

void SnapshotValueFormWritten(benchmark::State& state) {
  const auto snapshot = bench::make_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::util::strict_json::write_value(*quillmere::quota_v2::snapshot::snapshot_to_value(snapshot)));
}
BENCHMARK(SnapshotValueFormWritten);

void LibraryDumpOfTheSameTree(benchmark::State& state) {
  const auto tree = *quillmere::quota_v2::snapshot::snapshot_to_value(bench::make_snapshot());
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
        quota::parsers::parse_provider_reply(quillmere::quota::model::Provider::Zhipu, quillmere::quota::model::AuthMethod::ApiKey, bytes, 1767225600));
  }
}
BENCHMARK(ParseZhipuReply);

// The floor of a reply parse: the JSON library's own parse, then each limit's fields read as the reply
// carries them, with none of our checks.
struct BareLimit {
  std::string type;
  std::int64_t unit, number, percentage, next_reset, current, usage;
};

void LibraryParseAndFieldsRead(benchmark::State& state) {
  const std::string bytes = zhipu_reply();
  for (auto _ : state) {
    const auto tree = nlohmann::json::parse(bytes);
    std::vector<BareLimit> limits;
    const auto& data = tree.at("data");
    std::string level = data.at("level").get<std::string>();
    for (const auto& item : data.at("limits"))
      limits.push_back({item.at("type").get<std::string>(), item.at("unit").get<std::int64_t>(),
                        item.at("number").get<std::int64_t>(), item.at("percentage").get<std::int64_t>(),
                        item.at("nextResetTime").get<std::int64_t>(), item.at("currentValue").get<std::int64_t>(),
                        item.at("usage").get<std::int64_t>()});
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(limits);
  }
}
BENCHMARK(LibraryParseAndFieldsRead);

void LibraryParseOfTheSameBytes(benchmark::State& state) {
  const std::string bytes = zhipu_reply();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
}
BENCHMARK(LibraryParseOfTheSameBytes);

}  // namespace

BENCHMARK_MAIN();
