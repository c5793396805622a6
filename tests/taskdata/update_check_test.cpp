// The update check against a signed feed served over https on loopback: keys made with the minisign
// tool for the test, a throw-away CA for the server certificate, the endpoint set in the app's
// configuration as the built-in one is.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "taskdata/network.hpp"
#include "db/temp_dir.hpp"
#include "framework/updater.hpp"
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
namespace up = framework::updater;

// A path that cannot be opened gives an empty string and no error, so the callers check the tool's
// exit code before they use the text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file.
// sign relies on this, as the tool reads the file straight afterwards.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Single quotes keep spaces and characters such as $ literal in the command line. The path itself
// must hold no single quote.
std::string shell_quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A key pair made by the minisign tool; the public-key file as the configuration holds it (Base64).
struct SigningKey {
  std::filesystem::path pub, sec;
  std::string pubkey_base64;
};

// -W makes a key without a password, so neither this call nor a later signature waits for input.
// The exit code is checked with EXPECT because an ASSERT cannot be used in a function that returns
// a value.
SigningKey make_key(const std::filesystem::path& dir, const std::string& name) {
  SigningKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  int rc = testing::run_command(fmt::format("minisign -G -W -p {} -s {} >/dev/null 2>&1", shell_quote(k.pub),
                                            shell_quote(k.sec)));
  EXPECT_EQ(rc, 0);
  std::string pub = read_file(k.pub);
  // Standard Base64 of the whole file, as the built-in setting is made (base64 -w0).
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 77, 97, 110, which gives 19,
  // 22, 5, 46 and so "TWFu". The test is written as i + 2 < size because size - 2 would wrap round
  // for a file shorter than two bytes.
  for (; i + 2 < pub.size(); i += 3) {
    // Without the casts a byte above 127 would be negative where char is signed, and its sign bits
    // would spill into the other groups.
    unsigned n = (unsigned char)pub[i] << 16 | (unsigned char)pub[i + 1] << 8 | (unsigned char)pub[i + 2];
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  // One or two bytes may be left over. The missing low bits are zero and '=' fills the group up to
  // four characters: "M" becomes "TQ==" and "Ma" becomes "TWE=". A length divisible by three takes
  // neither branch.
  if (pub.size() - i == 1) {
    unsigned n = (unsigned char)pub[i] << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (pub.size() - i == 2) {
    unsigned n = (unsigned char)pub[i] << 16 | (unsigned char)pub[i + 1] << 8;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  k.pubkey_base64 = out;
  return k;
}

// Signs `text` with the minisign tool; the signature file's text.
std::string sign(const SigningKey& key, const std::filesystem::path& dir, std::string_view text, bool legacy = false) {
  // The same two file names serve each call, so calls must not overlap. Earlier results stay valid
  // because the signature is returned as text.
  auto file = dir / "to-sign.json";
  write_file(file, text);
  auto sig = dir / "to-sign.json.minisig";
  // With the previous signature gone, a run of the tool that writes none yields an empty string,
  // not the signature of an earlier text.
  std::filesystem::remove(sig);
  // -x names the signature file and -t sets the trusted comment.
  // AFeedThatDoesNotVerifyIsNotBelieved overwrites the first word of that comment, so the two must
  // be changed together.
  int rc = testing::run_command(fmt::format("minisign -S {} -s {} -m {} -x {} -t 'test feed' >/dev/null 2>&1",
                                            legacy ? "-l" : "", shell_quote(key.sec), shell_quote(file),
                                            shell_quote(sig)));
  EXPECT_EQ(rc, 0);
  return read_file(sig);
}

// The keys and the CA are made once for the suite, while the server and the published files belong
// to one test. A test publishes a feed with its signature, then run_check builds an app pointed at
// the server and returns the command's answer. files_ is written by the test and read by the
// server's handler, so both take mutex_.
class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the CA and both key pairs are written into it.
    dir_ = new testing::TempDir("qm-update");
    ca_ = new testing::TestCa(testing::make_test_ca(dir_->path() / "ca"));
    key_ = new SigningKey(make_key(dir_->path(), "update"));
    other_key_ = new SigningKey(make_key(dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other_key_;
    delete key_;
    delete ca_;
    delete dir_;
  }

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", ca_->ca_cert.c_str(), 1);
    // The server takes its certificate from the CA that SSL_CERT_FILE has just named, which is
    // what lets the client accept it.
    server_.emplace(
        [this](const HttpRequest& req) {
          std::lock_guard lock(mutex_);
          // The lookup needs the exact request target. A path that was not published answers 404,
          // which is how a feed without a signature is played.
          auto it = files_.find(req.target);
          if (it == files_.end()) return HttpReply::make(404, "Not Found", "");
          return HttpReply::make(200, "OK", it->second, {{"Content-Type", "application/json"}});
        },
        "127.0.0.1", ca_->server);
  }
  void TearDown() override {
    // server_ is declared before mutex_ and files_, so left to the destructor it would outlive
    // both although its handler uses them. The reset destroys it first.
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // An empty signature still makes an entry, served as 200 with an empty body. A test that wants
  // 404 has to erase the entry itself.
  void publish(const std::string& feed, const std::string& signature) {
    std::lock_guard lock(mutex_);
    files_["/api/desktop.json"] = feed;
    files_["/api/desktop.json.minisig"] = signature;
  }
  // The string that is signed is the very string that is served. Dumping the JSON a second time
  // with other spacing would break the signature.
  void publish_signed(const std::string& feed, bool legacy = false) {
    publish(feed, sign(*key_, dir_->path(), feed, legacy));
  }

  // Usable only between SetUp and TearDown, as it reads the address from the running server.
  std::string endpoint() const { return server_->base_url() + "/api/desktop.json"; }

  // The command through the dispatcher of an app whose updater settings are `updater`.
  Result<json> run_check(json updater) {
    framework::AppContext ctx = testing::minimal_context({testing::app_window("main")});
    // The settings are stored under the same name, "updater", as the facility is registered with
    // below.
    ctx.plugins["updater"] = std::move(updater);
    framework::Builder builder;
    builder.invoke_handler(quillmere::shell::invoke_handler);
    builder.plugin("updater", up::facility());
    auto t = testing::make_test_app(std::move(builder), std::move(ctx));
    // This text lacks the prefix of a failed check, so an app that was not built cannot pass for a
    // refused feed in the tests that look for the prefix.
    if (!t.app) return fail("the test app was not built");
    return t.backend->call("main", "check_update", json::object(), "quillmere://localhost/index.html?window=main");
  }
  Result<json> run_check() { return run_check({{"endpoints", {endpoint()}}, {"pubkey", key_->pubkey_base64}}); }

  // Without notes the key is left out altogether, not set to null. The only platform entry is the
  // one for the machine running the test, and version "1.2.0" gives a url ending in
  // quillmere_1.2.0.deb.
  static std::string feed(const std::string& version, std::optional<std::string> notes) {
    json f = {{"version", version},
              {"pub_date", "2025-01-02T03:04:05Z"},
              {"platforms", {{up::current_target(), {{"url", "https://127.0.0.1/pkg/quillmere_" + version + ".deb"}}}}}};
    if (notes) f["notes"] = *notes;
    return f.dump(2);
  }

  // Plain pointers, filled in SetUpTestSuite, keep the key tool from running during static
  // initialisation.
  static testing::TempDir* dir_;
  static testing::TestCa* ca_;
  static SigningKey* key_;
  static SigningKey* other_key_;
  testing::TempHome home_;
  std::optional<HttpServer> server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
};
testing::TempDir* UpdateCheck::dir_ = nullptr;
testing::TestCa* UpdateCheck::ca_ = nullptr;
SigningKey* UpdateCheck::key_ = nullptr;
SigningKey* UpdateCheck::other_key_ = nullptr;

TEST_F(UpdateCheck, NewerVersionIsReportedWithUrlAndNotes) {
  publish_signed(feed("1.2.0", "修复了同步问题"));
  auto r = run_check();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The whole object is compared, so an additional or missing key fails too. The notes are not
  // ASCII and must come through unchanged.
  EXPECT_EQ(*r, (json{{"has_update", true},
                      {"version", "1.2.0"},
                      {"current_version", "1.1.1"},
                      {"url", "https://127.0.0.1/pkg/quillmere_1.2.0.deb"},
                      {"notes", "修复了同步问题"}}));
}

TEST_F(UpdateCheck, NoNewerVersionAnswersTheOwnVersion) {
  // "1.1.1-beta.2" belongs here because a pre-release ranks below its release. In the answer the
  // version is the app's own, and the url and notes of the feed are dropped.
  for (std::string version : {"1.1.1", "1.1.0", "1.1.1-beta.2", "0.9.9"}) {
    publish_signed(feed(version, "old notes"));
    auto r = run_check();
    ASSERT_TRUE(r.has_value()) << version << ": " << r.error();
    EXPECT_EQ(*r, (json{{"has_update", false},
                        {"version", "1.1.1"},
                        {"current_version", "1.1.1"},
                        {"url", nullptr},
                        {"notes", nullptr}}))
        << version;
  }
}

TEST_F(UpdateCheck, NewerWithoutNotesAndLegacySignatures) {
  // 1.1.2 is only one patch step above the app's 1.1.1.
  publish_signed(feed("1.1.2", std::nullopt), /*legacy=*/true);
  auto r = run_check();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["has_update"], true);
  EXPECT_EQ((*r)["version"], "1.1.2");
  EXPECT_EQ((*r)["notes"], nullptr);
}

TEST_F(UpdateCheck, AFeedThatDoesNotVerifyIsNotBelieved) {
  // 9.0.0 is far above the app's version, so a feed accepted by mistake would produce a value and
  // not pass unnoticed as "no update".
  const std::string good = feed("9.0.0", "n");
  const std::string signature = sign(*key_, dir_->path(), good);

  struct Case {
    std::string name, feed, signature;
  };
  std::string changed_comment = signature;
  // The searched text is 18 characters long, so the four replaced are "test" and the comment
  // becomes "evil feed". The leading newline keeps the search from matching inside "untrusted
  // comment: " on the first line.
  changed_comment.replace(changed_comment.find("\ntrusted comment: ") + 18, 4, "evil");
  std::vector<Case> cases = {
      {"feed changed after signing", feed("9.0.1", "n"), signature},
      {"trusted comment changed", good, changed_comment},
      {"another key", good, sign(*other_key_, dir_->path(), good)},
      {"no signature", good, ""},
      {"garbage signature", good, "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"},
  };
  for (const Case& c : cases) {
    publish(c.feed, c.signature);
    // Erasing turns the empty signature into a 404. The lock is taken again because publish has
    // already released it.
    if (c.signature.empty()) {
      std::lock_guard lock(mutex_);
      files_.erase("/api/desktop.json.minisig");
    }
    auto r = run_check();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with("检查更新失败：")) << c.name << ": " << r.error();
  }
}

TEST_F(UpdateCheck, UnreachableFeedAndUntrustedServer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname tells which port was picked. The socket never listens and is closed, so a
  // connection there is normally refused.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto r = run_check({{"endpoints", {fmt::format("https://127.0.0.1:{}/api/desktop.json", ntohs(a.sin_port))}},
                      {"pubkey", key_->pubkey_base64}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("检查更新失败：")) << r.error();

  // This feed is signed properly and the server is running, which leaves the certificate as the
  // reason for the failure.
  publish_signed(feed("2.0.0", "n"));
  ::unsetenv("SSL_CERT_FILE");  // the feed's certificate is then not trusted
  auto untrusted = run_check();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("检查更新失败：")) << untrusted.error();
}

TEST_F(UpdateCheck, AnUpdaterThatCannotBeBuiltAnswersItsOwnText) {
  // A configuration error arrives without the prefix that marks a failed check, and the exact text
  // is part of what is tested.
  auto none = run_check({{"endpoints", json::array()}, {"pubkey", key_->pubkey_base64}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "the updater has no endpoints configured");

  auto plain = run_check({{"endpoints", {"http://127.0.0.1:1/api/desktop.json"}}, {"pubkey", key_->pubkey_base64}});
  ASSERT_FALSE(plain.has_value());
  // The missing prefix and the word "https" tell a refused scheme from a failed connection to port
  // 1.
  EXPECT_FALSE(plain.error().starts_with("检查更新失败：")) << plain.error();
  EXPECT_NE(plain.error().find("https"), std::string::npos);
}

TEST_F(UpdateCheck, PluginCommandsOfTheFacility) {
  publish_signed(feed("1.3.0", "notes"));
  framework::AppContext ctx = testing::minimal_context({testing::app_window("main")});
  ctx.plugins["updater"] = {{"endpoints", {endpoint()}}, {"pubkey", key_->pubkey_base64}};
  framework::Builder builder;
  // No invoke handler is set here, so the commands called below come from the facility alone. They
  // name their fields differently from check_update: "currentVersion" and "body" instead of
  // "current_version" and "notes".
  builder.plugin("updater", up::facility());
  auto t = testing::make_test_app(std::move(builder), std::move(ctx));
  ASSERT_TRUE(t.app);
  const std::string page = "quillmere://localhost/index.html?window=main";
  auto check = t.backend->call("main", "plugin:updater|check", json::object(), page);
  ASSERT_TRUE(check.has_value()) << check.error();
  EXPECT_EQ((*check)["version"], "1.3.0");
  EXPECT_EQ((*check)["currentVersion"], "1.1.1");
  EXPECT_EQ((*check)["body"], "notes");
  // Only the failure is checked, not its text.
  auto install = t.backend->call("main", "plugin:updater|download_and_install", json::object(), page);
  EXPECT_FALSE(install.has_value());
}

// The third value is the sign of the comparison. Numbers compare as numbers (10 above 9), a
// leading "v" and build data do not count, and a numeric pre-release part ranks below a word.
TEST(UpdaterVersions, SemanticPrecedence) {
  const std::tuple<std::string, std::string, int> cases[] = {
      {"1.1.2", "1.1.1", 1},   {"1.10.0", "1.9.9", 1},          {"v1.1.1", "1.1.1", 0},
      {"1.1.1+build.5", "1.1.1", 0}, {"1.1.1-beta", "1.1.1", -1}, {"1.1.1-alpha.10", "1.1.1-alpha.9", 1},
      {"1.1.1-alpha.1", "1.1.1-alpha.beta", -1}, {"2.0.0", "10.0.0", -1},
  };
  for (const auto& [a, b, expected] : cases) {
    auto c = up::compare_versions(a, b);
    ASSERT_TRUE(c.has_value()) << a;
    EXPECT_EQ(*c, expected) << a << " vs " << b;
  }
  // Too few or too many parts, letters, a leading zero, an empty string and an empty pre-release
  // are errors, not versions that rank low.
  for (std::string bad : {"1.1", "1.1.1.1", "x.y.z", "1.01.1", "", "1.1.1-"})
    EXPECT_FALSE(up::compare_versions(bad, "1.1.1").has_value()) << bad;
}

}  // namespace
}  // namespace quillmere::taskdata
