// The application commands through the dispatcher: the URL and path checks with their exact refusals, the
// opener started with one argument and no shell (a stub `xdg-open` on PATH records its argv), launch at
// login through the XDG autostart entry, the report-preview event, the host name and quitting.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "shell/app_commands.hpp"
#include "taskdata/db_location.hpp"
#include "shell/open_path.hpp"
#include "taskdata/sync_lock.hpp"
#include "config/permissions.hpp"
#include "framework/autostart.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace ac = quillmere::shell::app_commands;
namespace cmd = quillmere::taskdata;
namespace inv = quillmere::dispatch;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Sets or, given nullopt, removes an environment variable for one scope. The destructor puts the
// former state back, also when a failed ASSERT leaves the test early. The environment belongs to
// the whole process, so a leftover value would reach later tests.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may become invalid at the next
    // setenv. An unset variable stays nullopt, distinct from one set to the empty string.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// Binary and unformatted, so NUL bytes and line ends come through unchanged. A file that can't be
// opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// PATH holds only a directory whose `xdg-open` writes its arguments, NUL-separated, to one file per run.
class XdgStub {
 public:
  explicit XdgStub(const fs::path& root) : bin_(root / "stub-bin"), records_(root / "xdg-records") {
    fs::create_directories(bin_);
    fs::create_directories(records_);
    const fs::path script = bin_ / "xdg-open";
    // The script resets its own PATH because the inherited one holds only the stub, and mv must
    // still be found. It writes the argument count and then each argument followed by NUL under a
    // temporary name, and renames the finished file, so a reader never sees half a record. $$ is
    // the process id, which keeps simultaneous runs apart. The unnamed stream closes at the end of
    // this statement, before the script can be started.
    std::ofstream(script) << "#!/bin/sh\n"
                             "PATH=/usr/bin:/bin\n"
                             "tmp=\"$QM_XDG_RECORDS/.tmp.$$\"\n"
                             "printf '%s\\n' \"$#\" > \"$tmp\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$tmp\"; done\n"
                             "mv \"$tmp\" \"$QM_XDG_RECORDS/run.$$\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // PATH is replaced, not extended, so a real xdg-open on the machine can't be started by
    // mistake.
    path_.emplace("PATH", bin_.string());
    records_env_.emplace("QM_XDG_RECORDS", records_.string());
  }

  // The argument lists of the runs so far, waiting up to `timeout` for at least `count` of them.
  std::vector<std::vector<std::string>> runs(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    // The steady clock keeps the wait independent of changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rebuilt from the folder on every pass, so a record seen twice is not counted twice.
      std::vector<std::vector<std::string>> out;
      for (const auto& entry : fs::directory_iterator(records_)) {
        // Skips records still being written, which have the .tmp prefix until they are renamed.
        if (!entry.path().filename().string().starts_with("run.")) continue;
        std::string text = slurp(entry.path());
        auto nl = text.find('\n');
        std::size_t argc = std::stoul(text.substr(0, nl));
        std::vector<std::string> args;
        std::size_t i = nl + 1;
        while (i < text.size()) {
          auto end = text.find('\0', i);
          args.push_back(text.substr(i, end - i));
          i = end + 1;
        }
        // The count the shell saw is checked against the arguments split out here.
        EXPECT_EQ(args.size(), argc);
        out.push_back(std::move(args));
      }
      // On timeout this returns fewer runs than asked for, so callers check the size before
      // indexing. The order is that of the directory listing, not of the starts.
      if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(10ms);  // waiting for another process, not for a schedule
    }
  }

 private:
  fs::path bin_, records_;
  // Optional because the variables are set only once the folders and the script exist.
  std::optional<EnvGuard> path_, records_env_;
};

// A headless app with the program's invoke handler, the autostart facility and the permission
// sets. Commands can be sent as either of two windows, which matters where the permissions differ
// between them.
class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    qf::Builder builder;
    builder.invoke_handler(quillmere::shell::invoke_handler);
    // This argument ends up after the program's path in the Exec line that the autostart test
    // looks for.
    builder.plugin("autostart", qf::autostart::facility({"--autostart"}));
    t_ = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    ASSERT_TRUE(t_.app);
    quillmere::config::permissions::install(*t_.app);
    ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window("main")).has_value());
    ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window("dynamic-island")).has_value());
  }

  quillmere::Result<json> call(const std::string& command, json args = json::object(), const std::string& label = "main") {
    return t_.backend->call(label, command, std::move(args));
  }
  // Returns the refusal text. A call that unexpectedly succeeds gives "<answered ...>" instead,
  // which matches no expected refusal and shows the answer in the failure message.
  std::string error_of(const std::string& command, json args) {
    auto r = call(command, std::move(args));
    if (r) return "<answered " + r->dump() + ">";
    return r.error();
  }

  // Declared first and so destroyed last: the temporary home outlives the app that uses it.
  quillmere::testing::TempHome home_;
  quillmere::testing::TestApp t_;
};

TEST_F(AppCommands, VersionAndTestMode) {
  EXPECT_EQ(call("get_app_version"), json("1.1.1"));
  {
    EnvGuard e2e("QUILLMERE_E2E", "1");
    EXPECT_EQ(call("is_e2e_mode_command"), json(true));
  }
  // Only the exact text "1" turns the mode on; other spellings of true, a padded 1 and an empty
  // value leave it off.
  for (const char* value : {"true", "01", "1 ", ""}) {
    EnvGuard e2e("QUILLMERE_E2E", std::string(value));
    EXPECT_EQ(call("is_e2e_mode_command"), json(false)) << value;
  }
}

TEST(DeviceHostname, BlankOrInvalidNamesAreUnknown) {
  // Blank includes Unicode spaces such as U+3000 and U+00A0. Invalid UTF-8 discards the whole
  // name, even when it begins with valid text, as in "ok" followed by an overlong NUL. A name with
  // any visible text is answered untrimmed: " host " keeps both spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Unknown"},          {"   ", "Unknown"},        {"\t\n", "Unknown"},
      {"\u3000\u00a0", "Unknown"}, {"\xff\xfe", "Unknown"}, {"ok\xc0\x80", "Unknown"},
      {" host ", " host "},     {"羽澜-pc", "羽澜-pc"},      {"a\u3000", "a\u3000"},
  };
  for (const auto& [name, answer] : cases) EXPECT_EQ(ac::hostname_answer(name), answer) << name;
  struct utsname info{};
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(ac::get_device_hostname(), ac::hostname_answer(info.nodename));
}

TEST_F(AppCommands, RefusedUrlsStartNothing) {
  // With no opener on PATH, any attempt to start one would answer "打开链接失败".
  EnvGuard path("PATH", (home_.root() / "empty-bin").string());
  const char* refused[] = {"https://",           "https://?x",           "http:///path",    "mailto:x",
                           "ftp://example.com",  "https://a b.com/",      "https://a.com/\tx", "https://a.com/\u3000",
                           "https://a.com/\x7f", "https://a.com/\u2028", "http:/a.com",     "javascript:alert(1)",
                           " https://a.com",     "https://a.com/\u0085", "http://#frag",    "HTTPS:/x"};
  for (const char* url : refused) EXPECT_EQ(error_of("open_external_url", {{"url", url}}), ac::kBadUrl) << url;
  // The counter-check: the scheme is matched without regard to case, so this URL passes and fails
  // only at starting the opener. It shows that a refused URL that did reach the opener would be
  // noticed.
  EXPECT_TRUE(error_of("open_external_url", {{"url", "HTTPS://Example.com"}}).starts_with("打开链接失败: "));
}

TEST_F(AppCommands, UrlsGoToTheOpenerUnchangedAsOneArgument) {
  XdgStub stub(home_.root());
  // Full of characters a shell would act on. ${IFS} takes the place of a space, because a URL with
  // a real space is refused before it reaches the opener.
  const std::string url = "HTTPS://Example.COM/Path?q=1&x=$(touch${IFS}pwned);rm${IFS}'a'|\"b\"#frag";
  EXPECT_EQ(call("open_external_url", {{"url", url}}), json(nullptr));
  // The command can answer before the opener has written its record, so the test waits for it.
  auto runs = stub.runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], std::vector<std::string>{url});
  EXPECT_FALSE(fs::exists(home_.root() / "pwned"));
}

TEST_F(AppCommands, OpenPathRefusals) {
  EnvGuard path("PATH", (home_.root() / "empty-bin").string());
  const fs::path dir = home_.root() / "files";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "launch.desktop") << "[Desktop Entry]\n";
  std::ofstream(dir / "script.sh") << "echo\n";
  // The links have harmless names: one ends in .txt, the other has no extension. Only the targets
  // they resolve to are of a blocked kind.
  fs::create_symlink(dir / "launch.desktop", dir / "notes.txt");
  fs::create_symlink(dir / "script.sh", dir / "sub" / "readme");
  const std::string d = dir.string();

  const std::string blocked = "不允许打开可执行或脚本类文件";
  // The rows also fix the order of the checks. A relative path is refused as relative even if it
  // ends in .exe; ".." is refused before the file is looked for; a blocked extension is reported
  // even if nothing exists there; only then comes the missing file. The extension is compared
  // without regard to case.
  const std::pair<std::string, std::string> cases[] = {
      {"", "路径必须为绝对路径: "},
      {"docs/file.pdf", "路径必须为绝对路径: docs/file.pdf"},
      {"docs/run.exe", "路径必须为绝对路径: docs/run.exe"},
      {"/home/u/../etc/passwd", "路径包含非法的上级目录成分（..）: /home/u/../etc/passwd"},
      {"/home/u/Setup.EXE", blocked},  // refused before the existence check
      {"/tmp/run.exe/", blocked},      // the last component is run.exe
      {"/home/u/a.tar.gz", "文件不存在: /home/u/a.tar.gz"},
      {d + "/missing.pdf", "文件不存在: " + d + "/missing.pdf"},
      {d + "/launch.desktop", blocked},
      {d + "/Script.SH", blocked},
      {d + "/notes.txt", blocked},    // a link to a launcher
      {d + "/sub/readme", blocked},   // a link without an extension to a script
      {d + "//sub/./readme", blocked},
  };
  for (const auto& [p, expected] : cases) EXPECT_EQ(error_of("open_path", {{"path", p}}), expected) << p;

  // Nothing exists under /nowhere, so the refusal must come from the name alone, for each
  // extension in the list.
  for (auto ext : quillmere::shell::BLOCKED_OPEN_EXTENSIONS)
    EXPECT_EQ(error_of("open_path", {{"path", fmt::format("/nowhere/file.{}", ext)}}), blocked) << ext;
  for (auto ext : quillmere::shell::BLOCKED_LINUX_OPEN_EXTENSIONS)
    EXPECT_EQ(error_of("open_path", {{"path", fmt::format("/nowhere/FILE.{}", ext)}}), blocked) << ext;
}

TEST(OpenPathExtension, LastComponentAfterTheLastPoint) {
  // A leading point alone makes no extension, so ".bashrc" has none, while "..hidden.Sh" has "sh".
  // "file." has an empty extension, which differs from none. Points in folder names don't count,
  // and the result is in lower case.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/home/u/.bashrc", std::nullopt}, {"/home/u/a.tar.GZ", "gz"},   {"/home/u/noext", std::nullopt},
      {"/a.b/c", std::nullopt},          {"/x/file.", ""},             {"/x/..hidden.Sh", "sh"},
      {"/", std::nullopt},               {"/x/Setup.EXE", "exe"},
  };
  for (const auto& [p, ext] : cases) EXPECT_EQ(quillmere::shell::path_extension(p), ext) << p;
}

TEST_F(AppCommands, OpenPathHandsThePathAsReceived) {
  XdgStub stub(home_.root());
  const fs::path dir = home_.root() / "docs";
  fs::create_directories(dir);
  std::ofstream(dir / "file.pdf") << "%PDF";
  std::ofstream(dir / ".bashrc") << "x";
  std::ofstream(dir / "a.tar.gz") << "x";
  // The first path has "/./", a double slash and a trailing slash, and the opener must get exactly
  // that text, not a tidied form. The others show that a dot file, an archive, a folder and the
  // root are allowed.
  const std::vector<std::string> paths = {home_.root().string() + "/./docs//file.pdf/", (dir / ".bashrc").string(),
                                          (dir / "a.tar.gz").string(), dir.string(), "/"};
  for (const auto& p : paths) EXPECT_EQ(call("open_path", {{"path", p}}), json(nullptr)) << p;
  auto runs = stub.runs(paths.size());
  ASSERT_EQ(runs.size(), paths.size());
  // The openers are separate processes and their records come in no fixed order, so the paths are
  // compared as a multiset, which still notices one opened twice or not at all.
  std::multiset<std::string> got, want(paths.begin(), paths.end());
  for (const auto& run : runs) {
    ASSERT_EQ(run.size(), 1u);
    got.insert(run[0]);
  }
  EXPECT_EQ(got, want);
}

TEST_F(AppCommands, OpenLogsFolderCreatesAndShowsIt) {
  XdgStub stub(home_.root());
  // The folder doesn't exist yet in the fresh home, so the check below shows that the command made
  // it.
  const fs::path logs = home_.root() / ".local/share/com.quillmere.app/logs";
  EXPECT_EQ(call("open_logs_folder"), json(nullptr));
  EXPECT_TRUE(fs::is_directory(logs));
  auto runs = stub.runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], std::vector<std::string>{logs.string()});

  fs::remove_all(logs);
  // With a file where the folder belongs, the folder can't be created, and the command still
  // answers null, not an error.
  std::ofstream(logs) << "a file in the way";
  EXPECT_EQ(call("open_logs_folder"), json(nullptr));
}

TEST_F(AppCommands, AutostartRoundTripOnTheXdgEntry) {
  const fs::path entry = home_.root() / ".config/autostart/com.quillmere.app.desktop";
  EXPECT_EQ(call("is_autostart_enabled"), json(false));
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", true}}), json(nullptr));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(call("is_autostart_enabled"), json(true));

  std::string text = slurp(entry);
  // The entry must start the running program, which in this test is the test binary itself.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=羽澜 Quillmere\n"), std::string::npos) << text;
  // The path goes through exec_argument because a build folder with a space or a percent sign
  // would be written quoted or escaped. The line breaks on both sides make the search match a
  // whole line.
  EXPECT_NE(text.find("\nExec=" + *qf::autostart::exec_argument(exe) + " --autostart\n"), std::string::npos) << text;

  // Enabling twice keeps one entry; disabling removes it; disabling again is no error.
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", true}}), json(nullptr));
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", false}}), json(nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("is_autostart_enabled"), json(false));
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", false}}), json(nullptr));

  // An entry the desktop turned off counts as disabled.
  fs::create_directories(entry.parent_path());
  // The file is there, so a check for its existence alone would wrongly answer true; Hidden=true
  // must be read from its content.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nHidden=true\n";
  EXPECT_EQ(call("is_autostart_enabled"), json(false));

  // A string is not converted to a boolean; the refusal names the offending argument.
  EXPECT_NE(error_of("set_autostart_enabled", {{"enabled", "yes"}}).find("`enabled`"), std::string::npos);
}

TEST_F(AppCommands, AutostartFacilityCommandsFollowThePermissionSets) {
  const fs::path entry = home_.root() / ".config/autostart/com.quillmere.app.desktop";
  EXPECT_EQ(call("plugin:autostart|enable"), json(nullptr));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled"), json(true));
  // The same command is refused for this window and allowed for main further down. The entry must
  // survive the refused call.
  auto refused = call("plugin:autostart|disable", json::object(), "dynamic-island");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command plugin:autostart|disable not allowed by ACL");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(call("plugin:autostart|disable"), json(nullptr));
  EXPECT_FALSE(fs::exists(entry));
}

TEST(AutostartEntry, ExecArgumentsAreQuotedForTheDesktopEntry) {
  // Two layers of escaping apply. For a$b the quoting puts a backslash before the dollar sign, and
  // the desktop file's string rules double that backslash, so two are written; a single backslash
  // in the path becomes four. A percent sign is doubled, because it starts a field code in Exec,
  // but needs no quotes. An empty argument must be written as a pair of quotes or it would vanish.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/quillmere", "/usr/bin/quillmere"},
      {"--autostart", "--autostart"},
      {"/opt/My App/quillmere", "\"/opt/My App/quillmere\""},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/50%", "/opt/50%%"},
      {"", "\"\""},
  };
  for (const auto& [arg, written] : cases) EXPECT_EQ(qf::autostart::exec_argument(arg), written) << arg;
  // A line break would end the Exec line and turn the rest into a key of its own, so such an
  // argument has no written form.
  EXPECT_FALSE(qf::autostart::exec_argument("/opt/a\nExec=evil").has_value());
  EXPECT_FALSE(qf::autostart::exec_argument("/opt/a\rb").has_value());
}

TEST(AutostartEntry, RelativeConfigHomeFallsBackToTheHomeDirectory) {
  quillmere::testing::TempHome home;
  // The XDG base directory rules call for absolute paths, so a relative value is ignored. The
  // guard is declared after the home and is therefore undone first.
  EnvGuard config("XDG_CONFIG_HOME", "relative/config");
  qf::autostart::AutoLaunch launcher("com.quillmere.app", "羽澜 Quillmere", "/usr/bin/quillmere", {"--autostart"});
  EXPECT_EQ(launcher.entry_path(), home.root() / ".config/autostart/com.quillmere.app.desktop");
  ASSERT_TRUE(launcher.enable().has_value());
  EXPECT_EQ(launcher.is_enabled(), true);
  EXPECT_NE(slurp(home.root() / ".config/autostart/com.quillmere.app.desktop").find("\nExec=/usr/bin/quillmere --autostart\n"),
            std::string::npos);
}

// A kill inside enable leaves "<id>.desktop.tmp": disable removes it with the entry; only that name,
// and only as a file (a link or folder there, or another program's temporary, stays).
TEST(AutostartEntry, DisableRemovesTheTemporaryAKillLeftAndNothingElse) {
  quillmere::testing::TempHome home;
  EnvGuard config("XDG_CONFIG_HOME", (home.root() / ".config").c_str());
  const fs::path dir = home.root() / ".config/autostart";
  fs::create_directories(dir / "com.quillmere.other.desktop.tmp");
  qf::autostart::AutoLaunch launcher("com.quillmere.app", "羽澜 Quillmere", "/usr/bin/quillmere", {"--autostart"});
  qf::autostart::AutoLaunch linked("com.quillmere.linked", "羽澜 Quillmere", "/usr/bin/quillmere", {"--autostart"});
  ASSERT_TRUE(launcher.enable().has_value());
  // Planted after enable, which uses this name itself while writing the entry.
  std::ofstream(dir / "com.quillmere.app.desktop.tmp") << "[Desktop Entry]\nType=Appl";
  std::ofstream(dir / "com.quillmere.app.desktop.tmp2") << "not ours";
  std::ofstream(dir / "target") << "the link's target";
  fs::create_symlink(dir / "target", dir / "com.quillmere.linked.desktop.tmp");
  ASSERT_TRUE(launcher.disable().has_value());
  // This launcher was never enabled, so disable has no entry to remove and must still succeed,
  // leaving the link at its temporary name and the link's target untouched.
  ASSERT_TRUE(linked.disable().has_value());
  EXPECT_FALSE(fs::exists(dir / "com.quillmere.app.desktop"));
  EXPECT_FALSE(fs::exists(dir / "com.quillmere.app.desktop.tmp"));
  EXPECT_TRUE(fs::exists(dir / "com.quillmere.app.desktop.tmp2"));
  EXPECT_TRUE(fs::is_symlink(dir / "com.quillmere.linked.desktop.tmp"));
  EXPECT_EQ(slurp(dir / "target"), "the link's target");
  EXPECT_TRUE(fs::is_directory(dir / "com.quillmere.other.desktop.tmp"));
}

TEST_F(AppCommands, ReportPreviewIsAnnouncedToEveryWindow) {
  std::vector<json> heard;
  t_.app->listen("open-report-preview", [&](const json& payload) { heard.push_back(payload); });
  ASSERT_EQ(call("plugin:event|listen", {{"event", "open-report-preview"}}).has_value(), true);
  // Times in milliseconds taken on both sides of the calls bound the date that each payload may
  // carry.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(call("send_report_now", {{"reportType", "weekly"}}), json(nullptr));
  // An empty report type is passed on as it is, neither refused nor replaced.
  EXPECT_EQ(call("send_report_now", {{"reportType", ""}}), json(nullptr));
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // The events are checked only after the loop has been pumped.
  t_.backend->pump();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0]["type"], "weekly");
  EXPECT_EQ(heard[1]["type"], "");
  for (const auto& p : heard) {
    ASSERT_TRUE(p["date"].is_number_integer());
    EXPECT_GE(p["date"].get<std::int64_t>(), before);
    EXPECT_LE(p["date"].get<std::int64_t>(), after);
    EXPECT_EQ(p.size(), 2u);
  }
  auto* main = t_.backend->find("main");
  ASSERT_EQ(main->events.size(), 2u);
  EXPECT_EQ(main->events[0].event, "open-report-preview");
  // The window's page and the listener inside the app must receive the same payload.
  EXPECT_EQ(main->events[0].payload, heard[0]);
}

TEST_F(AppCommands, QuitAppAsksTheLoopToEndWithZero) {
  ::testing::internal::CaptureStderr();
  // The command answers normally; the request to end takes effect when the loop is pumped below.
  // With no foreign lock to report, nothing is printed.
  EXPECT_EQ(call("quit_app"), json(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  t_.backend->pump();
  EXPECT_EQ(t_.backend->quit_code, 0);
}

TEST_F(AppCommands, QuitAppEndsEvenWhenAnotherDeviceHoldsTheSyncLock) {
  auto dir = cmd::resolve_db_directory(*t_.app);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // The test places the lock file itself, so the folder has to exist first.
  fs::create_directories(*dir);
  const fs::path lock = *dir / cmd::kSyncLockFile;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The lock carries another device's id and the current time, so it is a fresh lock this device
  // doesn't own.
  ASSERT_TRUE(cmd::create_sync_lock_file(lock, "device-elsewhere", now.count()).has_value());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("quit_app"), json(nullptr));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[quit] 退出时释放同步锁失败: ")) << err;
  t_.backend->pump();
  EXPECT_EQ(t_.backend->quit_code, 0);
  // The failed release is only reported: quitting still ends with 0, and the other device's lock
  // stays in place.
  EXPECT_TRUE(fs::exists(lock));
}

}  // namespace
