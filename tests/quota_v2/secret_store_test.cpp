// Credential keys of the quota store against a real Secret Service (gnome-keyring on a private bus):
// the item's three attributes, label and secret exactly; the move of a table copy left by an earlier
// version; and, with no Secret Service, credential operations that fail while no table changes and
// other keys work on. Every credential call runs off the test's thread, which is the app's main thread.
#include "quota_v2/secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "quota_v2/documents.hpp"
#include "quota_v2/store.hpp"
#include "support/app_database.hpp"
#include "support/secret_service.hpp"
#include "support/test_app.hpp"

namespace quillmere::quota_v2::store {
namespace {

using testing::off_main;
using Items = std::vector<testing::SecretService::Item>;
using Rows = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKimiJson = R"({"apiKey":"sk-1","authMethod":"api_key","provider":"kimi"})";

class QuotaSecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    t = testing::make_test_app(testing::minimal_context());
    ASSERT_TRUE(t.app);
    handle.app = t.app.get();
    auto instances = std::make_shared<framework::sql::DbInstances>();
    t.app->manage(instances);
    auto loaded = testing::load_app_database(*t.app, *instances);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;
  }

  // (user_id or "" for app_state, value) of every table row under `key`.
  Rows rows(const std::string& key) {
    Rows out;
    auto app = pool->query("SELECT value FROM app_state WHERE key = ?", {key});
    EXPECT_TRUE(app);
    for (auto& row : *app) out.emplace_back("", *row.text("value"));
    auto user = pool->query("SELECT user_id, value FROM user_settings WHERE key = ? ORDER BY user_id", {key});
    EXPECT_TRUE(user);
    for (auto& row : *user) out.emplace_back(*row.text("user_id"), *row.text("value"));
    return out;
  }

  void insert_row(const std::string& scope, const std::string& key, const std::string& value) {
    auto done = scope.empty()
                    ? pool->execute("INSERT INTO app_state (key, value, updated_at) VALUES (?, ?, 0)", {key, value})
                    : pool->execute("INSERT INTO user_settings (user_id, key, value, updated_at) VALUES (?, ?, ?, 0)",
                                    {scope, key, value});
    ASSERT_TRUE(done) << done.error();
  }

  Result<std::optional<std::string>> get(std::string scope, std::string key) {
    return off_main([&] { return get_key(handle, scope, key); });
  }
  Status put(std::string scope, std::string key, std::string value) {
    return off_main([&] { return put_key(handle, scope, key, value); });
  }
  Status erase(std::string scope, std::string key) {
    return off_main([&] { return delete_key(handle, scope, key); });
  }

  testing::TempHome home;
  testing::TestApp t;
  StoreHandle handle;
  std::shared_ptr<db::Pool> pool;
};

class WithKeyring : public QuotaSecretStore {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    QuotaSecretStore::SetUp();
  }
  Items items_of(const std::string& key) { return keyring.items({{"settings_key", key}}); }
  testing::SecretService keyring;
};

TEST_F(WithKeyring, AnItemHasExactlyTheThreeAttributesTheKeyAsLabelAndTheTextAsSecret) {
  const std::string key = credential_key("id-1");
  quillmere::quota::model::Credential credential = quillmere::quota::model::ApiKey{quillmere::quota::model::Provider::Kimi, "sk-1"};
  ASSERT_TRUE(off_main([&] { return save_credential(handle, "local", "id-1", credential); }));
  ASSERT_TRUE(put("", key, "应用级 ✓"));

  Items held = items_of(key);
  ASSERT_EQ(held.size(), 2u);
  std::map<std::string, testing::SecretService::Item> by_scope;
  for (auto& item : held) by_scope[item.attributes["scope"]] = item;
  for (const auto& [scope, secret] : {std::pair<std::string, std::string>{"local", kKimiJson}, {"", "应用级 ✓"}}) {
    SCOPED_TRACE("scope \"" + scope + "\"");
    auto item = by_scope.at(scope);
    // The daemon names the generic item type itself once it has reloaded its keyring file; the
    // program sends no type.
    if (auto type = item.attributes.find("xdg:schema");
        type != item.attributes.end() && type->second == "org.freedesktop.Secret.Generic")
      item.attributes.erase(type);
    EXPECT_EQ(item.attributes, (std::map<std::string, std::string>{
                                   {"application", "com.quillmere.app"}, {"scope", scope}, {"settings_key", key}}));
    EXPECT_EQ(item.label, key);
    EXPECT_EQ(item.secret, secret);
    EXPECT_EQ(item.content_type, "text/plain");
  }
  EXPECT_TRUE(rows(key).empty());
  EXPECT_EQ(*off_main([&] { return load_credential(handle, "local", "id-1"); }), credential);
}

TEST_F(WithKeyring, TestModeNamesTheTestApplication) {
  // (Test mode also moves the database, so the item is written by the secret-store half alone.)
  setenv("QUILLMERE_E2E", "1", 1);
  auto stored = off_main([] { return secret_store::store(nullptr, "local", credential_key("id-e"), "v"); });
  unsetenv("QUILLMERE_E2E");
  ASSERT_TRUE(stored) << stored.error();
  Items held = items_of(credential_key("id-e"));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].attributes.at("application"), "com.quillmere.e2e");
  // The program outside test mode does not see the test run's item.
  EXPECT_EQ(*get("local", credential_key("id-e")), std::nullopt);
}

TEST_F(WithKeyring, APutReplacesADeleteRemovesAndScopesStayApart) {
  const std::string key = credential_key("id-2");
  ASSERT_TRUE(put("u1", key, "first"));
  ASSERT_TRUE(put("u1", key, "second"));
  ASSERT_TRUE(put("u2", key, "other"));
  // An earlier copy in the table goes with a put.
  insert_row("u3", key, "old");
  ASSERT_TRUE(put("u3", key, "new"));
  EXPECT_TRUE(rows(key).empty());

  EXPECT_EQ(keyring.items({{"settings_key", key}, {"scope", "u1"}}).size(), 1u);
  EXPECT_EQ(*get("u1", key), "second");
  ASSERT_TRUE(erase("u1", key));
  EXPECT_EQ(*get("u1", key), std::nullopt);
  EXPECT_EQ(*get("u2", key), "other");
  EXPECT_EQ(items_of(key).size(), 2u);
  // Deleting what is not stored succeeds.
  ASSERT_TRUE(erase("u1", key));
  ASSERT_TRUE(erase("nobody", credential_key("never")));
}

TEST_F(WithKeyring, ATableCopyMovesToTheSecretStoreOnTheFirstGet) {
  for (const std::string scope : {"local", ""}) {
    SCOPED_TRACE("scope \"" + scope + "\"");
    const std::string key = credential_key("legacy-" + scope);
    insert_row(scope, key, kKimiJson);
    EXPECT_EQ(*get(scope, key), kKimiJson);
    EXPECT_TRUE(rows(key).empty());
    Items held = items_of(key);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].secret, kKimiJson);
    EXPECT_EQ(held[0].attributes.at("scope"), scope);
    // The second get answers the same text, now from the secret store.
    EXPECT_EQ(*get(scope, key), kKimiJson);
    EXPECT_EQ(items_of(key).size(), 1u);
  }
}

TEST_F(WithKeyring, APlaintextRowLeftBesideAnItemIsDeletedByTheNextGet) {
  // A move that created the item but could not delete the row.
  const std::string key = credential_key("half");
  ASSERT_TRUE(keyring.put_item(key, {{"application", "com.quillmere.app"}, {"scope", "local"}, {"settings_key", key}},
                               "held"));
  insert_row("local", key, "held");
  EXPECT_EQ(*get("local", key), "held");
  EXPECT_TRUE(rows(key).empty());
}

TEST_F(WithKeyring, OnceStoppedACopyIsAnsweredButNotMoved) {
  const std::string key = credential_key("late");
  insert_row("local", key, "v");
  std::stop_source stop;
  handle.stop = stop.get_token();
  stop.request_stop();
  EXPECT_EQ(*get("local", key), "v");
  EXPECT_EQ(rows(key).size(), 1u);
  EXPECT_TRUE(items_of(key).empty());
  EXPECT_EQ(put("local", key, "w").error(), kRuntimeStopped);
  EXPECT_TRUE(items_of(key).empty());
}

TEST_F(WithKeyring, TheMainThreadIsRefusedBeforeTheServiceIsAsked) {
  const std::string key = credential_key("main");
  insert_row("local", key, "v");
  EXPECT_EQ(get_key(handle, "local", key).error(), secret_store::kOnMainThread);
  EXPECT_EQ(put_key(handle, "local", key, "w").error(), secret_store::kOnMainThread);
  EXPECT_EQ(rows(key), (Rows{{"local", "v"}}));
  EXPECT_TRUE(items_of(key).empty());
}

class WithoutSecretService : public QuotaSecretStore {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.error();
    QuotaSecretStore::SetUp();
  }
  testing::SecretService bus{testing::SecretService::Kind::BusOnly};
};

TEST_F(WithoutSecretService, CredentialOperationsFailAndNoTableChanges) {
  const std::string key = credential_key("id-3");
  quillmere::quota::model::Credential credential = quillmere::quota::model::ApiKey{quillmere::quota::model::Provider::DeepSeek, "sk-3"};
  EXPECT_EQ(off_main([&] { return save_credential(handle, "local", "id-3", credential); }).error(),
            kSecretStoreUnavailable);
  EXPECT_TRUE(rows(key).empty());

  // A copy left by an earlier version is not answered and stays for a later move.
  insert_row("local", key, kKimiJson);
  EXPECT_EQ(get("local", key).error(), kSecretStoreUnavailable);
  EXPECT_EQ(off_main([&] { return load_credential(handle, "local", "id-3"); }).error(), kSecretStoreUnavailable);
  EXPECT_EQ(put("local", key, "new").error(), kSecretStoreUnavailable);
  EXPECT_EQ(rows(key), (Rows{{"local", kKimiJson}}));

  // Other keys work as before, on any thread.
  ASSERT_TRUE(put("local", "quota_alert_state_v2", "{}"));
  EXPECT_EQ(*get_key(handle, "local", "quota_alert_state_v2"), "{}");

  // A delete removes the table copy first, then reports the secret store.
  EXPECT_EQ(erase("local", key).error(), kSecretStoreUnavailable);
  EXPECT_TRUE(rows(key).empty());
}

TEST(QuotaSecretStoreBus, NoSessionBusAtAllIsUnavailable) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-bus", 1);
  auto got = off_main([] { return secret_store::lookup(nullptr, "", credential_key("x")); });
  if (saved)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(got.error(), secret_store::kUnavailable);
}

}  // namespace
}  // namespace quillmere::quota_v2::store
