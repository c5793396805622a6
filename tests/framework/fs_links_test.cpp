// The page's file access never goes through a symbolic link where it creates, replaces or removes: a
// dangling link, a link onto a file outside the scope and a link swapped in after the scope check all
// leave everything outside the application's directories as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "config/permissions.hpp"
#include "framework/fs.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace perm = quillmere::config::permissions;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Everything below `dir`, with file contents and link targets, to prove nothing changed there.
std::string snapshot(const fs::path& dir) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    if (fs::is_symlink(fs::symlink_status(p)))
      lines.push_back(p.string() + " -> " + fs::read_symlink(p).string());
    else if (fs::is_regular_file(fs::symlink_status(p)))
      lines.push_back(p.string() + " = " + slurp(p));
    else
      lines.push_back(p.string() + "/");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class FsLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    qf::Builder builder;
    builder.plugin("fs", qf::fs::facility(perm::check_fs_call));
    t_ = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    ASSERT_TRUE(t_.app);
    perm::install(*t_.app);
    ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window("main")).has_value());
    data_ = home_.root() / ".local/share/com.quillmere.app";
    outside_ = home_.root() / "outside";
    fs::create_directories(data_);
    fs::create_directories(outside_ / "dir");
    write(outside_ / "secret.txt", "secret");
    write(data_ / "inside.txt", "inside");
  }
  void TearDown() override { qf::fs::testing::set_after_check(nullptr); }

  quillmere::Result<json> call(const std::string& command, json args) {
    return t_.backend->call("main", "plugin:fs|" + command, std::move(args));
  }
  std::string p(const char* name) const { return (data_ / name).string(); }

  quillmere::testing::TempHome home_;
  quillmere::testing::TestApp t_;
  fs::path data_, outside_;
};

struct Op {
  const char* what;
  std::string command;
  json args;
  bool refused;  // false: the call may succeed, as long as it acts on the link itself
};

TEST_F(FsLinks, FinalLinksAreNeverFollowedToCreateReplaceOrRemove) {
  fs::create_symlink(outside_ / "new.txt", data_ / "dangle");   // the target does not exist
  fs::create_symlink(outside_ / "secret.txt", data_ / "onto");  // a link onto a file outside
  fs::create_symlink(outside_ / "none" / "deeper", data_ / "dangle-dir");
  const std::string before = snapshot(outside_);

  const Op ops[] = {
      {"write a new file through a dangling link", "write_text_file", {{"path", p("dangle")}, {"data", "x"}}, true},
      {"append through a dangling link", "write_text_file",
       {{"path", p("dangle")}, {"data", "x"}, {"options", {{"append", true}}}}, true},
      {"write bytes through a dangling link", "write_file", {{"path", p("dangle")}, {"data", {1, 2}}}, true},
      {"replace a file outside", "write_text_file", {{"path", p("onto")}, {"data", "owned"}}, true},
      {"copy onto a dangling link", "copy_file", {{"fromPath", p("inside.txt")}, {"toPath", p("dangle")}}, true},
      {"copy onto a link to a file outside", "copy_file", {{"fromPath", p("inside.txt")}, {"toPath", p("onto")}}, true},
      {"mkdir on a dangling link", "mkdir", {{"path", p("dangle")}}, true},
      {"mkdir -p through a dangling link", "mkdir", {{"path", p("dangle-dir")}, {"options", {{"recursive", true}}}},
       true},
      {"mkdir -p below a dangling link", "mkdir",
       {{"path", (data_ / "dangle-dir" / "sub").string()}, {"options", {{"recursive", true}}}}, true},
      {"remove a link to a file outside", "remove", {{"path", p("onto")}}, true},
      {"rename a file over a dangling link", "rename", {{"oldPath", p("inside.txt")}, {"newPath", p("dangle")}}, false},
      {"remove a dangling link", "remove", {{"path", p("dangle")}}, false},
  };
  for (const auto& op : ops) {
    auto r = call(op.command, op.args);
    if (op.refused) EXPECT_FALSE(r) << op.what;
    EXPECT_EQ(snapshot(outside_), before) << op.what;
  }
  // The rename replaced the link itself and the remove took the link, not what it named.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "dangle"))) << "the rename's file was removed last";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data_ / "onto")));
}

TEST_F(FsLinks, ARefusedLinkAnswersForbidden) {
  fs::create_symlink(outside_ / "new.txt", data_ / "dangle");
  auto r = call("write_text_file", {{"path", p("dangle")}, {"data", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "forbidden path: " + p("dangle"));
}

// Each case swaps something for a link to the outside between the scope check and the open.
TEST_F(FsLinks, ALinkSwappedInAfterTheCheckLeadsNowhere) {
  fs::create_directories(data_ / "sub");
  fs::create_directories(data_ / "tree" / "deep");
  write(data_ / "tree" / "deep" / "keep.txt", "keep");
  write(outside_ / "dir" / "victim.txt", "victim");

  auto swap_for_link = [](const fs::path& at, const fs::path& to) {
    fs::remove_all(at);
    fs::create_symlink(to, at);
  };
  struct Swap {
    const char* what;
    std::string command;
    json args;
    fs::path at;  // swapped when the check of this path (or of one directly inside it) has passed
    fs::path to;
    bool refused = true;  // false: the call acts on the link itself
  };
  const Swap swaps[] = {
      {"write over a swapped file", "write_text_file", {{"path", p("inside.txt")}, {"data", "owned"}},
       data_ / "inside.txt", outside_ / "secret.txt"},
      {"write a new file in a swapped folder", "write_text_file",
       {{"path", (data_ / "sub" / "victim.txt").string()}, {"data", "owned"}}, data_ / "sub", outside_ / "dir"},
      {"copy onto a swapped target", "copy_file", {{"fromPath", p("inside.txt")}, {"toPath", p("target.txt")}},
       data_ / "target.txt", outside_ / "secret.txt"},
      {"copy from a swapped source", "copy_file", {{"fromPath", p("source.txt")}, {"toPath", p("copy.txt")}},
       data_ / "source.txt", outside_ / "secret.txt"},
      {"read a swapped file", "read_text_file", {{"path", p("read.txt")}}, data_ / "read.txt", outside_ / "secret.txt"},
      {"mkdir in a swapped folder", "mkdir", {{"path", (data_ / "sub" / "made").string()}}, data_ / "sub",
       outside_ / "dir"},
      {"mkdir -p through a swapped folder", "mkdir",
       {{"path", (data_ / "fresh" / "made").string()}, {"options", {{"recursive", true}}}}, data_ / "fresh",
       outside_ / "dir"},
      {"remove in a swapped folder", "remove", {{"path", (data_ / "sub" / "victim.txt").string()}}, data_ / "sub",
       outside_ / "dir"},
      {"remove a swapped tree", "remove", {{"path", p("tree")}, {"options", {{"recursive", true}}}}, data_ / "tree",
       outside_ / "dir", false},
      {"rename into a swapped folder", "rename",
       {{"oldPath", p("inside.txt")}, {"newPath", (data_ / "sub" / "victim.txt").string()}}, data_ / "sub",
       outside_ / "dir"},
  };
  for (const auto& s : swaps) {
    // A fresh inside state for each case: the path exists as a plain file or folder when it is checked.
    fs::remove_all(data_ / "sub");
    fs::create_directories(data_ / "sub");
    for (const char* name : {"inside.txt", "target.txt", "source.txt", "read.txt"})
      if (!fs::is_regular_file(fs::symlink_status(data_ / name))) fs::remove_all(data_ / name), write(data_ / name, name);
    if (!fs::is_directory(fs::symlink_status(data_ / "tree"))) {
      fs::remove_all(data_ / "tree");
      fs::create_directories(data_ / "tree" / "deep");
      write(data_ / "tree" / "deep" / "keep.txt", "keep");
    }
    if (!fs::is_directory(fs::symlink_status(data_ / "fresh"))) fs::remove_all(data_ / "fresh");
    fs::create_directories(data_ / "fresh");
    const std::string before = snapshot(outside_);
    fs::path at = s.at, to = s.to;
    bool swapped = false;
    qf::fs::testing::set_after_check([&](const fs::path& checked) {
      if (swapped) return;
      if (checked == at || checked.parent_path() == at) {
        swapped = true;
        swap_for_link(at, to);
      }
    });
    auto r = call(s.command, s.args);
    qf::fs::testing::set_after_check(nullptr);
    EXPECT_TRUE(swapped) << s.what;
    if (s.refused) {
      ASSERT_FALSE(r) << s.what << ": " << r->dump();
      EXPECT_EQ(r.error().rfind("forbidden path: ", 0), 0u) << s.what << ": " << r.error();
    }
    EXPECT_EQ(snapshot(outside_), before) << s.what;
    EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret") << s.what;
  }
}

}  // namespace
