// The dispatcher: argument decoding with the framework's error texts, sync, async and blocking
// execution, and unknown names, through the headless app.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dispatch/invoke.hpp"
#include "framework/panic.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace inv = quillmere::dispatch;
using inv::ArgType;
using nlohmann::json;
using quillmere::Result;
using quillmere::testing::app_window;
using quillmere::testing::make_test_app;
using quillmere::testing::minimal_context;

namespace {

// ---- decoding ------------------------------------------------------------------------------------

struct DecodeCase {
  // Also becomes the test's name, so labels must be unique and hold only letters, digits and
  // underscores.
  std::string label;
  // Order matters: parameters are decoded in this order and the first failure is the one reported.
  std::vector<inv::Param> params;
  std::string body;  // JSON text, parsed as the transport parses it
  std::string error;  // empty: decoding passes
  json given = json::object();  // the arguments that are given, when it passes
  // What the lookup callback answers when decoding asks whether a state object is present.
  bool state_registered = true;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Failures then show the label instead of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

// A parameter with a check that runs on top of its type. The returned text becomes the reason in
// the error, and nullopt accepts the value: [1] passes, [1,2] is refused.
inv::Param refused_unless_short() {
  inv::Param p = inv::required("pairs", ArgType::Array);
  p.refine = [](const json& v) -> std::optional<std::string> {
    if (v.size() > 1) return "too many pairs";
    return std::nullopt;
  };
  return p;
}

// Empty on purpose: state is looked up by type, so the type alone is enough.
struct StateMarker {};

// The command name is fixed to probe and must match the spec built in the decoding test. For
// example, key "pairs" with reason "too many pairs" gives "invalid args `pairs` for command
// `probe`: too many pairs".
std::string err(std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `probe`: " + std::string(reason);
}

// Many number cases hinge on how the JSON parser stores the literal. 1.0 and 1e3 become doubles,
// so integer types refuse them as floating point although they are whole. 4294967296 stays an
// integer and fails u32 by range, as an invalid value. 9223372036854775808 still fits an unsigned
// 64-bit integer, so i64 also refuses it by range, while 18446744073709551616 fits no integer
// type, becomes a double and is reported as 1.8446744073709552e+19.
const std::vector<DecodeCase> kDecodeCases = {
    {"missing_required", {inv::required("url", ArgType::String)}, "{}",
     err("url", "command probe missing required key url")},
    {"key_is_case_sensitive", {inv::required("url", ArgType::String)}, R"({"Url":"x"})",
     err("url", "command probe missing required key url")},
    {"null_for_required_string", {inv::required("url", ArgType::String)}, R"({"url":null})",
     err("url", "invalid type: null, expected a string")},
    {"bool_for_string", {inv::required("url", ArgType::String)}, R"({"url":true})",
     err("url", "invalid type: boolean `true`, expected a string")},
    {"string_for_bool", {inv::required("enabled", ArgType::Bool)}, R"({"enabled":"yes"})",
     err("enabled", "invalid type: string \"yes\", expected a boolean")},
    {"bool_ok", {inv::required("enabled", ArgType::Bool)}, R"({"enabled":false,"extra":1})", "",
     json{{"enabled", false}}},
    {"u32_fraction", {inv::required("uid", ArgType::U32)}, R"({"uid":10.5})",
     err("uid", "invalid type: floating point `10.5`, expected u32")},
    {"u32_one_point_zero", {inv::required("uid", ArgType::U32)}, R"({"uid":1.0})",
     err("uid", "invalid type: floating point `1.0`, expected u32")},
    {"u32_exponent", {inv::required("uid", ArgType::U32)}, R"({"uid":1e3})",
     err("uid", "invalid type: floating point `1000.0`, expected u32")},
    {"u32_negative", {inv::required("uid", ArgType::U32)}, R"({"uid":-1})",
     err("uid", "invalid value: integer `-1`, expected u32")},
    {"u32_overflow", {inv::required("uid", ArgType::U32)}, R"({"uid":4294967296})",
     err("uid", "invalid value: integer `4294967296`, expected u32")},
    {"u32_max", {inv::required("uid", ArgType::U32)}, R"({"uid":4294967295})", "", json{{"uid", 4294967295u}}},
    {"u16_overflow", {inv::required("port", ArgType::U16)}, R"({"port":65536})",
     err("port", "invalid value: integer `65536`, expected u16")},
    {"u16_max", {inv::required("port", ArgType::U16)}, R"({"port":65535})", "", json{{"port", 65535}}},
    {"u16_string", {inv::required("port", ArgType::U16)}, R"({"port":"993"})",
     err("port", "invalid type: string \"993\", expected u16")},
    {"u64_max", {inv::required("baseRevision", ArgType::U64)}, R"({"baseRevision":18446744073709551615})", "",
     json{{"baseRevision", 18446744073709551615ull}}},
    {"u64_negative", {inv::required("baseRevision", ArgType::U64)}, R"({"baseRevision":-3})",
     err("baseRevision", "invalid value: integer `-3`, expected u64")},
    {"u64_beyond_range", {inv::required("baseRevision", ArgType::U64)}, R"({"baseRevision":18446744073709551616})",
     err("baseRevision", "invalid type: floating point `1.8446744073709552e+19`, expected u64")},
    {"i64_min", {inv::required("limit", ArgType::I64)}, R"({"limit":-9223372036854775808})", "",
     json{{"limit", INT64_MIN}}},
    {"i64_overflow", {inv::required("limit", ArgType::I64)}, R"({"limit":9223372036854775808})",
     err("limit", "invalid value: integer `9223372036854775808`, expected i64")},
    {"i64_fraction", {inv::optional("limit", ArgType::I64)}, R"({"limit":10.5})",
     err("limit", "invalid type: floating point `10.5`, expected i64")},
    {"number_takes_integers", {inv::required("x", ArgType::Number), inv::required("y", ArgType::Number)},
     R"({"x":3,"y":-2.5})", "", json{{"x", 3}, {"y", -2.5}}},
    {"number_refuses_string", {inv::required("x", ArgType::Number)}, R"({"x":"2"})",
     err("x", "invalid type: string \"2\", expected f64")},
    {"string_array_ok", {inv::required("ids", ArgType::StringArray)}, R"({"ids":["a","b"]})", "",
     json{{"ids", {"a", "b"}}}},
    {"string_array_bad_item", {inv::required("ids", ArgType::StringArray)}, R"({"ids":["a",1]})",
     err("ids", "invalid type: integer `1`, expected a string")},
    {"string_array_not_array", {inv::required("ids", ArgType::StringArray)}, R"({"ids":"a"})",
     err("ids", "invalid type: string \"a\", expected a sequence")},
    {"object_refuses_array", {inv::required("args", ArgType::Object)}, R"({"args":[]})",
     err("args", "invalid type: sequence, expected a map")},
    {"required_any_takes_null", {inv::required("request", ArgType::Any)}, R"({"request":null})", "",
     json{{"request", nullptr}}},
    {"optional_absent_and_null", {inv::optional("offset", ArgType::I64), inv::optional("limit", ArgType::I64)},
     R"({"limit":null})", "", json::object()},
    {"optional_given", {inv::optional("shortcut", ArgType::String)}, R"({"shortcut":"Ctrl+K"})", "",
     json{{"shortcut", "Ctrl+K"}}},
    {"optional_mistyped", {inv::optional("delayMs", ArgType::U32)}, R"({"delayMs":-5})",
     err("delayMs", "invalid value: integer `-5`, expected u32")},
    {"first_failure_in_parameter_order", {inv::required("a", ArgType::String), inv::required("b", ArgType::U32)},
     R"({"b":-1,"a":7})", err("a", "invalid type: integer `7`, expected a string")},
    {"missing_before_mistyped", {inv::required("a", ArgType::String), inv::required("b", ArgType::U32)},
     R"({"b":-1})", err("a", "command probe missing required key a")},
    {"refine_reason", {refused_unless_short()}, R"({"pairs":[1,2]})", err("pairs", "too many pairs")},
    {"state_then_argument", {inv::state<StateMarker>(), inv::required("recording", ArgType::Bool)},
     R"({"recording":true})", "", json{{"recording", true}}},
    {"state_not_registered_comes_first", {inv::state<StateMarker>(), inv::required("recording", ArgType::Bool)},
     "{}", err("state", "state not registered"), json::object(), false},
    {"state_is_never_read_from_body", {inv::state<StateMarker>(), inv::required("state", ArgType::String)},
     R"({"state":"busy"})", "", json{{"state", "busy"}}},
};

class DispatchDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DispatchDecode, DecodesOrRefusesWithTheFrameworkText) {
  const DecodeCase& c = GetParam();
  // The handler is left empty because decoding does not run it.
  inv::CommandSpec spec{"probe", inv::Run::Sync, c.params, {}};
  auto args = inv::decode_args(spec, json::parse(c.body), [&](const inv::Param&) { return c.state_registered; });
  if (!c.error.empty()) {
    ASSERT_FALSE(args) << "decoded although it should fail";
    EXPECT_EQ(args.error(), c.error);
    // A refused case has no decoded arguments, so the checks below must not be reached.
    return;
  }
  ASSERT_TRUE(args) << args.error();
  // Walks the declared parameters, not the body, so an undeclared key such as "extra" in bool_ok
  // has no effect. An optional given as null must look the same as one left out: {"limit":null}
  // leaves limit not given.
  for (const auto& p : c.params) {
    // Skipped by type and not by key, because a string parameter may share the key "state" and
    // must still be checked.
    if (p.type == ArgType::State) continue;
    if (c.given.contains(p.key)) {
      ASSERT_TRUE(args->has(p.key)) << p.key;
      // JSON numbers compare by value, so a signed 65535 in the table equals the unsigned one the
      // parser produces.
      EXPECT_EQ(*args->find(p.key), c.given[p.key]) << p.key;
    } else {
      EXPECT_FALSE(args->has(p.key)) << p.key << " should not be given";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DispatchArgs, DispatchDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return info.param.label; });

// A bytes payload has no keys to look up. The state parameter comes first but needs nothing from
// the body, so the refusal names paths, the first parameter that does.
TEST(DispatchDecodeBytes, RawBytesFailTheFirstNamedArgumentOnly) {
  const json bytes = json::binary({1, 2, 3});
  inv::CommandSpec with_args{"stash_add", inv::Run::Async,
                             {inv::state<StateMarker>(), inv::required("paths", ArgType::StringArray)}, {}};
  auto refused = inv::decode_args(with_args, bytes, [](const inv::Param&) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `paths` for command `stash_add`: command stash_add expected a value for key paths but the "
            "IPC call used a bytes payload");
  // With no parameters there is no key to miss, so the same bytes are accepted.
  inv::CommandSpec none{"stash_list", inv::Run::Async, {}, {}};
  EXPECT_TRUE(inv::decode_args(none, bytes, {}));
}

// A default-constructed json is null. It decodes like {}, so both optionals are simply not given
// and opt answers nullopt.
TEST(DispatchDecodeBytes, NullBodyIsAnEmptyObject) {
  inv::CommandSpec spec{"island_clipboard_get_page", inv::Run::Async,
                        {inv::optional("offset", ArgType::I64), inv::optional("limit", ArgType::I64)}, {}};
  auto args = inv::decode_args(spec, json(), {});
  ASSERT_TRUE(args) << args.error();
  EXPECT_FALSE(args->has("offset"));
  EXPECT_EQ(args->opt<std::int64_t>("limit"), std::nullopt);
}

TEST(DispatchText, WindowDenied) {
  EXPECT_EQ(inv::window_denied_error("vault_list", "main"), "WINDOW_DENIED: 命令 vault_list 不允许由窗口 \"main\" 调用");
  // The label goes in unescaped: a"b appears between the quotes exactly as it is.
  EXPECT_EQ(inv::window_denied_error("log_write", "a\"b"), "WINDOW_DENIED: 命令 log_write 不允许由窗口 \"a\"b\" 调用");
}

// The two registrations differ in their run mode, so finding Sync afterwards proves that the
// second did not overwrite the first. The refused name is still recorded in duplicates, while size
// counts it once.
TEST(DispatchRegistry, KeepsTheFirstOfTwoRegistrations) {
  inv::Registry r;
  EXPECT_TRUE(r.add({"quit_app", inv::Run::Sync, {}, [](auto&, auto&) -> Result<json> { return json("first"); }}));
  EXPECT_FALSE(r.add({"quit_app", inv::Run::Async, {}, {}}));
  ASSERT_TRUE(r.find("quit_app"));
  EXPECT_EQ(r.find("quit_app")->run, inv::Run::Sync);
  EXPECT_EQ(r.duplicates(), std::vector<std::string>{"quit_app"});
  EXPECT_EQ(r.size(), 1u);
}

// ---- execution through the app -----------------------------------------------------------------

struct Seen {
  // Atomic because a handler may write these on a runtime thread while the test reads them on its
  // own.
  std::atomic<int> runs{0};
  std::atomic<bool> on_main{false};
  std::atomic<bool> on_runtime{false};
};

class DispatchApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = std::make_shared<inv::Registry>();
    // Makes a handler that records where it ran into the given Seen. It holds that object by
    // reference, so the Seen must outlive the app that owns the registry.
    auto probe = [this](Seen& seen) {
      return [this, &seen](const qf::Invocation& call, const inv::Args& args) -> Result<json> {
        seen.on_main = call.app().is_main_thread();
        seen.on_runtime = call.app().runtime().on_runtime_thread();
        // Raised after the two thread marks are stored, so a nonzero count means they are filled
        // in.
        ++seen.runs;
        // Echoes the decoded number and the calling window, which lets a test see that both
        // reached the handler.
        return json{{"n", args.get<std::uint32_t>("n")}, {"label", call.window_label()}};
      };
    };
    registry->add({"probe_sync", inv::Run::Sync, {inv::required("n", ArgType::U32)}, probe(sync_)});
    registry->add({"probe_async", inv::Run::Async, {inv::required("n", ArgType::U32)}, probe(async_)});
    registry->add({"probe_fail", inv::Run::Async, {},
                   [](const qf::Invocation&, const inv::Args&) -> Result<json> { return quillmere::fail("磁盘已满: x"); }});
    // Answers as `how` says: a value, an error, an exception or a panic.
    registry->add({"probe_blocking", inv::Run::Async, {inv::required("how", ArgType::String)},
                   [this](const qf::Invocation& call, const inv::Args& args) -> Result<json> {
                     // Recorded before any of the outcomes below, so the thread is known even when
                     // the handler throws or panics.
                     blocking_thread = qf::thread_name().value_or("");
                     blocking_on_runtime = call.app().runtime().on_runtime_thread();
                     const auto how = args.get<std::string>("how");
                     if (how == "error") return quillmere::fail("磁盘已满: x");
                     if (how == "throw") throw std::runtime_error("boom");
                     if (how == "panic") QM_PANIC("bad state");
                     return json(how);
                   },
                   kind_and_message});
    // The handler looks the object up again, so an answer of true shows that the check made while
    // decoding and the app's own state agree.
    registry->add({"probe_state", inv::Run::Sync, {inv::state<StateMarker>()},
                   [](const qf::Invocation& call, const inv::Args&) -> Result<json> {
                     return json(call.app().state<StateMarker>() != nullptr);
                   }});
    qf::Builder builder;
    builder.invoke_handler(inv::handler(registry));
    t = make_test_app(std::move(builder), minimal_context({app_window("main")}));
    // A failed assertion leaves SetUp here, before the backend is used.
    ASSERT_TRUE(t.app);
    t.backend->fire_ready();
  }
  Result<json> call(const std::string& command, json args) { return t.backend->call("main", command, std::move(args)); }

  // Turns a failure into the text the caller receives, for example "exception: boom". Passing it
  // as the fifth field of probe_blocking's spec is what makes that command blocking. It is static,
  // so it needs no fixture object and can also be handed straight to run_blocking.
  static std::string kind_and_message(const inv::TaskFailure& f) {
    // Anything that is neither a panic nor an exception falls through to "cancelled".
    const char* kind = f.kind == inv::TaskFailure::Kind::Panic       ? "panic"
                       : f.kind == inv::TaskFailure::Kind::Exception ? "exception"
                                                                     : "cancelled";
    return fmt::format("{}: {}", kind, f.message);
  }

  // Declared before t, as are the fields below: members are destroyed in reverse order, so the app
  // goes first and its handlers do not outlive what they refer to.
  Seen sync_, async_;
  std::string blocking_thread;  // written by the handler before its answer, read after it
  bool blocking_on_runtime = false;
  quillmere::testing::TestApp t;
};

TEST_F(DispatchApp, SyncRunsInlineOnTheMainThread) {
  // The undeclared key "ignored" neither fails the call nor shows up in the answer.
  auto r = call("probe_sync", {{"n", 7}, {"ignored", "x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"n", 7}, {"label", "main"}}));
  EXPECT_EQ(sync_.runs, 1);
  EXPECT_TRUE(sync_.on_main);
  EXPECT_FALSE(sync_.on_runtime);
}

TEST_F(DispatchApp, AsyncRunsOnTheRuntime) {
  auto r = call("probe_async", {{"n", 9}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["n"], 9);
  EXPECT_EQ(async_.runs, 1);
  // Checked together with the next line, since running off the main thread alone would not prove
  // that it ran on the runtime.
  EXPECT_FALSE(async_.on_main);
  EXPECT_TRUE(async_.on_runtime);
}

// A command declared blocking runs its handler on the blocking pool; whatever stops the handler from
// answering is answered with the command's failure text, and the program keeps serving.
TEST_F(DispatchApp, BlockingRunsOnTheBlockingPoolAndAnswersItsFailureText) {
  struct Case {
    std::string how;
    std::optional<json> answer;
    std::string error;
  };
  // The last round comes after the exception and the panic, so it shows that the pool still
  // answers once a handler has blown up.
  for (const Case& c : std::vector<Case>{{"value", json("value"), ""},
                                          {"error", std::nullopt, "磁盘已满: x"},
                                          {"throw", std::nullopt, "exception: boom"},
                                          {"panic", std::nullopt, "panic: bad state"},
                                          {"again", json("again"), ""}}) {
    // Cleared each round so that the name checked below was written by this round's handler.
    blocking_thread.clear();
    auto r = call("probe_blocking", {{"how", c.how}});
    EXPECT_EQ(blocking_thread, "qm-blocking") << c.how;
    // Threads of the blocking pool count as runtime threads too, so the thread name above is what
    // tells the two apart.
    EXPECT_TRUE(blocking_on_runtime) << c.how;
    if (c.answer) {
      ASSERT_TRUE(r) << c.how << ": " << r.error();
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r) << c.how;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A body the stopping runtime drops unrun answers as cancelled.
  t.app->runtime().shutdown();
  bool ran = false;
  // The runtime is already shut down, so the body never runs and ran stays false. The failure
  // carries no message, which leaves "cancelled: " with nothing after the colon and space.
  auto dropped = inv::run_blocking<int>(*t.app, [&]() -> Result<int> { ran = true; return 1; }, kind_and_message);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "cancelled: ");
  EXPECT_FALSE(ran);
  // So does a blocking command: its one task, dropped unrun, still answers the call.
  blocking_thread.clear();
  auto unrun = call("probe_blocking", {{"how", "value"}});
  ASSERT_FALSE(unrun);
  EXPECT_EQ(unrun.error(), "cancelled: ");
  // Still empty, so the handler was not entered and the answer came from the dropped task alone.
  EXPECT_EQ(blocking_thread, "");
}

// A programming error: it panics (on the process's main thread that ends the process, so off it here).
TEST(DispatchRegistry, ABlockingCommandIsNeverRunOnTheMainThread) {
  inv::Registry r;
  bool panicked = false;
  // The panic is caught inside the thread because an exception leaving a thread function ends the
  // process. The join comes before panicked is read, so a plain bool is enough.
  std::thread([&] {
    try {
      // Run::Sync together with a failure-text function is the refused combination: the first asks
      // for the main thread, the second marks the command as blocking.
      r.add({"probe", inv::Run::Sync, {}, {}, [](const inv::TaskFailure&) { return std::string(); }});
    } catch (const qf::Panic&) {
      panicked = true;
    }
  }).join();
  EXPECT_TRUE(panicked);
  // The panic comes before anything is stored, so the registry stays empty.
  EXPECT_EQ(r.size(), 0u);
}

// Both run modes must decode before the handler starts. Each command is called twice, with a
// number out of range and with raw bytes, and the run counts must still be zero at the end.
TEST_F(DispatchApp, ArgumentFailureAnswersWithoutRunningTheHandler) {
  for (const char* command : {"probe_sync", "probe_async"}) {
    auto r = call(command, {{"n", -1}});
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), fmt::format("invalid args `n` for command `{}`: invalid value: integer `-1`, expected u32", command));
    r = call(command, json::binary({0x7b, 0x7d}));
    ASSERT_FALSE(r) << command;
    // The command name appears twice in this text, hence the numbered placeholder.
    EXPECT_EQ(r.error(), fmt::format("invalid args `n` for command `{0}`: command {0} expected a value for key n but the "
                                     "IPC call used a bytes payload",
                                     command));
  }
  EXPECT_EQ(sync_.runs, 0);
  EXPECT_EQ(async_.runs, 0);
}

// The handler's own text gets no prefix or wrapping, unlike argument errors, which name the key
// and the command.
TEST_F(DispatchApp, HandlerErrorTextPassesUnchanged) {
  auto r = call("probe_fail", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "磁盘已满: x");
}

TEST_F(DispatchApp, StateParameterNeedsTheRegisteredObject) {
  auto r = call("probe_state", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `state` for command `probe_state`: state not registered");
  // Adding the object to the running app is enough for the next call to pass; the "state" value
  // sent in that call's body plays no part.
  t.app->manage(std::make_shared<StateMarker>());
  r = call("probe_state", {{"state", "ignored"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
}

// Covers a change of case, a space on either side, a shorter name, a longer one and the empty
// name. None is trimmed or folded, and the error repeats the name as sent.
TEST_F(DispatchApp, NamesMatchExactly) {
  for (const char* name : {"Probe_Sync", "probe_sync ", " probe_sync", "probe", "probe_sync_", ""}) {
    auto r = call(name, {{"n", 1}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), fmt::format("command {} not found", name));
  }
  EXPECT_EQ(sync_.runs, 0);
  // The program keeps serving calls.
  EXPECT_TRUE(call("probe_sync", {{"n", 1}}));
}

}  // namespace
