// The framework facilities our front end calls, through the permission gate on the headless backend: the
// file system within its scopes (links that lead out are refused), HTTP against a real loopback server,
// dialogs answered later by the "user", window operations and the windows the front end may open, and
// process exit and restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/permissions.hpp"
#include "framework/core_commands.hpp"
#include "framework/dialog.hpp"
#include "framework/fs.hpp"
#include "framework/http.hpp"
#include "framework/origins.hpp"
#include "framework/process.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace perm = quillmere::config::permissions;
namespace fs = std::filesystem;
using nlohmann::json;
using quillmere::testing::HttpReply;
using quillmere::testing::HttpRequest;

namespace {

// Binary mode keeps the bytes exactly as stored. There is no open check: a file that cannot be
// opened reads as an empty string, so callers compare with the full expected text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture for each TEST_F, so windows, files and recorded dialogs do not
// carry over from one test to the next.
class PageFacilities : public ::testing::Test {
 protected:
  // The window, webview and app commands that later tests call are not among the plugins
  // registered here. The builder is moved into the test app, so plugins have to be added before
  // that line.
  void SetUp() override {
    qf::Builder builder;
    builder.plugin("dialog", qf::dialog::facility());
    // The facility is handed its path check as a function, so the scope decision stays in the
    // permissions code. The HTTP facility gets its URL check the same way.
    builder.plugin("fs", qf::fs::facility(perm::check_fs_call));
    builder.plugin("process", qf::process::facility());
    builder.plugin("http", qf::http::facility(perm::check_http_call));
    t_ = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the dereferences of
    // `t_.app` below and in the tests never meet a null app.
    ASSERT_TRUE(t_.app);
    perm::install(*t_.app);
    // Permissions go by window label. The tests send the same command from different labels and
    // expect different answers, so these four windows have to exist before any call.
    for (auto label : {"main", "dynamic-island", "agent-pet", "tray-menu"})
      ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window(label)).has_value());
    // This is the directory that `baseDir` "AppData" resolves to. It is created up front because
    // several tests write into it with plain streams, which do not make missing parent folders.
    data_ = home_.root() / ".local/share/com.quillmere.app";
    fs::create_directories(data_);
  }

  // Sends a command as if the page in window `label` had made it and returns the answer or the
  // error text. It comes back only once there is an answer, so a test that needs a "user" reaction
  // has to post it beforehand.
  quillmere::Result<json> call(const std::string& command, json args = json::object(), const std::string& label = "main") {
    return t_.backend->call(label, command, std::move(args));
  }
  // A call that unexpectedly succeeds becomes "<answered ...>" instead of an access to an error
  // that is not there. The comparison then fails and shows what the command returned.
  std::string error_of(const std::string& command, json args, const std::string& label = "main") {
    auto r = call(command, std::move(args), label);
    if (r) return "<answered " + r->dump() + ">";
    return r.error();
  }

  // Declared before `t_` on purpose of lifetime: members are destroyed in reverse order, so the
  // app goes first and its home directory after it.
  quillmere::testing::TempHome home_;
  quillmere::testing::TestApp t_;
  fs::path data_;
};

// ---- file system ----------------------------------------------------------------------------------

TEST_F(PageFacilities, FilesInsideTheScopeRoundTrip) {
  // The folder does not exist yet. The mkdir call makes it, and the writes after it depend on
  // that.
  const fs::path dir = data_ / "notes";
  EXPECT_EQ(call("plugin:fs|mkdir", {{"path", dir.string()}, {"options", {{"recursive", true}}}}), json(nullptr));
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", (dir / "a.txt").string()}, {"data", "羽澜\nline"}}),
            json(nullptr));
  // The relative path with `baseDir` names the same file as the absolute path above. With `append`
  // the "+" lands behind the existing text, so the next read ends in "line+"; without it the file
  // would hold "+" alone.
  EXPECT_EQ(call("plugin:fs|write_text_file",
                 {{"path", "notes/a.txt"}, {"data", "+"}, {"options", {{"baseDir", "AppData"}, {"append", true}}}}),
            json(nullptr));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", (dir / "a.txt").string()}}), json("羽澜\nline+"));
  // Binary data travels as an array of numbers. 0, 255 and 10 would expose a stop at the null
  // byte, a signed conversion or a newline translation.
  EXPECT_EQ(call("plugin:fs|write_file", {{"path", (dir / "b.bin").string()}, {"data", {0, 255, 10}}}), json(nullptr));
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", (dir / "b.bin").string()}}), json({0, 255, 10}));
  EXPECT_EQ(call("plugin:fs|exists", {{"path", (dir / "b.bin").string()}}), json(true));
  // Inside the scope a missing file is an ordinary `false`. Outside it the same command is an
  // error, as the next test shows.
  EXPECT_EQ(call("plugin:fs|exists", {{"path", (dir / "none").string()}}), json(false));

  auto stat = call("plugin:fs|stat", {{"path", (dir / "b.bin").string()}});
  ASSERT_TRUE(stat.has_value()) << stat.error();
  EXPECT_EQ((*stat)["size"], 3);
  EXPECT_EQ((*stat)["isFile"], true);
  EXPECT_EQ((*stat)["isDirectory"], false);

  // The copy leaves b.bin in place, while the rename takes c.bin away. That is why the listing
  // below holds b.bin and d.bin but no c.bin.
  EXPECT_EQ(call("plugin:fs|copy_file", {{"fromPath", (dir / "b.bin").string()}, {"toPath", (dir / "c.bin").string()}}),
            json(nullptr));
  EXPECT_EQ(call("plugin:fs|rename", {{"oldPath", (dir / "c.bin").string()}, {"newPath", (dir / "d.bin").string()}}),
            json(nullptr));
  auto listing = call("plugin:fs|read_dir", {{"path", dir.string()}});
  ASSERT_TRUE(listing.has_value()) << listing.error();
  std::vector<std::string> names;
  for (const auto& e : *listing) names.push_back(e["name"]);
  // The names are compared unsorted, so this also requires `read_dir` to answer in name order,
  // which a raw directory iterator does not promise.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin", "d.bin"}));

  // The folder still holds three files, so the removal needs `recursive`.
  EXPECT_EQ(call("plugin:fs|remove", {{"path", dir.string()}, {"options", {{"recursive", true}}}}), json(nullptr));
  EXPECT_FALSE(fs::exists(dir));
  // The path is still within the scope, so the call gets past the gate and fails on opening the
  // file. The text is therefore "failed to open" and not "forbidden path".
  EXPECT_NE(error_of("plugin:fs|read_text_file", {{"path", (dir / "a.txt").string()}}).find("failed to open"),
            std::string::npos);
}

TEST_F(PageFacilities, PathsOutsideTheScopeAreRefusedAndUntouched) {
  // A sibling of the data tree under the same temporary home, so the test touches nothing of the
  // real user's.
  const fs::path outside = home_.root() / "private";
  fs::create_directories(outside);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // first call.
  std::ofstream(outside / "secret.txt") << "secret";
  // Links inside the data directory that lead out of it.
  fs::create_directory_symlink(outside, data_ / "escape");
  // Two kinds of link are needed: `escape` leads out in the middle of a path, this one at its last
  // component.
  fs::create_symlink(outside / "secret.txt", data_ / "secret-link.txt");
  fs::create_directories(data_ / "cookies");
  // The nested folder gives the refused rename of `storage` something to lose; its presence is
  // checked at the end.
  fs::create_directories(data_ / "storage" / "origin");
  // Exists so that the attempt to move the whole data directory to `moved` below has a real parent
  // folder to land in.
  const fs::path config = home_.root() / ".config/com.quillmere.app";
  fs::create_directories(config);

  // The message repeats the path as the page wrote it, not where it leads: a read through `escape`
  // is reported as ".../escape/secret.txt", not ".../private/secret.txt".
  auto forbidden = [&](const fs::path& p) { return fmt::format("forbidden path: {}", p.string()); };
  const fs::path through_dir = data_ / "escape" / "secret.txt";
  const fs::path through_file = data_ / "secret-link.txt";
  // `expected` is the complete error. For commands with two paths it also fixes which of the two
  // was refused.
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // Some rows are less obvious. The path with ".." would come back to the data directory and is
  // refused all the same. The source `x` does not exist, yet the error names the target outside,
  // so the scope is checked before the copy starts. A relative path without `baseDir` is refused,
  // and the data directory itself may be neither moved nor removed.
  const Case cases[] = {
      {"plugin:fs|read_text_file", {{"path", (outside / "secret.txt").string()}}, forbidden(outside / "secret.txt")},
      {"plugin:fs|read_text_file", {{"path", through_dir.string()}}, forbidden(through_dir)},
      {"plugin:fs|read_file", {{"path", through_file.string()}}, forbidden(through_file)},
      {"plugin:fs|write_text_file", {{"path", through_dir.string()}, {"data", "owned"}}, forbidden(through_dir)},
      {"plugin:fs|write_text_file", {{"path", (data_ / "escape" / "new.txt").string()}, {"data", "x"}},
       forbidden(data_ / "escape" / "new.txt")},
      {"plugin:fs|remove", {{"path", through_file.string()}}, forbidden(through_file)},
      {"plugin:fs|read_dir", {{"path", (data_ / "escape").string()}}, forbidden(data_ / "escape")},
      {"plugin:fs|copy_file", {{"fromPath", through_file.string()}, {"toPath", (data_ / "copy.txt").string()}},
       forbidden(through_file)},
      {"plugin:fs|copy_file", {{"fromPath", (data_ / "x").string()}, {"toPath", (outside / "x").string()}},
       forbidden(outside / "x")},
      {"plugin:fs|read_text_file", {{"path", (data_ / ".." / "com.quillmere.app" / "a").string()}},
       forbidden(data_ / ".." / "com.quillmere.app" / "a")},
      {"plugin:fs|exists", {{"path", "relative.txt"}}, forbidden("relative.txt")},
      // The web engine's own data, although the data directory is allowed.
      {"plugin:fs|read_dir", {{"path", (data_ / "cookies").string()}}, forbidden(data_ / "cookies")},
      {"plugin:fs|read_dir", {{"path", (data_ / "storage").string()}}, forbidden(data_ / "storage")},
      {"plugin:fs|rename", {{"oldPath", (data_ / "storage").string()}, {"newPath", (data_ / "mine").string()}},
       forbidden(data_ / "storage")},
      {"plugin:fs|rename", {{"oldPath", data_.string()}, {"newPath", (config / "moved").string()}}, forbidden(data_)},
      {"plugin:fs|remove", {{"path", data_.string()}, {"options", {{"recursive", true}}}}, forbidden(data_)},
  };
  // The arguments go into the failure message because many rows share a command.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  // The error text alone would not reveal a command that acted first and refused afterwards, so
  // the disk is checked as well.
  EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  // Removing a link deletes the link and leaves its target, so the intact secret.txt proves
  // nothing here; the link itself has to be looked at.
  EXPECT_TRUE(fs::is_symlink(through_file));
  EXPECT_FALSE(fs::exists(data_ / "copy.txt"));
  EXPECT_TRUE(fs::is_directory(data_ / "storage" / "origin"));

  // A link that stays inside the scope is followed.
  std::ofstream(data_ / "inner.txt") << "inner";
  // Shows that the decision rests on where a link ends and that links are not refused as such.
  fs::create_symlink(data_ / "inner.txt", data_ / "inner-link.txt");
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", (data_ / "inner-link.txt").string()}}), json("inner"));
}

// The shop windows' profiles hold their logins (the cookie jar): no page operation reaches them, the
// folders included, and moving or removing a folder that holds them is refused too.
TEST_F(PageFacilities, TheShopProfilesAreDeniedToEveryPageOperation) {
  // `root` is an ordinary folder of the page's that happens to contain two denied ones. The cases
  // below depend on that difference.
  const fs::path root = data_ / "price-monitor";
  const fs::path jd = root / "jd-profile";
  const fs::path tb = root / "tb-profile";
  const fs::path jar = jd / "cookies";
  fs::create_directories(jd / "storage");
  fs::create_directories(tb);
  std::ofstream(jar) << "thor=secret";
  std::ofstream(tb / "cookies") << "cookie2=secret";
  std::ofstream(data_ / "mine.txt") << "mine";
  // An alias outside `price-monitor`, so a check that only compared the written path with the
  // denied folders would miss it.
  fs::create_directory_symlink(jd, data_ / "jd-alias");
  // Takes a snapshot of paths and file contents together, so an added, missing or altered file
  // changes the result. Directory iteration has no fixed order, hence the sort.
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out.push_back(e.path().string());
      if (e.is_regular_file()) out.push_back(slurp(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Has to come after the last setup write under `root` and before the first call, or the
  // comparison after the loop would blame a command for the test's own changes.
  const auto before = listing();

  const auto s = [](const fs::path& p) { return p.string(); };
  const auto recursive = json{{"recursive", true}};
  // Here `command` is the bare name, and the loop adds the "plugin:fs|" prefix. `refused` is the
  // path the error must name, which for copies and renames may be the source or the target.
  struct Case {
    std::string command;
    json args;
    fs::path refused;
  };
  // The jar appears both as source and as target, since overwriting it is refused like reading it.
  // With `baseDir` the error names the joined absolute path. `exists` gives an error rather than
  // true or false, so not even the presence of a jar is answered. `root` is refused for remove and
  // rename because the profiles would go with it.
  const Case cases[] = {
      {"read_file", {{"path", s(jar)}}, jar},
      {"read_text_file", {{"path", s(tb / "cookies")}}, tb / "cookies"},
      {"read_text_file", {{"path", "price-monitor/jd-profile/cookies"}, {"options", {{"baseDir", "AppData"}}}},
       data_ / "price-monitor/jd-profile/cookies"},
      {"read_text_file", {{"path", s(data_ / "jd-alias" / "cookies")}}, data_ / "jd-alias" / "cookies"},
      {"write_text_file", {{"path", s(jar)}, {"data", "forged"}}, jar},
      {"write_file", {{"path", s(jd / "new")}, {"data", {1}}}, jd / "new"},
      {"copy_file", {{"fromPath", s(jar)}, {"toPath", s(data_ / "stolen")}}, jar},
      {"copy_file", {{"fromPath", s(data_ / "mine.txt")}, {"toPath", s(jar)}}, jar},
      {"remove", {{"path", s(jar)}}, jar},
      {"remove", {{"path", s(jd)}, {"options", recursive}}, jd},
      {"remove", {{"path", s(root)}, {"options", recursive}}, root},
      {"rename", {{"oldPath", s(jar)}, {"newPath", s(data_ / "stolen")}}, jar},
      {"rename", {{"oldPath", s(data_ / "mine.txt")}, {"newPath", s(jar)}}, jar},
      {"rename", {{"oldPath", s(tb)}, {"newPath", s(data_ / "tb")}}, tb},
      {"rename", {{"oldPath", s(root)}, {"newPath", s(data_ / "pm")}}, root},
      {"read_dir", {{"path", s(jd)}}, jd},
      {"read_dir", {{"path", s(jd / "storage")}}, jd / "storage"},
      {"exists", {{"path", s(jar)}}, jar},
      {"exists", {{"path", s(tb)}}, tb},
      {"stat", {{"path", s(jar)}}, jar},
      {"lstat", {{"path", s(jd)}}, jd},
      {"mkdir", {{"path", s(jd / "more")}}, jd / "more"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("plugin:fs|" + c.command, c.args), fmt::format("forbidden path: {}", c.refused.string()))
        << c.command << " " << c.args.dump();
  // Equal snapshots mean that no refused write, mkdir, remove or rename left a trace under `root`.
  EXPECT_EQ(listing(), before);
  // `stolen` and mine.txt lie outside `root`, so the snapshot cannot see them and they need their
  // own checks. mine.txt was the source of a refused rename and must still be in place.
  EXPECT_FALSE(fs::exists(data_ / "stolen"));
  EXPECT_EQ(slurp(data_ / "mine.txt"), "mine");

  // The folder beside them stays the page's: its listing names the profiles but opens neither.
  std::ofstream(root / "notes.txt") << "n";
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", s(root / "notes.txt")}}), json("n"));
  // Listing is allowed on the very folder whose removal and renaming were refused above.
  EXPECT_TRUE(call("plugin:fs|read_dir", {{"path", s(root)}}).has_value());
}

TEST_F(PageFacilities, FileSystemCommandsFollowThePermissionSets) {
  // The file is within the scope that the main window reads from, so the refusals below come from
  // the calling window's label and not from the path.
  std::ofstream(data_ / "a.txt") << "a";
  for (auto label : {"dynamic-island", "agent-pet", "tray-menu"})
    EXPECT_EQ(error_of("plugin:fs|read_text_file", {{"path", (data_ / "a.txt").string()}}, label),
              "Command plugin:fs|read_text_file not allowed by ACL")
        << label;
  // From here on the main window calls. It holds the permission, so these errors come from the
  // argument checks, which name the faulty argument in backticks.
  EXPECT_NE(error_of("plugin:fs|read_text_file", json::object()).find("`path`"), std::string::npos);
  // 256 is the first number that does not fit a byte. It is rejected rather than cut down to 0.
  EXPECT_NE(error_of("plugin:fs|write_file", {{"path", (data_ / "b").string()}, {"data", {256}}}).find("`data`"),
            std::string::npos);
  // An unsupported base directory is reported by itself; the path is not tried against some
  // default folder.
  EXPECT_NE(error_of("plugin:fs|read_text_file", {{"path", "a.txt"}, {"options", {{"baseDir", "Home"}}}})
                .find("unknown base directory"),
            std::string::npos);
}

// ---- HTTP -----------------------------------------------------------------------------------------

TEST_F(PageFacilities, FetchReachesALoopbackServer) {
  // The reply echoes method, target and body, so the answer's text shows what actually reached the
  // server. The two redirects lead to an allowed page and to a file URL.
  quillmere::testing::HttpServer server([](const HttpRequest& r) {
    if (r.target == "/moved") return HttpReply::make(302, "Found", "", {{"Location", "/hello"}});
    if (r.target == "/away") return HttpReply::make(302, "Found", "", {{"Location", "file:///etc/passwd"}});
    return HttpReply::make(200, "OK", fmt::format("{} {} {}", r.method, r.target, r.body),
                           {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Test", "1"}});
  });
  const std::string base = server.base_url();
  // Headers are passed as an array of name and value pairs, and the method is given in lower case
  // on purpose.
  auto answer = call("plugin:http|fetch",
                     {{"clientConfig",
                       {{"url", base + "/hello"},
                        {"method", "post"},
                        {"headers", json::array({json::array({"X-From", "page"})})},
                        {"data", "羽澜"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["status"], 200);
  EXPECT_EQ((*answer)["statusText"], "OK");
  // "post" has arrived as "POST", and the non-ASCII body has passed through unchanged in both
  // directions.
  EXPECT_EQ((*answer)["body"], "POST /hello 羽澜");
  bool saw_header = false;
  // Searches the pairs instead of comparing the whole list, because a reply may carry further
  // headers beside the test's own.
  for (const auto& h : (*answer)["headers"]) saw_header = saw_header || (h[0] == "X-Test" && h[1] == "1");
  EXPECT_TRUE(saw_header) << answer->dump();
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The last recorded request is the one just made. Comparing with a one-element list also rules
  // out a header sent twice.
  EXPECT_EQ(requests.back().values("X-From"), std::vector<std::string>{"page"});

  auto moved = call("plugin:http|fetch", {{"clientConfig", {{"url", base + "/moved"}}}});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  // Without a `method` the request is a GET. The body is empty, so the echo format "{} {} {}"
  // leaves the trailing space after "/hello".
  EXPECT_EQ((*moved)["body"], "GET /hello ");
  // The answer gives the address reached after the redirect, not the one asked for.
  EXPECT_EQ((*moved)["url"], base + "/hello");

  // The first URL is allowed and only its redirect leads to a file, so the target of a redirect
  // has to be judged too. The next check gives the same file URL directly.
  EXPECT_FALSE(call("plugin:http|fetch", {{"clientConfig", {{"url", base + "/away"}}}}).has_value());
  EXPECT_EQ(error_of("plugin:http|fetch", {{"clientConfig", {{"url", "file:///etc/passwd"}}}}),
            "url not allowed on the configured scope: file:///etc/passwd");
  // The main window has just fetched this URL, so only the label can be the reason for the
  // refusal.
  EXPECT_EQ(error_of("plugin:http|fetch", {{"clientConfig", {{"url", base + "/hello"}}}}, "dynamic-island"),
            "Command plugin:http|fetch not allowed by ACL");
  EXPECT_NE(error_of("plugin:http|fetch", json::object()).find("`clientConfig`"), std::string::npos);
}

// ---- dialogs --------------------------------------------------------------------------------------

TEST_F(PageFacilities, FileDialogsAnswerWhenTheUserHasChosen) {
  auto* backend = t_.backend;
  // The "user" picks once the dialog is open, after the call was made.
  backend->post([backend] {
    // A failed ASSERT inside a lambda leaves only the lambda, not the test. The task is queued
    // before the call below because that call does not return until the dialog is answered.
    ASSERT_EQ(backend->file_dialogs.size(), 1u);
    backend->answer_file_dialog({"/home/u/a.db", "/home/u/b.db"});
  });
  auto picked = call("plugin:dialog|open",
                     {{"options",
                       {{"title", "选择数据库"},
                        {"multiple", true},
                        {"defaultPath", "/home/u"},
                        {"filters", json::array({{{"name", "SQLite 数据库"}, {"extensions", {"db", "sqlite"}}}})}}}});
  // With `multiple` the answer is an array. Further down, a call without it gets a plain string.
  EXPECT_EQ(picked, json({"/home/u/a.db", "/home/u/b.db"}));
  // The backend keeps answered requests, so the indices follow the order of opening: 0 is this
  // dialog, 1 the save dialog. Use this reference before the next dialog is opened, since adding
  // to the list may move its elements.
  const auto& request = backend->file_dialogs[0];
  EXPECT_EQ(request.mode, qf::FileDialogRequest::Mode::Open);
  EXPECT_EQ(request.title, "选择数据库");
  EXPECT_TRUE(request.multiple);
  // The page did not pass a parent; it is taken from the calling window.
  EXPECT_EQ(request.parent_label, "main");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "SQLite 数据库");
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"db", "sqlite"}));
  EXPECT_EQ(request.default_path, fs::path("/home/u"));

  // An empty list stands for a cancelled dialog, which the page sees as null.
  backend->post([backend] { backend->answer_file_dialog({}); });
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "/home/u/backup.db"}}}}), json(nullptr));
  EXPECT_EQ(backend->file_dialogs[1].mode, qf::FileDialogRequest::Mode::Save);

  backend->post([backend] { backend->answer_file_dialog({"/home/u/one.db"}); });
  EXPECT_EQ(call("plugin:dialog|open"), json("/home/u/one.db"));

  EXPECT_EQ(error_of("plugin:dialog|open", json::object(), "dynamic-island"),
            "Command plugin:dialog|open not allowed by ACL");
  // The text "yes" is not converted to a boolean; the error gives the nested name of the option.
  EXPECT_NE(error_of("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}).find("`options.multiple`"),
            std::string::npos);
  // Open, save and open again make three. The two refused calls before this line must not have
  // added a fourth.
  EXPECT_EQ(backend->file_dialogs.size(), 3u) << "a refused call opened a dialog";
}

TEST_F(PageFacilities, MessageDialogs) {
  auto* backend = t_.backend;
  backend->post([backend] { backend->answer_message_dialog(true); });
  // Unlike the file dialogs, this command takes its fields at the top level and not under
  // `options`.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "确定删除？"},
                                           {"title", "羽澜"},
                                           {"kind", "warning"},
                                           {"okButtonLabel", "删除"},
                                           {"cancelButtonLabel", "取消"}}),
            json(true));
  ASSERT_EQ(backend->message_dialogs.size(), 1u);
  const auto& m = backend->message_dialogs[0];
  EXPECT_EQ(m.kind, qf::MessageDialogRequest::Kind::Warning);
  EXPECT_EQ(m.message, "确定删除？");
  EXPECT_EQ(m.ok_label, "删除");
  EXPECT_EQ(m.cancel_label, std::optional<std::string>("取消"));
  backend->post([backend] { backend->answer_message_dialog(false); });
  // The message alone is enough; title, kind and button labels may be left out. The "user"
  // declines here, so the answer is false.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "x"}}), json(false));
  // No reply is queued for this call or the next, so both have to fail before a dialog opens and
  // waits.
  EXPECT_NE(error_of("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}).find("`kind`"), std::string::npos);
  EXPECT_NE(error_of("plugin:dialog|message", json::object()).find("`message`"), std::string::npos);
}

// `pick_blocking` holds its thread until the user has chosen, while the dialog needs the event
// loop to run. The test therefore calls it on a worker and pumps the loop on its own thread.
TEST_F(PageFacilities, NativeCodeWaitsForADialogOnAWorker) {
  qf::FileDialogRequest request;
  request.mode = qf::FileDialogRequest::Mode::Save;
  // The optional tells "not returned yet" apart from "returned with no paths".
  std::optional<qf::dialog::Paths> chosen;
  std::thread worker([&] { chosen = qf::dialog::pick_blocking(*t_.app, request); });
  ASSERT_TRUE(t_.backend->pump_until([&] { return t_.backend->file_dialogs.size() == 1; }));
  // Reading this without a lock works because the worker cannot assign it before the answer on the
  // next line.
  EXPECT_FALSE(chosen.has_value());
  ASSERT_TRUE(t_.backend->answer_file_dialog({"/tmp/out.db"}));
  // The join orders the worker's write before the read below.
  worker.join();
  EXPECT_EQ(chosen, qf::dialog::Paths{"/tmp/out.db"});
}

// ---- windows --------------------------------------------------------------------------------------

TEST_F(PageFacilities, WindowOperations) {
  auto* main = t_.backend->find("main");
  // Without a `label` the command acts on the calling window. The `show` call names "main"
  // outright and reaches the same window.
  EXPECT_EQ(call("plugin:window|hide"), json(nullptr));
  EXPECT_EQ(call("plugin:window|is_visible"), json(false));
  EXPECT_EQ(call("plugin:window|show", {{"label", "main"}}), json(nullptr));
  EXPECT_EQ(call("plugin:window|set_focus"), json(nullptr));
  EXPECT_EQ(call("plugin:window|start_dragging"), json(nullptr));
  // `is_visible` is missing from the record because the list holds the operations and not the
  // query.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"hide", "show", "set_focus", "start_dragging"}));

  auto* island = t_.backend->find("dynamic-island");
  EXPECT_EQ(call("plugin:window|set_ignore_cursor_events", {{"value", true}}, "dynamic-island"), json(nullptr));
  EXPECT_TRUE(island->ignore_cursor_events);
  EXPECT_EQ(call("plugin:window|set_ignore_cursor_events", {{"value", false}}, "agent-pet"), json(nullptr));
  EXPECT_EQ(call("plugin:window|start_dragging", json::object(), "agent-pet"), json(nullptr));

  // These rights differ by window: the island and the pet may ignore the cursor, the main window
  // may not. `value` is sent with each call, so a missing argument cannot be the cause of the
  // refusal.
  const std::pair<std::string, std::string> refused[] = {
      {"plugin:window|set_ignore_cursor_events", "main"},
      {"plugin:window|set_focus", "agent-pet"},
      {"plugin:window|hide", "tray-menu"},
  };
  for (const auto& [command, label] : refused)
    EXPECT_EQ(error_of(command, {{"value", true}}, label), fmt::format("Command {} not allowed by ACL", command))
        << command << " from " << label;
  // The island holds this permission, so here the argument check is what stops the call.
  EXPECT_NE(error_of("plugin:window|set_ignore_cursor_events", json::object(), "dynamic-island").find("`value`"),
            std::string::npos);
  // The main window may name another window, but it has to exist. "ops" is opened only in the next
  // test.
  EXPECT_EQ(error_of("plugin:window|show", {{"label", "ops"}}), "window not found: ops");
  EXPECT_EQ(call("plugin:app|version"), json("1.1.1"));
}

TEST_F(PageFacilities, TheFrontEndOpensItsOwnWindows) {
  json options = {{"label", "ops"},         {"title", "运维"},     {"width", 360},   {"height", 96},
                  {"decorations", false},   {"transparent", true}, {"alwaysOnTop", true},
                  {"skipTaskbar", true},    {"visible", false},    {"resizable", false}};
  EXPECT_EQ(call("plugin:webview|create_webview_window", {{"options", options}}), json(nullptr));
  // `find` gives null for an unknown label, and the lines below dereference the pointer, hence the
  // ASSERT.
  auto* ops = t_.backend->find("ops");
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->options.title, "运维");
  EXPECT_EQ(ops->options.width, 360);
  EXPECT_FALSE(ops->options.decorations);
  EXPECT_TRUE(ops->options.transparent);
  EXPECT_TRUE(ops->options.always_on_top);
  EXPECT_TRUE(ops->options.skip_taskbar);
  EXPECT_FALSE(ops->visible);
  // The engine's address is turned back into the application's form before it is checked. No `url`
  // was given, so the window shows the start page with its label in the query: "ops" becomes
  // "?window=ops".
  const std::string url = qf::origins::from_engine_url(ops->current_url);
  EXPECT_TRUE(url.ends_with("/index.html?window=ops")) << url;
  EXPECT_TRUE(qf::origins::is_own_content(url, qf::active_dev_url(t_.app->context()))) << url;

  // The same options a second time: a label can be in use only once.
  EXPECT_NE(error_of("plugin:webview|create_webview_window", {{"options", options}}).find("already exists"),
            std::string::npos);
  // The first two rows fail on the label, the last two on the address. "//evil.example/x" has no
  // scheme but still names another host, so it must not pass as a path within the application.
  const std::pair<json, std::string> refused[] = {
      {{{"label", "price-session-jd"}}, "the front end cannot open a window labelled price-session-jd"},
      {{{"label", "main"}}, "the front end cannot open a window labelled main"},
      {{{"label", "report-preview"}, {"url", "https://evil.example/"}},
       "the window report-preview may only show the application's own pages: https://evil.example/"},
      {{{"label", "report-preview"}, {"url", "//evil.example/x"}},
       "the window report-preview may only show the application's own pages: //evil.example/x"},
  };
  for (const auto& [o, expected] : refused)
    EXPECT_EQ(error_of("plugin:webview|create_webview_window", {{"options", o}}), expected) << o.dump();
  // "agent-pet" already exists from SetUp, yet the error is about the width, so option types are
  // checked before the label is looked up.
  EXPECT_NE(error_of("plugin:webview|create_webview_window", {{"options", {{"label", "agent-pet"}, {"width", "x"}}}})
                .find("`options.width`"),
            std::string::npos);
  EXPECT_EQ(error_of("plugin:webview|create_webview_window", {{"options", {{"label", "agent-pet"}}}}, "dynamic-island"),
            "Command plugin:webview|create_webview_window not allowed by ACL");
  // The refused addresses must not leave a window behind under that label.
  EXPECT_EQ(t_.backend->find("report-preview"), nullptr);
}

// ---- process --------------------------------------------------------------------------------------

TEST_F(PageFacilities, ProcessExitAndRestart) {
  // A fractional exit code is rejected, not rounded, and the next line makes sure the loop was not
  // told to quit.
  EXPECT_NE(error_of("plugin:process|exit", {{"code", 1.5}}).find("`code`"), std::string::npos);
  EXPECT_FALSE(t_.backend->quit_code.has_value());
  EXPECT_EQ(error_of("plugin:process|exit", {{"code", 1}}, "dynamic-island"),
            "Command plugin:process|exit not allowed by ACL");
  // The page still gets its answer. The code is read after a pump, so the test does not rely on
  // the quit having taken effect by then.
  EXPECT_EQ(call("plugin:process|exit", {{"code", 3}}), json(nullptr));
  t_.backend->pump();
  EXPECT_EQ(t_.backend->quit_code, 3);
}

TEST_F(PageFacilities, RestartEndsTheLoopAndIsRemembered) {
  EXPECT_EQ(call("plugin:process|restart"), json(nullptr));
  t_.backend->pump();
  // A restart ends the loop with code 0, just as a normal exit might. Only the request kept in the
  // app's state tells the two apart.
  EXPECT_EQ(t_.backend->quit_code, 0);
  auto request = t_.app->state<qf::process::RestartRequest>();
  // The state comes back as a pointer, so it is checked before the flag is read through it.
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->requested.load());
}

}  // namespace
