// The loop's handlers on a real database, for the paths that need no stored credential: the base
// revision, name and provider rules of a new instance, updates and their change marks, reordering,
// deleting an instance whose id is not a UUID, a save that fails, and a request for a scope no longer
// shown.
#include "quota_v2/mutations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quota_v2/view_snapshot.hpp"
#include "runtime_fixture.hpp"

namespace quillmere::testing::quota {
namespace {

using ::testing::ElementsAre;

// The handlers' return values are what the tests check, so only the first half of the channel is
// kept, to fill the request. The other half is dropped and nobody waits on it.
template <class Request>
Request with_reply(Request request) {
  request.reply = framework::OneShot<qr::MutationReply>::make().first;
  return request;
}

// Flattens a reply into one string, so tables can compare the kind of error and its message
// together. The last branch takes every remaining alternative, so an error type added to the
// variant would also read "ShuttingDown" until it gets a branch.
std::string error_text(const qr::MutationReply& reply) {
  if (reply) return "<ok>";
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, qr::Invalid>) return "Invalid " + e.message;
        else if constexpr (std::is_same_v<E, qr::Storage>) return "Storage " + e.message;
        else if constexpr (std::is_same_v<E, qr::RevisionConflict>) return "RevisionConflict";
        else if constexpr (std::is_same_v<E, qr::NotFound>) return "NotFound";
        else return "ShuttingDown";
      },
      reply.error());
}

class Mutations : public QuotaRuntimeTest {
 protected:
  // The default base of 1 is the revision that seed_and_show stores when a test gives none, so
  // these requests pass the revision check unless a test chooses otherwise.
  qr::CreateRequest create(std::string name, qm::Provider provider = qm::Provider::Kimi,
                           std::optional<qm::Credential> credential = qm::ApiKey{qm::Provider::Kimi, "sk-1"},
                           std::uint64_t base = 1) {
    qr::CreateRequest r = with_reply(qr::CreateRequest{});
    r.scope = "local";
    r.name = std::move(name);
    r.provider = provider;
    r.auth_method = qm::AuthMethod::ApiKey;
    r.credential = std::move(credential);
    r.base_revision = base;
    return r;
  }
  // Names only the target and the base revision. A test then sets the fields it wants changed, and
  // those left unset ask for no change.
  qr::UpdateRequest update(std::string instance_id, std::uint64_t base = 1) {
    qr::UpdateRequest r = with_reply(qr::UpdateRequest{});
    r.scope = "local";
    r.instance_id = std::move(instance_id);
    r.base_revision = base;
    return r;
  }
  qr::ReorderRequest reorder(std::vector<std::string> ids, std::uint64_t base = 1) {
    qr::ReorderRequest r = with_reply(qr::ReorderRequest{});
    r.scope = "local";
    r.instance_ids = std::move(ids);
    r.base_revision = base;
    return r;
  }
  // An id without an entry reads as 0, so 0 means that its generation was never raised, whether or
  // not the id is known.
  std::uint64_t generation(const std::string& instance_id) {
    std::shared_lock lock(runtime->view_mutex);
    auto it = runtime->view.instance_generations.find(instance_id);
    return it == runtime->view.instance_generations.end() ? 0 : it->second;
  }
  // Empty when the view holds no state for the id. That is also the case right after seeding,
  // since seed_and_show leaves instance_states empty.
  std::optional<qm::InstanceStatus> status(const std::string& instance_id) {
    std::shared_lock lock(runtime->view_mutex);
    auto it = runtime->view.instance_states.find(instance_id);
    if (it == runtime->view.instance_states.end()) return std::nullopt;
    return it->second.status;
  }
  // Reading clears the flag, so each call reports only requests made since the last one. An extra
  // call in a test would swallow the request that a later check expects.
  bool refresh_requested() {
    std::lock_guard lock(runtime->scheduler_mutex);
    return std::exchange(runtime->scheduler.refresh_requested, false);
  }
};

TEST_F(Mutations, ABaseRevisionOtherThanTheStoredOneWritesNothing) {
  seed_and_show("local", {instance(id(1), "A")}, 5);
  const std::string before = raw("local", "quota_instances_v2");
  // One base is older and one newer than the stored 5: the check is for equality, so a base from
  // ahead is refused too.
  for (std::uint64_t base : {4u, 6u}) {
    auto request = create("new", qm::Provider::Kimi, qm::ApiKey{qm::Provider::Kimi, "k"}, base);
    auto reply = qr::handle_create(*runtime, request);
    ASSERT_FALSE(reply);
    auto* conflict = std::get_if<qr::RevisionConflict>(&reply.error());
    ASSERT_NE(conflict, nullptr) << base;
    // The conflict carries the current state, revision 5 with its one instance, so the caller can
    // see what it has to work from.
    EXPECT_EQ(conflict->snapshot.revision, 5u);
    ASSERT_EQ(conflict->snapshot.instances.size(), 1u);
  }
  EXPECT_EQ(raw("local", "quota_instances_v2"), before);
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(Mutations, ANewInstanceIsCheckedBeforeAnythingIsWritten) {
  seed_and_show("local", {instance(id(1), "  Work Account ")});
  const auto kimi_key = qm::Credential{qm::ApiKey{qm::Provider::Kimi, "k"}};
  struct Case {
    std::string name;
    qm::Provider provider;
    qm::AuthMethod method;
    std::optional<qm::Region> region;
    std::optional<qm::Credential> credential;
    std::string expected;
  };
  const std::string forty(40, 'x');
  // The loop runs 41 times, one character more than the 40 that the refusal message allows.
  const std::string forty_han = [] {
    std::string s;
    for (int i = 0; i < 41; ++i) s += "额";
    return s;
  }();
  // Some rows break several rules and so fix the order of the checks. MiniMax with browser login
  // also lacks a region, yet the login is reported; with an API key the missing region comes
  // before the mismatched credential. "work account" clashes with the stored "  Work Account "
  // because outer spaces and case are ignored.
  const std::vector<Case> cases = {
      {"", qm::Provider::Kimi, qm::AuthMethod::ApiKey, {}, kimi_key, "Invalid 实例名称不能为空"},
      {"work account", qm::Provider::Kimi, qm::AuthMethod::ApiKey, {}, kimi_key, "Invalid 实例名称已存在"},
      {forty_han, qm::Provider::Kimi, qm::AuthMethod::ApiKey, {}, kimi_key, "Invalid 实例名称不能超过 40 个字符"},
      {"v", qm::Provider::Volcengine, qm::AuthMethod::ApiKey, {}, kimi_key, "Invalid 火山方舟不支持 API Key 方式"},
      {"m", qm::Provider::MiniMax, qm::AuthMethod::BrowserLogin, {}, kimi_key, "Invalid MiniMax 不支持浏览器登录"},
      {"m", qm::Provider::MiniMax, qm::AuthMethod::ApiKey, {}, kimi_key, "Invalid MiniMax 实例必须选择国内或海外区域"},
      {"k", qm::Provider::Kimi, qm::AuthMethod::ApiKey, qm::Region::Cn, kimi_key, "Invalid region 仅 MiniMax 实例支持"},
      {"k", qm::Provider::Kimi, qm::AuthMethod::ApiKey, {}, std::nullopt, "Invalid 新建实例必须提供凭据"},
      {"k", qm::Provider::DeepSeek, qm::AuthMethod::ApiKey, {}, kimi_key, "Invalid 凭据与实例的厂商或凭据方式不一致"},
      {"k", qm::Provider::Kimi, qm::AuthMethod::BrowserLogin, {}, kimi_key,
       "Invalid 凭据与实例的厂商或凭据方式不一致"},
  };
  const std::string before = raw("local", "quota_instances_v2");
  for (const auto& c : cases) {
    auto request = create(c.name, c.provider, c.credential);
    // create() always asks for the API key method and sets no region, so both are overwritten with
    // the values of the row.
    request.auth_method = c.method;
    request.region = c.region;
    EXPECT_EQ(error_text(qr::handle_create(*runtime, request)), c.expected) << c.name;
  }
  EXPECT_EQ(raw("local", "quota_instances_v2"), before);
  EXPECT_EQ(raw("local", "quota_credential_v2:" + id(1)).substr(0, 7), "<error:") << "never a table row";
  (void)forty;
}

TEST_F(Mutations, ReorderSetsPositionsAndRefusesListsThatAreNoPermutation) {
  // The seeded positions 5 and 9 have a gap and match no list index, so the 0 and 1 checked below
  // can only come from the reorder.
  seed_and_show("local", {instance(id(1), "A", 5), instance(id(2), "B", 9)}, 3);
  struct Case {
    std::vector<std::string> ids;
    std::string expected;
  };
  // The base revision is right in each case, so only the list can be at fault. The first and last
  // lists have the right length of two, which shows that comparing sizes alone would not be
  // enough.
  for (const auto& c : std::vector<Case>{{{id(1), id(1)}, "Invalid 排序列表含重复 id"},
                                         {{id(1)}, "Invalid 排序列表与实例集合不一致"},
                                         {{id(1), id(3)}, "Invalid 未知实例: " + id(3)}}) {
    auto request = reorder(c.ids, 3);
    EXPECT_EQ(error_text(qr::handle_reorder(*runtime, request)), c.expected);
  }
  EXPECT_EQ(stored("local").revision, 3u);

  auto request = reorder({id(2), id(1)}, 3);
  auto reply = qr::handle_reorder(*runtime, request);
  ASSERT_TRUE(reply) << error_text(reply);
  auto file = stored("local");
  EXPECT_EQ(file.revision, 4u);
  ASSERT_EQ(file.instances.size(), 2u);
  EXPECT_EQ(file.instances[0].id, id(1)) << "the document keeps insertion order";
  EXPECT_EQ(file.instances[0].order, 1);
  EXPECT_EQ(file.instances[1].order, 0);
  // Both instances moved, and each takes the new file revision 4 as its own.
  EXPECT_EQ(file.instances[0].revision, 4u);
  EXPECT_EQ(file.instances[1].revision, 4u);
  EXPECT_EQ(reply->instances[0].id, id(2)) << "the snapshot is in display order";
  // The single event belongs to the successful reorder: the three refusals before it announced
  // nothing.
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"revision":4})"});
}

TEST_F(Mutations, ReorderingNothingStillRaisesTheRevision) {
  // With no instances the empty list is a valid permutation, so the request is accepted and saved,
  // taking the revision from 0 to 1.
  seed_and_show("local", {}, 0);
  auto request = reorder({}, 0);
  auto reply = qr::handle_reorder(*runtime, request);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(reply->revision, 1u);
  EXPECT_EQ(stored("local").revision, 1u);
}

TEST_F(Mutations, UpdateMarksDecideGenerationStateRefreshAndPurge) {
  seed_and_show("local", {instance(id(1), "Work"), instance(id(2), "Off", 1, qm::Provider::Kimi,
                                                                       qm::AuthMethod::ApiKey, false)});
  // Alerts of both instances; the purge must remove only those of the disabled one.
  {
    // The lock ends with this block. It must be gone before the handler and the helpers below run,
    // as they use the same view and its mutex.
    std::unique_lock lock(runtime->view_mutex);
    // The instance id is part of the window key here and a separate field in the pending notice,
    // so a purge has to look in both places.
    runtime->view.alert_state.windows["quota-low:" + id(1) + ":5h"] = {};
    runtime->view.alert_state.pending.push_back({.notice_id = "n1", .instance_id = id(1)});
  }

  auto rename = update(id(1));
  // Differs from the stored "Work" only in case and outer spaces. It is accepted because an
  // instance does not clash with its own name, and it is stored trimmed as "WORK".
  rename.name = " WORK ";
  auto renamed = qr::handle_update(*runtime, rename);
  ASSERT_TRUE(renamed) << error_text(renamed);
  EXPECT_EQ(stored("local").instances[0].name, "WORK");
  EXPECT_EQ(generation(id(1)), 0u) << "a rename is no fetch change";
  EXPECT_EQ(status(id(1)), qm::InstanceStatus::Loading) << "the displayed data is cleared";
  // This also clears the flag, so the check after the disable sees only what the disable did.
  EXPECT_TRUE(refresh_requested());

  // Each successful update raises the revision by one, so the bases run 1, 2, 3 through this test.
  auto disable = update(id(1), 2);
  disable.enabled = false;
  ASSERT_TRUE(qr::handle_update(*runtime, disable));
  // Switching an instance off raises its generation, unlike the rename, and so does switching one
  // on further down.
  EXPECT_EQ(generation(id(1)), 1u);
  EXPECT_EQ(status(id(1)), qm::InstanceStatus::Disabled);
  EXPECT_FALSE(refresh_requested());
  {
    std::shared_lock lock(runtime->view_mutex);
    EXPECT_TRUE(runtime->view.alert_state.windows.empty());
    EXPECT_TRUE(runtime->view.alert_state.pending.empty());
  }
  // The purge reaches the database as well as the view: the stored document keeps its version but
  // both collections are empty.
  EXPECT_EQ(raw("local", "quota_alert_state_v2"), R"({"version":2,"windows":{},"pending":[]})");

  auto enable = update(id(2), 3);
  enable.enabled = true;
  ASSERT_TRUE(qr::handle_update(*runtime, enable));
  EXPECT_EQ(generation(id(2)), 1u);
  EXPECT_EQ(status(id(2)), qm::InstanceStatus::Loading);
  EXPECT_TRUE(refresh_requested());
  EXPECT_EQ(taken_events(),
            (std::vector<std::string>{R"({"revision":2})", R"({"revision":3})", R"({"revision":4})"}));
}

TEST_F(Mutations, UpdateRefusals) {
  seed_and_show("local", {instance(id(1), "Work"), instance(id(2), "Home")});
  struct Case {
    std::string label;
    std::function<void(qr::UpdateRequest&)> change;
    std::string expected;
  };
  // The method row names the method the instance already has and is still refused: any submitted
  // method needs a credential with it. "home" clashes with "Home", the name of the other instance,
  // as case is ignored.
  const std::vector<Case> cases = {
      {"another's name", [](auto& r) { r.name = "home"; }, "Invalid 实例名称已存在"},
      {"same method, no credential", [](auto& r) { r.auth_method = qm::AuthMethod::ApiKey; },
       "Invalid 切换凭据方式必须同时提交新凭据"},
      {"region on kimi", [](auto& r) { r.region = qm::Region::Global; }, "Invalid region 仅 MiniMax 实例支持"},
      {"credential of another provider",
       [](auto& r) { r.credential = qm::Credential{qm::ApiKey{qm::Provider::Zhipu, "k"}}; },
       "Invalid 凭据与实例的厂商或凭据方式不一致"},
      {"unknown id", [](auto& r) { r.instance_id = id(9); }, "NotFound"},
  };
  // Every case starts from a fresh request with base 1. That stays valid through the loop only
  // because a refused update does not raise the revision.
  for (const auto& c : cases) {
    auto request = update(id(1));
    c.change(request);
    EXPECT_EQ(error_text(qr::handle_update(*runtime, request)), c.expected) << c.label;
  }
  EXPECT_EQ(stored("local").revision, 1u);
}

TEST_F(Mutations, AFailedSaveAnswersStorageAndLeavesTheViewAlone) {
  seed_and_show("local", {instance(id(1), "Work")});
  // Only updates of the instances key abort, so other settings can still be written. The trigger
  // is created after seeding, which has to save that same key.
  exec("CREATE TRIGGER no_quota_save BEFORE UPDATE ON user_settings WHEN NEW.key = 'quota_instances_v2' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto rename = update(id(1));
  rename.name = "Other";
  EXPECT_THAT(error_text(qr::handle_update(*runtime, rename)), ::testing::HasSubstr("disk says no"));
  EXPECT_EQ(stored("local").instances[0].name, "Work");
  // Held to the end of the test, so generation() and status(), which lock this mutex themselves,
  // must not be called below.
  std::shared_lock lock(runtime->view_mutex);
  EXPECT_EQ(runtime->view.instances_file.revision, 1u);
  // Still as empty as after seeding: the handler changes the view only once the save has
  // succeeded. After the rename that worked in the earlier test, the instance had a Loading state.
  EXPECT_TRUE(runtime->view.instance_states.empty());
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(Mutations, ARequestForAScopeNoLongerShownWritesThereAndAnswersTheShownScope) {
  // This scope exists only in the database, at revision 1, while "local" is the one in the view.
  // The update's base of 1 is therefore compared with the revision of "old", not with the 7 on
  // display.
  seed("old", {instance(id(1), "Old one")});
  seed_and_show("local", {instance(id(2), "Shown")}, 7);
  auto rename = update(id(1));
  rename.scope = "old";
  // In the shown scope a disable raises the generation and sets the Disabled state. The checks
  // below find neither, since the view does not hold this instance.
  rename.enabled = false;
  auto reply = qr::handle_update(*runtime, rename);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(stored("old").revision, 2u);
  EXPECT_FALSE(stored("old").instances[0].enabled);
  EXPECT_EQ(reply->revision, 7u);
  ASSERT_EQ(reply->instances.size(), 1u);
  EXPECT_EQ(reply->instances[0].id, id(2));
  EXPECT_EQ(generation(id(1)), 0u);
  EXPECT_FALSE(status(id(1)));
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(Mutations, DeleteRefusesAStoredIdThatIsNoUuidAfterTheRevisionCheck) {
  seed_and_show("local", {instance("not-a-uuid", "Odd")}, 2);
  qr::DeleteRequest gone = with_reply(qr::DeleteRequest{});
  gone.scope = "local";
  gone.instance_id = "not-a-uuid";
  // The stale base is reported although the id is bad too, which puts the revision check first.
  gone.base_revision = 1;
  EXPECT_EQ(error_text(qr::handle_delete(runtime, gone)), "RevisionConflict");
  gone.base_revision = 2;
  EXPECT_EQ(error_text(qr::handle_delete(runtime, gone)), "Invalid 实例 id 非法");
  // A well-formed id that is not stored gives NotFound, so the "非法" refusal above is about the
  // form of the id.
  gone.instance_id = id(4);
  EXPECT_EQ(error_text(qr::handle_delete(runtime, gone)), "NotFound");
  EXPECT_EQ(stored("local").instances.size(), 1u);
}

}  // namespace
}  // namespace quillmere::testing::quota
