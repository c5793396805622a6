// The vault commands through the dispatcher on a real database file built from the migrations: set-up,
// status, unlock, save with its index, lock, change of the master password, listing with its window
// guard, remembered unlock, and the races the session settles.
#include "vault/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "taskdata/db_location.hpp"
#include "framework/sql/instances.hpp"
#include "dispatch/invoke.hpp"
#include "support/app_database.hpp"
#include "support/test_app.hpp"
#include "vault/keyring.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
namespace inv = quillmere::dispatch;
namespace v = vault;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long, distinctive texts, so a search for them in the raw database files can't match by chance.
constexpr const char* kMaster = "Master-Secret-81f3";
constexpr const char* kEntryPassword = "Entry-Pa55-c9d2e7";
constexpr const char* kLocked = "vault:locked:密码库未解锁";
constexpr const char* kBadPassword = "vault:bad_password:主密码错误或数据损坏";
constexpr const char* kNotInitialized = "vault:not_initialized:尚未设置主密码";
constexpr const char* kNotReady = "vault:tx:数据库未就绪";

class VaultCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUILLMERE_E2E");
    // The session outlives the app object of a single test, so it is closed before each test as
    // well as after it.
    v::lock_session();
    auto registry = std::make_shared<inv::Registry>();
    v::register_commands(*registry);
    // Both sets of commands go into one registry, because the remembered-unlock commands are
    // called through the same handler as the rest.
    vault::keyring::register_commands(*registry);
    framework::Builder builder;
    builder.invoke_handler(inv::handler(registry));
    t = testing::make_test_app(std::move(builder), testing::minimal_context({testing::app_window("main"),
                                                                            testing::app_window("dynamic-island")}));
    ASSERT_TRUE(t.app);
    t.backend->fire_ready();
  }
  void TearDown() override { v::lock_session(); }

  // The front end's database: the file built from the migrations and opened under the connection key.
  void open_database() {
    // Left out of SetUp because some tests check what the commands answer while no database is
    // open. The app manages the same instances object that the loader fills, which is how the
    // commands come to find the pool.
    auto instances = std::make_shared<framework::sql::DbInstances>();
    t.app->manage(instances);
    auto loaded = testing::load_app_database(*t.app, *instances);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;
    // Kept for the test that scans the files on disk; the commands themselves don't use it.
    auto file = quillmere::taskdata::db_file_path(*t.app);
    ASSERT_TRUE(file);
    db_file = *file;
  }

  Result<json> call(const std::string& command, json args = json::object(), const std::string& label = "dynamic-island") {
    // The long limit allows for commands that derive a key more than once, which is slow by
    // design, on a busy machine.
    return t.backend->call(label, command, std::move(args), {}, std::chrono::seconds(60));
  }
  // Success means the answer is JSON null, not just the absence of an error. The assertion returns
  // from this helper alone, so a test carries on after a failed step with the failure recorded.
  void ok(const std::string& command, json args = json::object()) {
    auto r = call(command, std::move(args));
    ASSERT_TRUE(r) << command << ": " << r.error();
    EXPECT_EQ(*r, nullptr) << command;
  }
  std::string error_of(const std::string& command, json args = json::object(), const std::string& label = "dynamic-island") {
    auto r = call(command, std::move(args), label);
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  // A failed call answers a null document, which equals none of the expected states, so the
  // caller's comparison fails too.
  json status() {
    auto r = call("vault_status");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // Reads the table directly and not through a command, so a test can see what was stored whether
  // or not the session is open. No row answers nullopt.
  std::optional<std::string> stored_blob(const std::string& user = "local") {
    auto row = pool->query_one("SELECT value FROM user_settings WHERE user_id = ? AND key = 'island_vault_blob'", {user});
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) return std::nullopt;
    return *(*row)->optional_text("value").value();
  }
  // id, title, username, url, note, autofilter_json, created_at, updated_at of every index row, by id.
  std::vector<std::string> index_rows() {
    auto rows = pool->query("SELECT * FROM password_vault ORDER BY id");
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    for (const auto& row : *rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Column names are part of the text, and the query selects every column, so a column added
        // to the index changes the expected line and can't slip in unnoticed.
        line += row.names()[i] + "=";
        const auto& value = row.at(i);
        // Text and integers are written out; a value of another kind, such as NULL, leaves nothing
        // after the equals sign.
        if (auto* s = std::get_if<std::string>(&value)) line += *s;
        if (auto* n = std::get_if<std::int64_t>(&value)) line += std::to_string(*n);
        line += ";";
      }
      out.push_back(line);
    }
    return out;
  }
  // No value removes the row, and the commands then work for the user "local". An empty string is
  // stored as it is and names a user of its own.
  void set_current_user(const std::optional<std::string>& user) {
    if (user)
      ASSERT_TRUE(pool->execute("INSERT INTO app_state (key, value) VALUES ('current_user_id', ?) "
                                "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                {*user}));
    else
      ASSERT_TRUE(pool->execute("DELETE FROM app_state WHERE key = 'current_user_id'"));
  }

  // Answers a JSON string holding the text of the array, not an array, since vault_save takes
  // entriesJson as text and parses it itself.
  static json entries_json(const std::vector<v::VaultEntry>& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) text += ',';
      entries[i].serialize(text);
    }
    return text + "]";
  }
  // Each text field is derived from the id, so a row or entry mixed up with another shows at once.
  // The negative time and the title outside ASCII check that such values survive the round trip.
  static v::VaultEntry entry(std::string id, std::string password = kEntryPassword) {
    v::VaultEntry e;
    e.id = id;
    e.title = "Title " + id;
    e.username = "user-" + id;
    e.password = std::move(password);
    e.url = "https://" + id + ".example.test/";
    e.note = "note " + id;
    e.autofilter_window_titles = {"Window " + id, "第二"};
    e.created_at = 1700000000000;
    e.updated_at = -7;
    return e;
  }
  void init_and_unlock() {
    ok("vault_init", {{"masterPassword", kMaster}});
    ok("vault_unlock", {{"masterPassword", kMaster}});
  }
  void save(const std::vector<v::VaultEntry>& entries) { ok("vault_save", {{"entriesJson", entries_json(entries)}}); }
  // Parses the answer back into entries, so that tests compare values and order and not the layout
  // of the JSON. An empty vector also stands for a failed call, but then a failure is already
  // recorded.
  std::vector<v::VaultEntry> listed() {
    auto r = call("vault_list");
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    auto entries = v::VaultEntry::deserialize(r->dump());
    EXPECT_TRUE(entries) << entries.error();
    return entries ? *entries : std::vector<v::VaultEntry>{};
  }

  testing::TempHome home;
  testing::TestApp t;
  fs::path db_file;
  std::shared_ptr<db::Pool> pool;
};

// The two remembered-unlock fields are fixed at false, because the keyring commands answer that
// this platform doesn't support them.
json status_of(bool initialized, bool unlocked) {
  return {{"initialized", initialized}, {"unlocked", unlocked}, {"remembered", false}, {"remember_supported", false}};
}

TEST_F(VaultCommands, SetUpUnlockSaveLockAndChangeOfMaster) {
  open_database();
  EXPECT_EQ(status(), status_of(false, false));
  // A missing vault is reported as such and not as a wrong password, so a caller can tell that
  // set-up comes first.
  EXPECT_EQ(error_of("vault_unlock", {{"masterPassword", kMaster}}), kNotInitialized);
  EXPECT_EQ(error_of("vault_init", {{"masterPassword", ""}}), "vault:weak:主密码不能为空");
  ok("vault_init", {{"masterPassword", kMaster}});
  EXPECT_EQ(status(), status_of(true, false));
  const auto first_blob = stored_blob();
  ASSERT_TRUE(first_blob);
  EXPECT_EQ(first_blob->size(), 100u);
  // Refused although the password differs, and the stored blob stays the same. Overwriting it
  // would lose every entry sealed in the old one.
  EXPECT_EQ(error_of("vault_init", {{"masterPassword", "other"}}), "vault:already:密码库已初始化");
  EXPECT_EQ(stored_blob(), first_blob);

  EXPECT_EQ(error_of("vault_unlock", {{"masterPassword", "wrong"}}), kBadPassword);
  EXPECT_EQ(status(), status_of(true, false));
  ok("vault_unlock", {{"masterPassword", kMaster}});
  EXPECT_EQ(status(), status_of(true, true));
  EXPECT_EQ(error_of("vault_unlock", {{"masterPassword", "wrong"}}), kBadPassword);
  EXPECT_EQ(status(), status_of(true, true)) << "a failed unlock leaves an open session open";
  EXPECT_EQ(listed(), std::vector<v::VaultEntry>{});

  const std::vector<v::VaultEntry> entries = {entry("b"), entry("a"), entry("c", "")};
  save(entries);
  // The document keeps the order in which the entries were saved, b, a, c, while index_rows sorts
  // by id. That is why rows[0] below is entry a.
  EXPECT_EQ(listed(), entries);
  EXPECT_NE(stored_blob(), first_blob);
  const auto rows = index_rows();
  ASSERT_EQ(rows.size(), 3u);
  // Every column of the row appears here, and none of them holds the password; it is stored in the
  // sealed blob alone.
  EXPECT_EQ(rows[0],
            "id=a;title=Title a;username=user-a;url=https://a.example.test/;note=note a;"
            "autofilter_json=[\"Window a\",\"第二\"];created_at=1700000000000;updated_at=-7;");

  // Locking twice must succeed both times: a lock with no open session is not an error.
  ok("vault_lock");
  ok("vault_lock");
  EXPECT_EQ(status(), status_of(true, false));
  EXPECT_EQ(error_of("vault_save", {{"entriesJson", "[]"}}), kLocked);
  EXPECT_EQ(error_of("vault_list"), kLocked);

  // The change needs the old password, not an open session, and leaves the session locked.
  EXPECT_EQ(error_of("vault_change_master", {{"oldPassword", "wrong"}, {"newPassword", "n"}}), kBadPassword);
  ok("vault_unlock", {{"masterPassword", kMaster}});
  const auto before_change = stored_blob();
  // The old password is right here, so the refusal is due to the new one. Neither the blob nor the
  // open session may change.
  EXPECT_EQ(error_of("vault_change_master", {{"oldPassword", kMaster}, {"newPassword", ""}}), "vault:weak:新主密码不能为空");
  EXPECT_EQ(stored_blob(), before_change);
  EXPECT_EQ(status(), status_of(true, true));
  ok("vault_change_master", {{"oldPassword", kMaster}, {"newPassword", "New master 新"}});
  EXPECT_EQ(status(), status_of(true, false));
  // The change takes a new salt and doesn't seal the document again under the old one, so the salt
  // in the header has to differ.
  EXPECT_NE(v::parse_blob_header(*stored_blob()).value(), v::parse_blob_header(*before_change).value());
  // The index isn't encrypted under the master password, so its rows stay as they were.
  EXPECT_EQ(index_rows(), rows);
  EXPECT_EQ(error_of("vault_unlock", {{"masterPassword", kMaster}}), kBadPassword);
  ok("vault_unlock", {{"masterPassword", "New master 新"}});
  EXPECT_EQ(listed(), entries);
}

TEST_F(VaultCommands, NoPasswordBytesInTheDatabaseFiles) {
  open_database();
  init_and_unlock();
  // Entries are added, replaced and dropped over several saves, so the files may also hold
  // leftovers of earlier states. These are searched along with the current rows.
  save({entry("x"), entry("y")});
  save({entry("y"), entry("z")});
  ok("vault_change_master", {{"oldPassword", kMaster}, {"newPassword", "Second-Master-77aa"}});
  ok("vault_unlock", {{"masterPassword", "Second-Master-77aa"}});
  save({entry("z")});
  // Everything the database holds on disk: the main file, the write-ahead log and its index.
  std::string bytes;
  for (const auto& file : fs::directory_iterator(db_file.parent_path())) {
    // Matches by the start of the name, because SQLite puts its companion files beside the
    // database under the same name with a suffix.
    if (!file.path().filename().string().starts_with(db_file.filename().string())) continue;
    std::ifstream in(file.path(), std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  // The next two checks show that the scan read real content. Without them an empty or unreadable
  // file would pass the search for secrets.
  ASSERT_GT(bytes.size(), 4096u);
  ASSERT_NE(bytes.find("user-z"), std::string::npos) << "the index is in the scanned bytes";
  for (const char* secret : {kMaster, kEntryPassword, "Second-Master-77aa"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

TEST_F(VaultCommands, FailedLastIndexInsertLeavesBlobAndIndexAsTheyWere) {
  open_database();
  init_and_unlock();
  const std::vector<v::VaultEntry> old_entries = {entry("a"), entry("b")};
  save(old_entries);
  const auto blob = stored_blob();
  const auto rows = index_rows();
  // The trigger lets "c" and "a" in and stops at the third insert, so the save fails with part of
  // its work done. All of it has to be rolled back, the removal of the old rows included.
  ASSERT_TRUE(pool->execute("CREATE TRIGGER refuse_last BEFORE INSERT ON password_vault WHEN NEW.id = 'last' "
                            "BEGIN SELECT RAISE(ABORT, 'refused by the test trigger'); END"));
  auto r = call("vault_save", {{"entriesJson", entries_json({entry("c"), entry("a"), entry("last")})}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("vault:tx:"));
  EXPECT_THAT(r.error(), HasSubstr("refused by the test trigger"));
  EXPECT_EQ(stored_blob(), blob);
  EXPECT_EQ(index_rows(), rows);
  // The listing opens the stored blob, so this also shows that the old document is still readable
  // with the session's key.
  EXPECT_EQ(listed(), old_entries);
  // The connection went back to the pool outside any transaction: the next save works.
  save({entry("c")});
  EXPECT_EQ(index_rows().size(), 1u);
}

TEST_F(VaultCommands, SaveChecksInOrder) {
  open_database();
  ok("vault_init", {{"masterPassword", kMaster}});
  // The session is checked before the size and the text.
  EXPECT_EQ(error_of("vault_save", {{"entriesJson", std::string(4194305, ' ')}}), kLocked);
  EXPECT_EQ(error_of("vault_save", {{"entriesJson", "not json"}}), kLocked);
  ok("vault_unlock", {{"masterPassword", kMaster}});

  // 4 MiB is 4194304 bytes. Two brackets and 4194303 spaces make 4194305, one too many; the next
  // line has one space fewer and is just accepted.
  EXPECT_EQ(error_of("vault_save", {{"entriesJson", "[]" + std::string(4194303, ' ')}}), "vault:too_large:整库内容超过 4MiB 上限");
  ok("vault_save", {{"entriesJson", "[]" + std::string(4194302, ' ')}});  // exactly 4 MiB
  ok("vault_save", {{"entriesJson", "[] \r\n\t"}});

  struct Case {
    std::string text;
    std::string error;
  };
  // The last case nests 127 arrays inside the outer array and object, 129 levels in all. The field
  // "deep" isn't part of an entry, yet its depth still counts. An id made of blanks, U+3000
  // included, is treated like a missing one.
  const std::vector<Case> cases = {
      {"[],", "vault:json:trailing characters at line 1 column 3"},
      {"[] x", "vault:json:trailing characters"},
      {R"([{"id":"a"}])", "vault:json:missing field `title`"},
      {R"([{"id":" \u3000 ","title":"t"}])", "vault:json:条目缺少 id"},
      {R"([{"id":"","title":"t"}])", "vault:json:条目缺少 id"},
      {R"([{"id":"a","title":"t"},{"id":"a","title":"u"}])", "vault:json:条目 id 重复"},
      {R"([{"id":"a","title":"t","deep":)" + std::string(127, '[') + std::string(127, ']') + "}]",
       "vault:json:recursion limit exceeded"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of("vault_save", {{"entriesJson", c.text}}), StartsWith(c.error)) << c.text;
  // Without the argument the error names the command and the key, and is not one of the vault's
  // own texts.
  EXPECT_EQ(error_of("vault_save", {}), "invalid args `entriesJson` for command `vault_save`: command vault_save missing required key entriesJson");

  // Blanks count when an id is tested for being empty, but the id isn't trimmed: "a" and " a" are
  // two different entries and not a duplicate.
  save({entry("a"), entry(" a")});
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(VaultCommands, SaveReplacesOnlyTheOldDocumentsIndexRows) {
  open_database();
  init_and_unlock();
  std::vector<v::VaultEntry> many;
  // The ids run from e0000 to e1200. The save after this has to remove all 1201 rows, since each
  // of them belongs to the document it replaces.
  for (int i = 0; i < 1201; ++i) many.push_back(entry(fmt::format("e{:04}", i)));
  save(many);
  EXPECT_EQ(index_rows().size(), 1201u);
  // A row the document never held stays.
  ASSERT_TRUE(pool->execute("INSERT INTO password_vault (id, title) VALUES ('foreign', 'kept')"));
  save({entry("n1"), entry("n2")});
  auto rows = index_rows();
  // The two new rows and the foreign one are left, and "foreign" sorts before "n1". Clearing the
  // whole table on a save would have removed it.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0], StartsWith("id=foreign;"));
  // An empty document is valid. Its save takes out n1 and n2 and again leaves the foreign row
  // alone.
  save({});
  EXPECT_EQ(index_rows().size(), 1u);
  EXPECT_EQ(listed(), std::vector<v::VaultEntry>{});
}

TEST_F(VaultCommands, ListingAnswersOnlyTheIslandWindow) {
  // Refused before the database is looked at: none is open yet.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(error_of("vault_list", json::object(), "main"), "WINDOW_DENIED: 命令 vault_list 不允许由窗口 \"main\" 调用");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vault] vault_list 拒绝窗口: main\n");
  // Calls the function directly, so that labels without a window can be tried. The label must
  // match exactly: other case, a trailing space or an empty label is refused, and the log repeats
  // the label unchanged.
  for (const std::string label : {"Dynamic-Island", "dynamic-island ", "settings", ""}) {
    ::testing::internal::CaptureStderr();
    auto denied = v::vault_list(*t.app, label);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), fmt::format("WINDOW_DENIED: 命令 vault_list 不允许由窗口 \"{}\" 调用", label));
    EXPECT_EQ(err, fmt::format("[vault] vault_list 拒绝窗口: {}\n", label));
  }
  // The right window gets past the guard and meets the next check, the missing database.
  EXPECT_EQ(error_of("vault_list"), kNotReady);
  open_database();
  ok("vault_init", {{"masterPassword", kMaster}});
  ok("vault_unlock", {{"masterPassword", kMaster}});
  ::testing::internal::CaptureStderr();
  // An open session makes no difference: the window is still refused.
  EXPECT_THAT(error_of("vault_list", json::object(), "main"), StartsWith("WINDOW_DENIED:"));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(VaultCommands, BeforeTheDatabaseIsOpenEveryCommandThatNeedsItSaysSo) {
  // The arguments are complete, so nothing but the missing database can cause the refusal. The
  // commands must not report a locked or missing vault here, because neither can be known yet.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"vault_status", json::object()},
           {"vault_init", {{"masterPassword", "x"}}},
           {"vault_unlock", {{"masterPassword", "x"}}},
           {"vault_save", {{"entriesJson", "[]"}}},
           {"vault_change_master", {{"oldPassword", "x"}, {"newPassword", "y"}}},
           {"vault_list", json::object()},
           {"vault_keyring_save", {{"masterPassword", "x"}}},
           {"vault_keyring_load", json::object()},
           {"vault_keyring_clear", json::object()}})
    EXPECT_EQ(error_of(command, args), kNotReady) << command;
  // Locking works without a database, as it touches the session alone.
  ok("vault_lock");
}

TEST_F(VaultCommands, TheSessionBelongsToOneUser) {
  open_database();
  init_and_unlock();  // user "local": no app_state row
  save({entry("a")});
  set_current_user("B");
  // Both answers depend on the current user: B has no blob of its own, and the open session
  // belongs to "local", so it doesn't count as unlocked for B.
  EXPECT_EQ(status(), status_of(false, false));
  EXPECT_EQ(error_of("vault_list"), kLocked);
  EXPECT_EQ(error_of("vault_save", {{"entriesJson", "[]"}}), kLocked);
  ok("vault_init", {{"masterPassword", "b-master"}});
  ok("vault_unlock", {{"masterPassword", "b-master"}});  // replaces local's key
  EXPECT_EQ(listed(), std::vector<v::VaultEntry>{});
  set_current_user(std::nullopt);
  // There is one session, not one for each user. B's unlock took the place of local's key, so back
  // at "local" the vault exists but is locked.
  EXPECT_EQ(status(), status_of(true, false));
  set_current_user("");  // an empty value is the empty user id, not "local"
  EXPECT_EQ(status(), status_of(false, false));
  ok("vault_init", {{"masterPassword", "e"}});
  EXPECT_TRUE(stored_blob(""));
}

TEST_F(VaultCommands, AnEmptyOrBlankStoredValueCountsAsNoVault) {
  open_database();
  // The second round overwrites the first value, so both blank forms are tried in the same row.
  for (const char* value : {"", "  \n "}) {
    ASSERT_TRUE(pool->execute("INSERT INTO user_settings (user_id, key, value, updated_at) VALUES ('local', "
                              "'island_vault_blob', ?, 1) ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value",
                              {std::string(value)}));
    EXPECT_EQ(status(), status_of(false, false));
    EXPECT_EQ(error_of("vault_unlock", {{"masterPassword", kMaster}}), kNotInitialized);
  }
  ok("vault_init", {{"masterPassword", kMaster}});
  // Set-up has to write over the blank row. A second row for the same user would leave it open
  // which blob counts.
  auto count = pool->query_one("SELECT COUNT(*) AS n FROM user_settings WHERE key = 'island_vault_blob'");
  EXPECT_EQ((*count)->integer("n").value(), 1);
  ok("vault_unlock", {{"masterPassword", kMaster}});
  // The session is still open, but the listing reads the stored blob on each call and keeps no
  // copy of the document, so it notices that the vault is gone.
  ASSERT_TRUE(pool->execute("UPDATE user_settings SET value = '' WHERE key = 'island_vault_blob'"));
  EXPECT_EQ(error_of("vault_list"), kNotInitialized);
}

TEST_F(VaultCommands, ALockDuringTheDerivationWins) {
  open_database();
  ok("vault_init", {{"masterPassword", kMaster}});
  // The unlock command's steps, with a lock arriving while the key is being derived.
  const std::uint64_t before = v::session_epoch();
  auto key = v::unlock_with_password(*t.app, *pool, "local", v::SecretText(std::string(kMaster)));
  ASSERT_TRUE(key) << key.error();
  ok("vault_lock");
  // The key is correct, but the lock has made the epoch in "before" outdated. Storing the key
  // anyway would reopen a vault the user had just locked.
  auto done = v::complete_unlock("local", key, before);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "vault:locked:解锁期间密码库已被锁定，请重新解锁");
  EXPECT_EQ(status(), status_of(true, false));
  // Without a lock in between the same steps open the session.
  const std::uint64_t now = v::session_epoch();
  // Same key, new epoch: this shows that the epoch alone caused the refusal above.
  EXPECT_TRUE(v::complete_unlock("local", key, now));
  EXPECT_EQ(status(), status_of(true, true));
  // The store itself refuses an outdated epoch too, and changes nothing.
  v::lock_session();
  // The epoch "now" was good for the unlock just done and is outdated by one further lock, so it
  // can't be kept and used again.
  EXPECT_EQ(v::store_session_key("local", *key, now).error(), "vault:locked:解锁期间密码库已被锁定，请重新解锁");
  EXPECT_FALSE(v::session_key_for_user("local"));
}

TEST_F(VaultCommands, ASaveCommittedDuringAChangeOfMasterIsDetected) {
  open_database();
  init_and_unlock();
  const std::vector<v::VaultEntry> saved = {entry("during")};
  // The first half of the change does the slow derivations outside any transaction, which leaves a
  // gap in which a save can commit. This test fills that gap.
  auto prepared = v::prepare_master_change(*t.app, *pool, "local", v::SecretText(std::string(kMaster)),
                                           v::SecretText(std::string("new")));
  ASSERT_TRUE(prepared) << prepared.error();
  save(saved);  // commits between the derivations and the change's transaction
  // The prepared change was made from the vault as it stood before the save, so writing it would
  // lose the entry "during". The commit has to notice the newer blob and refuse.
  auto committed = v::commit_master_change(*pool, "local", *prepared);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "vault:conflict:密码库刚被修改，请重试");
  EXPECT_EQ(status(), status_of(true, true)) << "a failed change leaves the session as it was";
  EXPECT_EQ(listed(), saved);
  ok("vault_lock");
  // The refusal is complete: the new password opens nothing and the old one still works.
  EXPECT_EQ(error_of("vault_unlock", {{"masterPassword", "new"}}), kBadPassword);
  ok("vault_unlock", {{"masterPassword", kMaster}});
}

TEST_F(VaultCommands, RememberedUnlockAnswersUnsupportedAfterItsChecks) {
  open_database();
  const std::string unsupported = "vault:keyring:unsupported:当前平台不支持记住解锁";
  // Saving checks first that a vault exists, then the password, and gives the platform answer
  // last. Loading and clearing have no password to prove and answer at once, even with no vault.
  EXPECT_EQ(error_of("vault_keyring_save", {{"masterPassword", kMaster}}), kNotInitialized);
  EXPECT_EQ(error_of("vault_keyring_load"), unsupported);
  EXPECT_EQ(error_of("vault_keyring_clear"), unsupported);
  ok("vault_init", {{"masterPassword", kMaster}});
  EXPECT_EQ(error_of("vault_keyring_save", {{"masterPassword", "wrong"}}), kBadPassword);
  EXPECT_EQ(error_of("vault_keyring_save", {{"masterPassword", kMaster}}), unsupported);
  EXPECT_EQ(status(), status_of(true, false)) << "proving the password does not unlock";
  ok("vault_unlock", {{"masterPassword", kMaster}});
  // A wrong password is refused even though the session is open, so the check runs against the
  // stored blob and doesn't rely on the session. The session stays open afterwards.
  EXPECT_EQ(error_of("vault_keyring_save", {{"masterPassword", "wrong"}}), kBadPassword);
  EXPECT_EQ(status(), status_of(true, true));
  EXPECT_EQ(error_of("vault_keyring_load"), unsupported);
  EXPECT_EQ(error_of("vault_keyring_save", json::object()),
            "invalid args `masterPassword` for command `vault_keyring_save`: command vault_keyring_save missing required key masterPassword");
}

TEST_F(VaultCommands, TwoSetUpsAtOnceLeaveOneVault) {
  open_database();
  std::vector<std::thread> threads;
  // One slot for each thread, sized before the threads start. No two threads write the same
  // element, so no lock is needed, and the results are read after all have been joined.
  std::vector<Status> results(4);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = v::vault_init(*t.app, v::SecretText(fmt::format("pw{}", i))); });
  for (auto& th : threads) th.join();
  int created = 0;
  for (const auto& r : results) {
    // Which thread wins is left open. The others must get the ordinary answer for an existing
    // vault, not an error from the database about a conflict.
    if (r)
      ++created;
    else
      EXPECT_EQ(r.error(), "vault:already:密码库已初始化");
  }
  EXPECT_EQ(created, 1);
  // Counts the rows themselves, since a single success among the answers wouldn't rule out a
  // second row.
  auto count = pool->query_one("SELECT COUNT(*) AS n FROM user_settings WHERE key = 'island_vault_blob'");
  EXPECT_EQ((*count)->integer("n").value(), 1);
}

}  // namespace
}  // namespace quillmere
