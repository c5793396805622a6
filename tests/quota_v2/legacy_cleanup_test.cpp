// The legacy quota clean-up on a fixture database and real directories: a full pass, the partial results
// (no base directory, a purge that fails or leaves rows, directories that cannot be removed) with their
// log lines and stored lists, the retry of deleted instances' directories, a registration made while a
// pass rewrites that list, and the task's waits between passes.
#include "quota/browser.hpp"
#include "quota_v2/legacy_cleanup.hpp"
#include "support/linked_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "quota_v2/dir_cleanup.hpp"
#include "runtime_fixture.hpp"

namespace quillmere::testing::quota {
namespace {

namespace fs = std::filesystem;
namespace lc = quota_v2::legacy_cleanup;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDone = "[quota_v2] 旧额度数据清理完成（全账号旧键与四旧目录已核验不存在）";
// The entries in the order in which a pass records them, in the compact form it writes, so the
// stored row can be compared byte for byte.
constexpr const char* kFourDirs =
    R"([{"kind":"dir","name":".quota-browser-kimi"},{"kind":"dir","name":".quota-browser-deepseek"},)"
    R"({"kind":"dir","name":".quota-browser-zhipu"},{"kind":"dir","name":".quota-browser-volcengine"}])";

// Counts matches that do not overlap, as the search goes on behind each one. The needle must not
// be empty: an empty one is found again at the same place and the loop would not end.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class LegacyCleanup : public QuotaRuntimeTest {
 protected:
  // The usual place, with APPDATA at the fixture's own directory. Tests that change APPDATA do not
  // move this path, so they can check that what lies here is untouched.
  fs::path base() const { return home.root() / "appdata" / "quillmere"; }

  // The files lie one level down, so removing the tree takes a recursive delete; removing an empty
  // directory would not be enough.
  void make_tree(const fs::path& dir, int files = 2) {
    fs::create_directories(dir / "Default");
    for (int i = 0; i < files; ++i) std::ofstream(dir / "Default" / ("f" + std::to_string(i))) << "x";
  }
  // Two accounts get every legacy key, because the purge must reach beyond the local one. The
  // 'theme' row is the counterpart that has to survive.
  void seed_legacy_rows() {
    for (const std::string user : {"local", "u2"})
      for (auto key : lc::kLegacyKeys)
        exec("INSERT OR REPLACE INTO user_settings (user_id, key, value, updated_at) VALUES ('" + user + "', '" +
             std::string(key) + "', '{}', 0)");
    exec("INSERT OR REPLACE INTO user_settings (user_id, key, value, updated_at) VALUES ('local', 'theme', 'dark', 0)");
  }
  // For queries whose first column is an integer, such as COUNT(*). With another type std::get
  // throws std::bad_variant_access.
  std::int64_t scalar(const std::string& sql) {
    auto row = pool->query_one(sql);
    EXPECT_TRUE(row && *row) << sql;
    return std::get<std::int64_t>((*row)->at(0));
  }
  // One pass, with what it wrote to standard error.
  std::string pass() {
    ::testing::internal::CaptureStderr();
    // The pass runs on this thread without the task around it, so its log is complete when the
    // call returns.
    lc::run_legacy_cleanup(*runtime);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string done() { return raw("", std::string(lc::kDoneKey)); }
  std::string legacy_list() { return raw("", std::string(lc::kLegacyPendingKey)); }
  std::string instance_list() { return raw("", std::string(lc::kBrowserCleanupPendingKey)); }
  // ASSERT_TRUE needs a void function and leaves only this helper: when the write fails the test
  // is marked as failed, but the caller goes on.
  void put_instance_list(const std::string& text) {
    ASSERT_TRUE(quota_v2::store::put_key(store(), "", lc::kBrowserCleanupPendingKey, text));
  }
};

TEST_F(LegacyCleanup, AFullPassRemovesEveryLeftoverAndRecordsDone) {
  seed_legacy_rows();
  exec("CREATE TABLE _old_settings (user_id TEXT, key TEXT, value TEXT, updated_at INTEGER)");
  // 'u9' has no rows in user_settings, so its legacy key is found only if this table is purged by
  // key for all accounts. 'keep_me' is the one row that must be left.
  exec("INSERT INTO _old_settings (user_id, key, value) VALUES ('local', 'quota_config', 'x'), "
       "('u9', 'desktop:quota_widget_position', 'y'), ('local', 'keep_me', 'z')");
  for (auto name : lc::kLegacyDirs) make_tree(base() / std::string(name));
  // A symbolic link in a legacy directory's place goes itself; its target stays.
  fs::remove_all(base() / ".quota-browser-zhipu");
  fs::create_directories(home.root() / "target");
  fs::create_directory_symlink(home.root() / "target", base() / ".quota-browser-zhipu");

  const std::string log = pass();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_settings WHERE key LIKE '%quota%'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_settings WHERE key = 'theme'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _old_settings"), 1);
  // symlink_status looks at the link itself. A plain exists() follows it and would report a link
  // without a target as gone.
  for (auto name : lc::kLegacyDirs) EXPECT_FALSE(fs::exists(fs::symlink_status(base() / std::string(name)))) << name;
  EXPECT_TRUE(fs::exists(home.root() / "target"));
  EXPECT_EQ(done(), "1");
  EXPECT_EQ(legacy_list(), "[]");
  EXPECT_EQ(count(log, kDone), 1u);
  // The closing line is the only one with this prefix, so a pass in which all goes well reports no
  // partial failure on the way.
  EXPECT_EQ(count(log, "[quota_v2] "), 1u) << log;
  EXPECT_FALSE(lc::load_cleanup_state(*runtime));

  // A pass after "done" (a restart, or a wake-up) checks everything again and writes the same. Without
  // the leftover table only user_settings is purged.
  exec("DROP TABLE _old_settings");
  // The rows are put back first, otherwise the second pass would have nothing to purge and its
  // zero count would prove nothing.
  seed_legacy_rows();
  EXPECT_EQ(count(pass(), kDone), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_settings WHERE key LIKE '%quota%'"), 0);
  EXPECT_EQ(done(), "1");
  EXPECT_EQ(legacy_list(), "[]");
}

// "quillmere" under APPDATA replaced by a link to a folder of the user's: neither the legacy folders nor
// a deleted instance's folder is removed through it; the names stay listed for the next pass.
TEST_F(LegacyCleanup, ALinkedBaseIsNeverEnteredAndTheNamesStayPending) {
  // A well-formed UUID, since an entry of another form would be dropped from the list as invalid
  // before any directory is tried.
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  // The folder behind the link holds files under both names the pass goes for, so a removal
  // through the link would show up in the listing.
  testing::LinkedFolder user(base(), home.root() / "user",
                             {{".quota-browser-kimi/Default/f0", "user"}, {".quota-browser-v2-" + id + "/f", "user"}});
  put_instance_list("[\"" + id + "\"]");
  const std::string log = pass();
  EXPECT_THAT(log, HasSubstr("目录是符号链接，已拒绝并跳过"));
  // Refusing the link is reported under the same kind as ELOOP, the error number
  // remove_profile_tree() returns below.
  EXPECT_THAT(log, HasSubstr(".quota-browser-kimi kind=FilesystemLoop"));
  EXPECT_EQ(user.listing(), user.before());
  EXPECT_NE(done(), "1");
  EXPECT_EQ(instance_list(), "[\"" + id + "\"]");
  // The other callers share the removal: a login draft's folder and the lock clean-up.
  const fs::path draft = quillmere::quota::browser::profile_dir(".quota-browser-v2-" + id);
  EXPECT_EQ(quillmere::quota::browser::remove_profile_tree(draft), ELOOP);
  // This call gives nothing back to check, so the unchanged listing is the proof that it kept out
  // of the link.
  quillmere::quota::browser::remove_profile_locks(draft);
  EXPECT_EQ(user.listing(), user.before());
}

TEST_F(LegacyCleanup, WithoutAUsableBaseNoDirectoryIsTouchedAndFourDirEntriesStay) {
  // Unset, relative and blank, where blank includes the ideographic space U+3000, all mean that
  // there is no base directory.
  for (const std::optional<std::string> appdata :
       {std::optional<std::string>(), std::optional<std::string>("relative/dir"), std::optional<std::string>(" \t\u3000")}) {
    SCOPED_TRACE(appdata ? "APPDATA \"" + *appdata + "\"" : "APPDATA unset");
    appdata ? setenv("APPDATA", appdata->c_str(), 1) : unsetenv("APPDATA");
    // Lies where the usual APPDATA would lead, so a pass falling back to a guessed base would
    // remove it.
    make_tree(home.root() / "appdata" / "quillmere" / ".quota-browser-kimi");
    // "Done" is left from an earlier pass. This one cannot confirm it and must take the row away
    // again, which is checked below.
    ASSERT_TRUE(quota_v2::store::put_key(store(), "", lc::kDoneKey, "1"));
    seed_legacy_rows();

    const std::string log = pass();
    EXPECT_THAT(log, HasSubstr("[quota_v2] 旧浏览器目录清理失败（登记待重试）: .quota-browser-kimi kind=Other"));
    // The four items are the directories. The keys were purged and do not count, so keys and
    // directories succeed or fail apart from each other.
    EXPECT_THAT(log, HasSubstr("[quota_v2] 旧额度数据清理部分失败（不写 done，60 秒/重启重试）: 4 项"));
    // Without a base the early removal is not tried at all. With a base that fails it reports each
    // directory, as a later test shows.
    EXPECT_THAT(log, Not(HasSubstr("预清理")));
    EXPECT_EQ(done(), "<none>");
    EXPECT_EQ(legacy_list(), kFourDirs);
    EXPECT_TRUE(fs::exists(home.root() / "appdata" / "quillmere" / ".quota-browser-kimi" / "Default"));
    // The keys were still purged.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_settings WHERE key LIKE '%quota%'"), 0);
    EXPECT_TRUE(lc::load_cleanup_state(*runtime));
  }
}

TEST_F(LegacyCleanup, AFailedOrIncompletePurgeRecordsTheFourKeysBeforeTheDirectories) {
  struct Case {
    const char* what;
    const char* trigger;
    const char* category;
  };
  // In the first case the DELETE itself fails. In the second it succeeds, and only the count taken
  // afterwards reveals the trouble: deleting the 'quota_config' rows of 'local' and 'u2' puts the
  // same row for 'x' back twice, the second insert is ignored, and one row remains, hence
  // residual:1.
  const Case cases[] = {
      {"the delete is refused", "CREATE TRIGGER t BEFORE DELETE ON user_settings BEGIN SELECT RAISE(ABORT, 'no'); END",
       "cat=db:database"},
      {"rows come back",
       "CREATE TRIGGER t AFTER DELETE ON user_settings WHEN old.key = 'quota_config' BEGIN "
       "INSERT OR IGNORE INTO user_settings (user_id, key, value, updated_at) VALUES ('x', old.key, '1', 0); END",
       "cat=residual:1"},
  };
  // With no base the four directories fail as well, which makes 4 keys + 4 directories = 8 items.
  unsetenv("APPDATA");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed_legacy_rows();
    exec(c.trigger);
    const std::string log = pass();
    EXPECT_THAT(log, HasSubstr(std::string("[quota_v2] 旧设置键清理失败（登记待重试）: 4 个精确键 ") + c.category));
    EXPECT_THAT(log, HasSubstr(": 8 项"));
    // All four keys are recorded even when only one came back. `kFourDirs + 1` skips that text's
    // opening bracket, so that keys and directories form one array with the keys in front.
    EXPECT_EQ(legacy_list(), std::string(R"([{"kind":"key","name":"quota_config"},{"kind":"key","name":"desktop:quota_config"},)") +
                                 R"({"kind":"key","name":"quota_widget_position"},)" +
                                 R"({"kind":"key","name":"desktop:quota_widget_position"},)" + (kFourDirs + 1));
    // The trigger must go before the table is emptied: the first one would refuse this DELETE, the
    // second would put a row back. The next case also uses the name `t` again.
    exec("DROP TRIGGER t");
    exec("DELETE FROM user_settings");
  }
}

TEST_F(LegacyCleanup, DeletedInstancesDirectoriesAreRetriedAndTheListRewrittenOnlyWhenItShrinks) {
  // Capital letters are valid in an id, and the directory is looked up under the id as written. On
  // a file system that heeds case, a lower-cased name would miss it.
  const std::string upper = "ABCDEF00-0000-4000-8000-00000000000A";
  make_tree(base() / (".quota-browser-v2-" + id(1)));
  make_tree(base() / (".quota-browser-v2-" + upper));
  put_instance_list("[\"not-a-uuid\",\"" + id(1) + "\",\"" + upper + "\"]");
  const std::string log = pass();
  EXPECT_EQ(count(log, "[quota_v2] 实例目录待清理清单含非法 UUID，已剔除"), 1u);
  EXPECT_THAT(log, HasSubstr("[quota_v2] 实例浏览器目录待清理重试成功 instance=" + id(1)));
  EXPECT_THAT(log, HasSubstr("[quota_v2] 实例浏览器目录待清理重试成功 instance=" + upper));
  EXPECT_FALSE(fs::exists(base() / (".quota-browser-v2-" + upper)));
  // One entry was dropped as invalid and two were removed with their directories, so nothing is
  // left to retry.
  EXPECT_EQ(instance_list(), "[]");

  // With a base the system cannot look into, every removal fails: the entry stays, the list as written.
  fs::create_symlink("loop", home.root() / "loop");
  // The link points to itself, so every path through it fails with ELOOP. That is a real failure,
  // unlike a directory that does not exist and so needs no removal.
  setenv("APPDATA", (home.root() / "loop").c_str(), 1);
  // The blanks inside the brackets are a marker: a rewrite would give the compact form, so finding
  // them again below proves that the row was not written.
  put_instance_list("[ \"" + id(2) + "\" ]");
  const std::string failed = pass();
  EXPECT_THAT(failed, HasSubstr("[quota_v2] 实例浏览器目录重试仍失败 instance=" + id(2) + " kind=FilesystemLoop"));
  // One line for each legacy directory from the early removal; the check that follows then reports
  // and records each of them on its own.
  EXPECT_EQ(count(failed, "[quota_v2] 旧浏览器目录预清理未成功（交核验登记） kind=FilesystemLoop"), 4u);
  EXPECT_THAT(failed, HasSubstr("[quota_v2] 旧浏览器目录清理失败（登记待重试）: .quota-browser-volcengine kind=FilesystemLoop"));
  EXPECT_EQ(instance_list(), "[ \"" + id(2) + "\" ]");
  EXPECT_TRUE(lc::load_cleanup_state(*runtime));

  // An unreadable list is left alone.
  put_instance_list("{\"x\":1}");
  EXPECT_THAT(pass(), Not(HasSubstr("实例")));
  // Here a pass differs from a registration, which replaces a corrupt list with a new one.
  EXPECT_EQ(instance_list(), "{\"x\":1}");
}

TEST_F(LegacyCleanup, ARegistrationDuringThePassRewriteIsNotLost) {
  // A large profile keeps the pass in its retry step for a while, between its read of the list and its
  // rewrite. The instance registered meanwhile still has its directory.
  const fs::path slow = base() / (".quota-browser-v2-" + id(1));
  const fs::path late = base() / (".quota-browser-v2-" + id(2));
  // The number of files is what gives the test its time window. With a small tree the pass could
  // be finished before the registration starts.
  make_tree(slow, 20000);
  make_tree(late);
  put_instance_list("[\"" + id(1) + "\"]");
  // The other thread deletes files while this one counts them, so errors are taken as codes
  // instead of exceptions. A directory that is already gone counts as 0, which ends the wait too.
  const auto files_left = [&] {
    std::error_code error;
    std::size_t n = 0;
    for (fs::directory_iterator it(slow / "Default", error), end; !error && it != end; it.increment(error)) ++n;
    return n;
  };
  ::testing::internal::CaptureStderr();
  std::thread passing([&] { lc::run_legacy_cleanup(*runtime); });
  while (files_left() == 20000) std::this_thread::yield();
  // The first missing file shows that the pass has read the list and is busy with id 1, so this
  // entry cannot be in the copy it works from.
  lc::register_instance_dir_cleanup(runtime, id(2), [](std::chrono::milliseconds) {});
  passing.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(slow));
  EXPECT_TRUE(fs::exists(late));
  // The rewrite has to take id 1 out of the list as it is stored by then. Writing back the pass's
  // own shortened copy would give "[]", and the directory of id 2 would stay behind unlisted.
  EXPECT_EQ(instance_list(), "[\"" + id(2) + "\"]");
}

TEST_F(LegacyCleanup, WorkRemainsUntilDoneAndBothListsAreEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> done, legacy, instances;
    bool remains;
  };
  // The columns are the done row and the two lists; an empty optional means that the row is
  // absent. Work remains if "done" is anything but exactly "1" or if either list has a readable
  // entry. A corrupt list has none, so by itself it does not keep the task busy.
  const Case cases[] = {
      {"nothing recorded", {}, {}, {}, true},
      {"done is not exactly 1", "1 ", "[]", "[]", true},
      {"legacy entries", "1", R"([{"kind":"dir","name":"x"}])", "[]", true},
      {"a corrupt legacy list counts as empty", "1", "[{\"kind\":\"file\",\"name\":\"x\"}]", {}, false},
      {"trailing text makes the legacy list corrupt", "1", R"([{"kind":"dir","name":"x"}] x)", {}, false},
      {"instance entries", "1", "[]", "[\"a\"]", true},
      {"a corrupt instance list counts as empty", "1", "[]", "[1]", false},
      {"idle", "1", "[]", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [key, value] : {std::pair{lc::kDoneKey, c.done}, std::pair{lc::kLegacyPendingKey, c.legacy},
                                     std::pair{lc::kBrowserCleanupPendingKey, c.instances}}) {
      // An absent value must be deleted, not skipped, or the row of the case before would still be
      // there.
      if (value)
        ASSERT_TRUE(quota_v2::store::put_key(store(), "", key, *value));
      else
        ASSERT_TRUE(quota_v2::store::delete_key(store(), "", key));
    }
    EXPECT_EQ(lc::load_cleanup_state(*runtime), c.remains);
  }
}

TEST_F(LegacyCleanup, TheTaskWaitsForTheIntervalWhileWorkRemainsAndForAWakeUpOnlyWhenIdle) {
  std::vector<std::optional<std::chrono::milliseconds>> waits;
  int passes = 0;
  // Counts when the task asks for a pass, then hands over the real one.
  const lc::PassFactory counted = [&](std::shared_ptr<quota_v2::runtime::QuotaRuntime> rt) {
    ++passes;
    return lc::run_legacy_cleanup_call(std::move(rt));
  };
  ::testing::internal::CaptureStderr();
  unsetenv("APPDATA");  // the first two passes cannot finish
  lc::legacy_cleanup_task(runtime, counted, lc::kRetryInterval, [&](std::optional<std::chrono::milliseconds> timeout) {
    waits.push_back(timeout);
    if (waits.size() == 2) setenv("APPDATA", (home.root() / "appdata").c_str(), 1);
    // The wait still answers true here, yet no fourth pass follows: the task checks the runtime's
    // stopped state as well as the answer.
    if (waits.size() == 3) runtime->mark_stopped();
    return true;
  });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(waits, (std::vector<std::optional<std::chrono::milliseconds>>{std::chrono::seconds(60),
                                                                           std::chrono::seconds(60), std::nullopt}));
  EXPECT_EQ(done(), "1");

  // A wait ended by the stop token ends the task without another pass.
  auto fresh = std::make_shared<quota_v2::runtime::QuotaRuntime>();
  // The first runtime is stopped by now and would end the task early, so a new one is used on the
  // same database.
  fresh->app_handle = t.app.get();
  passes = 0;
  int waited = 0;
  ::testing::internal::CaptureStderr();
  lc::legacy_cleanup_task(fresh, counted, lc::kRetryInterval, [&](auto) {
    ++waited;
    return false;
  });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(waited, 1);
}

TEST_F(LegacyCleanup, ARegistrationWakesTheIdleTaskAtOnce) {
  std::mutex mutex;
  std::condition_variable cv;
  int passes = 0;
  const lc::PassFactory counted = [&](std::shared_ptr<quota_v2::runtime::QuotaRuntime> rt) {
    // The count goes up only after the pass has finished, so whoever sees it can rely on the
    // pass's results. `rt` is held by value to keep the runtime alive; the mutex, the counter and
    // the condition variable are references, so the task must be joined before the test returns.
    return [&, rt] {
      lc::run_legacy_cleanup(*rt);
      std::lock_guard lock(mutex);
      ++passes;
      cv.notify_all();
    };
  };
  // The limit of 20 seconds is well below the retry interval of 60, so a second pass seen in time
  // came from the wake-up and not from the interval. The predicate also covers a count reached
  // before the wait begins.
  const auto reached = [&](int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return passes >= n; });
  };
  ::testing::internal::CaptureStderr();
  // No wait function is passed, so the task waits on the real wake-up this time.
  std::thread task([&] { lc::legacy_cleanup_task(runtime, counted, lc::kRetryInterval); });
  ASSERT_TRUE(reached(1));
  // The directory must exist before the registration. The pass starts at once and could otherwise
  // find nothing to remove and clear the entry.
  make_tree(base() / (".quota-browser-v2-" + id(3)));
  lc::register_instance_dir_cleanup(runtime, id(3), [](std::chrono::milliseconds) {});
  // The idle task runs its next pass at once, and that pass removes the directory.
  EXPECT_TRUE(reached(2));
  // The state is set before the wake-up. The other way round, the task could use up the wake-up,
  // find the runtime still running and go back to a wait that has no timeout.
  runtime->mark_stopped();
  runtime->cleanup_wakeup.notify();
  task.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(base() / (".quota-browser-v2-" + id(3))));
  EXPECT_EQ(instance_list(), "[]");
}

TEST(LegacyCleanupText, PendingObjectsRoundTripAndOnlyTheirOwnFormReads) {
  // The second name contains a quotation mark, so the writer must escape it and the reader must
  // undo that.
  const std::vector<lc::PendingObject> objects = {{lc::PendingObject::Kind::Key, "desktop:quota_config"},
                                                  {lc::PendingObject::Kind::Dir, "a\"b"}};
  const std::string text = lc::write_pending_objects(objects);
  EXPECT_EQ(text, R"([{"kind":"key","name":"desktop:quota_config"},{"kind":"dir","name":"a\"b"}])");
  EXPECT_EQ(lc::parse_pending_objects(" " + text + "\n"), objects);
  EXPECT_EQ(lc::write_pending_objects({}), "[]");
  // Each of these gives nullopt, which is not an empty list: the empty text is corrupt, while "[]"
  // is the form of a list without entries. The kind is matched with its case, and a second array
  // behind the first spoils the whole text.
  for (const char* bad : {"", "{}", "[1]", R"([{"kind":"key"}])", R"([{"kind":"KEY","name":"x"}])",
                          R"([{"kind":"key","name":"x","name":"y"}])", "[] []"}) {
    EXPECT_EQ(lc::parse_pending_objects(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quillmere::testing::quota
