// The monitor's commands through the dispatcher on a real database: state and defaults, the patrol-time
// check, item updates, clearing, logout and the test-mode reset, with their events and error texts.
#include "price_monitor/commands.hpp"
#include "support/linked_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "price_monitor/state.hpp"
#include "taskdata/db_app.hpp"

namespace pm = quillmere::price_monitor;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Each test gets its own loaded database and a managed PriceMonitorState, runs commands with
// call(), then compares the answer, the rows read by scalar() and the recorded events. Events from
// the three price-monitor channels land in one list, so their order across channels can be checked
// too.
class PriceCommands : public quillmere::testing::dbapp::DbAppTest {
 protected:
  void SetUp() override {
    DbAppTest::SetUp();
    pool = load_database(0);
    ASSERT_TRUE(pool);
    t.app->manage(std::make_shared<pm::PriceMonitorState>());
    // The pointer is read back from the app, so what a test sets through it is what the commands
    // see, such as a session status or a last patrol start.
    state = t.app->state<pm::PriceMonitorState>();
    for (const char* e : {"price-monitor://data-changed", "price-monitor://config-changed", "price-monitor://session-changed"})
      t.app->listen(e, [this, e](const json& p) { events.push_back(std::string(e) + " " + p.dump()); });
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(pool->execute(sql)) << sql; }
  // Gives the first column of the first row as text. A failed query and an empty result both read
  // "none"; a value that is neither text nor a 64-bit integer reads "NULL".
  std::string scalar(const std::string& sql) {
    auto row = pool->query_one(sql);
    if (!row || !*row) return "none";
    const auto& v = (*row)->at(0);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return "NULL";
  }

  std::shared_ptr<quillmere::db::Pool> pool;
  std::shared_ptr<pm::PriceMonitorState> state;
  std::vector<std::string> events;
};

TEST_F(PriceCommands, StateWithDefaultsAndStoredValues) {
  auto got = call("price_get_state");
  ASSERT_TRUE(got) << got.error();
  // With nothing stored, the answer is made of defaults. This comparison ignores key order, which
  // has a test of its own below.
  EXPECT_EQ(*got, json::parse(R"({"sessions":[{"platform":"jd","status":"unknown","windowExists":false},
      {"platform":"tb","status":"unknown","windowExists":false}],
      "config":{"enabled":false,"patrol_times":["00:30","08:30","12:30","20:30"],
      "notify_channels":{"systemNotification":true,"inApp":true,"wecom":false,"serverchan":false},
      "quiet_hours":"22:00-08:00","pool_share":true},"lastPatrolStartedAtByPlatform":{}})"));

  // Near-miss values: 'TRUE' in capitals does not switch enabled on, and 'no' does not switch
  // pool_share off. An empty list and an empty string are stored values and must come back as they
  // are, not as the defaults.
  exec(R"(INSERT INTO price_config (key, value) VALUES ('enabled', 'TRUE'), ('pool_share', 'no'),
        ('notify_channels', '[1,2]'), ('patrol_times', '[]'), ('quiet_hours', ''))");
  state->set_status("tb", pm::SessionStatus::NeedsVerification);
  state->last_patrol_started_at.with([](auto& m) { m["jd"] = 1700000000000; });
  // The profile folder on disk is enough for windowExists to become true; no window is opened
  // here.
  std::filesystem::create_directories(home.root() / ".local/share/com.quillmere.app/price-monitor/jd-profile");
  got = call("price_get_state");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["config"], json::parse(R"({"enabled":false,"patrol_times":[],"notify_channels":[1,2],
      "quiet_hours":"","pool_share":true})"));
  EXPECT_EQ((*got)["sessions"][0]["windowExists"], true);
  EXPECT_EQ((*got)["sessions"][1]["status"], "needs_verification");
  EXPECT_EQ((*got)["lastPatrolStartedAtByPlatform"], json::parse(R"({"jd":1700000000000})"));
  // Text that is not JSON falls back to the defaults, so the four patrol times return, whereas the
  // parsable '[]' above gave none.
  exec("UPDATE price_config SET value = 'nope' WHERE key IN ('notify_channels', 'patrol_times')");
  got = call("price_get_state");
  EXPECT_EQ((*got)["config"]["patrol_times"].size(), 4u);
  EXPECT_EQ((*got)["config"]["notify_channels"]["inApp"], true);
}

TEST_F(PriceCommands, StateKeepsItsKeyOrderToThePage) {
  // Plain json sorts its keys, which would put config before sessions, so the order can only be
  // seen through the ordered call.
  auto got = t.backend->call_ordered("main", "price_get_state", json::object(),
                                     "quillmere://localhost/index.html?window=main", std::chrono::seconds(30));
  ASSERT_TRUE(got) << got.error();
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& [k, _] : o.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(*got), (std::vector<std::string>{"sessions", "config", "lastPatrolStartedAtByPlatform"}));
  EXPECT_EQ(keys((*got)["sessions"][0]), (std::vector<std::string>{"platform", "status", "windowExists"}));
  EXPECT_EQ(keys((*got)["config"]),
            (std::vector<std::string>{"enabled", "patrol_times", "notify_channels", "quiet_hours", "pool_share"}));
  EXPECT_EQ(keys((*got)["config"]["notify_channels"]),
            (std::vector<std::string>{"systemNotification", "inApp", "wecom", "serverchan"}));
}

TEST_F(PriceCommands, PatrolTimesAreCheckedBeforeAnythingIsStored) {
  // Each error is matched by its beginning, since the two parse failures go on with further text.
  // Times are compared after normalising: " 8:30" and "008:30" both mean 08:30 and so are
  // duplicates. The seven times are distinct and well formed, which leaves their number as the
  // only reason to refuse them.
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"[]", "至少需要一个巡逻时段"},
      {R"(["01:00","02:00","03:00","04:00","05:00","06:00","07:00"])", "巡逻时段最多 6 个（当前 7 个）"},
      {R"(["8:30","08:30"])", "存在重复时段"},
      {R"([" 8:30","008:30"])", "存在重复时段"},
      {R"(["24:00"])", "时段格式应为 HH:MM"},
      {R"(["-1:00"])", "时段格式应为 HH:MM"},
      {R"(["+8:30"])", "时段格式应为 HH:MM"},
      {R"(["8:5"])", "时段格式应为 HH:MM"},
      {"08:30", "patrol_times 解析失败: "},
      {R"(["08:30", 1])", "patrol_times 解析失败: "},
  };
  for (const auto& c : cases) {
    auto r = call("price_set_config", {{"key", "patrol_times"}, {"value", c.value}});
    ASSERT_FALSE(r) << c.value;
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.error)) << c.value;
  }
  // After ten refusals there is no row, no new generation and no event, so the check has to run
  // before the first write.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM price_config"), "0");
  EXPECT_EQ(state->generation(), 0u);
  EXPECT_TRUE(events.empty());

  // The spaces around 08:30 are accepted, and the text is stored exactly as sent, not in a
  // normalised form.
  const std::string kept = R"([" 08:30 ", "20:30"])";
  ASSERT_TRUE(call("price_set_config", {{"key", "patrol_times"}, {"value", kept}}));
  // quiet_hours has no format check, so this is stored as well. The next call replaces it rather
  // than adding a second value.
  ASSERT_TRUE(call("price_set_config", {{"key", "quiet_hours"}, {"value", "whenever"}}));
  ASSERT_TRUE(call("price_set_config", {{"key", "quiet_hours"}, {"value", "23:00-07:00"}}));
  EXPECT_EQ(scalar("SELECT value FROM price_config WHERE key = 'patrol_times'"), kept);
  EXPECT_EQ(scalar("SELECT value FROM price_config WHERE key = 'quiet_hours'"), "23:00-07:00");
  // Each successful write raises the generation by one, also when the same key is written twice:
  // one patrol_times and two quiet_hours make 3.
  EXPECT_EQ(state->generation(), 3u);
  EXPECT_EQ(events.back(), R"(price-monitor://config-changed {"key":"quiet_hours"})");
}

TEST_F(PriceCommands, ItemStatusTargetAndClearing) {
  // cloud_synced starts at 1 so that the reset to 0 by a status change becomes visible.
  exec("INSERT INTO price_items (id, user_id, platform, sku_id, status, target_price_cents, cloud_synced) "
       "VALUES ('i1', 'local', 'jd', 's1', 'active', 100, 1)");
  exec("INSERT INTO price_snapshots (id, item_id, price_cents) VALUES ('p1', 'i1', 5)");
  exec("INSERT INTO price_config (key, value) VALUES ('enabled', 'true')");
  for (const char* bad : {"Active", "missing", ""}) {
    auto r = call("price_set_item_status", {{"itemId", "i1"}, {"status", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "状态只支持 active/paused");
  }
  ASSERT_TRUE(call("price_set_item_status", {{"itemId", "i1"}, {"status", "paused"}}));
  // Joins both columns into one text: 'paused' and 0 give "paused0".
  EXPECT_EQ(scalar("SELECT status || cloud_synced FROM price_items"), "paused0");
  // An unknown item is no error, and the event is still sent; it is the second "status" entry in
  // the list at the end.
  ASSERT_TRUE(call("price_set_item_status", {{"itemId", "nobody"}, {"status", "active"}}));
  ASSERT_TRUE(call("price_set_target", {{"itemId", "i1"}, {"targetPriceCents", -3}}));
  EXPECT_EQ(scalar("SELECT target_price_cents FROM price_items"), "-3");
  ASSERT_TRUE(call("price_set_target", {{"itemId", "i1"}, {"targetPriceCents", nullptr}}));
  EXPECT_EQ(scalar("SELECT target_price_cents FROM price_items"), "NULL");
  // A value has to be in place first: the column is already NULL here, so without the 7 the next
  // call could not show that a left-out target clears it just as null does.
  ASSERT_TRUE(call("price_set_target", {{"itemId", "i1"}, {"targetPriceCents", 7}}));
  ASSERT_TRUE(call("price_set_target", {{"itemId", "i1"}}));
  EXPECT_EQ(scalar("SELECT target_price_cents FROM price_items"), "NULL");
  // A fraction is refused while the arguments are read, so the target stays as it was and no event
  // follows.
  auto r = call("price_set_target", {{"itemId", "i1"}, {"targetPriceCents", 1.5}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("invalid args `targetPriceCents` for command `price_set_target`"));
  r = call("price_set_item_status", {{"status", "active"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("missing required key itemId"));

  // A failing delete leaves every table as it was, and sends nothing.
  exec("CREATE TRIGGER keep_items BEFORE DELETE ON price_items BEGIN SELECT RAISE(ABORT, 'held'); END");
  // The trigger blocks deletes from price_items only, yet the snapshot must survive too, whichever
  // table is cleared first.
  auto refused = call("price_clear_data");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("held"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM price_snapshots"), "1");
  exec("DROP TRIGGER keep_items");
  ASSERT_TRUE(call("price_clear_data"));
  // Neither count can be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM price_items) + (SELECT COUNT(*) FROM price_snapshots)"), "0");
  // Clearing removes items and snapshots but keeps the settings.
  EXPECT_EQ(scalar("SELECT value FROM price_config"), "true");
  // The list is exact: two status calls, four target calls (-3, null, 7 and left out) and one
  // clearing. An event from any refused call would make it longer.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(price-monitor://data-changed {"reason":"status"})", R"(price-monitor://data-changed {"reason":"status"})",
                        R"(price-monitor://data-changed {"reason":"target"})", R"(price-monitor://data-changed {"reason":"target"})",
                        R"(price-monitor://data-changed {"reason":"target"})", R"(price-monitor://data-changed {"reason":"target"})",
                        R"(price-monitor://data-changed {"reason":"cleared"})"}));
}

TEST_F(PriceCommands, SessionsAndPlatforms) {
  for (const char* cmd : {"price_open_session", "price_login", "price_logout"}) {
    auto r = call(cmd, {{"platform", "pdd"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "不支持的平台: pdd");
  }
  const auto profile = home.root() / ".local/share/com.quillmere.app/price-monitor/tb-profile";
  // The inner folder makes the profile non-empty, so the logout has to delete recursively.
  std::filesystem::create_directories(profile / "cookies");
  state->set_status("tb", pm::SessionStatus::Ok);
  ASSERT_TRUE(call("price_logout", {{"platform", "tb"}}));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::Unknown);
  ASSERT_TRUE(call("price_logout", {{"platform", "jd"}}));  // never had a profile
  // The event is sent even though there was no folder to delete.
  EXPECT_EQ(events.back(), R"(price-monitor://session-changed {"platform":"jd","status":"unknown"})");
}

// "price-monitor" replaced by a link to a folder of the user's: the logout refuses to delete through it.
TEST_F(PriceCommands, LogoutNeverDeletesThroughALinkedFolder) {
  const auto data = home.root() / ".local/share/com.quillmere.app";
  // The linked folder holds a tb-profile of its own, so a delete that followed the link would find
  // real files to remove and change the listing.
  quillmere::testing::LinkedFolder user(data / "price-monitor", home.root() / "user",
                                        {{"tb-profile/cookies", "user"}, {"notes.txt", "user"}});
  state->set_status("tb", pm::SessionStatus::Ok);
  ::testing::internal::CaptureStderr();
  auto r = call("price_logout", {{"platform", "tb"}});
  // Reading the captured text also ends the capture, so it comes before the ASSERT that could
  // leave the test early.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("目录是符号链接，已拒绝并跳过"));
  ASSERT_FALSE(r);
  // The error names the folder that is the link, not the tb-profile below it.
  EXPECT_EQ(r.error(), "会话数据目录位于符号链接之后，已拒绝删除: " + (data / "price-monitor").string());
  EXPECT_EQ(user.listing(), user.before());
  // A refused logout must not report the user as logged out: the status stays Ok and is not reset
  // to Unknown.
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::Ok);
}

TEST_F(PriceCommands, E2eResetOnlyInTestMode) {
  state->last_patrol_started_at.with([](auto& m) { m["jd"] = 5; });
  // Only the exact value "1" is shown to open the reset; "true" is refused. The variable is read
  // on each call, so changing it between calls takes effect.
  setenv("QUILLMERE_E2E", "true", 1);
  auto r = call("price_e2e_reset");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "仅 E2E 模式可用");
  setenv("QUILLMERE_E2E", "1", 1);
  ASSERT_TRUE(call("price_e2e_reset"));
  // The environment belongs to the whole process, so the variable is removed before other tests
  // can see it.
  unsetenv("QUILLMERE_E2E");
  EXPECT_EQ((*call("price_get_state"))["lastPatrolStartedAtByPlatform"], json::object());
}

}  // namespace
