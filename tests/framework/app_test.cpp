// The framework core on the headless backend: start-up order, IPC routing, replies, events and the app
// origin.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/entry.hpp"
#include "framework/app.hpp"
#include "framework/origins.hpp"
#include "quota_v2/runtime.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
using quillmere::testing::app_window;
using quillmere::testing::make_test_app;
using quillmere::testing::minimal_context;
using nlohmann::json;

namespace {

// Address that the window labelled "main" reports once created, query included, because the tests
// compare the text exactly. A backend call that passes no address counts as coming from the
// window's current page, so calls from "main" carry this value unless a test overrides it.
constexpr const char* kOwnPage = "quillmere://localhost/index.html?window=main";
// Stands for a page of other content. Passing it as the last argument of call keeps the window
// label but changes the page address, which separates checks on the address from checks on the
// label.
constexpr const char* kShopPage = "https://item.shop.example/123";

TEST(AppStartup, CreatesConfiguredWindowsInOrderBeforeSetup) {
  std::vector<std::string> seen_in_setup;
  qf::Builder builder;
  // The callback writes to a local vector that is declared before the app, so the vector outlives
  // every use of the capture. It is read after fire_ready, by which time setup must have run with
  // all three labels present.
  builder.setup([&](qf::App& app) -> quillmere::Status {
    seen_in_setup = app.window_labels();
    return {};
  });
  auto t = make_test_app(std::move(builder),
                         minimal_context({app_window("settings", false), app_window("users", false), app_window("main")}));
  ASSERT_TRUE(t.app);
  t.backend->fire_ready();
  EXPECT_EQ(t.backend->created_order, (std::vector<std::string>{"settings", "users", "main"}));
  EXPECT_EQ(seen_in_setup.size(), 3u);
  EXPECT_FALSE(t.backend->find("settings")->visible);
  EXPECT_TRUE(t.backend->find("main")->visible);
  EXPECT_EQ(t.backend->find("main")->current_url, kOwnPage);
}

// The result has two layers: the outer one would carry an error, the inner one is empty when the
// launch was handed to a running instance. Plugins start in the order of registration, so the
// "sql" callback must stay untouched once "single-instance" has ended the start-up.
TEST(AppStartup, HandedOverLaunchBuildsNothing) {
  auto backend = std::make_unique<qf::headless::HeadlessBackend>();
  // Must be set before the move into build, since the test keeps no pointer to the backend
  // afterwards.
  backend->another_instance_running = true;
  bool later_facility_ran = false;
  qf::Builder builder;
  builder.plugin("single-instance", qf::single_instance(quillmere::shell::show_main_window));
  builder.plugin("sql", [&](qf::App&) -> quillmere::Result<bool> {
    later_facility_ran = true;
    return true;
  });
  auto built = builder.build(minimal_context(), std::move(backend));
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->has_value());
  EXPECT_FALSE(later_facility_ran);
}

// The window starts hidden and is then minimized by hand, so both flags have to change. The
// recorded calls fix the order as well: unminimize, show, set_focus.
TEST(AppStartup, SecondLaunchRaisesMainInOrder) {
  qf::Builder builder;
  builder.plugin("single-instance", qf::single_instance(quillmere::shell::show_main_window));
  auto t = make_test_app(std::move(builder), minimal_context({app_window("main", false)}));
  t.backend->fire_ready();
  auto* main = t.backend->find("main");
  main->minimized = true;
  t.backend->fire_second_instance({"quillmere", "--anything"}, "/tmp");
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
}

// The only window is a hidden "users" one. The callback looks for the main window and must not
// show another in its place when there is none.
TEST(AppStartup, SecondLaunchWithoutMainDoesNothing) {
  qf::Builder builder;
  builder.plugin("single-instance", qf::single_instance(quillmere::shell::show_main_window));
  auto t = make_test_app(std::move(builder), minimal_context({app_window("users", false)}));
  t.backend->fire_ready();
  t.backend->fire_second_instance({}, "/");
  EXPECT_FALSE(t.backend->find("users")->visible);
}

class AppIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    qf::Builder builder;
    // The return value says whether the command name was recognised, while the answer travels
    // separately through resolve and may come later. That is why echo_async returns true before
    // its task has replied.
    builder.invoke_handler([this](const qf::Invocation& call) {
      if (call.command() == "echo_sync") {
        call.resolve({{"label", call.window_label()}, {"url", call.page_url()}, {"args", call.args()}});
        return true;
      }
      if (call.command() == "echo_async") {
        // The invocation is captured by copy because the handler can return before the task runs;
        // a captured reference to the parameter would dangle.
        call.app().runtime().spawn([call] {
          call.resolve(call.args());
          call.resolve("second answer is ignored");
        });
        return true;
      }
      // Returning false makes the framework answer with its own "command ... not found" error,
      // which the table of refusals below relies on.
      return false;
    });
    t = make_test_app(std::move(builder), minimal_context({app_window("main")}));
    t.backend->fire_ready();
  }
  quillmere::testing::TestApp t;
};

TEST_F(AppIpc, OwnContentReachesTheDispatcherWithCallerAndUrl) {
  auto r = t.backend->call("main", "echo_sync", {{"x", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["label"], "main");
  EXPECT_EQ((*r)["url"], kOwnPage);
  EXPECT_EQ((*r)["args"]["x"], 1);
}

// The task resolves on the runtime, yet call hands back the finished reply, so it has to wait for
// the worker's answer. The check on "y" shows that the first resolve, with the arguments, won over
// the second one with plain text.
TEST_F(AppIpc, AsyncReplyArrivesOnceOnTheMainThread) {
  auto r = t.backend->call("main", "echo_async", {{"y", "z"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["y"], "z");
}

// The address is judged before the command runs: echo_sync is a known name and is still refused
// for the first three addresses. The host localhost.evil shows that the host is compared whole and
// not as a prefix. From the program's own page an unknown name gets the different "not found"
// error, for plain and plugin commands alike.
TEST_F(AppIpc, RefusalsAndUnknownNames) {
  struct Case {
    const char* command;
    std::string url;
    std::string error;
  } cases[] = {
      {"echo_sync", kShopPage, "Command echo_sync not allowed by ACL"},
      {"echo_sync", "file:///home/user/page.html", "Command echo_sync not allowed by ACL"},
      {"echo_sync", "quillmere://localhost.evil/index.html", "Command echo_sync not allowed by ACL"},
      {"no_such_command", kOwnPage, "command no_such_command not found"},
      {"plugin:event|emit", kShopPage, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:nothing|here", kOwnPage, "command plugin:nothing|here not found"},
  };
  for (const auto& c : cases) {
    auto r = t.backend->call("main", c.command, json::object(), c.url);
    ASSERT_FALSE(r) << c.command << " " << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(AppIpc, PluginGateDecidesFrameworkCommands) {
  // The gate returns an empty optional to allow a command and a text to refuse it. That text
  // reaches the caller unchanged: for "tray-menu" it is "denied " followed by "plugin:event|emit".
  t.app->set_plugin_gate([](std::string_view label, std::string_view, std::string_view command, const json&) {
    return label == "main" ? std::nullopt : std::optional<std::string>("denied " + std::string(command));
  });
  t.app->create_window(app_window("tray-menu"));
  EXPECT_TRUE(t.backend->call("main", "plugin:event|emit", {{"event", "x"}}));
  auto r = t.backend->call("tray-menu", "plugin:event|emit", {{"event", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "denied plugin:event|emit");
}

// Running counts through the steps: the worker's emit makes main 1 and native 1, the page's emit
// makes both 2, emit_to makes main 3 and leaves native at 2, and the emit after the page load
// changes neither main's 3 nor any page count.
TEST_F(AppIpc, EventsReachListeningOwnPagesAndNativeListeners) {
  auto shop = app_window("price-session-jd");
  shop.url = kShopPage;
  ASSERT_TRUE(t.app->create_window(shop));
  ASSERT_TRUE(t.app->create_window(app_window("settings")));
  // Even a shop page that may listen receives no application events.
  t.app->set_plugin_gate([](auto, auto, auto, const json&) { return std::optional<std::string>(); });
  // Both listen calls must succeed, so the shop window's empty event list later on comes from the
  // delivery rule and not from a refused subscription.
  for (const char* label : {"main", "price-session-jd"})
    ASSERT_TRUE(t.backend->call(label, "plugin:event|listen", {{"event", "reminder-fired"}, {"handler", 1}}));

  std::vector<json> native;
  t.app->listen("reminder-fired", [&](const json& p) { native.push_back(p); });
  // An emit from a worker leaves its page deliveries queued for the main thread. Joining first and
  // pumping afterwards makes the emit complete and then runs those deliveries here, before the
  // lists are read.
  std::thread worker([&] { t.app->emit("reminder-fired", {{"id", "n1"}}); });
  worker.join();
  t.backend->pump();

  // A reference to the window's own list, not a copy, so the later size checks see new events
  // without another look-up.
  const auto& main_events = t.backend->find("main")->events;
  ASSERT_EQ(main_events.size(), 1u);
  EXPECT_EQ(main_events[0].event, "reminder-fired");
  EXPECT_EQ(main_events[0].payload["id"], "n1");
  EXPECT_TRUE(t.backend->find("price-session-jd")->events.empty()) << "shop pages get no application events";
  EXPECT_TRUE(t.backend->find("settings")->events.empty()) << "not listening";
  ASSERT_EQ(native.size(), 1u);

  // A page's emit reaches native listeners and listening pages.
  ASSERT_TRUE(t.backend->call("settings", "plugin:event|emit", {{"event", "reminder-fired"}, {"payload", 7}}));
  // An emit that comes in through call is delivered by the time call returns, so no separate pump
  // is needed before these counts.
  EXPECT_EQ(native.size(), 2u);
  EXPECT_EQ(main_events.size(), 2u);

  // emit_to targets one window and no native listener.
  ASSERT_TRUE(t.backend->call("settings", "plugin:event|emit_to",
                              {{"target", "main"}, {"event", "reminder-fired"}, {"payload", 8}}));
  EXPECT_EQ(main_events.size(), 3u);
  EXPECT_EQ(native.size(), 2u);

  // A new document starts without listeners.
  t.backend->fire_page_load("main", qf::PageLoadEvent::Started);
  t.app->emit("reminder-fired", nullptr);
  // Without this pump the unchanged count would prove nothing, because a delivery could still be
  // waiting in the queue.
  t.backend->pump();
  EXPECT_EQ(main_events.size(), 3u);
}

// A native listener hears which window's page emitted: the shop pages' events name their window, and the
// program's own emits (from any thread) name none.
TEST_F(AppIpc, SourcedListenersHearTheEmittingWindow) {
  auto shop = app_window("price-session-jd");
  shop.url = kShopPage;
  ASSERT_TRUE(t.app->create_window(shop));
  t.app->set_plugin_gate([](auto, auto, auto, const json&) { return std::optional<std::string>(); });
  std::vector<std::string> heard;
  t.app->listen_sourced("price-monitor://page", [&](const std::string& emitter, const json& p) {
    // Joins emitter and payload into one text, so a single comparison checks source, value and
    // order. Emitter "main" with payload 2 becomes "main 2"; an empty emitter is written as
    // "<program>".
    heard.push_back((emitter.empty() ? "<program>" : emitter) + " " + p.dump());
  });
  // A plain listener on the same event shows that both kinds hear the same emits, 1 to 3, and that
  // neither hears the emit_to with payload 4.
  std::vector<json> plain;
  t.app->listen("price-monitor://page", [&](const json& p) { plain.push_back(p); });

  ASSERT_TRUE(t.backend->call("price-session-jd", "plugin:event|emit",
                              {{"event", "price-monitor://page"}, {"payload", 1}}, kShopPage));
  ASSERT_TRUE(t.backend->call("main", "plugin:event|emit", {{"event", "price-monitor://page"}, {"payload", 2}}));
  std::thread worker([&] { t.app->emit("price-monitor://page", 3); });
  // The listeners append to unguarded vectors, so the worker has to finish before the main thread
  // goes on. The join also fixes the order 1, 2, 3.
  worker.join();
  t.backend->pump();
  // emit_to reaches no native listener, whoever sends it.
  ASSERT_TRUE(t.backend->call("main", "plugin:event|emit_to",
                              {{"target", "main"}, {"event", "price-monitor://page"}, {"payload", 4}}));
  EXPECT_EQ(heard, (std::vector<std::string>{"price-session-jd 1", "main 2", "<program> 3"}));
  EXPECT_EQ(plain, (std::vector<json>{1, 2, 3}));
}

// A worker's emit leaves its page delivery queued for the main thread; when the loop never runs it again,
// dropping the last handle still ends the app, and the queued delivery dies with it.
TEST_F(AppIpc, ADeliveryStillQueuedDoesNotKeepTheAppAlive) {
  // Without a listening page the emit would have no page delivery to queue, and the test would not
  // reach the case it checks.
  ASSERT_TRUE(t.backend->call("main", "plugin:event|listen", {{"event", "reminder-fired"}, {"handler", 1}}));
  // Watches the core without owning it. After reset the pointer expires just when no queued
  // delivery or other holder keeps a strong reference.
  std::weak_ptr<qf::AppCore> core = t.app->core();
  std::thread worker([&] { t.app->emit("reminder-fired", {{"id", "n1"}}); });
  worker.join();
  t.app.reset();
  EXPECT_TRUE(core.expired());
}

TEST_F(AppIpc, WindowOperationsFromAWorkerRunOnTheMainThread) {
  // Both results start as failures, so the success checks at the end prove that the worker really
  // assigned them.
  quillmere::Status hidden = quillmere::fail("not run");
  quillmere::Result<std::string> url = quillmere::fail("not run");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    auto window = t.app->window("main");
    hidden = window->hide();
    (void)window->navigate("http://hotpatch.localhost/index.html?window=main");
    url = window->url();
    done = true;
  });
  // The worker's window calls are carried out on this thread, so it must pump while they wait.
  // Joining first would leave the worker waiting for a thread that is itself blocked. The flag is
  // set last, after both results are stored.
  ASSERT_TRUE(t.backend->pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(t.backend->find("main")->visible);
  EXPECT_EQ(t.backend->find("main")->current_url, "hotpatch://hotpatch.localhost/index.html?window=main");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://hotpatch.localhost/index.html?window=main");
  EXPECT_FALSE(t.app->window("nope"));
}

// The buffer starts at the encoder's worst-case size. The size variable goes in as the capacity
// and comes back as the real length, to which the text is then cut.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// What a page of other content may emit is the configuration's list, not one the framework knows.
TEST(AppRemotePage, EmitsOnlyTheEventsItsContextNames) {
  auto ctx = minimal_context({app_window("main")});
  // Has to be filled in before the context is moved into the app. The gate set below allows
  // everything, so a refusal in the loop can come from this list alone.
  ctx.remote_page_events = {"shop://report"};
  auto t = make_test_app(std::move(ctx));
  t.backend->fire_ready();
  t.app->set_plugin_gate([](auto, auto, auto, const json&) { return std::optional<std::string>(); });
  // The last case has an allowed name as its prefix and is still refused, so names are matched
  // whole.
  const struct {
    const char* event;
    bool allowed;
  } cases[] = {{"shop://report", true}, {"price-monitor://page", false}, {"shop://report2", false}};
  for (const auto& c : cases) {
    auto r = t.backend->call("main", "plugin:event|emit", {{"event", c.event}}, kShopPage);
    EXPECT_EQ(r.has_value(), c.allowed) << c.event;
    if (!r) {
      EXPECT_EQ(r.error(), "Command plugin:event|emit not allowed by ACL");
    }
  }
}

TEST(AppOrigin, ServesEmbeddedAssetsWithPolicyOnPages) {
  // The asset entries hold bare pointers into these strings. Static storage keeps the bytes in
  // place for as long as the table and the app may read them.
  static const std::string page = brotli("<!doctype html><p>hi</p>");
  static const std::string script = brotli("console.log(1)");
  static const qf::EmbeddedAsset assets[] = {
      {"/assets/app.js", reinterpret_cast<const unsigned char*>(script.data()), script.size()},
      {"/index.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()},
  };
  static const std::string_view hashes[] = {"'sha256-abc'"};
  auto ctx = minimal_context();
  ctx.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  // The page list is empty, so the policy for the page gains the shared script hash and no hash of
  // its own.
  ctx.assets = std::make_shared<qf::AssetTable>(assets, hashes, std::span<const qf::PageHashes>());
  auto t = make_test_app(std::move(ctx));

  auto root = t.backend->request("quillmere://localhost/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "<!doctype html><p>hi</p>");
  auto csp = std::find_if(root->headers.begin(), root->headers.end(),
                          [](const auto& h) { return h.first == "Content-Security-Policy"; });
  ASSERT_NE(csp, root->headers.end());
  EXPECT_NE(csp->second.find("'sha256-abc'"), std::string::npos);
  // The style directive must stay as configured. Browsers ignore 'unsafe-inline' in a directive
  // that also holds a hash, so a hash added here would switch inline styles off.
  EXPECT_NE(csp->second.find("style-src 'self' 'unsafe-inline'"), std::string::npos);

  // The query is cut off before the look-up: "/assets/app.js?v=1" finds the key "/assets/app.js".
  // The policy header belongs to pages, so the script's headers must not contain it.
  auto js = t.backend->request("quillmere://localhost/assets/app.js?v=1");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "console.log(1)");
  EXPECT_NE(js->content_type.find("javascript"), std::string::npos);
  for (const auto& h : js->headers) EXPECT_NE(h.first, "Content-Security-Policy");

  EXPECT_EQ(t.backend->request("quillmere://localhost/missing.png")->status, 404);
  // The embedded table does hold /index.html, so this 404 shows that the hotpatch origin does not
  // fall back to the embedded files.
  EXPECT_EQ(t.backend->request("hotpatch://hotpatch.localhost/index.html")->status, 404);
}

// ---- exit handling ------------------------------------------------------------------------------

namespace qr = quillmere::quota_v2::runtime;
namespace qs = quillmere::quota_v2::store;

// Fills each part of the view that the exit tests inspect: the file with its revision, the states,
// the generations and the scope. The first three must be emptied on exit, while the scope must
// survive.
std::shared_ptr<qr::QuotaRuntime> quota_with_instances() {
  auto runtime = std::make_shared<qr::QuotaRuntime>();
  runtime->requests = std::make_shared<qr::RequestChannel>(qr::kRequestCapacity);
  runtime->view.instances_file.revision = 9;
  runtime->view.instances_file.instances.push_back({.id = "a"});
  runtime->view.instance_states["a"].instance_id = "a";
  runtime->view.instance_generations["a"] = 1;
  runtime->view.scope = "user-1";
  return runtime;
}

TEST(AppExit, ResetsTheQuotaRuntimeEvenWhenTheChannelIsFull) {
  auto t = make_test_app();
  auto runtime = quota_with_instances();
  // Takes every slot with requests that nobody receives, so the exit handler finds no room for its
  // own. Each send has to report Ok, or the channel would not be full when the handler runs.
  for (std::size_t i = 0; i < qr::kRequestCapacity; ++i) {
    auto [s, r] = quillmere::framework::OneShot<qr::ShutdownAck>::make();
    ASSERT_EQ(runtime->requests->try_send(qr::ShutdownRequest{std::move(s)}), qf::TrySend::Ok);
  }
  // The exit handler receives just the app, so the runtime has to be registered here for it to be
  // found.
  t.app->manage(runtime);
  auto start = std::chrono::steady_clock::now();
  quillmere::shell::on_run_event(*t.app, qf::RunEvent::Exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "a full channel is not awaited";
  EXPECT_TRUE(runtime->stopped);
  // Compares with a default-made file, so the revision 9 must be gone too and not just the list of
  // instances.
  EXPECT_EQ(runtime->view.instances_file, qs::InstancesFile{});
  EXPECT_TRUE(runtime->view.instance_states.empty());
  EXPECT_TRUE(runtime->view.instance_generations.empty());
  EXPECT_TRUE(runtime->store().stop.stop_requested()) << "no write reaches the store after exit";
  EXPECT_EQ(runtime->view.scope, "user-1") << "the scope stays";
}

TEST(AppExit, WaitsForTheAcknowledgementAndIgnoresOtherEvents) {
  auto t = make_test_app();
  auto runtime = quota_with_instances();
  t.app->manage(runtime);
  quillmere::shell::on_run_event(*t.app, qf::RunEvent::ExitRequested);
  EXPECT_FALSE(runtime->stopped);
  // Plays the part of the runtime's own loop: it takes one request and acknowledges it. std::get
  // throws if the request is of another kind, so the thread also checks what the exit handler
  // sends.
  std::thread loop([runtime] {
    auto request = runtime->requests->recv();
    std::get<qr::ShutdownRequest>(*request).reply.send({});
  });
  // Runs on the test thread while the other thread answers; the join comes after it, since the
  // loop waits in recv until this call has sent its request.
  quillmere::shell::on_run_event(*t.app, qf::RunEvent::Exit);
  loop.join();
  EXPECT_TRUE(runtime->stopped);
  EXPECT_TRUE(runtime->view.instances_file.instances.empty());
}

TEST(AppExit, WithoutAQuotaRuntimeNothingHappens) {
  auto t = make_test_app();
  quillmere::shell::on_run_event(*t.app, qf::RunEvent::Exit);
  SUCCEED();
}

// The owner that shuts its app down outlives every task of it: a task holding a copy of the handle has
// ended before the owner lets go, so the core is destroyed by the owner, not later on a worker while the
// process exits, and a task waiting for the main thread gives up instead of keeping the owner waiting.
TEST(AppShutdown, EveryTaskEndsBeforeTheOwnerLetsGo) {
  // Declared before the app and so destroyed after it.
  quillmere::testing::TempHome home;
  auto t = make_test_app(minimal_context({app_window("main")}));
  ASSERT_TRUE(t.app);
  t.backend->fire_ready();
  std::weak_ptr<qf::AppCore> core = t.app->core();
  // The tasks hold references to these locals, so they must end before the test returns. The
  // shutdown in reset is what guarantees it.
  std::atomic<int> started{0};
  std::atomic<bool> ended_on_stop{false};
  std::atomic<bool> gave_up_on_main{false};
  qf::App app = *t.app;
  app.runtime().spawn([app, &started, &ended_on_stop] {
    ++started;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a stop request is the one thing that ends this wait.
    // Reaching the next line therefore proves that the runtime asked its tasks to stop.
    cv.wait(lock, app.runtime().stop_token(), [] { return false; });
    ended_on_stop = true;
  });
  std::stop_source service;
  app.runtime().spawn([app, &started, &service] {
    // Carries the runtime's stop over to the separate source. Nothing else in the test stops that
    // source, so without the link the wait below would not end and neither would the shutdown.
    const auto linked = qf::link_stop(app.runtime(), service);
    ++started;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, service.get_token(), [] { return false; });  // a service that only its own control stops
  });
  app.runtime().spawn([app, &started, &gave_up_on_main] {
    // Counted before the window look-up, because that call blocks until the shutdown. Counting
    // afterwards would leave the loop that waits for three started tasks spinning.
    ++started;
    gave_up_on_main = !app.window("main").has_value();  // the main thread never pumps this again
  });
  while (started.load() < 3) std::this_thread::yield();
  { qf::App dropped = std::move(app); }
  // The local copy is already gone, but the three tasks still hold theirs. This call therefore has
  // to stop and finish them before it gives up the last handle, or the weak pointer would not have
  // expired on the next line.
  t.app.reset();
  EXPECT_TRUE(core.expired()) << "a task still held the app after its owner shut it down";
  EXPECT_TRUE(ended_on_stop);
  EXPECT_TRUE(service.stop_requested());
  EXPECT_TRUE(gave_up_on_main);
}

}  // namespace
