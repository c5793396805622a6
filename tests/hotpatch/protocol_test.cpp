// Serving the patch: the entry-page mapping, the navigation hook, the "hotpatch" scheme and the crash
// guard of the page-load hook.
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/headless/headless.hpp"
#include "hotpatch/protocol.hpp"
#include "hotpatch/state.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;

TEST(RedirectTarget, MapsOnlyTheBuiltInEntryPages) {
  const std::string entry = "http://hotpatch.localhost/index.html";
  struct Case {
    std::string url;
    // No value means that the URL is left alone, which is also the answer for text without a
    // scheme and host.
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"quillmere://localhost/index.html?window=main", entry + "?window=main"},
      {"http://localhost/index.html?window=tray-menu", entry + "?window=tray-menu"},
      {"http://localhost:5173/", entry},
      {"http://127.0.0.1:5173/index.html?window=main#top", entry + "?window=main"},
      {"http://localhost:80/index.html", entry},
      {"https://localhost:443/", entry},
      {"http://LocalHost/", entry},
      {"http://localhost/index.html?", entry + "?"},
      {"http://localhost:3000/", std::nullopt},
      {"http://localhost/assets/app.js", std::nullopt},
      {"http://localhost/index.htm", std::nullopt},
      {"http://example.com/index.html", std::nullopt},
      {"http://hotpatch.localhost/index.html?window=main", std::nullopt},  // a patch page never maps again
      {"hotpatch://hotpatch.localhost/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"index.html?window=main", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_target(c.url), c.target) << c.url;
}

// Runs the three hooks in an app on the headless backend. After SetUp nothing is served yet: a
// test writes the patch files into "current" and calls serve() to switch the boot state on.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override { make_app("default-src 'self'"); }
  // Takes the policy as an argument so that a test can replace the app made by SetUp with one
  // configured differently.
  void make_app(std::string csp) {
    auto context = testing::minimal_context({testing::app_window("main")});
    context.csp = std::move(csp);
    framework::Builder builder;
    builder.on_navigation(on_navigation);
    builder.on_page_load(on_page_load);
    builder.register_uri_scheme_protocol("hotpatch", handle_hotpatch_protocol);
    t = testing::make_test_app(builder, context);
    t.backend->fire_ready();
    // Resolved through the app, so it can be set only once t holds one.
    root = *hotpatch_root(*t.app);
  }
  // Registers an active boot state with the app and touches no files. The state belongs to the app
  // in t, so a test that calls make_app again must do so before this.
  void serve(std::string version = "1.1.1.5") {
    auto boot = std::make_shared<BootState>();
    boot->patch_version = std::move(version);
    boot->active = true;
    t.app->manage(boot);
  }
  // The path is appended directly to the host, so an empty one requests the bare host without a
  // slash.
  framework::SchemeResponse get(const std::string& path) {
    return *t.backend->request("hotpatch://hotpatch.localhost" + path);
  }
  std::string log() { return testing::read_file(root / "hotpatch.log"); }

  testing::TempHome home;
  testing::TestApp t;
  fs::path root;
};

TEST_F(Serving, NothingIsServedWhileTheBootStateIsInactive) {
  // The files are really there, so the 404 answers below come from the inactive state and not from
  // a missing patch.
  testing::write_patch_dir(root / "current", testing::sample_patch());
  for (std::string path : {"/", "/index.html", "/assets/app.js"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(Serving, FilesOfCurrentAreServedWithTypeNoCacheAndThePolicy) {
  auto patch = testing::sample_patch();
  // "%zz" is not a valid escape, so the request must find the file under this literal name instead
  // of failing to decode.
  patch.files["a%zz.txt"] = "literal percent";
  patch.files["IMG.PNG"] = "\x89PNG";
  // The type follows the text after the last dot, or the whole name when there is no dot: "js" is
  // served as a script, while "README" matches no known type and becomes a plain byte stream.
  patch.files["js"] = "top-level file named js";
  patch.files["README"] = "no extension";
  testing::write_patch_dir(root / "current", patch);
  serve();
  auto index = get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.body, patch.files["index.html"]);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Compares names, values and order; the loop below relies on the policy being the third header.
  EXPECT_EQ(index.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                    {"Cache-Control", "no-cache"},
                                    {"Content-Security-Policy", "default-src 'self'"}}));
  struct Case {
    std::string path;
    std::string type;
  };
  // An empty path means index.html, extra leading slashes and the query are ignored, "%61" decodes
  // to "a", and the extension is matched without regard to case.
  const Case cases[] = {
      {"", "text/html; charset=utf-8"},
      {"///index.html?window=main", "text/html; charset=utf-8"},
      {"/%61ssets/app.js", "text/javascript; charset=utf-8"},
      {"/a%zz.txt", "text/plain; charset=utf-8"},
      {"/IMG.PNG", "image/png"},
      {"/js", "text/javascript; charset=utf-8"},
      {"/README", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // Must be an ASSERT: it ends the test before the index below could read past the end.
    ASSERT_EQ(r.headers.size(), 3u) << c.path;
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Content-Security-Policy", "default-src 'self'"}));
  }
}

TEST_F(Serving, RefusedPathsAnswer404) {
  testing::write_patch_dir(root / "current", testing::sample_patch());
  testing::write_file(home.root() / "secret.txt", "outside");
  // The link lies inside "current" and its target exists, so a 404 shows that it is not followed
  // out of the patch.
  fs::create_symlink(home.root() / "secret.txt", root / "current/link.txt");
  serve();
  // Escapes must not hide a bad path: "%2F", "%5C" and "%3A" stand for slash, backslash and colon.
  // "%00" stands for a zero byte, at which a C path string would end and name the existing
  // index.html. Folders answer 404 as well, with or without a final slash.
  for (std::string path : {"/%2Fetc%2Fhostname", "/..%2F..%2Fsecret.txt", "/assets/..%5C..%5Cx", "/a%3Ab",
                           "/C:/x", "/assets", "/assets/", "/missing.js", "/index.html%00.png", "/link.txt"})
    EXPECT_EQ(get(path).status, 404) << path;
}

TEST_F(Serving, NoPolicyHeaderWithoutAConfiguredPolicy) {
  make_app("");
  testing::write_patch_dir(root / "current", testing::sample_patch());
  serve();
  auto r = get("/index.html");
  ASSERT_EQ(r.status, 200);
  // Content-Type and Cache-Control remain; the policy header is left out altogether instead of
  // being sent empty.
  EXPECT_EQ(r.headers.size(), 2u);
}

TEST_F(Serving, TheNavigationHookSendsBuiltInEntryPagesToThePatchOnlyWhileServing) {
  auto* main = t.backend->find("main");
  // The relative URL resolves against the built-in origin, and the hook lets it through because no
  // boot state is active yet.
  ASSERT_TRUE(t.app->window("main")->navigate("index.html?window=main"));
  EXPECT_EQ(main->current_url, "quillmere://localhost/index.html?window=main");
  serve();
  ASSERT_TRUE(t.app->window("main")->navigate("index.html?window=main"));
  EXPECT_EQ(main->current_url, "hotpatch://hotpatch.localhost/index.html?window=main");
  // The redirect drops the fragment, so the page loaded is the same as without it.
  ASSERT_TRUE(t.app->window("main")->navigate("index.html?window=main#frag"));
  EXPECT_EQ(main->current_url, "hotpatch://hotpatch.localhost/index.html?window=main");
  ASSERT_TRUE(t.app->window("main")->navigate("assets/other.html"));
  EXPECT_EQ(main->current_url, "quillmere://localhost/assets/other.html");
}

TEST_F(Serving, ARealHttpPatchHostIsNeverLoaded) {
  auto* main = t.backend->find("main");
  for (std::string url : {"https://hotpatch.localhost/index.html", "http://hotpatch.localhost:8080/",
                          "http://user@hotpatch.localhost./x"}) {
    // navigate() still succeeds when the hook refuses the URL. The refusal shows only in the
    // unchanged current_url and in the backend's list. No patch is being served here, so the rule
    // does not depend on the boot state.
    ASSERT_TRUE(t.app->window("main")->navigate(url));
    EXPECT_EQ(main->current_url, "quillmere://localhost/index.html?window=main") << url;
  }
  EXPECT_EQ(main->refused_navigations.size(), 3u);
}

// Starts with three windows that all show a patch page, so a test only has to write a state record
// and let pages finish.
class CrashGuard : public Serving {
 protected:
  void SetUp() override {
    // Has to come first, since it creates the app and sets root, which the steps below use.
    // serve() then precedes the navigation to the patch pages.
    Serving::SetUp();
    for (std::string label : {"settings", "users"}) ASSERT_TRUE(t.app->create_window(testing::app_window(label)));
    testing::write_patch_dir(root / "current", testing::sample_patch("1.1.1.5"));
    serve();
    for (std::string label : {"main", "settings", "users"})
      ASSERT_TRUE(t.app->window(label)->navigate("http://hotpatch.localhost/index.html?window=" + label));
  }
  void finish(const std::string& label) { t.backend->fire_page_load(label, framework::PageLoadEvent::Finished); }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::string text = log();
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      // Cuts off the time stamp: "[", 19 characters of date and time, "]" and a space make 22.
      // This relies on log lines starting that way and ending with a newline.
      out.push_back(text.substr(start + 22, end - start - 22));
      start = end + 1;
    }
    return out;
  }
};

TEST_F(CrashGuard, APendingPatchCountsOneStartHoweverManyPagesFinish) {
  // The values are, in order, the applied version, pending, the boot count since the last
  // confirmation and the banned version.
  ASSERT_TRUE(write_state(root, {"1.1.1.5", true, 0, std::nullopt}));
  t.backend->fire_page_load("main", framework::PageLoadEvent::Started);
  // Four finished pages, main twice among them, raise the count from 0 to 1 only. The Started
  // event before them adds nothing.
  for (std::string label : {"main", "settings", "users", "main"}) finish(label);
  EXPECT_EQ(read_state(root), (HotpatchState{"1.1.1.5", true, 1, std::nullopt}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"补丁页加载完成（第 1 次启动未确认，阈值 2）"});
}

TEST_F(CrashGuard, TheSecondUnconfirmedStartBansAndQuarantines) {
  // The start being counted is added first: 1 becomes 2 and meets the threshold of 2, and 5
  // becomes 6. A record already past the threshold must therefore ban too.
  for (std::uint32_t count : {1u, 5u}) {
    SCOPED_TRACE(count);
    // Clears the state, log and quarantine of the round before. SetUp then builds a new app, which
    // is needed because one app counts a single start.
    fs::remove_all(root);
    SetUp();
    ASSERT_TRUE(write_state(root, {"1.1.1.5", true, count, std::nullopt}));
    finish("settings");
    // The first finished page has already banned the patch; this one must add no further log line.
    finish("main");
    EXPECT_EQ(read_state(root), (HotpatchState{std::nullopt, false, 0, "1.1.1.5"}));
    EXPECT_FALSE(fs::exists(root / "current"));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the beginning is compared, because the folder name goes on with a time stamp.
    EXPECT_TRUE(lines[0].starts_with("补丁已隔离(连续两次启动未确认（崩溃保护）): 1.1.1.5 -> " +
                                     (root / "quarantine/1.1.1.5-").string()))
        << lines[0];
    EXPECT_EQ(lines[1], "补丁 1.1.1.5 已禁用，等待更高版本");
    // The boot state stays active in this process; the patch is gone, so its requests find nothing.
    EXPECT_TRUE(boot_state_snapshot(*t.app).active);
    EXPECT_EQ(get("/index.html").status, 404);
  }
}

// The ban is written before the patch leaves: when it cannot be written, the patch stays in "current" and
// the record as it was, so the next start counts again and bans (a patch gone under a pending record
// would be taken for an install cut short, and its ban lost).
TEST_F(CrashGuard, ABanThatCannotBeWrittenLeavesThePatchInPlace) {
  const HotpatchState before{"1.1.1.5", true, 1, std::nullopt};
  ASSERT_TRUE(write_state(root, before));
  fs::create_directories(root / "state.json.tmp");  // a folder where the temporary file goes
  finish("main");
  // The count stays at 1 as well: neither the new count nor the ban is stored in part.
  EXPECT_EQ(read_state(root), before);
  EXPECT_TRUE(fs::exists(root / "current/index.html"));
  EXPECT_FALSE(fs::exists(root / "quarantine"));
  EXPECT_FALSE(fs::exists(root / "hotpatch.log"));
}

TEST_F(CrashGuard, WithoutAnAppliedVersionTheBanIsTheEmptyText) {
  ASSERT_TRUE(write_state(root, {std::nullopt, true, 1, std::nullopt}));
  finish("main");
  EXPECT_EQ(read_state(root), (HotpatchState{std::nullopt, false, 0, ""}));
  EXPECT_EQ(log_lines().back(), "补丁  已禁用，等待更高版本");
}

TEST_F(CrashGuard, NothingIsCountedWhenNotPendingOrForOtherPages) {
  ASSERT_TRUE(write_state(root, {"1.1.1.5", false, 0, std::nullopt}));
  // Kept as raw text, so that even a rewrite with equal values but a different form would be
  // noticed.
  const std::string before = testing::read_file(root / "state.json");
  finish("main");
  EXPECT_EQ(testing::read_file(root / "state.json"), before);
  EXPECT_FALSE(fs::exists(root / "hotpatch.log"));

  // The finish above happened with nothing pending and must not use up this app's one count, since
  // the last step still expects a start to be counted.
  ASSERT_TRUE(write_state(root, {"1.1.1.5", true, 0, std::nullopt}));
  ASSERT_TRUE(t.app->window("main")->navigate("assets/other.html"));
  finish("main");
  ASSERT_TRUE(t.app->create_window([] {
    framework::WindowOptions shop;
    shop.label = "price-session-jd";
    shop.url = "https://cart.jd.com/";
    shop.data_directory = "/tmp/unused-profile";
    return shop;
  }()));
  finish("price-session-jd");
  // The record is pending now, but main has left the patch page and the other window shows an
  // outside site, so neither finish counts.
  EXPECT_EQ(read_state(root).boot_count_since_confirm, 0u);
  finish("users");  // the first patch page of this process counts
  EXPECT_EQ(read_state(root).boot_count_since_confirm, 1u);
}

}  // namespace
}  // namespace quillmere::hotpatch
