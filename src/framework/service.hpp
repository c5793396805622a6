// The skeleton the database services share (the new-mail poller, the reminder): the entry that
// registers the service's control (its stop ends the service; the runtime's stop requests it too) and
// logs an exception escaping the service, and the rounds that find the database pool before each one.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/log.hpp"

namespace quillmere::framework::service {

using Log = std::function<void(std::string_view line)>;

// A service's control, registered by its entry: requesting its stop ends the service. `Tag` gives each
// service a control type of its own (the app keeps one object per type).
template <class Tag>
struct Control {
  std::stop_source stop;
};

// Registers a fresh `Control` (a type with a `std::stop_source stop`, one per service) and runs
// `body(stop)` until it returns; an exception escaping it is logged as "{failure}: {what}".
template <class Control, class Body>
void run_entry(const App& app, std::string_view failure, Body&& body) {
  app.manage(std::make_shared<Control>());
  auto control = app.state<Control>();
  const auto linked = link_stop(app.runtime(), control->stop);
  try {
    body(control->stop.get_token());
  } catch (const std::exception& e) {
    util::log_line(fmt::format("{}: {}", failure, e.what()));
  }
}

struct Rounds {
  std::string_view tag;  // the log lines' prefix, "[name]"
  int pool_attempts;
  std::chrono::milliseconds pool_retry_delay;
  std::chrono::milliseconds pause;  // after each round, and after a round without the pool
};

// Round after round until `stop` is requested: finds the pool (`pool_attempts` tries, `pool_retry_delay`
// apart), runs `round` on it and lets go of it before the pause. Without the pool it logs "{tag} database
// not ready within {n}s, will retry in {m}s" and tries again after the pause.
void run_rounds(Clock& clock, const std::stop_token& stop, const Log& log, const Rounds& rounds,
                const std::function<std::shared_ptr<db::Pool>()>& find_pool,
                const std::function<void(db::Pool&)>& round);

}  // namespace quillmere::framework::service
