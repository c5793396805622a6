// The sync-server diagnosis and the loopback AI relay against real HTTP servers on loopback addresses,
// driven through the dispatcher where the answer's shape matters.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "taskdata/network.hpp"
#include "db/temp_dir.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"

namespace quillmere::taskdata {
namespace {

using nlohmann::json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using namespace std::chrono_literals;

// Runs the two network functions against small HTTP servers started inside the test process, then
// compares the returned text, statuses and errors. Tests on the NetworkCommands fixture go through
// the dispatcher, so JSON argument parsing is covered as well; the plain TEST cases call the
// functions directly, which lets them pass short time limits. A server's connection count serves
// as proof that a refused request never reached a socket. Error texts are matched in full or by
// prefix, so rewording a message in the program means changing it here too.
constexpr std::string_view kNotLoopback = "AI 本地代理仅允许访问 127.0.0.1 / localhost / [::1] 的本地服务";

// The zeroed address asks for port 0, so the kernel picks a free port, and getsockname reads back
// which one. Closing the socket leaves that number with no listener, so a connect to it is
// refused. Nothing reserves the port afterwards; call this right where the URL is built to keep
// the gap short.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer size and writes the real length back, so it can't be a
  // constant.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A headless app with the program's command table and a "main" window to call from.
class NetworkCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use t.backend
  // without checking it.
  void SetUp() override {
    framework::Builder builder;
    builder.invoke_handler(quillmere::shell::invoke_handler);
    t = testing::make_test_app(std::move(builder), testing::minimal_context({testing::app_window("main")}));
    ASSERT_TRUE(t.app);
  }
  // The window label must match the one created in SetUp. A refused command comes back as the
  // error side of the Result, not as an exception.
  Result<json> call(const std::string& command, json args) {
    return t.backend->call("main", command, std::move(args), "quillmere://localhost/index.html?window=main");
  }
  // Declared before the app so that it is set up first and, as members are destroyed in reverse
  // order, outlives it.
  testing::TempHome home;
  testing::TestApp t;
};

// ---- diagnose_sync_connection ----------------------------------------------------------------

std::string repeat(std::string_view unit, int n) {
  // n counts copies of the unit, not characters: "0123456789" with n = 500 gives 5000 bytes.
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(NetworkCommands, DiagnosisAnswersEveryStatusWithTheFirst200Characters) {
  const std::string ascii = repeat("0123456789", 500);
  const std::string chinese = repeat("同步服务器错误", 50);  // 350 characters, 3 bytes each
  // The handler holds references to ascii and chinese, so both must be declared before the server
  // and outlive it.
  HttpServer server([&](const HttpRequest& req) {
    if (req.target == "/auth") return HttpReply::make(401, "Unauthorized", ascii, {{"Content-Type", "text/html"}});
    if (req.target == "/zh") return HttpReply::make(500, "Oops", chinese, {{"Content-Type", "text/plain; charset=utf-8"}});
    if (req.target == "/odd") return HttpReply::make(599, "Whatever", "short");
    if (req.target == "/moved") return HttpReply::make(302, "Found", "", {{"Location", "/zh"}});
    return HttpReply::make(200, "OK", "");
  });
  struct Case {
    std::string path, expected;
  };
  // The expected phrase follows from the status code, not from what the server sent: 500 goes out
  // as "Oops" but is reported as "Internal Server Error", and 599 has no known phrase. substr
  // counts bytes, so 200 characters of 3 bytes each are 600. "/moved" expects the answer of "/zh",
  // which shows that the redirect is followed.
  const Case cases[] = {
      {"/auth", "HTTP 401 Unauthorized - " + ascii.substr(0, 200)},
      {"/zh", "HTTP 500 Internal Server Error - " + chinese.substr(0, 600)},
      {"/odd", "HTTP 599 <unknown status code> - short"},
      {"/moved", "HTTP 500 Internal Server Error - " + chinese.substr(0, 600)},
      {"/empty", "HTTP 200 OK - "},
  };
  for (const Case& c : cases) {
    auto r = call("diagnose_sync_connection", {{"url", server.base_url() + c.path}, {"insecure", false}});
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.path;
  }
  // Never cut inside a character, whatever the byte count.
  EXPECT_EQ(first_chars("a\xE5\x90\x8C" "b", 2), "a\xE5\x90\x8C");
  // A text shorter than the limit comes back whole.
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST_F(NetworkCommands, DiagnosisRefusesInsecureAndNeedsBothArguments) {
  HttpServer server([](const HttpRequest&) { return HttpReply::make(200, "OK", "fine"); });
  auto insecure = call("diagnose_sync_connection", {{"url", server.base_url() + "/"}, {"insecure", true}});
  ASSERT_FALSE(insecure.has_value());
  EXPECT_EQ(insecure.error(), "生产环境不允许跳过 TLS 校验");
  // The refusal comes before any connection, even though this URL is plain http and has no TLS to
  // skip.
  EXPECT_EQ(server.connections(), 0);

  // Leaving the flag out is an error and is not read as false.
  auto missing = call("diagnose_sync_connection", {{"url", server.base_url() + "/"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `insecure` for command `diagnose_sync_connection`: command diagnose_sync_connection "
            "missing required key insecure");
}

TEST(SyncDiagnosis, ClassifiesFailures) {
  // One second for each limit keeps the stalling cases short; the default limits would apply
  // otherwise.
  const DiagnosisLimits quick{1000ms, 1000ms};
  HttpServer silent([](const HttpRequest&) { return HttpReply::stall(); });
  // The header promises 1000 bytes but only the 9 of "the start" follow, so the client is still
  // waiting for the body when its limit runs out.
  HttpServer stalls_body([](const HttpRequest&) {
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe start", false, true};
  });

  auto refused = diagnose_sync_connection(fmt::format("http://127.0.0.1:{}/", closed_port()), false, quick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("[连接失败] 原始错误: ")) << refused.error();

  auto timed_out = diagnose_sync_connection(silent.base_url() + "/", false, quick);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().starts_with("[超时] 原始错误: ")) << timed_out.error();

  // Headers arrived, the body did not finish: a success line with an empty excerpt.
  auto mid_body = diagnose_sync_connection(stalls_body.base_url() + "/", false, quick);
  ASSERT_TRUE(mid_body.has_value()) << mid_body.error();
  EXPECT_EQ(*mid_body, "HTTP 200 OK - ");

  testing::TempDir dir("qm-diag");
  { std::ofstream(dir / "db_config.json") << "local file content"; }
  // One text that is no URL and two schemes other than http and https. Their errors carry no
  // category tag, unlike the refused and timed-out cases above.
  for (std::string url : {std::string("not a url"), "file://" + (dir / "db_config.json").string(),
                          std::string("ftp://127.0.0.1/")}) {
    auto r = diagnose_sync_connection(url, false, quick);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(r.error().starts_with("原始错误: ")) << r.error();
    // The content must not leak through the error text either.
    EXPECT_EQ(r.error().find("local file content"), std::string::npos);
  }
}

// The same server is asked twice, and only SSL_CERT_FILE differs, so trust in the test CA alone
// decides the result. The second call must see the change within the same process. The variable is
// process-wide, which is why it is unset before the last assertions: a failing one would otherwise
// leave it set for later tests.
TEST(SyncDiagnosis, UntrustedCertificateIsAConnectionFailure) {
  testing::TempDir dir("qm-diag-tls");
  auto ca = testing::make_test_ca(dir.path());
  HttpServer tls([](const HttpRequest&) { return HttpReply::make(200, "OK", "secure"); }, "127.0.0.1", ca.server);
  ::unsetenv("SSL_CERT_FILE");
  auto bad = diagnose_sync_connection(tls.base_url() + "/", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("[连接失败] 原始错误: ")) << bad.error();

  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  auto good = diagnose_sync_connection(tls.base_url() + "/", false);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(*good, "HTTP 200 OK - secure");
}

// ---- ai_local_post -------------------------------------------------------------------------------

TEST(AiRelayCheck, OnlyLoopbackHostsPass) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:11434/api/chat", true},
      {"https://localhost/v1?x=1#f", true},
      {"HTTP://LOCALHOST:8080/", true},
      {"http://[::1]:1234/x", true},
      {"http://user:pw@127.0.0.1:1/", true},
      {"http://localhost", true},
      {"http://127.0.0.1\\path", true},
      {"http://::1/", false},
      {"127.0.0.1:80/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"http:/127.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://evil127.0.0.1/", false},
      {"http://localhost.evil/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://127.0.0.2/", false},
      {"http://[::2]/", false},
      {"http://[::1/", true},  // passes the text check; libcurl then refuses to parse it
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_local_ai_url(url), ok) << url;
}

TEST_F(NetworkCommands, RelayPostsTheBodyWithTheCallersHeadersAndAnswersAnyStatus) {
  // The server sends back what it received, so the assertions see the request as it was on the
  // wire. It answers 500 on purpose: an error status is still a successful relay, reported in
  // "status".
  HttpServer echo([](const HttpRequest& req) {
    json seen = {{"target", req.target},
                 {"content_type", req.values("Content-Type")},
                 {"origin", req.values("Origin")},
                 {"key", req.values("X-Api-Key")},
                 {"body", req.body}};
    return HttpReply::make(500, "Internal Server Error", seen.dump(), {{"Content-Type", "application/json"}});
  });
  const std::string body = "{\"model\":\"m\",\"prompt\":\"你好\"}";
  // Scheme and host are in capitals to show that they match in any case, while the path and query
  // must arrive with their case unchanged.
  json args = {{"url", fmt::format("HTTP://LOCALHOST:{}/V1/Chat?Q=A", echo.port())},
               {"headers", {{"ORIGIN", "http://evil"}, {"X-Api-Key", "k"}, {"Content-Type", "text/plain"}}},
               {"body", body}};
  auto r = call("ai_local_post", {{"args", args}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["status"], 500);
  json seen = json::parse((*r)["body"].get<std::string>());
  EXPECT_EQ(seen["target"], "/V1/Chat?Q=A");
  // The caller's Content-Type is added after the relay's own and does not replace it, hence two
  // values in this order.
  EXPECT_EQ(seen["content_type"], json::array({"application/json", "text/plain"}));
  // The caller's Origin is dropped whatever its case; here it was spelled "ORIGIN".
  EXPECT_EQ(seen["origin"], json::array());
  EXPECT_EQ(seen["key"], json::array({"k"}));
  EXPECT_EQ(seen["body"], body);
}

TEST_F(NetworkCommands, RelayArgumentErrorsNameTheCommandAndArgs) {
  // An object or array as body is refused and not turned into text. The second case has an
  // unacceptable URL as well, yet the type error is the one reported, so argument parsing comes
  // before the loopback check.
  const std::pair<json, std::string> cases[] = {
      {{{"url", "http://127.0.0.1:1/"}, {"body", {{"a", 1}}}}, "invalid type: map, expected a string"},
      {{{"url", "ftp://x"}, {"body", json::array()}}, "invalid type: sequence, expected a string"},
      {{{"body", "{}"}}, "missing field `url`"},
      {{{"url", "http://127.0.0.1:1/"}}, "missing field `body`"},
      {{{"url", 5}, {"body", "{}"}}, "invalid type: integer `5`, expected a string"},
      {{{"url", "http://127.0.0.1:1/"}, {"body", "{}"}, {"headers", {{"X", 1}}}},
       "invalid type: integer `1`, expected a string"},
      {{{"url", "http://127.0.0.1:1/"}, {"body", "{}"}, {"headers", "x"}}, "invalid type: string \"x\", expected a map"},
  };
  for (const auto& [args, reason] : cases) {
    auto r = call("ai_local_post", {{"args", args}});
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_EQ(r.error(), "invalid args `args` for command `ai_local_post`: " + reason);
  }
  auto missing = call("ai_local_post", json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `args` for command `ai_local_post`: command ai_local_post missing required key args");
  // headers null is none.
  auto null_headers =
      parse_ai_local_post_args({{"url", "http://127.0.0.1/"}, {"headers", nullptr}, {"body", ""}, {"extra", 1}});
  ASSERT_TRUE(null_headers.has_value());
  // The unknown key "extra" in the same call is ignored.
  EXPECT_FALSE(null_headers->headers.has_value());
}

TEST(AiRelay, NothingLeavesLoopbackThroughParserTricksOrRedirects) {
  HttpServer other([](const HttpRequest&) { return HttpReply::make(200, "OK", "other machine"); }, "127.0.0.2");
  // 307 makes the client repeat the POST with its body, which "/near" relies on below.
  HttpServer local([&](const HttpRequest& req) {
    if (req.target == "/away") return HttpReply::make(307, "Temporary Redirect", "", {{"Location", other.base_url() + "/"}});
    if (req.target == "/user-trick")
      return HttpReply::make(307, "Temporary Redirect", "",
                             {{"Location", fmt::format("http://127.0.0.1\\@127.0.0.2:{}/", other.port())}});
    if (req.target == "/near") return HttpReply::make(307, "Temporary Redirect", "", {{"Location", "/final"}});
    return HttpReply::make(200, "OK", "local " + req.target + " " + req.body);
  });

  // The textual check passes this URL (its authority ends at the "\"), but libcurl connects to the host
  // after the "@".
  const std::string bypass = fmt::format("http://127.0.0.1\\@127.0.0.2:{}/", other.port());
  // Guards the premise: if the text check refused this URL, the next assertions would pass without
  // reaching the later host check.
  ASSERT_TRUE(is_local_ai_url(bypass));
  auto r = ai_local_post({bypass, std::nullopt, "{}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNotLoopback);

  // The first request is allowed and the second hop is not, so the error is a failed request
  // instead of kNotLoopback.
  for (std::string path : {"/away", "/user-trick"}) {
    auto hop = ai_local_post({local.base_url() + path, std::nullopt, "{}"});
    ASSERT_FALSE(hop.has_value()) << path;
    EXPECT_TRUE(hop.error().starts_with("请求失败: ")) << hop.error();
  }
  EXPECT_EQ(other.connections(), 0);

  auto near = ai_local_post({local.base_url() + "/near", std::nullopt, "kept"});
  ASSERT_TRUE(near.has_value()) << near.error();
  // A relative redirect stays on the same host and is followed, with the body sent again.
  EXPECT_EQ(near->body, "local /final kept");

  for (std::string url : {other.base_url() + "/", std::string("http://127.0.0.1@127.0.0.2/")}) {
    auto refused = ai_local_post({url, std::nullopt, "{}"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kNotLoopback);
  }
  EXPECT_EQ(other.connections(), 0);
}

TEST(AiRelay, FailuresOfTheExchange) {
  const RelayLimits quick{1000ms, 1000ms};
  HttpServer silent([](const HttpRequest&) { return HttpReply::stall(); });
  HttpServer fine([](const HttpRequest&) { return HttpReply::make(200, "OK", "ok"); });

  auto timed_out = ai_local_post({silent.base_url() + "/", std::nullopt, "{}"}, quick);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().starts_with("请求失败: ")) << timed_out.error();
  // The underlying reason is passed on after the prefix, so the caller can tell a timeout from a
  // refused connection.
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos);

  auto refused = ai_local_post({fmt::format("http://127.0.0.1:{}/", closed_port()), std::nullopt, "{}"}, quick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("请求失败: ")) << refused.error();
  EXPECT_NE(refused.error().find("connect"), std::string::npos);

  // A caller's header that would split the request is refused before anything is sent.
  std::vector<std::pair<std::string, std::string>> bad = {{"X-Key", "k\r\nX-Injected: 1"}};
  auto injected = ai_local_post({fine.base_url() + "/", bad, "{}"}, quick);
  ASSERT_FALSE(injected.has_value());
  EXPECT_TRUE(injected.error().starts_with("请求失败: ")) << injected.error();
  EXPECT_EQ(fine.connections(), 0);

  // The port is above 65535. The error has the request prefix, so the loopback check let the URL
  // through and the failure came later.
  auto bad_port = ai_local_post({"http://127.0.0.1:99999/", std::nullopt, "{}"}, quick);
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_TRUE(bad_port.error().starts_with("请求失败: ")) << bad_port.error();
}

TEST(AiRelay, ReachesTheIpv6Loopback) {
  // Optional, because the constructor may throw inside the try block while the server has to live
  // on after it.
  std::optional<HttpServer> v6;
  try {
    v6.emplace([](const HttpRequest& req) { return HttpReply::make(200, "OK", "v6 " + req.body); }, "::1");
  } catch (const std::exception&) {
    // A machine without ::1 skips the test instead of failing it.
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto r = ai_local_post({v6->base_url() + "/", std::nullopt, "hi"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "v6 hi");
}

}  // namespace
}  // namespace quillmere::taskdata
