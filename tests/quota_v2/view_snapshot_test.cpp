// The snapshot built from the view: display order, fresh states for instances without one, the credential
// self-check over the whole JSON value, and committing a document only into the scope it belongs to.
#include "quota_v2/view_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace quillmere::testing::quota {
namespace {

using nlohmann::json;

TEST(BuildSnapshot, OrdersStablyBySignedOrderAndFillsMissingStates) {
  qs::InstancesFile file;
  file.revision = 3;
  file.refresh_secs = 30;
  // Orders 2, 1, 2 and -1 come out as -1, 1, 2, 2, with "first two" ahead of "second two" because
  // it comes first in the list. The last instance is disabled.
  file.instances = {instance(id(1), "first two", 2), instance(id(2), "one", 1), instance(id(3), "second two", 2),
                    instance(id(4), "negative", -1, qm::Provider::DeepSeek, qm::AuthMethod::ApiKey, false)};
  std::map<std::string, qm::InstanceState> states;
  states[id(2)].instance_id = id(2);
  states[id(2)].status = qm::InstanceStatus::Ok;
  states[id(2)].plan_type = "pro";
  // This state matches no instance and must be dropped, leaving four states for four instances.
  states["gone"].instance_id = "gone";

  auto snapshot = qr::build_snapshot(file, states);
  EXPECT_EQ(snapshot.revision, 3u);
  EXPECT_EQ(snapshot.refresh_secs, 30u);
  std::vector<std::string> names;
  for (const auto& i : snapshot.instances) names.push_back(i.name);
  EXPECT_THAT(names, ::testing::ElementsAre("negative", "one", "first two", "second two"));
  ASSERT_EQ(snapshot.states.size(), 4u) << "a state without an instance is not shown";
  // States follow the sorted instances index by index. The disabled instance has no stored state,
  // and its fresh one is Disabled, not Loading.
  EXPECT_EQ(snapshot.states[0].status, qm::InstanceStatus::Disabled);
  EXPECT_EQ(snapshot.states[1].plan_type, "pro");
  EXPECT_EQ(snapshot.states[2].status, qm::InstanceStatus::Loading);
  EXPECT_EQ(snapshot.states[2].display_name, "first two");
  EXPECT_EQ(file.instances[0].name, "first two") << "the view's list keeps its order";

  auto value = quillmere::quota_v2::snapshot::snapshot_to_value(snapshot);
  ASSERT_TRUE(value);
  const json& fresh = (*value)["states"][2];
  for (const char* absent : {"planType", "windows", "balance", "error"}) EXPECT_FALSE(fresh.contains(absent)) << absent;
  EXPECT_TRUE(fresh["lastSuccessAt"].is_null());
  EXPECT_TRUE(fresh["lastAttemptAt"].is_null());
  // The check passes although the instances carry "hasCredential" and "authMethod", since neither
  // is a forbidden key.
  EXPECT_TRUE(qr::redacted_snapshot_json(snapshot));
}

TEST(RedactionCheck, FindsForbiddenKeysAtAnyDepthAndNothingElse) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  // Keys match exactly: "Token", "tokens", "api-key" and "apikey" all pass. Only keys count, so a
  // forbidden word as a string value passes, while a forbidden key is found even when its value is
  // null.
  const std::vector<Case> cases = {
      {R"({"token":1})", "token"},
      {R"({"a":[{"b":{"refreshToken":null}}]})", "refreshToken"},
      {R"([[[{"authorization":"x"}]]])", "authorization"},
      {R"({"Token":1,"tokens":2,"api-key":3,"x":{"apikey":4}})", std::nullopt},
      {R"({"text":"token","list":["apiKey","cookie"]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qr::first_forbidden_key(json::parse(c.value)), c.expected) << c.value;
  // Each key sits in an object inside an array inside an object, so the search must go through
  // both kinds of container.
  for (const char* key : {"token", "apiKey", "cookie", "api_key", "userToken", "accessToken", "refreshToken",
                          "authorization"})
    EXPECT_EQ(qr::first_forbidden_key(json{{"deep", json::array({json{{key, 0}}})}}), key);
}

class CommitView : public QuotaRuntimeTest {};

// The request loop is not started, so the calls below are the test's own and no loop task competes
// for the view or the events.
TEST_F(CommitView, InstallsOnlyIntoTheShownScopeAndAnnouncesOnlyThen) {
  seed_and_show("shown", {instance(id(1), "Shown")}, 4);
  qs::InstancesFile other;
  // Higher than the shown revision 4, so it is the scope that keeps this document out, not its
  // age.
  other.revision = 9;
  other.instances = {instance(id(2), "Elsewhere")};
  auto answer = qr::commit_view_and_publish(*runtime, "elsewhere", other);
  ASSERT_TRUE(answer);
  // A commit for another scope still succeeds, but it answers with the snapshot of the view as it
  // stands.
  EXPECT_EQ(answer->revision, 4u);
  ASSERT_EQ(answer->instances.size(), 1u);
  EXPECT_EQ(answer->instances[0].id, id(1));
  EXPECT_TRUE(taken_events().empty());

  other.revision = 5;
  answer = qr::commit_view_and_publish(*runtime, "shown", other);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->instances[0].id, id(2));
  // The event carries the revision and no instance data. It is read straight after the call, so it
  // must have been delivered by the time the commit returns.
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"revision":5})"});

  // Cleared after the commits, which need the handle to announce anything. The listener is still
  // registered, so an emitted event would be seen.
  runtime->app_handle = nullptr;
  qr::emit_snapshot_event(*runtime, 6);
  EXPECT_TRUE(taken_events().empty()) << "without an app handle nothing is emitted";
}

}  // namespace
}  // namespace quillmere::testing::quota
