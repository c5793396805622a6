// The shared-folder sync lock: its text, its freshness, the commands, the quit path, and real processes
// racing for one stale lock.
#include "taskdata/sync_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "taskdata/db_app.hpp"
#include "taskdata/db_files.hpp"
#include "db/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::dbapp::files_starting;
using testing::dbapp::read_file;
using testing::dbapp::write_file;

// Each row is parsed once and compared either with the expected lock or with the exact error text,
// depending on whether the optional holds a value.
TEST(SyncLockText, Parsing) {
  struct Case {
    const char* text;
    std::optional<quillmere::taskdata::SyncLock> lock;
    // Rows that expect a lock leave this out; it is compared only when the lock is empty.
    const char* error = "";
  };
  // The pid may be missing, and the first two rows expect the same value, so the pid plays no part
  // in the comparison. Outer whitespace and a leading plus are accepted, and an empty device id is
  // too. The numeric failures sit just past the limits: 9223372036854775808 is one above the
  // largest signed 64-bit value, and 4294967296 is one above the largest unsigned 32-bit value.
  const Case cases[] = {
      {"device-1|1700000000|123", quillmere::taskdata::SyncLock{"device-1", 1700000000}},
      {"device-1|1700000000", quillmere::taskdata::SyncLock{"device-1", 1700000000}},
      {"  device-1|+5|+7\n", quillmere::taskdata::SyncLock{"device-1", 5}},
      {"|-5|0", quillmere::taskdata::SyncLock{"", -5}},
      {"nobar", std::nullopt, "锁文件格式错误"},
      {"a|1|2|3", std::nullopt, "锁文件格式错误"},
      {"a||1", std::nullopt, "锁文件时间戳解析失败: cannot parse integer from empty string"},
      {"a|12x|1", std::nullopt, "锁文件时间戳解析失败: invalid digit found in string"},
      {"a|-|1", std::nullopt, "锁文件时间戳解析失败: invalid digit found in string"},
      {"a|9223372036854775808", std::nullopt, "锁文件时间戳解析失败: number too large to fit in target type"},
      {"a|-9223372036854775809", std::nullopt, "锁文件时间戳解析失败: number too small to fit in target type"},
      {"a|1|", std::nullopt, "锁文件 pid 字段非法"},
      {"a|1|-1", std::nullopt, "锁文件 pid 字段非法"},
      {"a|1|4294967296", std::nullopt, "锁文件 pid 字段非法"},
  };
  for (const auto& c : cases) {
    auto parsed = quillmere::taskdata::parse_sync_lock(c.text);
    if (c.lock) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.lock);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(SyncLockText, FreshForThreeHundredSecondsAndAtMostSixtyAhead) {
  const std::int64_t now = 1'700'000'000;
  // The offset is the lock's time minus now, so negative means older. A lock 299 seconds old still
  // counts and one of exactly 300 does not, while 60 seconds ahead is the last accepted value on
  // the other side.
  const std::pair<std::int64_t, bool> cases[] = {{0, true},   {-299, true}, {-300, false},
                                                 {60, true},  {61, false},  {-100000, false}};
  for (auto [offset, fresh] : cases) EXPECT_EQ(quillmere::taskdata::sync_lock_is_fresh(now + offset, now), fresh) << offset;
  // The extremes guard the arithmetic: now minus kMin does not fit in 64 bits, and neither does
  // kMax plus 60. A plain signed calculation of either would overflow, which is undefined
  // behaviour.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(quillmere::taskdata::sync_lock_is_fresh(kMin, now));
  EXPECT_FALSE(quillmere::taskdata::sync_lock_is_fresh(kMax, now));
  EXPECT_TRUE(quillmere::taskdata::sync_lock_is_fresh(kMax, kMax));
}

class SyncLockCommands : public testing::dbapp::DbAppTest {
 protected:
  fs::path lock_file() const { return config_dir() / ".quillmere.lock"; }
  // Tests compare this id with what the commands wrote to the lock file, so repeated calls must
  // yield the same id.
  std::string device() { return *quillmere::taskdata::get_or_create_device_id(*t.app); }
};

TEST_F(SyncLockCommands, TakingAndGivingBack) {
  fs::create_directories(config_dir());
  auto r = call("acquire_sync_lock");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
  // The timestamp is taken from the file because the second in which the command ran is not known
  // beforehand. The next check pins the whole text, including the absence of a trailing newline,
  // and the one after it bounds the time.
  auto lock = quillmere::taskdata::parse_sync_lock(read_file(lock_file()));
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(lock_file()), fmt::format("{}|{}|{}", device(), lock->timestamp, ::getpid()));
  EXPECT_LE(std::abs(lock->timestamp - quillmere::taskdata::unix_secs_now()), 2);
  EXPECT_EQ(call("acquire_sync_lock").value(), false);  // held, by this very process too
  EXPECT_EQ(call("release_sync_lock").value(), nullptr);
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_EQ(call("release_sync_lock").value(), nullptr);  // nothing to give back
  EXPECT_FALSE(fs::exists(lock_file()));
  // The prefix search also catches leftovers whose names merely begin with the lock's name.
  EXPECT_TRUE(files_starting(config_dir(), ".quillmere.lock").empty());
}

TEST_F(SyncLockCommands, OtherHoldersAndOtherForms) {
  fs::create_directories(config_dir());
  const std::int64_t now = quillmere::taskdata::unix_secs_now();
  const std::string me = device();
  struct Case {
    std::string text;
    bool acquired;
    std::string release_error;  // "" when giving back deletes it
  };
  // Each text is tried against both commands. Age matters only for taking: the lock from 400
  // seconds ago can be taken over, yet giving it back is still refused because it names another
  // device. For our own device a different pid blocks the release, whereas a lock without a pid is
  // released.
  const Case cases[] = {
      {fmt::format("device-other|{}|77", now), false, "同步锁由其他设备（device-other）持有，拒绝释放"},
      {fmt::format("device-other|{}|77", now - 400), true, "同步锁由其他设备（device-other）持有，拒绝释放"},
      {fmt::format("{}|{}|1", me, now), false, "同步锁由本机其他进程（PID 1）持有，拒绝释放"},
      {fmt::format("{}|{}", me, now), false, ""},
      {fmt::format("{}|{}|{}\n", me, now - 10, ::getpid()), false, ""},
      {"garbage without bars", true, "锁文件格式错误"},
      {fmt::format("{}|{}|", me, now), true, "锁文件 pid 字段非法"},
  };
  for (const auto& c : cases) {
    write_file(lock_file(), c.text);
    auto taken = call("acquire_sync_lock");
    ASSERT_TRUE(taken) << c.text << ": " << taken.error();
    EXPECT_EQ(*taken, c.acquired) << c.text;
    if (c.acquired) {
      auto mine = quillmere::taskdata::parse_sync_lock(read_file(lock_file()));
      ASSERT_TRUE(mine) << c.text;
      EXPECT_EQ(read_file(lock_file()), fmt::format("{}|{}|{}", me, mine->timestamp, ::getpid())) << c.text;
      EXPECT_LE(std::abs(mine->timestamp - now), 2);
    } else {
      // A refused attempt must leave the holder's text untouched, byte for byte.
      EXPECT_EQ(read_file(lock_file()), c.text);
    }
    // A successful take has replaced the text, so the row is written again; otherwise the release
    // would be judged on our own new lock.
    write_file(lock_file(), c.text);
    auto released = call("release_sync_lock");
    if (c.release_error.empty()) {
      EXPECT_TRUE(released) << c.text << ": " << released.error();
      EXPECT_FALSE(fs::exists(lock_file())) << c.text;
    } else {
      ASSERT_FALSE(released) << c.text;
      EXPECT_EQ(released.error(), c.release_error);
      EXPECT_EQ(read_file(lock_file()), c.text);
    }
  }
}

TEST_F(SyncLockCommands, AMissingDatabaseFolderFailsToTakeTheLock) {
  // The lock path follows the configured database folder, so pointing the configuration at a
  // missing folder is enough to make creation fail. Taking the lock must not create the parents.
  const fs::path missing = home.root() / "no/such/dir";
  ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, quillmere::taskdata::DbConfig{missing.string(), {}, {}}));
  auto r = call("acquire_sync_lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("创建同步锁失败 ({}): No such file or directory", (missing / ".quillmere.lock").string()));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SyncLockCommands, QuittingWhileAnotherDeviceHoldsTheLockLogsAndExits) {
  write_file(lock_file(), fmt::format("device-other|{}|77", quillmere::taskdata::unix_secs_now()));
  ::testing::internal::CaptureStderr();
  quillmere::taskdata::release_sync_lock_and_exit(*t.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quit] 退出时释放同步锁失败: 同步锁由其他设备（device-other）持有，拒绝释放\n");
  // The quit code is read after pumping the backend, so a quit that was queued is seen as well.
  // The failed release is only logged and does not stop the exit.
  t.backend->pump();
  EXPECT_EQ(t.backend->quit_code, 0);
  EXPECT_TRUE(fs::exists(lock_file()));
}

TEST_F(SyncLockCommands, QuittingGivesBackOurOwnLock) {
  fs::create_directories(config_dir());
  // Taking the lock through the command writes this process's pid into it, which the release on
  // quitting needs in order to accept it as ours.
  ASSERT_EQ(call("acquire_sync_lock").value(), true);
  ::testing::internal::CaptureStderr();
  quillmere::taskdata::release_sync_lock_and_exit(*t.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  t.backend->pump();
  EXPECT_EQ(t.backend->quit_code, 0);
  EXPECT_FALSE(fs::exists(lock_file()));
}

// Processes released at one moment race for one stale lock; every round exactly one of them takes it.
TEST(SyncLockRace, ExactlyOneProcessTakesOverAStaleLock) {
  testing::TempHome home;
  testing::TempDir dir{"qm-lock-race"};
  const fs::path lock = dir / ".quillmere.lock";
  const std::int64_t now = quillmere::taskdata::unix_secs_now();
  constexpr int kProcesses = 6;
  for (int round = 0; round < 16; ++round) {
    // Odd rounds start from text that does not parse and even rounds from a lock 1000 seconds old,
    // so both kinds of takeover are raced.
    write_file(lock, round % 2 ? "unparsable" : fmt::format("device-gone|{}|1", now - 1000));
    // The first pipe is a starting gate and never carries a byte; the second collects one answer
    // byte per child.
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child must close its copy of the gate's write end. A read reports end of file only
      // once every copy is closed, so a child that kept one would block itself and its siblings.
      if (pid == 0) {
        ::close(start[1]);
        ::close(results[0]);
        char go;
        (void)!::read(start[0], &go, 1);  // end of file: released together
        // Every child passes the same now, which lets the parent check the winner's timestamp
        // exactly, but a device id of its own.
        auto taken = quillmere::taskdata::take_sync_lock(lock, fmt::format("device-{}", i), now);
        // An error, a win and a loss are kept apart, since losing the race must be an ordinary
        // false and not a failure. The child then leaves through _exit, which skips destructors
        // and exit handlers, so it does not remove the temporary folder the parent still uses.
        char answer = !taken ? 'e' : *taken ? '1' : '0';
        (void)!::write(results[1], &answer, 1);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(start[1]);
    // The parent has closed its own write end, so the loop ends when the last child has exited and
    // closed the pipe.
    std::string answers;
    char c;
    while (::read(results[0], &c, 1) == 1) answers += c;
    ::close(results[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    // Fewer bytes than children means that one died before it could answer.
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kProcesses)) << answers;
    EXPECT_EQ(std::count(answers.begin(), answers.end(), '1'), 1) << "round " << round << ": " << answers;
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 'e'), 0) << answers;
    // The winner's lock must survive the losers: a late process that removed or replaced it on the
    // strength of the old text would show up here or in the count of wins.
    auto held = quillmere::taskdata::parse_sync_lock(read_file(lock));
    ASSERT_TRUE(held) << read_file(lock);
    EXPECT_EQ(held->timestamp, now);
    EXPECT_THAT(held->device_id, ::testing::StartsWith("device-"));
  }
  EXPECT_EQ(files_starting(dir.path(), ".quillmere.lock").size(), 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace quillmere
