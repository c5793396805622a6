// Page payload readers and the three page-event handlers: strict decoding (required keys, duplicates,
// widths, nulls), the safe host, routing of snapshots to waiters, session judgement from page loads
// and verification clearances.
#include "price_monitor/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/permissions.hpp"
#include "price_monitor/payload.hpp"
#include "price_monitor/shop_page.hpp"
#include "price_monitor/state.hpp"
#include "support/test_app.hpp"

namespace pm = quillmere::price_monitor;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// Feeds JSON texts to the payload reader and page events to the registered handlers, then checks
// results, waiters, session status and log lines. The base text built here ends with its closing
// brace, so whatever is added must begin with a comma; a key it already holds becomes a duplicate.
// The reader tests call the functions directly. The fixture tests go through the bridge: a waiter
// is registered first, the page's event is emitted, and the handler has finished by the time the
// emit returns, which is why zero-length waits suffice. The session side is replaced with a
// recorder of poll requests.
std::string snapshot(const std::string& extra = "") {
  return R"({"platform":"jd","pageUrl":"https://cart.jd.com/x","capturedAt":1700000000000)" + extra + "}";
}

// Three keys are enough for a record. The other fields checked here fall back to empty, zero or
// false, so callers can't tell an absent `stage` from an explicit 0.
TEST(SnapshotPayload, DefaultsOfAMinimalPayload) {
  auto p = pm::parse_snapshot_payload(snapshot());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->platform, "jd");
  EXPECT_EQ(p->captured_at, 1700000000000);
  EXPECT_FALSE(p->patrol_id);
  EXPECT_FALSE(p->is_top);
  EXPECT_EQ(p->mode, "");
  EXPECT_EQ(p->stage, 0);
  EXPECT_FALSE(p->login_ok);
  EXPECT_TRUE(p->items.empty());
  EXPECT_EQ(p->page_total, 0u);
}

// Items arrive either as objects or as positional arrays, and both forms may be mixed in one list.
// In the array form the place alone gives the meaning, so the order of the fields in CapturedItem
// is part of the wire format and must not be shuffled.
TEST(SnapshotPayload, ItemsInObjectAndArrayForm) {
  auto p = pm::parse_snapshot_payload(snapshot(
      R"(,"items":[{"skuId":"s1","title":"T","priceCents":1990,"couponPriceCents":null,"imageUrl":"i","extra":1},)"
      R"(["s2","U",500,450,"券",true,null]],"isTop":null,"pageTotal":4294967295,"payableTotalCents":-5,"promotions":["a"],)"
      R"("captchaDetail":{"selector":"#nc_1_wrapper","text":"x"},"unknown":{"deep":[1,2]})"));
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->items.size(), 2u);
  // The unknown key `extra` is ignored, a null coupon price reads as no value, and the absent flag
  // reads as false.
  EXPECT_EQ(p->items[0], (pm::CapturedItem{"s1", "T", 1990, std::nullopt, std::nullopt, false, "i"}));
  EXPECT_EQ(p->items[1], (pm::CapturedItem{"s2", "U", 500, 450, "券", true, std::nullopt}));
  // Here null counts as absent for `isTop`, unlike `loginOk`, where the refusal table below
  // expects null to be an error.
  EXPECT_FALSE(p->is_top);
  // The largest unsigned 32-bit value still fits; the refusal table tries the next one,
  // 4294967296.
  EXPECT_EQ(p->page_total, 4294967295u);
  // Totals are signed, so a negative amount passes the reader unchanged.
  EXPECT_EQ(p->payable_total_cents, -5);
  EXPECT_EQ(p->captcha_detail->selector(), "#nc_1_wrapper");
}

// Each text breaks one rule, and the error must contain the given fragment. Numbers are strict by
// form as well as by range: 1.0 and 1e3 are refused for `capturedAt` although both are whole, and
// 2147483648 is one past the 32-bit signed limit for `stage`. In an array item the title may be
// left out but the price may not, so ["s"] is reported as lacking `priceCents`, and an eighth
// element is refused rather than ignored.
TEST(SnapshotPayload, RefusesWhatIsNotTheRecord) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"pageUrl":"u","capturedAt":1})", "missing field `platform`"},
      {R"({"platform":"jd","capturedAt":1})", "missing field `pageUrl`"},
      {R"({"platform":"jd","pageUrl":"u"})", "missing field `capturedAt`"},
      {snapshot(R"(,"platform":"tb")"), "duplicate field `platform`"},
      {snapshot(R"(,"items":[{"skuId":"a","skuId":"b","priceCents":1}])"), "duplicate field `skuId`"},
      {snapshot(R"(,"loginOk":null)"), "invalid type: null, expected a boolean"},
      {R"({"platform":null,"pageUrl":"u","capturedAt":1})", "expected a string"},
      {snapshot(R"(,"capturedAt2":1,"stage":1.5)"), "expected i32"},
      {R"({"platform":"jd","pageUrl":"u","capturedAt":1.0})", "floating point"},
      {R"({"platform":"jd","pageUrl":"u","capturedAt":1e3})", "floating point"},
      {snapshot(R"(,"stage":2147483648)"), "expected i32"},
      {snapshot(R"(,"pageFetched":-1)"), "expected u32"},
      {snapshot(R"(,"pageTotal":4294967296)"), "expected u32"},
      {R"({"platform":"jd","pageUrl":"u","capturedAt":9223372036854775808})", "expected i64"},
      {snapshot(R"(,"items":[{"title":"t","priceCents":1}])"), "missing field `skuId`"},
      {snapshot(R"(,"items":[{"skuId":"s"}])"), "missing field `priceCents`"},
      {snapshot(R"(,"items":[["s"]])"), "missing field `priceCents`"},
      {snapshot(R"(,"items":[["s","t",1,null,null,false,null,"eighth"]])"), "expected struct CapturedItem with 7"},
      {snapshot(R"(,"promotions":["a",1])"), "expected a string"},
      {snapshot(R"(,"rawUrls":null)"), "expected a sequence"},
      {snapshot(R"(,"captchaDetail":"x")"), "expected struct CaptchaDetail"},
      {snapshot() + " x", "trailing characters"},
      {"[1]", "expected struct SnapshotPayload"},
      {"", "EOF"},
      {snapshot(",\"mode\":\"\xff\""), "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto p = pm::parse_snapshot_payload(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_THAT(p.error(), HasSubstr(c.error)) << c.text;
  }
  // Whitespace after the closing brace is accepted, whereas the " x" case in the table is trailing
  // data and fails.
  EXPECT_TRUE(pm::parse_snapshot_payload(snapshot() + " \r\n\t"));
}

TEST(SnapshotPayload, SizeAndItemCaps) {
  // The filler alone is as long as the whole allowance, so the keys around it push the text over
  // the cap.
  std::string big = snapshot(R"(,"rawSample":")" + std::string(pm::kMaxPayloadBytes, 'a') + "\"");
  EXPECT_THAT(pm::parse_snapshot_payload(big).error(), HasSubstr("larger than"));
  std::string items = ",\"items\":[";
  // The loop runs to kMaxItems inclusive, giving exactly one item too many. The null title is
  // valid, so the count is the only thing left to refuse.
  for (std::size_t i = 0; i <= pm::kMaxItems; ++i) items += (i ? "," : "") + std::string(R"(["s",null,1])");
  EXPECT_THAT(pm::parse_snapshot_payload(snapshot(items + "]")).error(), HasSubstr("more than 2000"));
}

// User name, password, port, path, query and fragment must not survive, because the result goes
// into log lines. Letters are lowered and the brackets of an IPv6 address stay. A URL that isn't
// http or https, or that doesn't parse, yields no host.
TEST(SafePageHost, HostAlone) {
  // The last two rows fix the length limit: 70 letters are cut to 64 plus an ellipsis, while
  // exactly 64 are returned untouched and without the mark.
  const struct {
    std::string url;
    std::optional<std::string> host;
  } cases[] = {
      {"HTTPS://User:Pw@Cart.JD.com:8443/a/b?q=1#f", "cart.jd.com"},
      {"http://[2001:DB8::1]:8080/x", "[2001:db8::1]"},
      {"http://127.0.0.1:5173/cart.html", "127.0.0.1"},
      {"about:blank", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"ftp://a.example/", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://" + std::string(70, 'a') + "/", std::string(64, 'a') + "\u2026"},
      {"https://" + std::string(64, 'b') + "/", std::string(64, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::safe_page_host(c.url), c.host) << c.url;
}

TEST(PlatformCodes, HostsAndNames) {
  EXPECT_EQ(pm::platform_for_host("cart.taobao.com"), "tb");
  EXPECT_EQ(pm::platform_for_host("detail.tmall.com"), "tb");
  EXPECT_EQ(pm::platform_for_host("cart.jd.com"), "jd");
  // A host that isn't one of the tb shops maps to jd here, so a local test page served from the
  // loopback address is treated as a jd page.
  EXPECT_EQ(pm::platform_for_host("127.0.0.1"), "jd");
  EXPECT_EQ(pm::platform_name("tb"), "淘宝");
  // The display name falls back to jd's in the same way. An unknown code therefore can't be
  // recognised by its name and has to be checked before this call.
  EXPECT_EQ(pm::platform_name("pdd"), "京东");
  EXPECT_EQ(pm::status_text(pm::SessionStatus::NeedsVerification), "needs_verification");
}

class PageEvents : public ::testing::Test {
 protected:
  // The state is managed before the listeners are registered, and the recording session side is
  // put in last, so that it replaces whatever was there when the first event arrives.
  void SetUp() override {
    t = quillmere::testing::make_test_app();
    // A failed ASSERT leaves SetUp at once, which keeps the lines below from dereferencing a null
    // app.
    ASSERT_TRUE(t.app);
    quillmere::config::permissions::install(*t.app);
    t.app->manage(std::make_shared<pm::PriceMonitorState>());
    state = t.app->state<pm::PriceMonitorState>();
    pm::register_page_listeners(*t.app);
    // Keeps the session-changed payloads in order of arrival, so tests can check both how many
    // were sent and what each said.
    t.app->listen(std::string(pm::kSessionChangedEvent), [this](const json& p) { changed.push_back(p); });
    auto side = pm::patrol::default_session_side();
    // Only this one callback is swapped; the rest of the default side stays. A poll request
    // becomes an entry in `polls`, and no polling is started.
    side.start_verification_poll = [this](const auto&, const std::string& platform) { polls.push_back(platform); };
    pm::patrol::set_session_side(*t.app, side);
  }

  // A waiter as a patrol registers it.
  pm::SnapshotReceiver wait(const std::string& id, const std::string& platform) {
    // The two ends part here: the sender goes into the shared waiter map, where the event handler
    // finds it, and the receiver goes back to the test. Registering the same id again would
    // replace the earlier sender.
    auto [sender, receiver] = quillmere::framework::OneShot<pm::SnapshotPayload>::make();
    state->waiters.with([&](auto& w) {
      w[id] = pm::SnapshotWaiter{platform, std::make_shared<pm::SnapshotSender>(std::move(sender))};
    });
    return std::move(receiver);
  }
  // Delivery removes a waiter from the map, so the count tells a delivered snapshot from a dropped
  // one without touching the receivers.
  std::size_t waiting() {
    return state->waiters.with([](auto& w) { return w.size(); });
  }
  // The page of `platform`'s session window reports (a payload sent as JSON text).
  void emit(std::string_view event, const std::string& text, std::string_view platform = "jd") {
    // `json(text)` makes a JSON string holding the text and doesn't parse it, so the handler
    // itself has to decode it. That is what lets malformed or duplicated keys reach the strict
    // reader.
    auto sent = quillmere::testing::emit_from_shop(*t.backend, platform, event, json(text));
    // This shows that the bridge took the event, not that the handler accepted the payload;
    // refused payloads also pass this check.
    EXPECT_TRUE(sent) << sent.error();
  }

  // Declared before the app so that it is built first and, as members are destroyed in reverse
  // order, goes away after it.
  quillmere::testing::TempHome home;
  quillmere::testing::TestApp t;
  std::shared_ptr<pm::PriceMonitorState> state;
  std::vector<json> changed;
  std::vector<std::string> polls;
};

TEST_F(PageEvents, SnapshotReachesTheWaiterOfItsPatrolIdOnce) {
  auto rx = wait("patrol-1-1", "jd");
  auto other = wait("probe-1-2", "jd");
  emit(pm::kSnapshotEvent, snapshot(R"(,"patrolId":"patrol-1-1","mode":"patrol")"));
  auto got = rx.wait_for(0ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->patrol_id, "patrol-1-1");
  // Only the addressed waiter is gone. The probe's waiter has the same platform and must not be
  // served by a snapshot that carries another id.
  EXPECT_EQ(waiting(), 1u);
  // The probe answer carries no isTop and is routed as top-level.
  emit(pm::kSnapshotEvent, snapshot(R"(,"patrolId":"probe-1-2","mode":"probe")"));
  EXPECT_TRUE(other.wait_for(0ms));
  EXPECT_EQ(waiting(), 0u);
}

// Without an id the platform is the only clue, so delivery needs a single candidate. With two
// waiters a guess could hand one patrol the other's page, so neither gets it.
TEST_F(PageEvents, SnapshotWithoutIdNeedsExactlyOneWaiterOfItsPlatform) {
  // Left without its closing brace, so that each emit can add fields or just close the object.
  const std::string tb = R"({"platform":"tb","pageUrl":"https://cart.taobao.com/","capturedAt":1)";
  {
    auto rx = wait("a", "tb");
    emit(pm::kSnapshotEvent, tb + R"(,"mode":"probe"})", "tb");
    // A probe answer without an id is not matched by platform, so the waiter is still there.
    EXPECT_EQ(waiting(), 1u);
    emit(pm::kSnapshotEvent, tb + "}", "tb");  // no mode: empty text, not "probe"
    EXPECT_TRUE(rx.wait_for(0ms));
  }
  auto a = wait("a", "tb");
  auto b = wait("b", "tb");
  emit(pm::kSnapshotEvent, tb + "}", "tb");
  EXPECT_EQ(waiting(), 2u);
  state->waiters.with([](auto& w) { w.clear(); });
  auto jd = wait("c", "jd");
  // One waiter exists but belongs to jd, so a tb snapshot leaves it alone.
  emit(pm::kSnapshotEvent, tb + "}", "tb");
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(PageEvents, DroppedSnapshotsAndTheirLogLines) {
  auto rx = wait("p", "jd");
  ::testing::internal::CaptureStderr();
  // Snapshots from embedded frames are dropped even when the id matches. Otherwise a frame could
  // use up the waiter before the real page answers.
  emit(pm::kSnapshotEvent, snapshot(R"(,"patrolId":"p","isTop":false,"mode":"deep")"));
  emit(pm::kSnapshotEvent, snapshot(R"(,"isTop":false,"mode":"other")"));
  // The platform code is unknown, so the snapshot is dropped although its id matches; the last
  // check requires that the code does not show up in the log.
  emit(pm::kSnapshotEvent, R"({"platform":"pdd","pageUrl":"u","capturedAt":1,"patrolId":"p"})");
  // The base text already has `capturedAt`, so this is a second one. The duplicate is what gets
  // reported, not the fractional value.
  emit(pm::kSnapshotEvent, snapshot(R"(,"patrolId":"p","capturedAt":1.5)"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waiting(), 1u);
  EXPECT_THAT(err, HasSubstr("[price-monitor] 丢弃非顶层快照: platform=jd mode=deep patrolId=有 host=cart.jd.com\n"));
  // A mode outside the known ones is logged as a question mark, so page text isn't copied into the
  // log. The id is reported only as present or absent, not by value.
  EXPECT_THAT(err, HasSubstr("[price-monitor] 丢弃非顶层快照: platform=jd mode=? patrolId=无 host=cart.jd.com\n"));
  EXPECT_THAT(err, HasSubstr("[price-monitor] snapshot 载荷解析失败: duplicate field `capturedAt`"));
  EXPECT_EQ(err.find("pdd"), std::string::npos);
}

// A payload may also arrive as a JSON object instead of a string with JSON text in it; both ways
// lead to the same waiter.
TEST_F(PageEvents, ObjectPayloadsAreReadToo) {
  auto rx = wait("p", "jd");
  (void)quillmere::testing::emit_from_shop(*t.backend, "jd", pm::kSnapshotEvent,
                                           json::parse(snapshot(R"(,"patrolId":"p")")));
  EXPECT_TRUE(rx.wait_for(0ms));
}

TEST_F(PageEvents, PageLoadsJudgeTheSession) {
  auto [sender, receiver] = quillmere::framework::OneShot<std::string>::make();
  // Stands in for a login watch on jd. It must stay silent through the login page below and be
  // answered by the first page that shows a logged-in host.
  state->login_waiter.with([&](auto& slot) { slot.push_back({1, "jd", std::move(sender)}); });

  emit(pm::kPageEvent, R"({"pageUrl":"https://passport.jd.com/","host":"passport.jd.com","isTop":true})");
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::LoggedOut);
  emit(pm::kPageEvent, R"({"host":"login.taobao.com"})", "tb");
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::LoggedOut);
  // Landing on a login page sets the status but starts no polling; that waits for a page which
  // suggests the login is over.
  EXPECT_TRUE(polls.empty());

  // Logged in after a block: the login watch hears the host, polling starts, the status stays.
  emit(pm::kPageEvent, R"({"host":"cart.jd.com","patrolId":null})");
  EXPECT_EQ(receiver.wait_for(0ms), "cart.jd.com");
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::LoggedOut);
  EXPECT_EQ(polls, (std::vector<std::string>{"jd"}));
  emit(pm::kPageEvent, R"({"host":"cart.taobao.com"})", "tb");
  // Set by hand, since a page load by itself doesn't lift the block. The next load then shows that
  // an Ok session stays Ok.
  state->set_status("tb", pm::SessionStatus::Ok);
  emit(pm::kPageEvent, R"({"host":"buy.tmall.com"})", "tb");
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::Ok);
  // An embedded frame, a host of the wrong type and a text that isn't JSON are each ignored and
  // add nothing to `changed`.
  emit(pm::kPageEvent, R"({"host":"www.jd.com","isTop":false})");
  emit(pm::kPageEvent, R"({"host":5})");
  emit(pm::kPageEvent, "not json");

  // Two logouts and three logged-in pages. The last page is reported although the session was
  // already Ok, so listeners must expect repeated events with the same value.
  ASSERT_EQ(changed.size(), 5u);
  EXPECT_EQ(changed[0], (json{{"platform", "jd"}, {"loggedIn", false}}));
  EXPECT_EQ(changed[1], (json{{"platform", "tb"}, {"loggedIn", false}}));
  EXPECT_EQ(changed[2], (json{{"platform", "jd"}, {"loggedIn", true}}));
  EXPECT_EQ(changed[4], (json{{"platform", "tb"}, {"loggedIn", true}}));
}

// Of five cleared events only the third starts a poll. The first finds an unknown status, the
// second an Ok one, the fourth names a platform that isn't served although it is marked as
// blocked, and the fifth fails on its duplicate key.
TEST_F(PageEvents, CaptchaClearedStartsPollingOnlyWhenBlocked) {
  const std::string jd_page = R"(,"pageUrl":"https://cart.jd.com/cart_index"})";
  emit(pm::kCaptchaClearedEvent, R"({"platform":"jd")" + jd_page);  // unknown
  state->set_status("tb", pm::SessionStatus::Ok);
  emit(pm::kCaptchaClearedEvent, R"({"platform":"tb","pageUrl":"https://cart.taobao.com/"})", "tb");
  state->set_status("jd", pm::SessionStatus::NeedsVerification);
  emit(pm::kCaptchaClearedEvent, R"({"platform":"jd")" + jd_page);
  state->set_status("pdd", pm::SessionStatus::NeedsVerification);
  emit(pm::kCaptchaClearedEvent, R"({"platform":"pdd")" + jd_page);
  emit(pm::kCaptchaClearedEvent, R"({"platform":"jd","platform":"jd")" + jd_page);
  EXPECT_EQ(polls, (std::vector<std::string>{"jd"}));
}

TEST_F(PageEvents, DefaultVerificationStartRaisesTheGeneration) {
  // Puts the default side back in place of the recorder, because the generation counter is raised
  // by the default callback.
  pm::patrol::set_session_side(*t.app, pm::patrol::default_session_side());
  state->set_status("jd", pm::SessionStatus::LoggedOut);
  const std::string cleared = R"({"platform":"jd","pageUrl":"https://cart.jd.com/"})";
  emit(pm::kCaptchaClearedEvent, cleared);
  emit(pm::kCaptchaClearedEvent, cleared);
  // Two clearances give generation 2: a second start isn't merged with the first but raises the
  // number again. LoggedOut counts as blocked here, just as NeedsVerification does.
  EXPECT_EQ(state->verification_generation.with([](auto& m) { return m["jd"]; }), 2u);
}

// A shop's window speaks for its own shop only: a snapshot or page naming the other shop, a page of
// another shop's host, the main window and the program itself are refused, logged, and change nothing.
TEST_F(PageEvents, OnlyTheShopsOwnWindowSpeaksForIt) {
  auto tb_patrol = wait("patrol-tb", "tb");
  auto jd_patrol = wait("patrol-jd", "jd");
  state->set_status("tb", pm::SessionStatus::Ok);
  state->set_status("jd", pm::SessionStatus::Ok);
  const std::string tb_cart =
      R"({"platform":"tb","pageUrl":"https://cart.taobao.com/","capturedAt":1,"patrolId":"patrol-tb","mode":"patrol"})";
  // The platform agrees with the sending window but the page address belongs to the other shop, so
  // checking the platform field alone would let this through.
  const std::string jd_on_tb =
      R"({"platform":"jd","pageUrl":"https://cart.taobao.com/","capturedAt":1,"patrolId":"patrol-jd"})";
  const struct {
    std::string_view event;
    std::string payload;
    std::string_view platform;  // whose window's page URL the bridge reports
    std::string window;
    // A fragment of the expected log line. The host shows as a question mark when the address is
    // missing, empty or has no usable host.
    std::string log;
  } forged[] = {
      {pm::kSnapshotEvent, tb_cart, "jd", "price-session-jd",
       "event=price-monitor://snapshot window=price-session-jd platform=tb host=cart.taobao.com"},
      {pm::kSnapshotEvent, jd_on_tb, "jd", "price-session-jd",
       "event=price-monitor://snapshot window=price-session-jd platform=jd host=cart.taobao.com"},
      {pm::kSnapshotEvent, R"({"platform":"jd","pageUrl":"about:blank","capturedAt":1,"patrolId":"patrol-jd"})", "jd",
       "price-session-jd", "platform=jd host=?"},
      {pm::kSnapshotEvent, snapshot(R"(,"patrolId":"patrol-jd")"), "tb", "price-session-tb",
       "window=price-session-tb platform=jd host=cart.jd.com"},
      {pm::kPageEvent, R"({"host":"login.taobao.com","isTop":true})", "jd", "price-session-jd",
       "event=price-monitor://page window=price-session-jd platform=tb host=login.taobao.com"},
      {pm::kPageEvent, R"({"host":""})", "jd", "price-session-jd", "platform=jd host=?"},
      {pm::kCaptchaClearedEvent, R"({"platform":"tb","pageUrl":"https://cart.taobao.com/"})", "jd",
       "price-session-jd", "event=price-monitor://captcha-cleared window=price-session-jd platform=tb"},
      {pm::kCaptchaClearedEvent, R"({"platform":"jd"})", "jd", "price-session-jd", "platform=jd host=?"},
  };
  // With jd blocked, an accepted clearance would start a poll. Without this line the empty `polls`
  // below would prove nothing for the clearance rows.
  state->set_status("jd", pm::SessionStatus::NeedsVerification);
  for (const auto& f : forged) {
    ::testing::internal::CaptureStderr();
    auto sent = quillmere::testing::emit_from_shop(*t.backend, f.platform, f.event, json(f.payload), f.window);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The sender is told of success even when the event is refused; the refusal shows only in the
    // log.
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_THAT(err, HasSubstr("[price-monitor] 拒绝跨平台页面事件: ")) << f.payload;
    EXPECT_THAT(err, HasSubstr(f.log)) << f.payload;
  }
  // Our own content may emit any event, and the program itself too; neither is a shop's page.
  ::testing::internal::CaptureStderr();
  auto from_main = t.backend->call("main", "plugin:event|emit",
                                   {{"event", pm::kSnapshotEvent}, {"payload", snapshot(R"(,"patrolId":"patrol-jd")")}},
                                   "quillmere://localhost/index.html");
  (void)t.app->emit(pm::kPageEvent, json(R"({"host":"login.taobao.com"})"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(from_main) << from_main.error();
  EXPECT_THAT(err, HasSubstr("window=main platform=jd host=cart.jd.com"));
  EXPECT_THAT(err, HasSubstr("window=? platform=tb host=login.taobao.com"));

  // Both waiters, both statuses, the load counter and both recorders must be as they were before
  // the forged events.
  EXPECT_EQ(waiting(), 2u);
  EXPECT_FALSE(tb_patrol.wait_for(0ms));
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::Ok);
  EXPECT_EQ(state->status_of("jd"), pm::SessionStatus::NeedsVerification);
  EXPECT_EQ(state->page_loads.load(), 0u);
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(polls.empty());

  // Each window's own reports still count.
  emit(pm::kSnapshotEvent, tb_cart, "tb");
  EXPECT_TRUE(tb_patrol.wait_for(0ms));
  emit(pm::kSnapshotEvent, snapshot(R"(,"patrolId":"patrol-jd")"));
  EXPECT_TRUE(jd_patrol.wait_for(0ms));
  emit(pm::kCaptchaClearedEvent, R"({"platform":"jd","pageUrl":"https://cart.jd.com/"})");
  EXPECT_EQ(polls, (std::vector<std::string>{"jd"}));
  emit(pm::kPageEvent, R"({"host":"login.taobao.com"})", "tb");
  EXPECT_EQ(state->status_of("tb"), pm::SessionStatus::LoggedOut);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (json{{"platform", "tb"}, {"loggedIn", false}}));
}

}  // namespace
