// Moving the database directory through the dispatcher: the refused paths, a round trip there and back,
// a database already at the new place, and the commands that only record a directory.
#include "taskdata/relocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "taskdata/db_app.hpp"
#include "taskdata/db_files.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::dbapp::count_tasks;
using testing::dbapp::databases_starting;
using testing::dbapp::make_database_file;
using testing::dbapp::read_facts;
using testing::dbapp::write_file;

// Drives the four commands that change where the database lives and checks the outcome on disk, in
// db_config.json and among the open pools. set_db_directory and reset_db_directory copy the data
// and close the pool, while the two commands ending in _path only change the recorded directory.
// Most tests first load a database with a known number of rows, so the row count later tells which
// copy a file is. After a refusal they check that the record is unchanged, and often that the same
// pool is still open.
class Relocation : public testing::dbapp::DbAppTest {
 protected:
  // A plain string, so that tests can append odd spellings that a path type might tidy up.
  std::string cfg() const { return config_dir().string(); }
  std::optional<std::string> recorded_dir() { return quillmere::taskdata::load_db_config(*t.app)->db_dir; }
};

TEST_F(Relocation, DirectoriesOutsideTheAllowedOnesAreRefused) {
  auto pool = load_database(10);
  ASSERT_TRUE(pool);
  const std::string outside = (home.root() / "elsewhere").string();
  // The paths with ".." start inside the config directory but resolve outside it. The "apple" case
  // is a sibling whose name merely begins with the config directory's text, so a comparison of
  // string prefixes would wrongly accept it.
  const std::pair<std::string, std::string> cases[] = {
      {outside, "目录不在允许的应用数据目录内: " + outside},
      {cfg() + "/sub/../../elsewhere", "目录不在允许的应用数据目录内: " + cfg() + "/sub/../../elsewhere"},
      {cfg() + "/..", "目录不在允许的应用数据目录内: " + cfg() + "/.."},
      {cfg() + "apple", "目录不在允许的应用数据目录内: " + cfg() + "apple"},
      {"relative/dir", "目录必须为绝对路径: relative/dir"},
      {"", "目录必须为绝对路径: "},
  };
  for (const auto& [path, error] : cases) {
    auto r = call("set_db_directory", {{"path", path}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), error);
  }
  // A refused directory must not be created as a side effect.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(config_dir() / "db_config.json"));
  EXPECT_EQ(instances->get(key()), pool);
}

TEST_F(Relocation, TheCurrentDirectoryUnderAnotherSpellingChangesNothing) {
  auto pool = load_database(10);
  ASSERT_TRUE(pool);
  fs::create_directory_symlink(config_dir(), config_dir() / "alias");
  // Each spelling names the folder already in use, the last through a link pointing back to it.
  // Treating one as a move would make the database its own target.
  for (const std::string& path : {cfg() + "/", cfg() + "/.", cfg() + "/alias"}) {
    auto r = call("set_db_directory", {{"path", path}});
    ASSERT_TRUE(r) << path << ": " << r.error();
  }
  EXPECT_FALSE(fs::exists(config_dir() / "db_config.json"));
  EXPECT_EQ(instances->get(key()), pool);
  EXPECT_EQ(count_tasks(*pool), 10);
  auto r = call("reset_db_directory");  // already the default
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(instances->get(key()), pool);
}

TEST_F(Relocation, ARoundTripThereAndBackKeepsEveryRow) {
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  // The untidy ending is deliberate: the file lands in "moved", but the record keeps this exact
  // text.
  const std::string there = cfg() + "/moved/./";
  auto r = call("set_db_directory", {{"path", there}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  // The move closes the pool, so the database has to be loaded again before further use.
  EXPECT_TRUE(instances->keys().empty());
  EXPECT_EQ(recorded_dir(), there);  // the caller's text as given
  const fs::path moved = config_dir() / "moved/quillmere.db";
  EXPECT_EQ(read_facts(moved).tasks, 40);

  // The front end loads the database again under the new key and writes to it.
  auto new_key = call("get_db_connection_string");
  ASSERT_TRUE(new_key) << new_key.error();
  // The key is built from the recorded text, so "/./" stays in it; the slash at the end means none
  // is added.
  EXPECT_EQ(*new_key, "sqlite:" + there + "quillmere.db");
  auto reopened = instances->load(new_key->get<std::string>(), moved, framework::sql::pool_options(true));
  ASSERT_TRUE(reopened) << reopened.error();
  testing::dbapp::add_rows(**reopened, "later-", 5);
  reopened->reset();

  r = call("reset_db_directory");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(instances->keys().empty());
  EXPECT_EQ(recorded_dir(), std::nullopt);
  auto back = read_facts(db_path());
  EXPECT_EQ(back.integrity, "ok");
  // The 40 original rows plus the 5 added at the new place.
  EXPECT_EQ(back.tasks, 45);
  EXPECT_EQ(back.nodes, 45);
  // The database that was still in the default place when the move came back is kept beside it.
  auto kept = databases_starting(config_dir(), "quillmere.db.bak.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_facts(kept[0]).tasks, 40);
  EXPECT_EQ(read_facts(moved).tasks, 45);  // the old place keeps its copy
}

TEST_F(Relocation, ADatabaseAlreadyAtTheNewPlaceIsKept) {
  // Three rows against forty, so the counts below show which database ended up under which name.
  make_database_file(config_dir() / "sub/quillmere.db", "old-", 3);
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  auto r = call("set_db_directory", {{"path", cfg() + "/sub"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_facts(config_dir() / "sub/quillmere.db").tasks, 40);
  auto kept = databases_starting(config_dir() / "sub", "quillmere.db.bak.");
  ASSERT_EQ(kept.size(), 1u);
  auto facts = read_facts(kept[0]);
  EXPECT_EQ(facts.integrity, "ok");
  // The earlier database is renamed as a whole, not merged: 3 rows here and 40 in the active file.
  EXPECT_EQ(facts.tasks, 3);
}

TEST_F(Relocation, RecordingADirectoryThatHoldsADatabase) {
  auto pool = load_database(10);
  ASSERT_TRUE(pool);
  const fs::path fresh = home.root() / "fresh";
  // "rel/../x" is both relative and has a "..", and the error names the "..", so that check comes
  // first. The last path passes both checks and fails only because it holds no database file.
  const std::pair<std::string, std::string> refused[] = {
      {"rel/../x", "目录路径包含非法的上级目录成分（..）: rel/../x"},
      {"/a/../b", "目录路径包含非法的上级目录成分（..）: /a/../b"},
      {"relative", "目录必须为绝对路径: relative"},
      {"", "目录必须为绝对路径: "},
      {fresh.string(), "目标数据库文件不存在，请先使用 VACUUM INTO 迁移数据"},
  };
  for (const auto& [path, error] : refused) {
    auto r = call("set_db_directory_path", {{"path", path}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(fs::is_directory(fresh));  // created, and left there
  write_file(fresh / "quillmere.db", "text, not a database");
  auto r = call("set_db_directory_path", {{"path", fresh.string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "备份文件不是有效的 SQLite 数据库");
  // None of the refusals above may leave a record behind.
  EXPECT_FALSE(fs::exists(config_dir() / "db_config.json"));

  make_database_file(home.root() / "other/quillmere.db", "o-", 2);
  // This folder lies outside the config directory, which set_db_directory would refuse; this
  // command accepts it.
  const std::string caller = (home.root() / "other").string() + "/.";
  r = call("set_db_directory_path", {{"path", caller}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(recorded_dir(), caller);
  EXPECT_EQ(instances->get(key()), pool);  // nothing copied, nothing closed
  // Back to the folder of the open database itself.
  r = call("set_db_directory_path", {{"path", cfg()}});
  ASSERT_TRUE(r) << r.error();
  // Checking the file of the open database must leave the pool usable.
  EXPECT_EQ(count_tasks(*pool), 10);
}

TEST_F(Relocation, ResettingTheRecordOnlyNeedsTheDefaultFile) {
  // The other two fields are filled in to show that a reset clears only the directory.
  ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, quillmere::taskdata::DbConfig{(home.root() / "x").string(), 5, "device-1"}));
  auto r = call("reset_db_directory_path");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "默认位置数据库文件不存在，请先使用 VACUUM INTO 迁移数据");
  EXPECT_EQ(recorded_dir(), (home.root() / "x").string());
  // Plain text is enough: unlike set_db_directory_path, the reset asks only whether the file
  // exists.
  write_file(db_path(), "no header test here");
  r = call("reset_db_directory_path");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*quillmere::taskdata::load_db_config(*t.app), (quillmere::taskdata::DbConfig{std::nullopt, 5, "device-1"}));
}

}  // namespace
}  // namespace quillmere
