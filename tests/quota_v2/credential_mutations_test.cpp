// The handlers that store credentials, against gnome-keyring on a private bus: a new instance's place
// and credential, the compensation when the document save fails after a credential write, deleting an
// instance with its credential and browser profile, and persisting a refreshed Kimi token pair only when
// nothing changed meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <thread>

#include "quota_v2/mutations.hpp"
#include "util/ascii.hpp"
#include "runtime_fixture.hpp"
#include "support/secret_service.hpp"

namespace quillmere::testing::quota {
namespace {

namespace fs = std::filesystem;

// The handlers are called directly and their return value is checked, so only one half of the
// reply channel is kept, to fill the field; nothing waits on the other half.
template <class Request>
Request with_reply(Request request) {
  request.reply = framework::OneShot<qr::MutationReply>::make().first;
  return request;
}

// Two different keys for the same provider, so a test can tell whether the old or the new
// credential is in the keyring.
const qm::Credential kKimiKey = qm::ApiKey{qm::Provider::Kimi, "sk-first"};
const qm::Credential kKimiOtherKey = qm::ApiKey{qm::Provider::Kimi, "sk-second"};

class CredentialMutations : public QuotaRuntimeTest {
 protected:
  // The keyring is checked before the runtime fixture is set up. ASSERT_TRUE returns from this
  // function, so a missing keyring stops the test with its own message.
  void SetUp() override {
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    QuotaRuntimeTest::SetUp();
  }

  // A failed load is reported as a test failure and then returned as nullopt, the same value as
  // for no credential. A test that expects nullopt therefore still fails when the keyring cannot
  // be read.
  std::optional<qm::Credential> credential_of(const std::string& scope, const std::string& instance_id) {
    auto loaded = off_main([&] { return qs::load_credential(store(), scope, instance_id); });
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
  void put_credential(const std::string& scope, const std::string& instance_id, const qm::Credential& c) {
    ASSERT_TRUE(off_main([&] { return qs::save_credential(store(), scope, instance_id, c); }));
  }
  // Provider and auth method are derived from the credential, so the request cannot contradict
  // itself and be refused for that reason.
  qr::MutationReply create(std::string name, std::uint64_t base, qm::Credential credential = kKimiKey) {
    qr::CreateRequest r = with_reply(qr::CreateRequest{});
    r.scope = "local";
    r.name = std::move(name);
    r.provider = qm::credential_provider(credential);
    r.auth_method = qm::credential_auth_method(credential);
    r.credential = std::move(credential);
    r.base_revision = base;
    return off_main([&] { return qr::handle_create(*runtime, r); });
  }
  // Takes the request by reference and fills in the reply channel. The caller keeps the request,
  // since some tests later compare its credential with the stored one.
  qr::MutationReply update(qr::UpdateRequest& r) {
    r.reply = framework::OneShot<qr::MutationReply>::make().first;
    return off_main([&] { return qr::handle_update(*runtime, r); });
  }
  qr::MutationReply erase(std::string instance_id, std::uint64_t base) {
    qr::DeleteRequest r = with_reply(qr::DeleteRequest{});
    r.scope = "local";
    r.instance_id = std::move(instance_id);
    r.base_revision = base;
    return off_main([&] { return qr::handle_delete(runtime, r); });
  }
  // Makes SQLite abort writes of the instance document only; other settings can still be saved.
  // Both triggers are needed, as a save may insert a new row or update an existing one.
  void refuse_document_saves() {
    exec("CREATE TRIGGER no_insert BEFORE INSERT ON user_settings WHEN NEW.key = 'quota_instances_v2' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    exec("CREATE TRIGGER no_update BEFORE UPDATE ON user_settings WHEN NEW.key = 'quota_instances_v2' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }

  SecretService keyring;
};

// The new order is the highest existing one plus one, starting from 1 for an empty list. The
// credential is stored under the id that the handler generated.
TEST_F(CredentialMutations, ANewInstanceGoesAfterTheHighestOrderWithItsCredentialStored) {
  seed_and_show("local", {}, 0);
  auto first = create("First", 0);
  ASSERT_TRUE(first) << std::visit([](auto& e) { return std::string(typeid(e).name()); }, first.error());
  ASSERT_EQ(first->instances.size(), 1u);
  EXPECT_EQ(first->instances[0].order, 1);
  const std::string first_id = first->instances[0].id;
  EXPECT_TRUE(util::is_uuid_text(first_id));
  EXPECT_EQ(credential_of("local", first_id), kKimiKey);
  EXPECT_TRUE(first->instances[0].has_credential);
  // No refresh has run for the new instance yet, so the reply already lists a state for it, as
  // loading.
  EXPECT_EQ(first->states[0].status, qm::InstanceStatus::Loading);

  // The orders are 3, 7 and -2, so the new instance gets 8: the highest value counts, not the last
  // entry or the number of instances.
  seed_and_show("local", {instance(id(1), "A", 3), instance(id(2), "B", 7), instance(id(3), "C", -2)}, 4);
  std::string forty;
  // Each of these characters takes three bytes in UTF-8, so the name is 40 characters but 120
  // bytes long and must be stored uncut.
  for (int i = 0; i < 40; ++i) forty += "额";
  auto next = create(forty, 4, qm::VolcengineBrowser{"session=1"});
  ASSERT_TRUE(next);
  auto file = stored("local");
  ASSERT_EQ(file.instances.size(), 4u);
  EXPECT_EQ(file.revision, 5u);
  EXPECT_EQ(file.instances[3].order, 8);
  // The instance carries the document revision at which it was written, here 4 + 1.
  EXPECT_EQ(file.instances[3].revision, 5u);
  EXPECT_EQ(file.instances[3].name, forty);
  EXPECT_EQ(file.instances[3].auth_method, qm::AuthMethod::BrowserLogin);
  // One event for each successful create, with the new revision; seeding the document raises none.
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"({"revision":1})", R"({"revision":5})"}));
  {
    std::lock_guard lock(runtime->scheduler_mutex);
    // Creating an instance also asks the scheduler for a refresh, which is what takes the new
    // entry out of its loading state.
    EXPECT_TRUE(runtime->scheduler.refresh_requested);
  }

  // The largest order cannot grow: the new instance shares it and sorts after the one that had it.
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  // Adding one to this order would overflow a signed 64-bit integer, which is undefined behavior
  // in C++, so the order has to stop at the maximum.
  seed_and_show("local", {instance(id(1), "A", kTop)}, 9);
  auto last = create("Last", 9);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->instances.size(), 2u);
  EXPECT_EQ(last->instances[1].name, "Last");
  EXPECT_EQ(last->instances[1].order, kTop);
}

// The keyring and the database share no transaction. The handlers write the credential first and
// undo that write when saving the document fails, so each step below checks the keyring after a
// refused save.
TEST_F(CredentialMutations, AFailedDocumentSaveTakesBackTheCredentialWrite) {
  seed_and_show("local", {instance(id(1), "Work")}, 1);
  put_credential("local", id(1), kKimiKey);
  // Must come after seeding, which itself has to write the document.
  refuse_document_saves();

  auto created = create("New", 1, kKimiOtherKey);
  ASSERT_FALSE(created);
  EXPECT_TRUE(std::holds_alternative<qr::Storage>(created.error()));
  // The one item left is the credential seeded for the existing instance.
  EXPECT_EQ(keyring.items({}).size(), 1u) << "the new instance's credential is deleted again";

  qr::UpdateRequest replace;
  replace.scope = "local";
  replace.instance_id = id(1);
  // The base revision stays 1 in all the following requests, because none of them manages to save
  // the document.
  replace.base_revision = 1;
  replace.credential = kKimiOtherKey;
  EXPECT_FALSE(update(replace));
  EXPECT_EQ(credential_of("local", id(1)), kKimiKey) << "the previous credential is written back";

  // A rename carries no credential, so a failed save has nothing to undo and must not touch the
  // stored one.
  qr::UpdateRequest rename;
  rename.scope = "local";
  rename.instance_id = id(1);
  rename.base_revision = 1;
  rename.name = "Other";
  EXPECT_FALSE(update(rename));
  EXPECT_EQ(credential_of("local", id(1)), kKimiKey);

  auto deleted = erase(id(1), 1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(credential_of("local", id(1)), kKimiKey) << "a failed delete restores the credential";
  EXPECT_EQ(stored("local").instances.size(), 1u);
  // Events announce saved revisions, and nothing was saved.
  EXPECT_TRUE(taken_events().empty());
}

// The auth method and the credential change in one request, so the document and the keyring
// describe the same kind of login afterwards.
TEST_F(CredentialMutations, ANewCredentialSwitchesTheMethodAndRaisesTheGeneration) {
  seed_and_show("local", {instance(id(1), "Kimi")}, 1);
  put_credential("local", id(1), kKimiKey);
  qr::UpdateRequest to_browser;
  to_browser.scope = "local";
  to_browser.instance_id = id(1);
  to_browser.base_revision = 1;
  to_browser.auth_method = qm::AuthMethod::BrowserLogin;
  to_browser.credential = qm::KimiBrowser{"access", "refresh", 1767225600000};
  auto reply = update(to_browser);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->instances[0].auth_method, qm::AuthMethod::BrowserLogin);
  EXPECT_EQ(credential_of("local", id(1)), to_browser.credential);
  std::shared_lock lock(runtime->view_mutex);
  // The instance had no generation raised before, so the first replacement gives 1. Work that
  // started under generation 0 can now be recognized as outdated.
  EXPECT_EQ(runtime->view.instance_generations.at(id(1)), 1u);
}

// The profile directory is removed only for an instance that logs in through the browser, and a
// symbolic link inside it is removed as a link, without following it.
TEST_F(CredentialMutations, DeleteRemovesTheCredentialAndABrowserProfileButNotWhatItLinksTo) {
  seed_and_show("local", {instance(id(1), "Browser", 0, qm::Provider::DeepSeek, qm::AuthMethod::BrowserLogin),
                          instance(id(2), "Key", 1, qm::Provider::DeepSeek, qm::AuthMethod::ApiKey)},
                1);
  put_credential("local", id(1), qm::DeepSeekBrowser{"user-token"});
  put_credential("local", id(2), qm::ApiKey{qm::Provider::DeepSeek, "sk"});
  const fs::path base = home.root() / "appdata" / "quillmere";
  const fs::path outside = home.root() / "keep";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "x";
  // Both instances get a profile directory, including the api_key one, to show that the auth
  // method decides and not the mere existence of a directory.
  for (int n : {1, 2}) {
    const fs::path dir = base / (".quota-browser-v2-" + id(n));
    fs::create_directories(dir / "Default");
    std::ofstream(dir / "Default" / "Cookies") << "c";
    // If the removal followed this link, it would delete the file "precious" outside the profile.
    fs::create_directory_symlink(outside, dir / "link");
  }
  {
    std::unique_lock lock(runtime->view_mutex);
    // Gives the instance a state in the view, so that the check at the end proves its removal
    // rather than its absence from the start.
    runtime->view.instance_states[id(1)].instance_id = id(1);
  }

  ::testing::internal::CaptureStderr();
  auto first = erase(id(1), 1);
  // The first delete raised the document from revision 1 to 2, so the second one must be based on
  // 2.
  auto second = erase(id(2), 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 3u);
  EXPECT_TRUE(second->instances.empty());
  EXPECT_EQ(credential_of("local", id(1)), std::nullopt);
  EXPECT_EQ(credential_of("local", id(2)), std::nullopt);
  EXPECT_FALSE(fs::exists(base / (".quota-browser-v2-" + id(1))));
  EXPECT_TRUE(fs::exists(base / (".quota-browser-v2-" + id(2)))) << "an api_key instance has no profile to remove";
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_EQ(log.find("浏览器目录清理失败"), std::string::npos);
  std::shared_lock lock(runtime->view_mutex);
  // The generation outlives the instance and is raised by the delete, so a refresh still running
  // for it no longer matches.
  EXPECT_EQ(runtime->view.instance_generations.at(id(1)), 1u);
  EXPECT_FALSE(runtime->view.instance_states.contains(id(1)));
}

// Goes through the window command instead of calling the handler. The arguments contain no base
// revision, so the revision of the view is used: 3 becomes 4.
TEST_F(CredentialMutations, AnUpsertAlwaysCreatesAgainstTheViewsRevision) {
  seed_and_show("local", {instance(id(1), "Work")}, 3);
  put_credential("local", id(1), kKimiKey);
  manage();
  start_loop();
  auto answer = call("settings", "quota_v2_upsert_instance",
                     {{"args",
                       {{"instanceId", id(1)},
                        {"name", "Second"},
                        {"provider", "minimax"},
                        {"authMethod", "api_key"},
                        {"region", "global"},
                        {"credential", {{"provider", "minimax"}, {"authMethod", "api_key"}, {"apiKey", "mm"}}}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["revision"], 4);
  ASSERT_EQ((*answer)["instances"].size(), 2u);
  EXPECT_NE((*answer)["instances"][1]["id"], id(1)) << "the given id is ignored";
  EXPECT_EQ((*answer)["instances"][1]["region"], "global");
  // The existing instance keeps its own credential although its id was passed in: the new key went
  // to the newly generated id.
  EXPECT_EQ(credential_of("local", id(1)), kKimiKey);
  EXPECT_EQ(stored("local").instances.size(), 2u);
}

// Sets or clears the immutable flag of a file; false where the file system or the process cannot.
bool set_immutable(const fs::path& file, bool on) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are read first and only this one bit is changed, since the set call replaces the
    // whole flag word of the file.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// The instance is already gone from the document when its directory fails to go away, so the
// delete succeeds and the id is noted for a later attempt.
TEST_F(CredentialMutations, AProfileThatCannotBeRemovedIsLoggedAndRegisteredForRetry) {
  seed_and_show("local", {instance(id(1), "Browser", 0, qm::Provider::Zhipu, qm::AuthMethod::BrowserLogin)}, 1);
  put_credential("local", id(1), qm::ZhipuBrowser{"tok"});
  const fs::path dir = home.root() / "appdata" / "quillmere" / (".quota-browser-v2-" + id(1));
  fs::create_directories(dir);
  std::ofstream(dir / "Cookies") << "c";
  // Linux refuses to unlink an immutable file whatever its permission bits, so the removal fails
  // even for a privileged user, where a read-only mode would not stop it.
  if (!set_immutable(dir / "Cookies", true)) GTEST_SKIP() << "no immutable files here";
  // Clears the flag when the test ends, also when an ASSERT returns early; otherwise the directory
  // could not be removed afterwards.
  struct Unpin {
    fs::path file;
    ~Unpin() { set_immutable(file, false); }
  } unpin{dir / "Cookies"};

  ::testing::internal::CaptureStderr();
  auto reply = erase(id(1), 1);
  std::string pending;
  // The id may be registered only after the delete has returned, so this polls for up to 500 times
  // 10 ms, five seconds in all, and leaves the loop as soon as a value appears.
  for (int i = 0; i < 500; ++i) {
    pending = raw("", "quota_browser_cleanup_v2_pending");
    if (pending != "<none>") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The capture ends after the wait, so it also contains lines logged while waiting.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << "a failed removal does not fail the delete";
  EXPECT_TRUE(reply->instances.empty());
  EXPECT_THAT(log, ::testing::HasSubstr("[quota_v2] 浏览器目录清理失败，已登记待重试 instance=" + id(1) +
                                        " kind=PermissionDenied\n"));
  // The pending ids are stored as a JSON array of strings.
  EXPECT_EQ(pending, "[\"" + id(1) + "\"]");
  // Registering an id also signals the cleanup worker, so the retry does not depend on some other
  // event to wake it.
  EXPECT_TRUE(runtime->cleanup_wakeup.wait_for(std::chrono::seconds(5), {}));
}

// A token refresh runs for a while without blocking other changes. Its result may be stored only
// if the scope epoch, the generation and the refresh token it used still match.
class PersistTokens : public CredentialMutations {
 protected:
  // The defaults describe a refresh that used the credential seeded below, within scope epoch 0;
  // each refused case changes just what it needs to.
  qr::PersistRefreshedTokensRequest request(std::uint64_t generation, std::string used = "refresh-1") {
    qr::PersistRefreshedTokensRequest r;
    r.scope = "local";
    r.instance_id = id(1);
    r.used_refresh_token = std::move(used);
    r.access_token = "access-2";
    r.refresh_token = "refresh-2";
    r.scope_epoch = 0;
    r.generation = generation;
    return r;
  }
  bool persist(const qr::PersistRefreshedTokensRequest& r) {
    return off_main([&] { return qr::handle_persist_refreshed_tokens(*runtime, r); });
  }
};

TEST_F(PersistTokens, StoredAfterARenameRefusedAfterTheCredentialWasReplaced) {
  seed_and_show("local", {instance(id(1), "Moon", 0, qm::Provider::Kimi, qm::AuthMethod::BrowserLogin)}, 1);
  put_credential("local", id(1), qm::KimiBrowser{"access-1", "refresh-1", 1767225600000});

  qr::UpdateRequest rename;
  rename.scope = "local";
  rename.instance_id = id(1);
  rename.base_revision = 1;
  rename.name = "Moon 2";
  // The rename raises the document revision to 2 but leaves the generation at 0, so a refresh that
  // began before it may still be stored. Comparing revisions instead would throw away a valid
  // token pair.
  ASSERT_TRUE(update(rename));
  // The refused requests come before the accepted one, because success replaces "refresh-1" in the
  // keyring and would make them fail for another reason.
  EXPECT_FALSE(persist(request(0, "refresh-other"))) << "another refresh token was used";
  auto stale_epoch = request(0);
  stale_epoch.scope_epoch = 1;
  EXPECT_FALSE(persist(stale_epoch));
  EXPECT_TRUE(persist(request(0)));
  // The request carries no expiry time, so the stored credential loses the old one instead of
  // keeping a time that belonged to the previous access token.
  EXPECT_EQ(credential_of("local", id(1)), (qm::Credential{qm::KimiBrowser{"access-2", "refresh-2", std::nullopt}}));
  EXPECT_EQ(stored("local").revision, 2u) << "no revision, no event";
  (void)taken_events();

  qr::UpdateRequest replace;
  replace.scope = "local";
  replace.instance_id = id(1);
  replace.base_revision = 2;
  replace.credential = qm::KimiBrowser{"access-3", "refresh-3", std::nullopt};
  // Replacing the credential raises the generation to 1 and stores "refresh-3".
  ASSERT_TRUE(update(replace));
  EXPECT_FALSE(persist(request(0, "refresh-2"))) << "the generation moved on";
  // Here the generation is right, but the refresh used "refresh-2" while "refresh-3" is stored, so
  // the token comparison alone has to refuse it.
  EXPECT_FALSE(persist(request(1, "refresh-2"))) << "the stored refresh token differs";
  // Neither refused request may have overwritten the login that replaced the old one.
  EXPECT_EQ(credential_of("local", id(1)), replace.credential);
}

}  // namespace
}  // namespace quillmere::testing::quota
