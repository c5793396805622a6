// The embedded capture script: it is the source file byte for byte, and what it sends through the real page
// bridge, run together in JavaScriptCore on a stand-in page, is what the native side reads: the bridge's
// message reader, the session-window rule and the snapshot decoder accept it with the values the page held.
// The native side's probe script is read back the same way.
#include "price_monitor/capture_script.hpp"

#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/gtk/bridge.hpp"
#include "price_monitor/events.hpp"
#include "price_monitor/payload.hpp"
#include "price_monitor/session.hpp"

namespace bridge = quillmere::framework::gtk::bridge;
namespace pm = quillmere::price_monitor;

namespace {

TEST(CaptureScript, EmbeddedTextIsTheSourceFile) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/src/price_monitor/capture_script.js", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream file;
  file << in.rdbuf();
  const std::string_view text = pm::capture_script();
  EXPECT_EQ(text, file.str());
  // No NUL inside: WebKit takes the script as a C string.
  EXPECT_EQ(text.find('\0'), std::string_view::npos);
}

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr const char* kHref = "https://cart.jd.com/cart_index?x=1";

// A top-level shop page without layout: no elements, timers that never fire, WebKit's message handler
// recording each message text.
constexpr const char* kPage = R"JS(
var window = globalThis;
window.top = window;
window.location = { href: 'https://cart.jd.com/cart_index?x=1', hostname: 'cart.jd.com' };
window.name = '';
var raw = [];
window.webkit = { messageHandlers: { quillmere: { postMessage: function (text) {
  raw.push(text);
  return Promise.resolve('null');
} } } };
window.setInterval = function () { return 1; };
window.clearInterval = function () {};
window.setTimeout = function () { return 1; };
window.getComputedStyle = function () { return {}; };
window.document = {
  readyState: 'complete',
  body: { getBoundingClientRect: function () { return { width: 0, height: 0 }; }, innerText: '' },
  querySelector: function () { return null; },
  querySelectorAll: function () { return []; },
  addEventListener: function () {}
};
window.HTMLScriptElement = function () {};
Object.defineProperty(window.HTMLScriptElement.prototype, 'src', {
  get: function () { return this.s; }, set: function (v) { this.s = v; }, configurable: true
});
)JS";

class CaptureScriptEngine : public ::testing::Test {
 protected:
  void SetUp() override { context_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(context_); }

  void start(const std::string& task) {
    run(kPage);
    run("window.name = " + nlohmann::json(task).dump() + ";");
    run(bridge::script(kToken));
    run(std::string(pm::capture_script()));
  }

  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    JSCException* exception = jsc_context_get_exception(context_);
    if (exception != nullptr) {
      std::string text = jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
      g_object_unref(value);
      ADD_FAILURE() << "script failed: " << text;
      return {};
    }
    char* json = jsc_value_to_json(value, 0);
    std::string out = json != nullptr ? json : "undefined";
    g_free(json);
    g_object_unref(value);
    return out;
  }

  // The native reading of the page's message `index`: the call, checked as a session window checks it.
  bridge::Call message(int index) {
    const std::string text = nlohmann::json::parse(run("raw[" + std::to_string(index) + "]")).get<std::string>();
    auto call = bridge::read_message(text, kToken, bridge::message_origin(kHref));
    EXPECT_TRUE(call) << (call ? "" : call.error());
    if (!call) return {};
    EXPECT_LE(text.size(), bridge::kSessionMessageMax);
    const std::vector<std::string> page_events(std::begin(pm::kPageEvents), std::end(pm::kPageEvents));
    EXPECT_TRUE(bridge::check_session_call(*call, page_events));
    return *call;
  }

  JSCContext* context_ = nullptr;
};

TEST_F(CaptureScriptEngine, APatrolSnapshotReadsBackWithTheItemsAndCents) {
  start(R"({"patrolId":"patrol-1\"\\x","mode":"patrol"})");
  ASSERT_EQ(run("raw.length"), "1");
  auto page = message(0);
  EXPECT_EQ(page.args["event"], "price-monitor://page");
  auto event = pm::parse_page_event(page.args["payload"].dump());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->host, "cart.jd.com");
  EXPECT_EQ(event->is_top, true);

  // Cart data through JSONP (the one hook that needs no network here); a lone surrogate in a title.
  run(R"JS(
    window.cartCb = function () {};
    var s = new HTMLScriptElement();
    s.src = 'https://api.m.jd.com/cart?callback=cartCb';
    cartCb({ cart: { list: [
      { skuId: 100012345, name: ' 手机 \uD800 ', price: '¥1,299.00', couponPrice: '1,199', imgUrl: 'jfs/t1/a.jpg' },
      { skuId: '77', name: '定金商品', price: 50, depositPrice: 50 },
      { skuId: '77', name: '定金商品', price: 3999 }
    ] } });
    window.__qmPriceProbe.collectNow();
  )JS");
  ASSERT_EQ(run("raw.length"), "2");
  auto call = message(1);
  EXPECT_EQ(call.args["event"], "price-monitor://snapshot");
  auto snap = pm::parse_snapshot_payload(call.args["payload"].dump());
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->platform, "jd");
  EXPECT_EQ(snap->patrol_id, "patrol-1\"\\x");
  EXPECT_EQ(snap->is_top, true);
  EXPECT_EQ(snap->mode, "patrol");
  EXPECT_EQ(snap->stage, 1);
  EXPECT_EQ(snap->source, "api");
  EXPECT_TRUE(snap->login_ok);
  EXPECT_FALSE(snap->captcha_detected);
  EXPECT_EQ(snap->page_url, kHref);
  EXPECT_GT(snap->captured_at, 1'700'000'000'000);
  ASSERT_EQ(snap->items.size(), 2u);
  EXPECT_EQ(snap->items[0], (pm::CapturedItem{"100012345", "手机 \xEF\xBF\xBD", 129900, 119900, "页面券后价", false,
                                              "https://img10.360buyimg.com/n1/s200x200_jfs/t1/a.jpg"}));
  EXPECT_EQ(snap->items[1], (pm::CapturedItem{"77", "定金商品", 399900, std::nullopt, std::nullopt, false, std::nullopt}));
  ASSERT_TRUE(snap->raw_sample);
  EXPECT_TRUE(snap->raw_sample->starts_with("[collector] patrolId=patrol-1\"\\x mode=patrol href=")) << *snap->raw_sample;
  EXPECT_EQ(snap->raw_urls.size(), 1u);
}

// The native side's probe script: on a page without the capture script it still answers, as a page
// without the probe object.
TEST_F(CaptureScriptEngine, TheProbeScriptAnswersWithoutTheProbeObject) {
  run(kPage);
  run(bridge::script(kToken));
  run(quillmere::price_monitor::session::probe_script("tb", "verify-\"1"));
  ASSERT_EQ(run("raw.length"), "1");
  auto bare = pm::parse_snapshot_payload(message(0).args["payload"].dump());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->platform, "tb");
  EXPECT_EQ(bare->patrol_id, "verify-\"1");
  EXPECT_EQ(bare->mode, "probe");
  EXPECT_EQ(bare->source, "probe");
  EXPECT_EQ(bare->stage, 0);
  EXPECT_EQ(bare->is_top, std::nullopt);  // absent: routed as the top frame's
  EXPECT_FALSE(bare->probe_ready);
  EXPECT_FALSE(bare->login_ok);
  EXPECT_FALSE(bare->captcha_detected);
  EXPECT_EQ(bare->captcha_detail, std::nullopt);
  EXPECT_FALSE(bare->auth_success_hint);
  EXPECT_EQ(bare->page_url, kHref);
  EXPECT_TRUE(bare->items.empty());
}

TEST_F(CaptureScriptEngine, TheProbeScriptAsksTheCaptureScriptsProbeObject) {
  start("");
  run(quillmere::price_monitor::session::probe_script("jd", "verify-2"));
  ASSERT_EQ(run("raw.length"), "2");
  auto ready = pm::parse_snapshot_payload(message(1).args["payload"].dump());
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->patrol_id, "verify-2");
  EXPECT_TRUE(ready->probe_ready);
  EXPECT_TRUE(ready->login_ok);  // a cart host
  EXPECT_FALSE(ready->captcha_detected);
  EXPECT_EQ(ready->captcha_detail, std::nullopt);
  EXPECT_FALSE(ready->auth_success_hint);
}

TEST_F(CaptureScriptEngine, ASubFrameSendsNothing) {
  run(kPage);
  run("window.top = {};");
  run(bridge::script(kToken));
  run(std::string(pm::capture_script()));
  EXPECT_EQ(run("raw.length"), "0");
  EXPECT_EQ(run("typeof window.__qmPriceProbe"), "\"undefined\"");
}

}  // namespace
