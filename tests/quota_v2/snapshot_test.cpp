// Snapshot JSON: the text form byte for byte in field order, the value form in key order, the same
// members in both, and the display order of instances.
#include "quota_v2/snapshot.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/json_writer.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota_v2::snapshot {
namespace {

// Builds a config whose name needs every kind of escaping checked here. A region is set for
// MiniMax alone, so a Kimi instance shows how the text form treats an unset optional.
quillmere::quota::model::InstanceConfig instance(std::string id, std::int64_t order, quota::model::Provider provider = quota::model::Provider::Kimi) {
  quillmere::quota::model::InstanceConfig c;
  c.id = std::move(id);
  c.name = "名\"\\\n\x01";
  c.provider = provider;
  c.order = order;
  c.revision = 3;
  c.has_credential = true;
  c.created_at = 100;
  c.updated_at = 200;
  if (provider == quota::model::Provider::MiniMax) c.region = quota::model::Region::Global;
  return c;
}

// Pairs a nearly full state with a sparse one, so the tests meet both set and unset optionals. The
// lists are filled by hand and nothing sorts them, so the expected texts depend on the order given
// here.
Snapshot full_snapshot() {
  Snapshot s;
  s.revision = 9;
  s.refresh_secs = 15;
  s.instances = {instance("a", -2, quota::model::Provider::MiniMax), instance("b", 0)};
  quota::model::InstanceState ok;
  ok.instance_id = "a";
  ok.provider = quota::model::Provider::MiniMax;
  ok.display_name = "A";
  ok.revision = 3;
  ok.status = quota::model::InstanceStatus::Ok;
  ok.plan_type = "Token Plan";
  // The two windows mirror each other: the first has no amount but a sub label, the second an
  // amount but no sub label. The NaN percentage of the second has no JSON number and must be
  // written as null.
  ok.windows = std::vector<quota::model::QuotaWindow>{
      {"5h", "5小时已用", 12.5, std::nullopt, "%", "1分钟后", "已用 1 / 2 次"},
      {"x", "y", std::numeric_limits<double>::quiet_NaN(), "3.00", "¥", "", std::nullopt},
  };
  ok.balance = quota::model::Balance{"1.00", "0.50", "0.50"};
  ok.last_success_at = 5;
  ok.last_attempt_at = 6;
  // Takes its id, provider, display name and revision from the second instance, so the instances
  // must be filled in before this line.
  quota::model::InstanceState error = new_loading_state(s.instances[1]);
  error.status = quota::model::InstanceStatus::Error;
  // An empty list differs from an unset one: it is written as "windows":[], while a state that
  // never had windows omits the member.
  error.windows = std::vector<quota::model::QuotaWindow>{};
  error.error = quota::model::InstanceError{"parse", "额度数据格式异常"};
  s.states = {ok, error};
  return s;
}

// Fixes which unset members vanish and which stay as null. Region, planType, balance and error are
// left out; used_pct, used_amt, sub_label, lastSuccessAt and lastAttemptAt are written as null.
// The pieces are raw strings, so the backslashes in them are the JSON escapes themselves. Window
// members are in snake case, unlike the camel case around them.
TEST(QuotaSnapshotJson, TextFormIsWrittenInFieldOrderByteForByte) {
  const std::string expected =
      R"({"revision":9,"refreshSecs":15,"instances":[)"
      R"({"id":"a","name":"名\"\\\n\u0001","provider":"minimax","authMethod":"api_key","region":"global","enabled":true,"order":-2,"revision":3,"hasCredential":true,"createdAt":100,"updatedAt":200},)"
      R"({"id":"b","name":"名\"\\\n\u0001","provider":"kimi","authMethod":"api_key","enabled":true,"order":0,"revision":3,"hasCredential":true,"createdAt":100,"updatedAt":200}],)"
      R"("states":[{"instanceId":"a","provider":"minimax","displayName":"A","revision":3,"status":"ok","planType":"Token Plan",)"
      R"("windows":[{"key":"5h","label":"5小时已用","used_pct":12.5,"used_amt":null,"unit":"%","reset_in":"1分钟后","sub_label":"已用 1 / 2 次"},)"
      R"({"key":"x","label":"y","used_pct":null,"used_amt":"3.00","unit":"¥","reset_in":"","sub_label":null}],)"
      R"("balance":{"total":"1.00","granted":"0.50","topped":"0.50"},"lastSuccessAt":5,"lastAttemptAt":6},)"
      R"({"instanceId":"b","provider":"kimi","displayName":"名\"\\\n\u0001","revision":3,"status":"error","windows":[],)"
      R"("error":{"code":"parse","message":"额度数据格式异常"},"lastSuccessAt":null,"lastAttemptAt":null}]})";
  EXPECT_EQ(*serialize_snapshot_json(full_snapshot()), expected);
}

TEST(QuotaSnapshotJson, ValueFormHasKeyOrderAndTheSameMembers) {
  const Snapshot s = full_snapshot();
  const auto value = *snapshot_to_value(s);
  const std::string written = quillmere::util::strict_json::write_value(value);
  // Sorted keys put "instances" ahead of "refreshSecs", "revision" and "states", so the whole text
  // begins with it, although the text form begins with "revision".
  EXPECT_TRUE(written.starts_with(R"({"instances":[{"authMethod":"api_key","createdAt":100,"enabled":true,)"
                                  R"("hasCredential":true,"id":"a",)"))
      << written;
  // State "a" has no error, so "balance" is its first key. Inside it the order becomes granted,
  // topped, total, where the text form has total first.
  EXPECT_NE(written.find(R"({"balance":{"granted":"0.50","topped":"0.50","total":"1.00"},"displayName":"A",)"),
            std::string::npos);
  EXPECT_NE(written.find(R"({"key":"5h","label":"5小时已用","reset_in":"1分钟后","sub_label":"已用 1 / 2 次",)"
                         R"("unit":"%","used_amt":null,"used_pct":12.5})"),
            std::string::npos);
  // Both forms read back to the same value; texts with quotes, backslashes and controls survive.
  auto from_text = quillmere::util::strict_json::parse_value(*serialize_snapshot_json(s));
  ASSERT_TRUE(from_text);
  // NaN never equals itself, so this comparison can hold only if the value form also carries null
  // for the NaN percentage.
  EXPECT_EQ(*from_text, value);
  EXPECT_EQ((*from_text)["instances"][0]["name"], "名\"\\\n\x01");
}

TEST(QuotaSnapshotJson, EmptyScopeAndLoadingState) {
  Snapshot empty;
  // A default snapshot still writes all four members, with zeros and empty arrays instead of
  // leaving them out.
  EXPECT_EQ(*serialize_snapshot_json(empty), R"({"revision":0,"refreshSecs":0,"instances":[],"states":[]})");
  Snapshot one;
  one.instances = {instance("b", 0)};
  one.states = {new_loading_state(one.instances[0])};
  const std::string text = *serialize_snapshot_json(one);
  // "status" is followed directly by "lastSuccessAt", which proves that planType, windows, balance
  // and error are absent from a loading state.
  EXPECT_NE(text.find(R"("states":[{"instanceId":"b","provider":"kimi","displayName":"名\"\\\n\u0001","revision":3,)"
                      R"("status":"loading","lastSuccessAt":null,"lastAttemptAt":null}])"),
            std::string::npos)
      << text;
  // The whole text is searched, so this also rules out a "region":null for the Kimi instance.
  EXPECT_EQ(text.find("region"), std::string::npos);
}

TEST(QuotaSnapshotJson, InfinitePercentageIsNullInBothForms) {
  Snapshot s;
  quota::model::InstanceState st;
  // The two empty braces leave used_amt and sub_label unset; infinity is the value under test.
  st.windows = std::vector<quota::model::QuotaWindow>{{"k", "l", std::numeric_limits<double>::infinity(), {}, "%", "", {}}};
  s.states = {st};
  EXPECT_NE(serialize_snapshot_json(s)->find(R"("used_pct":null)"), std::string::npos);
  EXPECT_TRUE((*snapshot_to_value(s))["states"][0]["windows"][0]["used_pct"].is_null());
}

TEST(QuotaInstanceOrder, StableByOrderOnly) {
  std::vector<quillmere::quota::model::InstanceConfig> list = {instance("first", 2), instance("second", 1), instance("third", 1),
                                             instance("neg", -5)};
  // The two instances of order 1 get names in reverse alphabetical order. A tie broken by name
  // would put "third" before "second"; a stable sort keeps the list order, giving -5, 1, 1, 2.
  list[1].name = "zzz";
  list[2].name = "aaa";
  runtime::sort_instance_views(list);
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"neg", "second", "third", "first"}));
}

}  // namespace
}  // namespace quillmere::quota_v2::snapshot
