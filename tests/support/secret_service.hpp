// The desktop's Secret Service for tests: a private D-Bus session bus that activates nothing, with
// gnome-keyring-daemon's secrets component on it and its login collection created and unlocked with a
// known password (its files in a temp directory). While the object lives, the process's
// DBUS_SESSION_BUS_ADDRESS names that bus; the keyring, the bus and the files go with the object.
// Kind::BusOnly gives the same bus with no Secret Service on it.
//
// items() reads what the service holds over the bus with the Secret Service protocol itself, not through
// the program's own code, so a test sees the attributes, label and secret exactly as they were stored.
#pragma once

#include <sys/types.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/notification_server.hpp"

namespace quillmere::testing {

class SecretService {
 public:
  enum class Kind { Keyring, BusOnly };
  explicit SecretService(Kind kind = Kind::Keyring);
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return bus_.address(); }

  struct Item {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;
    std::string content_type;
  };
  // Every item of the service whose attributes include `match`, in the service's order.
  std::vector<Item> items(const std::map<std::string, std::string>& match) const;
  // Stores an item directly (replacing one with the same attributes) in the default collection.
  bool put_item(const std::string& label, const std::map<std::string, std::string>& attributes,
                const std::string& secret) const;

 private:
  PrivateBus bus_{false};
  std::string error_;
  std::string dir_;
  pid_t keyring_ = -1;
  std::string saved_address_;
  bool had_address_ = false;
};

// Runs `fn` on a thread of its own and answers its result: the secret store refuses the main thread,
// which a test app makes of the test's own thread.
template <class F>
auto off_main(F&& fn) {
  return std::async(std::launch::async, std::forward<F>(fn)).get();
}

}  // namespace quillmere::testing
