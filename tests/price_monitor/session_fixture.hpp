// A headless app with the program's commands, a real database, the monitor state on a manual clock, the
// real session side and the page listeners: tests play the page by answering the scripts the session
// windows receive with the events a capture script would send.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "config/permissions.hpp"
#include "framework/headless/headless.hpp"
#include "price_monitor/events.hpp"
#include "support/manual_clock.hpp"
#include "price_monitor/payload.hpp"
#include "price_monitor/session.hpp"
#include "price_monitor/shop_page.hpp"
#include "price_monitor/state.hpp"
#include "taskdata/db_app.hpp"

namespace quillmere::testing {

constexpr std::int64_t kStart = 1773014400000;

class SessionTest : public dbapp::DbAppTest {
 protected:
  void SetUp() override {
    DbAppTest::SetUp();
    pool = load_database(0);
    ASSERT_TRUE(pool);
    config::permissions::install(*t.app);
    t.app->manage(std::make_shared<price_monitor::PriceMonitorState>());
    state = t.app->state<price_monitor::PriceMonitorState>();
    state->clock.with([&](auto& c) { c = clock; });
    price_monitor::session::install(*t.app);
    price_monitor::register_page_listeners(*t.app);
    for (const char* e : {"price-monitor://session-changed", "price-monitor://patrol-done", "price-monitor://login-result"})
      t.app->listen(e, [this, e](const nlohmann::json& p) {
        std::lock_guard lock(events_mutex);
        events.push_back(std::string(e) + " " + p.dump());
      });
  }
  void TearDown() override { DbAppTest::TearDown(); }

  void exec(const std::string& sql) { ASSERT_TRUE(pool->execute(sql)) << sql; }
  std::string scalar(const std::string& sql) {
    auto row = pool->query_one(sql);
    if (!row || !*row) return "none";
    const auto& v = (*row)->at(0);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return "NULL";
  }
  framework::headless::HeadlessWindow* window(const std::string& platform) {
    return t.backend->find("price-session-" + platform);
  }
  // Pumps; a session window that appeared meanwhile gets the report of its first page, as its start
  // page would send it.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return t.backend->pump_until(
        [&] {
          for (; reported < t.backend->created_order.size(); ++reported) {
            const std::string& label = t.backend->created_order[reported];
            if (!label.starts_with("price-session-")) continue;
            auto* w = t.backend->find(label);
            if (!w) continue;
            const std::string host = price_monitor::safe_page_host(w->options.url).value_or("");
            (void)emit_from_shop(*t.backend, label.substr(std::string_view("price-session-").size()),
                                 price_monitor::kPageEvent,
                                 nlohmann::json{{"pageUrl", w->options.url}, {"host", host}, {"isTop", true}});
          }
          return done();
        },
        timeout);
  }
  // Pumps until the window has received `count` scripts; answers the last one.
  std::string script_number(const std::string& platform, std::size_t count) {
    EXPECT_TRUE(pump_until([&] { return window(platform) && window(platform)->scripts.size() >= count; }))
        << "script " << count << " never came";
    auto* w = window(platform);
    return w && w->scripts.size() >= count ? w->scripts[count - 1] : std::string();
  }
  // The task a navigation script writes into window.name.
  static nlohmann::json task_of(const std::string& script) {
    const std::string head = "window.name=";
    const auto cut = script.find(";location.href=");
    if (!script.starts_with(head) || cut == std::string::npos) return nullptr;
    return nlohmann::json::parse(nlohmann::json::parse(script.substr(head.size(), cut - head.size())).get<std::string>());
  }
  // The patrol id a probe or collectNow script carries (the first JSON string literal after the marker).
  static std::string id_after(const std::string& script, const std::string& marker) {
    auto at = script.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    auto end = script.find('"', at + 1);
    return nlohmann::json::parse(script.substr(at, end - at + 1)).get<std::string>();
  }
  // The page of the payload's platform's window sends it.
  void send_snapshot(nlohmann::json payload) {
    const std::string platform = payload.value("platform", "jd");
    auto sent = emit_from_shop(*t.backend, platform, price_monitor::kSnapshotEvent, std::move(payload));
    EXPECT_TRUE(sent) << sent.error();
  }
  // A page load reported by the window of the host's platform.
  void page_event(const std::string& host) {
    (void)emit_from_shop(*t.backend, price_monitor::platform_for_host(host), price_monitor::kPageEvent,
                         nlohmann::json{{"pageUrl", "https://" + host + "/"}, {"host", host}, {"isTop", true}});
  }
  static nlohmann::json cart(const std::string& platform, const std::string& id, nlohmann::json items) {
    return {{"platform", platform}, {"patrolId", id}, {"isTop", true},   {"mode", "patrol"},
            {"loginOk", true},      {"pageUrl", shop_page_url(platform)}, {"capturedAt", kStart},
            {"items", std::move(items)}, {"pageTotal", 1},  {"pageFetched", 1}};
  }
  static nlohmann::json probe(const std::string& platform, const std::string& id, bool ready, bool login,
                              bool captcha, bool hint = false) {
    return {{"platform", platform},       {"patrolId", id},        {"mode", "probe"},
            {"source", "probe"},          {"probeReady", ready},   {"loginOk", login},
            {"captchaDetected", captcha}, {"authSuccessHint", hint}, {"pageUrl", shop_page_url(platform)},
            {"capturedAt", kStart},       {"items", nlohmann::json::array()}};
  }
  std::vector<std::string> events_named(const std::string& name) {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.starts_with(name + " ")) out.push_back(e.substr(name.size() + 1));
    return out;
  }
  // Moves the clock on once somebody waits on it.
  void advance_when_asleep(std::int64_t ms, int sleepers = 1) {
    ASSERT_TRUE(pump_until([&] { return clock->sleepers() >= sleepers; })) << "nobody slept on the clock";
    clock->advance(ms);
  }

  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<price_monitor::PriceMonitorState> state;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::size_t reported = 0;
  std::mutex events_mutex;
  std::vector<std::string> events;
};

}  // namespace quillmere::testing
