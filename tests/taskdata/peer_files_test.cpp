// What a peer device or another process may put at the names of the files it shares with this program
// (the sync record and lock in the shared database folder, db_config.json): a FIFO or a sparse 1 GiB
// file. Every command still answers, through the real IPC, and the thing at the name counts as an
// unparsable record: the record is archived as corrupt, the lock replaced as a broken one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "taskdata/db_app.hpp"
#include "taskdata/db_files.hpp"
#include "taskdata/sync.hpp"
#include "taskdata/sync_lock.hpp"
#include "util/file_io.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::dbapp::files_starting;

enum class Kind { Fifo, Sparse };

void plant(const fs::path& file, Kind kind) {
  fs::create_directories(file.parent_path());
  if (kind == Kind::Fifo) {
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    return;
  }
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
}

// The planted thing, wherever it now is.
bool is_planted(const fs::path& file, Kind kind) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  return kind == Kind::Fifo ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode) && st.st_size == off_t{1} << 30;
}

class PeerFiles : public testing::dbapp::DbAppTest {
 protected:
  fs::path shared() const { return home.root() / "shared"; }
};

TEST_F(PeerFiles, AFifoOrAHugeFileAtAPeerWrittenNameIsUnparsableAndNoCommandWaits) {
  enum class Name { Record, Lock, Config };
  struct Case {
    Name name;
    Kind kind;
    const char* label;
  };
  const Case cases[] = {
      {Name::Record, Kind::Fifo, "FIFO at quillmere.sync.json"},
      {Name::Record, Kind::Sparse, "1 GiB at quillmere.sync.json"},
      {Name::Lock, Kind::Fifo, "FIFO at .quillmere.lock"},
      {Name::Lock, Kind::Sparse, "1 GiB at .quillmere.lock"},
      {Name::Config, Kind::Fifo, "FIFO at db_config.json"},
      {Name::Config, Kind::Sparse, "1 GiB at db_config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(config_dir());
    fs::remove_all(shared());
    fs::create_directories(shared());
    ASSERT_TRUE(taskdata::save_db_config(*t.app, taskdata::DbConfig{shared().string(), 1000, "device-here"}));
    const fs::path config = config_dir() / "db_config.json";
    const fs::path record = shared() / "quillmere.sync.json";
    const fs::path lock = shared() / ".quillmere.lock";
    if (c.name == Name::Record) {
      plant(record, c.kind);
    } else if (c.name == Name::Lock) {
      plant(lock, c.kind);
    } else {
      fs::remove(config);
      plant(config, c.kind);
    }
    // The call's own limit is generous: it only ends a command that hangs.
    ::testing::internal::CaptureStderr();
    auto check = call("check_sync_conflict");
    auto dir = call("get_db_directory");
    auto taken = call("acquire_sync_lock");
    auto bumped = call("update_sync_metadata");
    auto released = call("release_sync_lock");
    (void)::testing::internal::GetCapturedStderr();
    for (const auto* answer : {&check, &dir, &taken, &bumped, &released})
      ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ((*check)["locked"], false);
    EXPECT_EQ(*taken, true);
    EXPECT_FALSE(fs::exists(lock)) << "our own lock was given back";
    const fs::path where = c.name == Name::Config ? config_dir() : shared();
    EXPECT_EQ(*dir, where.string());
    if (c.name == Name::Config) {
      EXPECT_EQ((*check)["local_sync_at"], nullptr) << "the defaults are used";
      auto archived = files_starting(config_dir(), "db_config.json.corrupt.");
      ASSERT_EQ(archived.size(), 1u);
      EXPECT_TRUE(is_planted(archived[0], c.kind));
    } else if (c.name == Name::Record) {
      EXPECT_EQ((*check)["remote_write_at"], nullptr) << "no record";
      EXPECT_EQ((*check)["local_sync_at"], 1000);
      auto archived = files_starting(shared(), "quillmere.sync.json.corrupt.");
      ASSERT_EQ(archived.size(), 1u);
      EXPECT_TRUE(is_planted(archived[0], c.kind));
    } else {
      EXPECT_TRUE(files_starting(shared(), ".quillmere.lock").empty()) << "the broken lock was replaced";
    }
    // The record written afterwards is a new one, read back whole.
    auto meta = taskdata::load_sync_meta(*t.app);
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->version, 1);
    EXPECT_FALSE(is_planted(where / (c.name == Name::Record ? "quillmere.sync.json" : "db_config.json"), c.kind));
  }
}

// The sync record and the lock are not followed through a link: a peer's link is an unparsable record,
// archived (the link itself, its target untouched), and a broken lock.
TEST_F(PeerFiles, ALinkAtTheRecordOrTheLockIsNotFollowed) {
  fs::create_directories(shared());
  ASSERT_TRUE(taskdata::save_db_config(*t.app, taskdata::DbConfig{shared().string(), {}, {}}));
  const fs::path target = home.root() / "elsewhere.json";
  testing::dbapp::write_file(target, taskdata::serialize_sync_meta(taskdata::SyncMeta{5, "device-far", 9}));
  fs::create_symlink(target, shared() / "quillmere.sync.json");
  fs::create_symlink(target, shared() / ".quillmere.lock");
  ::testing::internal::CaptureStderr();
  auto check = call("check_sync_conflict");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["remote_write_at"], nullptr);
  auto archived = files_starting(shared(), "quillmere.sync.json.corrupt.");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(archived[0]));
  EXPECT_EQ(call("acquire_sync_lock").value(), true);
  EXPECT_FALSE(fs::is_symlink(shared() / ".quillmere.lock"));
  EXPECT_EQ(testing::dbapp::read_file(target),
            taskdata::serialize_sync_meta(taskdata::SyncMeta{5, "device-far", 9}));
}

}  // namespace
}  // namespace quillmere
