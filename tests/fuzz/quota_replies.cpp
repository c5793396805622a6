// A libFuzzer target for the provider reply parsers: the first byte picks the provider and method, the
// second the clock, the rest is the reply. Every input must give a result or the parse error, never a
// crash, and a result's windows must be writable as a snapshot. Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quota/parsers.hpp"
#include "quota_v2/snapshot.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto provider = static_cast<quota::model::Provider>(data[0] % 5);
  const auto method = static_cast<quota::model::AuthMethod>((data[0] / 5) % 2);
  const std::uint64_t clocks[] = {0, 1767225600, UINT64_MAX, 1u << 31};
  const std::uint64_t now = clocks[data[1] % 4];
  const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
  auto parsed = quota::parsers::parse_provider_reply(provider, method, reply, now);
  if (!parsed) {
    if (parsed.error() != "额度数据格式异常") std::abort();
    return 0;
  }
  quota_v2::snapshot::Snapshot snapshot;
  quota::model::InstanceState state;
  state.plan_type = parsed->plan_type;
  state.windows = parsed->windows;
  state.balance = parsed->balance;
  snapshot.states.push_back(state);
  if (!quota_v2::snapshot::serialize_snapshot_json(snapshot)) std::abort();
  return 0;
}
