// The quota documents' texts: defaults for blank values, strict reading (required members, exact enum
// names, integer kinds, repeated members), unknown members dropped, and the byte-exact compact form.
#include "quota_v2/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace quillmere::quota_v2 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One instance exactly as the writer puts it: this member order, no blanks. The tests cut their
// variants out of it with replace(), so the pieces they search for must stay in it letter for
// letter.
constexpr const char* kInstance =
    R"({"id":"6f1c2b0e-4a1d-4c2e-9f00-1234567890ab","name":"主号","provider":"kimi","authMethod":"api_key",)"
    R"("region":"cn","enabled":true,"order":-3,"revision":7,"hasCredential":true,"createdAt":100,"updatedAt":200})";

// Takes one instance text or several joined by commas, since the array's brackets are added here.
// Passing "[1]" therefore gives an array inside the array.
std::string file_with(const std::string& instance) {
  return R"({"version":2,"refreshSecs":30,"revision":7,"instances":[)" + instance + "]}";
}

// Changes the first match only. `from` must occur in the text: otherwise find() gives npos and
// std::string::replace throws std::out_of_range, so a mistyped piece fails the test instead of
// leaving the text as it was.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(QuotaInstancesFile, BlankTextIsTheDefaultAndItRoundTrips) {
  // U+3000 is the ideographic space, so blank covers more than ASCII white space.
  for (const char* text : {"", "  \n\t", "\u3000"}) {
    auto file = store::parse_instances_file(text);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, store::InstancesFile{});
  }
  auto written = store::write_instances_file(store::InstancesFile{});
  ASSERT_TRUE(written);
  // Default values are written out in full, none is left away.
  EXPECT_EQ(*written, R"({"version":2,"refreshSecs":15,"revision":0,"instances":[]})");
  auto again = store::parse_instances_file(*written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->version, 2u);
  EXPECT_EQ(again->refresh_secs, 15u);
}

TEST(QuotaInstancesFile, WritesRegionOnlyWhereSetAndDropsUnknownMembers) {
  // The second instance loses its region together with the comma behind it, and gets another id so
  // that the two differ.
  std::string second = replace(replace(kInstance, R"("region":"cn",)", ""), "6f1c", "7f1c");
  std::string stored = replace(file_with(std::string(kInstance) + "," + second), R"("version":2,)",
                               R"("version":2,"extra":{"x":[1]},)");
  // Only the first instance gets the extra member, because replace() stops at the first match. The
  // file level has its own unknown member from the step before.
  stored = replace(stored, R"("name":"主号",)", R"("name":"主号","colour":"red",)");
  auto file = store::parse_instances_file(stored);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->instances.size(), 2u);
  EXPECT_EQ(file->instances[0].region, quillmere::quota::model::Region::Cn);
  EXPECT_EQ(file->instances[0].order, -3);
  EXPECT_FALSE(file->instances[1].region);
  auto written = store::write_instances_file(*file);
  ASSERT_TRUE(written);
  // The expected text is the input before the two unknown members went in. The second instance
  // must come back with no "region" at all, not with a null.
  EXPECT_EQ(*written, file_with(std::string(kInstance) + "," + second));
}

TEST(QuotaInstancesFile, RefusesWhatIsNotItsForm) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // The instance is edited before file_with() wraps it: "revision":7 also stands at the file
  // level, further to the front, and would be hit first in the finished text. 1e2 is refused
  // although it equals 100, because an integer member must be written as an integer. 4294967296 is
  // 2^32, one more than a u32 holds. Arrays are refused where an object is due, even with the
  // values in member order.
  const std::vector<Case> cases = {
      {R"({"version":2,"revision":7,"instances":[]})", "missing field `refreshSecs`"},
      {R"({"version":2,"refreshSecs":1,"instances":[]})", "missing field `revision`"},
      {R"({"refreshSecs":1,"revision":7,"instances":[]})", "missing field `version`"},
      {R"({"version":2,"refreshSecs":1,"revision":7})", "missing field `instances`"},
      {file_with(replace(kInstance, R"(,"updatedAt":200)", "")), "missing field `updatedAt`"},
      {file_with(replace(kInstance, R"("kimi")", R"("Kimi")")), "unknown variant `Kimi`"},
      {file_with(replace(kInstance, R"("api_key")", R"("API_KEY")")), "unknown variant `API_KEY`"},
      {file_with(replace(kInstance, R"("cn")", R"("eu")")), "unknown variant `eu`"},
      {file_with(replace(kInstance, R"("order":-3)", R"("order":1.5)")), "expected i64"},
      {file_with(replace(kInstance, R"("revision":7)", R"("revision":-7)")), "invalid"},
      {file_with(replace(kInstance, R"("createdAt":100)", R"("createdAt":1e2)")), "invalid"},
      {file_with(replace(kInstance, R"("enabled":true)", R"("enabled":1)")), "expected a boolean"},
      {R"({"version":4294967296,"refreshSecs":1,"revision":7,"instances":[]})", "expected u32"},
      {R"({"version":2,"version":2,"refreshSecs":1,"revision":7,"instances":[]})", "version"},
      {file_with(replace(kInstance, R"("name":"主号")", R"("name":"a","name":"b")")), "name"},
      {file_with(kInstance) + " x", "line 1"},
      {"[2,15,0,[]]", "expected struct InstancesFile"},
      {file_with("[1]"), "expected struct InstanceConfig"},
  };
  for (const auto& c : cases) {
    auto file = store::parse_instances_file(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_THAT(file.error(), HasSubstr(c.fault)) << c.text;
    // Besides its fault, every message must give a position in the text.
    EXPECT_THAT(file.error(), HasSubstr("line ")) << c.text;
  }
  // A null region reads as no region, whereas an unknown name such as "eu" is an error.
  auto null_region = store::parse_instances_file(file_with(replace(kInstance, R"("cn")", "null")));
  ASSERT_TRUE(null_region) << null_region.error();
  EXPECT_FALSE(null_region->instances[0].region);
}

TEST(QuotaAlertState, DefaultsAndOptionalMembers) {
  auto none = alert::parse_alert_state(" ");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->version, 2u);
  auto empty = alert::parse_alert_state("{}");
  ASSERT_TRUE(empty) << empty.error();
  // Blank text and "{}" are not the same: the first gives the default state with version 2, the
  // second is a real document whose missing version reads as 0.
  EXPECT_EQ(empty->version, 0u);
  EXPECT_TRUE(empty->windows.empty());
  EXPECT_TRUE(empty->pending.empty());

  // Three things are tried at once: the same alert key twice in the map, a pending notice without
  // "deepseekBalance", and an unknown member "other".
  auto state = alert::parse_alert_state(
      R"({"version":2,"windows":{"quota-low:a:5h":{"notified":false,"episodeStart":1,"lastRemaining":9,"lastNoticeId":"n1"},)"
      R"("quota-low:a:5h":{"notified":true,"episodeStart":5,"lastRemaining":0.1,"lastNoticeId":null}},)"
      R"("pending":[{"noticeId":"n","alertKey":"k","instanceId":"i","windowId":"w","windowName":"五小时",)"
      R"("instanceName":"主号","remaining":12.5,"createdAt":77,"other":[]}]})");
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->windows.size(), 1u);
  const auto& dedup = state->windows.at("quota-low:a:5h");
  EXPECT_TRUE(dedup.notified);  // the repeated alert key kept its last value
  EXPECT_EQ(dedup.episode_start, 5u);
  // The "n1" of the first entry is gone too: the later entry replaces the earlier one as a whole,
  // the two are not merged.
  EXPECT_FALSE(dedup.last_notice_id);
  ASSERT_EQ(state->pending.size(), 1u);
  EXPECT_FALSE(state->pending[0].deepseek_balance);
  // Here unset values are written out, "lastNoticeId" as null and "deepseekBalance" as false,
  // unlike an instance's region, which is left out.
  EXPECT_EQ(alert::write_alert_state(*state),
            R"({"version":2,"windows":{"quota-low:a:5h":{"notified":true,"episodeStart":5,"lastRemaining":0.1,)"
            R"("lastNoticeId":null}},"pending":[{"noticeId":"n","alertKey":"k","instanceId":"i","windowId":"w",)"
            R"("windowName":"五小时","instanceName":"主号","remaining":12.5,"deepseekBalance":false,"createdAt":77}]})");
}

TEST(QuotaAlertState, RefusesBadMembersAndWritesNonFiniteAsNull) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // A repeated member inside one window entry is an error, although a repeated key of the windows
  // map is accepted. The first case lacks "lastNoticeId" as well, but only "lastRemaining" is
  // required. A number in quotes does not count as a number.
  const Case cases[] = {
      {R"({"windows":{"k":{"notified":true,"episodeStart":1}}})", "missing field `lastRemaining`"},
      {R"({"windows":{"k":{"notified":true,"notified":true,"episodeStart":1,"lastRemaining":1}}})", "notified"},
      {R"({"pending":[{"noticeId":"n"}]})", "missing field"},
      {R"({"version":-1})", "invalid"},
      {R"({"pending":{}})", "expected a sequence"},
      {R"({"windows":{"k":{"notified":true,"episodeStart":1,"lastRemaining":"1"}}})", "expected f64"},
  };
  for (const auto& c : cases) {
    auto state = alert::parse_alert_state(c.text);
    ASSERT_FALSE(state) << c.text;
    EXPECT_THAT(state.error(), HasSubstr(c.fault)) << c.text;
  }
  alert::AlertState state;
  // JSON has no way to write infinity, so the writer must put null in its place to keep the text
  // valid.
  state.windows["k"] = {true, 3, std::numeric_limits<double>::infinity(), "n"};
  EXPECT_EQ(alert::write_alert_state(state),
            R"({"version":2,"windows":{"k":{"notified":true,"episodeStart":3,"lastRemaining":null,)"
            R"("lastNoticeId":"n"}},"pending":[]})");
}

TEST(QuotaCredentialDocument, ReadsThroughTheCredentialCheck) {
  // White space around the object does no harm.
  auto ok = store::parse_credential(R"( {"provider":"kimi","authMethod":"api_key","apiKey":"k"} )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, quillmere::quota::model::Credential(quillmere::quota::model::ApiKey{quillmere::quota::model::Provider::Kimi, "k"}));
  // Empty text is an error here, whereas the instances file and the alert state read it as their
  // default. All three texts fail while being read as JSON and so share one prefix.
  for (const char* bad : {"", "not json", R"({"apiKey":"k","apiKey":"k"})"}) {
    auto r = store::parse_credential(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error(), StartsWith("凭据解析失败: ")) << bad;
  }
  auto wrong = store::parse_credential(R"({"provider":"volcengine","authMethod":"api_key","apiKey":"k"})");
  ASSERT_FALSE(wrong);
  // This text is well-formed; what is refused is the pairing of provider and method. Its message
  // therefore comes through without the parse prefix.
  EXPECT_EQ(wrong.error(), "火山方舟不支持 API Key 方式");
}

}  // namespace
}  // namespace quillmere::quota_v2
