// Desktop notifications: one asynchronous Notify call to org.freedesktop.Notifications on the session bus
// per notification. `show` never waits: the request is handed to the notifier's own thread and loop,
// which connects to the bus on first use and sends the call with a time-out (a stuck notification daemon
// costs nothing but that call). The outcome reaches the optional `done` callback on the notifier thread.
//
// The facility registers one Notifier in the state registry (the reminder service and the price monitor
// find it there) and the front end's "plugin:notification|is_permission_granted", "|request_permission"
// and "|notify" commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::framework::notify {

struct Notification {
  std::string title;
  std::string body;
};

using Done = std::function<void(Status)>;

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10000};

class Notifier {
 public:
  // `bus_address` empty: the session bus of the environment, looked up when the first notification is
  // sent (and again after the connection was lost). `app_name` is the sender's name the daemon shows.
  explicit Notifier(std::string app_name, std::string bus_address = {},
                    std::chrono::milliseconds call_timeout = kDefaultCallTimeout);
  ~Notifier();  // calls still in flight are cancelled; their `done` receives an error
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread; returns at once. An error only when the notifier cannot take requests any more.
  Status show(Notification notification, Done done = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The notification facility. `bus_address` as for Notifier (tests pass a private bus).
Facility facility(std::string bus_address = {});

}  // namespace quillmere::framework::notify
