// The quota status tool: the status text byte for byte from a small snapshot, its filters, the checks of
// "tools/call" and its arguments, the unavailable reasons and the response size bound.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quota_v2/mcp.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota_v2::mcp {
namespace {

using quillmere::quota::model::InstanceState;
using quillmere::quota::model::InstanceStatus;
using quillmere::quota::model::Provider;
using quillmere::quota::model::QuotaWindow;

// In milliseconds. Each call made through call() uses it, and it comes out unchanged as
// captured_at, 1700000000123 in the expected texts.
constexpr std::uint64_t kNow = 1'700'000'000'123;

// Region and auth_method keep their defaults, which the expected texts show as null and "api_key".
// A test that needs other values sets them on the returned config.
quillmere::quota::model::InstanceConfig instance(std::string id, std::string name, Provider provider, bool enabled = true) {
  quillmere::quota::model::InstanceConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.provider = provider;
  c.enabled = enabled;
  c.has_credential = true;
  return c;
}

// Four instances in display order: Kimi with two windows, MiniMax still loading, a disabled DeepSeek
// and a failed DeepSeek with a wallet.
quillmere::quota_v2::snapshot::Snapshot snapshot() {
  quillmere::quota_v2::snapshot::Snapshot s;
  s.revision = 4;
  s.refresh_secs = 15;
  // The indexes used below, and in the tests that edit a copy, depend on this order: 0 is a1, 1 is
  // b2, 2 is c3 and 3 is d4.
  s.instances = {instance("a1", "Kimi 主号", Provider::Kimi), instance("b2", "海外", Provider::MiniMax),
                 instance("c3", "停用", Provider::DeepSeek, false), instance("d4", "钱包", Provider::DeepSeek)};
  s.instances[1].region = quillmere::quota::model::Region::Global;
  // The login method of c3 shows in no expected text, because a disabled instance is left out of
  // the status.
  s.instances[2].auth_method = quillmere::quota::model::AuthMethod::BrowserLogin;

  InstanceState kimi = quillmere::quota::model::new_loading_state(s.instances[0]);
  kimi.status = InstanceStatus::Ok;
  kimi.plan_type = "Andante";
  // The first window has a percentage and no amount, the second an amount and no percentage, so
  // both null forms are covered. The id "5h" is reported as it stands, while "Weekly  Limit"
  // becomes "semantic:kimi:weekly limit:本周": lower case, the double space reduced to one, with
  // provider and label added.
  kimi.windows = std::vector<QuotaWindow>{{"5h", "5小时", 0.375, std::nullopt, "%", "2小时后", std::nullopt},
                                          {"Weekly  Limit", "本周", std::nullopt, "12", "次", "3天后", "sub"}};
  // State times are in seconds and the status reports milliseconds, so 1'700'000'000 is written as
  // 1700000000000.
  kimi.last_success_at = 1'700'000'000;
  kimi.last_attempt_at = 1'700'000'005;
  InstanceState wallet = quillmere::quota::model::new_loading_state(s.instances[3]);
  // InstanceStatus::Error is written as "failed" in the status text. The balance and windows set
  // below are still reported next to the error.
  wallet.status = InstanceStatus::Error;
  wallet.error = quillmere::quota::model::InstanceError{"network", "网络异常"};
  // The values are total, granted and topped in that order, as kWallet shows: 12.34 = 2.00 +
  // 10.34.
  wallet.balance = quillmere::quota::model::Balance{"12.34", "2.00", "10.34"};
  wallet.windows = std::vector<QuotaWindow>{{"balance", "余额", 120.0, "24.68", "¥", "", std::nullopt}};
  wallet.last_attempt_at = std::numeric_limits<std::uint64_t>::max();  // saturates in milliseconds
  // States carry the same order as the instances, since the two lists are matched by position and
  // not by id.
  s.states = {kimi, quillmere::quota::model::new_loading_state(s.instances[1]), quillmere::quota::model::new_disabled_state(s.instances[2]), wallet};
  return s;
}

// Object members stand in byte order because the JSON type sorts its keys. That puts "usedPct"
// before "used_amt", as 'P' sorts below '_'. A new member has to be inserted at its sorted place
// or the byte comparison fails.
constexpr const char* kKimi =
    R"({"authMethod":"api_key","balance":null,"enabled":true,"error":null,"instanceId":"a1",)"
    R"("lastAttemptAt":1700000005000,"lastSuccessAt":1700000000000,"name":"Kimi 主号","plan":"Andante","provider":"kimi",)"
    R"("region":null,"status":"ok","windows":[)"
    R"({"label":"5小时","remainingPct":99.63,"reset_in":"2小时后","sub_label":null,"unit":"%","usedPct":0.375,"used_amt":null,"windowId":"5h"},)"
    R"({"label":"本周","remainingPct":null,"reset_in":"3天后","sub_label":"sub","unit":"次","usedPct":null,"used_amt":"12",)"
    R"("windowId":"semantic:kimi:weekly limit:本周"}]})";
constexpr const char* kMiniMax =
    R"({"authMethod":"api_key","balance":null,"enabled":true,"error":null,"instanceId":"b2","lastAttemptAt":null,)"
    R"("lastSuccessAt":null,"name":"海外","plan":null,"provider":"minimax","region":"global","status":"loading","windows":[]})";
constexpr const char* kWallet =
    R"({"authMethod":"api_key","balance":{"granted":"2.00","topped":"10.34","total":"12.34"},"enabled":true,)"
    R"("error":{"code":"network","message":"网络异常"},"instanceId":"d4","lastAttemptAt":18446744073709551615,)"
    R"("lastSuccessAt":null,"name":"钱包","plan":null,"provider":"deepseek","region":null,"status":"failed","windows":[)"
    R"({"label":"余额","remainingPct":-20.0,"reset_in":"","sub_label":null,"unit":"¥","usedPct":120.0,"used_amt":"24.68","windowId":"balance"}]})";

// A text that does not parse records a failure and yields a null value, so the test runs on
// instead of stopping here.
json parse(std::string_view text) {
  auto value = quillmere::util::strict_json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json();
}

// The response to "tools/call" with `params` (JSON text; empty: no member) on `snap`.
json call(std::string_view params, const std::optional<quillmere::quota_v2::snapshot::Snapshot>& snap = snapshot(), bool scope_switch = false) {
  std::string request = R"({"jsonrpc":"2.0","id":9,"method":"tools/call")";
  // An empty `params` leaves the member out, while the text "null" sends a member whose value is
  // null. The refusal table uses both.
  if (!params.empty()) request += std::string(",\"params\":") + std::string(params);
  request += "}";
  CallView view{snap, scope_switch, 1};
  return answer_request(parse(request), view, kNow);
}

// The status object inside a successful response.
json status_of(const json& response) {
  // Unavailable statuses pass through here too: they are successful results with isError false,
  // not JSON-RPC errors. The response must hold a result, because operator[] on a const JSON
  // object requires the key to exist. Error responses are therefore compared whole.
  EXPECT_EQ(response["result"]["isError"], false) << response.dump();
  // The status travels as a string inside the response, so it needs a second parse.
  return parse(response["result"]["content"][0]["text"].get<std::string>());
}

// The reason is pasted in without JSON escaping, so it must not contain a quote or a backslash.
std::string unavailable_text(std::string_view reason) {
  return R"({"available":false,"captured_at":1700000000123,"instances":[],"reason":")" + std::string(reason) + "\"}";
}

TEST(McpToolsCall, AnswersTheStatusOfEveryEnabledInstanceByteForByte) {
  const std::string status =
      std::string(R"({"available":true,"captured_at":1700000000123,"instances":[)") + kKimi + "," + kMiniMax + "," +
      kWallet + "]}";
  // Dumping the status as a JSON string value adds the quotes and escapes that the embedded text
  // has in the response.
  const std::string expected = R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":)" + json(status).dump() +
                               R"(,"type":"text"}],"isError":false}})";
  EXPECT_EQ(call(R"({"name":"get_quota_status"})").dump(), expected);
  EXPECT_EQ(call(R"({"name":"get_quota_status","arguments":{}})").dump(), expected);
}

TEST(McpToolsCall, FiltersOnlyNarrowWhatIsReported) {
  const std::string nothing = "当前账号没有启用中的 AI 额度实例（或过滤条件排除了全部实例）";
  struct Row {
    const char* arguments;
    std::vector<std::string> ids;  // reported instances; none: unavailable with `nothing`
  };
  // An empty list is not the same as an absent one: it excludes every instance, while an absent
  // filter excludes none. With both filters an instance must pass each, so ids a1 and b2 with
  // platform minimax leave only b2.
  const Row rows[] = {
      {R"({"instanceIds":["d4","a1","d4"]})", {"a1", "d4"}},  // snapshot order, duplicates collapse
      {R"({"instanceIds":["c3","d4"]})", {"d4"}},             // a listed disabled instance stays out
      {R"({"instanceIds":["zzz"]})", {}},
      {R"({"instanceIds":[]})", {}},
      {R"({"platforms":["deepseek"]})", {"d4"}},
      {R"({"platforms":[]})", {}},
      {R"({"platforms":["minimax","kimi"]})", {"a1", "b2"}},
      {R"({"instanceIds":["a1","b2"],"platforms":["minimax"]})", {"b2"}},
  };
  for (const auto& row : rows) {
    const json status = status_of(call(std::string(R"({"name":"get_quota_status","arguments":)") + row.arguments + "}"));
    if (row.ids.empty()) {
      EXPECT_EQ(status.dump(), unavailable_text(nothing)) << row.arguments;
      continue;
    }
    std::vector<std::string> got;
    for (const auto& item : status["instances"]) got.push_back(item["instanceId"]);
    // Vector equality checks the order as well as the ids, so ["d4","a1","d4"] must come back as
    // a1, d4.
    EXPECT_EQ(got, row.ids) << row.arguments;
    EXPECT_EQ(status["available"], true);
    EXPECT_FALSE(status.contains("reason"));
  }
}

TEST(McpToolsCall, WithoutASnapshotOrWhileSwitchingTheStatusIsUnavailable) {
  const std::string expected_unready = unavailable_text("本地额度服务未就绪，请稍后再试");
  EXPECT_EQ(status_of(call(R"({"name":"get_quota_status"})", std::nullopt)).dump(), expected_unready);
  // The switch wins over a missing snapshot and over a present one.
  EXPECT_EQ(status_of(call(R"({"name":"get_quota_status"})", std::nullopt, true)).dump(), unavailable_text("正在切换账号"));
  EXPECT_EQ(status_of(call(R"({"name":"get_quota_status"})", snapshot(), true)).dump(), unavailable_text("正在切换账号"));
  // Instances and states pair by position, up to the shorter list.
  auto lopsided = snapshot();
  // Four configs now face two states. The pairs a1 and b2 remain, both enabled, and d4 drops out
  // because it has no state.
  lopsided.states.resize(2);
  const json status = status_of(call(R"({"name":"get_quota_status"})", lopsided));
  EXPECT_EQ(status["instances"].size(), 2u);
}

TEST(McpToolsCall, RefusesBadParamsAndArgumentsWithTheFirstFault) {
  struct Row {
    const char* params;  // "" for no member
    const char* message;
  };
  // The rows fix the order of the checks: params is an object, its members, the tool name,
  // arguments is an object, its members, instanceIds, then platforms. Of several unknown members
  // the first in byte order is named, so "a" is reported although "b" was sent first. Platform
  // elements are checked left to right: ["x",3] reports x, but [3,"x"] reports the type.
  const Row rows[] = {
      {"", "params 必须为对象"},
      {"null", "params 必须为对象"},
      {R"(["get_quota_status"])", "params 必须为对象"},
      {R"({"name":"get_quota_status","extra":1})", "params 含不允许的字段: extra"},
      {R"({"b":1,"a":2,"name":"other"})", "params 含不允许的字段: a"},
      {R"({"name":"other"})", "本地 MCP 仅提供工具 get_quota_status"},
      {R"({"arguments":{}})", "本地 MCP 仅提供工具 get_quota_status"},
      {R"({"name":["get_quota_status"]})", "本地 MCP 仅提供工具 get_quota_status"},
      {R"({"name":"other","arguments":5})", "本地 MCP 仅提供工具 get_quota_status"},
      {R"({"name":"get_quota_status","arguments":null})", "arguments 必须为对象"},
      {R"({"name":"get_quota_status","arguments":[]})", "arguments 必须为对象"},
      {R"({"name":"get_quota_status","arguments":{"cursor":1,"instanceIds":5}})", "arguments 含不允许的字段: cursor"},
      {R"({"name":"get_quota_status","arguments":{"instanceIds":null}})", "instanceIds 必须为字符串数组"},
      {R"({"name":"get_quota_status","arguments":{"instanceIds":"a1"}})", "instanceIds 必须为字符串数组"},
      {R"({"name":"get_quota_status","arguments":{"instanceIds":["a1",1]}})", "instanceIds 必须为字符串数组"},
      {R"({"name":"get_quota_status","arguments":{"instanceIds":5,"platforms":["x"]}})", "instanceIds 必须为字符串数组"},
      {R"({"name":"get_quota_status","arguments":{"platforms":"kimi"}})", "platforms 必须为厂商字符串数组"},
      {R"({"name":"get_quota_status","arguments":{"platforms":null}})", "platforms 必须为厂商字符串数组"},
      {R"({"name":"get_quota_status","arguments":{"platforms":["kimi",3]}})", "platforms 必须为厂商字符串数组"},
      {R"({"name":"get_quota_status","arguments":{"platforms":["Kimi"]}})", "未知厂商: Kimi"},
      {R"({"name":"get_quota_status","arguments":{"platforms":["x",3]}})", "未知厂商: x"},
      {R"({"name":"get_quota_status","arguments":{"platforms":[3,"x"]}})", "platforms 必须为厂商字符串数组"},
  };
  for (const auto& row : rows) {
    // The id is 9 because call() always sends 9. These refusals come after the id check, so each
    // of them echoes it.
    const json expected = {{"error", {{"code", -32602}, {"message", row.message}}}, {"id", 9}, {"jsonrpc", "2.0"}};
    EXPECT_EQ(call(row.params).dump(), expected.dump()) << row.params;
  }
}

TEST(McpToolsCall, RemainingPercentRoundsHalfAwayFromZeroAndIsNotClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::optional<double> used;
    std::optional<double> remaining;
  };
  // 100 - 0.375 is 99.625, which times 100 is 9962.5, an exact tie that rounds up to 9963 and
  // gives 99.63. For 1e308 the same multiplication by 100 leaves the range of a double, so there
  // is no remainder.
  const Row rows[] = {
      {0.375, 99.63}, {33.333, 66.67}, {120.0, -20.0}, {100.0, 0.0}, {0.0, 100.0}, {-5.0, 105.0},
      {std::nullopt, std::nullopt}, {std::nan(""), std::nullopt}, {inf, std::nullopt},
      {1e308, std::nullopt},  // finite usedPct, but the product overflows
  };
  // The -1 only fills the failure message for a row without a used value.
  for (const auto& row : rows) EXPECT_EQ(remaining_pct(row.used), row.remaining) << row.used.value_or(-1);

  // In the window object: a finite usedPct is written even when its remainder is not.
  auto s = snapshot();
  (*s.states[0].windows)[0].used_pct = 1e308;
  (*s.states[0].windows)[1].used_pct = std::nan("");
  // The array is copied out by value, because the status object it is read from is a temporary
  // that ends with this statement.
  const json windows = status_of(call(R"({"name":"get_quota_status"})", s))["instances"][0]["windows"];
  EXPECT_EQ(windows[0]["usedPct"], 1e308);
  EXPECT_TRUE(windows[0]["remainingPct"].is_null());
  EXPECT_TRUE(windows[1]["usedPct"].is_null());
  EXPECT_TRUE(windows[1]["remainingPct"].is_null());
}

TEST(McpToolsCall, AResponseOverTwoMebibytesIsRefusedAndOneAtTheBoundPasses) {
  // The filler is a plain ASCII letter because it needs no escape at either JSON level. A quote
  // would add more than one byte and break the arithmetic below.
  auto sized = [](std::size_t name_bytes) {
    auto s = snapshot();
    s.instances[0].name = std::string(name_bytes, 'n');  // one byte of status text and response each
    return s;
  };
  const std::size_t base = call(R"({"name":"get_quota_status"})", sized(0)).dump().size();
  // With an empty name the response is `base` bytes long, so a name of this many bytes brings it
  // exactly to the bound.
  const std::size_t fill = kMaxResponseBytes - base;
  const json at_bound = call(R"({"name":"get_quota_status"})", sized(fill));
  // The bound applies to the whole compact response, envelope and escapes included, not just to
  // the status text inside it.
  EXPECT_EQ(at_bound.dump().size(), kMaxResponseBytes);
  EXPECT_TRUE(at_bound.contains("result"));
  // One byte more and the result is replaced by an error that still carries the request's id.
  EXPECT_EQ(call(R"({"name":"get_quota_status"})", sized(fill + 1)).dump(),
            R"({"error":{"code":-32603,"message":"响应超过 2MiB 上限"},"id":9,"jsonrpc":"2.0"})");
}

TEST(McpToolsCall, AStatusThatCannotBeWrittenBecomesAnEmptyObject) {
  auto s = snapshot();
  s.instances[0].name = "\xff\xfe";  // not UTF-8
  const json response = call(R"({"name":"get_quota_status"})", s);
  // The call still succeeds: only the text falls back to "{}", so a caller gets a status object
  // without any members.
  EXPECT_EQ(response["result"]["content"][0], (json{{"text", "{}"}, {"type", "text"}}));
  EXPECT_EQ(text_content_type(), json("text"));
}

}  // namespace
}  // namespace quillmere::quota_v2::mcp
