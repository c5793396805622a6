// Provider requests against a recording server on 127.0.0.1: the exact method, target, header order and
// body of each request, the reply rule, the providers' own checks and retries, and transport failures
// whose texts classify as time-out and network.
#include <atomic>

#include <gtest/gtest.h>

#include "quota/api_fetch.hpp"
#include "quota/deepseek.hpp"
#include "quota/kimi.hpp"
#include "quota/volcengine.hpp"
#include "quota/zhipu.hpp"
#include "quota_v2/providers.hpp"
#include "support/http_server.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota {
namespace {

using quota::model::Provider;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z, a Thursday

// Points every provider role at one origin for the object's life.
class HostsAt {
 public:
  explicit HostsAt(const std::string& origin, std::chrono::milliseconds timeout = 5s) {
    FetchSettings s;
    for (std::string* host : {&s.hosts.kimi_coding_api, &s.hosts.kimi_web, &s.hosts.kimi_account,
                              &s.hosts.zhipu_open_platform, &s.hosts.minimax_cn, &s.hosts.deepseek_api,
                              &s.hosts.deepseek_platform, &s.hosts.volcengine_console}) {
      *host = origin;
    }
    s.hosts.minimax_global = origin + "/global";
    s.shared_timeout = s.renewal_timeout = s.volcengine_timeout = timeout;
    set_fetch_settings(s);
  }
  ~HostsAt() { set_fetch_settings({}); }
};

HttpReply json_reply(int status, std::string body, Headers extra = {}) {
  extra.emplace_back("Content-Type", "application/json");
  return HttpReply::make(status, status == 200 ? "OK" : "X", std::move(body), std::move(extra));
}

Headers without_host(const HttpRequest& r) {
  Headers out;
  for (const auto& [name, value] : r.headers) {
    if (name != "Host") out.emplace_back(name, value);
  }
  return out;
}

std::string ua_short() { return kShortBrowserAgent; }
std::string ua_full() { return kFullBrowserAgent; }

TEST(QuotaRequests, EachProviderSendsExactlyItsRequest) {
  struct Case {
    quota::model::Credential credential;
    std::optional<quota::model::Region> region;
    std::string method, target, body;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {quota::model::ApiKey{Provider::Kimi, " k1 "}, std::nullopt, "GET", "/coding/v1/usages", "",
       {{"Authorization", "Bearer  k1 "}, {"Accept", "application/json"}, {"User-Agent", "KimiCLI/1.6"}}},
      {quota::model::KimiBrowser{"acc", "ref", 5}, std::nullopt, "POST",
       "/apiv2/kimi.gateway.membership.v2.MembershipService/GetSubscriptionStats", "{}",
       {{"Authorization", "Bearer acc"}, {"Content-Type", "application/json"}, {"Accept", "application/json"},
        {"User-Agent", ua_short()}, {"Content-Length", "2"}}},
      {quota::model::ApiKey{Provider::MiniMax, "m"}, std::nullopt, "GET",
       "/v1/api/openplatform/coding_plan/remains", "",
       {{"Accept", "*/*"}, {"Authorization", "Bearer m"}, {"Content-Type", "application/json"},
        {"User-Agent", "Quillmere/1.0"}}},
      {quota::model::ApiKey{Provider::MiniMax, "m"}, quota::model::Region::Global, "GET",
       "/global/v1/api/openplatform/coding_plan/remains", "",
       {{"Accept", "*/*"}, {"Authorization", "Bearer m"}, {"Content-Type", "application/json"},
        {"User-Agent", "Quillmere/1.0"}}},
      {quota::model::ApiKey{Provider::DeepSeek, "d"}, std::nullopt, "GET", "/user/balance", "",
       {{"Authorization", "Bearer d"}, {"Accept", "application/json"}}},
      {quota::model::ZhipuBrowser{"z"}, std::nullopt, "GET", "/api/monitor/usage/quota/limit", "",
       {{"Authorization", "z"}, {"Accept", "application/json"}, {"User-Agent", ua_short()}}},
  };
  for (const auto& c : cases) {
    HttpServer server([](const HttpRequest&) { return json_reply(200, R"({"success":true,"ok":1})"); });
    HostsAt hosts(server.base_url());
    auto result = quota_v2::providers::fetch_provider_raw(c.credential, c.region, kNow);
    ASSERT_TRUE(result) << c.target << ": " << result.error();
    EXPECT_EQ(*result, (nlohmann::json{{"success", true}, {"ok", 1}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.target;
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(without_host(requests[0]), c.headers) << c.target;
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(QuotaRequests, VolcengineApiKeySendsNothing) {
  HttpServer server([](const HttpRequest&) { return json_reply(200, "{}"); });
  HostsAt hosts(server.base_url());
  auto result = quota_v2::providers::fetch_provider_raw(quota::model::ApiKey{Provider::Volcengine, "k"}, {}, kNow);
  EXPECT_EQ(result.error(), "火山方舟不支持 API Key 方式");
  EXPECT_TRUE(server.requests().empty());
}

TEST(QuotaReplyRule, StatusesBodiesAndCharsets) {
  struct Case {
    HttpReply reply;
    std::optional<nlohmann::json> value;
    std::string error;
  };
  std::string gbk_body = "{\"name\":\"\xd6\xd0\xce\xc4\"}";  // 中文 in GBK
  std::vector<Case> cases;
  cases.push_back({json_reply(200, R"({"b":1,"a":[true]})"), nlohmann::json{{"a", {true}}, {"b", 1}}, ""});
  cases.push_back({HttpReply::make(200, "OK", "ok"), nlohmann::json{{"raw", "ok"}}, ""});
  cases.push_back({HttpReply::make(200, "OK", ""), nlohmann::json{{"raw", ""}}, ""});
  cases.push_back({HttpReply{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}, nlohmann::json{{"raw", ""}}, ""});
  cases.push_back({HttpReply::make(299, "X", " [1] "), nlohmann::json{1}, ""});
  cases.push_back({HttpReply::make(300, "X", "{}"), std::nullopt, "HTTP 300: {}"});
  cases.push_back({HttpReply::make(404, "Not Found", "no \"such\" 页"), std::nullopt,
                   R"(HTTP 404: {"raw":"no \"such\" 页"})"});
  cases.push_back({json_reply(401, R"({"error":"bad","code":7})"), std::nullopt, R"(HTTP 401: {"code":7,"error":"bad"})"});
  cases.push_back({HttpReply::make(200, "OK", gbk_body, {{"Content-Type", "application/json; charset=gbk"}}),
                   nlohmann::json{{"name", "中文"}}, ""});
  cases.push_back({HttpReply::make(200, "OK", "{\"a\":1,\"a\":2}"), nlohmann::json{{"raw", "{\"a\":1,\"a\":2}"}}, ""});
  for (auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return c.reply; });
    auto result = api_fetch::send({}, server.base_url() + "/x");
    if (c.value) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(QuotaTransport, StalledAndRefusedServersClassify) {
  using quota::model::classify_error;
  using quillmere::quota::model::InstanceErrorCode;
  {
    HttpServer server([](const HttpRequest&) { return HttpReply::stall(); });
    HostsAt hosts(server.base_url(), 300ms);
    auto result = quota::kimi::fetch_usages("k");
    ASSERT_FALSE(result);
    EXPECT_EQ(classify_error(result.error()), InstanceErrorCode::Timeout) << result.error();
  }
  {
    HttpServer server([](const HttpRequest&) { return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", false, true}; });
    HostsAt hosts(server.base_url(), 300ms);
    auto result = quota::deepseek::fetch_balance("k");
    ASSERT_FALSE(result);
    EXPECT_EQ(classify_error(result.error()), InstanceErrorCode::Timeout) << result.error();
  }
  // A port that was just closed; the client's text names it, so a port holding "401", "403" or "429"
  // would read as another class.
  std::string closed_origin;
  while (closed_origin.empty()) {
    HttpServer server([](const HttpRequest&) { return HttpReply::make(200, "OK", "{}"); });
    const std::string port = std::to_string(server.port());
    if (port.find("401") == std::string::npos && port.find("403") == std::string::npos &&
        port.find("429") == std::string::npos) {
      closed_origin = server.base_url();
    }
  }
  // (No unresolvable name: a test never asks a name server.)
  HostsAt hosts(closed_origin);
  auto result = quota::zhipu::fetch_quota_limit("t");
  ASSERT_FALSE(result);
  EXPECT_EQ(classify_error(result.error()), InstanceErrorCode::Network) << result.error();
}

TEST(QuotaTransport, ABrokenHeaderValueFailsBeforeAnythingIsSent) {
  HttpServer server([](const HttpRequest&) { return json_reply(200, "{}"); });
  HostsAt hosts(server.base_url());
  auto result = quota::kimi::fetch_usages("line\nbreak");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().find("line"), std::string::npos);  // the value is never quoted
  EXPECT_TRUE(server.requests().empty());
}

TEST(QuotaZhipu, CandidatesAndFailureTexts) {
  // Accepted only in the bearer form: two requests, the second reply is the result.
  {
    HttpServer server([](const HttpRequest& r) {
      return r.values("Authorization") == std::vector<std::string>{"Bearer tok"} ? json_reply(200, R"({"success":true,"n":2})")
                                                                                  : json_reply(401, R"({"msg":"no"})");
    });
    HostsAt hosts(server.base_url());
    auto result = zhipu::fetch_quota_limit("tok");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["n"], 2);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].values("Authorization"), std::vector<std::string>{"tok"});
  }
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string filler(190, 'x');
  const std::vector<Case> cases = {
      {R"({"success":false,"msg":"code 401"})", "智谱凭证已失效,请检查 API Key 是否正确(或重新登录)"},
      {R"({"success":false,"msg":")" + filler + R"( 401"})",
       // The excerpt ends inside "401", so the provider's own text stands.
       "响应 success=false: " + std::string(R"({"msg":")") + filler + " 4"},
      {R"({"success":"true","msg":"额度"})", R"(响应 success=false: {"msg":"额度","success":"true"})"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return json_reply(200, c.body); });
    HostsAt hosts(server.base_url());
    auto result = zhipu::fetch_quota_limit("tok");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server.requests().size(), 2u);
  }
  {
    HttpServer server([](const HttpRequest&) { return json_reply(200, R"({"success":true})"); });
    HostsAt hosts(server.base_url());
    EXPECT_TRUE(zhipu::fetch_quota_limit("tok"));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(QuotaKimiRenewal, RequestAndReplies) {
  struct Case {
    HttpReply reply;
    std::optional<std::pair<std::string, std::string>> tokens;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({json_reply(200, R"({"access_token":"a2","refreshToken":"r2"})"), std::pair{"a2", "r2"}, ""});
  cases.push_back({json_reply(200, R"({"accessToken":5,"access_token":"a","refresh_token":"r"})"), std::nullopt,
                   R"(续期响应缺少 token: {"accessToken":5,"access_token":"a","refresh_token":"r"})"});
  cases.push_back({json_reply(200, R"([1])"), std::nullopt, "续期响应缺少 token: [1]"});
  cases.push_back({json_reply(401, R"({"e":1})"), std::nullopt, R"(HTTP 401: {"e":1})"});
  for (auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return c.reply; });
    HostsAt hosts(server.base_url());
    auto result = kimi::refresh_token("the \"refresh\"");
    if (c.tokens) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->access_token, c.tokens->first);
      EXPECT_EQ(result->refresh_token, c.tokens->second);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/account.gateway.v1.AuthService/RefreshToken");
    EXPECT_EQ(without_host(r), (Headers{{"Content-Type", "application/json"}, {"Accept", "application/json"},
                                        {"Content-Length", std::to_string(r.body.size())}}));
    EXPECT_EQ(r.body, R"({"refresh_token":"the \"refresh\""})");
  }
}

TEST(QuotaVolcengine, CsrfTokenFromTheCookie) {
  EXPECT_EQ(*volcengine::csrf_token(" a=1; csrfToken=xyz ; b"), "xyz");
  EXPECT_EQ(*volcengine::csrf_token("csrfToken=a=b; csrfToken=c"), "a=b");
  EXPECT_EQ(volcengine::csrf_token(" \t").error(), "Cookie 为空");
  for (const char* cookie : {"csrfToken", "a=1", "csrfToken=; csrfToken=x", "CsrfToken=x"}) {
    EXPECT_EQ(volcengine::csrf_token(cookie).error(), "Cookie 中缺少 csrfToken(请通过「重新登录」获取)") << cookie;
  }
}

TEST(QuotaVolcengine, RequestRetryAndFailureTexts) {
  std::vector<HttpReply> replies;
  std::size_t next = 0;
  HttpServer server([&](const HttpRequest&) { return replies.at(std::min(next++, replies.size() - 1)); });
  HostsAt hosts(server.base_url());
  const std::string invalid = R"({"ResponseMetadata":{"Error":{"Code":"InvalidCSRFToken"}}})";

  replies = {json_reply(200, invalid, {{"x-need-token", "fresh"}}), json_reply(200, R"({"Result":{"Status":"Running"}})")};
  auto ok = volcengine::fetch_coding_plan_usage("  a=1; csrfToken=old  ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["Result"]["Status"], "Running");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/top/ark/cn-beijing/2024-01-01/GetCodingPlanUsage?");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(without_host(requests[0]),
            (Headers{{"Accept", "*/*"}, {"User-Agent", ua_full()}, {"Content-Type", "application/json"},
                     {"Cookie", "a=1; csrfToken=old"}, {"x-csrf-token", "old"},
                     {"Referer", server.base_url() + "/ark/region:cn-beijing/subscription/coding-plan"},
                     {"Content-Length", "2"}}));
  EXPECT_EQ(requests[1].values("x-csrf-token"), std::vector<std::string>{"fresh"});

  struct Case {
    std::vector<HttpReply> replies;
    std::string error;
    std::size_t requests;
  };
  const std::string long_body(300, 'e');
  const std::vector<Case> cases = {
      {{json_reply(200, invalid, {{"x-need-token", "n"}}), json_reply(200, invalid, {{"x-need-token", "m"}})},
       "CSRF Token 校验失败,请「重新登录」", 2},
      {{json_reply(200, invalid)}, "CSRF Token 校验失败,请「重新登录」", 1},
      {{json_reply(403, "{}")}, "Cookie 已失效,请在设置页「重新登录」", 1},
      {{HttpReply::make(500, "Oops", long_body)}, "火山接口返回 500 Internal Server Error: " + long_body.substr(0, 200), 1},
      {{HttpReply::make(599, "Odd", "x")}, "火山接口返回 599 <unknown status code>: x", 1},
      {{json_reply(200, R"({"result":{}})")}, R"(火山接口返回数据格式异常: {"result":{}})", 1},
  };
  for (const auto& c : cases) {
    replies = c.replies;
    next = 0;
    const std::size_t before = server.requests().size();
    auto result = volcengine::fetch_coding_plan_usage("csrfToken=t");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.error;
  }
}

TEST(QuotaDeepSeekBrowser, DayBounds) {
  // Sunday 2026-01-04 23:59:59 UTC: the week began on Monday 2025-12-29.
  const auto sunday = deepseek::day_bounds(1767571199);
  EXPECT_EQ(sunday.today_start, 1767484800u);
  EXPECT_EQ(sunday.week_start, 1766966400u);
  EXPECT_EQ(sunday.end, 1767571200u);
  EXPECT_EQ(sunday.month_start, 1767484800u - 2592000u);
  const auto monday = deepseek::day_bounds(1767571200);
  EXPECT_EQ(monday.week_start, monday.today_start);
}

TEST(QuotaDeepSeekBrowser, SummaryAndThreeCostReports) {
  const std::string summary = R"({"code":0,"data":{"biz_data":{
      "total_costs":[{"currency":"USD","amount":"3.456"}],
      "normal_wallets":[{"currency":"cny","balance":"10"}]}}})";
  HttpServer server([&](const HttpRequest& r) {
    if (r.target.starts_with("/api/v0/users/get_user_summary")) return json_reply(200, summary);
    return json_reply(200, R"({"data":{"biz_data":{"data":[{"series":[{"buckets":[{"cost":"0.5"},{"cost":"0.25"}]}]}]}}})");
  });
  HostsAt hosts(server.base_url());
  auto result = deepseek::fetch_usage_summary("ut", kNow);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(quillmere::util::strict_json::write_value(*result),
            R"({"balance_granted":"0.00","balance_topped":"10.00","balance_total":"10.00","month_cost":"0.75",)"
            R"("today_cost":"0.75","total_cost":"3.46","week_cost":"0.75"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> targets = {
      "/api/v0/users/get_user_summary",
      "/api/v0/usage/by_api_key/cost?start=1767225600&end=1767312000&tz=0",
      "/api/v0/usage/by_api_key/cost?start=1766966400&end=1767312000&tz=0",
      "/api/v0/usage/by_api_key/cost?start=1764633600&end=1767312000&tz=0",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, targets[i]);
    EXPECT_EQ(without_host(requests[i]), (Headers{{"Authorization", "Bearer ut"}, {"Accept", "application/json"},
                                                  {"x-client-platform", "web"}, {"User-Agent", ua_full()}}));
  }
}

TEST(QuotaDeepSeekBrowser, LoginStateAndFailingReports) {
  struct Case {
    std::string summary;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {R"({"code":-1})", "DeepSeek 登录态已失效,请改用 API Key 或重新登录"},
      {R"({"code":2.5})", std::nullopt},
      {R"({"code":18446744073709551615})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest& r) {
      return json_reply(200, r.target.starts_with("/api/v0/users") ? c.summary : "{}");
    });
    HostsAt hosts(server.base_url());
    auto result = deepseek::fetch_usage_summary("ut", kNow);
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE((*result)["balance_total"].is_null());
      EXPECT_EQ((*result)["total_cost"], "0.00");
    }
  }
  // The second cost report stalls: the whole fetch fails with the time-out, nothing partial comes back.
  std::atomic<int> count{0};
  HttpServer server([&](const HttpRequest&) { return ++count == 3 ? HttpReply::stall() : json_reply(200, "{}"); });
  HostsAt hosts(server.base_url(), 300ms);
  auto result = deepseek::fetch_usage_summary("ut", kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(quota::model::classify_error(result.error()), quillmere::quota::model::InstanceErrorCode::Timeout);
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace quillmere::quota
