// backup_database, restore_database and create_blank_database through the dispatcher, with the task
// database loaded into the SQL facility's instance map.
#include "taskdata/backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "taskdata/db_app.hpp"
#include "taskdata/db_files.hpp"
#include "taskdata/db_paths.hpp"
#include "taskdata/sync.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::dbapp::count_tasks;
using testing::dbapp::databases_starting;
using testing::dbapp::make_database_file;
using testing::dbapp::read_facts;
using testing::dbapp::write_file;

// The refusals are compared as whole texts, so a command that fails for some other reason does not
// pass for a refusal.
constexpr const char* kLiveTarget = "备份目标不能是当前数据库及其 WAL/SHM 文件";
constexpr const char* kLiveSource = "备份文件不能是当前数据库及其 WAL/SHM 文件";

class BackupCommands : public testing::dbapp::DbAppTest {
 protected:
  std::string cfg() const { return config_dir().string(); }
  // Answers the next file dialog from the main thread as soon as it is open.
  void answer_next_dialog(std::vector<fs::path> paths) {
    // A try made before the dialog is open fails and posts itself again, so the answer can be
    // queued before the command is called. It is a member because the posted tasks call it after
    // this method has returned.
    answer_ = [this, paths] {
      if (!t.backend->answer_file_dialog(paths)) t.backend->post([this] { answer_(); });
    };
    t.backend->post([this] { answer_(); });
  }
  std::function<void()> answer_;
};

TEST_F(BackupCommands, BackupWithThePoolOpenIsCompleteAndLeavesThePoolOpen) {
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  // The newest rows are still in the write-ahead log here, so a plain copy of the main file alone
  // could not be relied on to hold all 40.
  ASSERT_TRUE(fs::exists(quillmere::taskdata::wal_path(db_path())));
  write_file(config_dir() / "backups/old.db", "an older file of that name");
  for (const char* name : {"backups/b1.db", "backups/old.db"}) {
    auto r = call("backup_database", {{"path", cfg() + "/" + name}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    auto facts = read_facts(config_dir() / name);
    EXPECT_EQ(facts.integrity, "ok") << name;
    EXPECT_EQ(facts.tasks, 40) << name;
    EXPECT_EQ(facts.nodes, 40) << name;
  }
  // The same pointer, not merely an equal key: the pool was neither closed nor replaced by a new
  // one during the backup.
  EXPECT_EQ(instances->get(key()), pool);
  EXPECT_EQ(count_tasks(*pool), 40);
}

TEST_F(BackupCommands, ATargetThatIsTheLiveDatabaseUnderAnotherNameIsRefused) {
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  const auto before = quillmere::taskdata::file_identity(db_path());
  fs::create_symlink(db_path(), config_dir() / "link.db");
  fs::create_directory_symlink(config_dir(), config_dir() / "alias");
  // A hard link has no link to resolve and a path of its own; only the identity of the file shows
  // that it is the live database.
  fs::create_hard_link(db_path(), config_dir() / "hard.db");
  // The spellings cover doubled and trailing slashes, a dot segment, links to the file and to its
  // folder, and the log files beside it.
  for (const std::string& target :
       {cfg() + "/quillmere.db", cfg() + "//quillmere.db", cfg() + "/quillmere.db/", cfg() + "/./quillmere.db-wal",
        cfg() + "/quillmere.db-shm", cfg() + "/link.db", cfg() + "/alias/quillmere.db", cfg() + "/hard.db",
        cfg() + "/alias/quillmere.db-wal"}) {
    auto r = call("backup_database", {{"path", target}});
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error(), kLiveTarget) << target;
  }
  EXPECT_EQ(quillmere::taskdata::file_identity(db_path()), before);
  EXPECT_TRUE(fs::exists(quillmere::taskdata::wal_path(db_path())));
  EXPECT_EQ(count_tasks(*pool), 40);
  // The pool is closed first because read_facts opens the file with a connection of its own.
  instances->close_all();
  auto facts = read_facts(db_path());
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_EQ(facts.tasks, 40);
}

TEST_F(BackupCommands, TheSameNameInOtherLetterCaseIsAnotherFile) {
  auto pool = load_database(12);
  ASSERT_TRUE(pool);
  // Differs from the live file only in letter case. A comparison that ignored case would refuse
  // it, and a file system that did so would make the two one file.
  auto r = call("backup_database", {{"path", cfg() + "/QUILLMERE.DB"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_facts(config_dir() / "QUILLMERE.DB").tasks, 12);
  EXPECT_EQ(count_tasks(*pool), 12);
}

TEST_F(BackupCommands, WithoutAnOpenPoolTheClosedFileIsCopiedQuietly) {
  make_database_file(db_path(), "t-", 25);
  ::testing::internal::CaptureStderr();
  auto r = call("backup_database", {{"path", cfg() + "/copy.db"}});
  // Ends the capture before the fatal assertion below can leave the test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_facts(config_dir() / "copy.db").tasks, 25);
  // With neither a pool nor a file there is nothing to copy, and the error names the missing
  // database, not the target.
  fs::remove(db_path());
  r = call("backup_database", {{"path", cfg() + "/copy2.db"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据库文件不存在: " + db_path().string());
}

// The new backup is built under a temporary name: one that cannot be finished (the file-size limit
// stops it, as a full disk would) leaves the previous backup as it was.
TEST_F(BackupCommands, ABackupThatCannotFinishKeepsThePreviousOne) {
  auto pool = load_database(20);
  ASSERT_TRUE(pool);
  const fs::path target = config_dir() / "backups/b.db";
  ASSERT_TRUE(call("backup_database", {{"path", target.string()}}));
  // The database grows from 20 to 6020 tasks, so its next backup needs far more room than the
  // first one took.
  testing::dbapp::add_rows(*pool, "more-", 6000);
  Result<json> r;
  {
    // The limit is the first backup's size plus 16 KiB, too little for 6020 tasks. It holds for
    // the whole process, so the block ends it before the files are read again; `r` is declared
    // outside to outlive it.
    testing::dbapp::FileSizeLimit limit(fs::file_size(target) + 16384);
    ::testing::internal::CaptureStderr();
    r = call("backup_database", {{"path", target.string()}});
    ::testing::internal::GetCapturedStderr();
  }
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("复制数据库失败 ("));
  auto facts = read_facts(target);
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_EQ(facts.tasks, 20);
  // The target is the only database left under that name, so no half-written copy remains beside
  // it; it still holds 20 tasks while the live pool counts 6020.
  EXPECT_EQ(databases_starting(target.parent_path(), "b.db"), std::vector<fs::path>{target});
  EXPECT_EQ(count_tasks(*pool), 6020);
}

// A copy cut short keeps a valid header; the whole file is checked before anything is replaced.
TEST_F(BackupCommands, RestoreOfAnInterruptedBackupWithAGoodHeaderChangesNothing) {
  auto pool = load_database(10);
  ASSERT_TRUE(pool);
  const fs::path partial = config_dir() / "partial.db";
  make_database_file(partial, "p-", 3000);
  // The header sits in the first bytes of the file, so it survives the cut while half of the pages
  // are gone.
  fs::resize_file(partial, fs::file_size(partial) / 2);
  // Shows that the header check alone would let this file through; the refusal below has to come
  // from a deeper check.
  ASSERT_TRUE(quillmere::taskdata::check_sqlite_header(partial));
  auto r = call("restore_database", {{"path", partial.string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "备份文件不是有效的 SQLite 数据库");
  EXPECT_EQ(instances->get(key()), pool);
  EXPECT_EQ(count_tasks(*pool), 10);
  // No kept copy exists, so the refusal came before the live database was set aside.
  EXPECT_TRUE(databases_starting(config_dir(), "quillmere.restore-backup.").empty());
}

TEST_F(BackupCommands, RestoreOfAFileThatIsNoDatabaseChangesNothing) {
  auto pool = load_database(10);
  ASSERT_TRUE(pool);
  write_file(config_dir() / "notes.db", "plain text, no database here");
  auto r = call("restore_database", {{"path", cfg() + "/notes.db"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "备份文件不是有效的 SQLite 数据库");
  EXPECT_EQ(instances->get(key()), pool);
  EXPECT_EQ(count_tasks(*pool), 10);
  // A missing file is told apart from an invalid one: its error carries the path as it was given.
  r = call("restore_database", {{"path", cfg() + "/absent.db"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "备份文件不存在: " + cfg() + "/absent.db");
}

TEST_F(BackupCommands, RestoreKeepsTheReplacedDatabaseClosesThePoolsAndRecordsAWrite) {
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  make_database_file(config_dir() / "saved.db", "s-", 7);
  // Seeds a record written by another device, so the checks at the end can tell a newly recorded
  // write from the old one.
  ASSERT_TRUE(quillmere::taskdata::save_sync_meta(*t.app, quillmere::taskdata::SyncMeta{5, "device-other", 4}));
  auto r = call("restore_database", {{"path", cfg() + "/saved.db"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(instances->keys().empty());
  // The test still holds the pool, so an empty map would not prove it closed; a pool left open
  // would go on using the replaced file.
  EXPECT_TRUE(pool->is_closed());

  auto kept = databases_starting(config_dir(), "quillmere.restore-backup.");
  ASSERT_EQ(kept.size(), 1u);
  // The kept copy has all 40 tasks, including those that were still in the log, and the live path
  // now has the 7 from the backup.
  auto kept_facts = read_facts(kept[0]);
  EXPECT_EQ(kept_facts.integrity, "ok");
  EXPECT_EQ(kept_facts.tasks, 40);
  auto now_facts = read_facts(db_path());
  EXPECT_EQ(now_facts.integrity, "ok");
  EXPECT_EQ(now_facts.tasks, 7);

  auto meta = quillmere::taskdata::load_sync_meta(*t.app);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->version, 5);
  // The writer is now this device and no longer device-other, and the local config carries the
  // same time as the shared record.
  EXPECT_EQ((*meta)->last_write_by, *quillmere::taskdata::get_or_create_device_id(*t.app));
  EXPECT_EQ(quillmere::taskdata::load_db_config(*t.app)->last_sync_at, (*meta)->last_write_at);
}

TEST_F(BackupCommands, RestoringTheLiveDatabaseOntoItselfIsRefused) {
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  fs::create_symlink(db_path(), config_dir() / "link.db");
  fs::create_hard_link(db_path(), config_dir() / "hard.db");
  fs::create_directory_symlink(config_dir(), config_dir() / "alias");
  // The last source reaches the live log through a linked folder: the log files are refused as a
  // source just as the database is.
  for (const std::string& source :
       {cfg() + "//quillmere.db", cfg() + "/link.db", cfg() + "/hard.db", cfg() + "/alias/quillmere.db-wal"}) {
    auto r = call("restore_database", {{"path", source}});
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error(), kLiveSource) << source;
  }
  EXPECT_EQ(instances->get(key()), pool);
  EXPECT_EQ(count_tasks(*pool), 40);
  EXPECT_TRUE(databases_starting(config_dir(), "quillmere.restore-backup.").empty());
}

TEST_F(BackupCommands, APathOutsideTheAllowedFoldersOpensThePickerThere) {
  auto pool = load_database(10);
  ASSERT_TRUE(pool);
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  answer_next_dialog({});  // cancelled
  // x.db is never created, yet the picker opens instead of the error for a missing file: the
  // folder is judged before the file is looked for.
  auto r = call("restore_database", {{"path", (outside / "x.db").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消选择备份文件");
  ASSERT_EQ(t.backend->file_dialogs.size(), 1u);
  const auto& request = t.backend->file_dialogs[0];
  EXPECT_EQ(request.mode, framework::FileDialogRequest::Mode::Open);
  EXPECT_FALSE(request.multiple);
  EXPECT_EQ(request.title, "");
  // The picker starts at the path that was asked for, file name included.
  EXPECT_EQ(request.default_path, outside / "x.db");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "SQLite 数据库");
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"db", "sqlite"}));
  EXPECT_EQ(instances->get(key()), pool);
  EXPECT_EQ(count_tasks(*pool), 10);

  // The chosen file is taken as it is, wherever it lies.
  make_database_file(outside / "picked.sqlite", "p-", 3);
  // The same folder that was refused as an argument is accepted once the file comes from the
  // dialog.
  answer_next_dialog({outside / "picked.sqlite"});
  r = call("restore_database");
  ASSERT_TRUE(r) << r.error();
  // The second request was made without a path, so it has no starting place.
  EXPECT_EQ(t.backend->file_dialogs.back().default_path, std::nullopt);
  EXPECT_EQ(read_facts(db_path()).tasks, 3);
}

TEST_F(BackupCommands, RestoreWithoutADatabaseMakesNoKeptCopyButRecordsAWrite) {
  make_database_file(config_dir() / "saved.db", "s-", 7);
  auto r = call("restore_database", {{"path", cfg() + "/saved.db"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(databases_starting(config_dir(), "quillmere.restore-backup.").empty());
  EXPECT_EQ(read_facts(db_path()).tasks, 7);
  auto meta = quillmere::taskdata::load_sync_meta(*t.app);
  ASSERT_TRUE(meta && *meta);
  // There was no record before, so the first write gives version 1.
  EXPECT_EQ((*meta)->version, 1);
}

TEST_F(BackupCommands, ALoadWaitsUntilTheRestoreHasCopied) {
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  make_database_file(config_dir() / "saved.db", "s-", 7);
  // A borrowed connection holds the restore inside its file operation, before it copies.
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  // Moved into an optional so that the helper thread can give the connection back at a chosen
  // moment with reset.
  std::optional<db::Lease> held(std::move(*lease));
  pool.reset();

  bool load_waited = false;
  std::future<Result<std::shared_ptr<db::Pool>>> loaded;
  // The restore occupies this thread until it ends, so the steps that must happen during it run on
  // a helper.
  std::thread helper([&] {
    // An empty map entry shows that the restore has begun taking the pools away; only then is a
    // load a race with it. The deadline keeps a restore that never gets there from hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (instances->get(key()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    loaded = std::async(std::launch::async,
                        [&] { return instances->load(key(), db_path(), framework::sql::pool_options(true)); });
    // Still pending after 300 ms while the lease is held means the load is blocked by the restore.
    // The lease is given back only afterwards, which lets the restore go on.
    load_waited = loaded.wait_for(300ms) == std::future_status::timeout;
    held.reset();
  });
  auto r = call("restore_database", {{"path", cfg() + "/saved.db"}});
  // Joined before any fatal assertion, since destroying a thread that is still joinable ends the
  // process. The join also makes the helper's results visible here.
  helper.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(load_waited);
  auto reopened = loaded.get();
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(count_tasks(**reopened), 7);  // opened on the restored file, not on the one it replaced
}

TEST_F(BackupCommands, BlankStartsKeepEveryEarlierDatabase) {
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  auto r = call("create_blank_database");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(instances->keys().empty());
  EXPECT_FALSE(fs::exists(db_path()));
  // The log files must go with the database: SQLite would look at a leftover log as belonging to
  // the next file of that name.
  EXPECT_FALSE(fs::exists(quillmere::taskdata::wal_path(db_path())));
  EXPECT_FALSE(fs::exists(quillmere::taskdata::shm_path(db_path())));
  // The front end builds a new database; a second blank start, within the same second or not, keeps both.
  make_database_file(db_path(), "n-", 5);
  r = call("create_blank_database");
  ASSERT_TRUE(r) << r.error();
  auto kept = databases_starting(config_dir(), "quillmere.db.bak.");
  // Two starts in quick succession must give two names; if the second reused the first name, one
  // database would be lost and the count would be 1.
  ASSERT_EQ(kept.size(), 2u);
  // Compared as a set of counts, because the names need not sort in the order the files were kept.
  std::multiset<std::int64_t> counts;
  for (const auto& file : kept) {
    auto facts = read_facts(file);
    EXPECT_EQ(facts.integrity, "ok") << file;
    counts.insert(facts.tasks);
  }
  EXPECT_EQ(counts, (std::multiset<std::int64_t>{5, 40}));
}

TEST_F(BackupCommands, BlankStartWithoutADatabaseOnlyClosesThePools) {
  fs::create_directories(config_dir());
  // A pool under a different key, to show that a blank start closes every pool in the map and not
  // just the task database's.
  auto other = load(config_dir() / "other.db");
  ASSERT_TRUE(other);
  auto r = call("create_blank_database");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(instances->keys().empty());
  EXPECT_TRUE(databases_starting(config_dir(), "quillmere.db.bak.").empty());
}

}  // namespace
}  // namespace quillmere
