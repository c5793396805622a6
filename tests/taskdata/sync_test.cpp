// Shared-folder sync: the metadata file, the conflict check and its resolution.
#include "taskdata/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "taskdata/db_app.hpp"
#include "taskdata/db_files.hpp"
#include "taskdata/db_paths.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using quillmere::taskdata::SyncMeta;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::dbapp::databases_starting;
using testing::dbapp::make_database_file;
using testing::dbapp::read_facts;
using testing::dbapp::read_file;
using testing::dbapp::write_file;

TEST(SyncMetaFormat, ReadsTheThreeRequiredKeysStrictly) {
  struct Case {
    const char* text;
    std::optional<SyncMeta> meta;
    const char* error = "";
  };
  // Key order is free, unknown keys are ignored, and an empty writer or a negative time is
  // accepted. A null, a floating-point 1.0, a repeated key or the array form is refused. Positions
  // in the errors count from one: in the row without a writer, column 35 is the closing brace, and
  // in the null row, column 22 is the last letter of null.
  const Case cases[] = {
      {R"({"last_write_at": 10, "last_write_by": "device-1", "version": 3})", SyncMeta{10, "device-1", 3}},
      {R"({"version": 1, "extra": [1], "last_write_by": "", "last_write_at": -2})", SyncMeta{-2, "", 1}},
      {R"({"last_write_at": 10, "version": 3})", std::nullopt, "missing field `last_write_by` at line 1 column 35"},
      {"{\n  \"last_write_at\": 1,\n  \"last_write_by\": \"d\"\n}", std::nullopt,
       "missing field `version` at line 4 column 1"},
      {R"({"last_write_at": null, "last_write_by": "d", "version": 1})", std::nullopt,
       "invalid type: null, expected i64 at line 1 column 22"},
      {R"({"last_write_at": 1, "last_write_by": 5, "version": 1})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"last_write_at": 1, "last_write_by": "d", "version": 1.0})", std::nullopt, "expected i64"},
      {R"({"last_write_at": 1, "last_write_at": 2, "last_write_by": "d", "version": 1})", std::nullopt,
       "duplicate field `last_write_at`"},
      {"", std::nullopt, "EOF while parsing"},
      {R"({"last_write_at": 1, "last_write_by": "d", "version": 1} x)", std::nullopt, "trailing characters"},
      {R"([1, "d", 1])", std::nullopt, "expected struct SyncMeta"},
  };
  for (const auto& c : cases) {
    auto parsed = quillmere::taskdata::parse_sync_meta(c.text);
    if (c.meta) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.meta);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // A substring match is enough because several rows give only the telling part of the
      // message.
      EXPECT_THAT(parsed.error(), HasSubstr(c.error)) << c.text;
    }
  }
  // The written form is fixed too: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(quillmere::taskdata::serialize_sync_meta(SyncMeta{1700000000123, "device-9", 2}),
            "{\n  \"last_write_at\": 1700000000123,\n  \"last_write_by\": \"device-9\",\n  \"version\": 2\n}");
}

class SyncCommands : public testing::dbapp::DbAppTest {
 protected:
  fs::path meta_file() const { return config_dir() / "quillmere.sync.json"; }
  fs::path lock_file() const { return config_dir() / ".quillmere.lock"; }
  std::string device() { return *quillmere::taskdata::get_or_create_device_id(*t.app); }
  json check() {
    auto r = call("check_sync_conflict");
    // ASSERT_TRUE cannot be used here, because it returns without a value and this function
    // returns json. On failure the caller gets a null json, whose lookups by key yield null, so
    // the later comparisons fail without a crash.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
};

TEST_F(SyncCommands, TheFirstRecordedWriteStartsAtVersionOneAndMatchesTheLastSync) {
  auto r = call("update_sync_metadata");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  auto meta = quillmere::taskdata::parse_sync_meta(read_file(meta_file()));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->version, 1);
  EXPECT_EQ(meta->last_write_by, device());
  // One timestamp goes both into the shared metadata and into the local configuration. That
  // equality is what keeps our own write from being reported as a conflict below.
  EXPECT_EQ(quillmere::taskdata::load_db_config(*t.app)->last_sync_at, meta->last_write_at);
  auto status = check();
  EXPECT_EQ(status["has_conflict"], false);
  EXPECT_EQ(status["remote_write_at"], meta->last_write_at);
  EXPECT_EQ(status["remote_device"], device());
  EXPECT_EQ(status["local_sync_at"], meta->last_write_at);
}

TEST_F(SyncCommands, ConcurrentRecordsNeverReadTheSameVersion) {
  // The folder is set beforehand so that there is a field the writers do not mean to change. If
  // two of them loaded and saved the configuration without excluding each other, it could be lost.
  ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, quillmere::taskdata::DbConfig{config_dir().string(), {}, {}}));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&] {
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(quillmere::taskdata::bump_sync_metadata(*t.app));
    });
  // All writers must be finished before the files are read, or the final version could still be
  // rising.
  for (auto& w : writers) w.join();
  auto meta = quillmere::taskdata::load_sync_meta(*t.app);
  ASSERT_TRUE(meta && *meta);
  // Eight threads with ten records each give 80. Two writers that read the same version would both
  // store the same successor and leave the total short.
  EXPECT_EQ((*meta)->version, 80);
  auto config = quillmere::taskdata::load_db_config(*t.app);
  EXPECT_EQ(config->db_dir, config_dir().string());  // no save dropped another writer's field
  // The metadata and the configuration must end on the same record, so the two updates have to
  // belong to one step. Otherwise one writer could finish the first file last and another the
  // second.
  EXPECT_EQ(config->last_sync_at, (*meta)->last_write_at);
}

TEST_F(SyncCommands, ConflictFollowsTheRecordedTimes) {
  fs::create_directories(config_dir());
  // With neither metadata, last sync nor lock present, every detail is null and both flags are
  // false.
  EXPECT_EQ(check(), json::parse(R"({"has_conflict": false, "remote_write_at": null, "remote_device": null,
      "local_sync_at": null, "locked": false, "lock_by": null, "lock_since": null})"));
  // Saving the metadata directly leaves the configuration without a last sync time, unlike the
  // command, which records both.
  ASSERT_TRUE(quillmere::taskdata::save_sync_meta(*t.app, SyncMeta{1000, "device-other", 3}));
  EXPECT_EQ(check()["has_conflict"], true);  // no last sync of our own
  // Only a remote time later than the local one is a conflict. Against the remote 1000, a local
  // 1000 is level, 999 is behind and conflicts, and 1001 is ahead and does not.
  for (auto [local, conflict] : {std::pair{1000, false}, std::pair{999, true}, std::pair{1001, false}}) {
    ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, quillmere::taskdata::DbConfig{{}, local, {}}));
    auto status = check();
    EXPECT_EQ(status["has_conflict"], conflict) << local;
    EXPECT_EQ(status["local_sync_at"], local);
  }
}

TEST_F(SyncCommands, AnUnparsableMetadataFileIsArchivedAndCountsAsNone) {
  // This is valid JSON that lacks required keys, so a missing field is treated like any other
  // parse failure. The text is 20 characters long, which gives the column in the logged message.
  write_file(meta_file(), "{\"last_write_at\": 1}");
  ::testing::internal::CaptureStderr();
  auto status = check();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status["has_conflict"], false);
  EXPECT_EQ(status["remote_write_at"], nullptr);
  EXPECT_FALSE(fs::exists(meta_file()));
  // The bad file is moved aside under a new name, so its content stays available.
  auto archived = databases_starting(config_dir(), "quillmere.sync.json.corrupt.");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(err, fmt::format("[sync_meta] 同步元数据解析失败（missing field `last_write_by` at line 1 column 20），已归档为 {}\n",
                             archived[0].string()));
  // With the bad file out of the way there is no earlier version to continue from, so counting
  // begins again at one.
  ASSERT_TRUE(call("update_sync_metadata"));
  EXPECT_EQ((*quillmere::taskdata::load_sync_meta(*t.app))->version, 1);
}

TEST_F(SyncCommands, TheCheckShowsAFreshLockOnly) {
  const std::int64_t now = quillmere::taskdata::unix_secs_now();
  // An age of 100 seconds leaves a wide margin below the limit of 300, so a slow run does not turn
  // the lock stale.
  write_file(lock_file(), fmt::format("device-other|{}|4242", now - 100));
  auto status = check();
  EXPECT_EQ(status["locked"], true);
  EXPECT_EQ(status["lock_by"], "device-other");
  // The lock file stores seconds while the status reports milliseconds, hence the factor of 1000.
  EXPECT_EQ(status["lock_since"], (now - 100) * 1000);
  // Exactly 300 seconds is already stale, and time passing during the test can only make it older.
  // The holder's details are then withheld along with the flag.
  write_file(lock_file(), fmt::format("device-other|{}|4242", now - 300));
  status = check();
  EXPECT_EQ(status["locked"], false);
  EXPECT_EQ(status["lock_by"], nullptr);
  EXPECT_EQ(status["lock_since"], nullptr);
}

// ---- resolving a conflict ---------------------------------------------------------------------------

TEST_F(SyncCommands, TakingTheRemoteCopyKeepsTheLocalOneAsAConflictCopy) {
  // The pool handle stays alive during the command, so the replacement is tried on a database that
  // was in use. The differing row counts, 40 here and 9 in the remote, later show which file ended
  // up where.
  auto pool = load_database(40);
  ASSERT_TRUE(pool);
  const fs::path remote = config_dir() / "remote/quillmere.db";
  make_database_file(remote, "r-", 9);
  auto r = call("resolve_sync_conflict", {{"useRemote", true}, {"remotePath", remote.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  // No pool may stay registered after the swap, since its connections would belong to the replaced
  // file.
  EXPECT_TRUE(instances->keys().empty());

  auto kept = databases_starting(config_dir(), "quillmere.db.conflict.");
  ASSERT_EQ(kept.size(), 1u);
  auto kept_facts = read_facts(kept[0]);
  EXPECT_EQ(kept_facts.integrity, "ok");
  EXPECT_EQ(kept_facts.tasks, 40);
  auto local = read_facts(db_path());
  EXPECT_EQ(local.integrity, "ok");
  EXPECT_EQ(local.tasks, 9);
  // The remote is copied, not moved, so it must still hold its own rows.
  EXPECT_EQ(read_facts(remote).tasks, 9);
  EXPECT_EQ((*quillmere::taskdata::load_sync_meta(*t.app))->version, 1);

  // A second resolution, within the same millisecond or not: the first conflict copy stays.
  make_database_file(remote, "q-", 2);
  ASSERT_TRUE(call("resolve_sync_conflict", {{"useRemote", true}, {"remotePath", remote.string()}}));
  kept = databases_starting(config_dir(), "quillmere.db.conflict.");
  ASSERT_EQ(kept.size(), 2u);
  // The second copy holds the 9 rows that the first resolution had put in place. A multiset
  // compares the counts without relying on the order in which the two files are listed.
  std::multiset<std::int64_t> counts{read_facts(kept[0]).tasks, read_facts(kept[1]).tasks};
  EXPECT_EQ(counts, (std::multiset<std::int64_t>{9, 40}));
}

TEST_F(SyncCommands, TakingTheLocalCopyCreatesTheRemoteFolder) {
  auto pool = load_database(15);
  ASSERT_TRUE(pool);
  // Neither parent folder exists yet, so the copy has to create both levels.
  const fs::path remote = config_dir() / "shared/deeper/quillmere.db";
  auto r = call("resolve_sync_conflict", {{"useRemote", false}, {"remotePath", remote.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_facts(remote).tasks, 15);
  EXPECT_EQ(read_facts(db_path()).tasks, 15);
}

TEST_F(SyncCommands, TheLocalFileUnderAnyNameCopiesNothing) {
  auto pool = load_database(20);
  ASSERT_TRUE(pool);
  // The alias, the doubled slash and the hard link all reach the local database under another
  // spelling. The hard link has a path of its own even after symlinks are resolved, so comparing
  // paths is not enough to recognise it.
  fs::create_directory_symlink(config_dir(), config_dir() / "alias");
  fs::create_hard_link(db_path(), config_dir() / "hard.db");
  for (const std::string& remote :
       {db_path().string(), config_dir().string() + "//quillmere.db", (config_dir() / "alias/quillmere.db").string(),
        (config_dir() / "hard.db").string()}) {
    // Both directions matter: copying a file onto itself could truncate it whichever side is
    // called the source.
    for (bool use_remote : {true, false}) {
      auto r = call("resolve_sync_conflict", {{"useRemote", use_remote}, {"remotePath", remote}});
      ASSERT_TRUE(r) << remote << ": " << r.error();
    }
  }
  EXPECT_TRUE(databases_starting(config_dir(), "quillmere.db.conflict.").empty());
  // Four names in two directions make eight resolutions, and each one is recorded even though no
  // data moved.
  EXPECT_EQ((*quillmere::taskdata::load_sync_meta(*t.app))->version, 8);
  auto facts = read_facts(db_path());
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_EQ(facts.tasks, 20);
}

TEST_F(SyncCommands, ALogOfTheLocalDatabaseIsNoRemoteCopy) {
  auto pool = load_database(20);
  ASSERT_TRUE(pool);
  // The pools are closed first so that the log written next is not one that an open connection is
  // using.
  instances->close_all();
  write_file(quillmere::taskdata::wal_path(db_path()), "");  // a log beside the closed database
  for (bool use_remote : {true, false}) {
    auto r = call("resolve_sync_conflict",
                  {{"useRemote", use_remote}, {"remotePath", quillmere::taskdata::wal_path(db_path()).string()}});
    ASSERT_FALSE(r);
    // The log belongs to the local database's set of files, so it overlaps with the local side
    // both as source and as target.
    EXPECT_THAT(r.error(), HasSubstr("源文件与目标文件重叠"));
  }
  EXPECT_EQ(read_facts(db_path()).tasks, 20);
}

TEST_F(SyncCommands, ResolutionClosesThePoolsBeforeItChecksAnything) {
  auto pool = load_database(5);
  ASSERT_TRUE(pool);
  auto r = call("resolve_sync_conflict", {{"useRemote", true}, {"remotePath", "/elsewhere/quillmere.db"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "路径不在允许的应用数据目录内: /elsewhere/quillmere.db");
  // The path was refused, yet the pools are already gone, which shows the order of the steps.
  // Callers must expect closed pools even after an error.
  EXPECT_TRUE(instances->keys().empty());
  // A failed resolution must not record a write, or other devices would see a sync that never took
  // place.
  EXPECT_FALSE(fs::exists(meta_file()));

  r = call("resolve_sync_conflict", {{"useRemote", true}, {"remotePath", (config_dir() / "none.db").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "远端数据库不存在: " + (config_dir() / "none.db").string());
  // Without a remote path the resolution still succeeds and is recorded. The version is one, so
  // neither of the two failures before it was counted.
  r = call("resolve_sync_conflict", {{"useRemote", true}, {"remotePath", nullptr}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*quillmere::taskdata::load_sync_meta(*t.app))->version, 1);
}

}  // namespace
}  // namespace quillmere
