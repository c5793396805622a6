/*
 * Runs requests against small HTTP servers on loopback, so a test can compare what the caller gets
 * back with what reached the other end. A test gives a server its handler, builds a Request with
 * get(), sends it, then checks the result together with the server's own requests() and
 * connections(). A connection count of zero is how these tests prove that something was refused
 * before any traffic. Settings read from the process environment are changed through a scoped
 * object that puts the old value back. The last tests need no server and check the text and host
 * helpers directly.
 */
#include "net/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "db/temp_dir.hpp"
#include "support/http_server.hpp"

namespace quillmere::net {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using namespace std::chrono_literals;

// Sets (or unsets) an environment variable for the object's life.
class EnvVar {
 public:
  // The old value is copied into a string before the environment changes, because setenv or
  // unsetenv may invalidate the pointer getenv returned. An empty optional removes the variable,
  // which is not the same as setting it to an empty string.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was absent before is removed again, not left behind empty. Two objects on the
  // same name must nest, so that the outer one restores last.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A loopback port where nothing listens.
int closed_port() {
  // The zeroed address asks for port 0, so bind picks a free port and getsockname reads back which
  // one. The socket never listens, so once it is closed a connection to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the size of the buffer and then overwrites it with the size it used.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order; the URL needs it in host order.
  return ntohs(a.sin_port);
}

// The base request of these tests. Fields not set here keep their defaults, among them a redirect
// mode that does not follow; tests then change the one or two fields they are about.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = 30s;  // generous: only a fault makes a request take this long
  r.connect_timeout = 10s;
  return r;
}

TEST(HttpClient, AnswersStatusHeadersBodyAndSendsTheRequestAsGiven) {
  // The reply repeats the request body, so one exchange checks the bytes in both directions.
  HttpServer server([](const HttpRequest& req) {
    return HttpReply::make(404, "Nope", "body:" + req.body, {{"X-Reply", "one"}, {"Content-Type", "text/plain"}});
  });
  Request req = get(server.base_url() + "/path?q=1");
  req.method = "POST";
  // The explicit length keeps the NUL: a, NUL and b are three bytes, the JSON text is seven, ten
  // in all. Built from the bare literal, the string would end at the NUL and hold just "a".
  req.body = std::string("a\0b{\"x\":1}", 10);
  // The repeated name must arrive as two headers in this order. The empty value matters because
  // libcurl takes a name followed by a bare colon as an order to leave that header out, so an
  // empty header needs a form of its own.
  req.headers = {{"Content-Type", "application/json"}, {"Content-Type", "text/x-second"}, {"X-Empty", ""}};

  auto out = fetch(req);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->status, 404);
  EXPECT_EQ(out->status_line, "HTTP/1.1 404 Nope");
  EXPECT_EQ(out->reason, "Nope");
  EXPECT_EQ(out->body, "body:" + req.body);
  // Sent as X-Reply and looked up in lower case: header lookup ignores case.
  EXPECT_EQ(out->header("x-reply"), "one");
  EXPECT_EQ(out->effective_url, server.base_url() + "/path?q=1");

  // Held in a local because the reference taken below points into it.
  const auto seen_all = server.requests();
  ASSERT_EQ(seen_all.size(), 1u);
  const HttpRequest& seen = seen_all[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/path?q=1");
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.values("Content-Type"), (std::vector<std::string>{"application/json", "text/x-second"}));
  // One empty string means the header arrived without a value; an empty list would mean it did not
  // arrive.
  EXPECT_EQ(seen.values("X-Empty"), std::vector<std::string>{""});
  EXPECT_TRUE(seen.values("Expect").empty());
}

TEST(HttpClient, LargeBodyIsSentWithoutWaitingForContinue) {
  HttpServer server([](const HttpRequest& req) { return HttpReply::make(200, "OK", std::to_string(req.body.size())); });
  Request req = get(server.base_url() + "/");
  req.method = "POST";
  // 3u << 20 is 3145728 bytes. For a large POST libcurl by default adds an Expect: 100-continue
  // header and waits for the server's go-ahead before sending the body.
  req.body = std::string(3u << 20, 'x');
  auto out = fetch(req);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->body, std::to_string(3u << 20));
  EXPECT_TRUE(server.requests().at(0).values("Expect").empty());
}

TEST(HttpClient, OnlyHttpAndHttpsUrlsAreFetched) {
  testing::TempDir dir("qm-net");
  std::string secret = (dir / "secret.txt").string();
  { std::FILE* f = std::fopen(secret.c_str(), "w"); std::fputs("local secret", f); std::fclose(f); }
  for (std::string url : {"file://" + secret, std::string("ftp://127.0.0.1/x"), std::string("dict://127.0.0.1/x"),
                          std::string("gopher://127.0.0.1/"), std::string("not a url"), std::string("127.0.0.1/x")}) {
    auto out = fetch(get(url));
    ASSERT_FALSE(out.has_value()) << url;
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidRequest) << url << ": " << out.error().message;
    // The file exists and can be read, so its text turning up in the message would show that it
    // had been opened.
    EXPECT_EQ(out.error().message.find("local secret"), std::string::npos);
  }
}

TEST(HttpClient, HeadersWithLineBreaksOrControlBytesAreRefusedBeforeSending) {
  HttpServer server([](const HttpRequest&) { return HttpReply::make(200, "OK", ""); });
  struct Case {
    std::string name, value;
  };
  // The first five cases put a bad value under a good name, the last four a good value under a bad
  // name. The NUL case passes its length, 3, because the bare literal would end at the NUL and be
  // the valid value "v".
  const Case cases[] = {
      {"X-A", "v\r\nX-Injected: 1"}, {"X-A", "v\nX-Injected: 1"}, {"X-A", "v\rw"},
      {"X-A", std::string("v\0w", 3)}, {"X-A", "bell\x07"},          {"X A", "v"},
      {"X-A:", "v"},                 {"", "v"},                       {"X-\r\nA", "v"},
  };
  for (const Case& c : cases) {
    Request req = get(server.base_url() + "/");
    req.headers = {{c.name, c.value}};
    auto out = fetch(req);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidRequest);
  }
  // Nine refused requests and no connection: the headers are checked before the client connects.
  EXPECT_EQ(server.connections(), 0);
  // check_header returns a value when it objects, so an empty result means accepted. Tab is
  // allowed although it is a control byte, and so are bytes above the ASCII range.
  EXPECT_FALSE(check_header("X-Tab", "a\tb").has_value());
  EXPECT_FALSE(check_header("X-Utf8", "值").has_value());
}

TEST(HttpClient, BodyCapAbortsPastTheLimitAndAcceptsExactlyTheLimit) {
  HttpServer server([](const HttpRequest&) { return HttpReply::make(200, "OK", std::string(5000, 'b')); });
  Request req = get(server.base_url() + "/");
  // The body is 5000 bytes, one more than this cap. With the cap at 5000 below it passes, so the
  // limit itself is still allowed.
  req.max_body_bytes = 4999;
  auto over = fetch(req);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::BodyTooLarge);
  EXPECT_NE(over.error().message.find("4999"), std::string::npos);
  // The headers had arrived before the body grew too long, so the error still carries the response
  // and its status.
  ASSERT_TRUE(over.error().response.has_value());
  EXPECT_EQ(over.error().response->status, 200);

  req.max_body_bytes = 5000;
  auto exact = fetch(req);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 5000u);
}

TEST(HttpClient, FailureTextsNameWhatHappened) {
  auto refused = fetch(get(fmt::format("http://127.0.0.1:{}/", closed_port())));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_NE(refused.error().message.find("connect"), std::string::npos) << refused.error().message;

  HttpServer silent([](const HttpRequest&) { return HttpReply::stall(); });
  Request req = get(silent.base_url() + "/");
  // Replaces the 30 s from get(). The same request is reused for the stalled body further down, so
  // the short limit holds there too.
  req.timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = fetch(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().is_timeout());
  // Not one header arrived, so there is no response to attach.
  EXPECT_FALSE(timed_out.error().response.has_value());
  EXPECT_NE(timed_out.error().message.find("timed out"), std::string::npos) << timed_out.error().message;
  // The bound leaves a slow machine plenty of room over 1 s, yet stays far below the 30 s default,
  // so it still shows that the shorter timeout was used.
  EXPECT_LT(took, 10s);

  // Headers arrive, then the body stalls: the failure keeps the response that had arrived.
  HttpServer stalls_body([](const HttpRequest&) {
    // The header promises 100 bytes and "partial" is 7, so the client goes on waiting for 93 that
    // do not come.
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Seen: yes\r\n\r\npartial", false, true};
  });
  req.url = stalls_body.base_url() + "/";
  auto mid_body = fetch(req);
  ASSERT_FALSE(mid_body.has_value());
  EXPECT_TRUE(mid_body.error().is_timeout());
  // The connection was already up, so this timeout must not be marked as one that happened while
  // connecting.
  EXPECT_FALSE(mid_body.error().while_connecting);
  ASSERT_TRUE(mid_body.error().response.has_value());
  EXPECT_EQ(mid_body.error().response->status, 200);
  EXPECT_EQ(mid_body.error().response->header("X-Seen"), "yes");

  // A server that closes without answering: a request error.
  HttpServer hangs_up([](const HttpRequest&) { return HttpReply{}; });
  auto nothing = fetch(get(hangs_up.base_url() + "/"));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(nothing.error().is_request()) << nothing.error().message;
}

TEST(HttpClient, RedirectPolicies) {
  HttpServer target([](const HttpRequest& req) {
    return HttpReply::make(200, "OK", fmt::format("{} {} [{}]", req.method, req.target, req.body));
  });
  // The redirector's handler captures this by reference, so it is declared first and outlives that
  // server.
  std::string to = target.base_url() + "/landed";
  HttpServer redirector([&](const HttpRequest& req) {
    if (req.target == "/loop") return HttpReply::make(302, "Found", "", {{"Location", "/loop"}});
    if (req.target == "/see-other") return HttpReply::make(303, "See Other", "", {{"Location", to}});
    if (req.target == "/keep") return HttpReply::make(307, "Temporary Redirect", "", {{"Location", to}});
    if (req.target == "/file") return HttpReply::make(302, "Found", "", {{"Location", "file:///etc/hostname"}});
    return HttpReply::make(302, "Found", "moved", {{"Location", to}});
  });

  Request req = get(redirector.base_url() + "/start");
  auto none = fetch(req);
  // Without following, a 302 is an ordinary successful result, and the target is not contacted.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(target.connections(), 0);

  req.redirects.mode = RedirectMode::Follow;
  auto followed = fetch(req);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->body, "GET /landed []");
  // After a redirect this is the address that gave the final answer, not the one asked for.
  EXPECT_EQ(followed->effective_url, to);

  // POST through 303 becomes a GET without body; through 307 it stays a POST with its body.
  Request post = req;
  post.method = "POST";
  post.body = "payload";
  post.url = redirector.base_url() + "/see-other";
  EXPECT_EQ(fetch(post).value().body, "GET /landed []");
  post.url = redirector.base_url() + "/keep";
  EXPECT_EQ(fetch(post).value().body, "POST /landed [payload]");

  // A hop check sees every hop and can stop it before anything reaches the target.
  int before = target.connections();
  std::vector<std::string> hops;
  // The check gets the current and the next address. A string it returns stops the hop, and that
  // string becomes the error message.
  req.redirects.check = [&](const Url& from, const Url& next) -> std::optional<std::string> {
    hops.push_back(from.text + " -> " + next.text);
    return "not this one";
  };
  auto stopped = fetch(req);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Refused);
  EXPECT_EQ(stopped.error().message, "not this one");
  EXPECT_EQ(hops, std::vector<std::string>{redirector.base_url() + "/start -> " + to});
  EXPECT_EQ(target.connections(), before);

  // Left in place, the check would refuse the first hop and the hop limit would not be reached.
  req.redirects.check = nullptr;
  req.url = redirector.base_url() + "/loop";
  req.redirects.max_hops = 3;
  auto loop = fetch(req);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, ErrorKind::Redirect);
  auto reqs = redirector.requests();
  // The first request and three followed hops make four; the redirect in the fourth answer is the
  // one over the limit.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const HttpRequest& r) { return r.target == "/loop"; }), 4);

  req.url = redirector.base_url() + "/file";
  auto file = fetch(req);
  ASSERT_FALSE(file.has_value());
  // The limit of 3 still stands, but this is the first hop, so the target's scheme is what stops
  // it. The kind is Redirect here, while a file URL passed in directly gives InvalidRequest.
  EXPECT_EQ(file.error().kind, ErrorKind::Redirect);
}

TEST(HttpClient, CrossOriginRedirectDropsCredentials) {
  // The answer counts the headers that arrived, in the order Authorization, Cookie, X-Other. Both
  // servers use the same default address, so the port alone makes them different origins.
  HttpServer target([](const HttpRequest& req) {
    return HttpReply::make(200, "OK", fmt::format("{}|{}|{}", req.values("Authorization").size(),
                                                  req.values("Cookie").size(), req.values("X-Other").size()));
  });
  std::string to = target.base_url() + "/";
  HttpServer redirector([&](const HttpRequest&) { return HttpReply::make(302, "Found", "", {{"Location", to}}); });
  Request req = get(redirector.base_url() + "/");
  req.redirects.mode = RedirectMode::Follow;
  req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Other", "1"}};
  auto out = fetch(req);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->body, "0|0|1");
  // The first server did get the header, so the zero at the target comes from the redirect and not
  // from a header that was never sent.
  EXPECT_EQ(redirector.requests().at(0).values("Authorization").size(), 1u);
}

// Makes one test certificate authority for the whole suite. The members are static pointers
// because the suite setup is static and runs before a fixture object exists.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first, since the certificate files are written into it; teardown deletes
    // in the opposite order.
    dir_ = new testing::TempDir("qm-tls");
    ca_ = new testing::TestCa(testing::make_test_ca(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  static testing::TempDir* dir_;
  static testing::TestCa* ca_;
};
testing::TempDir* HttpsTest::dir_ = nullptr;
testing::TestCa* HttpsTest::ca_ = nullptr;

TEST_F(HttpsTest, VerifiesAgainstTheTrustStoreNamedBySslCertFile) {
  HttpServer tls([](const HttpRequest& req) { return HttpReply::make(200, "OK", "secure " + req.target); },
                 "127.0.0.1", ca_->server);
  {
    // Must be in place while fetch runs. Both blocks share one process, so a trust store loaded
    // once and kept would let the second fetch succeed.
    EnvVar trust("SSL_CERT_FILE", ca_->ca_cert.string());
    auto ok = fetch(get(tls.base_url() + "/x"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->body, "secure /x");
  }
  {
    // The system store does not know the test CA: the handshake fails, classified as connecting.
    EnvVar trust("SSL_CERT_FILE", std::nullopt);
    auto bad = fetch(get(tls.base_url() + "/x"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is_connect());
    EXPECT_NE(bad.error().message.find("connect"), std::string::npos) << bad.error().message;
  }
}

TEST_F(HttpsTest, SameSchemePolicyRefusesADowngradeRedirect) {
  EnvVar trust("SSL_CERT_FILE", ca_->ca_cert.string());
  HttpServer plain([](const HttpRequest&) { return HttpReply::make(200, "OK", "plain"); });
  std::string to = plain.base_url() + "/";
  // "/down" has no branch of its own and falls through to the last line, which redirects to the
  // plain HTTP server.
  HttpServer tls([&](const HttpRequest& req) {
    if (req.target == "/up") return HttpReply::make(302, "Found", "", {{"Location", "/landed"}});
    if (req.target == "/landed") return HttpReply::make(200, "OK", "still secure");
    return HttpReply::make(302, "Found", "", {{"Location", to}});
  }, "127.0.0.1", ca_->server);

  Request req = get(tls.base_url() + "/down");
  req.redirects.mode = RedirectMode::SameSchemeNoDowngrade;
  auto out = fetch(req);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::Refused);
  // The hop is refused before a connection to the plain server is opened.
  EXPECT_EQ(plain.connections(), 0);

  // This answer has a relative Location, which is resolved against the https address and so keeps
  // the scheme.
  req.url = tls.base_url() + "/up";
  auto same = fetch(req);
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(same->body, "still secure");

  // Plain Follow lets the downgrade through: the policy is what stops it.
  req.url = tls.base_url() + "/down";
  req.redirects.mode = RedirectMode::Follow;
  EXPECT_EQ(fetch(req).value().body, "plain");
}

TEST(HttpClient, LoopbackOnlyChecksTheHostLibcurlConnectsTo) {
  HttpServer other([](const HttpRequest&) { return HttpReply::make(200, "OK", "other machine"); }, "127.0.0.2");
  HttpServer local([&](const HttpRequest& req) {
    if (req.target == "/away")
      return HttpReply::make(302, "Found", "", {{"Location", other.base_url() + "/"}});
    return HttpReply::make(200, "OK", "local");
  });

  // libcurl reads "127.0.0.1\" as user information here; the host is the address after the "@".
  std::string bypass = fmt::format("http://127.0.0.1\\@127.0.0.2:{}/", other.port());
  auto parsed = parse_url(bypass);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->host, "127.0.0.2");

  Request req = get(bypass);
  req.loopback_only = true;
  auto refused = fetch(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused);

  // loopback_only is still set: the first address passes and the redirect's target does not, so
  // the rule is applied to hops as well.
  req.url = local.base_url() + "/away";
  req.redirects.mode = RedirectMode::Follow;
  auto hop = fetch(req);
  ASSERT_FALSE(hop.has_value());
  EXPECT_EQ(hop.error().kind, ErrorKind::Refused);
  // Covers both attempts, the direct one and the redirected one.
  EXPECT_EQ(other.connections(), 0);

  req.url = fmt::format("http://localhost:{}/", local.port());
  auto ok = fetch(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "local");
}

TEST(HttpClient, EnvironmentProxyIsNotUsedForLoopback) {
  // Answers with its own status and body, so a request that went through it could not pass for a
  // direct one.
  HttpServer proxy([](const HttpRequest&) { return HttpReply::make(502, "Bad Gateway", "via proxy"); });
  HttpServer local([](const HttpRequest&) { return HttpReply::make(200, "OK", "direct"); });
  // The lower-case name is the one libcurl reads for plain HTTP; it ignores the upper-case form.
  EnvVar http_proxy("http_proxy", proxy.base_url());
  // Both spellings are cleared, because an exclusion list on the host machine could bypass the
  // proxy and make the test pass for the wrong reason.
  EnvVar no_proxy("no_proxy", std::nullopt);
  EnvVar no_proxy_upper("NO_PROXY", std::nullopt);
  for (bool loopback_only : {false, true}) {
    for (std::string url : {local.base_url() + "/", fmt::format("http://localhost:{}/", local.port())}) {
      Request req = get(url);
      req.loopback_only = loopback_only;
      auto out = fetch(req);
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->body, "direct") << url;
    }
  }
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(HttpClient, SharedClientServesConcurrentRequests) {
  HttpServer server([](const HttpRequest& req) { return HttpReply::make(200, "OK", req.target); });
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Each thread takes its own copy of i, as the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto out = client.send(get(fmt::format("{}/{}", server.base_url(), i)));
      // Each thread asks for its own path and compares the answer with it, so a reply handed to
      // the wrong thread is not counted.
      if (out && out->body == fmt::format("/{}", i)) good.fetch_add(1);
    });
  // All threads must end before the count is read and before the locals they refer to are
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(HttpText, DecodesByCharsetAndReplacesInvalidSequences) {
  struct Case {
    std::string body, content_type, expected;
  };
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. A character cut short gives one of
  // them, an encoded surrogate three. A byte order mark beats the charset label and is dropped:
  // the case labelled gbk is still read as UTF-8. An unknown charset name still gives text. "\xFF"
  // "b" is split because the hex escape would otherwise take the b as a digit.
  const Case cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"a\xFF" "b", "text/plain", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "text/plain; charset=utf-8", "\xEF\xBF\xBD"},     // cut inside a character
      {"\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: one per byte
      {"\xC4\xE3\xBA\xC3", "text/html; charset=\"GBK\"", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=gbk", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
      {"x", "text/plain; charset=no-such-charset", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.body, c.content_type), c.expected) << c.content_type;
}

TEST(HttpText, StatusTexts) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  // A code without a known reason gets a fixed placeholder, not an empty reason.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_TRUE(is_loopback_host("LOCALHOST"));
  // An IPv6 loopback address is accepted in the bracketed form a URL uses and refused without
  // brackets.
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("::1"));
  EXPECT_FALSE(is_loopback_host("127.0.0.2"));
}

}  // namespace
}  // namespace quillmere::net
