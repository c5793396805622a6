// What a kill leaves of the file operations, and its removal: names this program makes, nothing else.
#include "taskdata/leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/temp_dir.hpp"
#include "taskdata/db_app.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using commands::classify_leftover;
using commands::LeftoverKind;
using testing::dbapp::read_file;
using testing::dbapp::write_file;

TEST(Leftovers, OnlyNamesThisProgramMakesAreRecognised) {
  const std::pair<const char*, LeftoverKind> cases[] = {
      {"quillmere.db.tmp-a1B2c3", LeftoverKind::TemporaryCopy},
      {"backup.db.tmp-ZZZZZZ", LeftoverKind::TemporaryCopy},
      {"quillmere.restore-backup.1700000000123.tmp-abcdef", LeftoverKind::TemporaryCopy},
      {"quillmere.db.tmp-a1B2c3-journal", LeftoverKind::TemporaryCopy},
      {"quillmere.db.tmp-a1B2c3-wal", LeftoverKind::TemporaryCopy},
      {"db_config.json.tmp", LeftoverKind::StateFileTemp},
      {"quillmere.sync.json.tmp", LeftoverKind::StateFileTemp},
      {"quillmere.db.bak.1700000000", LeftoverKind::KeptCopyName},
      {"quillmere.db.bak.1700000000.2", LeftoverKind::KeptCopyName},
      {"quillmere.restore-backup.1700000000123", LeftoverKind::KeptCopyName},
      {"quillmere.db.conflict.1700000000123", LeftoverKind::KeptCopyName},
      {".quillmere.lock.4242-0.tmp", LeftoverKind::SyncLockTemp},
      // The user's own files and the program's other files are never leftovers.
      {"quillmere.db", LeftoverKind::None},
      {"quillmere.db-wal", LeftoverKind::None},
      {"notes.txt.tmp-abcdef", LeftoverKind::None},  // not a database name
      {"quillmere.db.tmp-abc", LeftoverKind::None},  // not mkstemp's six letters
      {"quillmere.db.tmp-abc-de", LeftoverKind::None},
      {"quillmere.db.bak.x", LeftoverKind::None},
      {"quillmere.db.bak.1.2.3", LeftoverKind::None},
      {"quillmere.db.bak.1700000000-wal", LeftoverKind::None},
      {"quillmere.sync.json", LeftoverKind::None},
      {"db_config.json.corrupt.1700000000123", LeftoverKind::None},
      {"other.json.tmp", LeftoverKind::None},
      {".quillmere.lock", LeftoverKind::None},
      {".quillmere.lock.x-1.tmp", LeftoverKind::None},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(classify_leftover(name), kind) << name;
}

TEST(Leftovers, RemovalSparesContentInUseAndTheUsersFiles) {
  testing::TempDir dir{"qm-leftovers"};
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::vector<std::string> removed = {
      "quillmere.db.tmp-a1B2c3", "quillmere.db.tmp-a1B2c3-journal", "db_config.json.tmp",
      "quillmere.sync.json.tmp", "quillmere.db.bak.1700000000", "quillmere.restore-backup.1700000000123",
      fmt::format(".quillmere.lock.{}-0.tmp", gone)};
  for (const auto& name : removed) write_file(dir / name, name.starts_with("quillmere.db.bak") || name.starts_with("quillmere.restore") ? "" : "x");
  const std::vector<std::string> kept = {
      "quillmere.db", "quillmere.db-wal", "notes.txt.tmp-abcdef",
      "quillmere.db.bak.1700000001",  // a kept copy with content
      "quillmere.db.conflict.1700000000123",  // empty, but a log lies beside it
      "quillmere.db.conflict.1700000000123-wal", fmt::format(".quillmere.lock.{}-0.tmp", ::getpid())};
  for (const auto& name : kept) write_file(dir / name, name == "quillmere.db.conflict.1700000000123" ? "" : "keep");
  auto in_use = commands::TemporaryFile::create(dir / "quillmere.db");
  ASSERT_TRUE(in_use) << in_use.error();

  commands::remove_leftovers(dir.path());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(in_use->path()));
  const fs::path temp = in_use->path();
  { auto gone_with_it = std::move(*in_use); }
  EXPECT_FALSE(fs::exists(temp));  // a temporary that was never installed goes with its owner
}

// At start both folders are swept: the configuration folder and the database folder it records.
class LeftoversAtStart : public testing::dbapp::DbAppTest {};

TEST_F(LeftoversAtStart, BothTheConfigurationAndTheDatabaseFolderAreSwept) {
  const fs::path elsewhere = config_dir() / "data";
  write_file(config_dir() / "db_config.json",
             commands::serialize_db_config(commands::DbConfig{elsewhere.string(), std::nullopt, "device-x"}));
  for (const fs::path& file : {config_dir() / "db_config.json.tmp", config_dir() / "quillmere.db.tmp-Ab12Cd",
                               elsewhere / "quillmere.sync.json.tmp", elsewhere / "quillmere.db.tmp-Zz99Yy"})
    write_file(file, "x");
  commands::remove_leftovers_at_start(*t.app);
  EXPECT_EQ(testing::dbapp::files_starting(config_dir(), "db_config.json"),
            std::vector<fs::path>{config_dir() / "db_config.json"});
  EXPECT_FALSE(fs::exists(config_dir() / "quillmere.db.tmp-Ab12Cd"));
  EXPECT_TRUE(testing::dbapp::files_starting(elsewhere, "quillmere.").empty());
}

}  // namespace
}  // namespace quillmere
