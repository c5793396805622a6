// `local_mcp_call` through the dispatcher on a real database: the window guard, answers byte for byte as
// the page receives them, the rate limit on an injected clock, and the call view of a runtime that is
// missing, stopped, loading another scope or cannot reach the database.
#include <gtest/gtest.h>

#include "quota_v2/mcp.hpp"
#include "quota_v2/runtime_fixture.hpp"
#include "support/manual_clock.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"

namespace quillmere::testing::quota {
namespace {

using nlohmann::json;
namespace mcp = quota_v2::mcp;

constexpr std::int64_t kT0 = 1'767'225'600'000;

class McpCall : public QuotaRuntimeTest {
 protected:
  void SetUp() override {
    QuotaRuntimeTest::SetUp();
    auto limiter = std::make_shared<mcp::CallRateLimiter>();
    limiter->clock = clock;
    t.app->manage(limiter);
    exec("INSERT INTO app_state (key, value, updated_at) VALUES ('current_user_id', 'u1', 0)");
  }

  // The answer as the page receives it: compact text in the order the command built it.
  std::string answer(const std::string& window, const json& request) {
    auto result = t.backend->call_ordered(window, "local_mcp_call", {{"request", request}},
                                          "quillmere://localhost/index.html?window=" + window, std::chrono::seconds(30));
    if (!result) return "<error: " + result.error() + ">";
    return quillmere::util::strict_json::write_value(*result);
  }
  std::string list(const std::string& window = "main", json id = 1) {
    return answer(window, {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}});
  }
  json status(const std::string& window = "main") {
    auto text = answer(window, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                                {"params", {{"name", "get_quota_status"}}}});
    auto response = json::parse(text);
    return json::parse(response["result"]["content"][0]["text"].get<std::string>());
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT0);
};

std::string list_text(std::uint64_t generation, json id = 1) {
  // Everything but the generation and the id is fixed; the descriptor is checked whole elsewhere.
  return R"({"id":)" + id.dump() + R"(,"jsonrpc":"2.0","result":{"_meta":{"scopeGeneration":)" +
         std::to_string(generation) + R"(},"tools":[)" + mcp::tool_descriptor().dump() + "]}}";
}

TEST_F(McpCall, AnswersTheCurrentUsersStatusByteForByte) {
  manage();
  seed("u1", {instance(id(1), "Kimi", 2), instance(id(2), "停用", 1, qm::Provider::DeepSeek,
                                                    qm::AuthMethod::BrowserLogin, false),
              instance(id(3), "海外", 3, qm::Provider::MiniMax)});
  seed("u2", {instance(id(9), "别人的", 0)});

  // The first call loads the signed-in user's scope (epoch 1).
  EXPECT_EQ(list(), list_text(1));
  {
    std::unique_lock lock(runtime->view_mutex);
    auto state = qm::new_loading_state(runtime->view.instances_file.instances[0]);
    state.status = qm::InstanceStatus::Ok;
    state.windows = std::vector<qm::QuotaWindow>{{"5h", "5小时", 33.333, std::nullopt, "%", "2小时后", std::nullopt}};
    state.last_success_at = 1'700'000'000;
    state.last_attempt_at = 1'700'000'000;
    runtime->view.instance_states[id(1)] = state;
  }
  const std::string status_text =
      R"({"available":true,"captured_at":1767225600000,"instances":[)"
      R"({"authMethod":"api_key","balance":null,"enabled":true,"error":null,"instanceId":"00000000-0000-4000-8000-000000000001",)"
      R"("lastAttemptAt":1700000000000,"lastSuccessAt":1700000000000,"name":"Kimi","plan":null,"provider":"kimi","region":null,)"
      R"("status":"ok","windows":[{"label":"5小时","remainingPct":66.67,"reset_in":"2小时后","sub_label":null,"unit":"%",)"
      R"("usedPct":33.333,"used_amt":null,"windowId":"5h"}]},)"
      R"({"authMethod":"api_key","balance":null,"enabled":true,"error":null,"instanceId":"00000000-0000-4000-8000-000000000003",)"
      R"("lastAttemptAt":null,"lastSuccessAt":null,"name":"海外","plan":null,"provider":"minimax","region":"cn",)"
      R"("status":"loading","windows":[]}]})";
  const json request = {{"jsonrpc", "2.0"}, {"id", "call-1"}, {"method", "tools/call"},
                        {"params", {{"name", "get_quota_status"}, {"arguments", json::object()}}}};
  EXPECT_EQ(answer("dynamic-island", request),
            R"({"id":"call-1","jsonrpc":"2.0","result":{"content":[{"text":)" + json(status_text).dump() +
                R"(,"type":"text"}],"isError":false}})");

  // The user changes: the next call re-checks and reports the new scope only.
  exec("UPDATE app_state SET value = 'u2' WHERE key = 'current_user_id'");
  EXPECT_EQ(list("main", 3), list_text(2, 3));
  const json other = status();
  ASSERT_EQ(other["instances"].size(), 1u);
  EXPECT_EQ(other["instances"][0]["name"], "别人的");
}

TEST_F(McpCall, OnlyMainAndTheIslandMayCall) {
  manage();
  for (const char* window : {"settings", "Main", "users"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(list(window), std::string("<error: QUOTA_V2_WINDOW_DENIED: ") + window + ">");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  std::string("[quota_v2] local_mcp_call 拒绝窗口: ") + window + "\n"),
              std::string::npos);
  }
  // `request` is required and may be any value, null included.
  auto missing = call("main", "local_mcp_call", json::object());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("`request`"), std::string::npos) << missing.error();
  EXPECT_EQ(answer("main", nullptr),
            R"({"error":{"code":-32600,"message":"仅接受单个 JSON-RPC 请求，不支持 batch"},"id":null,"jsonrpc":"2.0"})");
}

// Every refusal of the endpoint as the page receives it through the command: code, message and id
// (echoed in its own JSON form, or null where the refusal names none), byte for byte.
TEST_F(McpCall, EveryRefusalReachesThePageWithItsCodeAndId) {
  manage();
  seed("u1", {instance(id(1), "Kimi")});
  struct Row {
    std::string request;
    std::string response;
  };
  // A "tools/list" request of 16,385 bytes of compact text, padded in its id.
  const std::string frame = R"({"id":"","jsonrpc":"2.0","method":"tools/list"})";
  const std::string long_id(mcp::kMaxRequestBytes + 1 - frame.size(), 'x');
  const std::vector<Row> rows = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])",
       R"({"error":{"code":-32600,"message":"仅接受单个 JSON-RPC 请求，不支持 batch"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"big","method":"tools/list","params":")" + long_id + R"("})",
       R"({"error":{"code":-32600,"message":"请求超过 16KiB 上限"},"id":"big","jsonrpc":"2.0"})"},
      {R"({"id":")" + long_id + R"(","jsonrpc":"2.0","method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"请求超过 16KiB 上限"},"id":")" + long_id + R"(","jsonrpc":"2.0"})"},
      {R"({"zz":1,"aa":2,"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"请求含不允许的顶层字段: aa"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"id":7,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"jsonrpc 必须为 \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"id 必须为 string 或 number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-4})",
       R"({"error":{"code":-32600,"message":"缺少 method 字段"},"id":-4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"tools/List"})",
       R"({"error":{"code":-32601,"message":"未知 method: tools/List（本地 MCP 仅支持 tools/list 与 tools/call）"},"id":1.5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"tools/list","params":{"page":2}})",
       R"({"error":{"code":-32602,"message":"params 含不允许的字段: page"},"id":18446744073709551615,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"c","method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"params 必须为对象"},"id":"c","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"get_quota_status","arguments":{"platforms":["Kimi"]}}})",
       R"({"error":{"code":-32602,"message":"未知厂商: Kimi"},"id":"c","jsonrpc":"2.0"})"},
  };
  for (const auto& row : rows) {
    auto request = quillmere::util::strict_json::parse_value(row.request);
    ASSERT_TRUE(request) << row.request;
    EXPECT_EQ(answer("main", *request), row.response) << row.request.substr(0, 120);
  }
}

TEST_F(McpCall, SixtyCallsPerWindowInSixtySecondsOnTheInjectedClock) {
  manage();
  seed("u1", {instance(id(1), "Kimi")});
  // Every accepted call counts, whatever its request turns out to be.
  for (int i = 1; i <= 60; ++i) {
    clock->set(kT0 + i * 10);
    const json request = i % 2 ? json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}} : json{{"id", i}};
    ASSERT_EQ(answer("main", request).find("-32000"), std::string::npos) << i;
  }
  clock->set(kT0 + 59'999);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(list("main", 61),
            R"({"error":{"code":-32000,"message":"rate_limited：每窗口每分钟最多 60 次本地 MCP 调用"},"id":61,"jsonrpc":"2.0"})");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[quota_v2] local_mcp_call 限流命中: main\n"), std::string::npos);
  // The echo id is read before the checks: a refused call with a bad version still names its id.
  EXPECT_EQ(json::parse(answer("main", {{"id", "x"}, {"jsonrpc", 2}}))["id"], "x");
  EXPECT_EQ(list("dynamic-island", 62), list_text(1, 62));

  // 60,000 ms after the oldest counted call, one slot is free again, and the call time is the clock's.
  clock->set(kT0 + 10 + 60'000);
  EXPECT_EQ(status()["captured_at"], kT0 + 10 + 60'000);
  EXPECT_EQ(json::parse(list("main", 63))["error"]["code"], -32000);
}

TEST_F(McpCall, BeforeTheRuntimeIsRegisteredCallsStillAnswer) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(list(), list_text(0));
  const json unready = status();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unready, json::parse(R"({"available":false,"captured_at":1767225600000,"instances":[],)"
                                 R"("reason":"本地额度服务未就绪，请稍后再试"})"));
  EXPECT_NE(log.find("[quota_v2] local_mcp_call 运行时未初始化\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[quota_v2] local_mcp_call 快照不可用（未初始化、读取失败或身份复核拒绝）\n"), std::string::npos) << log;
}

TEST_F(McpCall, AStoppedRuntimeIsNotReloaded) {
  manage();
  seed("u1", {instance(id(1), "Kimi")});
  EXPECT_EQ(list(), list_text(1));
  runtime->mark_stopped();
  exec("UPDATE app_state SET value = 'u2' WHERE key = 'current_user_id'");
  EXPECT_EQ(list(), list_text(1));
  EXPECT_EQ(status()["reason"], "本地额度服务未就绪，请稍后再试");
  std::shared_lock lock(runtime->view_mutex);
  EXPECT_EQ(runtime->view.scope, "u1");  // no re-check ran
}

TEST_F(McpCall, WhileTheScopeIsLoadingTheStatusSaysSo) {
  manage();
  {
    std::unique_lock lock(runtime->view_mutex);
    runtime->view.scope = "u1";
    runtime->view.scope_epoch = 4;
    runtime->view.scope_loading = true;  // a load of the current user is under way
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(status()["reason"], "正在切换账号");
  EXPECT_EQ(list(), list_text(4));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("快照不可用"), std::string::npos);
}

TEST_F(McpCall, AFailedReCheckLeavesTheCallWithoutASnapshot) {
  manage();
  seed("u1", {instance(id(1), "Kimi")});
  EXPECT_EQ(status()["available"], true);
  instances->close_all();  // the front end's database is gone: the user cannot be resolved
  const json unready = status();
  EXPECT_EQ(unready["reason"], "本地额度服务未就绪，请稍后再试");
  // The identity reset moved the epoch on; tools/list reports it.
  EXPECT_EQ(list(), list_text(3));
}

}  // namespace
}  // namespace quillmere::testing::quota
