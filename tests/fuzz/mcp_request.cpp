// A libFuzzer target for the tool endpoint's request reader: the first byte picks the call view (no
// snapshot, a scope switch, or a small snapshot), the rest is the request as the page's JSON text.
// Every request that reads is answered with exactly one well-formed response: three members, the
// version, an id that is null or the request's own, and either a result of a known method or an error
// of the endpoint's codes. The same request gives the same answer. Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz_check.hpp"
#include "quota_v2/mcp.hpp"
#include "util/strict_json.hpp"

using namespace quillmere;
using quota_v2::mcp::json;

namespace {

quota_v2::snapshot::Snapshot small_snapshot() {
  quota_v2::snapshot::Snapshot s;
  s.revision = 2;
  s.refresh_secs = 15;
  quillmere::quota::model::InstanceConfig kimi;
  kimi.id = "6f1d2c3b-0a9e-4c8d-b7f6-e5d4c3b2a190";
  kimi.name = "kimi";
  quillmere::quota::model::InstanceConfig deepseek = kimi;
  deepseek.id = "deepseek-1";
  deepseek.provider = quota::model::Provider::DeepSeek;
  deepseek.enabled = false;
  s.instances = {kimi, deepseek};
  auto state = quota::model::new_loading_state(kimi);
  state.windows = std::vector<quota::model::QuotaWindow>{{"5h", "5h", 42.5, std::nullopt, "%", "1h", std::nullopt}};
  s.states = {state, quota::model::new_disabled_state(deepseek)};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  quota_v2::mcp::CallView view;
  view.scope_generation = data[0];
  if (data[0] % 3 == 1) view.scope_switch = true;
  if (data[0] % 3 == 2) view.snapshot = small_snapshot();
  auto request = quillmere::util::strict_json::parse_value(fuzz::text(data + 1, size - 1));
  if (!request) return 0;
  constexpr std::uint64_t kCallTime = 1'767'225'600'000;

  const json response = quota_v2::mcp::answer_request(*request, view, kCallTime);
  FUZZ_CHECK(response.is_object() && response.size() == 3);
  FUZZ_CHECK(response.value("jsonrpc", json()) == "2.0");
  FUZZ_CHECK(response.contains("id"));
  const json& id = response["id"];
  const auto echo = quota_v2::mcp::parse_request_id(*request);
  FUZZ_CHECK(id.is_null() || (echo && id == *echo));
  FUZZ_CHECK(response.contains("result") != response.contains("error"));
  FUZZ_CHECK(quota_v2::mcp::answer_request(*request, view, kCallTime) == response);

  const auto text = quota_v2::mcp::compact_text(*request);
  const bool over_long = text && text->size() > quota_v2::mcp::kMaxRequestBytes;
  if (response.contains("error")) {
    const json& error = response["error"];
    FUZZ_CHECK(error.is_object() && error.size() == 2 && error["message"].is_string());
    static const std::set<std::int64_t> codes = {-32600, -32601, -32602, -32603};
    FUZZ_CHECK(error["code"].is_number_integer() && codes.contains(error["code"].get<std::int64_t>()));
    if (over_long) FUZZ_CHECK(error["message"] == "请求超过 16KiB 上限");
    return 0;
  }
  FUZZ_CHECK(!over_long && request->is_object());
  FUZZ_CHECK(!id.is_null());
  const json& method = request->at("method");
  FUZZ_CHECK(method == "tools/list" || method == "tools/call");
  if (method == "tools/list") {
    FUZZ_CHECK(response["result"]["_meta"]["scopeGeneration"] == view.scope_generation);
    return 0;
  }
  // The tool's text is a status object read back strictly, with the call time and no instance that the
  // view could not supply.
  const json& content = response["result"]["content"];
  FUZZ_CHECK(content.is_array() && content.size() == 1 && content[0]["type"] == "text");
  auto status = quillmere::util::strict_json::parse_value(content[0]["text"].get<std::string>());
  FUZZ_CHECK(status && status->is_object());
  FUZZ_CHECK((*status)["captured_at"] == kCallTime);
  const bool available = (*status)["available"].get<bool>();
  FUZZ_CHECK(available == !(*status)["instances"].empty());
  FUZZ_CHECK(!available || view.snapshot);
  for (const auto& item : (*status)["instances"]) FUZZ_CHECK(item["enabled"] == true);
  return 0;
}
