// The start-up decision over a fixture patch root: each outcome with its exact log lines, the state file
// it leaves and the windows it points at the patch.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "framework/headless/headless.hpp"
#include "hotpatch/boot.hpp"
#include "hotpatch/commands.hpp"
#include "hotpatch/manifest.hpp"
#include "hotpatch/protocol.hpp"
#include "hotpatch/state.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;

// Builds a patch root on disk, runs the start-up decision over it and compares what it leaves
// behind: log lines, state file, folders, boot state and window addresses. The suite makes two
// signing keys once; the app trusts key_, while other_ plays a foreign signer. SetUp builds an app
// with three windows and sets root, then a test lays out patch files and a record, calls
// boot_decision and reads the outcome through log_lines, state_text and the snapshot. The layout
// has to be complete before boot_decision runs. The table tests call SetUp again inside their
// loops to start each case from an empty root.
class BootDecision : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The process id keeps the key folders of test processes that run at the same time apart.
    keys_ = fs::temp_directory_path() / ("qm-boot-keys-" + std::to_string(::getpid()));
    key_ = testing::make_minisign_key(keys_ / "key");
    other_ = testing::make_minisign_key(keys_ / "other");
  }
  static void TearDownTestSuite() {
    // With an error code passed in, a failed removal does not throw, so leftover key files cannot
    // fail the suite.
    std::error_code ec;
    fs::remove_all(keys_, ec);
  }

  void SetUp() override {
    // The windows are declared in another order than the log names them: the served-patch test
    // expects main, settings, users.
    auto context = testing::minimal_context(
        {testing::app_window("settings"), testing::app_window("users"), testing::app_window("main")});
    // This setting is what makes a signature by key_ pass and one by other_ fail with the
    // "different key" text.
    context.plugins["updater"] = {{"pubkey", key_.public_text}};
    framework::Builder builder;
    builder.on_navigation(on_navigation);
    builder.register_uri_scheme_protocol("hotpatch", handle_hotpatch_protocol);
    t = testing::make_test_app(builder, context);
    t.backend->fire_ready();
    root = *hotpatch_root(*t.app);
  }

  // An installed patch as an install leaves it: in "current", applied and pending.
  void install(const testing::PatchSpec& patch, const testing::MinisignKey* signer) {
    place(root / "current", patch, signer);
    // The record names the version that "current" holds. If the two differed, the decision would
    // take the path for an install that was cut short and log other lines first.
    testing::write_file(root / "state.json", serialize_state({patch.version, true, 0, std::nullopt}));
  }
  // Writes a patch folder without touching state.json, so a test can put patches in "current" or
  // "trash" and pick the record itself. A null signer leaves the signature file out, as in a patch
  // from before launch signatures.
  static void place(const fs::path& dir, const testing::PatchSpec& patch, const testing::MinisignKey* signer) {
    testing::write_patch_dir(dir, patch);
    // The signature covers the manifest text, not the files beside it; a file changed later still
    // has a valid manifest signature and has to be caught by the file check.
    if (signer)
      testing::write_file(dir / "patch-manifest.sig.b64",
                          testing::minisign_field(*signer, testing::manifest_text(patch)) + "\n");
  }

  // The log's lines without their time stamps, quarantine directories with "T" for their time.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::string text = testing::read_file(root / "hotpatch.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      // The stamp is a bracket, 19 characters of date and time, a bracket and a space: 1 + 19 + 1
      // + 1 = 22. Its shape is checked here and the next step cuts the same 22 characters off.
      EXPECT_TRUE(std::regex_match(line.substr(0, 22), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )"))) << line;
      // A quarantine folder is named after the version, then eight digits, a hyphen and six
      // digits. Replacing that tail with "T" gives a fixed text that quarantined() can build for
      // the comparison.
      line = std::regex_replace(line.substr(22), std::regex(R"((quarantine/[^ ]+)-\d{8}-\d{6})"), "$1-T");
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  // The raw text is compared, not the parsed record, so the tests also pin the field order and
  // that empty values are written as null.
  std::string state_text() { return testing::read_file(root / "state.json"); }
  std::string quarantined(const std::string& name) { return (root / "quarantine").string() + "/" + name + "-T"; }

  // The test framework creates a new fixture object for each test, so keys that are to outlive one
  // test have to be static.
  static inline fs::path keys_;
  static inline testing::MinisignKey key_, other_;
  // Declared before the app, so it is destroyed after it and the home folder outlasts the app that
  // uses it.
  testing::TempHome home;
  testing::TestApp t;
  fs::path root;
};

// An empty root still gets a state file and one log line. The shell version at the end of that
// line, 1.1.1, is what the other tests measure their patches against.
TEST_F(BootDecision, NoPatchWritesTheDefaultStateAndLogsTheDecision) {
  boot_decision(*t.app);
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "启动判定：active=false current=false applied=None banned=None pending=false 壳=1.1.1"});
  EXPECT_EQ(state_text(),
            R"({"applied_version":null,"pending":false,"boot_count_since_confirm":0,"banned_patch_version":null})");
  // The boot state is registered even when no patch is served, with active set to false.
  ASSERT_TRUE(t.app->state<BootState>());
  EXPECT_FALSE(boot_state_snapshot(*t.app).active);
  EXPECT_EQ(t.backend->find("main")->current_url, "quillmere://localhost/index.html?window=main");
}

// A state file that does not parse counts like an absent one: the decision goes on and the file
// ends up with the same text as in the test above.
TEST_F(BootDecision, ACorruptStateFileIsReplacedByTheDefault) {
  testing::write_file(root / "state.json", "{not json");
  boot_decision(*t.app);
  EXPECT_EQ(state_text(),
            R"({"applied_version":null,"pending":false,"boot_count_since_confirm":0,"banned_patch_version":null})");
}

TEST_F(BootDecision, ASoundSignedPatchIsServedAndEveryWindowGoesToItsEntryPage) {
  install(testing::sample_patch("1.1.1.5"), &key_);
  boot_decision(*t.app);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "启动判定：active=true current=true applied=Some(\"1.1.1.5\") banned=None pending=true 壳=1.1.1",
                             "窗口 main 已导航到补丁源（版本 1.1.1.5）",
                             "窗口 settings 已导航到补丁源（版本 1.1.1.5）",
                             "窗口 users 已导航到补丁源（版本 1.1.1.5）",
                         }));
  // One page has two spellings here: the backend is sent to the hotpatch scheme, while the app
  // reports the http form of the address. The window label stays in the query in both.
  for (std::string label : {"main", "settings", "users"}) {
    EXPECT_EQ(t.backend->find(label)->current_url, "hotpatch://hotpatch.localhost/index.html?window=" + label);
    EXPECT_EQ(*t.app->window(label)->url(), "http://hotpatch.localhost/index.html?window=" + label);
  }
  auto snapshot = boot_state_snapshot(*t.app);
  EXPECT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.patch_version, "1.1.1.5");
  // The decision changes neither the pending mark nor the counter.
  EXPECT_EQ(read_state(root), (HotpatchState{"1.1.1.5", true, 0, std::nullopt}));
  // A window built later goes to the patch when its first load is decided.
  ASSERT_TRUE(t.app->create_window(testing::app_window("tray-menu", false)));
  EXPECT_EQ(t.backend->find("tray-menu")->current_url, "hotpatch://hotpatch.localhost/index.html?window=tray-menu");
}

TEST_F(BootDecision, APatchWithoutLaunchSignatureIsServedAfterTheTransitionLine) {
  install(testing::sample_patch("1.1.1.5"), nullptr);
  // This window shows a remote page, so the redirect must leave it alone and log its address as
  // unmatched. It has to exist before the decision, which goes through the open windows.
  ASSERT_TRUE(t.app->create_window([] {
    framework::WindowOptions shop;
    shop.label = "price-session-jd";
    shop.url = "https://cart.jd.com/";
    shop.data_directory = "/tmp/unused-profile";
    return shop;
  }()));
  boot_decision(*t.app);
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  // The signature is looked at before the decision is logged, so this line comes first. The window
  // lines follow in an order this test does not pin, hence the search below.
  EXPECT_EQ(lines[0], "补丁缺装载期签名（旧管线存量补丁），沿用完整性校验（过渡期，后续发版收紧）");
  EXPECT_EQ(lines[1], "启动判定：active=true current=true applied=Some(\"1.1.1.5\") banned=None pending=true 壳=1.1.1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "窗口 price-session-jd 未匹配重定向（url=https://cart.jd.com/）"),
            lines.end());
  EXPECT_TRUE(boot_state_snapshot(*t.app).active);
}

TEST_F(BootDecision, AnUnreadableSignatureFileLetsTheFileCheckDecide) {
  install(testing::sample_patch("1.1.1.5"), nullptr);
  // A folder in the place of the signature file exists but cannot be read as a file. That is a
  // different case from an absent signature, and the log tells which of the two reads failed.
  fs::create_directories(root / "current/patch-manifest.sig.b64");
  boot_decision(*t.app);
  EXPECT_EQ(log_lines().front(), "装载签名读取失败（manifest: false，sig: true），按完整性校验放行");
  EXPECT_TRUE(boot_state_snapshot(*t.app).active);
}

TEST_F(BootDecision, EachFailedRuleQuarantinesWithItsReason) {
  struct Case {
    std::string what;
    // Takes the fixture as a parameter and runs after the loop's SetUp, so it writes into the root
    // of the current case.
    std::function<void(BootDecision&)> prepare;
    std::string quarantine_line;
    std::string state;
  };
  // Quarantine takes the applied version out of the record but leaves the pending mark as
  // install() set it, so pending stays true here.
  const std::string cleared =
      R"({"applied_version":null,"pending":true,"boot_count_since_confirm":0,"banned_patch_version":null})";
  // quarantined() runs while this table is built, with the root of the first SetUp. The texts stay
  // right because the same home gives the same root path on later SetUps.
  std::vector<Case> cases = {
      {"tampered file",
       [](BootDecision& f) {
         f.install(testing::sample_patch("1.1.1.5"), &key_);
         // The manifest and its signature are untouched, so the signature check passes and the
         // file check reports this path.
         testing::write_file(f.root / "current/assets/app.js", "changed after the install");
       },
       "补丁已隔离(完整性校验失败: 补丁文件校验失败 assets/app.js): 1.1.1.5 -> " + quarantined("1.1.1.5"), cleared},
      {"bad signature",
       [](BootDecision& f) { f.install(testing::sample_patch("1.1.1.5"), &other_); },
       "补丁已隔离(清单签名校验失败: 补丁签名校验失败: The signature was created with a different key than the one "
       "provided): 1.1.1.5 -> " + quarantined("1.1.1.5"),
       cleared},
      {"banned version",
       [](BootDecision& f) {
         f.install(testing::sample_patch("1.1.1.5"), &key_);
         // Written after install(), which would otherwise overwrite it. Applied and banned name
         // the same version, and the ban is still there after the quarantine.
         testing::write_file(f.root / "state.json", serialize_state({"1.1.1.5", false, 0, "1.1.1.5"}));
       },
       "补丁已隔离(版本已被禁用): 1.1.1.5 -> " + quarantined("1.1.1.5"),
       R"({"applied_version":null,"pending":false,"boot_count_since_confirm":0,"banned_patch_version":"1.1.1.5"})"},
      {"not newer than the shell",
       [](BootDecision& f) { f.install(testing::sample_patch("1.1.1.0"), &key_); },
       "补丁已隔离(跨全量升级残留（补丁版本≤壳版本），回退内置): 1.1.1.0 -> " + quarantined("1.1.1.0"), cleared},
      {"missing manifest",
       [](BootDecision& f) {
         f.install(testing::sample_patch("1.1.1.5"), nullptr);
         fs::remove(f.root / "current/patch-manifest.json");
       },
       "补丁已隔离(完整性校验失败: 补丁清单缺失: No such file or directory): unknown -> " + quarantined("unknown"),
       R"({"applied_version":"1.1.1.5","pending":true,"boot_count_since_confirm":0,"banned_patch_version":null})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old root goes before the new app is built. Otherwise the log of the previous case would
    // still be there and the count of two lines would fail.
    fs::remove_all(root);  // a fresh root and app per case
    SetUp();
    c.prepare(*this);
    boot_decision(*t.app);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], c.quarantine_line);
    // Just the start is compared, since the applied, banned and pending values after it differ
    // from case to case.
    EXPECT_TRUE(lines[1].starts_with("启动判定：active=false current=false ")) << lines[1];
    EXPECT_EQ(state_text(), c.state);
    EXPECT_FALSE(fs::exists(root / "current"));
    ASSERT_TRUE(t.app->state<BootState>());
    EXPECT_FALSE(boot_state_snapshot(*t.app).active);
    EXPECT_EQ(t.backend->find("main")->current_url, "quillmere://localhost/index.html?window=main");
    // The boot command and the scheme handler have to agree with the snapshot: nothing is active,
    // and a patch address answers 404.
    EXPECT_EQ(hotpatch_boot(*t.app)["active"], false);
    EXPECT_EQ(t.backend->request("hotpatch://hotpatch.localhost/index.html")->status, 404);
  }
}

// What a kill leaves between the swap and the record (the install writes the record last): the patch
// that the record names is put back from "trash", or none is served and a record naming a patch that is
// nowhere is mended to name none; the unrecorded one goes to "staging".
TEST_F(BootDecision, AnInstallCutShortIsUndoneBeforeTheDecision) {
  const auto old_patch = testing::sample_patch("1.1.1.5"), new_patch = testing::sample_patch("1.1.1.6");
  // The record as it stood before the new install began: the old patch, already confirmed.
  const HotpatchState confirmed{"1.1.1.5", false, 0, std::nullopt};
  struct Case {
    std::string what;
    bool current_new, trash_old;
    std::optional<HotpatchState> record;
    std::string first_line;
    // The version expected in "current", "staging" and "trash" afterwards; nothing means that no
    // manifest can be read there.
    std::optional<std::string> served, in_staging, in_trash;
    bool mended = false;
  };
  const std::vector<Case> cases = {
      {"killed after the old patch went to trash", false, true, confirmed,
       "补丁安装未完成（current=缺失 applied=Some(\"1.1.1.5\")），已从 trash 恢复 1.1.1.5", "1.1.1.5", std::nullopt,
       std::nullopt},
      {"killed after the new patch moved in", true, true, confirmed,
       "补丁安装未完成（current=1.1.1.6 applied=Some(\"1.1.1.5\")），已从 trash 恢复 1.1.1.5", "1.1.1.5", "1.1.1.6",
       std::nullopt},
      {"a first install killed before its record", true, false, std::nullopt,
       "补丁安装未完成（current=1.1.1.6 applied=None），走内置资源", std::nullopt, "1.1.1.6", std::nullopt},
      {"a trash that the record does not name stays", true, true, HotpatchState{"1.1.1.4", true, 1, std::nullopt},
       "补丁安装未完成（current=1.1.1.6 applied=Some(\"1.1.1.4\")），走内置资源", std::nullopt, "1.1.1.6", "1.1.1.5",
       true},
      {"a recorded patch that is nowhere", false, false, HotpatchState{"1.1.1.5", true, 1, "1.1.1.3"},
       "补丁安装未完成（current=缺失 applied=Some(\"1.1.1.5\")），走内置资源", std::nullopt, std::nullopt,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    SetUp();
    if (c.current_new) place(root / "current", new_patch, &key_);
    if (c.trash_old) place(root / "trash", old_patch, &key_);
    if (c.record) testing::write_file(root / "state.json", serialize_state(*c.record));
    boot_decision(*t.app);
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.first_line);
    EXPECT_EQ(boot_state_snapshot(*t.app).patch_version, c.served);
    EXPECT_EQ(boot_state_snapshot(*t.app).active, c.served.has_value());
    // With no record on disk, the state afterwards equals a default one.
    HotpatchState expected = c.record.value_or(HotpatchState{});
    if (c.mended) {
      EXPECT_EQ(lines[1], fmt::format("state.json 已更正：applied=Some(\"{}\") 不在磁盘上，改为 None",
                                      *expected.applied_version));
      expected = HotpatchState{std::nullopt, false, 0, expected.banned_patch_version};  // the ban stays
    }
    EXPECT_EQ(read_state(root), expected);
    auto version_in = [&](const char* dir) -> std::optional<std::string> {
      auto manifest = read_patch_manifest(root / dir);
      return manifest ? std::optional(manifest->version) : std::nullopt;
    };
    EXPECT_EQ(version_in("current"), c.served);
    EXPECT_EQ(version_in("staging"), c.in_staging);
    EXPECT_EQ(version_in("trash"), c.in_trash);
    // Recovery moves folders between the install's own places; an unrecorded patch is not treated
    // as a faulty one.
    EXPECT_FALSE(fs::exists(root / "quarantine"));
  }
}

TEST_F(BootDecision, APatchThatTheRecordNamesNeedsNoRecovery) {
  install(testing::sample_patch("1.1.1.6"), &key_);
  place(root / "trash", testing::sample_patch("1.1.1.5"), &key_);  // a removal of trash cut short
  boot_decision(*t.app);
  EXPECT_TRUE(log_lines()[0].starts_with("启动判定：active=true")) << log_lines()[0];
  EXPECT_EQ(boot_state_snapshot(*t.app).patch_version, "1.1.1.6");
}

TEST_F(BootDecision, AMinimumShellAboveTheShellKeepsThePatchUnserved) {
  auto patch = testing::sample_patch("1.1.1.5");
  // Set before install(), because the manifest and its signature are both made from this patch.
  patch.min_shell = "1.2.0";
  install(patch, &key_);
  boot_decision(*t.app);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "补丁 1.1.1.5 门槛不满足（壳 1.1.1 < minShell 1.2.0），走内置资源",
                             "启动判定：active=false current=true applied=Some(\"1.1.1.5\") banned=None pending=true 壳=1.1.1",
                         }));
  // Unlike a patch that is too old, this one stays in "current" and in the record; it is merely
  // not active.
  EXPECT_TRUE(fs::exists(root / "current/index.html"));
  EXPECT_FALSE(boot_state_snapshot(*t.app).active);
}

TEST_F(BootDecision, AFailedStateWriteIsLoggedAndTheDecisionStands) {
  install(testing::sample_patch("1.1.1.5"), &key_);
  // A folder under the temporary file's name makes the state write fail, without any change to
  // file permissions.
  fs::create_directories(root / "state.json.tmp");
  boot_decision(*t.app);
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "state.json 写入失败（忽略，功能降级）");
  EXPECT_TRUE(boot_state_snapshot(*t.app).active);
}

TEST_F(BootDecision, AServedPatchWithNoMatchingWindowSaysSo) {
  install(testing::sample_patch("1.1.1.5"), &key_);
  // Moves the windows off the app's own page, so the redirect finds no address it recognises
  // although the patch is active.
  for (std::string label : {"main", "settings", "users"}) ASSERT_TRUE(t.app->window(label)->navigate("about:blank"));
  boot_decision(*t.app);
  auto lines = log_lines();
  EXPECT_EQ(lines.back(), "active 但无窗口完成导航（窗口尚未就绪或 URL 不匹配）");
  // The decision line is at index 0 and the windows follow from index 1, with main first; the
  // summary is logged last.
  EXPECT_EQ(lines[1], "窗口 main 未匹配重定向（url=about:blank）");
}

}  // namespace
}  // namespace quillmere::hotpatch
