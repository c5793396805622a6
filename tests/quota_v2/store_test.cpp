// The quota key-value store and documents on a real database file built from the migrations: table
// choice by scope, upserts, NULL and wrongly typed values, the pool looked up afresh, and no write once
// the runtime is stopped. Credential keys: secret_store_test.cpp.
#include "quota_v2/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "quota_v2/documents.hpp"
#include "support/app_database.hpp"
#include "support/test_app.hpp"

namespace quillmere::quota_v2::store {
namespace {

using ::testing::HasSubstr;

// Gives each test its own app, with the database still closed so that the not-ready state can be
// tested; other tests call open_database() first. The handle borrows a raw pointer to the app, so
// it is valid only while t holds that app. Its stop token is left at the default, which never
// reports a stop.
class QuotaStore : public ::testing::Test {
 protected:
  void SetUp() override {
    t = testing::make_test_app(testing::minimal_context());
    ASSERT_TRUE(t.app);
    handle.app = t.app.get();
  }

  // Registers the instances with the app and then loads the database into them. The handle is not
  // changed, so the store has to find the pool through the app at each call. The pool member
  // serves the tests' own SQL, which bypasses the store.
  void open_database() {
    auto instances = std::make_shared<framework::sql::DbInstances>();
    t.app->manage(instances);
    auto loaded = testing::load_app_database(*t.app, *instances);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;
  }

  // (user_id or "" for app_state, value, "<null>" or "<not text>") of every row under `key`.
  std::vector<std::pair<std::string, std::string>> rows(const std::string& key) {
    std::vector<std::pair<std::string, std::string>> out;
    // Separates three cases: a failed read gives "<not text>", a NULL gives "<null>", and anything
    // else gives the text itself.
    auto value = [](const db::Row& row) -> std::string {
      auto text = row.optional_text("value");
      return text ? text->value_or("<null>") : "<not text>";
    };
    auto app = pool->query("SELECT value FROM app_state WHERE key = ?", {key});
    EXPECT_TRUE(app);
    for (auto& row : *app) out.emplace_back("", value(row));
    // Sorting by user makes the result predictable, so tests can compare whole lists, with the
    // app_state row in front.
    auto user = pool->query("SELECT user_id, value FROM user_settings WHERE key = ? ORDER BY user_id", {key});
    EXPECT_TRUE(user);
    for (auto& row : *user) out.emplace_back(*row.text("user_id"), value(row));
    return out;
  }

  testing::TempHome home;
  testing::TestApp t;
  StoreHandle handle;
  std::shared_ptr<db::Pool> pool;
};

// The same handle is used before and after the database opens, which shows that a failed lookup is
// not remembered.
TEST_F(QuotaStore, FailsUntilTheDatabaseIsOpenThenFollowsIt) {
  EXPECT_EQ(get_key(handle, "", "k").error(), kDbNotReady);
  EXPECT_EQ(put_key(handle, "", "k", "v").error(), kDbNotReady);
  EXPECT_EQ(delete_key(handle, "", "k").error(), kDbNotReady);
  EXPECT_EQ(load_instances(handle, "").error(), kDbNotReady);
  open_database();
  ASSERT_TRUE(put_key(handle, "", "k", "v"));
  EXPECT_EQ(*get_key(handle, "", "k"), "v");
}

// An empty scope goes to app_state. Any other scope, "local" included, is taken as the user_id of
// a user_settings row.
TEST_F(QuotaStore, ScopeChoosesTheTableAndTheUser) {
  open_database();
  ASSERT_TRUE(put_key(handle, "", "k", "app"));
  ASSERT_TRUE(put_key(handle, "local", "k", "local-1"));
  ASSERT_TRUE(put_key(handle, "local", "k", "local-2"));
  ASSERT_TRUE(put_key(handle, "u2", "k", "other"));
  // The second put for "local" replaced the first: one row is left, holding "local-2".
  EXPECT_EQ(rows("k"), (std::vector<std::pair<std::string, std::string>>{
                           {"", "app"}, {"local", "local-2"}, {"u2", "other"}}));
  EXPECT_EQ(*get_key(handle, "local", "k"), "local-2");
  // A missing row is a successful read without a value, not an error, and another user's row is
  // not used as a fallback.
  EXPECT_EQ(*get_key(handle, "u3", "k"), std::nullopt);

  auto first = pool->query_one("SELECT updated_at FROM user_settings WHERE user_id = 'local' AND key = 'k'");
  ASSERT_TRUE(first && *first);
  std::int64_t before = *(*first)->integer("updated_at");
  // The same moment in seconds would be near 1.7 billion and fail this check, so it catches a
  // wrong unit.
  EXPECT_GT(before, 1'700'000'000'000);  // Unix milliseconds
  ASSERT_TRUE(put_key(handle, "local", "k", "local-3"));
  auto second = pool->query_one("SELECT updated_at FROM user_settings WHERE user_id = 'local' AND key = 'k'");
  // Equality is allowed because both puts can fall within the same millisecond.
  EXPECT_GE(*(*second)->integer("updated_at"), before);

  ASSERT_TRUE(delete_key(handle, "local", "k"));
  // Deleting a key that has no row succeeds, so callers need not check for it first.
  ASSERT_TRUE(delete_key(handle, "local", "never-stored"));
  EXPECT_EQ(rows("k"), (std::vector<std::pair<std::string, std::string>>{{"", "app"}, {"u2", "other"}}));
}

TEST_F(QuotaStore, NullReadsEmptyAndABlobIsADecodeError) {
  open_database();
  // X'31' is a blob holding the byte of the character "1". It must not be read as text, even
  // though its byte would be valid text.
  ASSERT_TRUE(pool->execute("INSERT INTO app_state (key, value, updated_at) VALUES ('n', NULL, 0), ('i', X'31', 0)"));
  // A row holding NULL reads as an empty string, unlike a missing row, which gives no value.
  EXPECT_EQ(*get_key(handle, "", "n"), "");
  auto integer = get_key(handle, "", "i");
  ASSERT_FALSE(integer);
  EXPECT_THAT(integer.error(), HasSubstr("value"));
  // A document whose row is a blob fails to load and stays as it was.
  ASSERT_TRUE(pool->execute("UPDATE app_state SET key = 'quota_instances_v2' WHERE key = 'i'"));
  // The load must fail here: an empty document returned in its place could later be saved over the
  // row.
  EXPECT_FALSE(load_instances(handle, ""));
  EXPECT_EQ(rows("quota_instances_v2").size(), 1u);
}

TEST_F(QuotaStore, DocumentsRoundTripPerScope) {
  open_database();
  InstancesFile file;
  file.revision = 4;
  // The unset region leaves no "region" member in the stored text below.
  file.instances.push_back({"6f1c2b0e-4a1d-4c2e-9f00-1234567890ab", "主号", quillmere::quota::model::Provider::Zhipu,
                            quillmere::quota::model::AuthMethod::BrowserLogin, std::nullopt, false, 2, 4, true, 10, 11});
  ASSERT_TRUE(save_instances(handle, "local", file));
  EXPECT_EQ(*load_instances(handle, "local"), file);
  // A scope with nothing stored loads as a default document, not as an error.
  EXPECT_EQ(*load_instances(handle, ""), InstancesFile{});
  // Compares the stored bytes, so a change of member order or names shows up here. Version 2 and
  // refreshSecs 15 were not set above; they are the defaults of InstancesFile.
  EXPECT_EQ(rows("quota_instances_v2"),
            (std::vector<std::pair<std::string, std::string>>{
                {"local", R"({"version":2,"refreshSecs":15,"revision":4,"instances":[{"id":"6f1c2b0e-4a1d-4c2e-9f00-)"
                          R"(1234567890ab","name":"主号","provider":"zhipu","authMethod":"browser_login",)"
                          R"("enabled":false,"order":2,"revision":4,"hasCredential":true,"createdAt":10,"updatedAt":11}]})"}}));

  alert::AlertState state;
  state.pending.push_back({"n", "k", "i", "w", "窗口", "主号", 3.25, true, 9});
  ASSERT_TRUE(save_alert_state(handle, "local", state));
  EXPECT_EQ(*load_alert_state(handle, "local"), state);
  EXPECT_EQ(load_alert_state(handle, "")->version, 2u);

  // put_key stores any text unchecked, so a bad document is noticed on load. This one is
  // well-formed JSON of the wrong shape, while the "{" below is not JSON at all; both errors start
  // with the key's name.
  ASSERT_TRUE(put_key(handle, "", "quota_alert_state_v2", R"({"pending":[1]})"));
  auto broken = load_alert_state(handle, "");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), ::testing::StartsWith("quota_alert_state_v2 解析失败: "));
  ASSERT_TRUE(put_key(handle, "", "quota_instances_v2", "{"));
  EXPECT_THAT(load_instances(handle, "").error(), ::testing::StartsWith("quota_instances_v2 解析失败: "));
}

TEST_F(QuotaStore, NoWriteOnceTheRuntimeIsStopped) {
  open_database();
  std::stop_source stop;
  handle.stop = stop.get_token();
  InstancesFile file;
  file.revision = 9;
  // Saved before the stop, so there is a real list that a late write could destroy.
  ASSERT_TRUE(save_instances(handle, "", file));
  stop.request_stop();
  // The view emptied at exit must not replace the stored list.
  EXPECT_EQ(save_instances(handle, "", InstancesFile{}).error(), kRuntimeStopped);
  EXPECT_EQ(save_alert_state(handle, "", alert::AlertState{}).error(), kRuntimeStopped);
  // Deletes count as writes and are refused too.
  EXPECT_EQ(delete_key(handle, "", "quota_instances_v2").error(), kRuntimeStopped);
  // Revision 9 proves that neither the empty save nor the delete reached the table.
  EXPECT_EQ(load_instances(handle, "")->revision, 9u);  // reads still work
  EXPECT_TRUE(rows("quota_alert_state_v2").empty());
}

}  // namespace
}  // namespace quillmere::quota_v2::store
