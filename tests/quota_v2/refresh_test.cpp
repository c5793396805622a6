// Scope loading on a real database, the ticker on a manual clock, and the refresh worker against a local
// provider server: display states, stale results, the Kimi renewal through the request channel, the
// fetch limit of three, and low-quota alerts raised, followed and cleared.
#include "quota_v2/refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "quota/api_fetch.hpp"
#include "quota_v2/alert.hpp"
#include "quota_v2/instance_commands.hpp"
#include "quota_v2/mcp.hpp"
#include "quota_v2/runtime.hpp"
#include "echo_forms.hpp"
#include "support/http_server.hpp"
#include "support/quota_refresh_fixture.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"

namespace quillmere::quota_v2::runtime {
namespace {

using quillmere::quota::model::AuthMethod;
using quillmere::quota::model::InstanceStatus;
using quillmere::quota::model::Provider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The quota tool's status call, as a local AI tool sends it.
const nlohmann::json kStatusCall = {
    {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "get_quota_status"}}}};

// What the snapshot command and the tool endpoint show of the quotas (each must answer).
std::pair<std::string, std::string> shown_texts(const framework::App& app) {
  // EXPECT is used because an ASSERT macro cannot leave a function that returns a value. When a
  // call fails, its text comes back empty, so a later search for a secret in it finds nothing; the
  // failure reported here is what shows that such a search proved nothing.
  auto snapshot = commands::quota_v2_get_snapshot(app, "main");
  EXPECT_TRUE(snapshot) << snapshot.error();
  auto answer = mcp::local_mcp_call(app, "main", kStatusCall);
  EXPECT_TRUE(answer) << answer.error();
  return {snapshot ? snapshot->dump() : std::string(), answer ? answer->dump() : std::string()};
}
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Polls (real time, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the deadline, so one that already holds returns without a
  // sleep, and even a zero limit gets one look. The steady clock keeps the limit unaffected by
  // changes of the system time.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- scope ----

class QuotaScope : public ::testing::Test {
 protected:
  store::InstancesFile file(std::uint64_t revision, std::uint64_t refresh_secs) {
    // The instance is the same on each call, so two documents built from equal arguments compare
    // equal as a whole. The tests rely on this when they compare the view's document with file(7,
    // stored) or file(9, 15).
    store::InstancesFile f;
    f.revision = revision;
    f.refresh_secs = refresh_secs;
    f.instances = {testing::quota_instance(testing::quota_uuid(1), "A", Provider::Zhipu, AuthMethod::ApiKey)};
    return f;
  }
  std::uint64_t epoch() {
    std::shared_lock view(h.rt().view_mutex);
    return h.rt().view.scope_epoch;
  }
  testing::QuotaHarness h;
};

// A user that was never stored and a row whose value is NULL both read as the empty user, without
// an error. Blanks belong to the id: " u1 " and "u1" are two different users.
TEST_F(QuotaScope, TheCurrentUserIsReadAsStored) {
  struct Case {
    std::optional<std::string> stored;
    const char* sql;
    std::string user;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, nullptr, ""},
                                         {std::nullopt, "INSERT INTO app_state VALUES ('current_user_id', NULL, 0)", ""},
                                         {" u1 ", nullptr, " u1 "},
                                         {"u1", nullptr, "u1"}}) {
    h.set_current_user(c.stored);
    // The NULL row is written by hand after set_current_user has been given no value, so the two
    // ways of having no user are tested apart.
    if (c.sql) ASSERT_TRUE(h.pool->execute(c.sql));
    auto user = resolve_current_user(h.rt());
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, c.user);
  }
}

// A stored interval of 0 becomes 1 in the scheduler, while 15 and 86400 pass through unchanged.
// The view keeps the document as stored, so the 0 is still 0 there and only the scheduler's copy
// is raised.
TEST_F(QuotaScope, LoadInstallsTheDocumentsAndTheInterval) {
  for (auto [stored, interval] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {86400, 86400}, {15, 15}}) {
    h.save_instances("u1", file(7, stored));
    // Puts the view on another scope, so each round's load is a change of user and does not find
    // its own scope left from the round before.
    h.rt().view.scope = "other";
    ASSERT_TRUE(load_scope_state(h.rt(), "u1"));
    EXPECT_EQ(h.rt().view.instances_file, file(7, stored));
    EXPECT_TRUE(h.rt().view.scope_loaded);
    EXPECT_FALSE(h.rt().view.scope_loading);
    EXPECT_EQ(h.rt().scheduler.refresh_secs, interval);
  }
  // One event for each of the three loads, carrying the revision of the document that was
  // installed.
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(7, 7, 7));
}

TEST_F(QuotaScope, ABrokenInstancesDocumentLeavesTheScopeIdleAndIsRetried) {
  h.put_raw("u1", "quota_instances_v2", "{");
  h.set_current_user("u1");
  auto failed = ensure_scope_loaded(h.rt());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("quota_instances_v2 解析失败: "));
  // The scope text has already moved to u1 although nothing was loaded. Neither loaded nor loading
  // is the idle state, and it is what lets the next call for the same user try again instead of
  // taking the scope as present.
  EXPECT_EQ(h.rt().view.scope, "u1");
  EXPECT_FALSE(h.rt().view.scope_loaded || h.rt().view.scope_loading);
  EXPECT_THAT(h.snapshot_revisions(), IsEmpty());
  h.save_instances("u1", file(3, 15));
  ASSERT_TRUE(ensure_scope_loaded(h.rt()));  // same user, idle: loads again
  EXPECT_EQ(h.rt().view.instances_file.revision, 3u);
  // Loaded, or a load under way: nothing more.
  const auto before = epoch();
  ASSERT_TRUE(ensure_scope_loaded(h.rt()));
  // Stands for a load under way on another thread. The call must succeed without starting a second
  // one; the unchanged epoch shows that no new load began in either case.
  h.rt().view.scope_loaded = false;
  h.rt().view.scope_loading = true;
  ASSERT_TRUE(ensure_scope_loaded(h.rt()));
  EXPECT_EQ(epoch(), before);
}

TEST_F(QuotaScope, ABrokenAlertStateLoadsEmptyAndStaysStored) {
  h.save_instances("u1", file(2, 15));
  h.put_raw("u1", "quota_alert_state_v2", "[");
  ::testing::internal::CaptureStderr();
  // Unlike a broken instances document, a broken alert state does not fail the load: the scope
  // comes up with no alerts and the reason goes to the log.
  ASSERT_TRUE(load_scope_state(h.rt(), "u1"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[quota_v2] 告警状态加载失败，按空状态起步: "));
  EXPECT_EQ(h.rt().view.alert_state, alert::AlertState{});
  EXPECT_TRUE(h.rt().view.scope_loaded);
  // The unreadable text is still in the database as it was, so loading with the empty state does
  // not write that state back over it.
  EXPECT_EQ(*store::get_key(h.rt().store(), "u1", "quota_alert_state_v2"), "[");
}

TEST_F(QuotaScope, ASwitchEmptiesTheViewAndForgetsDeliveries) {
  auto& view = h.rt().view;
  view.scope = "u0";
  view.instance_states["x"] = {};
  view.instance_generations["x"] = 4;
  h.rt().first_pass_done = true;
  h.rt().delivered_notices.insert("n");
  ASSERT_TRUE(load_scope_state(h.rt(), ""));  // nothing stored for the empty scope: defaults
  EXPECT_EQ(view.scope, "");
  EXPECT_THAT(view.instance_states, IsEmpty());
  EXPECT_THAT(view.instance_generations, IsEmpty());
  EXPECT_EQ(view.instances_file, store::InstancesFile{});
  // With the mark cleared, the new scope's stored alerts wait again for the end of its own first
  // pass, and the emptied set of deliveries keeps the old scope's notices from counting as already
  // sent.
  EXPECT_FALSE(h.rt().first_pass_done);
  EXPECT_THAT(h.rt().delivered_notices, IsEmpty());
}

TEST_F(QuotaScope, ALoadNeverGoesBehindACommittedRevisionAndAnOvertakenOneInstallsNothing) {
  auto& view = h.rt().view;
  view.scope = "u1";
  view.scope_epoch = 5;
  view.instances_file = file(9, 15);  // committed by a mutation while the load was reading revision 8
  alert::AlertState alerts;
  alerts.pending.push_back({});
  // Scope text and epoch match the view, so the install goes ahead, but piece by piece: revision 8
  // is behind the committed 9 and its document is left out, while the alert state that was read
  // with it is still taken and the scope counts as loaded.
  auto installed = install_scope_documents(h.rt(), "u1", 5, file(8, 30), alerts);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->revision, 9u);
  EXPECT_EQ(view.instances_file, file(9, 15));
  EXPECT_EQ(view.alert_state, alerts);
  EXPECT_TRUE(view.scope_loaded);
  // Overtaken by a later switch (epoch or scope text moved): nothing changes.
  EXPECT_FALSE(install_scope_documents(h.rt(), "u1", 4, file(10, 15), {}));
  // Here the epoch is right and only the scope text differs. Both must match, since either one
  // alone could belong to a load that a later switch has overtaken.
  EXPECT_FALSE(install_scope_documents(h.rt(), "u2", 5, file(10, 15), {}));
  EXPECT_EQ(view.instances_file.revision, 9u);
  EXPECT_EQ(view.alert_state, alerts);
}

TEST(QuotaScopeWithoutDatabase, AnUnresolvedUserEmptiesTheViewButKeepsTheScopeText) {
  testing::QuotaHarness h(false);
  auto& view = h.rt().view;
  view.scope = "u1";
  view.scope_loaded = true;
  view.instances_file.revision = 4;
  view.instance_states["x"] = {};
  // The user cannot be read without a database, so it is unknown whose quotas the view holds. The
  // view is emptied rather than left showing a possibly wrong account.
  auto failed = ensure_scope_loaded(h.rt());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "数据库尚未就绪");
  EXPECT_EQ(view.scope, "u1");
  EXPECT_EQ(view.instances_file.revision, 0u);
  EXPECT_THAT(view.instance_states, IsEmpty());
  EXPECT_FALSE(view.scope_loaded);
  // The epoch goes up even when the user could not be resolved. QuotaTicker depends on this: its
  // runtime has no App, so each pass fails in this way and the epoch counts the passes.
  EXPECT_EQ(view.scope_epoch, 1u);
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(0));
}

// ---- ticker ----

// A runtime without an App: each pass fails its scope check at once, and every pass raises scope_epoch,
// which counts the passes.
class QuotaTicker : public ::testing::Test {
 protected:
  // Clock and stop token must be in place before the thread starts, because the ticker reads them
  // from the runtime without a lock of the test's. The lambda holds its own shared pointer, so the
  // runtime lives as long as the thread.
  void SetUp() override {
    runtime->clock = clock;
    runtime->stop = stop.get_token();
    ticker = std::thread([rt = runtime] { refresh_ticker_task(rt); });
  }
  void TearDown() override {
    // The stop request has to end the ticker's sleep on the manual clock, which nobody advances
    // any more; without it the join would wait forever.
    stop.request_stop();
    ticker.join();
  }
  std::uint64_t passes() {
    std::shared_lock view(runtime->view_mutex);
    return runtime->view.scope_epoch;
  }
  bool running() {
    std::lock_guard lock(runtime->scheduler_mutex);
    return runtime->scheduler.pass_running;
  }
  // One second: the ticker wakes, does its tick and sleeps again; any pass it started has ended.
  void tick() {
    // The order matters. The ticker must be asleep before the clock moves, or the second could
    // pass before it starts to wait. The call count is read before the advance, so one more sleep
    // call proves that the ticker has woken and finished its tick. A pass may outlast the tick,
    // which is why the running mark is awaited separately.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    auto calls = clock->sleep_calls();
    clock->advance(1s);
    ASSERT_TRUE(clock->wait_for_sleep_calls(calls + 1));
    if (!held) ASSERT_TRUE(eventually([&] { return !running(); }));
  }
  // The ticks (1-based) among the next `n` on which a pass started.
  std::vector<int> run(int n) {
    std::vector<int> started;
    for (int i = 1; i <= n; ++i) {
      // A pass is recognised by the epoch it raises. Since tick() returns only after the pass has
      // ended, the change is credited to the tick that started it. An ASSERT that fails in tick()
      // leaves only tick(), so this loop still goes on.
      auto before = passes();
      tick();
      if (passes() != before) started.push_back(i);
    }
    return started;
  }
  void hold_pass(bool on) {
    // Tells tick() not to wait for the running mark to clear. A held mark stays set until the test
    // removes it, so each tick would otherwise use up the ten-second limit of eventually() and
    // fail.
    held = on;
    std::lock_guard lock(runtime->scheduler_mutex);
    runtime->scheduler.pass_running = on;
  }

  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(testing::kClockStartMs);
  std::shared_ptr<QuotaRuntime> runtime = std::make_shared<QuotaRuntime>();
  std::stop_source stop;
  std::thread ticker;
  bool held = false;
};

TEST_F(QuotaTicker, AnIntervalOfNStartsAPassEveryNPlusOneTicks) {
  // The results show a starting interval of 15: the pass comes on the tick after the interval is
  // full, so on tick 16 and again 16 ticks later on 32. Ticks 33 and 34 are already counted
  // towards the next one.
  EXPECT_THAT(run(34), ElementsAre(16, 32));
  {
    std::lock_guard lock(runtime->scheduler_mutex);
    runtime->scheduler.refresh_secs = 1;
  }
  // Two ticks have passed since the last pass, so the shorter interval is due at once, then every 2 ticks.
  EXPECT_THAT(run(6), ElementsAre(1, 3, 5));
}

TEST_F(QuotaTicker, RequestsMergeIntoOnePassAtTheNextTickAndRestartTheCount) {
  // Five ticks go by without a pass, so that the next check can tell a restarted count from a
  // continued one.
  run(5);
  request_refresh(*runtime);
  request_refresh(*runtime);
  request_refresh(*runtime);
  // Three requests give one pass, on tick 1, and the interval runs from there: 1 + 16 = 17. Had
  // the five earlier ticks still counted, an interval pass would have come on tick 11 of this run,
  // since 5 + 11 = 16.
  EXPECT_THAT(run(17), ElementsAre(1, 17));
}

TEST_F(QuotaTicker, ARunningPassDelaysTheNextUntilTheTickAfterItEnds) {
  hold_pass(true);  // a pass that takes 40 s
  request_refresh(*runtime);
  // Forty ticks hold more than two full intervals and a request besides, yet no second pass starts
  // beside the held one.
  EXPECT_THAT(run(40), IsEmpty());
  hold_pass(false);
  // One pass answers both the overdue interval and the waiting request. The request survived the
  // wait and is used up by this pass, as the cleared flag shows.
  EXPECT_THAT(run(1), ElementsAre(1));
  EXPECT_FALSE(runtime->scheduler.refresh_requested);
}

TEST_F(QuotaTicker, StoppedDuringASleepEndsWithoutAPass) {
  request_refresh(*runtime);
  // Makes sure that the ticker is inside its sleep before the runtime is marked as stopped, so the
  // mark can only be noticed on waking. The pending request would have started a pass on this
  // tick.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  runtime->stopped = true;
  clock->advance(1s);
  ticker.join();
  EXPECT_EQ(passes(), 0u);
  // TearDown joins the ticker again, and joining a std::thread that has already been joined
  // throws. A thread that does nothing takes its place.
  ticker = std::thread([] {});
}

// ---- worker ----

// Points every provider role at one origin for the object's life.
class HostsAt {
 public:
  // The fetch settings are global to the process, so two of these objects must not overlap in
  // time. With each listed host replaced, a request for any of them ends at the test server
  // instead of a real provider.
  explicit HostsAt(const std::string& origin) {
    quota::FetchSettings s;
    for (std::string* host : {&s.hosts.kimi_coding_api, &s.hosts.kimi_web, &s.hosts.kimi_account,
                              &s.hosts.zhipu_open_platform, &s.hosts.minimax_cn, &s.hosts.minimax_global,
                              &s.hosts.deepseek_api, &s.hosts.deepseek_platform, &s.hosts.volcengine_console})
      *host = origin;
    // Five seconds leave room for the one-second answers of QuotaWorkerLimit, while a hanging
    // request still ends the test in bounded time.
    s.shared_timeout = s.renewal_timeout = s.volcengine_timeout = 5s;
    quota::set_fetch_settings(s);
  }
  ~HostsAt() { quota::set_fetch_settings({}); }
};

std::string upper(std::string text) {
  // Changes only ASCII letters and leaves other bytes as they are, whatever the locale. Digits
  // survive too, which some of the searches below make use of.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

testing::HttpReply json_reply(int status, const std::string& body) {
  return testing::HttpReply::make(status, status == 200 ? "OK" : "Unauthorized", body,
                                  {{"Content-Type", "application/json"}});
}

std::string zhipu_used(double pct) {
  // Doubled braces are fmt's way of writing a single one. The percentage is the used share, so 95
  // here means 5 percent left in the alerts.
  return fmt::format(R"({{"success":true,"data":{{"limits":[{{"type":"TOKENS_LIMIT","percentage":{},"nextResetTime":1767229200000}}]}}}})",
                     pct);
}

// Runs the refresh worker on the test's own thread against a local server that picks its reply by
// the request target. The view is filled in by hand instead of being loaded, so each test decides
// exactly what the worker finds when it commits.
class QuotaWorker : public ::testing::Test {
 protected:
  QuotaWorker() : server([this](const testing::HttpRequest& r) { return answer(r); }), hosts(server.base_url()) {}

  void SetUp() override {
    auto& view = h.rt().view;
    // Scope u1 and epoch 3 are the values that job() writes into its jobs; if they differed, the
    // worker would drop its result as stale. Revision 6 is what the snapshot events then carry.
    view.scope = "u1";
    view.scope_epoch = 3;
    view.instances_file.revision = 6;
    view.instances_file.instances = {zhipu, kimi};
    h.rt().notice_ready = true;
  }

  testing::HttpReply answer(const testing::HttpRequest& r) {
    // The server calls this from its own side while the test thread is inside the worker, so the
    // reply settings are read under the mutex.
    std::lock_guard lock(mutex);
    if (r.target.find("/quota/limit") != std::string::npos) {
      // A reply with a level always reports 5 percent used, far from the alert threshold, so tests
      // about the level text raise no alert.
      if (!zhipu_level.empty())
        return json_reply(200, R"({"success":true,"data":{"level":")" + zhipu_level + R"(","limits":[)" +
                                   R"({"type":"TOKENS_LIMIT","percentage":5,"nextResetTime":1767229200000}]}})");
      return json_reply(200, zhipu_used(zhipu_pct));
    }
    if (r.target.find("/coding/v1/usages") != std::string::npos) return json_reply(200, kimi_usages);
    if (r.target.find("GetCodingPlanUsage") != std::string::npos) return json_reply(200, volcengine_usage);
    if (r.target.find("RefreshToken") != std::string::npos) {
      return json_reply(200, R"({"accessToken":"at-2","refreshToken":"rt-2"})");
    }
    if (r.target.find("GetSubscriptionStats") != std::string::npos) {
      // Only the renewed token is accepted. With at-1 the worker gets a 401, may fetch the pair
      // at-2 and rt-2 from the branch above, and succeeds on a second request with at-2.
      auto auth = r.values("Authorization");
      if (!auth.empty() && auth[0] == "Bearer at-2") return json_reply(200, R"({"ratelimitCode5h":{"ratio":0.5}})");
      return json_reply(401, R"({"error":"token expired"})");
    }
    return json_reply(404, "{}");
  }

  RefreshJob job(const quillmere::quota::model::InstanceConfig& instance, quillmere::quota::model::Credential credential) {
    // Generation 0 fits an instance that has no entry in instance_generations, as a missing entry
    // counts as 0. Tests that set an entry must set the job's generation as well.
    return RefreshJob{std::move(credential), instance, "u1", 3, 0};
  }
  void refresh_zhipu(double pct) {
    {
      // The lock is confined to this block because answer() takes the same mutex. Held across the
      // refresh, it would block the server's reply until the request timed out.
      std::lock_guard lock(mutex);
      zhipu_pct = pct;
    }
    refresh_instance_task(job(zhipu, quillmere::quota::model::ApiKey{Provider::Zhipu, "k"}), h.runtime);
  }
  std::optional<quillmere::quota::model::InstanceState> state(const std::string& id) {
    std::shared_lock view(h.rt().view_mutex);
    auto found = h.rt().view.instance_states.find(id);
    if (found == h.rt().view.instance_states.end()) return std::nullopt;
    return found->second;
  }

  testing::QuotaHarness h;
  std::mutex mutex;
  double zhipu_pct = 10;
  std::string zhipu_level;  // the reply's level text when not empty
  std::string kimi_usages = "{}";
  std::string volcengine_usage = "{}";
  // Declared after the mutex and the reply settings, so these exist before the server can call
  // answer() and outlive it. The hosts come after the server because they need its address.
  testing::HttpServer server;
  HostsAt hosts;
  quillmere::quota::model::InstanceConfig zhipu = testing::quota_instance(testing::quota_uuid(1), "主账号", Provider::Zhipu, AuthMethod::ApiKey);
  quillmere::quota::model::InstanceConfig kimi =
      testing::quota_instance(testing::quota_uuid(2), "Kimi", Provider::Kimi, AuthMethod::BrowserLogin);
};

TEST_F(QuotaWorker, AlertsOpenOncePerEpisodeFollowTheValueAndClearAtTen) {
  const std::string key = "quota-low:" + zhipu.id + ":5h";
  const std::uint64_t t0 = testing::kClockStartMs / 1000;
  // 95 used leaves 5, which is below the threshold of 10, so the first refresh opens an episode.
  // Its start in seconds, t0, becomes the last part of the notice id.
  refresh_zhipu(95);
  auto s = state(zhipu.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, InstanceStatus::Ok) << (s->error ? s->error->code : "");
  EXPECT_EQ(s->last_attempt_at, t0);
  EXPECT_EQ(s->last_success_at, t0);
  EXPECT_THAT(h.snapshot_revisions(), ElementsAre(6));
  ASSERT_EQ(h.alerts().size(), 1u);
  // Compared as dumped text, so the order of the fields counts as well as their values. The id
  // carries seconds and ts the same moment in milliseconds.
  EXPECT_EQ(h.alerts()[0].dump(),
            nlohmann::ordered_json({{"noticeId", fmt::format("{}:{}", key, t0)},
                                    {"title", "主账号 · 5小时低于 10%"},
                                    {"body", "剩余 5.00%"},
                                    {"ts", t0 * 1000}})
                .dump());
  auto stored = h.stored_alert_state("u1");
  ASSERT_EQ(stored.pending.size(), 1u);
  EXPECT_EQ(stored, h.rt().view.alert_state);

  // Still low, a little later: no second alert; a step of 0.02 is only recorded.
  h.clock->advance(60s);
  refresh_zhipu(95.004);
  h.clock->advance(60s);
  refresh_zhipu(95.02);
  EXPECT_EQ(h.alerts().size(), 1u);
  // 100 - 95.02 is not exact in floating point, hence the tolerance. The episode start stays at t0
  // although two minutes have passed; only the remaining value follows the refreshes.
  EXPECT_NEAR(h.stored_alert_state("u1").windows.at(key).last_remaining, 4.98, 1e-9);
  EXPECT_EQ(h.stored_alert_state("u1").windows.at(key).episode_start, t0);

  // Exactly 90 used is back at the threshold: record and pending alert go.
  ::testing::internal::CaptureStderr();
  refresh_zhipu(90);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[quota_v2] 告警恢复取消 pending instance=" + zhipu.id + " window=5h"));
  // Equal to a default state: no window record and no pending alert is left. A record that stayed
  // behind would make the next drop look like the same episode and keep it silent.
  EXPECT_EQ(h.stored_alert_state("u1"), alert::AlertState{});
  // A new low episode raises a new notice id.
  h.clock->advance(60s);
  refresh_zhipu(99);
  ASSERT_EQ(h.alerts().size(), 2u);
  // The clock was advanced three times by 60 seconds, so the new episode starts at t0 + 180 and
  // its id differs from the first.
  EXPECT_EQ(h.alerts()[1]["noticeId"], fmt::format("{}:{}", key, t0 + 180));
}

TEST_F(QuotaWorker, AnAlertStateThatCannotBeStoredIsNeitherCommittedNorDelivered) {
  h.rt().writes_stopped.request_stop();  // the store refuses writes; the view still commits
  refresh_zhipu(95);
  // The instance state is in the view although the alert could not be saved. The alert itself goes
  // through the store first, so a refused write stops both the commit to the view and the
  // delivery.
  EXPECT_TRUE(state(zhipu.id));
  EXPECT_THAT(h.alerts(), IsEmpty());
  EXPECT_THAT(h.view_pending(), IsEmpty());
}

TEST_F(QuotaWorker, StaleResultsAreDroppedWithoutAnEvent) {
  struct Case {
    const char* what;
    std::function<void(QuotaRuntime&)> change;
  };
  // The job carries scope u1, epoch 3 and generation 0. Each of the first three cases moves one of
  // these in the runtime, and the last marks it as stopped; any one is enough to discard the
  // result.
  for (const auto& c : std::vector<Case>{
           {"instance edited", [&](QuotaRuntime& r) { r.view.instance_generations[zhipu.id] = 1; }},
           {"scope switched", [](QuotaRuntime& r) { r.view.scope = "u2"; }},
           {"epoch moved", [](QuotaRuntime& r) { r.view.scope_epoch = 4; }},
           {"stopping", [](QuotaRuntime& r) { r.stopped = true; }},
       }) {
    // A new harness per case, since a change made for one case would make the next one stale for
    // the wrong reason.
    testing::QuotaHarness fresh;
    auto& r = fresh.rt();
    r.view.scope = "u1";
    r.view.scope_epoch = 3;
    r.view.instances_file.instances = {zhipu};
    c.change(r);
    // Entered by hand as a pass would do it. The worker must take its id out even when it drops
    // the result, or later passes would take the instance as busy and not refresh it again.
    r.in_flight.insert(zhipu.id);
    refresh_instance_task(job(zhipu, quillmere::quota::model::ApiKey{Provider::Zhipu, "k"}), fresh.runtime);
    EXPECT_THAT(r.view.instance_states, IsEmpty()) << c.what;
    EXPECT_THAT(fresh.snapshot_revisions(), IsEmpty()) << c.what;
    EXPECT_THAT(r.in_flight, IsEmpty()) << c.what;
  }
}

TEST_F(QuotaWorker, AFailureReplacesTheStateWholeAndLogsOnlyTheCode) {
  refresh_zhipu(20);
  ASSERT_TRUE(state(zhipu.id)->last_success_at);
  // Credential for a Kimi browser instance without a refresh token: 401, no renewal.
  ::testing::internal::CaptureStderr();
  refresh_instance_task(job(kimi, quillmere::quota::model::KimiBrowser{"at-1", "", std::nullopt}), h.runtime);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[quota_v2] 刷新失败 instance=" + kimi.id + " provider=kimi code=unauthorized"));
  // The provider's own error text, sent by answer() with the 401, stays out of the log; only the
  // fixed code is written.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("token expired")));
  auto s = state(kimi.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, InstanceStatus::Error);
  EXPECT_EQ(s->error, (quillmere::quota::model::InstanceError{"unauthorized", "凭据无效或已过期"}));
  // An error state carries no success time, windows, plan or balance, so no old figure can be
  // shown beside the error.
  EXPECT_FALSE(s->last_success_at || s->windows || s->plan_type || s->balance);
}

// What the request loop was asked to store.
struct PersistSeen {
  std::string scope, instance_id, used_refresh_token, access_token, refresh_token;
  std::uint64_t scope_epoch = 0, generation = 0;
};

// A reply that echoes the instance's own credential, whole, in other letter case or in Base64, reads as
// one without that text: neither the snapshot nor the tool answer shows any of it.
TEST_F(QuotaWorker, AnEchoedCredentialIsNeverShown) {
  const std::string key = "sk-kimi-7f3a9c2e5b1d";
  const std::string zhipu_key = "zk.0123456789abcdef";
  quillmere::quota::model::InstanceConfig kimi_key =
      testing::quota_instance(testing::quota_uuid(3), "K", Provider::Kimi, AuthMethod::ApiKey);
  {
    // The hand-made list has to hold both instances, as the snapshot and the tool answer are built
    // from it. With u1 as the stored user and the scope marked as loaded, a scope check finds
    // nothing to load and leaves the list alone.
    std::unique_lock view(h.rt().view_mutex);
    h.rt().view.instances_file.instances = {zhipu, kimi_key};
    h.rt().view.scope_loaded = true;
  }
  h.set_current_user("u1");
  // The key stands in two places, inside the level text and as the second element of a list. That
  // gives the count of 2 in the log, where an element of a list is named by the list's key with
  // brackets, note[].
  kimi_usages = R"({"user":{"membership":{"level":"LEVEL_)" + key + R"("}},"usages":{"limit_5h":{"used_ratio":0.25}},)"
                R"("note":["ok",")" + key + R"("]})";
  zhipu_level = "pro-" + upper(zhipu_key);  // the key read case-blind

  ::testing::internal::CaptureStderr();
  refresh_instance_task(job(kimi_key, quillmere::quota::model::ApiKey{Provider::Kimi, key}), h.runtime);
  refresh_instance_task(job(zhipu, quillmere::quota::model::ApiKey{Provider::Zhipu, zhipu_key}), h.runtime);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              HasSubstr("[quota_v2] 供应商回复含凭据内容，已忽略 2 处 instance=" + kimi_key.id +
                        " provider=kimi keys=level,note[]"));
  EXPECT_THAT(log, HasSubstr("已忽略 1 处 instance=" + zhipu.id + " provider=zhipu keys=level"));
  EXPECT_EQ(log.find("7f3a9c2e"), std::string::npos);

  // As for replies without a level: the providers' plain plan names, the windows still read.
  auto k = state(kimi_key.id);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->status, InstanceStatus::Ok);
  EXPECT_EQ(k->plan_type, "Code Plan");
  ASSERT_TRUE(k->windows && !k->windows->empty());
  // The reply's ratio of 0.25 reads as 25 percent: dropping the two texts leaves the figures
  // beside them in use.
  EXPECT_EQ(k->windows->at(0).used_pct, 25);
  auto z = state(zhipu.id);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->plan_type, "Coding Plan");

  const auto [snapshot_text, tool_text] = shown_texts(h.app());
  EXPECT_THAT(tool_text, HasSubstr("Code Plan")) << tool_text;
  // The pieces searched for are stretches of the two keys. The digits 0123456789 look the same in
  // capitals, so the second search also finds the upper-case echo of the Zhipu key.
  for (const std::string& shown : {snapshot_text, tool_text}) {
    EXPECT_EQ(shown.find("7f3a9c2e"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("0123456789"), std::string::npos) << shown;
  }

  // A display text that still holds a credential (committed by another road) fails the self-check: the
  // snapshot command refuses and the tool answers without a snapshot.
  {
    // Written straight into the view, past the screening of provider replies, so that the check on
    // the way out is tested by itself.
    std::unique_lock view(h.rt().view_mutex);
    h.rt().view.instance_states[kimi_key.id].plan_type = "Code Plan · " + util::base64::encode(key);
  }
  auto refused = commands::quota_v2_get_snapshot(h.app(), "main");
  ASSERT_FALSE(refused);
  // The message names the field that failed and not its value, so the refusal does not repeat the
  // credential.
  EXPECT_EQ(refused.error(), "快照脱敏自检失败：出现凭据内容 planType");
  auto unavailable = mcp::local_mcp_call(h.app(), "main", kStatusCall);
  ASSERT_TRUE(unavailable) << unavailable.error();
  EXPECT_EQ(unavailable->dump().find("sk-kimi"), std::string::npos) << unavailable->dump();
}

// Each writing of an API key a provider may echo in its plan text, through a refresh from the provider
// server: the level text goes (the plan reads as for a reply without one) and neither the snapshot nor the
// tool answer nor the log shows any of it; the plain texts beside the table are shown as sent. A display
// text holding any of the writings fails the snapshot's self-check.
TEST_F(QuotaWorker, EveryEchoFormOfTheKeyIsDroppedAndPlainTextsAreShown) {
  const std::string key = "sk-PROBE-SECRET-0123456789";
  quillmere::quota::model::InstanceConfig kimi_key =
      testing::quota_instance(testing::quota_uuid(3), "K", Provider::Kimi, AuthMethod::ApiKey);
  {
    std::unique_lock view(h.rt().view_mutex);
    h.rt().view.instances_file.instances = {kimi_key};
    h.rt().view.scope_loaded = true;
  }
  h.set_current_user("u1");
  // Texts that tell the key, in any of the table's writings: its pieces as they could show in JSON.
  std::vector<std::string> telling;
  // Some writings are folded over several lines, and JSON writes a line break as an escape, so a
  // whole folded text would never be found. Each line is searched for by itself, and those under
  // 12 characters are left out.
  for (const auto& form : testing::echo_forms(key))
    if (form.quoted)
      for (std::string_view line : util::split(form.text, '\n'))
        if (line.size() >= 12) telling.emplace_back(util::trim_ascii(line));
  // These pieces catch a partial leak that no whole writing would match. The first two cover the
  // middle of the key in both letter cases, and substr(13) gives the tail "ET-0123456789".
  for (const std::string& piece : {std::string("PROBE-SECR"), std::string("probe-secr"), key.substr(13)})
    telling.push_back(piece);

  for (const auto& form : testing::echo_forms(key)) {
    SCOPED_TRACE(form.name);
    {
      std::lock_guard lock(mutex);
      // Built as JSON instead of pasted into a string, so that line breaks, quotes or wide
      // characters in a form are escaped and the provider's reply always parses.
      kimi_usages = nlohmann::json{{"user", {{"membership", {{"level", form.text}}}}},
                                   {"usages", {{"limit_5h", {{"used_ratio", 0.25}}}}}}
                        .dump();
    }
    ::testing::internal::CaptureStderr();
    refresh_instance_task(job(kimi_key, quillmere::quota::model::ApiKey{Provider::Kimi, key}), h.runtime);
    const std::string log = ::testing::internal::GetCapturedStderr();
    auto k = state(kimi_key.id);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->status, InstanceStatus::Ok);
    ASSERT_TRUE(k->windows && !k->windows->empty());
    EXPECT_EQ(k->windows->at(0).used_pct, 25);
    const auto [snapshot_text, tool_text] = shown_texts(h.app());
    if (form.quoted) {
      EXPECT_EQ(k->plan_type, "Code Plan");
      EXPECT_THAT(log, HasSubstr("已忽略 1 处 instance=" + kimi_key.id + " provider=kimi keys=level"));
      for (const std::string& shown : {snapshot_text, tool_text, log})
        for (const auto& piece : telling) EXPECT_EQ(shown.find(piece), std::string::npos) << piece << " in " << shown;
    } else {
      // A plain text passes through unchanged and is appended to the plan name. This half of the
      // table guards against a matcher that drops too much.
      EXPECT_EQ(k->plan_type, "Code Plan · " + form.text);
      EXPECT_THAT(log, Not(HasSubstr("已忽略")));
      // Dumping the text as a JSON string gives the escapes that the outputs use; substr then
      // removes the quotes that dump puts around it.
      const std::string shown_text = nlohmann::json(form.text).dump();  // as the JSON texts write it
      EXPECT_THAT(snapshot_text, HasSubstr(shown_text.substr(1, shown_text.size() - 2)));
      EXPECT_THAT(tool_text, HasSubstr(shown_text.substr(1, shown_text.size() - 2)));
    }

    {
      std::unique_lock view(h.rt().view_mutex);
      h.rt().view.instance_states[kimi_key.id].plan_type = "Code Plan · " + form.text;
    }
    auto checked = commands::quota_v2_get_snapshot(h.app(), "main");
    // The check must refuse exactly the writings that tell the key: a plain text near it that made
    // the snapshot fail would be as wrong as a leak that passed.
    EXPECT_EQ(checked.has_value(), !form.quoted);
    if (!checked) {
      EXPECT_EQ(checked.error(), "快照脱敏自检失败：出现凭据内容 planType");
    }
  }
}

// Of a login cookie only the secret-looking values count: a reply's region, account and status texts that
// equal plain pairs of the cookie are read, while its session and CSRF values, echoed in capitals or in
// Base64, are dropped and appear nowhere, the log naming only their keys.
TEST_F(QuotaWorker, ACookieCredentialHidesItsSecretValuesAndKeepsPlainFields) {
  const std::string csrf = "9f8e7d6c5b4a39281706f5e4d3c2b1a0", session = "Zx81kLmQ0pR7sT2u";
  const std::string cookie =
      "csrfToken=" + csrf + "; region=cn-beijing; AccountID=2100123456; sessionid=" + session + "; env=cn-north";
  quillmere::quota::model::InstanceConfig volc =
      testing::quota_instance(testing::quota_uuid(4), "V", Provider::Volcengine, AuthMethod::BrowserLogin);
  {
    std::unique_lock view(h.rt().view_mutex);
    h.rt().view.instances_file.instances = {volc};
    h.rt().view.scope_loaded = true;
  }
  h.set_current_user("u1");
  // Status, Region and AccountId repeat values of the cookie pairs env, region and AccountID. Only
  // Session and the element of Trace carry secret values, the second one in Base64 behind the
  // prefix "t:".
  volcengine_usage = R"({"Result":{"Status":"cn-north","Region":"cn-beijing","AccountId":"2100123456",)"
                     R"("Session":")" + upper(session) + R"(","Trace":[")" + util::base64::encode("t:" + csrf) + R"("],)"
                     R"("QuotaUsage":[{"Level":"session","Percent":40}]}})";

  ::testing::internal::CaptureStderr();
  refresh_instance_task(job(volc, quillmere::quota::model::VolcengineBrowser{cookie}), h.runtime);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The count and the key names are all that the log tells; the loop below searches the log for
  // the values along with the two answers.
  EXPECT_THAT(log, HasSubstr("已忽略 2 处 instance=" + volc.id + " provider=volcengine keys=Session,Trace[]")) << log;
  auto v = state(volc.id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, InstanceStatus::Ok);
  EXPECT_EQ(v->plan_type, "cn-north") << "a plain value of the cookie is a plain field of the reply";
  ASSERT_TRUE(v->windows && v->windows->size() == 1);
  EXPECT_EQ(v->windows->at(0).used_pct, 40);

  const auto [snapshot_text, tool_text] = shown_texts(h.app());
  EXPECT_THAT(snapshot_text, HasSubstr("cn-north"));
  EXPECT_THAT(tool_text, HasSubstr("cn-north"));
  for (const std::string& shown : {snapshot_text, tool_text, log}) {
    // Searches for the secrets as the cookie holds them and also as the reply wrote them, in
    // capitals and in Base64, because a search for the original alone would miss an echo.
    for (const std::string& secret : {csrf, session, upper(session), util::base64::encode("t:" + csrf)})
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }

  // A display text carrying the session in capitals fails the snapshot's self-check.
  {
    std::unique_lock view(h.rt().view_mutex);
    h.rt().view.instance_states[volc.id].plan_type = "Plan " + upper(session);
  }
  auto refused = commands::quota_v2_get_snapshot(h.app(), "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "快照脱敏自检失败：出现凭据内容 planType");
}

// The request loop's side of a renewal: answers `stored` and records the request.
class FakeLoop {
 public:
  FakeLoop(std::shared_ptr<RequestChannel> channel, bool stored)
      : thread_([this, channel, stored] {
          // recv() gives nothing once the channel is closed, which ends the thread. Whoever uses
          // this class must therefore close the channel before the object is destroyed, or the
          // join in the destructor never returns.
          while (auto request = channel->recv()) {
            if (auto* p = std::get_if<PersistRefreshedTokensRequest>(&*request)) {
              // The request is recorded before the reply is sent. The worker waits for that reply,
              // so once it has returned, the record is complete.
              seen = PersistSeen{p->scope,         p->instance_id, p->used_refresh_token, p->access_token,
                                 p->refresh_token, p->scope_epoch, p->generation};
              p->reply.send(stored);
            }
          }
        }) {}
  ~FakeLoop() { thread_.join(); }
  // Declared before the thread, so it is constructed before the thread's function can write to it.
  std::optional<PersistSeen> seen;

 private:
  std::thread thread_;
};

TEST_F(QuotaWorker, AnExpiredKimiLoginIsRenewedOnceWhenTheLoopStoresTheNewPair) {
  for (bool stored : {true, false}) {
    testing::QuotaHarness fresh;
    auto& r = fresh.rt();
    r.view.scope = "u1";
    r.view.scope_epoch = 3;
    r.view.instances_file.instances = {kimi};
    std::optional<PersistSeen> seen;
    {
      FakeLoop loop(r.requests, stored);
      auto j = job(kimi, quillmere::quota::model::KimiBrowser{"at-1", "rt-1", 1});
      j.generation = 2;
      // Job and view agree on generation 2, so the result is not stale. A value other than 0 also
      // shows that the generation is passed on in the request and not left at its default.
      r.view.instance_generations[kimi.id] = 2;
      refresh_instance_task(std::move(j), fresh.runtime);
      // Closing comes before the end of the block, where the loop's destructor joins its thread.
      // The record is moved out while the loop still exists.
      r.requests->close();
      seen = std::move(loop.seen);
    }
    ASSERT_TRUE(seen);
    // The request names the refresh token that was used as well as the new pair, together with the
    // scope, epoch and generation of the job, so the receiving side can tell whether the pair
    // still belongs to the stored login.
    EXPECT_EQ(std::tie(seen->scope, seen->instance_id, seen->used_refresh_token, seen->access_token,
                       seen->refresh_token, seen->scope_epoch, seen->generation),
              std::make_tuple("u1", kimi.id, "rt-1", "at-2", "rt-2", 3, 2));
    auto s = r.view.instance_states.at(kimi.id);
    // After a successful store the worker asks again with at-2 and reads the ratio 0.5 as 50
    // percent. When the store refuses, the new token is not used and the first 401 stands as the
    // result.
    if (stored) {
      EXPECT_EQ(s.status, InstanceStatus::Ok);
      EXPECT_EQ(s.windows->at(0).used_pct, 50);
    } else {
      EXPECT_EQ(s.error->code, "unauthorized");
    }
  }
}

TEST(QuotaWorkerLimit, EightWorkersNeverFetchMoreThanThreeAtOnce) {
  std::atomic<int> current{0}, peak{0}, served{0};
  testing::HttpServer server([&](const testing::HttpRequest&) {
    // Each request counts itself in and raises the peak to its own number if that is higher. A
    // failed exchange reloads seen, so the loop ends as soon as another thread has set an equal or
    // higher peak.
    int now = ++current;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(1s);  // the provider answers after one second
    // Counted out before the reply leaves. Otherwise a worker that already has its answer could
    // free its place for the next fetch while still being counted, and the peak would read 4.
    --current;
    ++served;
    return json_reply(200, zhipu_used(20));
  });
  HostsAt hosts(server.base_url());
  testing::QuotaHarness h;
  auto& view = h.rt().view;
  view.scope = "u1";
  // The view is complete before the first worker starts: a worker reads it under the view lock.
  for (int i = 1; i <= 8; ++i)
    view.instances_file.instances.push_back(testing::quota_instance(testing::quota_uuid(i), fmt::format("Z{}", i),
                                                                    Provider::Zhipu, AuthMethod::ApiKey));
  std::vector<std::thread> workers;
  for (const auto& instance : view.instances_file.instances)
    workers.emplace_back([&h, instance] {
      // Epoch and generation are 0 because the view is new and was never switched or edited. The
      // instance is captured by value, so each thread has its own copy.
      refresh_instance_task(RefreshJob{quillmere::quota::model::ApiKey{Provider::Zhipu, "k"}, instance, "u1", 0, 0}, h.runtime);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(served.load(), 8);
  // Exactly three, so the check fails on a limit that is too strict as well as on a missing one.
  // The eight one-second fetches run as 3, 3 and 2.
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(view.instance_states.size(), 8u);
}

TEST(QuotaInstanceError, FixedMessagesPerCode) {
  auto instance = testing::quota_instance("id", "N", Provider::MiniMax, AuthMethod::ApiKey);
  // A revision other than the default shows that the error state copies it from the instance.
  instance.revision = 4;
  auto s = make_instance_error(instance, quillmere::quota::model::InstanceErrorCode::Cancelled, 77);
  // The text follows from the code alone and nothing of the instance enters it. The time given,
  // 77, is recorded as an attempt, while the success time stays empty.
  EXPECT_EQ(s.error, (quillmere::quota::model::InstanceError{"cancelled", "实例已停用或账号已切换"}));
  EXPECT_EQ(std::tie(s.instance_id, s.display_name, s.provider, s.revision, s.status, s.last_attempt_at),
            std::make_tuple(instance.id, instance.name, instance.provider, instance.revision, InstanceStatus::Error, 77));
  EXPECT_FALSE(s.last_success_at);
}

}  // namespace
}  // namespace quillmere::quota_v2::runtime
