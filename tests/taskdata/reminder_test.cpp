// The reminder service on a real database with a virtual clock: which nodes fire, which are given up as
// stale, the lead time from the user's settings, the once-per-process repair and re-arm, the pool wait,
// and what the event listeners and a notification daemon of our own (on a private bus) receive.
#include "taskdata/reminder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "shell/boot.hpp"
#include "dispatch/boot_flags.hpp"
#include "taskdata/db_location.hpp"
#include "db/temp_dir.hpp"
#include "framework/notify.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "support/fixture_db.hpp"
#include "support/notification_server.hpp"
#include "support/test_app.hpp"
#include "support/virtual_clock.hpp"

namespace qf = quillmere::framework;
namespace bf = quillmere::dispatch::boot_flags;
namespace rm = quillmere::taskdata::reminder;
namespace sql = quillmere::framework::sql;
namespace fs = std::filesystem;
namespace db = quillmere::db;
using nlohmann::json;
using quillmere::testing::FakeNotificationServer;
using quillmere::testing::PrivateBus;
using quillmere::testing::VirtualClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 86400000;
// 2024-05-01 10:00 in UTC+8, the zone the tests format in.
constexpr std::int64_t kT0 = 1714528800000;

// One "reminder-fired" event. The time is read from the virtual clock when the listener runs, not
// from the payload, so a test can check in which cycle a node fired.
struct Fired {
  std::int64_t at;
  json payload;
};

// Runs the service on the test's own thread against a real database file. A test opens the pool,
// writes rows through task() and node(), sets the ready flags and calls run_until(), which returns
// once the virtual clock has reached the given time. After that the rows, the recorded events, the
// log lines and the notifications in server_ are compared. The pool must be loaded before exec()
// and the helpers built on it are used.
class ReminderService : public ::testing::Test {
 public:
  // The defaults describe a node due at kT0, so a test names just what differs. Its task "t-ok"
  // still has to be inserted by the test, because a node without a task row stays untouched. The
  // struct is public because DueCase, outside the class, holds one.
  struct Node {
    std::string id;
    std::string task = "t-ok";
    std::optional<std::string> type = "deadline";
    std::int64_t time = kT0;
    // Empty is stored as NULL, which the service treats like 1; with 0 a node is reminded only
    // when it has a lead of its own.
    std::optional<std::int64_t> has_time = 1;
    // Empty means the user's setting applies, and -1 means no reminder for this node.
    std::optional<std::int64_t> lead;  // notify_minutes_before
    std::string user = "local";
    std::int64_t deleted = 0;
    std::int64_t reminded = 0;
  };

 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. It is
    // saved ahead of the first ASSERT, so TearDown, which also runs after a failed SetUp, restores
    // the right value.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX counts this offset westwards, so "CST-8" is UTC+8. The notification bodies contain
    // local times, and the expected texts hold in this zone alone.
    setenv("TZ", "CST-8", 1);
    tzset();
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(server_.ok());
    qf::Builder builder;
    builder.plugin("sql", sql::facility());
    // Pointing the notifier at the private bus makes its notifications arrive at server_ and keeps
    // them off the desktop session.
    builder.plugin("notification", qf::notify::facility(bus_.address()));
    t_ = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    ASSERT_TRUE(t_.app);
    app_ = *t_.app;
    bf::register_flags(app_);
    instances_ = app_.state<sql::DbInstances>();
    app_.listen("reminder-fired", [this](const json& payload) {
      // Some tests run the service on a second thread and poll fired() from the main one, hence
      // the lock here and in the getters.
      std::lock_guard lock(mutex_);
      fired_.push_back({clock_->now, payload});
    });
  }

  void TearDown() override {
    // An unset TZ is not the same as an empty one, so the two cases are restored differently for
    // the tests that follow in this process.
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // The program's schema, opened the way the front end's load opens it.
  void open_fixture() {
    ASSERT_TRUE(quillmere::testing::make_fixture_db(db_path_));
    open_pool();
  }
  // Loading under key_ is what lets the service find the pool. It is kept apart from creating the
  // file so that a test can bring its own schema or load the pool late.
  void open_pool() {
    auto pool = instances_->load(key_, db_path_, sql::pool_options(false));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = pool_->execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  void task(const std::string& id, const std::string& title, const std::string& status = "pending",
            std::optional<std::int64_t> deleted_at = {}, const std::string& user = "local") {
    exec("INSERT INTO tasks (id, user_id, title, status, deleted_at) VALUES (?, ?, ?, ?, ?)",
         {id, user, title, status, deleted_at ? db::Value(*deleted_at) : db::Value(nullptr)});
  }

  // Empty optionals are bound as NULL. updated_at is left out of the insert and stays NULL until
  // the service writes the row, which is how the tests recognise a node that was not touched.
  void node(const Node& n) {
    auto opt = [](const std::optional<std::int64_t>& v) { return v ? db::Value(*v) : db::Value(nullptr); };
    exec("INSERT INTO nodes (id, task_id, user_id, node_type, node_time, has_time, notify_minutes_before, reminded, "
         "deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {n.id, n.task, n.user, n.type ? db::Value(*n.type) : db::Value(nullptr), n.time, opt(n.has_time), opt(n.lead),
          n.reminded, n.deleted});
  }

  struct NodeState {
    std::int64_t reminded = 0;
    std::optional<std::int64_t> updated_at;
  };
  // A row that is not there must fail here: the state returned in its place, 0 and no update time,
  // is the same as that of an untouched node.
  NodeState state_of(const std::string& id) {
    auto row = pool_->query_one("SELECT reminded, updated_at FROM nodes WHERE id = ?", {id});
    EXPECT_TRUE(row && *row) << id;
    if (!row || !*row) return {};
    // The outer dereference takes the value out of the read result; updated_at itself stays
    // optional, so NULL arrives as an empty value.
    return {*(*row)->integer("reminded"), *(*row)->optional_integer("updated_at")};
  }

  // The same log sink goes to the notifier and to the service, so both write into logs_. Tests may
  // replace single members of the result before passing it on.
  rm::Services services() {
    rm::Log log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
    };
    return {clock_, rm::notify_through(app_, log), log, stop_.get_token()};
  }

  // Runs the service on this thread until the virtual time `until`.
  void run_until(std::int64_t until, rm::Services s) {
    // The stop is scheduled first because reminder_task holds this thread until it is asked to
    // stop. A stop source cannot be reset, so a test gets one run out of stop_; a second run needs
    // a source of its own.
    clock_->at(until, [this] { stop_.request_stop(); });
    rm::reminder_task(app_, key_, std::move(s));
  }
  void run_until(std::int64_t until) { run_until(until, services()); }

  // With both flags set beforehand neither start-up wait takes any virtual time, and the first
  // cycle runs at exactly kT0.
  void set_ready_flags() {
    app_.state<bf::DbReadyFlag>()->set();
    app_.state<bf::ReminderListenersReadyFlag>()->set();
  }

  // Returns a copy made under the lock, so the caller can walk through it while the notifier may
  // still be adding lines.
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<Fired> fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  std::vector<std::string> fired_ids() {
    std::vector<std::string> ids;
    for (const auto& f : fired()) ids.push_back(f.payload["node_id"].get<std::string>());
    return ids;
  }

  // Declared before the app: its notifier may still report outcomes into the log while it shuts down.
  std::mutex mutex_;
  std::vector<std::string> logs_;
  std::vector<Fired> fired_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(kT0);
  quillmere::testing::TempHome home_;
  // Members are built in this order and destroyed in reverse: the server needs the bus address,
  // and both outlive the app declared below, whose notifier uses the bus.
  PrivateBus bus_;
  FakeNotificationServer server_{bus_.address()};
  quillmere::testing::TestApp t_;
  qf::App app_{nullptr};
  std::shared_ptr<sql::DbInstances> instances_;
  // Depends on home_ above, as key_ depends on this path, so the declaration order matters.
  // Assigning a new path later does not change key_; both have to be set together.
  fs::path db_path_ = home_.root() / "quillmere.db";
  std::string key_ = "sqlite:" + db_path_.string();
  std::shared_ptr<db::Pool> pool_;
  std::stop_source stop_;
  std::optional<std::string> saved_tz_;
};

// ---- one cycle: which nodes fire ----------------------------------------------------------------

enum class Outcome { Fires, MarkedStale, Untouched };

// One node and what a single cycle at kT0 must do with it. The body is compared for firing nodes
// alone.
struct DueCase {
  const char* name;
  ReminderService::Node node;
  Outcome outcome;
  const char* body = "";  // the notification body of a node that fires
};

// Puts every case into one database and runs one cycle, so the cases also show that nodes do not
// disturb each other. The result is checked three ways: by the rows, by the events and by what the
// daemon received.
TEST_F(ReminderService, OneCycleDecidesEveryNodeByItsLeadAndWindow) {
  open_fixture();
  task("t-ok", "写周报");
  task("t-done", "已完成的任务", "done");
  task("t-deleted", "已删除的任务", "pending", kT0 - kDay);
  task("t-other", "别人的任务", "pending", {}, "someone");

  // No lead is stored for the user, so 15 minutes apply. A node fires once its time less the lead
  // is not after now: kT0 + 900000 less 15 * 60000 is exactly kT0 and fires, one millisecond later
  // does not. At the other end a node exactly 86400000 ms old is stale, and one a millisecond
  // younger still fires. Old nodes that could not have been reminded anyway (lead -1, no time and
  // no lead, task done or deleted) are not marked stale either.
  const DueCase cases[] = {
      {"lead_exact", {.id = "lead_exact", .time = kT0 + 15 * kMinute}, Outcome::Fires, "截止节点 将于 2024-05-01 10:15 到期"},
      {"lead_plus_1ms", {.id = "lead_plus_1ms", .time = kT0 + 15 * kMinute + 1}, Outcome::Untouched},
      {"own_lead_exact", {.id = "own_lead_exact", .type = "reminder", .time = kT0 + 30 * kMinute, .lead = 30},
       Outcome::Fires, "日程 将于 2024-05-01 10:30 开始"},
      {"own_lead_plus_1ms", {.id = "own_lead_plus_1ms", .time = kT0 + 30 * kMinute + 1, .lead = 30}, Outcome::Untouched},
      {"never", {.id = "never", .time = kT0, .lead = -1}, Outcome::Untouched},
      {"never_old", {.id = "never_old", .time = kT0 - 2 * kDay, .lead = -1}, Outcome::Untouched},
      {"no_time_no_lead", {.id = "no_time_no_lead", .time = kT0, .has_time = 0}, Outcome::Untouched},
      {"no_time_no_lead_old", {.id = "no_time_no_lead_old", .time = kT0 - 2 * kDay, .has_time = 0}, Outcome::Untouched},
      {"no_time_zero_lead", {.id = "no_time_zero_lead", .type = "milestone", .time = kT0, .has_time = 0, .lead = 0},
       Outcome::Fires, "里程碑 将于 2024-05-01 10:00 开始"},
      {"has_time_null", {.id = "has_time_null", .type = "Deadline", .time = kT0, .has_time = std::nullopt},
       Outcome::Fires, "节点 将于 2024-05-01 10:00 到期"},
      {"stale_exact", {.id = "stale_exact", .time = kT0 - kDay}, Outcome::MarkedStale},
      {"inside_window", {.id = "inside_window", .type = "other", .time = kT0 - kDay + 1}, Outcome::Fires,
       "节点 将于 2024-04-30 10:00 到期"},
      {"task_done", {.id = "task_done", .task = "t-done"}, Outcome::Untouched},
      {"task_done_old", {.id = "task_done_old", .task = "t-done", .time = kT0 - 2 * kDay}, Outcome::Untouched},
      {"task_deleted", {.id = "task_deleted", .task = "t-deleted"}, Outcome::Untouched},
      {"task_deleted_old", {.id = "task_deleted_old", .task = "t-deleted", .time = kT0 - 2 * kDay}, Outcome::Untouched},
      {"node_deleted", {.id = "node_deleted", .deleted = 1}, Outcome::Untouched},
      {"other_users_node", {.id = "other_users_node", .task = "t-other", .user = "someone"}, Outcome::Untouched},
      {"no_task", {.id = "no_task", .task = "t-missing"}, Outcome::Untouched},
  };
  for (const auto& c : cases) node(c.node);
  set_ready_flags();
  run_until(kT0 + 30000);  // within the first 60 s pause

  // Collected from the table, so a new firing case needs no second list to be kept in step.
  std::vector<std::string> expected_fired;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeState s = state_of(c.node.id);
    switch (c.outcome) {
      case Outcome::Fires:
        expected_fired.push_back(c.node.id);
        EXPECT_EQ(s.reminded, 1);
        EXPECT_EQ(s.updated_at, kT0);
        break;
      // The row looks just like that of a node that fired. The difference is that its id is not in
      // expected_fired, so an event for it fails the comparison below.
      case Outcome::MarkedStale:
        EXPECT_EQ(s.reminded, 1);
        EXPECT_EQ(s.updated_at, kT0);
        break;
      // The empty updated_at shows that the row was not written at all, which reminded = 0 alone
      // would not.
      case Outcome::Untouched:
        EXPECT_EQ(s.reminded, 0);
        EXPECT_EQ(s.updated_at, std::nullopt);
        break;
    }
  }
  // The order of the events is not fixed here, but it is kept in ids for the comparison with the
  // daemon's list.
  auto ids = fired_ids();
  EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(expected_fired));
  // The count is 1 because of the five nodes at or past the one-day edge only stale_exact may be
  // marked.
  EXPECT_THAT(logs(), ::testing::Contains("[reminder] 静默标记 1 个超窗过期节点为已提醒"));

  // The payload of one, exactly as the windows receive it.
  for (const auto& f : fired()) {
    if (f.payload["node_id"] != "lead_exact") continue;
    // A whole-string comparison works because nlohmann's default object keeps its keys sorted. The
    // doubled braces are fmt's escape for single ones, and the time comes out as 1714529700000.
    EXPECT_EQ(f.payload.dump(), fmt::format(R"({{"node_id":"lead_exact","node_time":{},"node_type":"deadline",)"
                                              R"("task_id":"t-ok","task_title":"写周报"}})",
                                              kT0 + 15 * kMinute));
  }

  // The daemon gets one notification per event, in event order.
  ASSERT_TRUE(server_.wait_for(ids.size()));
  auto got = server_.received();
  ASSERT_EQ(got.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const DueCase* c = nullptr;
    for (const auto& candidate : cases)
      if (ids[i] == candidate.node.id) c = &candidate;
    ASSERT_NE(c, nullptr);
    // The summary carries the task's title, and every firing case hangs on "t-ok", so one text
    // fits them all.
    EXPECT_EQ(got[i].summary, "节点提醒：写周报") << ids[i];
    // The wording follows the exact node type: "Deadline" with a capital gets the general text, as
    // "other" does. Minutes are cut, not rounded, so the node one millisecond after 10:00 shows
    // 10:00.
    EXPECT_EQ(got[i].body, c->body) << ids[i];
    EXPECT_EQ(got[i].app_name, "羽澜 Quillmere");
  }
}

TEST_F(ReminderService, EmptyDueListSendsAndLogsNothing) {
  open_fixture();
  task("t-ok", "写周报");
  // A day ahead is neither due nor stale, so the cycle has no work and the single line expected
  // below stems from the start-up.
  node({.id = "later", .time = kT0 + kDay});
  set_ready_flags();
  run_until(kT0 + 30000);
  EXPECT_TRUE(fired().empty());
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("[reminder] db ready signal received after "));
}

// ---- the lead time from the user's settings ------------------------------------------------------

struct LeadCase {
  const char* name;
  std::optional<std::string> stored;  // nothing: no row
  std::int64_t expected;
};

// Calls the settings reader directly on a pool, without the app or the service loop.
class LeadMinutes : public ::testing::TestWithParam<LeadCase> {};

TEST_P(LeadMinutes, ParsedStrictlyWithFifteenAsFallback) {
  quillmere::testing::TempDir dir("qm-lead");
  const fs::path path = dir / "q.db";
  ASSERT_TRUE(quillmere::testing::make_fixture_db(path));
  auto pool = db::Pool::open(path, sql::pool_options(false));
  ASSERT_TRUE(pool);
  const auto& c = GetParam();
  // Another user's value never counts.
  ASSERT_TRUE((*pool)->execute("INSERT INTO user_settings (user_id, key, value) VALUES ('other', "
                               "'reminder_advance_minutes', '99')"));
  // No row and a stored empty string are separate cases, and both must give 15.
  if (c.stored) {
    ASSERT_TRUE((*pool)->execute("INSERT INTO user_settings (user_id, key, value) VALUES ('u1', "
                                 "'reminder_advance_minutes', ?)",
                                 {*c.stored}));
  }
  auto lead = rm::load_advance_minutes(**pool, "u1");
  // Text that cannot be parsed is not an error: the call succeeds and yields the fallback.
  ASSERT_TRUE(lead) << lead.error();
  EXPECT_EQ(*lead, c.expected);
}

// The whole text must be one optional sign followed by ASCII digits and fit a signed 64-bit
// integer. 9223372036854775807 is taken as it is, while one more overflows and gives 15 instead of
// being clamped. The names at the end become part of the test names, so they may contain letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Values, LeadMinutes,
    ::testing::Values(LeadCase{"no_row", std::nullopt, 15}, LeadCase{"thirty", "30", 30},
                      LeadCase{"leading_space", " 30", 15}, LeadCase{"trailing_space", "30 ", 15},
                      LeadCase{"empty", "", 15}, LeadCase{"letters", "abc", 15}, LeadCase{"plus", "+20", 20},
                      LeadCase{"minus", "-5", -5}, LeadCase{"zero", "0", 0}, LeadCase{"sign_only", "+", 15},
                      LeadCase{"two_signs", "+-5", 15}, LeadCase{"fraction", "1.5", 15},
                      LeadCase{"fullwidth_digit", "３", 15},
                      LeadCase{"max", "9223372036854775807", 9223372036854775807LL},
                      LeadCase{"overflow", "9223372036854775808", 15}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LeadMinutesTable, MissingSettingsTableGivesFifteenAndTableExistsSaysSo) {
  quillmere::testing::TempDir dir("qm-lead");
  auto pool = db::Pool::open(dir / "bare.db", sql::pool_options(true));
  ASSERT_TRUE(pool);
  EXPECT_EQ(rm::table_exists(**pool, "user_settings"), false);
  // Compared with a value, so a read that returns an error fails here too: a table that does not
  // exist must count as no setting, not as a failure.
  EXPECT_EQ(rm::load_advance_minutes(**pool, "local"), 15);
  ASSERT_TRUE((*pool)->execute("CREATE TABLE user_settings (user_id TEXT, key TEXT, value TEXT)"));
  EXPECT_EQ(rm::table_exists(**pool, "user_settings"), true);
  // A NULL value cannot be read as text: the read fails and the service falls back to 15.
  ASSERT_TRUE((*pool)->execute("INSERT INTO user_settings VALUES ('local', 'reminder_advance_minutes', NULL)"));
  EXPECT_FALSE(rm::load_advance_minutes(**pool, "local"));
}

// A negative lead puts the moment after the node's time: kT0 - 300000 less (-5 * 60000) is kT0, so
// "five_after" is due right now, and the node one millisecond later is not. The user and the lead
// both come from the database, through app_state and user_settings.
TEST_F(ReminderService, CurrentUsersNegativeLeadRemindsAfterTheNodeTime) {
  open_fixture();
  exec("INSERT INTO app_state (key, value) VALUES ('current_user_id', 'u1')");
  exec("INSERT INTO user_settings (user_id, key, value) VALUES ('u1', 'reminder_advance_minutes', '-5')");
  task("t-u1", "u1 的任务", "pending", {}, "u1");
  task("t-ok", "local 的任务");
  node({.id = "five_after", .task = "t-u1", .time = kT0 - 5 * kMinute, .user = "u1"});
  node({.id = "five_after_plus_1ms", .task = "t-u1", .time = kT0 - 5 * kMinute + 1, .user = "u1"});
  node({.id = "local_node", .time = kT0});  // "local" is not the current user now
  set_ready_flags();
  run_until(kT0 + 30000);
  EXPECT_THAT(fired_ids(), ElementsAre("five_after"));
}

// ---- schedule over many cycles ------------------------------------------------------------------

TEST_F(ReminderService, ReArmAtStartAndFiresInTheFirstCycleAtItsMoment) {
  open_fixture();
  task("t-ok", "写周报");
  // Marked by an earlier run, then moved into the future: cleared once at start, reminded when due.
  node({.id = "moved", .time = kT0 + 2 * 60 * kMinute, .reminded = 1});
  // Its moment is 585 minutes after kT0, past the end of the run, so the cleared mark can still be
  // seen at the end.
  node({.id = "moved_far", .time = kT0 + 10 * 60 * kMinute, .reminded = 1});
  // Within the last day and past its moment, so it would be reminded a second time if the re-arm
  // cleared past nodes as well.
  node({.id = "done_before", .time = kT0 - 60 * kMinute, .reminded = 1});
  // In the future but with lead -1, so there is nothing to arm and its mark stays.
  node({.id = "never_future", .time = kT0 + 60 * kMinute, .lead = -1, .reminded = 1});
  // A cycle every 60 s from kT0 on; the moment of "moved" (its time less 15 minutes) falls on one.
  set_ready_flags();
  run_until(kT0 + 3 * 60 * kMinute);

  auto events = fired();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["node_id"], "moved");
  // 120 minutes less the lead of 15 gives the cycle at minute 105. The run goes on to minute 180,
  // so a repeated reminder would show up as a second event.
  EXPECT_EQ(events[0].at, kT0 + 105 * kMinute);
  EXPECT_EQ(state_of("moved").reminded, 1);
  EXPECT_EQ(state_of("moved").updated_at, kT0 + 105 * kMinute);
  EXPECT_EQ(state_of("moved_far").reminded, 0);
  EXPECT_EQ(state_of("moved_far").updated_at, std::nullopt);  // the re-arm leaves updated_at alone
  EXPECT_EQ(state_of("done_before").reminded, 1);
  EXPECT_EQ(state_of("never_future").reminded, 1);
}

TEST_F(ReminderService, LatePoolAndSilentFrontEndAreWaitedFor) {
  // The file exists from the start but no pool is loaded under the key, and it is the pool that
  // the service waits for.
  ASSERT_TRUE(quillmere::testing::make_fixture_db(db_path_));
  {
    // Rows written before the front end "opens" the database.
    auto pool = db::Pool::open(db_path_, sql::pool_options(false));
    ASSERT_TRUE(pool);
    // Lent to the fixture because task() and node() write through pool_. It is closed and dropped
    // again before the service starts.
    pool_ = *pool;
    task("t-ok", "写周报");
    node({.id = "due", .time = kT0});
    pool_->close();
    pool_.reset();
  }
  app_.state<bf::DbReadyFlag>()->set();  // the listeners never report ready
  const std::int64_t start = kT0;
  // The look-ups end 35 s after the start and the pause lasts until 95 s, so the pool appears in
  // the middle of the pause. It does not wake the service.
  clock_->at(start + 45000, [this] { open_pool(); });
  run_until(start + 200000);

  // 5 s listener grace, 30 look-ups 1 s apart, 60 s pause, then the cycle that finds the pool.
  auto events = fired();
  ASSERT_EQ(events.size(), 1u);
  // 95 s after the start. The next cycle, at 155 s, is still within the run and finds the node
  // marked, so there is one event.
  EXPECT_EQ(events[0].at, start + 5000 + 30000 + 60000);
  auto lines = logs();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("[reminder] db ready signal received after "));
  EXPECT_EQ(lines[1], "[reminder] 前端监听就绪信号超时（5s），按兜底继续首轮轮询");
  EXPECT_EQ(lines[2], "[reminder] database not ready within 30s, will retry in 60s");
  // A second round of failed look-ups would repeat the line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[2]), 1);
}

TEST_F(ReminderService, ListenersReadyDuringTheGraceStartsTheFirstCycleThen) {
  open_fixture();
  task("t-ok", "写周报");
  node({.id = "due", .time = kT0});
  app_.state<bf::DbReadyFlag>()->set();
  clock_->at(kT0 + 2000, [this] { app_.state<bf::ReminderListenersReadyFlag>()->set(); });
  run_until(kT0 + 30000);
  auto events = fired();
  ASSERT_EQ(events.size(), 1u);
  // The flag ends the wait at once; running out the grace would give kT0 + 5000.
  EXPECT_EQ(events[0].at, kT0 + 2000);
  for (const auto& line : logs()) EXPECT_THAT(line, ::testing::Not(HasSubstr("超时")));
}

// ---- the legacy user_id repair -------------------------------------------------------------------

TEST_F(ReminderService, LegacyDatabaseGetsUserIdColumnsOnceAndBackFilled) {
  {
    // An old schema built by hand: no user_id on tasks, nodes and projects; contacts already has one;
    // the other repair tables and user_settings do not exist.
    sqlite3* raw = nullptr;
    // Written through the plain SQLite interface because the fixture's schema already has the
    // columns this test needs to be absent.
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    const char* ddl =
        "CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER);"
        "CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',"
        "  deleted_at INTEGER);"
        "CREATE TABLE nodes (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, node_type TEXT, node_time INTEGER,"
        "  has_time INTEGER, notify_minutes_before INTEGER, reminded INTEGER NOT NULL DEFAULT 0,"
        "  deleted INTEGER NOT NULL DEFAULT 0, updated_at INTEGER);"
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT);"
        "CREATE TABLE contacts (id TEXT PRIMARY KEY, user_id TEXT, name TEXT);"
        "INSERT INTO tasks (id, title) VALUES ('t1', '旧任务');"
        "INSERT INTO nodes (id, task_id, node_type, node_time) VALUES ('n1', 't1', 'deadline', 1714528800000);"
        "INSERT INTO projects (id, name) VALUES ('p1', '旧项目');"
        "INSERT INTO contacts (id, user_id, name) VALUES ('c1', NULL, '联系人');";
    ASSERT_EQ(sqlite3_exec(raw, ddl, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    // Closed before the pool opens the same file, so the hand-made connection holds nothing while
    // the service alters the tables.
    sqlite3_close(raw);
  }
  open_pool();
  set_ready_flags();
  // Between the first and the second cycle a row without a user arrives: no second repair touches it.
  clock_->at(kT0 + 30000, [this] { exec("INSERT INTO projects (id, name, user_id) VALUES ('p2', '新项目', NULL)"); });
  // Cycles run at 0, 60 and 120 s, so two of them follow the late row, and either would fill in
  // its user if the repair ran again.
  run_until(kT0 + 150000);

  std::vector<std::string> repair_lines;
  for (const auto& line : logs())
    if (line.find("user_id") != std::string::npos) repair_lines.push_back(line);
  // The order is the order of the repair. Tables that do not exist and contacts, which already has
  // the column, add no line.
  EXPECT_THAT(repair_lines, ElementsAre("[reminder] fixed: added user_id column to projects",
                                        "[reminder] fixed: added user_id column to tasks",
                                        "[reminder] fixed: added user_id column to nodes"));
  // Gives an empty value for a NULL user, so "not back-filled" can be told from "local".
  auto user_of = [this](const std::string& table, const std::string& id) {
    auto row = pool_->query_one(fmt::format("SELECT user_id FROM {} WHERE id = ?", table), {id});
    EXPECT_TRUE(row && *row);
    return *(*row)->optional_text("user_id");
  };
  EXPECT_EQ(user_of("tasks", "t1"), "local");
  EXPECT_EQ(user_of("nodes", "n1"), "local");
  EXPECT_EQ(user_of("projects", "p1"), "local");
  EXPECT_EQ(user_of("projects", "p2"), std::nullopt);
  EXPECT_EQ(user_of("contacts", "c1"), std::nullopt);  // had the column: not back-filled
  // Repaired in time for the first cycle: the legacy node belongs to "local" and fires once.
  EXPECT_THAT(fired_ids(), ElementsAre("n1"));
}

// ---- failures do not stop the service --------------------------------------------------------------

TEST_F(ReminderService, FailedNotificationIsLoggedAndTheNodeStillMarked) {
  open_fixture();
  task("t-ok", "写周报");
  node({.id = "due", .time = kT0});
  set_ready_flags();
  auto s = services();
  // Replaces the notifier alone. The event to the windows goes its own way, and the node is marked
  // whatever the notifier returns, so a broken daemon does not cause the same reminder every
  // minute.
  s.notify = [](qf::notify::Notification) -> quillmere::Status { return quillmere::fail("daemon gone"); };
  run_until(kT0 + 30000, s);
  EXPECT_THAT(fired_ids(), ElementsAre("due"));
  EXPECT_EQ(state_of("due").reminded, 1);
  EXPECT_THAT(logs(), ::testing::Contains("[reminder] failed to show notification: daemon gone"));
}

TEST_F(ReminderService, RowThatCannotBeReadFailsThatCycleOnly) {
  open_fixture();
  task("t-ok", "写周报");
  node({.id = "good", .time = kT0});
  // An empty type is stored as NULL, which the service cannot read as text. The whole read fails
  // with it, so "good" is not reminded in that cycle either.
  node({.id = "bad", .type = std::nullopt, .time = kT0});
  set_ready_flags();
  clock_->at(kT0 + 30000, [this] { exec("UPDATE nodes SET node_type = 'deadline' WHERE id = 'bad'"); });
  // Covers the cycles at 0 and 60 s. The row is repaired between them, so the first fails and the
  // second finds both nodes still unmarked and due.
  run_until(kT0 + 90000);
  // The first cycle reads nothing (poll error), the next one reminds both.
  auto events = fired();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at, kT0 + 60000);
  EXPECT_EQ(events[1].at, kT0 + 60000);
  std::size_t poll_errors = 0;
  for (const auto& line : logs())
    if (line.starts_with("[reminder] poll error: ")) ++poll_errors;
  // Exactly one: the first cycle reports its failure once and the second reports none.
  EXPECT_EQ(poll_errors, 1u);
}

// ---- stopping and the boot wiring ----------------------------------------------------------------

TEST_F(ReminderService, StopEndsEveryWait) {
  open_fixture();
  // Waiting for the database-ready flag, which never comes.
  std::thread waiting([&] { rm::reminder_task(app_, key_, {qf::system_clock(), {}, [](std::string_view) {}, stop_.get_token()}); });
  // May come before the thread has reached its wait or during it; both must end it. The check is
  // that join returns.
  stop_.request_stop();
  waiting.join();

  // In the 60 s pause of the real clock after a cycle.
  std::stop_source second;
  task("t-ok", "写周报");
  node({.id = "due", .time = qf::system_clock()->now_ms()});
  set_ready_flags();
  auto s = services();
  // The real clock makes the pause a real 60 s, so the stop has to interrupt it. The node's time
  // above is taken from the same clock for this reason.
  s.clock = qf::system_clock();
  s.stop = second.get_token();
  std::thread cycling([&] { rm::reminder_task(app_, key_, s); });
  // Pumps the app's loop on this thread until the listener has recorded the event, or gives up
  // after 20 s.
  ASSERT_TRUE(t_.backend->pump_until([&] { return !fired().empty(); }, 20s));
  second.request_stop();
  cycling.join();
  EXPECT_EQ(fired().size(), 1u);
}

TEST_F(ReminderService, BootTaskStartsTheReminderWithTheConnectionKey) {
  ASSERT_EQ(quillmere::shell::keyed_services().front().tag, "[reminder]");
  // The key is taken from the app, not from the fixture, because the booted service derives its
  // own. key_ and db_path_ are both replaced before open_fixture, so the file and the loaded pool
  // are the ones the service looks for.
  auto key = quillmere::taskdata::db_connection_string(app_);
  ASSERT_TRUE(key);
  key_ = *key;
  db_path_ = fs::path(key_.substr(std::string("sqlite:").size()));
  open_fixture();
  task("t-ok", "写周报");
  // Ten minutes ahead by the real clock is inside the default lead of 15, so the first cycle
  // reminds it.
  node({.id = "due", .time = qf::system_clock()->now_ms() + 10 * kMinute});
  set_ready_flags();
  // All the flags are set before the boot task starts, so nothing that waits for them delays the
  // reminder.
  app_.state<bf::MigrationsSettledFlag>()->set();
  quillmere::shell::boot_task(app_);
  ASSERT_TRUE(t_.backend->pump_until([&] { return !fired().empty(); }, 20s));
  auto control = app_.state<rm::ReminderControl>();
  ASSERT_TRUE(control);
  // The service started by the boot task takes its stop from this shared control and not from the
  // fixture's stop_.
  control->stop.request_stop();
  ASSERT_TRUE(server_.wait_for(1));
  EXPECT_EQ(server_.received()[0].summary, "节点提醒：写周报");
  // The time in the body depends on when the test runs, so only the text before it is compared.
  EXPECT_THAT(server_.received()[0].body, StartsWith("截止节点 将于 "));
}

// ---- texts --------------------------------------------------------------------------------------

TEST(ReminderText, TimeTextFallsBackToMillisecondsOutsideTheCalendar) {
  // This test has no fixture, so it saves and restores the zone itself.
  const char* tz = std::getenv("TZ");
  std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(rm::format_node_time(0), "1970-01-01 00:00");
  // One millisecond before the epoch belongs to the previous minute; dividing towards zero would
  // give 1970-01-01 00:00.
  EXPECT_EQ(rm::format_node_time(-1), "1969-12-31 23:59");
  EXPECT_EQ(rm::format_node_time(9223372036854775807LL), "9223372036854775807");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // the minus sign is applied only afterwards.
  EXPECT_EQ(rm::format_node_time(-9223372036854775807LL - 1), "-9223372036854775808");
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
