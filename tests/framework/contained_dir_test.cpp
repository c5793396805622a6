// Folders entered without following a link below their root: a link at any level is refused, files are
// created, replaced and removed by name inside the opened folder, trees go without following a link
// inside them, and a temporary is known to be in use until it is renamed into place or dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/temp_dir.hpp"
#include "framework/contained_dir.hpp"
#include "support/linked_folder.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using framework::ContainedDir;
using framework::DirEntry;
using framework::DirError;

TEST(ContainedDir, ALinkAtAnyLevelBelowTheRootIsRefused) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root / "a" / "b");
  LinkedFolder middle(root / "m", dir / "user-m", {{"keep.txt", "mine"}});
  LinkedFolder leaf(root / "a" / "l", dir / "user-l", {{"keep.txt", "mine"}});
  struct Case {
    fs::path below;
    bool create;
    DirError::Kind kind;
  } cases[] = {
      {"m", false, DirError::Kind::Link},        {"m/sub", true, DirError::Kind::Link},
      {"a/l", false, DirError::Kind::Link},      {"a/l", true, DirError::Kind::Link},
      {"a/missing", false, DirError::Kind::Missing}, {"a/../a", false, DirError::Kind::Other},
  };
  for (const auto& c : cases) {
    auto opened = ContainedDir::open(root, c.below, c.create ? std::optional<mode_t>(0700) : std::nullopt);
    ASSERT_FALSE(opened) << c.below;
    EXPECT_EQ(opened.error().kind, c.kind) << c.below;
  }
  EXPECT_EQ(middle.listing(), middle.before());
  EXPECT_EQ(leaf.listing(), leaf.before());

  // The root itself is where the user keeps the files: a link there is followed.
  fs::create_directory_symlink(root, dir / "linked-root");
  auto through = ContainedDir::open(dir / "linked-root", "a/b");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->path(), dir / "linked-root" / "a" / "b");
  auto made = ContainedDir::open(dir / "new-root", "x/y", 0700);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new-root" / "x" / "y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ContainedDir, RemovalsNeverFollowALink) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root / "tree" / "deep");
  LinkedFolder::write(root / "tree" / "deep" / "f", "x");
  LinkedFolder inside(root / "tree" / "link", dir / "user", {{"f", "user bytes"}});
  LinkedFolder::write(root / "plain", "ours");
  fs::create_symlink(dir / "user" / "beside.txt", root / "file-link");
  auto folder = ContainedDir::open(root, {});
  ASSERT_TRUE(folder);

  EXPECT_EQ(folder->remove_file("file-link"), ELOOP);
  EXPECT_EQ(folder->remove_file("tree"), EISDIR);
  EXPECT_EQ(folder->remove_file("missing"), 0);
  EXPECT_EQ(folder->remove_file("../data/plain"), EINVAL);
  EXPECT_EQ(folder->remove_file("plain"), 0);
  EXPECT_FALSE(fs::exists(root / "plain"));

  EXPECT_EQ(folder->remove_tree("tree"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
  EXPECT_EQ(folder->remove_tree("file-link"), 0) << "a link goes as itself";
  EXPECT_EQ(inside.listing(), inside.before());
  EXPECT_EQ(folder->remove_tree("missing"), 0);
}

// Every member that takes a name takes one plain name: "sub/escaped", with "sub" a link to the user's
// folder, is refused (EINVAL) and nothing reaches that folder.
TEST(ContainedDir, EveryNameTakingMemberRefusesAPathThroughALink) {
  TempDir dir;
  const fs::path root = dir / "data";
  LinkedFolder user(root / "sub", dir / "user", {{"escaped", "user bytes"}, {"kept", "user bytes"}});
  LinkedFolder::write(root / "plain", "ours");
  auto folder = ContainedDir::open(root, {});
  ASSERT_TRUE(folder);
  const std::string through = "sub/escaped";
  auto error_of = [](const auto& result) { return result ? 0 : result.error(); };
  struct Case {
    const char* member;
    std::function<int()> call;
  } cases[] = {
      {"stat", [&] { return folder->stat(through) ? 0 : EINVAL; }},
      {"remove_file", [&] { return folder->remove_file(through); }},
      {"remove_tree", [&] { return folder->remove_tree("sub/kept"); }},
      {"remove_unused_temporary", [&] { return folder->remove_unused_temporary(through); }},
      {"open_file", [&] { return error_of(folder->open_file("sub/new", O_WRONLY | O_CREAT)); }},
      {"read_file", [&] { return error_of(folder->read_file(through, 100)); }},
      {"create_temporary", [&] { return error_of(folder->create_temporary("sub/new.tmp")); }},
      {"write_replace", [&] { return folder->write_replace(through, "new"); }},
      {"rename from", [&] { return folder->rename(through, "taken"); }},
      {"rename to", [&] { return folder->rename("plain", "sub/new"); }},
      {"commit", [&] {
         auto temp = folder->create_temporary("c.tmp");
         if (!temp) return temp.error();
         int rc = temp->commit("sub/new");
         EXPECT_TRUE(folder->in_use("c.tmp")) << "a refused commit keeps its temporary";
         return rc;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), EINVAL) << c.member;
  EXPECT_EQ(user.listing(), user.before());
  EXPECT_EQ(LinkedFolder::read(root / "plain"), "ours");
  EXPECT_FALSE(fs::exists(root / "c.tmp")) << "dropped with its owner";
}

TEST(ContainedDir, FilesAreReplacedByNameAndTemporariesAreKnownWhileInUse) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root);
  LinkedFolder::write(dir / "user.txt", "user bytes");
  fs::create_symlink(dir / "user.txt", root / "thumb.webp");
  auto folder = ContainedDir::open(root, {});
  ASSERT_TRUE(folder);

  EXPECT_EQ(folder->open_file("thumb.webp", O_RDONLY).error(), ELOOP);
  EXPECT_EQ(folder->read_file("thumb.webp", 100).error(), ELOOP);
  EXPECT_EQ(folder->write_replace("thumb.webp", "new"), 0);
  EXPECT_EQ(LinkedFolder::read(dir / "user.txt"), "user bytes");
  EXPECT_FALSE(fs::is_symlink(root / "thumb.webp"));
  EXPECT_EQ(*folder->read_file("thumb.webp", 3), "new");
  EXPECT_EQ(folder->read_file("thumb.webp", 2).error(), EFBIG);
  fs::create_directories(root / "folder");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(folder->read_file("folder", 100).error(), EPERM) << "only a regular file is read";
  EXPECT_EQ(folder->read_file("fifo", 100).error(), EPERM) << "a FIFO neither blocks nor is read";
  fs::remove(root / "folder");
  fs::remove(root / "fifo");

  {
    auto temp = folder->create_temporary("a.tmp");
    ASSERT_TRUE(temp);
    EXPECT_TRUE(folder->in_use("a.tmp"));
    EXPECT_EQ(folder->create_temporary("a.tmp").error(), EEXIST);
    EXPECT_EQ(folder->write_replace("a", "x"), EBUSY) << "another write's temporary is left alone";
    EXPECT_EQ(folder->remove_unused_temporary("a.tmp"), EBUSY);
    auto again = ContainedDir::open(root, {});
    EXPECT_TRUE(again->in_use("a.tmp")) << "known by the folder, not by the handle";
  }
  EXPECT_FALSE(folder->in_use("a.tmp"));
  EXPECT_FALSE(fs::exists(root / "a.tmp")) << "a dropped temporary is removed";
  LinkedFolder::write(root / "a.tmp", "left by a kill");
  EXPECT_EQ(folder->remove_unused_temporary("a.tmp"), 0);
  EXPECT_FALSE(fs::exists(root / "a.tmp"));

  auto temp = folder->create_temporary("b.tmp");
  ASSERT_TRUE(temp);
  ASSERT_EQ(::write(temp->fd(), "bytes", 5), 5);
  EXPECT_EQ(temp->commit("b"), 0);
  EXPECT_FALSE(folder->in_use("b.tmp"));
  EXPECT_EQ(LinkedFolder::read(root / "b"), "bytes");

  std::map<std::string, DirEntry::Type> types;
  for (const auto& e : folder->list()) types[e.name] = e.type;
  EXPECT_EQ(types, (std::map<std::string, DirEntry::Type>{{"b", DirEntry::Type::File}, {"thumb.webp", DirEntry::Type::File}}));
}

// The folder keeps the registration of a replacement's temporary itself: hooks of the caller's, or a
// failed temporary kept (which would stay registered for ever), are refused; the other options hold.
TEST(ContainedDir, AReplacementTakesTheOptionsOfTheOneWriterButNotItsHooks) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root);
  auto folder = ContainedDir::open(root, {});
  ASSERT_TRUE(folder);
  const util::TempHooks hooks{.open = [](int, const std::string&, mode_t) { return -EPERM; }, .gone = {}};
  EXPECT_EQ(folder->write_replace("f", "x", {.hooks = &hooks}), EINVAL);
  EXPECT_EQ(folder->write_replace("f", "x", {.keep_temp_on_failure = true}), EINVAL);
  EXPECT_FALSE(fs::exists(root / "f"));

  const mode_t old_mask = ::umask(077);
  EXPECT_EQ(folder->write_replace("f", "one", {.mode = 0640, .temp_name = ".f.partial", .exact_mode = true}), 0);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((root / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  util::ReplaceStep step{};
  EXPECT_EQ(folder->write_replace("f", "two", {.temp_name = ".f.partial", .failed_step = &step, .no_replace = true}),
            EEXIST);
  EXPECT_EQ(step, util::ReplaceStep::Rename);
  EXPECT_EQ(LinkedFolder::read(root / "f"), "one");
  EXPECT_FALSE(folder->in_use(".f.partial"));
  std::vector<std::string> names;
  for (const auto& e : folder->list()) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"f"}) << "no temporary stays";
}

}  // namespace
}  // namespace quillmere::testing
