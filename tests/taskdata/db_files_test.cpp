// Copying a database with its companions, the header test, kept-copy names and the online backup.
#include "taskdata/db_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "taskdata/db_paths.hpp"
#include "taskdata/db_app.hpp"
#include "db/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using quillmere::taskdata::copy_database_files;
using quillmere::taskdata::shm_path;
using quillmere::taskdata::wal_path;
using testing::dbapp::databases_starting;
using testing::dbapp::files_starting;
using testing::dbapp::FileSizeLimit;
using testing::dbapp::read_file;
using testing::dbapp::write_file;

class CopyDatabaseFiles : public ::testing::Test {
 protected:
  // A closed database whose last `count` rows are still in its log (copied aside while a writer had it
  // open, as a kill would leave it).
  bool live_database(const fs::path& main, const std::string& prefix, int count) {
    const fs::path scratch = dir / "scratch" / prefix / "quillmere.db";
    fs::create_directories(scratch.parent_path());
    fs::create_directories(main.parent_path());
    EXPECT_TRUE(testing::make_fixture_db(scratch));
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(scratch.c_str(), &db), SQLITE_OK);
    const std::string sql = fmt::format(
        "PRAGMA wal_autocheckpoint=0; PRAGMA wal_checkpoint(TRUNCATE);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {0}) "
        "INSERT INTO tasks (id, user_id, title, created_at) SELECT '{1}' || x, 'local', 'title ' || x, x FROM c",
        count, prefix);
    char* error = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    EXPECT_TRUE(ok) << (error ? error : "");
    sqlite3_free(error);
    fs::copy_file(scratch, main, fs::copy_options::overwrite_existing);
    fs::copy_file(wal_path(scratch), wal_path(main), fs::copy_options::overwrite_existing);
    sqlite3_close(db);
    return ok;
  }
  fs::path src() const { return dir / "a/quillmere.db"; }
  fs::path dst() const { return dir / "b/quillmere.db"; }
  void write_set(const fs::path& main, const std::string& tag) {
    write_file(main, "main " + tag);
    write_file(wal_path(main), "wal " + tag);
    write_file(shm_path(main), "shm " + tag);
  }
  testing::TempHome home;  // the installation's configuration folder, where its temporaries' mark is kept
  testing::TempDir dir{"qm-copy"};
};

TEST_F(CopyDatabaseFiles, ASourceWithALogArrivesAsOneSelfContainedFileWithItsMode) {
  // The source's last rows are only in its log; the target's too.
  ASSERT_TRUE(live_database(src(), "s-", 120));
  ASSERT_TRUE(live_database(dst(), "t-", 30));
  fs::permissions(src(), fs::perms(0640));
  const std::string source_main = read_file(src()), source_wal = read_file(wal_path(src()));
  ASSERT_TRUE(copy_database_files(src(), dst()));
  EXPECT_FALSE(fs::exists(wal_path(dst())));  // nothing of either log lies beside the new file
  EXPECT_FALSE(fs::exists(shm_path(dst())));
  auto facts = testing::dbapp::read_facts(dst());
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_EQ(facts.tasks, 120);
  EXPECT_EQ(fs::status(dst()).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(read_file(src()), source_main);  // the source is never changed
  EXPECT_EQ(read_file(wal_path(src())), source_wal);
  EXPECT_EQ(databases_starting(dir / "b", "quillmere.db"), std::vector<fs::path>{dst()});
}

// A copy that cannot be finished (here: the file-size limit stops every write past it) leaves the target
// with its old content in full, its log included, and no temporary file.
TEST_F(CopyDatabaseFiles, ACopyThatFailsPartWayLeavesTheTargetWithItsLog) {
  live_database(src(), "s-", 20000);
  live_database(dst(), "t-", 30);
  ASSERT_GT(fs::file_size(wal_path(dst())), 0u);
  // Room for the source's main file alone, not for its content with the log.
  const auto room = std::max(fs::file_size(src()), fs::file_size(dst())) + 65536;
  ASSERT_GT(fs::file_size(wal_path(src())), 2 * room);
  Status copied;
  {
    FileSizeLimit limit(room);
    copied = copy_database_files(src(), dst());
  }
  ASSERT_FALSE(copied);
  EXPECT_THAT(copied.error(), ::testing::StartsWith("复制数据库文件失败 ("));
  auto facts = testing::dbapp::read_facts(dst());
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_EQ(facts.tasks, 30);
  EXPECT_TRUE(files_starting(dir / "b", "quillmere.db.tmp").empty());
}

TEST_F(CopyDatabaseFiles, TargetWithoutCompanionsOfTheSourceLosesItsOldOnes) {
  write_file(src(), "main new");
  write_set(dst(), "old");
  ASSERT_TRUE(copy_database_files(src(), dst()));
  EXPECT_EQ(read_file(dst()), "main new");
  EXPECT_FALSE(fs::exists(wal_path(dst())));  // the old log belonged to the old file
  EXPECT_FALSE(fs::exists(shm_path(dst())));
}

TEST_F(CopyDatabaseFiles, MissingSourceKeepsAnExistingTargetWithItsLog) {
  write_set(dst(), "old");
  write_file(wal_path(src()), "orphan wal");
  ASSERT_TRUE(copy_database_files(src(), dst()));
  EXPECT_EQ(read_file(dst()), "main old");
  EXPECT_EQ(read_file(wal_path(dst())), "wal old");
  EXPECT_EQ(read_file(shm_path(dst())), "shm old");
}

TEST_F(CopyDatabaseFiles, MissingSourceRemovesOrphanCompanionsOfAMissingTarget) {
  write_file(wal_path(dst()), "stale");
  write_file(shm_path(dst()), "stale");
  write_file(wal_path(src()), "orphan wal");
  ASSERT_TRUE(copy_database_files(src(), dst()));
  EXPECT_FALSE(fs::exists(dst()));
  EXPECT_FALSE(fs::exists(wal_path(dst())));
  EXPECT_FALSE(fs::exists(shm_path(dst())));
}

TEST_F(CopyDatabaseFiles, TwoNamesOfOneFileCopyNothing) {
  write_set(src(), "live");
  fs::create_directory_symlink(dir / "a", dir / "alias");
  fs::create_hard_link(src(), dir / "a/hard.db");
  fs::create_symlink(src(), dir / "a/link.db");
  for (const fs::path& other : {dir / "alias/quillmere.db", dir / "a/hard.db", dir / "a/link.db",
                                fs::path(dir.path().string() + "//a/./quillmere.db")}) {
    ASSERT_TRUE(copy_database_files(src(), other)) << other;
    ASSERT_TRUE(copy_database_files(other, src())) << other;
    EXPECT_EQ(read_file(src()), "main live") << other;
    EXPECT_EQ(read_file(wal_path(src())), "wal live") << other;
    EXPECT_EQ(read_file(shm_path(src())), "shm live") << other;
  }
}

TEST_F(CopyDatabaseFiles, ACompanionAsSourceOrTargetIsRefused) {
  write_set(src(), "live");
  fs::create_directory_symlink(dir / "a", dir / "alias");
  for (const auto& [from, to] : {std::pair{wal_path(src()), src()}, std::pair{src(), wal_path(src())},
                                 std::pair{dir / "alias/quillmere.db-shm", src()}}) {
    auto r = copy_database_files(from, to);
    ASSERT_FALSE(r) << from << " -> " << to;
    EXPECT_EQ(r.error(), fmt::format("复制数据库文件失败 ({} -> {}): 源文件与目标文件重叠", from.string(), to.string()));
  }
  EXPECT_EQ(read_file(src()), "main live");
  EXPECT_EQ(read_file(wal_path(src())), "wal live");
  EXPECT_EQ(read_file(shm_path(src())), "shm live");
}

TEST_F(CopyDatabaseFiles, AFailedCopyLeavesTheTargetAndItsLogAsTheyWere) {
  fs::create_directories(src());  // a directory is no database file
  write_set(dst(), "old");
  auto r = copy_database_files(src(), dst());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("复制数据库文件失败 ({} -> {}): the source is not a regular file", src().string(),
                                   dst().string()));
  EXPECT_EQ(read_file(dst()), "main old");
  EXPECT_EQ(read_file(wal_path(dst())), "wal old");
  EXPECT_EQ(files_starting(dir / "b", "quillmere.db").size(), 3u);
}

TEST(SqliteHeader, OnlyTheSixteenByteMagicPasses) {
  testing::TempDir dir{"qm-header"};
  write_file(dir / "ten", "0123456789");
  write_file(dir / "text.db", "this is a plain text file");
  write_file(dir / "exact.db", std::string("SQLite format 3\0", 16));
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  EXPECT_EQ(quillmere::taskdata::check_sqlite_header(dir / "ten").error(), "读取备份文件头失败: unexpected end of file");
  EXPECT_EQ(quillmere::taskdata::check_sqlite_header(dir / "text.db").error(), "备份文件不是有效的 SQLite 数据库");
  EXPECT_EQ(quillmere::taskdata::check_sqlite_header(dir / "missing").error(), "无法打开备份文件: No such file or directory");
  EXPECT_TRUE(quillmere::taskdata::check_sqlite_header(dir / "exact.db"));
  EXPECT_FALSE(quillmere::taskdata::check_sqlite_header(dir / "fifo.db"));  // answers at once, never waits for a writer
}

TEST(KeptCopies, NeverShareANameEvenWithinOneTickAndAppearComplete) {
  testing::TempHome home;
  testing::TempDir dir{"qm-kept"};
  const fs::path db = dir / "quillmere.db";
  write_file(db, "first");
  const fs::path first = dir / "quillmere.db.bak.1700000000";
  ASSERT_TRUE(quillmere::taskdata::keep_database_copy(db, first));
  write_file(db, "second");
  ASSERT_TRUE(quillmere::taskdata::keep_database_copy(db, first));
  EXPECT_EQ(read_file(first), "first");
  EXPECT_EQ(read_file(first.string() + ".1"), "second");
  // A name whose companion is left over is not taken either: the log would join the new copy.
  write_file(wal_path(fs::path(first.string() + ".2")), "stray");
  write_file(db, "third");
  ASSERT_TRUE(quillmere::taskdata::keep_database_copy(db, first));
  EXPECT_EQ(read_file(first.string() + ".3"), "third");
  EXPECT_TRUE(quillmere::taskdata::passes_database_name_rule(first.filename().string() + ".3"));
  // Nothing but the copies and the stray log: no temporary file, no empty name-holder.
  EXPECT_EQ(files_starting(dir.path(), "quillmere.db.").size(), 4u);
  // A copy that fails takes no name at all.
  EXPECT_FALSE(quillmere::taskdata::keep_database_copy(dir / "missing.db", first));
  EXPECT_FALSE(fs::exists(first.string() + ".4"));
}

TEST(OnlineBackup, CopiesAnOpenDatabaseWithTheContentOfItsLog) {
  testing::TempDir dir{"qm-online"};
  const fs::path live = dir / "live/quillmere.db";
  fs::create_directories(live.parent_path());
  ASSERT_TRUE(testing::make_fixture_db(live));
  auto pool = db::Pool::open(live, framework::sql::pool_options(false));
  ASSERT_TRUE(pool) << pool.error();
  testing::dbapp::add_rows(**pool, "t-", 300);
  ASSERT_TRUE(fs::exists(wal_path(live)));  // the rows are still in the log
  const fs::path target = dir / "out/backup.db";
  write_file(target, "an older file in the way");
  ASSERT_TRUE(quillmere::taskdata::online_backup(**pool, target));
  auto facts = testing::dbapp::read_facts(target);
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_EQ(facts.tasks, 300);
  EXPECT_EQ(facts.nodes, 300);
  EXPECT_TRUE(files_starting(dir / "out", "backup.db.tmp").empty());
  EXPECT_EQ(testing::dbapp::count_tasks(**pool), 300);  // the source keeps working
  (*pool)->close();
}

}  // namespace
}  // namespace quillmere
