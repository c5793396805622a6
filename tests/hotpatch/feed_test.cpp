// The patch feed, the update check and the download-and-install, against an HTTPS server on 127.0.0.1
// whose certificate comes from a test CA (named through SSL_CERT_FILE, as for OpenSSL).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hotpatch/feed.hpp"
#include "hotpatch/manifest.hpp"
#include "hotpatch/settings.hpp"
#include "hotpatch/state.hpp"
#include "hotpatch/update.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpReply;

// ---- reading and validating the document ---------------------------------------------------------

json entry_json() {
  // A complete entry in form: 64 characters for the digest, a size above zero, no empty text.
  // Nothing is downloaded from this address.
  return {{"url", "https://cdn.example/p.zip"}, {"sha256", std::string(64, 'a')}, {"size", 10}, {"signature", "c2ln"}};
}
json feed_json() {
  return {{"version", "1.1.1.5"}, {"pubDate", "2024-01-01"}, {"minShell", {{"desktop", "1.1.1"}}},
          {"platforms", {{"desktop", entry_json()}}}};
}
std::string validated(const std::string& text) {
  // Folds both stages into one text: a parse fault gets the "parse: " prefix, a broken rule gives
  // its own text, and "ok" means that validation returned nothing.
  auto feed = parse_feed(text);
  if (!feed) return "parse: " + feed.error();
  return validate_feed(*feed).value_or("ok");
}

TEST(FeedDocument, ReadsTheRecordsByTheirRules) {
  auto feed = parse_feed(feed_json().dump());
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_FALSE(feed->force);
  EXPECT_EQ(feed->notes, std::nullopt);
  EXPECT_EQ(feed->platforms->desktop->size, 10u);
  EXPECT_EQ(validate_feed(*feed), std::nullopt);
  // The array form of a record, with trailing optional values left out.
  auto array = parse_feed(R"(["1.1.1.5","2024",null,true,["1.1.1"],[["u","s",1,"g"]]])");
  // Values are taken by position: version, date, notes (null), force, minimum shell, platforms. In
  // the nested arrays the first place is desktop, and the android place may be left out.
  ASSERT_TRUE(array) << array.error();
  EXPECT_TRUE(array->force);
  EXPECT_EQ(array->min_shell->desktop, "1.1.1");
  EXPECT_EQ(array->platforms->desktop->url, "u");
}

TEST(FeedDocument, EachParseFaultAndValidationRuleHasItsText) {
  // Changes a fresh copy of the good feed, so a row differs from a valid document by just what its
  // function does.
  auto with = [](std::function<void(json&)> change) {
    json j = feed_json();
    change(j);
    return j.dump();
  };
  struct Case {
    std::string text;
    std::string expected;  // prefix
  };
  // The rows also fix which fault wins. With version and date both absent, version is named. A
  // parse fault comes before any rule: the empty desktop address is not reported while the android
  // entry lacks its own. The version format is checked before the shell threshold, since the
  // "1.1.2" document has neither a threshold nor platforms. An empty platforms object passes, an
  // absent one does not.
  const std::vector<Case> cases = {
      {with([](json& j) { j.erase("pubDate"); }), "parse: missing field `pubDate`"},
      {with([](json& j) { j.erase("version"); j.erase("pubDate"); }), "parse: missing field `version`"},
      {with([](json& j) { j["platforms"]["desktop"].erase("size"); }), "parse: missing field `size`"},
      {with([](json& j) { j["platforms"]["desktop"]["size"] = -1; }), "parse: invalid value: integer `-1`, expected u64"},
      {with([](json& j) { j["platforms"]["desktop"]["size"] = 1.5; }), "parse: invalid type: floating point `1.5`"},
      {with([](json& j) { j["force"] = "yes"; }), "parse: invalid type: string \"yes\", expected a boolean"},
      {R"({"version":"1.1.1.5","pubDate":"d","minShell":{"desktop":"1","desktop":"2"}})", "parse: duplicate field `desktop`"},
      {feed_json().dump() + " x", "parse: trailing characters"},
      {"", "parse: EOF while parsing a value"},
      {with([](json& j) { j["unknown"] = {{"anything", 1}}; j["notes"] = "n"; }), "ok"},
      {R"({"version":"1.1.2","pubDate":"d"})", "热更信息版本号不是补丁格式（x.y.z.w）"},
      {with([](json& j) { j["minShell"] = nullptr; }), "热更信息缺少壳版本门槛"},
      {with([](json& j) { j["minShell"] = json::object(); }), "热更信息缺少壳版本门槛"},
      {with([](json& j) { j["minShell"] = {{"android", "1.0.0"}}; }), "ok"},
      {with([](json& j) { j.erase("platforms"); }), "热更信息缺少平台条目"},
      {with([](json& j) { j["platforms"] = json::object(); }), "ok"},
      {with([](json& j) { j["platforms"]["desktop"]["size"] = 0; }), "热更信息平台 desktop 条目不完整"},
      {with([](json& j) { j["platforms"]["desktop"]["url"] = ""; j["platforms"]["android"] = json::object(); }),
       "parse: missing field `url`"},
      {with([](json& j) {
         // Both entries are incomplete here, and desktop is the one reported.
         j["platforms"]["desktop"]["signature"] = "";
         j["platforms"]["android"] = entry_json();
         j["platforms"]["android"]["sha256"] = "";
       }),
       "热更信息平台 desktop 条目不完整"},
      {with([](json& j) {
         // The desktop entry stays complete, so the android one is reached and named.
         j["platforms"]["android"] = entry_json();
         j["platforms"]["android"]["size"] = 0;
       }),
       "热更信息平台 android 条目不完整"},
      {with([](json& j) { j["platforms"]["desktop"]["manifestSignature"] = ""; }), "ok"},
  };
  for (const auto& c : cases) {
    std::string got = validated(c.text);
    // Compares just the start, which leaves room for what a parser message adds after it, such as
    // a position.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << "\n  got: " << got;
  }
}

// ---- the update check's rules ------------------------------------------------------------------

TEST(PatchUpdateCheck, DecidesInTheDocumentedOrder) {
  testing::TempHome home;
  auto t = testing::make_test_app();
  const fs::path root = *hotpatch_root(*t.app);
  // Starts from the valid feed and sets what the rules look at. An empty min_shell removes the
  // desktop threshold, not the record around it.
  auto feed_with = [](std::string version, std::optional<std::string> min_shell, bool desktop = true) {
    HotpatchManifest feed = *parse_feed(feed_json().dump());
    feed.version = std::move(version);
    feed.min_shell->desktop = std::move(min_shell);
    if (!desktop) feed.platforms->desktop.reset();
    // Filled in so that an applicable answer shows they are passed on, and a refused one shows
    // they are held back.
    feed.notes = "notes";
    feed.force = true;
    return feed;
  };
  struct Case {
    HotpatchState state;
    HotpatchManifest feed;
    std::string expected;  // "applicable", a reason, or "error: " and the text
  };
  const std::vector<Case> cases = {
      {{"1.1.1.5", false, 0, std::nullopt}, feed_with("1.1.1.5", "1.1.1"), "已是最新版本"},
      {{"1.1.1.5", false, 0, std::nullopt}, feed_with("1.1.1.4", "1.1.1"), "已是最新版本"},
      {{"1.0.9.3", false, 0, std::nullopt}, feed_with("1.1.1.1", "1.1.1"), "applicable"},
      {{}, feed_with("1.1.1.0", "1.1.1"), "已是最新版本"},
      {{}, feed_with("1.1.1.1", "1.1.1"), "applicable"},
      {{"1.1.1.5", false, 0, std::nullopt}, feed_with("1.1.1.5", "1.2.0"), "当前壳版本低于补丁要求，请走全量更新"},
      {{std::nullopt, false, 0, "1.1.1.6"}, feed_with("1.1.1.6", std::nullopt), "该补丁版本已被本机禁用（崩溃保护）"},
      {{std::nullopt, false, 0, "1.1.1.6"}, feed_with("1.1.1.6", "9.0.0"), "该补丁版本已被本机禁用（崩溃保护）"},
      {{std::nullopt, false, 0, "1.1.1.02"}, feed_with("1.1.1.2", "1.1.1"), "applicable"},
      {{}, feed_with("1.1.1.2", "abc"), "applicable"},
      {{}, feed_with("1.1.1.2", std::nullopt), "error: manifest 缺少 desktop 壳版本门槛"},
      {{}, feed_with("1.1.1.2", "1.1.1", false), "error: manifest 缺少 desktop 平台条目"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_state(root, c.state));
    auto result = check_feed(*t.app, c.feed);
    // The reason is read just when the check succeeded and the patch is not applicable; in the
    // other cases the text comes from elsewhere.
    std::string got = !result ? "error: " + result.error() : result->applicable ? "applicable" : *result->reason;
    EXPECT_EQ(got, c.expected) << c.feed.version;
    if (result && result->applicable) {
      EXPECT_EQ(to_json(*result), (nlohmann::ordered_json{{"applicable", true}, {"version", c.feed.version}, {"notes", "notes"},
                                        {"force", true}, {"size", 10}, {"reason", nullptr}}));
    } else if (result) {
      // A refused update still lists all fields, with null for what does not apply, so the reader
      // of the answer finds the same shape in both cases.
      EXPECT_EQ(to_json(*result), (nlohmann::ordered_json{{"applicable", false}, {"version", nullptr}, {"notes", nullptr},
                                        {"force", false}, {"size", nullptr}, {"reason", c.expected}}));
    }
  }
  // The last case wrote a default record, and it is still unchanged after its check.
  EXPECT_EQ(read_state(root), (HotpatchState{}));  // the check writes nothing
}

// ---- against a real HTTPS server -----------------------------------------------------------------

class FeedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Certificates and keys are made once per suite in a folder of this process and reached
    // through static members, as each test has its own fixture object.
    dir_ = fs::temp_directory_path() / ("qm-feed-" + std::to_string(::getpid()));
    ca_ = testing::make_test_ca(dir_ / "ca");
    key_ = testing::make_minisign_key(dir_ / "key");
    other_ = testing::make_minisign_key(dir_ / "other");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    // Remembers whether the variable was set at all, so TearDown can tell restoring an old value
    // from removing it.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_cert_ = old;
    // Makes the test CA the trust store for the fetches; without it the server's certificate is
    // refused, as a later test shows.
    setenv("SSL_CERT_FILE", ca_.ca_cert.c_str(), 1);
    auto context = testing::minimal_context();
    context.plugins["updater"] = {{"pubkey", key_.public_text}};
    t = testing::make_test_app(context);
    root = *hotpatch_root(*t.app);
    // Both servers answer from the same routes; the difference is the certificate. The plain one
    // is there as the target of redirects that must not be followed, and its request list shows
    // whether they were.
    https = std::make_unique<testing::HttpServer>([this](const testing::HttpRequest& r) { return answer(r); },
                                                  "127.0.0.1", ca_.server);
    plain = std::make_unique<testing::HttpServer>([this](const testing::HttpRequest& r) { return answer(r); });
  }
  void TearDown() override {
    // The servers' handlers call back into this object, so they are stopped before the rest of the
    // fixture goes.
    https.reset();
    plain.reset();
    if (saved_cert_)
      setenv("SSL_CERT_FILE", saved_cert_->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }

  HttpReply answer(const testing::HttpRequest& request) {
    // Guards the routes, which a test may replace through route() while a server is looking one
    // up. The reply is copied while the lock is held.
    std::lock_guard lock(mutex_);
    auto it = routes_.find(request.target);
    // Any path without a route is a 404; the download case with /missing.zip relies on that.
    if (it == routes_.end()) return HttpReply::make(404, "Not Found", "");
    return it->second;
  }
  void route(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  static HttpReply ok(std::string body, std::string type = "application/json") {
    return HttpReply::make(200, "OK", std::move(body), {{"Content-Type", type}});
  }
  std::string feed_url() const { return https->base_url() + std::string(kFeedPath); }

  // The feed names an archive of `patch` at /patch.zip, signed with `signer`.
  json publish(const testing::PatchSpec& patch, const testing::MinisignKey& signer, bool manifest_signature = true) {
    // Kept in a member because tests later compare its size and digest and sign it with another
    // key.
    archive = testing::make_zip(testing::patch_entries(patch), dir_ / "zips");
    route("/patch.zip", ok(archive, "application/zip"));
    // The digest, size and signature all describe the archive's bytes. The manifest signature
    // below covers a different text, the manifest inside the archive, and is what an install keeps
    // beside the files.
    json desktop = {{"url", https->base_url() + "/patch.zip"}, {"sha256", sha256_hex(archive)},
                    {"size", archive.size()}, {"signature", testing::minisign_field(signer, archive)}};
    if (manifest_signature) desktop["manifestSignature"] = testing::minisign_field(signer, testing::manifest_text(patch));
    json feed = {{"version", patch.version}, {"pubDate", "2024-05-01"}, {"notes", "修复"}, {"force", false},
                 {"minShell", {{"desktop", "1.1.1"}, {"android", nullptr}}},
                 {"platforms", {{"desktop", desktop}, {"android", nullptr}}}};
    route(std::string(kFeedPath), ok(feed.dump()));
    // Returned so that a test can alter a copy and put it in place with serve_feed.
    return feed;
  }
  // Replaces the feed alone; the archive published earlier stays available at its path.
  void serve_feed(const json& feed) { route(std::string(kFeedPath), ok(feed.dump())); }

  static inline fs::path dir_;
  static inline testing::TestCa ca_;
  static inline testing::MinisignKey key_, other_;
  std::optional<std::string> saved_cert_;
  testing::TempHome home;
  testing::TestApp t;
  fs::path root;
  std::mutex mutex_;
  std::map<std::string, HttpReply> routes_;
  // Declared after the mutex and the routes, so they are destroyed first even if TearDown did not
  // reset them.
  std::unique_ptr<testing::HttpServer> https, plain;
  std::string archive;
};

TEST_F(FeedServer, FetchesAndValidatesTheFeed) {
  publish(testing::sample_patch("1.1.1.5"), key_);
  auto feed = fetch_feed_manifest(feed_url());
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version, "1.1.1.5");
  EXPECT_EQ(feed->notes, "修复");
  // A byte-order mark is dropped; a redirect within https is followed.
  route("/bom.json", ok("\xEF\xBB\xBF" + feed_json().dump()));
  // One fetch now covers both rules: it has to follow the relative redirect and then drop the mark
  // in front of the JSON.
  route(std::string(kFeedPath), HttpReply::make(302, "Found", "", {{"Location", "/bom.json"}}));
  feed = fetch_feed_manifest(feed_url());
  ASSERT_TRUE(feed) << feed.error();
  // This address appears in the second document and not in the published one, which proves that
  // the redirect was followed.
  EXPECT_EQ(feed->platforms->desktop->url, "https://cdn.example/p.zip");
}

TEST_F(FeedServer, FetchFailuresHaveTheirTexts) {
  struct Case {
    HttpReply reply;
    std::string error;  // prefix
  };
  const std::string url = feed_url();
  // Texts name the stage that failed: the status, the parse, the read or the connection. The
  // oversized body is one byte over the limit and consists of spaces, so it fails as a read and
  // never gets to the parser. The last row redirects from https to plain http and counts as a
  // failed connection.
  const std::vector<Case> cases = {
      {HttpReply::make(404, "Not Found", "gone"),
       fmt::format("热更服务器返回异常: HTTP status client error (404 Not Found) for url ({})", url)},
      {HttpReply::make(503, "Service Unavailable", ""),
       fmt::format("热更服务器返回异常: HTTP status server error (503 Service Unavailable) for url ({})", url)},
      {ok("{}"), "热更信息格式不正确: missing field `version`"},
      {ok(feed_json().dump() + "garbage"), "热更信息格式不正确: trailing characters"},
      {ok(std::string(kMaxFeedBytes + 1, ' ')), "热更信息读取失败: "},
      {HttpReply::make(302, "Found", "", {{"Location", plain->base_url() + "/feed.json"}}), "无法连接热更服务器: "},
  };
  // The plain server shares the routes, so a valid feed waits at the end of the redirect;
  // following it would make the fetch succeed and the case fail.
  route("/feed.json", ok(feed_json().dump()));
  for (const auto& c : cases) {
    route(std::string(kFeedPath), c.reply);
    auto feed = fetch_feed_manifest(url);
    ASSERT_FALSE(feed) << c.error;
    EXPECT_TRUE(feed.error().starts_with(c.error)) << feed.error();
  }
  EXPECT_EQ(plain->requests().size(), 0u);  // the downgrade was never followed
  // A server with a certificate the trust store does not know is no server.
  unsetenv("SSL_CERT_FILE");
  auto untrusted = fetch_feed_manifest(url);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("无法连接热更服务器: ")) << untrusted.error();
  EXPECT_FALSE(fs::exists(root));  // a failed fetch leaves nothing behind
}

TEST_F(FeedServer, TheCheckAnswersFromTheFetchedFeed) {
  publish(testing::sample_patch("1.1.1.5"), key_);
  auto result = hotpatch_check(*t.app, feed_url());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->applicable);
  // The size in the answer is the one the feed states, which publish() took from the real archive.
  EXPECT_EQ(result->size, archive.size());
  route(std::string(kFeedPath), HttpReply::make(500, "Internal Server Error", ""));
  // A failed fetch reaches the caller of the check with its own text and not as "no update".
  EXPECT_TRUE(hotpatch_check(*t.app, feed_url()).error().starts_with("热更服务器返回异常: "));
}

TEST_F(FeedServer, ApplyDownloadsProvesAndInstallsTheDesktopArchive) {
  auto patch = testing::sample_patch("1.1.1.6");
  json feed = publish(patch, key_);
  auto applied = hotpatch_apply(*t.app, feed_url());
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, "1.1.1.6");
  // An install records the new version as pending with a count of zero; clearing that mark is left
  // to the confirmation.
  EXPECT_EQ(read_state(root), (HotpatchState{"1.1.1.6", true, 0, std::nullopt}));
  // The signature is stored exactly as the feed carries it, without an added line break.
  EXPECT_EQ(testing::read_file(root / "current/patch-manifest.sig.b64"),
            feed["platforms"]["desktop"]["manifestSignature"].get<std::string>());
  EXPECT_TRUE(verify_patch_files(root / "current"));
}

TEST_F(FeedServer, ApplyRefusesWhatItCannotProve) {
  auto patch = testing::sample_patch("1.1.1.6");
  json good = publish(patch, key_);
  // Each row alters its own copy of the good feed, so the changes do not add up.
  auto variant = [&](std::function<void(json&)> change) {
    json feed = good;
    change(feed);
    return feed;
  };
  // The right digest in capitals: the comparison is by exact text, so even this is refused.
  std::string upper = sha256_hex(archive);
  // The character goes through an unsigned type first, because toupper is undefined for negative
  // values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    json feed;
    std::string error;  // prefix
  };
  const std::vector<Case> cases = {
      {variant([](json& f) { f["platforms"].erase("desktop"); }), "manifest 缺少 desktop 平台条目"},
      {variant([&](json& f) { f["platforms"]["desktop"]["sha256"] = upper; }),
       fmt::format("补丁 SHA256 校验失败（期望 {}，实际 {}）", upper, sha256_hex(archive))},
      {variant([&](json& f) { f["platforms"]["desktop"]["signature"] = testing::minisign_field(other_, archive); }),
       "补丁签名校验失败: The signature was created with a different key than the one provided"},
      {variant([&](json& f) { f["platforms"]["desktop"]["url"] = https->base_url() + "/missing.zip"; }),
       fmt::format("补丁下载返回异常: HTTP status client error (404 Not Found) for url ({}/missing.zip)",
                   https->base_url())},
      {variant([](json& f) { f["platforms"]["desktop"]["url"] = "file:///etc/hostname"; }), "补丁下载失败: "},
      {variant([&](json& f) { f["platforms"]["desktop"]["url"] = https->base_url() + "/down.zip"; }), "补丁下载失败: "},
      {variant([](json& f) { f["version"] = "1.1.1.7"; }), "补丁清单版本 1.1.1.6 与 manifest 版本 1.1.1.7 不一致"},
  };
  // The archive is also available from the plain server, so this download can fail just because
  // the step down to http is refused.
  route("/down.zip", HttpReply::make(301, "Moved", "", {{"Location", plain->base_url() + "/patch.zip"}}));
  for (const auto& c : cases) {
    serve_feed(c.feed);
    auto applied = hotpatch_apply(*t.app, feed_url());
    ASSERT_FALSE(applied) << c.error;
    EXPECT_TRUE(applied.error().starts_with(c.error)) << applied.error();
    // Whatever the stage of the failure, neither a served folder nor a record may exist
    // afterwards, so the next start sees no patch.
    EXPECT_FALSE(fs::exists(root / "current"));
    EXPECT_FALSE(fs::exists(root / "state.json"));
  }
  // The redirect to plain http was refused before any request went out.
  EXPECT_EQ(plain->requests().size(), 0u);
  // The version mismatch was found after unpacking: the files wait in staging for the next install.
  EXPECT_TRUE(fs::exists(root / "staging/index.html"));
}

}  // namespace
}  // namespace quillmere::hotpatch
