// Alert delivery: the quiet-hours rule, the notification switch, and a delivery on an injected clock
// whose events reach the app's listeners and whose notifications reach a notification daemon of our own
// on a private bus.
#include "price_monitor/alerts.hpp"

#include <gtest/gtest.h>

#include "framework/notify.hpp"
#include "price_monitor/price_db.hpp"
#include "price_monitor/schedule.hpp"
#include "price_monitor/tz_guard.hpp"
#include "support/manual_clock.hpp"
#include "support/notification_server.hpp"
#include "support/test_app.hpp"

namespace pa = quillmere::price_monitor::patrol;
namespace qf = quillmere::framework;
using nlohmann::json;

namespace {

// The start minute is quiet and the end minute is not. A start later than the end wraps past
// midnight: with 22:00-08:00, both 23:30 and 07:59 are quiet and 08:00 is not. Equal ends give an
// empty range, spaces around the times are ignored, and a value that cannot be parsed is never
// quiet.
TEST(QuietHours, Rule) {
  const struct {
    const char* value;
    const char* at;
    bool quiet;
  } cases[] = {
      {"22:00-08:00", "21:59", false}, {"22:00-08:00", "22:00", true},  {"22:00-08:00", "07:59", true},
      {"22:00-08:00", "08:00", false}, {"22:00-08:00", "23:30", true},  {"09:00-18:00", "09:00", true},
      {"09:00-18:00", "17:59", true},  {"09:00-18:00", "18:00", false}, {"09:00-18:00", "08:59", false},
      {" 22:00 - 08:00 ", "23:00", true}, {"08:00-08:00", "08:00", false}, {"2200-0800", "23:00", false},
      {"25:00-08:00", "01:00", false}, {"22:00", "23:00", false},        {"", "23:00", false},
      {"22:00-08:00-09:00", "23:00", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pa::in_quiet_hours(c.value, *quillmere::price_monitor::scheduler::parse_hhmm(c.at)), c.quiet)
        << c.value << " at " << c.at;
}

// Both of the first two texts mean the same as JSON, but the second has a space after the colon,
// so the match fails and notifications stay on.
TEST(QuietHours, NotificationSwitchIsASubstringTest) {
  EXPECT_TRUE(pa::system_notifications_off(R"({"inApp":true,"systemNotification":false})"));
  EXPECT_FALSE(pa::system_notifications_off(R"({"systemNotification": false})"));
  EXPECT_FALSE(pa::system_notifications_off("{}"));
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    ASSERT_TRUE(server.ok());
    qf::Builder builder;
    builder.plugin("notification", qf::notify::facility(bus.address()));
    t = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    ASSERT_TRUE(t.app);
    t.app->listen(std::string(pa::kAlertEvent), [this](const json& p) { events.push_back(p); });
  }
  // Sets the clock first, since the quiet-hours decision uses the time it gives.
  void deliver(std::int64_t at, const std::vector<pa::AlertEvent>& alerts) {
    clock.set(at);
    pa::deliver_alerts(*t.app, *db.pool, alerts, clock, [this](const std::string& title, const std::string& body) {
      pa::send_system_notification(*t.app, title, body);
    });
  }

  // POSIX writes the offset with the opposite sign, so "CST-8" is eight hours ahead of UTC. That
  // is what makes k0800, midnight UTC, 08:00 local.
  quillmere::testing::TzGuard tz{"CST-8"};
  // Declared before the server, whose constructor needs the bus address.
  quillmere::testing::PrivateBus bus;
  quillmere::testing::FakeNotificationServer server{bus.address()};
  quillmere::testing::TempHome home;
  quillmere::testing::TestApp t;
  quillmere::testing::PriceDb db;
  quillmere::testing::ManualClock clock{0};
  std::vector<json> events;
};

constexpr std::int64_t k0800 = 1773014400000;  // 2026-03-09 08:00 local
const pa::AlertEvent kA{"i1", "historic_low", "「A」创监控以来新低", "当前 ¥1（此前最低 ¥2）", 100};
const pa::AlertEvent kB{"i2", "target_hit", "「B」已到目标价", "当前 ¥3（目标 ¥4）", 300};

TEST_F(Delivery, DefaultsQuietAtNightAndNotifyInTheMorning) {
  // 8 h 30 min before 08:00. With no settings stored this is quiet: the event still reaches the
  // listener but no notification is sent, hence three events and two notifications.
  deliver(k0800 - 8 * 3600000LL - 30 * 60000, {kA});  // 23:30 the evening before
  deliver(k0800, {kA, kB});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], json::parse(pa::to_json(kA).dump()));
  EXPECT_EQ(events[2]["itemId"], "i2");
  // Notifications travel over the bus, so the test waits for them; the exact count below then
  // rules out an extra one.
  ASSERT_TRUE(server.wait_for(2));
  const auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].summary, kA.title);
  EXPECT_EQ(got[0].body, kA.body);
  EXPECT_EQ(got[1].summary, kB.title);
}

TEST_F(Delivery, SettingsSwitchNotificationsAndQuietHours) {
  // With this range 08:00 becomes quiet, while 09:00, its end, is not.
  db.exec("INSERT INTO price_config (key, value) VALUES ('quiet_hours', '07:00-09:00')");
  deliver(k0800, {kA});
  deliver(k0800 + 3600000, {kB});  // 09:00
  db.exec(R"(INSERT INTO price_config (key, value) VALUES ('notify_channels', '{"systemNotification":false}'))");
  // 09:00 is outside the quiet range, so the switch alone silences this one. Its event is still
  // delivered, which makes three.
  deliver(k0800 + 3600000, {kA});
  EXPECT_EQ(events.size(), 3u);
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].summary, kB.title);
}

TEST_F(Delivery, EmptyListDoesNothing) {
  db.pool->close();  // no read may happen
  deliver(k0800, {});
  EXPECT_TRUE(events.empty());
}

TEST_F(Delivery, UnreadableSettingsGiveTheDefaults) {
  db.exec("DROP TABLE price_config");
  // 08:01 is outside the default quiet hours, so a failed settings read must leave notifications
  // on.
  deliver(k0800 + 60000, {kA});
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(server.wait_for(1));
}

}  // namespace
