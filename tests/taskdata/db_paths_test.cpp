// The database path rules: the lexical normal form, containment, equality, the file-name rule and the
// check of a front-end path against the allowed directories.
#include "taskdata/db_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "taskdata/db_location.hpp"
#include "support/test_app.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Checks the path rules on literal strings first, where no file needs to exist, and then the full
// check of a front-end path, which needs an application and a temporary home because the allowed
// directories come from them. The lexical rules build on whole path components, and the last group
// shows in which order the full check applies them.
struct NormalCase {
  const char* path;
  // No value means the path is refused. That differs from an empty string, which is the normal
  // form of an empty path.
  std::optional<std::string> normal;
};

TEST(DbPathRules, LexicalNormalForm) {
  // Empty and "." components drop out, so /a//b/./c/ becomes /a/b/c. A ".." is refused rather than
  // resolved, even in /a/../b where the result would be plain, while "..b" is an ordinary name.
  const NormalCase cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"./a", "a"},     {"/", "/"},         {"", ""},
      {"/a/../b", std::nullopt}, {"..", std::nullopt}, {"a/./b//", "a/b"}, {"//", "/"},
      {"/a/b/..", std::nullopt}, {"/a/..b", "/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(quillmere::taskdata::normalize_path_lexically(c.path), c.normal) << c.path;
}

struct WithinCase {
  const char* base;
  const char* path;
  std::string expected;  // the normal path, or the error text
  bool ok;
};

TEST(DbPathRules, ContainmentIsByWholeComponents) {
  const std::string cfg = "/home/u/.config/com.quillmere.app";
  // The cases keep bare pointers into cfg, so it must stay unchanged while they are in use. A
  // comparison of string prefixes would accept /data/abc under /data/ab; by components "abc"
  // differs from "ab" and is refused. A ".." in the base and one in the path give different
  // messages.
  const WithinCase cases[] = {
      {cfg.c_str(), cfg.c_str(), cfg, true},
      {cfg.c_str(), "/home/u/.config/com.quillmere.app//sub/./x.db/", cfg + "/sub/x.db", true},
      {cfg.c_str(), "/home/u/.config/com.quillmere.apple/x.db",
       "路径越界：/home/u/.config/com.quillmere.apple/x.db 不在允许的目录 /home/u/.config/com.quillmere.app 内", false},
      {"/data/ab", "/data/abc", "路径越界：/data/abc 不在允许的目录 /data/ab 内", false},
      {"/data/", "/data/./", "/data", true},
      {"/data", "data/x", "路径越界：data/x 不在允许的目录 /data 内", false},
      {"/Data", "/data/x", "路径越界：/data/x 不在允许的目录 /Data 内", false},
      {"/x/../y", "/y/z", "基目录路径包含非法的上级目录成分: /x/../y", false},
      {"/data", "/data/../etc/passwd", "路径包含非法的上级目录成分（..）: /data/../etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = quillmere::taskdata::ensure_path_within(c.base, c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(DbPathRules, EqualityIgnoresSeparatorsButNotCase) {
  EXPECT_TRUE(quillmere::taskdata::paths_equal("/a//b/./quillmere.db/", "/a/b/quillmere.db"));
  EXPECT_FALSE(quillmere::taskdata::paths_equal("/a/b/QUILLMERE.DB", "/a/b/quillmere.db"));
  // A relative path is not completed with the working directory, so it cannot equal an absolute
  // one.
  EXPECT_FALSE(quillmere::taskdata::paths_equal("a/b", "/a/b"));
  EXPECT_FALSE(quillmere::taskdata::paths_equal("/a/b-wal", "/a/b"));
}

TEST(DbPathRules, DatabaseFileNames) {
  // Two ways to pass, both regardless of case: the name ends in .db or .sqlite, or it starts as
  // quillmere.db and goes on with a suffix. So quillmere.db.bak.1 passes and x.db.bak does not.
  for (const char* name : {"quillmere.db", "quillmere.db-wal", "QUILLMERE.DB.bak.1", "notes.DB", "a.sqlite",
                           "QUILLMERE.DB-shm", "x.Db", "quillmere.db.bak.1"})
    EXPECT_TRUE(quillmere::taskdata::passes_database_name_rule(name)) << name;
  for (const char* name : {"notes.db.txt", "data.sqlite3", "x.db.bak", "quillmere.restore-backup.1", "db"})
    EXPECT_FALSE(quillmere::taskdata::passes_database_name_rule(name)) << name;
}

class DatabaseFilePath : public ::testing::Test {
 protected:
  // Test mode would change the resolved database directory, one of the directories a path is
  // checked against.
  void SetUp() override { unsetenv("QUILLMERE_E2E"); }
  std::string cfg() const { return (home.root() / ".config/com.quillmere.app").string(); }
  testing::TempHome home;
  testing::TestApp t = testing::make_test_app();
};

TEST_F(DatabaseFilePath, FrontEndPathsAgainstTheAllowedDirectories) {
  const std::string c = cfg();
  struct Case {
    std::string path;
    std::string expected;
    bool ok;
  };
  // The expected messages show the order of the checks: absolute first, then the directory, then
  // the name. The relative path has a valid name but fails on the first. A ".." is reported as
  // outside the directories, with the path as given. The name message quotes the normal form, so
  // the directory with a trailing slash is reported without it.
  const Case cases[] = {
      {c + "//sub/./quillmere.db/", c + "/sub/quillmere.db", true},
      {c + "/QUILLMERE.DB-shm", c + "/QUILLMERE.DB-shm", true},
      {c + "/x.Db", c + "/x.Db", true},
      {c + "/quillmere.db.bak.1", c + "/quillmere.db.bak.1", true},
      {"relative/quillmere.db", "路径必须为绝对路径: relative/quillmere.db", false},
      {"", "路径必须为绝对路径: ", false},
      {c + "/sub/../quillmere.db", "路径不在允许的应用数据目录内: " + c + "/sub/../quillmere.db", false},
      {"/elsewhere/x.db", "路径不在允许的应用数据目录内: /elsewhere/x.db", false},
      {c + "/x.db.bak", "仅允许 SQLite 数据库文件（.db/.sqlite 或 quillmere.db 衍生文件）: " + c + "/x.db.bak", false},
      {c + "/", "仅允许 SQLite 数据库文件（.db/.sqlite 或 quillmere.db 衍生文件）: " + c, false},
  };
  for (const auto& k : cases) {
    auto r = quillmere::taskdata::validate_database_file_path(*t.app, k.path);
    if (k.ok) {
      ASSERT_TRUE(r) << k.path << ": " << r.error();
      EXPECT_EQ(*r, k.expected);
    } else {
      ASSERT_FALSE(r) << k.path;
      EXPECT_EQ(r.error(), k.expected);
    }
  }
}

TEST_F(DatabaseFilePath, TheRecordedDatabaseDirectoryIsAllowedTooAndLinksAreNotFollowed) {
  const fs::path shared = home.root() / "shared";
  // The directory is recorded but this test creates it only further down, so the first check
  // passes without the test having made it.
  ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, quillmere::taskdata::DbConfig{shared.string(), {}, {}}));
  auto r = quillmere::taskdata::validate_database_file_path(*t.app, (shared / "other.sqlite").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (shared / "other.sqlite").string());
  // The rules are lexical: a link inside an allowed directory passes wherever it points.
  fs::create_directories(shared);
  fs::create_symlink("/tmp", shared / "out");
  EXPECT_TRUE(quillmere::taskdata::validate_database_file_path(*t.app, (shared / "out/x.db").string()));
}

}  // namespace
}  // namespace quillmere
