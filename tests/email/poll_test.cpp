// The new-mail poller on an injected clock against dovecot: the first round is a silent baseline, new
// mail gives one event with its fields, a wrong password backs off, settings switch polling off and
// drop the states; the boot task starts it and a stop ends it. Plus its small rules in tables.
#include "email/poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <regex>

#include <fmt/format.h>

#include "email/session.hpp"
#include "framework/sql/instances.hpp"
#include "shell/boot.hpp"
#include "dispatch/boot_flags.hpp"
#include "support/dovecot.hpp"
#include "support/app_database.hpp"
#include "support/test_app.hpp"

namespace quillmere::email::poller {
namespace {

using nlohmann::json;
using testing::Dovecot;
using ::testing::HasSubstr;

// Runs the poller's rounds on a clock that the tests move by hand, with real IMAP probes against a
// local dovecot. The Poller fixture wires Services so that each probe is counted and each event
// and log line is kept in a vector; a test then adds an account, calls round(), moves the clock
// and looks at what was added. The poll states live in the fixture and carry over from round to
// round, which is what makes baselines and back-off visible. Two tests run the long-lived task
// instead, and the last ones check pure functions in tables.
class FakeClock final : public framework::Clock {
 public:
  std::int64_t now_ms() override { return now.load(); }
  // A wait moves the fake time by its full length at once but takes about a millisecond, so a 30 s
  // timeout passes quickly without a busy loop. It returns false when stopped; a stop that came
  // before the wait leaves the time alone.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    now += d.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !stop.stop_requested();
  }
  // Atomic because the poll task can run on a thread of its own while the test reads the time.
  std::atomic<std::int64_t> now{1767225600123};  // 2026-01-01T00:00:00.123Z
};

class Poller : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session pool outlives a single test, so it is emptied before and after each one; a
    // leftover session would also spoil the pool_size() check.
    email::pool_clear();
    t = testing::make_test_app();
    ASSERT_TRUE(t.app);
    quillmere::dispatch::boot_flags::register_flags(*t.app);
    instances = std::make_shared<framework::sql::DbInstances>();
    t.app->manage(instances);
    auto loaded = testing::load_app_database(*t.app, *instances);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;

    services.clock = clock;
    // Due times and timestamps come from the same fake clock, so moving it once moves both.
    services.monotonic_ms = [this] { return clock->now_ms(); };
    services.probe = [this](const email::Account& a) {
      ++probes;
      return email::probe_inbox_status_task(a);
    };
    services.emit = [this](const json& payload) -> Status {
      events.push_back(payload);
      return {};
    };
    services.log = [this](std::string_view line) { logs.emplace_back(line); };
  }
  void TearDown() override { email::pool_clear(); }

  // The password goes into the table exactly as given, so callers pass the Base64 form.
  void add_account(const std::string& id, const std::string& user, const std::string& stored_password) {
    ASSERT_TRUE(pool->execute(
        "INSERT INTO email_accounts (id, user_id, email_address, imap_host, imap_port, use_ssl, username, password) "
        "VALUES (?, 'local', ?, '127.0.0.1', ?, 0, ?, ?)",
        {id, user + "@example.test", static_cast<std::int64_t>(server.plain_port()), user, stored_password}));
  }
  void setting(const std::string& k, const std::string& v) {
    ASSERT_TRUE(pool->execute("INSERT INTO user_settings (user_id, key, value) VALUES ('local', ?, ?) "
                              "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value",
                              {k, v}));
  }
  void round() { ASSERT_TRUE(poll_round(*pool, states, services)); }
  void advance_minutes(int m) { clock->now += m * 60000LL; }
  std::vector<std::string> lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the home folder exists before the
  // server and the app and outlives them.
  testing::TempHome home;
  Dovecot server;
  testing::TestApp t;
  std::shared_ptr<framework::sql::DbInstances> instances;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Services services;
  std::map<std::string, AccountPollState> states;
  int probes = 0;
  std::vector<json> events;
  std::vector<std::string> logs;
};

TEST_F(Poller, FirstRoundIsSilentThenNewMailGivesOneEvent) {
  ASSERT_TRUE(server.save("fran", "INBOX", testing::simple_message("old")));
  add_account("acc-1", "fran", "czNjcmV0");  // Base64 of the password
  round();
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(events.empty()) << "the first probe is only a baseline";
  ASSERT_TRUE(server.save("fran", "INBOX", testing::simple_message("new")));
  advance_minutes(4);
  round();
  // The default interval is 5 minutes: nothing at 4, a probe at 5.
  EXPECT_EQ(probes, 1) << "not due before the interval";
  advance_minutes(1);
  round();
  EXPECT_EQ(probes, 2);
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e["accountId"], "acc-1");
  EXPECT_EQ(e["emailAddress"], "fran@example.test");
  EXPECT_EQ(e["folder"], "INBOX");
  // The first probe saw uidnext 2 and one message; the second mail raises these to 3 and 2.
  EXPECT_EQ(e["uidnext"], 3);
  EXPECT_EQ(e["exists"], 2);
  EXPECT_EQ(e["detectedAt"], "2026-01-01T00:05:00.123+00:00");
  EXPECT_THAT(lines_with("检测到新邮件迹象"),
              ::testing::ElementsAre("[email-poll] [INFO] 账号 f***@example.test 检测到新邮件迹象（uidnext Some(2)→Some(3)，"
                                     "exists Some(1)→Some(2)），已发 email-new-mail"));
  advance_minutes(5);
  round();
  EXPECT_EQ(events.size(), 1u) << "no growth, no event";
  for (const auto& l : logs) EXPECT_THAT(l, ::testing::Not(HasSubstr(Dovecot::kPassword)));
}

TEST_F(Poller, WrongPasswordBacksOffAndRecovers) {
  add_account("acc-2", "gina", "bm90LWl0");  // "not-it"
  round();
  ASSERT_EQ(probes, 1);
  auto warned = lines_with("[WARN]");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], ::testing::StartsWith("[email-poll] [WARN] 账号 g***@example.test 探测失败（连续第 1 次），15 分钟后重试: IMAP 登录失败: "));
  // The first failure waits three times the 5-minute interval, so 14 minutes are not enough and 15
  // are. The second would wait 45 and is held at 30.
  advance_minutes(14);
  round();
  EXPECT_EQ(probes, 1);
  advance_minutes(1);
  round();
  EXPECT_EQ(probes, 2);
  EXPECT_THAT(lines_with("[WARN]").back(), HasSubstr("（连续第 2 次），30 分钟后重试"));
  // The user fixes the password (the key stays the same, so does the state).
  ASSERT_TRUE(pool->execute("UPDATE email_accounts SET password = 'czNjcmV0' WHERE id = 'acc-2'"));
  advance_minutes(30);
  round();
  EXPECT_EQ(probes, 3);
  EXPECT_THAT(lines_with("[INFO]"), ::testing::ElementsAre("[email-poll] [INFO] 账号 g***@example.test 探测成功，从退避恢复基础周期（5 分钟）"));
  // The first successful probe after the failures only sets the baseline.
  EXPECT_TRUE(events.empty());
}

TEST_F(Poller, SwitchedOffPollingProbesNothingAndForgetsBaselines) {
  add_account("acc-3", "hana", "czNjcmV0");
  round();
  ASSERT_EQ(states.size(), 1u);
  // Only "1" is shown to switch polling on; the text "true" counts as off.
  setting("email_poll_enabled", "true");
  advance_minutes(10);
  round();
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(states.empty());
  setting("email_poll_enabled", "1");
  setting("email_poll_interval_minutes", " 15 ");
  ASSERT_TRUE(server.save("hana", "INBOX", testing::simple_message("while off")));
  // The states are gone, so the account is due at once without any time passing, and the mail
  // saved meanwhile becomes part of the new baseline.
  round();
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(events.empty()) << "re-enabled: a fresh baseline";
  advance_minutes(14);
  round();
  EXPECT_EQ(probes, 2) << "interval 15";
}

TEST_F(Poller, TheBootTaskStartsItAndAStopEndsIt) {
  add_account("acc-4", "ines", "czNjcmV0");
  // The flags are set before the boot task starts, so the poller has none of these signals to wait
  // for.
  t.app->state<quillmere::dispatch::boot_flags::DbReadyFlag>()->set();
  t.app->state<quillmere::dispatch::boot_flags::EmailListenersReadyFlag>()->set();
  t.app->state<quillmere::dispatch::boot_flags::MigrationsSettledFlag>()->set();
  quillmere::shell::boot_task(*t.app);
  ASSERT_TRUE(t.backend->pump_until([] { return email::pool_size() == 1; }, std::chrono::seconds(20)))
      << "the poller probed the account and pooled its session";
  auto control = t.app->state<PollControl>();
  ASSERT_TRUE(control);
  control->stop.request_stop();
}

TEST_F(Poller, WaitsForTheDatabaseThenRetriesAMissingPoolOnItsClock) {
  // The listeners' flag stays unset and the database URL names no loaded pool, so both waits run
  // into their timeouts.
  t.app->state<quillmere::dispatch::boot_flags::DbReadyFlag>()->set();
  std::stop_source stop;
  Services s = services;
  s.stop = stop.get_token();
  std::atomic<int> lines{0};
  std::mutex mutex;
  s.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logs.emplace_back(line);
    // Counted after the line is stored, so whoever sees 2 finds both lines in logs.
    ++lines;
  };
  const std::int64_t started = clock->now_ms();
  std::thread task([&] { poll_task(*t.app, "sqlite:/nowhere/quillmere.db", s); });
  ASSERT_TRUE(t.backend->pump_until([&] { return lines.load() >= 2; }, std::chrono::seconds(20)));
  stop.request_stop();
  // The task must have ended before the logs and the clock are read for the checks.
  task.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(logs.at(0), "[email-poll] 前端监听就绪信号超时（5s），按兜底继续首轮轮询");
  EXPECT_EQ(logs.at(1), "[email-poll] database not ready within 30s, will retry in 60s");
  EXPECT_GE(clock->now_ms() - started, 5000 + 30000) << "both waits ran on the injected clock";
  EXPECT_EQ(probes, 0);
}

TEST(PollRules, IntervalsBackOffMasksAndTimes) {
  struct Interval {
    std::optional<std::string> value;
    // Numbers are held between 1 and 60 after trimming, so "0" gives 1 and "120" gives 60.
    // Whatever does not parse, a doubled sign or a number too large included, gives the default 5.
    std::int64_t minutes;
  } intervals[] = {{std::nullopt, 5}, {"abc", 5}, {"0", 1},  {"-3", 1},   {" 15 ", 15}, {"+7", 7},
                   {"120", 60},      {"+", 5},   {"", 5},   {"++7", 5},  {"+-7", 5}, {"--7", 5}, {"99999999999999999999", 5}};
  for (const auto& c : intervals) EXPECT_EQ(interval_minutes(c.value), c.minutes) << c.value.value_or("<none>");
  struct Backoff {
    std::int64_t interval;
    // The interval is tripled per failure up to 30 minutes: 1 gives 3, 9, 27 and then 30 instead
    // of 81. An interval of 60 also gets 30, less than its normal wait.
    std::vector<std::int64_t> minutes;
  } backoffs[] = {{5, {15, 30, 30}}, {1, {3, 9, 27, 30}}, {60, {30, 30}}, {10, {30}}};
  for (const auto& c : backoffs)
    for (std::size_t i = 0; i < c.minutes.size(); ++i)
      EXPECT_EQ(backoff_minutes(c.interval, static_cast<std::uint32_t>(i + 1)), c.minutes[i]) << c.interval << " " << i;
  // The largest count must still give the cap and not overflow on the way.
  EXPECT_EQ(backoff_minutes(1, UINT32_MAX), 30);
  EXPECT_EQ(mask_address("bob@example.test"), "b***@example.test");
  EXPECT_EQ(mask_address("@example.test"), "***@example.test");
  EXPECT_EQ(mask_address("nobody"), "***");
  // One character is kept, not one byte, so a Chinese name is not cut inside its UTF-8 form.
  EXPECT_EQ(mask_address("张三@例子.cn"), "张***@例子.cn");
  EXPECT_EQ(rfc3339_utc(1709604000000), "2024-03-05T02:00:00+00:00");
  // The fraction is written only when the milliseconds are not zero.
  EXPECT_EQ(rfc3339_utc(1709604000007), "2024-03-05T02:00:00.007+00:00");
  EXPECT_EQ(decode_password("czNjcmV0"), "s3cret");
  EXPECT_EQ(decode_password("s3cret"), "s3cret");  // not Base64: used as stored
  EXPECT_EQ(decode_password("/w=="), "/w==");      // Base64 of a byte that is not UTF-8
}

TEST(PollRules, EventKeepsItsKeyOrderAndNullsForMissingValues) {
  EmailAccountRow row{"a1", "x@y.z", "h", 1, true, "u", "p"};
  // The middle value is the missing uidnext, written as null so that the key stays; the 7 does not
  // appear in the event.
  email::InboxStatus status{7u, std::nullopt, 4u};
  EXPECT_EQ(new_mail_event(row, status, 0).dump(),
            R"({"accountId":"a1","emailAddress":"x@y.z","folder":"INBOX","uidnext":null,"exists":4,"detectedAt":"1970-01-01T00:00:00+00:00"})");
}

}  // namespace
}  // namespace quillmere::email::poller
