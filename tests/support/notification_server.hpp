// A private D-Bus session bus (a dbus-daemon of our own) and a small notification server on it that
// records every org.freedesktop.Notifications.Notify call, for tests of the notification facility.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

// dbus-daemon --session on a fresh socket; stopped (by its pid) when the object goes. Without service
// activation the bus starts nothing on demand (no service of the machine's own answers on it).
class PrivateBus {
 public:
  explicit PrivateBus(bool service_activation = true);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string config_dir_;
};

struct ReceivedNotification {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::size_t hint_count = 0;
  std::int32_t expire_timeout = 0;
};

// Owns org.freedesktop.Notifications on the bus at `address`. With `answer` false it records calls
// and never replies (a stuck daemon).
class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& address, bool answer = true);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  bool ok() const { return ok_; }
  std::vector<ReceivedNotification> received() const;
  // Waits (for an event, not a schedule) until at least `count` calls arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

}  // namespace quillmere::testing
