// Snapshot classification on a real database with a notification daemon of our own: blocked sessions
// (items kept, back-off, one session alert a day, prompts at most every 10 minutes), clean captures,
// parse failures with their hint, the deep path, and the report each patrol ends with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "framework/notify.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "price_monitor/patrol.hpp"
#include "price_monitor/session_side.hpp"
#include "price_monitor/state.hpp"
#include "support/app_database.hpp"
#include "support/linked_folder.hpp"
#include "support/notification_server.hpp"
#include "support/test_app.hpp"

namespace pm = quillmere::price_monitor;
namespace pa = quillmere::price_monitor::patrol;
namespace qf = quillmere::framework;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The base instant of this file: the clock starts here and the other times are offsets from it.
constexpr std::int64_t kT = 1773014400000;

// Time moves only when a test changes it or something sleeps on it, so back-off ends can be
// compared exactly.
class FixedClock final : public qf::Clock {
 public:
  std::int64_t now_ms() override { return now; }
  // Moves the clock on at once instead of waiting; the stop token is not looked at.
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    now += d.count();
    return true;
  }
  std::int64_t now = kT;
};

pm::CapturedItem item(std::string sku, std::int64_t price) {
  pm::CapturedItem i;
  i.sku_id = std::move(sku);
  i.price_cents = price;
  // Built from the stored sku_id, because the parameter has already been moved from.
  i.title = "商品" + i.sku_id;
  return i;
}

class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    ASSERT_TRUE(server.ok());
    auto ctx = quillmere::testing::minimal_context();
    ctx.plugins = {{"sql", {{"preload", json::array()}}}};
    qf::Builder builder;
    builder.plugin("sql", qf::sql::facility());
    builder.plugin("notification", qf::notify::facility(bus.address()));
    t = quillmere::testing::make_test_app(std::move(builder), std::move(ctx));
    ASSERT_TRUE(t.app);
    auto loaded = quillmere::testing::load_app_database(*t.app, *t.app->state<qf::sql::DbInstances>());
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;
    t.app->manage(std::make_shared<pm::PriceMonitorState>());
    state = t.app->state<pm::PriceMonitorState>();
    pa::SessionSide side;
    side.start_verification_poll = [this](const auto&, const std::string& p) { calls.push_back("poll " + p); };
    side.show_session_window = [this](const auto&, const std::string& p) -> quillmere::Status {
      calls.push_back("show " + p);
      return {};
    };
    side.hide_session_window = [this](const auto&, const std::string& p) { calls.push_back("hide " + p); };
    side.is_window_visible = [this](const auto&, const std::string&) { return visible; };
    pa::set_session_side(*t.app, side);
    // The window has to exist before the listen calls below are made in its name.
    ASSERT_TRUE(t.app->create_window(quillmere::testing::app_window("main")));
    for (const char* e : {"price-monitor://patrol-done", "price-monitor://session-changed", "price-monitor://alert"})
      (void)t.backend->call("main", "plugin:event|listen", {{"event", e}, {"handler", 1}});
    // Heard on the app side because classify() waits for it. Data changes with another reason, or
    // with none, are not counted.
    t.app->listen("price-monitor://data-changed", [this](const json& p) {
      if (p.value("reason", "") != "patrol-recorded") return;
      std::lock_guard lock(m);
      ++recorded;
      cv.notify_all();
    });
  }
  void TearDown() override {
    // SetUp can stop at a failed assertion before the app exists, and TearDown still runs then.
    if (t.app) t.app->state<qf::sql::DbInstances>()->close_all();
  }

  // A logged-in cart capture with nothing wrong except that it has no items by default, which
  // counts as a parse failure. Tests then change the fields they need.
  pm::SnapshotPayload snap(std::vector<pm::CapturedItem> items = {}) {
    pm::SnapshotPayload s;
    s.platform = "jd";
    s.page_url = "https://cart.jd.com/cart";
    // Earlier than the patrol start of kT - 1000 that classify() passes, so the stored capture
    // time is raised to that start.
    s.captured_at = kT - 5000;
    s.login_ok = true;
    s.mode = "patrol";
    s.items = std::move(items);
    return s;
  }
  // Processes one capture and returns only when its patrol row has been announced, so a test can
  // query the database straight after.
  pa::PatrolResult classify(const pm::SnapshotPayload& s, std::optional<std::string> deep = {}) {
    auto r = pa::process_patrol_snapshot(*t.app, s, deep, "jd", "scheduled", kT - 1000, clock);
    std::unique_lock lock(m);
    ++expected_rows;
    // The condition compares counts, so an announcement that came before the wait is not missed.
    // After 10 seconds the wait gives up without failing, and the test's own checks then show what
    // is absent.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return recorded >= expected_rows; });
    return r;
  }
  // Gives the payload as raw text, so comparisons with it also fix the key order.
  std::vector<std::string> page_events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : t.backend->find("main")->events)
      if (e.event == name) out.push_back(e.payload_text);
    return out;
  }
  // Returns "none" when the query fails or finds no row, and "NULL" when the value is neither text
  // nor an integer.
  std::string scalar(const std::string& sql) {
    auto row = pool->query_one(sql);
    if (!row || !*row) return "none";
    const auto& v = (*row)->at(0);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return "NULL";
  }
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    for (const auto& n : server.received()) out.push_back(n.summary);
    return out;
  }

  quillmere::testing::PrivateBus bus;
  quillmere::testing::FakeNotificationServer server{bus.address()};
  quillmere::testing::TempHome home;
  quillmere::testing::TestApp t;
  std::shared_ptr<quillmere::db::Pool> pool;
  std::shared_ptr<pm::PriceMonitorState> state;
  FixedClock clock;
  std::vector<std::string> calls;
  std::optional<bool> visible = false;
  std::mutex m;
  std::condition_variable cv;
  // The listener and classify() both touch these counters while holding m.
  int recorded = 0, expected_rows = 0;
};

TEST_F(Classify, CaptchaKeepsTheItemsAndPromptsOnce) {
  auto s = snap({item("s1", 1000), item("s2", 2000)});
  s.captcha_detected = true;
  s.captcha_detail = pm::CaptchaDetail{json{{"selector", "#nc_1_wrapper"}, {"text", "请拖动"}}};
  ::testing::internal::CaptureStderr();
  auto r = classify(s);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[price-monitor] 拦截详情 platform=jd captchaDetected=true detail={\"selector\":\"#nc_1_wrapper\""));
  EXPECT_EQ(r.report.outcome, "needs_verification");
  // A blocked session still stores what was captured: the two items count in the report and reach
  // the database.
  EXPECT_EQ(r.report.item_count, 2u);
  EXPECT_EQ(r.report.message, "会话需要人工验证（拦截期间仍采到 2 件，已入库；来源：cart.jd.com）");
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::NeedsVerification);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM price_items"), "2");
  EXPECT_EQ(scalar("SELECT MIN(captured_at) FROM price_snapshots"), std::to_string(kT - 1000));  // the later start
  // The alert concerns the session and not a product, so its item id is empty and its price is
  // NULL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM price_alerts WHERE alert_type = 'session_invalid' AND user_id = 'local' "
                   "AND id LIKE '%-%' AND title = '京东会话需要人工验证' AND item_id = '' AND price_cents IS NULL"),
            "1");
  // The first block in a row pauses the platform for 60000 ms, one minute.
  EXPECT_EQ(state->backoff_until.with([](auto& b) { return b["jd"]; }), kT + 60000);
  // The window is shown before polling for the verification starts.
  EXPECT_THAT(calls, ElementsAre("show jd", "poll jd"));
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_THAT(notifications(), ElementsAre("价格监控：京东会话需要人工验证"));
  const auto done = page_events("price-monitor://patrol-done");
  ASSERT_EQ(done.size(), 1u);
  // Doubled braces are literal braces to fmt. The finish time and message are taken from the
  // report, so the event must agree with it.
  EXPECT_EQ(done[0], fmt::format(R"({{"platform":"jd","outcome":"needs_verification","itemCount":2,"trigger":"scheduled",)"
                                 R"("startedAt":{},"finishedAt":{},"message":"{}"}})",
                                 kT - 1000, r.report.finished_at, *r.report.message));
  EXPECT_EQ(scalar("SELECT outcome || '|' || item_count || '|' || trigger_type || '|' || user_id FROM price_patrols"),
            "needs_verification|2|scheduled|local");
}

// The debug copy of a capture is kept private in "price-debug"; a "price-debug" that is a link to a
// folder of the user's (holding a file under the copy's own name) is refused and nothing there changes.
TEST_F(Classify, DebugCopiesAreKeptOnlyInTheProgramsOwnFolder) {
  const auto dir = *t.app->data_dir() / "price-debug";
  auto s = snap({item("s1", 1000)});
  s.raw_sample = "[collector] sample";
  s.raw_urls = {"https://cart.jd.com/a", "https://cart.jd.com/b"};
  classify(s);
  EXPECT_EQ(quillmere::testing::LinkedFolder::read(dir / "last-cart-jd.json"), "[collector] sample");
  EXPECT_EQ(quillmere::testing::LinkedFolder::read(dir / "last-cart-jd.urls.txt"), "https://cart.jd.com/a\nhttps://cart.jd.com/b");
  // Read and write for the owner and nothing for group or others, mode 0600.
  EXPECT_EQ(std::filesystem::status(dir / "last-cart-jd.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // From here on "price-debug" leads into the user's folder. The same capture is sent again, so
  // the folder is the one thing that differs from the first run.
  quillmere::testing::LinkedFolder user(dir, home.root() / "user", {{"last-cart-jd.json", "the user's file"}});
  ::testing::internal::CaptureStderr();
  classify(s);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[price-monitor] 目录是符号链接，已拒绝并跳过"));
  EXPECT_EQ(user.listing(), user.before());
}

// A new copy replaces the old one whole, by name: a second name of another file standing where the
// copy goes is not written through, and no temporary stays behind.
TEST_F(Classify, ADebugCopyReplacesTheOldOneAndNeverWritesIntoIt) {
  const auto dir = *t.app->data_dir() / "price-debug";
  // Created by the test because the hard link must be there before the first capture is stored.
  std::filesystem::create_directories(dir);
  const auto other = home.root() / "other-file";
  std::ofstream(other, std::ios::binary) << "another file's bytes";
  // Both names now refer to one file. Opening the copy's name and writing would change the other
  // file too, while renaming a finished file over it replaces just this name.
  std::filesystem::create_hard_link(other, dir / "last-cart-jd.json");
  auto s = snap({item("s1", 1000)});
  s.raw_sample = "[collector] sample";
  classify(s);
  EXPECT_EQ(quillmere::testing::LinkedFolder::read(dir / "last-cart-jd.json"), "[collector] sample");
  EXPECT_EQ(quillmere::testing::LinkedFolder::read(other), "another file's bytes");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The list of addresses is written even when it is empty, so two files are expected; a leftover
  // temporary would be a third.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("last-cart-jd.json", "last-cart-jd.urls.txt"));
}

TEST_F(Classify, BackOffGrowsAndRepeatsAreQuiet) {
  auto s = snap();
  s.captcha_detected = true;
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 4; ++i) {
    classify(s);
    // Taken before the clock moves, so it is the length of the pause and not what is left of it.
    delays.push_back(state->backoff_until.with([](auto& b) { return b["jd"]; }) - clock.now);
    // The four captures fall at kT and one, two and three minutes later, all within ten minutes of
    // the first prompt.
    clock.now += 60000;
  }
  // One, five, fifteen and thirty minutes.
  EXPECT_THAT(delays, ElementsAre(60000, 300000, 900000, 1800000));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM price_alerts"), "1");
  // Polling starts again on each blocked capture, while the window is shown only with the first
  // prompt.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "poll jd"), 4);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show jd"), 1);
  // Ten minutes after the first prompt the same status prompts again; a login page always does.
  clock.now = kT + 600000;
  classify(s);
  // Changes the block from a captcha to a login page. It follows the previous prompt with no time
  // passed, yet still sends a notification of its own.
  s.captcha_detected = false;
  s.login_ok = false;
  auto r = classify(s);
  EXPECT_EQ(r.report.outcome, "logged_out");
  EXPECT_EQ(r.report.message, "会话停在登录页（来源：cart.jd.com）");
  ASSERT_TRUE(server.wait_for(3));
  EXPECT_THAT(notifications(), ElementsAre("价格监控：京东会话需要人工验证", "价格监控：京东会话需要人工验证",
                                           "价格监控：京东登录已过期"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM price_alerts"), "1");  // one per platform a day, whatever the status
}

TEST_F(Classify, PunishPageBacksOffThirtyMinutesAtOnce) {
  auto s = snap();
  s.captcha_detected = true;
  // This address has no host, so the message says the source is unknown.
  s.page_url = "about:blank";
  s.captcha_detail = pm::CaptchaDetail{json{{"text", "访问太频繁"}}};
  visible = true;
  auto r = classify(s);
  // 1800000 ms is thirty minutes, where the first captcha in the other tests gives one minute.
  EXPECT_EQ(state->backoff_until.with([](auto& b) { return b["jd"]; }), kT + 1800000);
  EXPECT_EQ(r.report.message, "会话需要人工验证（来源未知）");
  EXPECT_THAT(calls, ElementsAre("poll jd"));  // the visible window is not shown again
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_THAT(notifications(), ElementsAre("价格监控：京东限频中（自动重试已暂停）"));
}

TEST_F(Classify, CleanIncompleteCartClearsTheBackOff) {
  // State left by earlier blocks. A clean capture has to erase both entries, not reset them to
  // zero, which is why the checks below count keys.
  state->recovery_attempts.with([](auto& m) { m["jd"] = 3; });
  state->backoff_until.with([](auto& m) { m["jd"] = 1; });
  // An active item that is absent from the capture, which would normally suggest that it had left
  // the cart.
  pool->execute("INSERT INTO price_items (id, user_id, platform, sku_id, status) VALUES ('x', 'local', 'jd', 'gone', 'active')");
  auto s = snap({item("s1", 1000)});
  // Only page 1 of 3 was read, so the absent item may be on a page that was not fetched and has to
  // stay active.
  s.page_total = 3;
  s.page_fetched = 1;
  auto r = classify(s);
  EXPECT_EQ(r.report.outcome, "ok");
  EXPECT_EQ(r.report.item_count, 1u);
  EXPECT_EQ(r.report.message, "购物车分页未抓全（已抓 1/3 页），缺失商品本轮不判「购物车已移除」");
  EXPECT_EQ(scalar("SELECT status FROM price_items WHERE sku_id = 'gone'"), "active");
  EXPECT_EQ(state->recovery_attempts.with([](auto& m) { return m.count("jd"); }), 0u);
  EXPECT_EQ(state->backoff_until.with([](auto& m) { return m.count("jd"); }), 0u);
  EXPECT_THAT(page_events("price-monitor://session-changed"), ElementsAre(R"({"platform":"jd","status":"ok"})"));
  // A clean capture hides the session window and starts no polling.
  EXPECT_THAT(calls, ElementsAre("hide jd"));
  // The streak is stored as 0; its row is not removed.
  EXPECT_EQ(scalar("SELECT value FROM price_config WHERE key = 'parse_fail_streak:jd'"), "0");
}

TEST_F(Classify, ParseFailuresInARowSendTheHint) {
  // The first failure brings the streak to 1, which sends no hint yet.
  auto r = classify(snap());
  EXPECT_EQ(r.report.outcome, "parse_fail");
  EXPECT_EQ(r.report.message, "页面未解析出商品（来源：cart.jd.com）");
  EXPECT_TRUE(page_events("price-monitor://alert").empty());
  // The second failure in a row reaches the threshold and sends the hint to the page.
  classify(snap());
  EXPECT_THAT(page_events("price-monitor://alert"),
              ElementsAre(R"({"itemId":0,"alertType":"parse_fail","title":"价格监控：京东购物车页面解析失败",)"
                          R"("body":"已连续多次未解析出商品，可能是页面改版，请反馈问题。"})"));
  // A capture with an item resets the streak, so the next failure counts as 1 again and the number
  // of hints stays at one.
  classify(snap({item("s1", 100)}));
  classify(snap());
  EXPECT_EQ(page_events("price-monitor://alert").size(), 1u);
  EXPECT_EQ(scalar("SELECT value FROM price_config WHERE key = 'parse_fail_streak:jd'"), "1");
  auto deep = snap();
  // The deep path's own reason replaces the general message about the page.
  deep.deep_error = "未找到「去结算」入口";
  EXPECT_EQ(classify(deep).report.message, "未找到「去结算」入口");
}

TEST_F(Classify, DeepCheckTurnsTheCartSnapshotIntoCheckout) {
  // An ordinary patrol first, so that both items exist and the deep check has an item id to refer
  // to.
  classify(snap({item("s1", 5000), item("s2", 3000)}));
  const std::string id = scalar("SELECT id FROM price_items WHERE sku_id = 's1'");
  auto s = snap({item("s1", 4800)});
  // Deep captures can come without a name; an empty one must not overwrite the stored title.
  s.items[0].title = "";
  s.mode = "deep";
  s.payable_total_cents = 4700;
  s.promotions = {"满减", "券"};
  // Later than the patrol start, so it is stored unchanged, and it differs from the first patrol's
  // time, so the query below finds just this row.
  s.captured_at = kT + 100;
  auto r = classify(s, id);
  EXPECT_EQ(r.report.outcome, "ok");
  ASSERT_TRUE(r.deep);
  EXPECT_EQ(r.deep->item_price_cents, 4800);
  EXPECT_EQ(r.deep->payable_total_cents, 4700);
  // The deep capture is stored as a checkout price, with its promotions joined into one text.
  EXPECT_EQ(scalar("SELECT price_type || ':' || coupon_desc FROM price_snapshots WHERE captured_at = " +
                   std::to_string(kT + 100)),
            "checkout:满减；券");
  // The one checked item says nothing about the rest of the cart, and keeps its name.
  EXPECT_EQ(scalar("SELECT status FROM price_items WHERE sku_id = 's2'"), "active");
  EXPECT_EQ(scalar("SELECT title FROM price_items WHERE sku_id = 's1'"), "商品s1");

  // A price of 0 is treated as no price: the item is not counted and the deep result has no item
  // price. The payable total is empty because this capture does not set one.
  auto zero = snap({item("s1", 0)});
  zero.mode = "deep";
  r = classify(zero, id);
  EXPECT_EQ(r.report.item_count, 0u);
  EXPECT_FALSE(r.deep->item_price_cents);
  EXPECT_FALSE(r.deep->payable_total_cents);
}

}  // namespace
