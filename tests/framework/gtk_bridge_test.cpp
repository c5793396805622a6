// The page bridge run in a real JavaScript engine (JavaScriptCore, no display needed) against a stand-in of
// WebKit's message handler, and the native side's reading of its messages.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/gtk/bridge.hpp"

namespace quillmere::framework::gtk {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A global that looks like a top-level page: `window`, its location and WebKit's handler, whose
// postMessage records each message (as sent, and its token, address and call taken apart) and leaves
// its promise for the test to settle.
constexpr const char* kPage = R"JS(
var window = globalThis;
window.top = window;
window.location = { href: 'quillmere://localhost/index.html?window=main' };
var raw = [];
var sent = [];
var settle = [];
window.webkit = { messageHandlers: { quillmere: { postMessage: function (text) {
  raw.push(text);
  var lines = text.split('\n');
  var call = JSON.parse(lines.slice(2).join('\n'));
  sent.push({ token: lines[0], href: lines[1], cmd: call[0], args: call[1] });
  return new Promise(function (resolve, reject) { settle.push({ resolve: resolve, reject: reject }); });
} } } };
var seen = [];
var outcome = [];
)JS";

class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    run(kPage);
    run(bridge::script(kToken));
  }
  void TearDown() override { g_object_unref(context_); }

  // Evaluates `code`; answers JSON.stringify of its value. Pending promise jobs run before the next call.
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    JSCException* exception = jsc_context_get_exception(context_);
    if (exception != nullptr) {
      std::string text = jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
      g_object_unref(value);
      ADD_FAILURE() << "script failed: " << text << "\n" << code;
      return {};
    }
    char* json = jsc_value_to_json(value, 0);
    std::string out = json != nullptr ? json : "undefined";
    g_free(json);
    g_object_unref(value);
    return out;
  }

  JSCContext* context_ = nullptr;
};

TEST_F(BridgeScript, DefinesAFrozenObjectThePageCannotReplace) {
  EXPECT_EQ(run("Object.keys(__QUILLMERE__).sort()"), R"(["emit","invoke","listen"])");
  EXPECT_EQ(run("Object.isFrozen(__QUILLMERE__)"), "true");
  run("var before = __QUILLMERE__; window.__QUILLMERE__ = null; __QUILLMERE__.invoke = null;");
  EXPECT_EQ(run("__QUILLMERE__ === before && typeof __QUILLMERE__.invoke"), R"("function")");
  // Running the script again (a second injection) keeps the first bridge.
  run(bridge::script("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(run("__QUILLMERE__ === before"), "true");
}

TEST(BridgeScriptFrames, DefinesNothingInAFrame) {
  JSCContext* context = jsc_context_new();
  std::string page = std::string(kPage) + "window.top = {};";
  g_object_unref(jsc_context_evaluate(context, page.c_str(), -1));
  std::string script = bridge::script(kToken);
  g_object_unref(jsc_context_evaluate(context, script.c_str(), -1));
  JSCValue* defined = jsc_context_evaluate(context, "typeof __QUILLMERE__", -1);
  char* text = jsc_value_to_string(defined);
  EXPECT_STREQ(text, "undefined");
  g_free(text);
  g_object_unref(defined);
  g_object_unref(context);
}

TEST_F(BridgeScript, InvokeSendsTheCallAndSettlesWithTheAnswer) {
  run("__QUILLMERE__.invoke('get_thing', { id: 7 }).then(function (v) { outcome.push(['ok', v]); },"
      " function (e) { outcome.push(['err', e]); });"
      "__QUILLMERE__.invoke('no_args').catch(function (e) { outcome.push(['err', e]); });"
      "__QUILLMERE__.invoke('null_answer').then(function (v) { outcome.push(['ok', v]); });");
  EXPECT_EQ(run("sent"),
            std::string(R"([{"token":")") + kToken +
                R"(","href":"quillmere://localhost/index.html?window=main","cmd":"get_thing","args":{"id":7}},)"
                R"({"token":")" + kToken +
                R"(","href":"quillmere://localhost/index.html?window=main","cmd":"no_args","args":{}},)"
                R"({"token":")" + kToken +
                R"(","href":"quillmere://localhost/index.html?window=main","cmd":"null_answer","args":{}}])");
  // WebKit resolves with the reply value (our JSON text) and rejects with an error whose message is the
  // native error text; the page sees the parsed value and the bare text.
  run("settle[0].resolve('{\"name\":\"羽澜\",\"n\":[1,2]}');"
      "settle[1].reject(new Error('command no_args not found'));"
      "settle[2].resolve('null');");
  EXPECT_EQ(run("outcome"), R"([["ok",{"name":"羽澜","n":[1,2]}],["err","command no_args not found"],["ok",null]])");
}

// What the page sends is what the native side reads: the call and its arguments arrive unchanged, line
// breaks and all.
TEST_F(BridgeScript, TheNativeSideReadsWhatThePageSends) {
  run("__QUILLMERE__.invoke('save_note', { text: '羽\\n\\u2028\"}', n: [1.5, -2, 9007199254740991], "
      "o: { deep: [null, true] } }); __QUILLMERE__.invoke('bare'); __QUILLMERE__.invoke('nothing', null);");
  const std::string origin = bridge::message_origin("quillmere://localhost/index.html?window=main");
  auto read = [&](int i) {
    std::string text = run("raw[" + std::to_string(i) + "]");
    return bridge::read_message(nlohmann::json::parse(text).get<std::string>(), kToken, origin);
  };
  auto call = read(0);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "save_note");
  EXPECT_EQ(call->args, nlohmann::json::parse(R"({"text":"羽\n\u2028\"}","n":[1.5,-2,9007199254740991],)"
                                              R"("o":{"deep":[null,true]}})"));
  EXPECT_TRUE(call->args["n"][2].is_number_unsigned() && call->args["n"][1].is_number_integer());
  for (int i : {1, 2}) {
    auto plain = read(i);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->args, nlohmann::json::object());
  }
}

TEST_F(BridgeScript, InvokeRejectsArgumentsThatAreNotJson) {
  run("var cyclic = {}; cyclic.self = cyclic;"
      "__QUILLMERE__.invoke('x', cyclic).catch(function (e) { outcome.push(typeof e); });");
  EXPECT_EQ(run("[sent.length, outcome]"), R"([0,["string"]])");
}

TEST_F(BridgeScript, ListenDeliversOnlyItsEventWithTheRightTokenUntilUnlistened) {
  run("var unlisten; __QUILLMERE__.listen('task:done', function (e) { seen.push(e); })"
      ".then(function (u) { unlisten = u; });");
  EXPECT_EQ(run("[sent[0].cmd, sent[0].args.event, typeof sent[0].args.handler]"),
            R"(["plugin:event|listen","task:done","number"])");
  run("settle[0].resolve(String(sent[0].args.handler));");
  EXPECT_EQ(run("typeof unlisten"), R"("function")");

  std::string deliver = bridge::event_script(kToken, "task:done", R"({"id":1})");
  run(deliver);
  run(bridge::event_script(kToken, "other", R"({"id":2})"));
  run(bridge::event_script("ffffffffffffffffffffffffffffffff", "task:done", R"({"id":3})"));
  // The page cannot feed its own listeners through the dispatcher without the token.
  run("__QUILLMERE_DISPATCH__('', 'task:done', '{\"id\":4}');");
  EXPECT_EQ(run("seen"), R"([{"event":"task:done","payload":{"id":1}}])");

  run("unlisten();");
  EXPECT_EQ(run("[sent[1].cmd, sent[1].args.event]"), R"(["plugin:event|unlisten","task:done"])");
  run(deliver);
  EXPECT_EQ(run("seen.length"), "1");
  // A second unlisten sends nothing.
  run("unlisten();");
  EXPECT_EQ(run("sent.length"), "2");
}

TEST_F(BridgeScript, AFailedListenLeavesNoListener) {
  run("__QUILLMERE__.listen('x', function (e) { seen.push(e); }).catch(function (e) { outcome.push(e); });");
  run("settle[0].reject(new Error('Command plugin:event|listen not allowed by ACL'));");
  run(bridge::event_script(kToken, "x", "1"));
  EXPECT_EQ(run("[outcome, seen]"), R"([["Command plugin:event|listen not allowed by ACL"],[]])");
  run("__QUILLMERE__.listen('x', 'not a function').catch(function (e) { outcome.push(e); });");
  EXPECT_EQ(run("[sent.length, outcome.length]"), "[1,2]");
}

TEST_F(BridgeScript, EmitSendsTheEventAndItsPayload) {
  run("__QUILLMERE__.emit('price-monitor://alert', { a: 1 }); __QUILLMERE__.emit('bare');");
  EXPECT_EQ(run("sent.map(function (m) { return [m.cmd, m.args]; })"),
            R"([["plugin:event|emit",{"event":"price-monitor://alert","payload":{"a":1}}],)"
            R"(["plugin:event|emit",{"event":"bare","payload":null}]])");
}

TEST_F(BridgeScript, EventTextsSurviveTheTripIntoThePage) {
  run("__QUILLMERE__.listen('a\"b\\u2028</script>', function (e) { seen.push(e); });");
  run("settle[0].resolve('1');");
  const std::string payload = "{\"t\":\"\xE7\xBE\xBD\\u2028\\\"</script>\\n\",\"x\":[1.5,null,true]}";
  run(bridge::event_script(kToken, "a\"b\xE2\x80\xA8</script>", payload));
  EXPECT_EQ(run("seen.length"), "1");
  EXPECT_EQ(run("seen[0].payload.t === '羽\\u2028\"</script>\\n' && seen[0].payload.x[0] === 1.5"), "true");
  // Bytes that are not UTF-8 are replaced, never break the script.
  std::string broken = bridge::event_script(kToken, "e", std::string("{\"t\":\"\xFF\"}"));
  EXPECT_EQ(run("(function(){ try { " + broken + " return 'ran'; } catch (e) { return String(e); } })()"),
            R"("ran")");
}

// ---- the native side's reading ------------------------------------------------------------------

std::string message(const std::string& token, const std::string& href, const std::string& call) {
  return token + "\n" + href + "\n" + call;
}

TEST(BridgeMessage, ReadsACallFromTheWindowsOwnPage) {
  const std::string page = "quillmere://localhost/index.html?window=main";
  const std::string origin = bridge::message_origin(page);
  auto call = bridge::read_message(message(kToken, page + "#x", R"(["get_thing",{"id":7}])"), kToken, origin);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "get_thing");
  EXPECT_EQ(call->args, nlohmann::json({{"id", 7}}));

  for (const char* without : {R"(["x",null])", R"(["x"])", " [ \"x\" ] "}) {
    auto no_args = bridge::read_message(message(kToken, page, without), kToken, origin);
    ASSERT_TRUE(no_args) << without << ": " << no_args.error();
    EXPECT_EQ(no_args->command, "x");
    EXPECT_EQ(no_args->args, nlohmann::json::object()) << without;
  }
  // Addresses of the page's origin in other spellings are still of it.
  for (const char* href : {"QUILLMERE://LocalHost/other.html", "quillmere://localhost", "quillmere://localhost?q"}) {
    EXPECT_TRUE(bridge::read_message(message(kToken, href, R"(["x"])"), kToken, origin)) << href;
  }
  const std::string dev = bridge::message_origin("http://localhost:5173/index.html");
  EXPECT_TRUE(bridge::read_message(message(kToken, "http://localhost:5173/", R"(["x"])"), kToken, dev));
  EXPECT_TRUE(bridge::read_message(message(kToken, "http://LOCALHOST:5173#f", R"(["x"])"), kToken, dev));
}

// Calls without arguments are read by a short path; near misses of its shape must be read (or refused)
// exactly as the JSON reader reads them.
TEST(BridgeMessage, CallsWithoutArgumentsAndTheirNearMissesReadAlike) {
  const std::string page = "http://localhost:5173/index.html?window=main";
  const std::string origin = bridge::message_origin(page);
  struct Case {
    std::string call;
    std::string command;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {R"(["is_migrations_settled",{}])", "is_migrations_settled", ""},
      {R"(["plugin:window|show",{}])", "plugin:window|show", ""},
      {R"(["a b~",{}])", "a b~", ""},
      {R"(["a\"b",{}])", "a\"b", ""},
      {R"(["\u0078",{}])", "x", ""},
      {R"(["a\\",{}])", "a\\", ""},
      {"[\"\xE7\xBE\xBD\",{}]", "\xE7\xBE\xBD", ""},
      {"[\"\x7F\",{}]", "\x7F", ""},
      {R"(["x",{} ])", "x", ""},
      {R"( ["x",{}])", "x", ""},
      {R"(["x", {}])", "x", ""},
      {R"(["a",{}]",{}])", "", "invalid IPC message"},
      {R"(["x",{}]x)", "", "invalid IPC message"},
      {R"(["x",{}],{}])", "", "invalid IPC message"},
      {"[\"a\tb\",{}]", "", "invalid IPC message"},
      {"[\"a\nb\",{}]", "", "invalid IPC message"},
      {"[\"\xFF\",{}]", "", "invalid IPC message"},
      {R"(["x\",{}])", "", "invalid IPC message"},
      {R"(["",{}])", "", "invalid IPC message: no command"},
      {R"([",{}])", "", "invalid IPC message"},
  };
  for (const auto& c : cases) {
    auto read = bridge::read_message(message(kToken, page, c.call), kToken, origin);
    if (c.command.empty()) {
      ASSERT_FALSE(read) << c.call;
      EXPECT_EQ(read.error(), c.error) << c.call;
      continue;
    }
    ASSERT_TRUE(read) << c.call << ": " << read.error();
    EXPECT_EQ(read->command, c.command) << c.call;
    EXPECT_EQ(read->args, nlohmann::json::object()) << c.call;
  }
  // The short path comes after the checks: the shape alone opens nothing.
  const std::string plain = R"(["x",{}])";
  EXPECT_FALSE(bridge::read_message(message("00000000000000000000000000000000", page, plain), kToken, origin));
  EXPECT_FALSE(bridge::read_message(message(kToken, "http://127.0.0.1:5173/", plain), kToken, origin));
}

TEST(BridgeMessage, RefusesWhatDidNotComeFromTheTopPage) {
  const std::string refused = "IPC message refused: it did not come from the window's own page";
  const std::string page = "http://localhost:5173/index.html?window=main";
  const std::string call = R"(["x",{}])";
  struct Case {
    const char* what;
    std::string text;
    std::string engine_url;
    std::string error;
  } cases[] = {
      {"another frame's guess of the token", message("00000000000000000000000000000000", page, call), page, refused},
      {"a token prefix", message(std::string(kToken).substr(0, 31), page, call), page, refused},
      {"a token with more after it", message(std::string(kToken) + "0", page, call), page, refused},
      {"no token", page + "\n" + call, page, refused},
      {"the token inside a JSON envelope",
       R"({"token":")" + std::string(kToken) + R"(","href":")" + page + R"(","cmd":"x","args":{}})", page, refused},
      {"a page of another origin (a document being replaced)",
       message(kToken, "http://127.0.0.1:5173/index.html", call), page, refused},
      {"another port", message(kToken, "http://localhost:5174/", call), page, refused},
      {"the origin as a prefix of another host", message(kToken, "http://localhost:51730/", call), page, refused},
      {"the origin as user info", message(kToken, "http://localhost:5173@127.0.0.1/", call), page, refused},
      {"no page address", std::string(kToken) + "\n" + call, page, refused},
      {"the program's spelling of the patch origin loaded by the engine",
       message(kToken, "http://hotpatch.localhost/index.html", call), "http://hotpatch.localhost/index.html", refused},
      {"not JSON", message(kToken, page, "["), page, "invalid IPC message"},
      {"an object, not a call", message(kToken, page, R"({"cmd":"x"})"), page, "invalid IPC message"},
      {"an item after the arguments", message(kToken, page, R"(["x",{},{}])"), page, "invalid IPC message"},
      {"text after the call", message(kToken, page, R"(["x",{}] 1)"), page, "invalid IPC message"},
      {"no command", message(kToken, page, "[]"), page, "invalid IPC message: no command"},
      {"an empty command", message(kToken, page, R"(["",{}])"), page, "invalid IPC message: no command"},
      {"a command that is not a string", message(kToken, page, R"([["x"],{}])"), page,
       "invalid IPC message: no command"},
      {"a repeated key inside the arguments", message(kToken, page, R"(["x",{"a":{"id":1,"id":2}}])"), page,
       "invalid IPC message"},
      {"arguments that are not UTF-8", message(kToken, page, "[\"x\",{\"a\":\"\xFF\"}]"), page,
       "invalid IPC message"},
  };
  for (const auto& c : cases) {
    auto read = bridge::read_message(c.text, kToken, bridge::message_origin(c.engine_url));
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  // A window without a token accepts nothing.
  EXPECT_FALSE(bridge::read_message(message("", page, call), "", bridge::message_origin(page)));
}

TEST(BridgeMessage, TheEngineSpellingOfThePatchOriginIsAccepted) {
  const std::string page = "hotpatch://hotpatch.localhost/index.html?window=main";
  auto read = bridge::read_message(message(kToken, page, R"(["x"])"), kToken, bridge::message_origin(page));
  EXPECT_TRUE(read);
}

TEST(BridgeSessionCall, AShopPageMayOnlyEmitThePageEvents) {
  const struct {
    const char* call;
    bool allowed;
  } cases[] = {
      {R"(["plugin:event|emit",{"event":"price-monitor://snapshot","payload":{}}])", true},
      {R"(["plugin:event|emit",{"event":"price-monitor://page"}])", true},
      {R"(["plugin:event|emit",{"payload":1,"event":"price-monitor://captcha-cleared"}])", true},
      {R"(["plugin:event|emit",{"event":"price-monitor://alert"}])", false},
      {R"(["plugin:event|emit",{"event":"price-monitor://snapshot "}])", false},
      {R"(["plugin:event|emit",{"event":["price-monitor://page"]}])", false},
      {R"(["plugin:event|emit",{}])", false},
      {R"(["plugin:event|emit_to",{"event":"price-monitor://page","target":"main"}])", false},
      {R"(["plugin:event|listen",{"event":"price-monitor://page","handler":1}])", false},
      {R"(["price_get_state",{}])", false},
  };
  const std::string page = "https://cart.jd.com/cart_index";
  const std::vector<std::string> page_events = {"price-monitor://snapshot", "price-monitor://page",
                                                "price-monitor://captcha-cleared"};
  for (const auto& c : cases) {
    auto read = bridge::read_message(message(kToken, page, c.call), kToken, bridge::message_origin(page));
    ASSERT_TRUE(read) << c.call;
    auto checked = bridge::check_session_call(*read, page_events);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.call;
    if (!checked) EXPECT_EQ(checked.error(), "IPC message refused: a shop page may only emit its page events");
  }
}

TEST(BridgeToken, IsFreshHexEachTime) {
  std::string a = bridge::new_token(), b = bridge::new_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillmere::framework::gtk
