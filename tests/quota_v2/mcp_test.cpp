// The tool endpoint's request checks and responses, byte for byte as compact text, and its per-window
// rate limit on given call times.
#include "quota_v2/mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/strict_json.hpp"

namespace quillmere::quota_v2::mcp {
namespace {

json parse(std::string_view text) {
  auto value = quillmere::util::strict_json::parse_value(text);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value ? *value : json();
}

std::string answer(std::string_view request_text, const CallView& view = {}, std::uint64_t call_time = 5) {
  return answer_request(parse(request_text), view, call_time).dump();
}

TEST(McpRequest, EveryRefusalAnswersItsCodeMessageAndId) {
  struct Row {
    const char* request;
    const char* response;
  };
  const Row rows[] = {
      // Not a single object: id null, whatever the batch holds.
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])",
       R"({"error":{"code":-32600,"message":"仅接受单个 JSON-RPC 请求，不支持 batch"},"id":null,"jsonrpc":"2.0"})"},
      {R"("tools/list")",
       R"({"error":{"code":-32600,"message":"仅接受单个 JSON-RPC 请求，不支持 batch"},"id":null,"jsonrpc":"2.0"})"},
      {"null", R"({"error":{"code":-32600,"message":"仅接受单个 JSON-RPC 请求，不支持 batch"},"id":null,"jsonrpc":"2.0"})"},
      // Unknown members: the first in byte order is named, the id is echoed even with a bad version.
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","extra":1})",
       R"({"error":{"code":-32600,"message":"请求含不允许的顶层字段: extra"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"zz":1,"aa":2,"id":"x","jsonrpc":"1.0"})",
       R"({"error":{"code":-32600,"message":"请求含不允许的顶层字段: aa"},"id":"x","jsonrpc":"2.0"})"},
      {R"({"ID":1,"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"请求含不允许的顶层字段: ID"},"id":1,"jsonrpc":"2.0"})"},
      // Version: absent, a number or another text; the id is not echoed.
      {R"({"id":7,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"jsonrpc 必须为 \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"id":7,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"jsonrpc 必须为 \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0 ","id":7,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"jsonrpc 必须为 \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {"{}", R"({"error":{"code":-32600,"message":"jsonrpc 必须为 \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      // Id: absent, null, a boolean, an array or an object; no request is a notification.
      {R"({"jsonrpc":"2.0","method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"id 必须为 string 或 number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"id 必须为 string 或 number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"id 必须为 string 或 number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"id 必须为 string 或 number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{},"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"id 必须为 string 或 number"},"id":null,"jsonrpc":"2.0"})"},
      // Method: absent or not a string (with the id), then unknown (case-sensitive).
      {R"({"jsonrpc":"2.0","id":"m"})",
       R"({"error":{"code":-32600,"message":"缺少 method 字段"},"id":"m","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":-4,"method":7})",
       R"({"error":{"code":-32600,"message":"缺少 method 字段"},"id":-4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/List"})",
       R"({"error":{"code":-32601,"message":"未知 method: tools/List（本地 MCP 仅支持 tools/list 与 tools/call）"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":""})",
       R"({"error":{"code":-32601,"message":"未知 method: （本地 MCP 仅支持 tools/list 与 tools/call）"},"id":2,"jsonrpc":"2.0"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(answer(row.request), row.response) << row.request;
}

TEST(McpRequest, IdsAreEchoedInTheirOwnJsonForm) {
  for (const char* id : {R"("abc")", "1.5", "42", "18446744073709551615", R"("")", "1e+300"}) {
    const std::string request = std::string(R"({"jsonrpc":"2.0","method":"tools/list","id":)") + id + "}";
    const json response = answer_request(parse(request), {}, 0);
    EXPECT_EQ(response["id"].dump(), id) << request;
    EXPECT_TRUE(response.contains("result")) << response.dump();
  }
}

// A "tools/list" request whose compact text is `size` bytes, padded in its id.
json list_request_of_size(std::size_t size) {
  const std::string frame = R"({"id":"","jsonrpc":"2.0","method":"tools/list"})";
  json request = parse(frame);
  request["id"] = std::string(size - frame.size(), 'x');
  EXPECT_EQ(request.dump().size(), size);
  return request;
}

TEST(McpRequest, SizeIsMeasuredOnTheCompactTextWithTheBoundIncluded) {
  const json at_limit = list_request_of_size(kMaxRequestBytes);
  EXPECT_TRUE(answer_request(at_limit, {}, 0).contains("result"));

  const json over = list_request_of_size(kMaxRequestBytes + 1);
  const json refused = answer_request(over, {}, 0);
  EXPECT_EQ(refused["error"], (json{{"code", -32600}, {"message", "请求超过 16KiB 上限"}}));
  EXPECT_EQ(refused["id"], over["id"]);  // echoed, long as it is

  // The size comes first: an over-long batch is refused for its size, with id null.
  json batch = json::array({over});
  EXPECT_EQ(answer_request(batch, {}, 0).dump(),
            R"({"error":{"code":-32600,"message":"请求超过 16KiB 上限"},"id":null,"jsonrpc":"2.0"})");

  // White space the page sent does not count: the same request pretty-printed still passes.
  const std::string pretty = at_limit.dump(4);
  ASSERT_GT(pretty.size(), kMaxRequestBytes);
  EXPECT_TRUE(answer_request(parse(pretty), {}, 0).contains("result"));
}

TEST(McpRequest, ARequestThatCannotBeWrittenSkipsTheSizeCheck) {
  json request = parse(R"({"jsonrpc":"2.0","method":"tools/List"})");
  request["id"] = std::string(kMaxRequestBytes, 'x') + "\xff";  // not UTF-8: cannot be written
  const json response = answer_request(request, {}, 0);
  EXPECT_EQ(response["error"]["code"], -32601);
  EXPECT_EQ(response["id"], request["id"]);
}

constexpr const char* kListResult =
    R"({"_meta":{"scopeGeneration":7},"tools":[{"annotations":{"readOnlyHint":true},)"
    R"("description":"查询本机 AI 额度实例的当前状态（Kimi/火山方舟/DeepSeek/智谱 GLM/MiniMax）：各窗口已用与剩余百分比、重置倒计时、DeepSeek 钱包余额、最近刷新时间。数据来自本机实时缓存，仅桌面端可用。缺省返回当前账号全部启用实例；instanceIds/platforms 只过滤输出，不触发新的厂商请求。",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{)"
    R"("instanceIds":{"description":"只看指定实例（实例 UUID），默认全部启用实例","items":{"type":"string"},"type":"array"},)"
    R"("platforms":{"description":"只看指定厂商，默认全部","items":{"enum":["kimi","volcengine","deepseek","zhipu","minimax"],"type":"string"},"type":"array"}},)"
    R"("type":"object"},"name":"get_quota_status","title":"额度状态（本机）"}]})";

TEST(McpToolsList, AnswersTheOneDescriptorWithTheScopeGeneration) {
  EXPECT_EQ(tool_descriptor()["description"].get<std::string>().size(), 365u);
  CallView view;
  view.scope_generation = 7;
  const std::string expected = std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + kListResult + "}";
  for (const char* params : {"", R"(,"params":{})", R"(,"params":{"cursor":"abc"})", R"(,"params":{"cursor":""})"}) {
    const std::string request = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list")") + params + "}";
    EXPECT_EQ(answer(request, view), expected) << request;
  }
}

TEST(McpToolsList, RefusesBadParams) {
  struct Row {
    const char* params;
    const char* message;
  };
  const Row rows[] = {
      {"null", "params 必须为对象"},
      {"[]", "params 必须为对象"},
      {R"("cursor")", "params 必须为对象"},
      {R"({"cursor":1})", "cursor 必须为字符串"},
      {R"({"cursor":null})", "cursor 必须为字符串"},
      {R"({"page":2})", "params 含不允许的字段: page"},
      {R"({"zeta":1,"cursor":3,"alpha":2})", "params 含不允许的字段: alpha"},
  };
  for (const auto& row : rows) {
    const std::string request = std::string(R"({"jsonrpc":"2.0","id":"q","method":"tools/list","params":)") +
                                row.params + "}";
    EXPECT_EQ(answer(request), json({{"error", {{"code", -32602}, {"message", row.message}}},
                                     {"id", "q"},
                                     {"jsonrpc", "2.0"}})
                                   .dump())
        << request;
  }
}

TEST(McpRateLimit, SixtyCallsPerLabelInAnySixtySeconds) {
  CallRateLimiter limiter;
  const std::uint64_t t0 = 1'700'000'000'000;
  for (std::uint64_t i = 0; i < 60; ++i) ASSERT_TRUE(limiter.admit("main", t0 + i * 100)) << i;
  EXPECT_FALSE(limiter.admit("main", t0 + 59'999));
  EXPECT_TRUE(limiter.admit("dynamic-island", t0 + 59'999));  // counted apart

  // Exactly 60,000 ms after the oldest: that one is dropped first, so one more call fits.
  EXPECT_TRUE(limiter.admit("main", t0 + 60'000));
  EXPECT_FALSE(limiter.admit("main", t0 + 60'000));
  // A refused call adds nothing: the next slot opens when the second-oldest ages out.
  EXPECT_FALSE(limiter.admit("main", t0 + 60'099));
  EXPECT_TRUE(limiter.admit("main", t0 + 60'100));
}

TEST(McpRateLimit, AClockThatStepsBackPrunesNothing) {
  CallRateLimiter limiter;
  const std::uint64_t t0 = 200'000;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.admit("main", t0));
  // Earlier than every recorded call: they count as 0 ms old, and the window stays full.
  EXPECT_FALSE(limiter.admit("main", 0));
  EXPECT_FALSE(limiter.admit("main", t0 + 59'999));
  EXPECT_TRUE(limiter.admit("main", t0 + 60'000));
}

TEST(McpRateLimit, AFutureFrontTimeEndsThePruning) {
  CallRateLimiter limiter;
  // A call that read the clock later took the lock first: its time sits at the front.
  ASSERT_TRUE(limiter.admit("main", 100'000));
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(limiter.admit("main", 10'000));
  // 60,000 ms after the later entries but not after the front one: nothing is dropped.
  EXPECT_FALSE(limiter.admit("main", 70'000));
  EXPECT_TRUE(limiter.admit("main", 160'000));  // all of them have aged out
}

TEST(McpRateLimit, ConcurrentCallsOfOneLabelNeverExceedTheBudget) {
  CallRateLimiter limiter;
  std::atomic<int> admitted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&] {
      for (int j = 0; j < 25; ++j)
        if (limiter.admit("main", 1'000 + static_cast<std::uint64_t>(j))) admitted.fetch_add(1);
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(admitted.load(), 60);
}

}  // namespace
}  // namespace quillmere::quota_v2::mcp
