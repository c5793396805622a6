// What a kill leaves of the file operations, and its removal: only temporaries that carry this
// installation's mark and this host, of processes that are gone; a user's file or another device's
// temporary stays, whatever it is named, in every folder the operations sweep.
#include "taskdata/leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "db/temp_dir.hpp"
#include "taskdata/backup.hpp"
#include "taskdata/db_app.hpp"
#include "taskdata/relocation.hpp"
#include "taskdata/sync.hpp"
#include "taskdata/sync_lock.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using quillmere::taskdata::InstallationMark;
using quillmere::taskdata::marked_temporary_name;
using quillmere::taskdata::parse_marked_temporary;
using testing::dbapp::read_file;
using testing::dbapp::write_file;

// A process id that no process has any more.
pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  return pid;
}

const InstallationMark kPeer{"0123456789abcdef", "fedcba98"};

TEST(MarkedTemporaries, OnlyTheMarkedFormParses) {
  const std::string peer = marked_temporary_name("notes.db", kPeer, 4242, 7);
  EXPECT_EQ(peer, "notes.db.tmp-0123456789abcdef-fedcba98-4242-7");
  for (const std::string suffix : {"", "-journal", "-wal", "-shm"}) {
    auto parsed = parse_marked_temporary(peer + suffix);
    ASSERT_TRUE(parsed) << suffix;
    EXPECT_EQ(parsed->mark, kPeer);
    EXPECT_EQ(parsed->pid, 4242);
    EXPECT_EQ(parsed->name, peer);
  }
  // A name whose own stem holds the mark's separators still parses from the right.
  auto odd = parse_marked_temporary(marked_temporary_name("a.tmp-b-1-2.db", kPeer, 9, 0));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->pid, 9);

  for (const char* name : {
           "notes.db.tmp-abc123", "photos.sqlite.tmp-2024ab", "Budget.DB.tmp-Q1Q2Q3", "notes.db.tmp-abc123-wal",
           "quillmere.notes.tmp-backup", ".quillmere.lock.4242424-1.tmp", "quillmere.db.tmp-a1B2c3",
           "db_config.json.tmp", "quillmere.sync.json.tmp", "quillmere.db.bak.1700000000",
           ".tmp-0123456789abcdef-fedcba98-1-0",               // no name before the mark
           "x.tmp-0123456789ABCDEF-fedcba98-1-0",              // upper-case digits
           "x.tmp-0123456789abcde-fedcba98-1-0",               // a short id
           "x.tmp-0123456789abcdef-fedcba9-1-0",               // a short host
           "x.tmp-0123456789abcdef-fedcba98-0-0",              // pid 0
           "x.tmp-0123456789abcdef-fedcba98-1-",               // no counter
           "x.tmp-0123456789abcdef-fedcba98-1-0.bak",          // anything after it
           "x.tmp0123456789abcdef-fedcba98-1-0",
       })
    EXPECT_FALSE(parse_marked_temporary(name)) << name;
}

TEST(MarkedTemporaries, TheMarkIsMadeOnceAndAFileWithoutAnIdIsReplaced) {
  testing::TempHome home;
  const fs::path file = home.root() / ".config/com.quillmere.app/installation-id";
  quillmere::taskdata::remove_leftovers(home.root());
  EXPECT_FALSE(fs::exists(file)) << "a sweep makes no id: without one no temporary is this installation's";
  auto first = quillmere::taskdata::installation_mark();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->host.size(), 8u);
  EXPECT_EQ(read_file(file), first->id);
  EXPECT_EQ(*quillmere::taskdata::installation_mark(), *first);

  write_file(file, "");  // what a kill during the first creation leaves
  auto second = quillmere::taskdata::installation_mark();
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(read_file(file), second->id);

  testing::TempHome other;  // another installation
  auto elsewhere = quillmere::taskdata::installation_mark();
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere->id, second->id);
  EXPECT_EQ(elsewhere->host, second->host);
}

TEST(MarkedTemporaries, OnlyThisInstallationsDeadTemporariesOfThisHostGo) {
  testing::TempHome home;
  testing::TempDir dir{"qm-leftovers"};
  auto mine = quillmere::taskdata::installation_mark();
  ASSERT_TRUE(mine);
  const InstallationMark mine_elsewhere{mine->id, mine->host == "00000000" ? "00000001" : "00000000"};
  const pid_t gone = gone_pid();
  const std::vector<std::string> removed = {
      marked_temporary_name("quillmere.db", *mine, gone, 0),
      marked_temporary_name("quillmere.db", *mine, gone, 0) + "-journal",
      marked_temporary_name(".quillmere.lock", *mine, gone, 1),
      marked_temporary_name("my backup.db", *mine, ::getpid(), 999999),  // this process, no longer in use
  };
  const std::vector<std::string> kept = {
      marked_temporary_name("quillmere.db", kPeer, gone, 0),                  // another installation's
      marked_temporary_name("quillmere.db", mine_elsewhere, gone, 0),          // its pid means nothing here
      marked_temporary_name("quillmere.db", *mine, ::getppid(), 0),            // a process that still runs
      "db_config.json.tmp", "quillmere.sync.json.tmp", "notes.db.tmp-abc123",  // not the configuration folder
  };
  for (const auto& name : removed) write_file(dir / name, "left by a kill");
  for (const auto& name : kept) write_file(dir / name, "kept");
  auto in_use = quillmere::taskdata::TemporaryFile::create(dir.path() / "." / "quillmere.db");  // another spelling
  ASSERT_TRUE(in_use) << in_use.error();

  quillmere::taskdata::remove_leftovers(dir.path());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "kept") << name;
  EXPECT_TRUE(fs::exists(in_use->path()));
  const fs::path temp = in_use->path();
  { auto gone_with_it = std::move(*in_use); }
  EXPECT_FALSE(fs::exists(temp));  // a temporary that was never installed goes with its owner
}

// The host part of the mark comes from the machine id, so a rename of the host keeps this host's
// temporaries its own; a temporary marked the old way, with the digest of this host's current name,
// is still this host's. Another machine's (its own machine id) stays.
TEST(MarkedTemporaries, AfterAHostRenameThisHostsDeadTemporariesStillGo) {
  testing::TempHome home;
  testing::TempDir dir{"qm-host-rename"};
  struct Restore {
    ~Restore() { quillmere::taskdata::set_host_sources({{"/etc/machine-id", "/var/lib/dbus/machine-id"}, std::nullopt}); }
  } restore;
  const fs::path machine = dir.path() / "ids" / "machine-id";
  const fs::path other_machine = dir.path() / "ids" / "other-machine-id";
  const fs::path uninitialised = dir.path() / "ids" / "uninitialised";
  write_file(machine, "0123456789abcdef0123456789abcdef\n");
  write_file(other_machine, "fedcba9876543210fedcba9876543210\n");
  write_file(uninitialised, "uninitialized\n");
  auto mark_with = [](std::vector<fs::path> ids, const char* host) {
    quillmere::taskdata::set_host_sources({std::move(ids), std::string(host)});
    auto mark = quillmere::taskdata::installation_mark();
    EXPECT_TRUE(mark) << mark.error();
    return mark ? *mark : InstallationMark{};
  };
  const InstallationMark old_way_after = mark_with({dir.path() / "ids/none"}, "host-after");
  const InstallationMark old_way_before = mark_with({}, "host-before");
  const InstallationMark other = mark_with({other_machine}, "host-after");
  const InstallationMark before = mark_with({uninitialised, machine}, "host-before");
  EXPECT_NE(before.host, old_way_before.host);
  EXPECT_NE(before.host, other.host);
  EXPECT_EQ(mark_with({machine}, "host-after"), before) << "the host name no longer counts";

  const pid_t gone = gone_pid();
  const std::vector<std::string> removed = {
      marked_temporary_name("quillmere.db", before, gone, 0),
      marked_temporary_name("quillmere.db", old_way_after, gone, 1),
  };
  const std::vector<std::string> kept = {
      marked_temporary_name("quillmere.db", other, gone, 2),
      // Marked the old way under the name the host had then: no longer known as this host's.
      marked_temporary_name("quillmere.db", old_way_before, gone, 3),
  };
  for (const auto& name : removed) write_file(dir / name, "left by a kill");
  for (const auto& name : kept) write_file(dir / name, "kept");
  quillmere::taskdata::set_host_sources({{machine}, std::string("host-after")});
  quillmere::taskdata::remove_leftovers(dir.path());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(dir / name), "kept") << name;
}

// A database folder the user chose, shared with another device, and holding the user's own files under
// names like the program's temporaries: no start and no operation that sweeps it takes any of them.
class ChosenFolder : public testing::dbapp::DbAppTest {
 protected:
  void SetUp() override {
    DbAppTest::SetUp();
    write_file(config_dir() / "db_config.json",
               quillmere::taskdata::serialize_db_config(quillmere::taskdata::DbConfig{chosen.string(), 1700000000000, "device-mine"}));
    // The sync record as the other device wrote it.
    write_file(chosen / "quillmere.sync.json", quillmere::taskdata::serialize_sync_meta(quillmere::taskdata::SyncMeta{1700000000500, "device-peer", 7}));
    testing::dbapp::make_database_file(chosen / "quillmere.db", "t-", 30);
    pool = load(chosen / "quillmere.db");
    ASSERT_TRUE(pool);
    const pid_t gone = gone_pid();
    others = {
        {"notes.db.tmp-abc123", "my notes"},
        {"photos.sqlite.tmp-2024ab", "my photos"},
        {"Budget.DB.tmp-Q1Q2Q3", "my budget"},
        {"notes.db.tmp-abc123-wal", "my notes' log"},
        {"quillmere.notes.tmp-backup", "my backup of notes"},
        {"db_config.json.tmp", "another program's"},
        {"quillmere.sync.json.tmp", "the peer's sync record being written"},
        {"quillmere.db.bak.1700000000", ""},  // the peer's kept copy, still empty while it is copied
        {".quillmere.lock.4242424-1.tmp", "device-peer|1700000000|4242424"},
        {marked_temporary_name("quillmere.db", kPeer, gone, 3), "the peer's copy in progress"},
        {marked_temporary_name(".quillmere.lock", kPeer, 4242424, 1), "device-peer|1700000000|4242424"},
    };
    for (const auto& [name, text] : others) write_file(chosen / name, text);
  }

  // A temporary this installation left when it was killed.
  fs::path own_leftover(const std::string& beside) {
    auto mine = quillmere::taskdata::installation_mark();
    EXPECT_TRUE(mine);
    const fs::path path = chosen / marked_temporary_name(beside, *mine, gone_pid(), 0);
    write_file(path, "left by a kill");
    return path;
  }

  void expect_others_kept(const std::string& after) {
    for (const auto& [name, text] : others) {
      EXPECT_TRUE(fs::exists(chosen / name)) << after << ": " << name;
      EXPECT_EQ(read_file(chosen / name), text) << after << ": " << name;
    }
  }

  const fs::path chosen = home.root() / "Sync" / "tasks";
  std::shared_ptr<db::Pool> pool;
  std::map<std::string, std::string> others;
};

TEST_F(ChosenFolder, NoStartOrOperationTakesAUsersFileOrAPeersTemporary) {
  const fs::path backup = chosen / "my-backup.db";
  struct Step {
    const char* what;
    std::function<Status()> run;
  } steps[] = {
      {"start", [&]() -> Status {
         quillmere::taskdata::remove_leftovers_at_start(*t.app);
         return {};
       }},
      {"backup", [&] { return quillmere::taskdata::backup_database(*t.app, backup.string()); }},
      {"restore", [&] { return quillmere::taskdata::restore_database(*t.app, backup.string()); }},
      {"sync resolution", [&] { return quillmere::taskdata::resolve_sync_conflict(*t.app, false, (chosen / "peer" / "quillmere.db").string()); }},
      {"relocation", [&] { return quillmere::taskdata::set_db_directory(*t.app, (chosen / "moved").string()); }},
  };
  for (const auto& step : steps) {
    const fs::path leftover = own_leftover("quillmere.db");
    auto done = step.run();
    ASSERT_TRUE(done) << step.what << ": " << done.error();
    expect_others_kept(step.what);
    EXPECT_FALSE(fs::exists(leftover)) << step.what << ": this installation's killed temporary stays";
  }

  // What other devices read is written as before: the sync record counts on from the peer's version
  // (a restore and a resolution since), the database moved in full, no temporary of this installation.
  const std::string old_record = read_file(chosen / "quillmere.sync.json");
  auto old_meta = quillmere::taskdata::parse_sync_meta(old_record);
  ASSERT_TRUE(old_meta) << old_record;
  EXPECT_EQ(old_meta->version, 9);
  EXPECT_EQ(old_meta->last_write_by, "device-mine");
  EXPECT_EQ(old_record, quillmere::taskdata::serialize_sync_meta(*old_meta));
  EXPECT_EQ(testing::dbapp::read_facts(chosen / "moved" / "quillmere.db").tasks, 30);
  EXPECT_EQ(testing::dbapp::read_facts(chosen / "peer" / "quillmere.db").tasks, 30);
  auto mine = quillmere::taskdata::installation_mark();
  for (const fs::path& folder : {chosen, chosen / "moved", chosen / "peer", config_dir()})
    for (const auto& entry : fs::directory_iterator(folder))
      if (auto temp = parse_marked_temporary(entry.path().filename().string()))
        EXPECT_NE(temp->mark, *mine) << entry.path();
}

TEST_F(ChosenFolder, TheLockIsTakenThroughAMarkedTemporaryAndReadsAsBefore) {
  auto taken = quillmere::taskdata::take_sync_lock(chosen / ".quillmere.lock", "device-mine", 1700000100);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(read_file(chosen / ".quillmere.lock"), fmt::format("device-mine|1700000100|{}", ::getpid()));
  expect_others_kept("lock");
  EXPECT_EQ(testing::dbapp::files_starting(chosen, ".quillmere.lock.tmp-").size(), 1u);  // the peer's alone
}

// At start the configuration folder, which is this installation's alone, also loses the state files'
// temporaries; the database folder keeps files of those names.
TEST_F(ChosenFolder, AtStartTheConfigurationFolderLosesItsStateFileTemporaries) {
  write_file(config_dir() / "db_config.json.tmp", "{\"db_dir\"");
  write_file(config_dir() / "installation-id.tmp", "0123");
  auto mine = quillmere::taskdata::installation_mark();
  ASSERT_TRUE(mine);
  const fs::path leftover = config_dir() / marked_temporary_name("quillmere.db", *mine, gone_pid(), 0);
  write_file(leftover, "x");
  quillmere::taskdata::remove_leftovers_at_start(*t.app);
  EXPECT_FALSE(fs::exists(config_dir() / "db_config.json.tmp"));
  EXPECT_FALSE(fs::exists(config_dir() / "installation-id.tmp"));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(config_dir() / "installation-id"), mine->id);
  expect_others_kept("start");
}

}  // namespace
}  // namespace quillmere
