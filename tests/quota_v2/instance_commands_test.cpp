// The settings window's instance commands and the snapshot command through the dispatcher: argument
// decoding before the window guard, the runtime lookup, the commands' own conversions in their order, the
// reply texts and the stopped runtime.
#include "quota_v2/instance_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace quillmere::testing::quota {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Provider and method are the same as those upsert() puts beside the credential, so the default
// arguments agree with each other.
json kimi_key() { return json{{"provider", "kimi"}, {"authMethod", "api_key"}, {"apiKey", "sk-test"}}; }

// Starts from a complete set of arguments and applies the overrides: a value replaces or adds a
// member, "<absent>" takes it out. Null cannot mean removal, because a null credential is a case
// of its own. "baseRevision" is not among the defaults, so a call leaves it out unless an override
// sets it.
json upsert(json overrides = json::object()) {
  json args = {{"name", "Work"}, {"provider", "kimi"}, {"authMethod", "api_key"}, {"credential", kimi_key()}};
  for (auto& [k, v] : overrides.items()) {
    if (v.is_string() && v == "<absent>") {
      args.erase(k);
    } else {
      args[k] = v;
    }
  }
  return json{{"args", args}};
}

class InstanceCommands : public QuotaRuntimeTest {
 protected:
  // The store and the view get the same revision before the runtime is registered and its loop
  // starts, so a command finds both in step.
  void ready(std::uint64_t revision = 1) {
    seed_and_show("local", {instance(id(1), "Home")}, revision);
    manage();
    start_loop();
  }
  // Calling error() on an answer that holds a value is undefined, so a success is turned into "<ok
  // ...>". A comparison with an expected error then fails and shows the answer.
  std::string error_of(const std::string& window, const std::string& command, json args) {
    auto answer = call(window, command, std::move(args));
    return answer ? "<ok " + answer->dump() + ">" : answer.error();
  }
};

TEST_F(InstanceCommands, ArgumentsAreDecodedBeforeTheWindowIsCheckedAndOnlySettingsMayChange) {
  ready();
  // "main" may not change instances in any case, so the error that comes back shows the order: the
  // missing field is reported first, and the window only once the arguments are complete.
  EXPECT_EQ(error_of("main", "quota_v2_upsert_instance", upsert({{"credential", "<absent>"}})),
            "invalid args `args` for command `quota_v2_upsert_instance`: missing field `credential`");
  EXPECT_EQ(error_of("main", "quota_v2_upsert_instance", upsert()), "QUOTA_V2_WINDOW_DENIED: main");
  EXPECT_EQ(error_of("dynamic-island", "quota_v2_delete_instance", {{"instanceId", id(1)}, {"baseRevision", 1}}),
            "QUOTA_V2_WINDOW_DENIED: dynamic-island");
  // The refused delete named an existing instance and the right revision, so without the guard it
  // would have changed the store.
  EXPECT_EQ(stored("local").revision, 1u);
}

TEST_F(InstanceCommands, WithoutARegisteredRuntime) {
  // ready() is left out on purpose. The arguments decode and the window is allowed, so the lookup
  // of the runtime is the step that fails.
  EXPECT_EQ(error_of("settings", "quota_v2_reorder_instances", {{"instanceIds", json::array()}, {"baseRevision", 0}}),
            "STORAGE|额度 V2 运行时未初始化");
  EXPECT_EQ(error_of("main", "quota_v2_get_snapshot", json::object()), "STORAGE|额度 V2 运行时未初始化");
}

TEST_F(InstanceCommands, DecodingRefusals) {
  ready();
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // A null base revision is refused like any other wrong type. 1e3 is a whole number but written
  // as floating point, so it is refused too and shown as `1000.0`. With both name and provider
  // missing, the name is the one reported.
  const std::vector<Case> cases = {
      {"quota_v2_update_instance", {{"patch", {{"instanceId", id(1)}, {"baseRevision", nullptr}}}},
       "invalid args `patch` for command `quota_v2_update_instance`: invalid type: null, expected u64"},
      {"quota_v2_update_instance", {{"patch", json::object()}},
       "invalid args `patch` for command `quota_v2_update_instance`: missing field `instanceId`"},
      {"quota_v2_update_instance", {{"patch", {{"instanceId", id(1)}, {"baseRevision", 1}, {"enabled", "yes"}}}},
       "invalid args `patch` for command `quota_v2_update_instance`: invalid type: string \"yes\", expected a boolean"},
      {"quota_v2_delete_instance", {{"instanceId", id(1)}, {"baseRevision", 3.5}},
       "invalid args `baseRevision` for command `quota_v2_delete_instance`: invalid type: floating point `3.5`, "
       "expected u64"},
      {"quota_v2_delete_instance", {{"instanceId", id(1)}, {"baseRevision", -1}},
       "invalid args `baseRevision` for command `quota_v2_delete_instance`: invalid value: integer `-1`, expected u64"},
      {"quota_v2_upsert_instance", upsert({{"name", "<absent>"}, {"provider", "<absent>"}}),
       "invalid args `args` for command `quota_v2_upsert_instance`: missing field `name`"},
      {"quota_v2_upsert_instance", upsert({{"baseRevision", 1e3}}),
       "invalid args `args` for command `quota_v2_upsert_instance`: invalid type: floating point `1000.0`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("settings", c.command, c.args), c.expected) << c.args.dump();
}

TEST_F(InstanceCommands, UpsertConversionsInTheirOrder) {
  ready();
  struct Case {
    json overrides;
    std::string expected;
  };
  // All of these pass decoding and fail in the command itself. The second case has three bad
  // values and reports the provider, the third has two and reports the method, so provider comes
  // before method and method before region. Names are neither trimmed nor matched without case. A
  // null credential is refused here, while a missing one already fails at decoding.
  const std::vector<Case> cases = {
      {{{"provider", "Kimi"}}, "INVALID|未知厂商"},
      {{{"provider", "kimi "}, {"region", "mars"}, {"authMethod", "x"}}, "INVALID|未知厂商"},
      {{{"authMethod", "API_KEY"}, {"region", "CN"}}, "INVALID|未知凭据方式"},
      {{{"region", "CN"}}, "INVALID|未知区域"},
      {{{"credential", nullptr}}, "INVALID|凭据必须是 JSON 对象"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("settings", "quota_v2_upsert_instance", upsert(c.overrides)), c.expected) << c.overrides.dump();
  EXPECT_EQ(runtime->requests->size(), 0u);
  EXPECT_EQ(stored("local").revision, 1u);
}

TEST_F(InstanceCommands, ConflictAndNotFoundCarryAWholeSnapshotDocument) {
  ready(6);
  // The store is at revision 6. Base 5 is out of date, so the delete conflicts although the
  // instance exists; base 6 is right, but no instance has id 7.
  for (auto [args, cls] : std::vector<std::pair<json, std::string>>{
           {{{"instanceId", id(1)}, {"baseRevision", 5}}, "REVISION_CONFLICT|"},
           {{{"instanceId", id(7)}, {"baseRevision", 6}}, "NOT_FOUND|"}}) {
    auto text = error_of("settings", "quota_v2_delete_instance", args);
    ASSERT_THAT(text, StartsWith(cls));
    // Cut at the first bar, since the JSON behind it could contain more of them.
    auto snapshot = json::parse(text.substr(text.find('|') + 1));
    EXPECT_EQ(snapshot["revision"], 6);
    EXPECT_EQ(snapshot["instances"][0]["name"], "Home");
    EXPECT_EQ(snapshot["states"][0]["status"], "loading");
  }
}

TEST_F(InstanceCommands, AnUpsertWithoutBaseRevisionIsCheckedAgainstTheViewsRevision) {
  ready(3);
  // The view and the store are both at 3 here, so the revision filled in matches. Only the
  // conflict is ruled out; the outcome is otherwise left open.
  EXPECT_THAT(error_of("settings", "quota_v2_upsert_instance", upsert()), ::testing::Not(StartsWith("REVISION_CONFLICT|")));
  {
    // The braces release the lock before the next command, which needs the view to fill in its
    // base revision.
    std::unique_lock lock(runtime->view_mutex);
    runtime->view.instances_file.revision = 2;  // behind the store
  }
  auto text = error_of("settings", "quota_v2_upsert_instance", upsert({{"name", "Other"}}));
  ASSERT_THAT(text, StartsWith("REVISION_CONFLICT|"));
  // "REVISION_CONFLICT|" is 18 characters long. The snapshot says 2, the number set by hand above,
  // so it is taken from the view and not from the store.
  EXPECT_EQ(json::parse(text.substr(18))["revision"], 2);
}

TEST_F(InstanceCommands, AnUpdateOfNothingRaisesTheRevisionAndAnswersTheSnapshotValue) {
  ready(1);
  // The null credential changes nothing: "hasCredential" stays true below. The update still counts
  // as one, so the file and the instance both go from revision 1 to 2.
  auto answer = call("settings", "quota_v2_update_instance",
                     {{"patch", {{"instanceId", id(1)}, {"baseRevision", 1}, {"credential", nullptr}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["revision"], 2);
  EXPECT_EQ((*answer)["instances"][0]["revision"], 2);
  EXPECT_EQ((*answer)["instances"][0]["hasCredential"], true);
  // An unset region is left out of the answer instead of being sent as null.
  EXPECT_FALSE((*answer)["instances"][0].contains("region"));
  EXPECT_EQ(stored("local").revision, 2u);
}

TEST_F(InstanceCommands, OnceStoppedEveryCommandAnswersShuttingDownAndSendsNothing) {
  seed_and_show("local", {instance(id(1), "Home")}, 1);
  manage();  // no loop: anything sent would stay in the channel
  runtime->mark_stopped();
  // Each call is valid for the registered instance and revision, so being stopped is the only
  // ground for refusal.
  for (auto [command, args] : std::vector<std::pair<std::string, json>>{
           {"quota_v2_upsert_instance", upsert()},
           {"quota_v2_update_instance", {{"patch", {{"instanceId", id(1)}, {"baseRevision", 1}}}}},
           {"quota_v2_delete_instance", {{"instanceId", id(1)}, {"baseRevision", 1}}},
           {"quota_v2_reorder_instances", {{"instanceIds", {id(1)}}, {"baseRevision", 1}}}})
    EXPECT_EQ(error_of("settings", command, args), "SHUTTING_DOWN|") << command;
  EXPECT_EQ(runtime->requests->size(), 0u);
}

TEST_F(InstanceCommands, ASnapshotForTheThreeQuotaWindows) {
  ready(4);
  // Reading is open to more windows than changing, which only "settings" may do; "tray-menu" may
  // not even read.
  for (const char* window : {"main", "settings", "dynamic-island"}) {
    auto answer = call(window, "quota_v2_get_snapshot", json::object());
    ASSERT_TRUE(answer) << window << ": " << answer.error();
    EXPECT_EQ((*answer)["revision"], 4);
    EXPECT_EQ((*answer)["refreshSecs"], 15);
  }
  EXPECT_EQ(error_of("tray-menu", "quota_v2_get_snapshot", json::object()), "QUOTA_V2_WINDOW_DENIED: tray-menu");
}

TEST(RuntimeErrorText, EveryClass) {
  quillmere::quota_v2::snapshot::Snapshot snapshot;
  snapshot.revision = 2;
  namespace qc = quota_v2::commands;
  // The expected document comes from the same serializer, so the cases below test the class name,
  // the bar and what is joined to it, not the JSON itself.
  const std::string doc = *quillmere::quota_v2::snapshot::serialize_snapshot_json(snapshot);
  struct Case {
    qr::RuntimeError error;
    std::string expected;
  };
  // The bar is there even when nothing follows it, as with SHUTTING_DOWN, so a reader can split
  // every text the same way.
  const std::vector<Case> cases = {
      {qr::RevisionConflict{snapshot}, "REVISION_CONFLICT|" + doc},
      {qr::NotFound{snapshot}, "NOT_FOUND|" + doc},
      {qr::Invalid{"新建实例必须提供凭据"}, "INVALID|新建实例必须提供凭据"},
      {qr::Storage{"view 锁中毒"}, "STORAGE|view 锁中毒"},
      {qr::ShuttingDown{}, "SHUTTING_DOWN|"},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::runtime_error_text(std::unexpected(c.error)).error(), c.expected);
  // A result without an error passes through with its snapshot intact.
  EXPECT_EQ(qc::runtime_error_text(snapshot)->revision, 2u);
}

}  // namespace
}  // namespace quillmere::testing::quota
