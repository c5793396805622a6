// The retry list of browser directories left behind by deleted instances: appending once, rebuilding a
// corrupt list, retries with their waits when the database is away, the wake-up of the clean-up task, and
// the database error categories.
#include "quota_v2/dir_cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace quillmere::testing::quota {
namespace {

namespace lc = quota_v2::legacy_cleanup;
using ::testing::HasSubstr;

// No test here sleeps: the recorder stands in for the real wait, so the delays asked for can be
// read from `waits` afterwards.
class DirCleanup : public QuotaRuntimeTest {
 protected:
  std::vector<std::chrono::milliseconds> waits;
  // The function returned keeps `this`, so it must not outlive the test that made it.
  lc::RetryWait recorder() {
    return [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }
  // A poll that uses up the wake-up it finds: a second call straight after a true one gives false.
  // Call it once for each wake-up expected.
  bool woken() { return runtime->cleanup_wakeup.wait_for(std::chrono::milliseconds(0), {}); }
  std::string list() { return raw("", std::string(lc::kBrowserCleanupPendingKey)); }
};

TEST_F(DirCleanup, AppendsOnceInRegistrationOrderAndWakesTheCleanUp) {
  lc::register_instance_dir_cleanup(runtime, id(1), recorder());
  EXPECT_EQ(list(), "[\"" + id(1) + "\"]");
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken()) << "one wake-up per registration";

  lc::register_instance_dir_cleanup(runtime, id(2), recorder());
  // Naming id 1 again after id 2 must neither add a second entry nor move the first one.
  lc::register_instance_dir_cleanup(runtime, id(1), recorder());
  EXPECT_EQ(list(), "[\"" + id(1) + "\",\"" + id(2) + "\"]");
  // Two registrations came before this poll, so it shows that at least one wake-up is pending, not
  // how many there were.
  EXPECT_TRUE(woken()) << "an id already listed still wakes the task";
  EXPECT_TRUE(waits.empty());
}

TEST_F(DirCleanup, ACorruptListIsRebuiltAndForeignEntriesAreKept) {
  struct Case {
    std::string stored;
    std::string expected;
    bool corrupt;
  };
  // The form alone decides what is corrupt: an object, a number among the strings, or text that is
  // not JSON. "x" is no instance id, yet it is a string, so it stays, even twice, and the new id
  // goes behind it.
  const std::vector<Case> cases = {
      {R"({"a":1})", "[\"" + id(3) + "\"]", true},
      {R"(["x",1])", "[\"" + id(3) + "\"]", true},
      {"not json", "[\"" + id(3) + "\"]", true},
      {R"(["x","x"])", "[\"x\",\"x\",\"" + id(3) + "\"]", false},
      {"[]", "[\"" + id(3) + "\"]", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the row, so the id added by the case before does not carry over.
    ASSERT_TRUE(qs::put_key(store(), "", lc::kBrowserCleanupPendingKey, c.stored));
    ::testing::internal::CaptureStderr();
    lc::register_instance_dir_cleanup(runtime, id(3), recorder());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(list(), c.expected) << c.stored;
    // Compared with the flag and not just expected to be found, so a sound list must also leave
    // the line out.
    EXPECT_EQ(log.find("[quota_v2] 实例目录待清理清单损坏，已按空清单重建\n") != std::string::npos, c.corrupt) << c.stored;
  }
}

TEST_F(DirCleanup, GivesUpAfterThreeAttemptsWithoutWakingAnyone) {
  runtime->app_handle = nullptr;  // no database to reach
  ::testing::internal::CaptureStderr();
  lc::register_instance_dir_cleanup(runtime, id(4), recorder());
  const std::string log = ::testing::internal::GetCapturedStderr();
  using std::chrono::milliseconds;
  // The wait grows by 200 ms with each failed attempt, and the last failure is followed by one as
  // well: three attempts, three waits, 1200 ms in all.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(200), milliseconds(400), milliseconds(600)}));
  EXPECT_THAT(log, HasSubstr("[quota_v2] 实例浏览器目录待清理登记失败（目录可能残留） instance=" + id(4) + "\n"));
  EXPECT_FALSE(woken());
  runtime->app_handle = t.app.get();
  EXPECT_EQ(list(), "<none>");
}

TEST_F(DirCleanup, NothingIsWrittenOnceTheRuntimeIsStopped) {
  runtime->mark_stopped();
  ::testing::internal::CaptureStderr();
  lc::register_instance_dir_cleanup(runtime, id(5), recorder());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(list(), "<none>");
  // A stopped runtime does not cut the retries short: the same three waits are asked for as with
  // no database.
  EXPECT_EQ(waits.size(), 3u);
}

TEST(DbErrorCategory, ByCodeMessageAndPoolState) {
  // Code and wording both count. Code 1 with "busy" in its message is a lock, while code 19 with
  // "LOCKED" in capitals is not, so the word is matched with its case. 517 is SQLite's extended
  // form of code 5 (2 * 256 + 5). Code 14 is found behind a prefix too, and a text with neither a
  // code nor a pool message ends as "db:other".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(code: 5) database is locked", "db:locked"},
      {"(code: 6) database table is locked", "db:locked"},
      {"(code: 517) database is locked", "db:locked"},
      {"(code: 1) the engine is busy today", "db:locked"},
      {"(code: 1) no such table: app_state", "db:database"},
      {"(code: 19) UNIQUE constraint failed; LOCKED", "db:database"},
      {"timed out waiting for a database connection", "db:pool-timeout"},
      {std::string(db::kPoolClosed), "db:pool-closed"},
      {"打开数据库失败 (/x/quillmere.db): (code: 14) unable to open database file", "db:io"},
      {"no column named \"value\"", "db:other"},
  };
  for (const auto& [error, category] : cases) EXPECT_EQ(lc::db_error_category(error), category) << error;
}

}  // namespace
}  // namespace quillmere::testing::quota
