// A small client of the browser's DevTools protocol over `--remote-debugging-pipe`: the browser reads
// commands on its fd 3 and writes replies and events on its fd 4, each message a JSON text ended by NUL.
// No TCP port is opened, so no other local user can attach to the login session. The browser runs in a
// process group of its own and is ended (with everything it started) when the session is released.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::quota::devtools {

struct LaunchOptions {
  std::string executable;
  std::string profile_dir;  // the user data directory
  bool headless = false;
  bool disable_gpu = true;
  bool logging = false;  // the browser's own output goes to /dev/null when off
  std::vector<std::string> extra_switches;  // after the client's default set, in order
  std::chrono::milliseconds idle_timeout{30'000};  // the longest wait for one reply
};

// The switches the client always passes (pipe transport, profile, quiet background services).
std::vector<std::string> default_switches(const LaunchOptions& options);

class Browser {
 public:
  static Result<std::unique_ptr<Browser>> launch(const LaunchOptions& options);
  ~Browser();  // ends the browser's process group and reaps it
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One command; its "result" object, or the protocol's error message.
  Result<nlohmann::json> call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                              const std::string& session = {});
  // Waits for an event of `method` (of `session`, when given) until the deadline.
  bool wait_event(const std::string& method, const std::string& session, std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }

 private:
  Browser() = default;
  void read_loop();
  void shutdown();

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::chrono::milliseconds idle_timeout_{30'000};
  std::thread reader_;

  // Guards everything below; never held while writing to the pipe or parsing.
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_id_ = 1;
  bool closed_ = false;
  std::map<int, nlohmann::json> replies_;
  std::deque<nlohmann::json> events_;
  std::mutex write_mutex_;  // one writer at a time; taken alone
};

// A page target attached in flat mode.
class Tab {
 public:
  static Result<Tab> open(Browser& browser, const std::string& url);
  // Navigates; a page that fails to load gives the browser's error text.
  Status navigate(const std::string& url);
  // The page's load event, until the time-out.
  bool wait_for_navigation(std::chrono::milliseconds timeout);
  Result<std::string> current_url();
  // The script's value (by value), awaiting its promise when asked; an exception is an error.
  Result<nlohmann::json> evaluate(const std::string& expression, bool await_promise);

 private:
  Tab(Browser& browser, std::string target, std::string session)
      : browser_(&browser), target_(std::move(target)), session_(std::move(session)) {}
  Browser* browser_;
  std::string target_;
  std::string session_;
};

}  // namespace quillmere::quota::devtools
